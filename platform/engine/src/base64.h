#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovra {
namespace engine {

std::string base64Encode(const unsigned char* data, size_t size);
// False on text that is not standard Base64 (padding required).
bool base64Decode(const std::string& text, std::vector<unsigned char>& out);

}  // namespace engine
}  // namespace ovra
