#include "agent/config/safe_names.h"

bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

namespace {

// A raw NUL ends the line for the ini reader and drops every later key; other control
// characters are as invisible and as unsafe. Tab is a blank like space.
bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool isSafeIniValue(const std::string& value) { return !hasControlCharacter(value); }

bool isSafeIniKey(const std::string& key) {
  if (hasControlCharacter(key) || key.find_first_of("=[]") != std::string::npos) return false;
  const size_t first = key.find_first_not_of(" \t");
  return first == std::string::npos || (key[first] != ';' && key[first] != '#');
}
