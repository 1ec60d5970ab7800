#include "ovrasupport/terminal_text.h"

namespace ovrasupport {

namespace {

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms, surrogates or
// code points above U+10FFFF), or 0.
size_t sequenceLength(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  const unsigned char c = at(0);
  const unsigned char next = at(1);
  if (c >= 0xC2 && c <= 0xDF) return continuation(next) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const bool ok = c == 0xE0 ? next >= 0xA0 && next <= 0xBF
                    : c == 0xED ? next >= 0x80 && next <= 0x9F
                                : continuation(next);
    return ok && continuation(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const bool ok = c == 0xF0 ? next >= 0x90 && next <= 0xBF
                    : c == 0xF4 ? next >= 0x80 && next <= 0x8F
                                : continuation(next);
    return ok && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string terminal_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\t' || c == '\n' || c == '\r') {
        out += ' ';
      } else if (c >= 0x20 && c != 0x7F) {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t length = sequenceLength(text, i);
    if (length == 0) {
      ++i;   // not UTF-8: a lone byte a terminal might take for a control
      continue;
    }
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
    const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (!c1) out.append(text, i, length);
    i += length;
  }
  return out;
}

}  // namespace ovrasupport
