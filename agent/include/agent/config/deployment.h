// Values of a deployment rather than of one agent: the cloud web service's addresses and
// the default local target of the second tube. Built in at configure time; tests may
// replace them.
#pragma once

#include <string>

std::string cloudProductionUrl();
std::string cloudStagingUrl();
std::string defaultSecondTubePostUrl();
// Test hook: replaces both cloud addresses (empty texts restore the built-in ones).
void setCloudUrlsForTesting(const std::string& production, const std::string& staging);

// True when `address` has the scheme, host and port of the production or the staging
// cloud address (a host that merely starts with the cloud host does not count).
bool isCloudUrl(const std::string& address);
