// URLs as they may be shown or sent: a password in the user information becomes "***"
// ("rtsp://admin:secret@cam/live" -> "rtsp://admin:***@cam/live"). Other URLs stay as
// they are.
#pragma once

#include <string>

std::string maskUrlPassword(const std::string& url);
