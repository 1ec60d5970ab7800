// Camera and proxy URLs usually carry "user:password@" or a password query parameter.
// Every log line, status text or message that may hold a URL goes through
// mask_url_passwords first.
#pragma once

#include <string>
#include <vector>

namespace ovrasupport {

// Replaces the password of each "scheme://user:password@host" in `text` (one URL, a
// launch description or a log text) by "***": "rtsp://admin:***@10.0.0.5/live".
// The user information runs to the last "@" before the host, so a password holding
// "@", ":", "/", "?", "#", blanks or quotes is masked whole; where a path or query also
// holds an "@", more than the password is masked, never less. The value of every query
// parameter whose name holds token, key, secret, pass, pwd, auth, sig or session (any letter
// case) becomes "***" as well: "rtsp://cam/live?user=admin&pwd=***",
// "https://h/ws?access_token=***". Text without such a URL comes back unchanged.
std::string mask_url_passwords(const std::string& text);

// Where mask_url_passwords puts its "***": [begin, end) in the text, and what the secret
// belongs to: the peer it is given to (scheme, host and port in lower case) and the user
// ("rtsp://10.0.0.5:554 admin" for a password) or the parameter's name
// ("rtsp://10.0.0.5:554?pwd=").
struct SecretSpan {
  size_t begin;
  size_t end;
  std::string key;
};
std::vector<SecretSpan> url_secret_spans(const std::string& text);

// For a field that shows a URL masked while the program keeps the real one: `shown` (the
// masked text, perhaps edited) with each "***" that stands where `original` has a secret of
// the same key (the password of the same user, a parameter of the same name, for the same
// scheme, host and port) given back that secret: a secret saved for one peer never goes to
// another the person typed. Anything the person typed stays as typed.
std::string unmask_url_passwords(const std::string& shown, const std::string& original);

}  // namespace ovrasupport
