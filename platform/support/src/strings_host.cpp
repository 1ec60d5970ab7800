// String helpers and host facilities.
#include "ovrasupport/ovrasupport.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ovrasupport {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool hasEnding(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool hasEndingInsensitive(const std::string& text, const std::string& ending) {
  if (text.size() < ending.size()) return false;
  const size_t offset = text.size() - ending.size();
  for (size_t i = 0; i < ending.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[offset + i])) !=
        std::tolower(static_cast<unsigned char>(ending[i]))) {
      return false;
    }
  }
  return true;
}

std::string toString(long long value) { return std::to_string(value); }

std::string markupEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// C1 controls, the line and paragraph separators and every format character (Unicode's
// category Cf): bidirectional marks, embeddings, overrides and isolates would show a name
// reversed or pull the text around it into another order; zero-width and other invisible
// characters would make two different texts look alike or hide part of one.
bool invisibleControl(unsigned long cp) {
  static const struct {
    unsigned long first, last;
  } kRanges[] = {
      {0x80, 0x9f},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},
      {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f},
      {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
      {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
  };
  for (const auto& range : kRanges) {
    if (cp < range.first) return false;
    if (cp <= range.last) return true;
  }
  return false;
}

}  // namespace

std::string withoutControlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length and lowest code point of a well-formed sequence starting with `c`.
    size_t len = 0;
    unsigned long cp = 0, min = 0;
    if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; min = 0x80; }
    else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; min = 0x800; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; min = 0x10000; }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      ok = (t & 0xc0) == 0x80;
      cp = (cp << 6) | (t & 0x3f);
    }
    ok = ok && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (!ok) {
      ++i;   // a stray byte: dropped, the next one is looked at afresh
      continue;
    }
    if (!invisibleControl(cp)) out.append(text, i, len);
    i += len;
  }
  return out;
}

std::string linesWithoutControlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t from = 0;;) {
    const size_t end = text.find('\n', from);
    std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    out += withoutControlCharacters(line);
    if (end == std::string::npos) return out;
    out += '\n';
    from = end + 1;
  }
}

std::string get_hostname() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return std::string(name);
}

namespace {

bool kestrovaAccount(uid_t& uid, gid_t& gid) {
  passwd entry{};
  passwd* found = nullptr;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  if (getpwnam_r("kestrova", &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  uid = found->pw_uid;
  gid = found->pw_gid;
  return true;
}

}  // namespace

bool setOwnerKestrova(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  return kestrovaAccount(uid, gid) && fchown(fd, uid, gid) == 0;
}

void use_group_umask() { ::umask(007); }

unsigned current_umask() {
  // umask(2) can only be read by setting it, which would race with other threads
  // creating files; the kernel shows it in the status file instead.
  unsigned mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(status);
  }
  return mask & 0777;
}

}  // namespace ovrasupport
