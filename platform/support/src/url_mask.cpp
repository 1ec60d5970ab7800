#include "ovrasupport/url_mask.h"

#include <algorithm>
#include <cctype>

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

// Appends text[from, end) of one URL whose host starts at `host`, with the value of every
// secret query parameter as "***". The query ends at "#", a blank or a quote, which no
// query value holds unescaped.
void appendMaskingQuery(const std::string& text, size_t from, size_t host, size_t end, std::string& out) {
  size_t question = text.find('?', host);
  const size_t stop = text.find_first_of("# \t\"'", host);
  if (question >= end || question > stop) {
    out.append(text, from, end - from);
    return;
  }
  const size_t queryEnd = std::min(end, stop);
  out.append(text, from, question + 1 - from);
  size_t pos = question + 1;
  while (pos < queryEnd) {
    size_t amp = text.find('&', pos);
    if (amp > queryEnd) amp = queryEnd;
    const size_t eq = text.find('=', pos);
    if (eq < amp && secretParameter(text.substr(pos, eq - pos))) {
      out.append(text, pos, eq + 1 - pos);
      out += "***";
    } else {
      out.append(text, pos, amp - pos);
    }
    if (amp < queryEnd) out += '&';
    pos = amp + 1;
  }
  out.append(text, queryEnd, end - queryEnd);
}

}  // namespace

std::string mask_url_passwords(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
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
      out.append(text, pos, colon + 1 - pos);
      out += "***";
      appendMaskingQuery(text, at, at + 1, end, out);
    } else {
      appendMaskingQuery(text, pos, start, end, out);
    }
    pos = end;
    url = next == end ? next : nextUrl(text, end, false);
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace ovrasupport
