/*
 * Holds the AES key and counter used to encipher the registration password. It loads them from
 * registration.conf in the configuration folder, falling back to built-in defaults, and saves them
 * back as an ini file. It turns a password into base64 of its AES-CTR ciphertext. Loading does not
 * check the hex digits; savePasswordCipher and encryptPassword both check valid(), so a malformed
 * file shows up as an error when enciphering, not when reading.
 */
#include "agent/webclient/password_cipher.h"

#include <cerrno>
#include <cstdlib>

#include <SimpleIni.h>
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>

#include "agent/config/atomic_file.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"

namespace {

const char* const kSection = "registration";
const char* const kKeyName = "password_key";
const char* const kCounterName = "password_counter";

// True only for exactly length characters, each a hex digit of either case. valid() asks for 64
// digits for the key, which is 32 bytes (an AES-256 key), and 32 for the counter, which is 16
// bytes (one AES block).
bool isHex(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// Callers pass only text that passed isHex, so every pair of digits becomes one byte: 64 digits
// give 32 bytes.
std::string hexDecode(const std::string& hex) {
  std::string out;
  CryptoPP::StringSource source(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
  return out;
}

}  // namespace

// Used whenever registration.conf does not exist, and as the value for either key the file leaves
// out.
PasswordCipher PasswordCipher::defaults() {
  PasswordCipher c;
  // Shared with the web server, which deciphers with the same values.
  c.key_hex = std::string("6200e7b30d4ca78c3adb152ba1ec6a42") + "89f513e9ee64ec435bcf71968f493472";
  c.counter_hex = std::string("92ec78b28ef30d12") + "8b85ca5072b3a97f";
  return c;
}

bool PasswordCipher::valid() const { return isHex(key_hex, 64) && isHex(counter_hex, 32); }

std::string passwordCipherFile(const std::string& configDir) {
  return configDir + "/" + "registration.conf";
}

// Starts from the defaults and overrides each value the file's [registration] section names, so a
// key left out keeps its default.
PasswordCipher loadPasswordCipher(const std::string& configDir, std::string* error) {
  PasswordCipher cipher = PasswordCipher::defaults();
  const std::string path = passwordCipherFile(configDir);
  std::string text;
  // The key decides what the server deciphers: a file another account may have written
  // (a member's own in place of root's) is refused like an unreadable one.
  const int failure = ovrasupport::readAdministratorFile(path, text, 64 * 1024);
  // No file at all is not an error: the defaults are returned and error is left untouched.
  if (failure == ENOENT) return cipher;
  if (failure != 0) {
    // Another key than the file names would give a password the server cannot read, and
    // a success that is none.
    if (error != nullptr) *error = ovrasupport::sharedFileReadError(path, failure);
    // An empty cipher fails valid(), so a later encryptPassword refuses it instead of silently
    // using the defaults.
    return PasswordCipher{};
  }
  CSimpleIniA ini(false, false, false);
  if (ini.LoadData(text) < 0) {
    if (error != nullptr) *error = path + " is not an ini file";
    return PasswordCipher{};
  }
  // GetValue returns the given fallback when the key is absent, here the default already in
  // cipher.
  cipher.key_hex = ini.GetValue(kSection, kKeyName, cipher.key_hex.c_str());
  cipher.counter_hex = ini.GetValue(kSection, kCounterName, cipher.counter_hex.c_str());
  return cipher;
}

bool savePasswordCipher(const std::string& configDir, const PasswordCipher& cipher) {
  // Refuses to write settings that encryptPassword would reject.
  if (!cipher.valid()) return false;
  const std::string text = std::string("[") + kSection + "]\r\n" + kKeyName + " = " + cipher.key_hex +
                           "\r\n" + kCounterName + " = " + cipher.counter_hex + "\r\n";
  // Mode 0600 lets only the owning account read the key; the caller learns only whether the write
  // succeeded.
  return writeFileAtomically(passwordCipherFile(configDir), text, 0600).ok;
}

std::string encryptPassword(std::string password, const PasswordCipher& cipher, std::string* error) {
  if (!cipher.valid()) {
    if (error != nullptr) {
      *error = "the password cipher settings are not valid (password_key needs 64 and "
               "password_counter 32 hexadecimal digits)";
    }
    return "";
  }
  std::string enciphered;
  try {
    // Counter mode turns the password into exactly as many bytes as it has, with nothing added: a
    // 10-character password gives 10 enciphered bytes before base64.
    const std::string key = hexDecode(cipher.key_hex);
    const std::string counter = hexDecode(cipher.counter_hex);
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption aes;
    aes.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                     reinterpret_cast<const CryptoPP::byte*>(counter.data()), counter.size());
    CryptoPP::StringSource source(
        password, true, new CryptoPP::StreamTransformationFilter(aes, new CryptoPP::StringSink(enciphered)));
  } catch (const std::exception& e) {
    // Crypto++ reports failures as exceptions; the caller gets the message and an empty string.
    if (error != nullptr) *error = e.what();
    return "";
  }
  size_t length = 0;
  // The encoded buffer is copied into the result and then released with std::free; a null buffer
  // is reported as out of memory.
  char* text = base64_c_encode(reinterpret_cast<const unsigned char*>(enciphered.data()),
                               enciphered.size(), &length);
  if (text == nullptr) {
    if (error != nullptr) *error = "out of memory";
    return "";
  }
  std::string out(text, length);
  std::free(text);
  return out;
}
