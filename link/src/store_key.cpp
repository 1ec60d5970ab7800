/*
 * Accepts keys made only of printable ASCII bytes; empty keys pass.
 */
#include "link/store_key.h"

bool isStoreKey(std::string_view key) {
  for (const char c : key) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}
