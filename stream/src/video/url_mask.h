// Camera URLs usually carry "user:password@". Every log line and every text handed out
// that may hold a URL goes through mask_url_passwords first.
#pragma once

#include <string>

namespace ovra {

// Replaces the password of each "scheme://user:password@host" in `text` (a URL, a
// launch description or a log text) by "***": "rtsp://admin:***@10.0.0.5/live".
// Text without such a URL comes back unchanged.
std::string mask_url_passwords(const std::string& text);

}  // namespace ovra
