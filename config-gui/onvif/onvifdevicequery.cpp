/*
 * Queries one ONVIF device for the video streams it offers, synchronously inside the constructor,
 * and leaves the outcome in validCamera, streams and errorStr. runQuery first checks that the host
 * name resolves. It then fills one onvif::DeviceRecord with the deadline, cancel flag, credentials
 * and address, and passes that record through a chain of requests: capabilities, services, then
 * profiles and stream URIs. Those come from Media2 when the service listing names it, and from
 * Media otherwise. A profile request refused on authentication is retried once with a WS-Security
 * token, and a failed request stops the query with one message in errorStr.
 */
#include "onvif/onvifdevicequery.h"

#include "onvif/onvifclient.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <utility>

namespace {

// Case-insensitive, so "h264" also gives 2; any name not listed gives -1.
int media1EncodingCode(const std::string& name) {
  if (strcasecmp(name.c_str(), "JPEG") == 0) return 0;
  if (strcasecmp(name.c_str(), "MPEG4") == 0) return 1;
  if (strcasecmp(name.c_str(), "H264") == 0) return 2;
  return -1;
}

// Media2 adds H265 (3) on top of the Media codes.
int media2EncodingCode(const std::string& name) {
  if (strcasecmp(name.c_str(), "H265") == 0) return 3;
  return media1EncodingCode(name);
}

// True only when the host passes isValidHost and getaddrinfo succeeds; the addresses found are
// freed unused, and nothing is connected.
bool resolves(const std::string& host) {
  if (!onvif::isValidHost(host)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return false;
  freeaddrinfo(result);
  return true;
}

// A device that refused the credentials as HTTP authentication is asked once more with a
// WS-Security token.
bool requestWithAuthFallback(onvif::DeviceRecord& record, bool haveCredentials,
                             bool (*request)(onvif::DeviceRecord&)) {
  bool ok = request(record);
  // The mode is set on the shared record and not restored, so later requests made with this record
  // see kAuthWsSecurity.
  if (!ok && haveCredentials && record.authFailed) {
    record.authMode = onvif::kAuthWsSecurity;
    ok = request(record);
  }
  return ok;
}

// One stream per profile; `encodingCode` maps the encoder's name to the program's code.
void appendStreams(const std::vector<onvif::MediaProfile>& profiles, int (*encodingCode)(const std::string&),
                   std::vector<StreamInfo>& streams) {
  for (const onvif::MediaProfile& p : profiles) {
    StreamInfo s;
    s.name = p.name;
    s.uri = p.uri;
    // A profile without a video encoder still yields a stream with only name and URI set; size and
    // encoding keep StreamInfo's defaults.
    if (p.hasVideoEncoder) {
      s.width = p.width;
      s.height = p.height;
      s.encoding = encodingCode(p.encodingName);
    }
    streams.push_back(s);
  }
}

}  // namespace

OnvifDeviceQuery::OnvifDeviceQuery(std::string host_, int port_, std::string username_, std::string password_)
    : OnvifDeviceQuery(std::move(host_), port_, std::move(username_), std::move(password_), nullptr) {}

OnvifDeviceQuery::OnvifDeviceQuery(std::string host_, int port_, std::string username_, std::string password_,
                                   const std::atomic<bool>* cancel)
    : host(std::move(host_)), port(port_), username(std::move(username_)), password(std::move(password_)) {
  // The whole network query runs here, so construction blocks the caller until runQuery returns;
  // `cancel` may be null, as the four-argument constructor passes.
  runQuery(cancel);
}

OnvifDeviceQuery::~OnvifDeviceQuery() = default;

void OnvifDeviceQuery::runQuery(const std::atomic<bool>* cancel) {
  // Reset first so every early return below reports a failed query.
  validCamera = false;
  if (!resolves(host)) {
    errorStr = "Could not resolve hostname";
    return;
  }

  onvif::DeviceRecord record;
  // One deadline for all requests of the query together, not one per request.
  record.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(onvif::queryTimeoutMs());
  record.cancel = cancel;
  // A user name without a password counts as no credentials.
  const bool haveCredentials = !username.empty() && !password.empty();
  if (haveCredentials) {
    onvif::onvif_SetAuthInfo(record, username, password);
    record.authMode = onvif::kAuthHttp;
  } else {
    record.authMode = onvif::kAuthWsSecurity;   // without a stored user name no token is sent
  }
  record.host = host;
  record.port = port;
  record.devicePath.clear();
  // The port alone picks HTTPS: 443 and 8443 are secure, while 80 or 8080 use plain HTTP.
  record.secure = port == 443 || port == 8443;

  // Say why no login was tried, rather than "Invalid credentials".
  auto fail = [&](const std::string& requestName) {
    if (record.basicWithheld == onvif::kBasicWithheldPlainHttp) {
      errorStr = requestName +
                 ": The device offers only Basic authentication, which would send the password "
                 "unencrypted over HTTP; it was not sent. Turn on Digest authentication on the device, "
                 "or use HTTPS (port 443 or 8443) with a certificate this computer trusts.";
      return;
    }
    if (record.basicWithheld == onvif::kBasicWithheldUnverifiedTls) {
      errorStr = requestName +
                 ": The device offers only Basic authentication, and its HTTPS certificate could not "
                 "be verified, so anyone could pose as it; the password was not sent. Turn on Digest "
                 "authentication on the device, or give it a certificate this computer trusts.";
      return;
    }
    if (record.staleNonceLoop) {
      errorStr = requestName +
                 ": The device called the Digest login stale again after a retry with a fresh nonce; "
                 "it was not asked again.";
      return;
    }
    describeError(requestName, record.lastError, record.authFailed);
  };

  if (!onvif::GetCapabilities(record)) {
    fail("capabilities");
    return;
  }
  // Only a service listing names Media2; a device without GetServices keeps to Media.
  requestWithAuthFallback(record, haveCredentials, onvif::GetServices);

  if (!record.media2Path.empty()) {
    if (!requestWithAuthFallback(record, haveCredentials, onvif::tr2_GetProfiles)) {
      fail("profilesv2");
      return;
    }
    // Its result is not checked, so the streams are listed with whatever URIs it filled in.
    onvif::tr2_GetStreamUris(record, "RTSP");
    // Unlike the Media branch, zero profiles is no error here: validCamera stays false and
    // errorStr is not set.
    if (!record.media2Profiles.empty()) validCamera = true;
    appendStreams(record.media2Profiles, media2EncodingCode, streams);
    onvif::onvif_free_MediaProfiles(record);
    return;
  }

  if (!requestWithAuthFallback(record, haveCredentials, onvif::GetProfiles)) {
    fail("profiles");
    return;
  }
  if (!onvif::GetStreamUris(record, onvif::kProtocolRtsp)) {
    fail("stream URLs");
    onvif::onvif_free_Profiles(record);
    return;
  }
  if (record.profiles.empty()) {
    errorStr = "No video stream profiles defined";
    return;
  }
  validCamera = true;   // at least one profile
  appendStreams(record.profiles, media1EncodingCode, streams);
  onvif::onvif_free_Profiles(record);
}

// An authentication failure outranks the code. Otherwise a listed code gets a reason, e.g. -4 for
// "profiles" gives "Error requesting profiles. Timed out receiving data (-4)"; an unlisted code
// leaves the reason empty but still shows the number.
void OnvifDeviceQuery::describeError(const std::string& requestName, int errorCode, bool authFailed) {
  if (authFailed) {
    errorStr = requestName + ": Invalid credentials";
    return;
  }
  const char* reason = "";
  switch (errorCode) {
    case -9: reason = "Invalid HTTP response from device"; break;
    case -8: reason = "Failed to receive data from device"; break;
    case -7: reason = "Failed to parse response from device"; break;
    case -6: reason = "No data returned from device"; break;
    case -5: reason = "Invalid HTTP response"; break;
    case -4: reason = "Timed out receiving data"; break;
    case -2: reason = "Internal failure"; break;
    case -1: reason = "Connection error"; break;
    default: break;
  }
  errorStr = "Error requesting " + requestName + ". " + reason + " (" + std::to_string(errorCode) + ")";
}
