// The web server address the registration tool talks to.
#pragma once

#include <string>

// The address as typed, with "https://" in front unless it starts with "http://" or
// "https://" (any letter case); the cloud web service's address when none was typed.
std::string registrationAddress(const std::string& typed);
