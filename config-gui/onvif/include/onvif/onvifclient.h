// The project's own small ONVIF client: SOAP requests to one device over HTTP(S) through
// libcurl, answers read with libxml2, and WS-Discovery probes over UDP.
//
// Anyone on the network can answer a probe or announce a device, so the address a
// discovery finds proves nothing. The password therefore never travels in a form that
// can be read back: HTTP Basic is answered only over HTTPS whose certificate was verified
// against the system's trust store; elsewhere only HTTP Digest and the WS-Security digest
// are used, which every ONVIF device supports.
//
// A device record holds one device's address, credentials and authentication mode, and
// receives what the device answered (service addresses, profile lists) together with the
// last error code and the authorisation-failed flag. Requests on one record reuse one
// connection; a record is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace onvif {

// Error codes left in DeviceRecord::lastError by a failed request.
enum ErrorCode {
  kErrConnect = -1,       // no connection was made
  kErrInternal = -2,      // internal failure, failed TLS set-up or failed send
  kErrHttp = -5,          // an HTTP answer that is neither a SOAP answer nor a known fault
  kErrTimeout = -4,       // no answer within the time limit
  kErrEmpty = -6,         // an answer without content
  kErrNotSoap = -7,       // an answer that is not a SOAP envelope
  kErrReceive = -8,       // receiving failed
  kErrRefused = -9        // the credentials were refused (authorisation-failed flag set)
};

// Values of DeviceRecord::basicWithheld.
enum BasicWithheld { kBasicWithheldPlainHttp = 1, kBasicWithheldUnverifiedTls = 2 };

// Values of DeviceRecord::tlsTrust.
enum TlsTrust { kTlsUnknown = 0, kTlsVerified = 1, kTlsUnverified = 2 };

// 401 answers one request may get: the first challenge, the refusal of the answer to it
// as stale, and the refusal of the one retry with the fresh nonce, at which the exchange
// ends. So one request makes at most three HTTP requests however often a device calls
// its nonce stale.
constexpr int kMaxChallenges = 3;

// Authentication modes of a device record.
enum AuthMode {
  kAuthHttp = 0,          // answer an HTTP 401 challenge with the stored credentials
  kAuthWsSecurity = 1     // in addition, a WS-Security UsernameToken in every request
};

// Transport protocol code of Media GetStreamUri.
constexpr int kProtocolRtsp = 2;

// Bounds on what a device can make us do. No real camera comes near them.
constexpr size_t kMaxAnswerBytes = 2 * 1024 * 1024;   // one answer, checked while it is read
constexpr size_t kMaxProfiles = 128;                  // profiles listed and asked for
constexpr int kRequestTimeoutMs = 10000;              // one request
constexpr int kQueryTimeoutMs = 30000;                // every request of one device query

struct MediaProfile {
  std::string name;
  std::string token;
  std::string uri;               // empty until a stream URI request for it succeeded
  bool hasVideoEncoder = false;
  std::string encodingName;      // as the device spelled it
  int width = 0;
  int height = 0;
};

struct DeviceRecord {
  DeviceRecord();
  ~DeviceRecord();
  DeviceRecord(const DeviceRecord&) = delete;
  DeviceRecord& operator=(const DeviceRecord&) = delete;

  std::string host;              // host name or IP literal
  int port = 80;
  bool secure = false;           // https
  std::string devicePath;        // empty: "/onvif/device_service"
  std::string username;
  std::string password;
  int authMode = kAuthHttp;

  // Learnt from the device. Service paths only: requests always go to the record's own
  // host and port, so the credentials never travel to an address named in an answer.
  std::string mediaPath;
  std::string media2Path;        // empty: the device offers no Media2 service
  std::vector<MediaProfile> profiles;         // Media
  std::vector<MediaProfile> media2Profiles;   // Media2

  // No request is sent after the deadline, and none runs past it; a set cancel flag ends
  // the request under way within about a second.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;

  int lastError = 0;
  bool authFailed = false;
  // Why the last refusal was not answered with Basic authentication, the only form the
  // device offered: kBasicWithheldPlainHttp or kBasicWithheldUnverifiedTls; 0 otherwise.
  int basicWithheld = 0;
  // The last request ended because the device called the Digest nonce stale again after
  // the one retry with a fresh nonce.
  bool staleNonceLoop = false;
  // kTlsUnknown until the first HTTPS request learns whether the device's certificate
  // verifies; an unverified device is then asked without verification, but never with Basic.
  int tlsTrust = 0;

  struct Connection;
  std::unique_ptr<Connection> connection;     // one reused HTTP connection
};

// Stores the credentials in the record.
void onvif_SetAuthInfo(DeviceRecord& record, const std::string& username, const std::string& password);

// Each returns true on success; on failure the record holds the error code and flag.
bool GetCapabilities(DeviceRecord& record);
// Device GetServices: records the Media and Media2 service paths the device lists.
bool GetServices(DeviceRecord& record);
bool GetProfiles(DeviceRecord& record);
bool GetStreamUris(DeviceRecord& record, int protocol);          // false when any failed
bool tr2_GetProfiles(DeviceRecord& record);
bool tr2_GetStreamUris(DeviceRecord& record, const std::string& protocol);
void onvif_free_Profiles(DeviceRecord& record);
void onvif_free_MediaProfiles(DeviceRecord& record);

// True when `host` is a plain host name or an IP literal (nothing that could change what
// a request URL means).
bool isValidHost(const std::string& host);

// True when a stream URI from a device may be handed on: it parses, its scheme is rtsp,
// rtsps, http or https, and it holds no blank, quote, "!", control character (C1 included)
// or broken UTF-8.
bool isAcceptableStreamUri(const std::string& uri);

// ---- process-wide options (tests shorten the time limits) -------------------------------
// A value may only shorten its bound: 0, a negative value or one above the default means
// the default, so no setting removes a limit.
struct ClientOptions {
  int requestTimeoutMs = kRequestTimeoutMs;
  int queryTimeoutMs = kQueryTimeoutMs;
  // PEM file of the authorities HTTPS certificates are verified against; empty: the
  // system's trust store. Set by tests only (the programs offer no way to change it).
  std::string caFile;
};
void setClientOptions(const ClientOptions& options);
ClientOptions clientOptions();
// The limits in force, after the rule above.
int requestTimeoutMs();
int queryTimeoutMs();

// ---- WS-Discovery ------------------------------------------------------------------------
struct ProbeRecord {
  std::string endpoint;          // EndpointReference Address
  std::string types;
  std::string scopes;
  bool secure = false;           // the chosen device service address uses https
  int port = 0;
  std::string host;
  std::string path;
};

enum ProbeKind { kProbeMatch = 0, kHello = 1, kBye = 2 };

using ProbeCallback = void (*)(const ProbeRecord* record, int kind, void* user);

// Registers the callback that every answer is handed to on the receiving thread.
void set_probe_cb(ProbeCallback callback, void* user);
// Opens one socket per local non-loopback IPv4 interface (at most 8), or on the interface
// with address `interfaceAddress` when not null, sends the two probes on each and starts
// the receiving thread. The probes go out again after `resendInterval` one-second receive
// cycles in which nothing arrived. A ProbeMatch counts only when it relates to one of the
// probes sent; Hellos announced to the group on port 3702 are received too (when no other
// program holds that port exclusively). False when no socket could be opened.
bool start_probe(const char* interfaceAddress, int resendInterval);
// Ends the receiving thread and closes the sockets; no callback comes after it returns.
void stop_probe();

// Where probes go. Default: 239.255.255.250 port 3702. Tests point them at responders on
// loopback; the probes then go out from a single socket on 127.0.0.1.
void setProbeTargets(const std::vector<std::pair<std::string, int>>& targets);   // empty: default

// Reads one WS-Discovery message (ProbeMatches, Hello or Bye) into records, applying the
// device service address rule, and the message's RelatesTo header into `relatesTo` when
// given. Returns false when it is none of these.
bool parseDiscoveryMessage(const std::string& xml, int& kind, std::vector<ProbeRecord>& records,
                           std::string* relatesTo = nullptr);

// Port and group Hellos are announced to; discovery listens there while it runs.
constexpr int kDiscoveryPort = 3702;

}  // namespace onvif
