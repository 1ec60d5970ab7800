/*
 * Checks the base64 coders against the RFC 4648 vectors, both through the C functions, which
 * return malloc'd buffers freed here, and through the C++ ones, including appending to a string
 * and the predicted length. It then checks that decoding accepts whitespace and missing padding
 * and refuses malformed input.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ovrasupport/ovrasupport.h"

namespace {
// Wraps the C encoder: it checks that the returned text is NUL-terminated at the reported length,
// then frees it.
std::string c_encode(const std::string& in) {
  // Starts non-zero, so for empty input the encoder must set the length to 0 rather than leave it
  // untouched.
  size_t length = 12345;
  char* out = base64_c_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &length);
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return "<null>";
  EXPECT_EQ(std::strlen(out), length);
  std::string text(out, length);
  std::free(out);
  return text;
}
}  // namespace

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},  // both top symbols, NUL
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(c_encode(plain), encoded);
    EXPECT_EQ(ovrasupport::base64_encode(reinterpret_cast<const unsigned char*>(plain.data()),
                                         plain.size()),
              encoded);
    // Appending to a non-empty string checks that the existing prefix is kept.
    std::string appended = "{\"video\":\"";
    ovrasupport::base64_append(appended, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    EXPECT_EQ(appended, "{\"video\":\"" + encoded);
    EXPECT_EQ(ovrasupport::base64_length(plain.size()), encoded.size());
    size_t length = 999;
    unsigned char* decoded = base64_c_decode(encoded.data(), encoded.size(), &length);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), plain);
    std::free(decoded);
  }
}

TEST(Base64, DecodeAcceptsWhitespaceAndMissingPaddingRefusesMalformed) {
  const std::pair<std::string, std::string> accepted[] = {
      {"Zm9v\r\nYmFy", "foobar"}, {" Zm9vYg== \n", "foob"}, {"Zm9vYg", "foob"}, {"Zm8", "fo"},
  };
  for (const auto& [text, plain] : accepted) {
    SCOPED_TRACE(text);
    std::vector<unsigned char> out;
    ASSERT_TRUE(ovrasupport::base64_decode(text, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  }
  // Refused: a bad character, a lone symbol, a five-symbol group, short padding, padding at the
  // start or before more data, URL-safe symbols, and data after padding.
  for (const std::string bad :
       {"Zm9v!", "Z", "Zm9vY", "Zg=", "Z===", "=Zm9", "Zg==Zg==", "Zm9v=", "Zm-_", "Zg==x"}) {
    SCOPED_TRACE(bad);
    size_t length = 0;
    EXPECT_EQ(base64_c_decode(bad.data(), bad.size(), &length), nullptr);
    // Starts non-empty, so the test shows that a failed decode clears the output.
    std::vector<unsigned char> out{1, 2};
    EXPECT_FALSE(ovrasupport::base64_decode(bad, out));
    EXPECT_TRUE(out.empty());
  }
}
