#include "agent/config/safe_names.h"

bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool isSafeIniValue(const std::string& value) {
  return value.find_first_of("\r\n") == std::string::npos;
}

bool isSafeIniKey(const std::string& key) {
  if (key.find_first_of("\r\n=[]") != std::string::npos) return false;
  const size_t first = key.find_first_not_of(" \t");
  return first == std::string::npos || (key[first] != ';' && key[first] != '#');
}
