// The web server address the registration tool talks to.
#pragma once

#include <string>

// The address as typed, with "https://" in front unless its first four characters are
// exactly "http", "HTTP" or "Http"; the cloud web service's address when none was typed.
std::string registrationAddress(const std::string& typed);
