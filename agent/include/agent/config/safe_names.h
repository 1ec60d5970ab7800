// Checks on outside text before it becomes a file name or a line of an ini file.
#pragma once

#include <string>

// A plain file name: not empty, not "." , no "..", no "/" or "\\", no NUL or other
// control character. Anything else could leave the folder it is meant for.
bool isPlainFileName(const std::string& name);

// An ini value that stays one value: no control character other than tab (no CR, LF
// or NUL).
bool isSafeIniValue(const std::string& value);

// An ini key that stays one key: no control character other than tab, no "=", no "["
// or "]", and not starting with a comment character (";" or "#"). The empty key is
// allowed here (a file's keys before any section); entries refuse it themselves.
bool isSafeIniKey(const std::string& key);
