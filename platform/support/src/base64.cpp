// Base64 (RFC 4648, standard alphabet, padded).
#include <cstdlib>
#include <cstring>

#include "ovrasupport/ovrasupport.h"

namespace {
// A character's index here is its 6-bit value, so decode_char below is the inverse of this table.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of an alphabet character, or -1 for anything else; decode_into handles
// '=' and whitespace before it calls this.
int decode_char(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Packs each three bytes into a 24-bit value and emits four sextets from the top down. The caller
// must supply (length + 2) / 3 * 4 bytes, and the return value is the count actually written. For
// example, length 5 gives one full group of 4 characters plus a 4-character tail, 8 in all.
size_t encode_into(const unsigned char* data, size_t length, char* out) {
  size_t o = 0;
  size_t i = 0;
  for (; i + 2 < length; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
  // and "=".
  if (i < length) {
    unsigned v = data[i] << 16;
    if (i + 1 < length) v |= data[i + 1] << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return o;
}

// Decodes into `out` (at least length / 4 * 3 + 3 bytes). Whitespace is skipped;
// padding is optional but, when present, must end the text. False on anything else.
bool decode_into(const char* data, size_t length, unsigned char* out, size_t* out_length) {
  size_t o = 0;
  unsigned accumulator = 0;
  int count = 0;    // sextets in the current quantum
  int padding = 0;  // '=' seen
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (is_space(c)) continue;
    if (c == '=') {
      // '=' only in the last two places of a quantum that already has two sextets.
      if (count + padding < 2 || ++padding > 2) return false;
      continue;
    }
    if (padding > 0) return false;  // data after padding
    const int v = decode_char(c);
    if (v < 0) return false;
    // The accumulator holds at most four sextets, which is 24 bits.
    accumulator = (accumulator << 6) | static_cast<unsigned>(v);
    if (++count == 4) {
      out[o++] = static_cast<unsigned char>(accumulator >> 16);
      out[o++] = static_cast<unsigned char>(accumulator >> 8);
      out[o++] = static_cast<unsigned char>(accumulator);
      accumulator = 0;
      count = 0;
    }
  }
  // Padding must complete the quantum exactly, so "QQ=" fails because 2 + 1 ≠ 4, while unpadded
  // "QQ" passes.
  if (padding > 0 && count + padding != 4) return false;
  if (count == 1) return false;  // a lone sextet cannot hold a byte
  // Two sextets hold 12 bits, and shifting by 4 keeps the one whole byte. Three sextets hold 18
  // bits, and shifts of 10 and 2 give two bytes. The low bits dropped this way are not checked to
  // be zero.
  if (count == 2) {
    out[o++] = static_cast<unsigned char>(accumulator >> 4);
  } else if (count == 3) {
    out[o++] = static_cast<unsigned char>(accumulator >> 10);
    out[o++] = static_cast<unsigned char>(accumulator >> 2);
  }
  *out_length = o;
  return true;
}
}  // namespace

char* base64_c_encode(const unsigned char* data, size_t length, size_t* out_length) {
  if (data == nullptr && length > 0) return nullptr;
  // Rounds up to whole quanta, so length 4 needs 8 characters. The extra byte is for the
  // terminator, and length 0 yields an allocated empty string.
  const size_t size = (length + 2) / 3 * 4;
  char* out = static_cast<char*>(std::malloc(size + 1));
  if (out == nullptr) return nullptr;
  const size_t written = length > 0 ? encode_into(data, length, out) : 0;
  out[written] = '\0';
  if (out_length != nullptr) *out_length = written;
  return out;
}

unsigned char* base64_c_decode(const char* data, size_t length, size_t* out_length) {
  if (data == nullptr && length > 0) return nullptr;
  // Full quanta times 3, plus 3 for a partial one. Skipped whitespace only lowers the real count.
  unsigned char* out = static_cast<unsigned char*>(std::malloc(length / 4 * 3 + 3));
  if (out == nullptr) return nullptr;
  size_t written = 0;
  // On failure the buffer is freed and *out_length is left untouched.
  if (!decode_into(data, length, out, &written)) {
    std::free(out);
    return nullptr;
  }
  if (out_length != nullptr) *out_length = written;
  return out;
}

namespace ovrasupport {

std::string base64_encode(const unsigned char* data, size_t length) {
  std::string out;
  base64_append(out, data, length);
  return out;
}

void base64_append(std::string& out, const unsigned char* data, size_t length) {
  if (length == 0) return;
  const size_t at = out.size();
  // Grows the string to base64_length(length) past the existing text, then trims it to what
  // encode_into actually wrote.
  out.resize(at + base64_length(length));
  out.resize(at + encode_into(data, length, &out[at]));
}

bool base64_decode(const std::string& text, std::vector<unsigned char>& out) {
  // Sized to the same bound as base64_c_decode; on failure `out` ends up empty.
  out.assign(text.size() / 4 * 3 + 3, 0);
  size_t written = 0;
  if (!decode_into(text.data(), text.size(), out.data(), &written)) {
    out.clear();
    return false;
  }
  out.resize(written);
  return true;
}

}  // namespace ovrasupport
