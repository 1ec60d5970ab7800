// The link daemon's waits and ping supervision times. The defaults are the daemon's
// own; tests shorten them through environment variables named KESTROVA_TEST_HOOK_*
// (see fromEnvironment), which nothing else sets.
#pragma once

struct LinkTimings {
  int connectDelayMs = 5000;    // WebSocket::run waits this long before connecting
  int reconnectPauseMs = 1000;  // pause between the end of a connection and the next object
  int accountRetryMs = 5000;    // pause after a failed connection-information request
  // Ping interval and pong time-out; 0 derives them from websockets_upload_timeout_seconds
  // (interval = seconds * 1000, pong time-out = interval - 10,000 ms).
  int pingIntervalMs = 0;
  int pongTimeoutMs = 0;
  // Replies waiting to be sent on the WebSocket: image and clip downloads and camera tests
  // start only while less than this is queued (one may go past it), and wait at most
  // downloadWaitMs for room before they are answered busy.
  long long outboundLimitBytes = 32LL << 20;
  int downloadWaitMs = 10000;
  // Every other reply waits to be sent only while the replies of that kind waiting stay
  // under this; beyond it a reply is not sent (its peer has left all of it unread).
  long long smallReplyLimitBytes = 4LL << 20;

  // The defaults, each overridden by its test hook when that is set to a number >= 0:
  //   KESTROVA_TEST_HOOK_CONNECT_DELAY_MS, KESTROVA_TEST_HOOK_RECONNECT_PAUSE_MS,
  //   KESTROVA_TEST_HOOK_ACCOUNT_RETRY_MS, KESTROVA_TEST_HOOK_PING_INTERVAL_MS,
  //   KESTROVA_TEST_HOOK_PONG_TIMEOUT_MS
  static LinkTimings fromEnvironment();
};
