/*
 * Encodes bytes as standard Base64 and decodes it back strictly. Encoding packs three bytes at a
 * time into a 24-bit word and emits four 6-bit digits from kDigits, padding the last group with
 * '='. Decoding maps each digit back through value and rejects text that is not whole
 * four-character groups with padding only at the very end.
 */
#include "base64.h"

namespace ovra {
namespace engine {

namespace {
const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any character outside the 64 digits, '=' included, so a misplaced pad fails the
// decode.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(const unsigned char* data, size_t size) {
  std::string out;
  // Four output characters per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t a = data[i];
    const uint32_t b = i + 1 < size ? data[i + 1] : 0;
    const uint32_t c = i + 2 < size ? data[i + 2] : 0;
    const uint32_t v = (a << 16) | (b << 8) | c;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    // One byte in the last group yields two '=', two bytes yield one.
    out += i + 1 < size ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < size ? kDigits[v & 63] : '=';
  }
  return out;
}

bool base64Decode(const std::string& text, std::vector<unsigned char>& out) {
  out.clear();
  // Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' is a pad only in the final group and only at positions 2 or 3. "QQ=A" fails the
      // data-after-padding check, and "Q===" fails because its '=' at position 1 goes to value and
      // gets -1.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;   // data after padding
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    const uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<unsigned char>(w >> 16));
    // One pad leaves two real bytes and two pads leave one.
    if (pad < 2) out.push_back(static_cast<unsigned char>((w >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<unsigned char>(w & 255));
  }
  return true;
}

}  // namespace engine
}  // namespace ovra
