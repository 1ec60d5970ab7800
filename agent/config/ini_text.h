// Private helpers for writing ini text in the agent's format: CR LF line ends, " = "
// between key and value, values on their key's line.
#pragma once

#include <string>

#include <SimpleIni.h>

#include "ovrasupport/shared_file.h"

namespace agentini {

// Configuration files are small; anything this large is not one.
constexpr size_t kMaxIniBytes = 8u << 20;

// The library ends lines with "\n" on this platform and writes each line end in a call
// of its own; turn exactly those calls into CR LF and keep every other text raw.
class CrLfStringWriter : public CSimpleIniA::OutputWriter {
public:
  explicit CrLfStringWriter(std::string& out) : out_(out) {}
  void Write(const char* text) override {
    if (text[0] == '\n' && text[1] == '\0') {
      out_ += "\r\n";
    } else {
      out_ += text;
    }
  }

private:
  std::string& out_;
};

// ASCII-only case folding, as the ini reader compares names.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Ascending order without letter case, other bytes by their unsigned value.
inline bool lessNoCase(const std::string& a, const std::string& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(lower(a[i]));
    const unsigned char y = static_cast<unsigned char>(lower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Loads a file the way the agent reads ini files (bytes as they are, no multi-line
// values), opened as a shared file (no link followed, no pipe waited on, at most
// `maxBytes`, 0 for kMaxIniBytes); false when the file could not be read or parsed. *status: the file's as it
// was read (all zero when it was not).
inline bool loadIniFile(CSimpleIniA& ini, const std::string& path, struct stat* status = nullptr,
                        size_t maxBytes = 0) {
  std::string text;
  struct stat st {};
  const int error = ovrasupport::readSharedFile(path, text, maxBytes > 0 ? maxBytes : kMaxIniBytes, &st);
  if (status != nullptr) *status = error == 0 ? st : (struct stat){};
  if (error != 0) return false;
  return ini.LoadData(text) >= 0;
}

}  // namespace agentini
