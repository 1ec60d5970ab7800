#include "ovrasupport/url_mask.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ovrasupport {

namespace {

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where a URL may start in free text: at the start, after a blank or line end, or after
// the characters that usually frame a URL in launch descriptions and log lines.
bool opensUrl(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '=' ||
         c == '(' || c == '<' || c == '[' || c == ',' || c == ';';
}

// Start of the scheme of the next "scheme://" at or after `from`, or npos. Inside a
// URL (`inUrl`), only one after a blank or framing character begins a new URL, so a
// "://" in a password (":pa://ss@") does not cut the password short.
size_t nextUrl(const std::string& text, size_t from, bool inUrl) {
  for (size_t sep = text.find("://", from); sep != std::string::npos; sep = text.find("://", sep + 1)) {
    size_t scheme = sep;
    while (scheme > from && isSchemeChar(text[scheme - 1])) --scheme;
    while (scheme < sep && !std::isalpha(static_cast<unsigned char>(text[scheme]))) ++scheme;
    if (scheme == sep) continue;
    if (!inUrl || (scheme > from && opensUrl(text[scheme - 1]))) return scheme;
  }
  return std::string::npos;
}

// A host name, address or "[v6]" literal starts right after the "@" that ends the
// user information; an "@" followed by a blank or nothing is text, not a URL.
bool startsHost(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '[' || c == '-' || c == '_' ||
         c == '.' || c == '%' || c == '~';
}

// Query parameters whose values are secrets by their name: every name holding one of the
// words services use for them ("access_token", "api_key", "X-Amz-Signature", "sessionid"),
// in any letter case. A harmless name that holds one ("monkey") is masked too: a masked
// value costs a log reader little, a shown secret costs its owner.
bool secretParameter(const std::string& name) {
  std::string lower;
  for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"token", "key", "secret", "pass", "pwd", "auth", "sig", "session"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "scheme://host:port" of one URL, the host starting at `host`, in lower case: the peer a
// secret was given for. A port left out is not taken for the scheme's default.
std::string peerOf(const std::string& text, size_t scheme, size_t host, size_t end) {
  const size_t separator = text.find("://", scheme);
  size_t stop = text.find_first_of("/?#", host);
  if (stop > end) stop = end;
  return lowered(text.substr(scheme, separator - scheme)) + "://" + lowered(text.substr(host, stop - host));
}

// Adds the value of every secret query parameter of one URL (text[host, end), host
// starting at `host`, `peer` its scheme, host and port). The query ends at "#", a blank or
// a quote, which no query value holds unescaped.
void addQuerySpans(const std::string& text, size_t host, size_t end, const std::string& peer,
                   std::vector<SecretSpan>& out) {
  const size_t question = text.find('?', host);
  const size_t stop = text.find_first_of("# \t\"'", host);
  if (question >= end || question > stop) return;
  const size_t queryEnd = std::min(end, stop);
  size_t pos = question + 1;
  while (pos < queryEnd) {
    size_t amp = text.find('&', pos);
    if (amp > queryEnd) amp = queryEnd;
    const size_t eq = text.find('=', pos);
    if (eq < amp && secretParameter(text.substr(pos, eq - pos))) {
      out.push_back({eq + 1, amp, peer + "?" + text.substr(pos, eq + 1 - pos)});
    }
    pos = amp + 1;
  }
}

}  // namespace

std::vector<SecretSpan> url_secret_spans(const std::string& text) {
  std::vector<SecretSpan> spans;
  size_t url = nextUrl(text, 0, false);
  while (url != std::string::npos) {
    const size_t start = text.find("://", url) + 3;
    // A URL runs to the end of its line or to the next URL; blanks and quotes do not end
    // it, because a password quoted in a launch description may hold them.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const size_t next = nextUrl(text, start, true);
    if (next < end) end = next;

    // The user name holds no "/", "?" or "#" (those would end the authority), so the
    // first of them or ":" tells whether there is a password at all.
    const size_t colon = text.find_first_of(":/?#", start);
    size_t at = std::string::npos;
    if (colon < end && text[colon] == ':') {
      for (size_t i = end; i > colon + 1; --i) {
        if (text[i - 1] == '@' && i < end && startsHost(text[i])) {
          at = i - 1;
          break;
        }
      }
    }
    if (at != std::string::npos) {
      const std::string peer = peerOf(text, url, at + 1, end);
      spans.push_back({colon + 1, at, peer + " " + text.substr(start, colon - start)});
      addQuerySpans(text, at + 1, end, peer, spans);
    } else {
      addQuerySpans(text, start, end, peerOf(text, url, start, end), spans);
    }
    url = next == end ? next : nextUrl(text, end, false);
  }
  return spans;
}

std::string mask_url_passwords(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const SecretSpan& span : url_secret_spans(text)) {
    out.append(text, pos, span.begin - pos);
    out += "***";
    pos = span.end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string unmask_url_passwords(const std::string& shown, const std::string& original) {
  const std::vector<SecretSpan> secrets = url_secret_spans(original);
  std::string out;
  out.reserve(shown.size());
  size_t pos = 0;
  for (const SecretSpan& span : url_secret_spans(shown)) {
    if (shown.compare(span.begin, span.end - span.begin, "***") != 0) continue;
    for (const SecretSpan& secret : secrets) {
      if (secret.key == span.key) {
        out.append(shown, pos, span.begin - pos);
        out.append(original, secret.begin, secret.end - secret.begin);
        pos = span.end;
        break;
      }
    }
  }
  out.append(shown, pos, std::string::npos);
  return out;
}

}  // namespace ovrasupport
