// The cipher of the registration password: AES-256 in CTR mode under a key and an
// initial counter block that the web server shares, then Base64. The same password
// always gives the same text, as the server expects; it hides the password only from a
// casual look (the request itself is protected by verified TLS).
//
// The key and counter block are settings, not code: the file "registration.conf" in the
// configuration folder (mode 0600, never part of the configuration document) may replace
// the built-in values:
//
//   [registration]
//   password_key = <64 hexadecimal digits>
//   password_counter = <32 hexadecimal digits>
#pragma once

#include <string>

struct PasswordCipher {
  std::string key_hex;       // 64 hexadecimal digits: the 32-byte key
  std::string counter_hex;   // 32 hexadecimal digits: the 16-byte initial counter block

  // The built-in values, shared with the web server.
  static PasswordCipher defaults();
  // True when both texts have their length and only hexadecimal digits.
  bool valid() const;
};

// "<configDir>/registration.conf".
std::string passwordCipherFile(const std::string& configDir);
// The settings of that file; the built-in value for each one the file does not set
// (also when there is no file). A file that exists but cannot be read (another account's,
// a link, a pipe) or that an account other than root and the running user may have
// written (readAdministratorFile) gives empty settings, which are not valid, and the reason naming the
// file in *error: its key must never be silently replaced by the built-in one.
PasswordCipher loadPasswordCipher(const std::string& configDir, std::string* error = nullptr);
// Writes the file (mode 0600, temporary file and rename). False when it could not be
// written or the values are not valid.
bool savePasswordCipher(const std::string& configDir, const PasswordCipher& cipher);

// The Base64 text of the enciphered password (as long as the password in bytes before
// Base64). On failure (settings that are not valid, an error of the cipher library)
// returns "" and, when `error` is given, sets it to the reason.
std::string encryptPassword(std::string password,
                            const PasswordCipher& cipher = PasswordCipher::defaults(),
                            std::string* error = nullptr);
