// URLs as they may be shown or sent: a password in the user information or in a query
// parameter named for one becomes "***" ("rtsp://admin:secret@cam/live" ->
// "rtsp://admin:***@cam/live", "?user=a&pwd=x" -> "?user=a&pwd=***"). Other URLs stay as
// they are. The one masking rule of the system lives in the support layer.
#pragma once

#include <string>

#include "ovrasupport/url_mask.h"

inline std::string maskUrlPassword(const std::string& url) { return ovrasupport::mask_url_passwords(url); }
