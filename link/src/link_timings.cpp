/*
 * Builds the link timings from their defaults, each of five environment variables replacing one
 * field when it holds a decimal number from 0 to INT_MAX.
 */
#include "link/link_timings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

void override(const char* name, int& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  // Trailing text such as "5s", overflow or a negative value keeps the default.
  if (errno != 0 || *end != '\0' || parsed < 0 || parsed > INT_MAX) return;
  value = static_cast<int>(parsed);
}

}  // namespace

LinkTimings LinkTimings::fromEnvironment() {
  LinkTimings timings;
  override("KESTROVA_TEST_HOOK_CONNECT_DELAY_MS", timings.connectDelayMs);
  override("KESTROVA_TEST_HOOK_RECONNECT_PAUSE_MS", timings.reconnectPauseMs);
  override("KESTROVA_TEST_HOOK_ACCOUNT_RETRY_MS", timings.accountRetryMs);
  override("KESTROVA_TEST_HOOK_PING_INTERVAL_MS", timings.pingIntervalMs);
  override("KESTROVA_TEST_HOOK_PONG_TIMEOUT_MS", timings.pongTimeoutMs);
  return timings;
}
