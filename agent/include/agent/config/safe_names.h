// Checks on outside text before it becomes a file name or a line of an ini file.
#pragma once

#include <string>

// A plain file name: not empty, not "." , no "..", no "/" or "\\", no NUL or other
// control character. Anything else could leave the folder it is meant for.
bool isPlainFileName(const std::string& name);

// An ini value that stays one value: no CR and no LF.
bool isSafeIniValue(const std::string& value);

// An ini key that stays one key: no CR, LF or "=", no "[" or "]", and not starting
// with a comment character (";" or "#"). The empty key is allowed.
bool isSafeIniKey(const std::string& key);
