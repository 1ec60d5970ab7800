/*
 * Keeps the production and staging cloud URLs behind one mutex; they start from compiled-in values
 * and tests may replace them. isCloudUrl compares an address with each of them by scheme, host and
 * port.
 */
#include "agent/config/deployment.h"

#include <mutex>

#include "agent/webclient/http.h"

namespace {

struct CloudUrls {
  std::mutex mutex;
  std::string production = KESTROVA_CLOUD_URL;
  std::string staging = KESTROVA_CLOUD_STAGING_URL;
};

// Each getter copies the string under the lock, so a concurrent setCloudUrlsForTesting cannot
// change it while it is read.
CloudUrls& cloudUrls() {
  static CloudUrls urls;
  return urls;
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  // Paths are ignored, and an empty host never matches, so an address that does not split into a
  // host is never a cloud address.
  return !a.host.empty() && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

std::string cloudProductionUrl() {
  std::lock_guard<std::mutex> guard(cloudUrls().mutex);
  return cloudUrls().production;
}

std::string cloudStagingUrl() {
  std::lock_guard<std::mutex> guard(cloudUrls().mutex);
  return cloudUrls().staging;
}

std::string defaultSecondTubePostUrl() { return KESTROVA_SECOND_TUBE_POST_URL; }

void setCloudUrlsForTesting(const std::string& production, const std::string& staging) {
  std::lock_guard<std::mutex> guard(cloudUrls().mutex);
  // An empty argument restores the compiled-in URL.
  cloudUrls().production = production.empty() ? std::string(KESTROVA_CLOUD_URL) : production;
  cloudUrls().staging = staging.empty() ? std::string(KESTROVA_CLOUD_STAGING_URL) : staging;
}

bool isCloudUrl(const std::string& address) {
  const UrlParts parts = splitUrl(address);
  return sameOrigin(parts, splitUrl(cloudProductionUrl())) ||
         sameOrigin(parts, splitUrl(cloudStagingUrl()));
}
