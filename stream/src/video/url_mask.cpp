#include "url_mask.h"

namespace ovra {

namespace {

// The authority of a URL ends at its path, query or fragment, or at the end of the
// line. Blanks and quotes do not end it: a password written with them (a URL quoted in a
// launch description) is masked whole; at worst more than the password is masked.
bool ends_authority(char c) { return c == '/' || c == '?' || c == '#' || c == '\n' || c == '\r'; }

}  // namespace

std::string mask_url_passwords(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string::npos) {
      break;
    }
    const size_t start = scheme_end + 3;
    size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) {
      ++end;
    }
    // user:password@host: the password runs from the first ':' to the last '@', so
    // that a password holding '@' or ':' is masked whole.
    const size_t at = text.rfind('@', end == start ? start : end - 1);
    const size_t colon = text.find(':', start);
    if (at != std::string::npos && at >= start && at < end && colon != std::string::npos &&
        colon < at) {
      out.append(text, pos, colon + 1 - pos);
      out += "***";
      out.append(text, at, end - at);
    } else {
      out.append(text, pos, end - pos);
    }
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace ovra
