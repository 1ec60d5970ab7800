#include "agent/webclient/url_mask.h"

std::string maskUrlPassword(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  // The user information ends at the last "@" before any query or fragment, so a
  // password holding "/" or "@" is still found whole.
  const size_t end = url.find_first_of("?#", start);
  const size_t limit = end == std::string::npos ? url.size() : end;
  const size_t at = url.rfind('@', limit == 0 ? 0 : limit - 1);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}
