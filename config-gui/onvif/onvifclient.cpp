// SOAP requests to one ONVIF device over libcurl.
#include "onvif/onvifclient.h"

#include "onvifxml.h"

#include <ovrasupport/ovrasupport.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <strings.h>

namespace onvif {

namespace {

// Guards g_options: setClientOptions writes it and clientOptions copies it out, so threads running
// requests read one consistent set of limits and CA file.
std::mutex g_optionsMutex;
ClientOptions g_options;

// requestUrl uses this whenever the path is empty: the unset devicePath, or media2Path when no
// Media2 service was recorded.
const char* kDefaultDevicePath = "/onvif/device_service";
// The service namespaces here are both the request element's xmlns and the prefix of its SOAP
// action, as in kDeviceNs + "/GetServices".
const char* kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
const char* kMediaNs = "http://www.onvif.org/ver10/media/wsdl";
const char* kMedia2Ns = "http://www.onvif.org/ver20/media/wsdl";
const char* kSchemaNs = "http://www.onvif.org/ver10/schema";

// Runs curl_global_init once per process, from whichever thread makes the first request;
// soapRequest calls it before any easy handle is created.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects one answer body; tooLarge tells soapRequest that appendBody's size bound cut the
// transfer, so it reports kErrReceive rather than a generic failure.
struct Answer {
  std::string body;
  bool tooLarge = false;
};

// Stops reading as soon as an answer outgrows what any camera sends.
size_t appendBody(void* data, size_t size, size_t count, void* userp) {
  auto* out = static_cast<Answer*>(userp);
  const size_t n = size * count;
  // Returning a count other than n makes libcurl abort the transfer. Example: with 2 MiB minus 100
  // bytes stored, a 200-byte chunk is refused whole and nothing of it is appended.
  if (out->body.size() + n > kMaxAnswerBytes) {
    out->tooLarge = true;
    return 0;
  }
  out->body.append(static_cast<const char*>(data), n);
  return n;
}

// Called by libcurl at least about once a second while a request waits.
int checkCancel(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(clientp);
  // Installed only when the record has a cancel flag; a non-zero return aborts the transfer, which
  // mapCurlError then turns into kErrInternal.
  return cancel && cancel->load() ? 1 : 0;
}

// Watches the answer's headers while the credentials are in play. A 401 offering Basic but
// not Digest, where Basic may not go, ends the exchange before libcurl could answer it;
// so does the kMaxChallenges-th 401, since libcurl answers a nonce called stale again and
// again without end.
struct AuthWatch {
  // Set per pass by soapRequest: true only when the peer's certificate is being verified.
  bool basicAllowed = false;
  // Status of the latest status line; basic, digest and stale describe only that response, because
  // each new status line clears them.
  long status = 0;
  bool basic = false;
  bool digest = false;
  bool stale = false;
  // Counts 401 responses over the whole exchange, libcurl's own retries included; it is never
  // reset between responses.
  int challenges = 0;
  bool basicOnly = false;   // ended: only Basic was offered
  bool tooMany = false;     // ended: the last allowed 401 came
};

// True when a Digest challenge's parameters (the text after "Digest") hold stale=true.
bool staleNonce(const std::string& parameters) {
  std::string item;
  // Splits on commas and line ends, drops quotes and blanks and lowercases the rest. Example: '
  // realm="cam", nonce="ab", stale=TRUE' yields realm=cam, nonce=ab and stale=true, so the result
  // is true. The extra pass at i == size acts as a closing comma that flushes the last item.
  for (size_t i = 0; i <= parameters.size(); ++i) {
    const char c = i < parameters.size() ? parameters[i] : ',';
    if (c == ',' || c == '\r' || c == '\n') {
      if (item == "stale=true") return true;
      item.clear();
    } else if (c != '"' && c != ' ' && c != '\t') {
      item += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return false;
}

// libcurl hands this callback one header line at a time, status line and closing blank line
// included, for every response of the exchange; returning anything but n ends the transfer with an
// error.
size_t watchHeaders(char* data, size_t size, size_t count, void* userp) {
  auto* w = static_cast<AuthWatch*>(userp);
  const size_t n = size * count;
  const std::string line(data, n);
  if (line.compare(0, 5, "HTTP/") == 0) {
    const size_t sp = line.find(' ');
    // Example: 'HTTP/1.1 401 Unauthorized' gives status 401. A new response starts, so the schemes
    // seen in the previous one are forgotten.
    w->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
    w->basic = w->digest = w->stale = false;
  } else if (w->status == 401 && strncasecmp(line.c_str(), "WWW-Authenticate:", 17) == 0) {
    // Skips the blanks after the header name and takes the first token as the scheme:
    // 'WWW-Authenticate: Digest realm=...' gives Digest and passes ' realm=...' on to staleNonce.
    // A 401 may carry one such header per scheme.
    size_t b = 17;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
    const size_t e = line.find_first_of(" \t\r\n,", b);
    const std::string scheme = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (strcasecmp(scheme.c_str(), "Basic") == 0) w->basic = true;
    if (strcasecmp(scheme.c_str(), "Digest") == 0) {
      w->digest = true;
      w->stale = w->stale || (e != std::string::npos && staleNonce(line.substr(e)));
    }
  } else if ((line == "\r\n" || line == "\n") && w->status == 401) {
    // The blank line closes a 401's headers, so every scheme it offered is known by now.
    ++w->challenges;
    // A Basic-only offer where Basic may not go ends the exchange here, before libcurl could send
    // the password in the clear.
    if (w->basic && !w->digest && !w->basicAllowed) {
      w->basicOnly = true;
      return 0;
    }
    // With kMaxChallenges at 3: the first 401 is the initial challenge, the second refuses the
    // answer, and the third ends the exchange instead of letting libcurl try yet again.
    if (w->challenges >= kMaxChallenges) {
      w->tooMany = true;
      return 0;
    }
  }
  return n;
}

// Keeps an option only when it shortens the limit. Example with fallback 10000: 5000 gives 5000,
// while 0, -1 and 20000 all give 10000.
int bounded(int value, int fallback) { return value > 0 && value < fallback ? value : fallback; }

std::string isoUtcNow() {
  // 32 bytes hold the 20 characters of the form YYYY-MM-DDTHH:MM:SSZ plus the terminator.
  char buf[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// WS-Security UsernameToken with PasswordDigest = Base64(SHA-1(nonce + created + password)),
// a fresh random nonce for every request.
std::string securityHeader(const DeviceRecord& record) {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return std::string();
  const std::string created = isoUtcNow();
  // The digest input is the 16 raw nonce bytes, then the Created stamp, then the password, in this
  // order; the Nonce and Created elements below carry the same values, from which the device
  // recomputes the digest.
  std::string material(reinterpret_cast<const char*>(nonce), sizeof nonce);
  material += created;
  material += record.password;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(material.data(), material.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1) {
    return std::string();
  }
  return std::string("<s:Header><wsse:Security s:mustUnderstand=\"1\" "
                     "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
                     "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
                     "<wsse:UsernameToken><wsse:Username>") +
         ovrasupport::markupEscape(record.username) +
         "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
         ovrasupport::base64_encode(digest, digestLength) +
         "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
         ovrasupport::base64_encode(nonce, sizeof nonce) + "</wsse:Nonce><wsu:Created>" + created +
         "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
}

std::string envelope(const DeviceRecord& record, const std::string& body) {
  std::string header;
  // A WS-Security header is added only in kAuthWsSecurity mode with a username set; HTTP
  // authentication is set up separately in soapRequest.
  if (record.authMode == kAuthWsSecurity && !record.username.empty()) header = securityHeader(record);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">" +
         header + "<s:Body>" + body + "</s:Body></s:Envelope>";
}

std::string requestUrl(const DeviceRecord& record, const std::string& path) {
  std::string host = record.host;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) host = "[" + host + "]";
  return std::string(record.secure ? "https://" : "http://") + host + ":" + std::to_string(record.port) +
         (path.empty() ? std::string(kDefaultDevicePath) : path);
}

bool isAuthSubcode(const std::string& value) {
  // Compares only the part after the last colon, so ter:NotAuthorized matches whatever prefix the
  // device bound.
  const size_t colon = value.rfind(':');
  const std::string local = colon == std::string::npos ? value : value.substr(colon + 1);
  return local == "NotAuthorized" || local == "Unauthorized" || local == "InvalidSecurity" ||
         local == "FailedAuthentication";
}

// Codes not listed, such as TLS set-up, send failures or an abort by checkCancel, become
// kErrInternal; CURLE_FILESIZE_EXCEEDED comes from the CURLOPT_MAXFILESIZE_LARGE bound.
int mapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return kErrConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrTimeout;
    case CURLE_GOT_NOTHING:
      return kErrEmpty;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_FILESIZE_EXCEEDED:
      return kErrReceive;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
      return kErrHttp;
    default:
      return kErrInternal;
  }
}

// A path taken from a service address in an answer: only a plain absolute path is used.
std::string pathOf(const std::string& address) {
  std::string path;
  CURLU* url = curl_url();
  if (!url) return path;
  if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_PATH, &part, 0) == CURLUE_OK && part) path = part;
    curl_free(part);
  }
  curl_url_cleanup(url);
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\') return std::string();
  }
  // The bare root is refused too; an empty result means callers keep what they had or fall back to
  // the device path.
  if (path.empty() || path[0] != '/' || path == "/") return std::string();
  return path;
}

int parseDimension(const std::string& text) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Only whole decimal numbers from 0 to 100000 count: '1920' gives 1920, while '', '1920px' and
  // '-1' give 0, the same value as no encoder.
  if (text.empty() || *end != '\0' || v < 0 || v > 100000) return 0;
  return static_cast<int>(v);
}

}  // namespace

// Owns the easy handle behind DeviceRecord::connection; keeping it across requests lets libcurl
// reuse the open connection, and the destructor frees it with the record.
struct DeviceRecord::Connection {
  CURL* handle = nullptr;
  ~Connection() {
    if (handle) curl_easy_cleanup(handle);
  }
};

// Defined here, where Connection is complete, so the unique_ptr member can be destroyed.
DeviceRecord::DeviceRecord() = default;
DeviceRecord::~DeviceRecord() = default;

void setClientOptions(const ClientOptions& options) {
  std::lock_guard<std::mutex> lock(g_optionsMutex);
  g_options = options;
}

ClientOptions clientOptions() {
  std::lock_guard<std::mutex> lock(g_optionsMutex);
  return g_options;
}

// Each call reads the options under the lock, so a later setClientOptions applies to the next
// request.
int requestTimeoutMs() { return bounded(clientOptions().requestTimeoutMs, kRequestTimeoutMs); }
int queryTimeoutMs() { return bounded(clientOptions().queryTimeoutMs, kQueryTimeoutMs); }

bool isValidHost(const std::string& host) {
  // IP literals pass before the character check, so colons are allowed only in a literal inet_pton
  // accepts. Names may hold letters, digits, '-', '.' and '_' only and may not start with '-' or
  // '.': 'cam-1.local' passes, 'cam/x' and 'user@cam' fail.
  if (host.empty() || host.size() > 253) return false;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) return true;
  if (host.front() == '-' || host.front() == '.') return false;
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

bool isAcceptableStreamUri(const std::string& uri) {
  if (uri.empty() || uri.size() > 2048) return false;
  for (unsigned char c : uri) {
    // Any blank or control byte fails here, as do quotes, backslash, backtick and '!'.
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '!' || c == '`' || c == '\\') return false;
  }
  // C1 controls and broken UTF-8 too, which the URL parser lets through.
  if (ovrasupport::withoutControlCharacters(uri) != uri) return false;
  CURLU* url = curl_url();
  if (!url) return false;
  bool ok = false;
  if (curl_url_set(url, CURLUPART_URL, uri.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme && host && *host) {
      const std::string s = scheme;
      ok = s == "rtsp" || s == "rtsps" || s == "http" || s == "https";
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(url);
  return ok;
}

void onvif_SetAuthInfo(DeviceRecord& record, const std::string& username, const std::string& password) {
  record.username = username;
  record.password = password;
}

// One SOAP exchange. On success `answer` holds the parsed envelope; otherwise the record
// holds the error code and the authorisation-failed flag.
static bool soapRequest(DeviceRecord& record, const std::string& path, const std::string& action,
                        const std::string& body, xml::Doc& answer) {
  globalInit();
  // Clears the result fields first, so after any return they describe this request only.
  record.lastError = 0;
  record.authFailed = false;
  record.basicWithheld = 0;
  record.staleNonceLoop = false;
  // Checked before the host is put into the URL.
  if (!isValidHost(record.host)) {
    record.lastError = kErrConnect;
    return false;
  }
  // The query's overall bound: what is left of it limits this request too.
  long timeoutMs = requestTimeoutMs();
  // Example: with the default 10000 ms and 4000 ms left to the deadline, this request gets 4000
  // ms; with none left it fails at once as kErrTimeout.
  if (record.deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(record.deadline -
                                                                            std::chrono::steady_clock::now());
    timeoutMs = std::min<long>(timeoutMs, static_cast<long>(left.count()));
  }
  if (timeoutMs <= 0) {
    record.lastError = kErrTimeout;
    return false;
  }
  // until is fixed once, so a second, unverified pass only gets what the first left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // A cancelled query sends nothing and reports kErrInternal.
  if (record.cancel && record.cancel->load()) {
    record.lastError = kErrInternal;
    return false;
  }
  // The connection and its handle are made on first use and kept in the record for later requests.
  if (!record.connection) record.connection.reset(new DeviceRecord::Connection);
  if (!record.connection->handle) record.connection->handle = curl_easy_init();
  CURL* h = record.connection->handle;
  if (!h) {
    record.lastError = kErrInternal;
    return false;
  }

  // request must outlive curl_easy_perform, since CURLOPT_POSTFIELDS does not copy the body.
  const std::string request = envelope(record, body);
  const std::string contentType =
      "Content-Type: application/soap+xml; charset=utf-8; action=\"" + action + "\"";
  const std::string url = requestUrl(record, path);
  const std::string caFile = clientOptions().caFile;
  Answer answerBytes;
  AuthWatch watch;
  CURLcode rc = CURLE_OK;
  long status = 0;
  // At most two passes: a certificate that fails verification ends the first during the
  // handshake, before anything was sent, and the request goes again unverified.
  for (;;) {
    const long leftMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (leftMs <= 0) {
      record.lastError = kErrTimeout;
      return false;
    }
    // verify is false for plain HTTP and after a failed verification. The failing pass sets
    // tlsTrust to kTlsUnverified, so the repeat runs unverified and always breaks: at most two
    // passes.
    const bool verify = record.secure && record.tlsTrust != kTlsUnverified;
    answerBytes = Answer();
    watch = AuthWatch();
    // Basic puts the password on the wire as it is: only a verified peer may read it.
    watch.basicAllowed = verify;
    // curl_easy_reset clears every option of the previous pass or request, such as credentials or
    // the CA file, while the handle keeps its open connections.
    curl_easy_reset(h);
    curl_slist* headers = curl_slist_append(nullptr, contentType.c_str());
    // An empty Expect: header keeps libcurl from waiting for a 100-continue before sending the
    // body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);   // credentials never follow a redirect
    // Keeps libcurl's timeouts from relying on signals, as requests run on worker threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, leftMs);
    // Lets libcurl refuse an answer whose announced length exceeds kMaxAnswerBytes; appendBody
    // enforces the bound while reading.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
    if (record.cancel) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkCancel);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(record.cancel));
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answerBytes);
    if (record.secure) {
      // Cameras often carry self-signed certificates: such a device is still asked, with
      // Digest or a WS-Security token, once its certificate failed verification.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
      // The test CA file applies only to verified passes.
      if (verify && !caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    }
    // Without a username neither credentials nor the header watch are set, so a 401 ends in
    // kErrRefused below.
    if (!record.username.empty()) {
      // Never a single method: the first request then goes out whole and unauthenticated
      // and the device's 401 picks one. Where Basic may not go, Digest is the only one
      // acceptable (CURLAUTH_ONLY), besides the watch ending a Basic-only challenge.
      curl_easy_setopt(h, CURLOPT_HTTPAUTH,
                       static_cast<long>(verify ? (CURLAUTH_DIGEST | CURLAUTH_BASIC)
                                                : (CURLAUTH_DIGEST | CURLAUTH_ONLY)));
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, watchHeaders);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
      curl_easy_setopt(h, CURLOPT_USERNAME, record.username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, record.password.c_str());
    }

    rc = curl_easy_perform(h);
    status = 0;
    // The code of the last response received; stays 0 when none came.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // A certificate failure marks the device unverified for this and every later request on the
    // record, and the request goes again without verification.
    if (verify && rc == CURLE_PEER_FAILED_VERIFICATION) {
      record.tlsTrust = kTlsUnverified;
      continue;
    }
    // Marked verified only once an answer came over a verified connection.
    if (verify && status != 0) record.tlsTrust = kTlsVerified;
    break;
  }
  const std::string& response = answerBytes.body;
  // Both watch checks come before rc, because ending the exchange from watchHeaders turns rc into
  // a write error that mapCurlError would call kErrInternal.
  if (watch.basicOnly) {
    record.lastError = kErrRefused;
    record.authFailed = true;
    // On HTTPS Basic was held back for an unverified certificate, on HTTP for plain text.
    record.basicWithheld = record.secure ? kBasicWithheldUnverifiedTls : kBasicWithheldPlainHttp;
    return false;
  }
  if (watch.tooMany) {
    record.lastError = kErrRefused;
    // If the last 401 called the nonce stale, the device kept rejecting fresh nonces: reported as
    // staleNonceLoop, not as refused credentials.
    record.staleNonceLoop = watch.stale;
    record.authFailed = !watch.stale;
    return false;
  }
  if (rc != CURLE_OK) {
    record.lastError = answerBytes.tooLarge ? kErrReceive : mapCurlError(rc);
    return false;
  }
  // A 401 that libcurl finished normally: the credentials were refused, or none were set.
  if (status == 401) {
    record.lastError = kErrRefused;
    record.authFailed = true;
    return false;
  }
  if (response.empty()) {
    record.lastError = kErrEmpty;
    return false;
  }
  xml::Doc doc = xml::parse(response);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root || !xml::isNamed(root, "Envelope")) {
    record.lastError = kErrNotSoap;
    return false;
  }
  xmlNode* soapBody = xml::child(root, "Body");
  if (!soapBody) {
    record.lastError = kErrNotSoap;
    return false;
  }
  // Faults are read before the status, as devices send them with various HTTP codes. SOAP 1.2
  // carries subcodes in Value, SOAP 1.1 in faultcode; any authorisation subcode counts as refused
  // credentials, every other fault as kErrHttp.
  if (xmlNode* fault = xml::child(soapBody, "Fault")) {
    std::vector<xmlNode*> values;
    xml::findAll(fault, "Value", values);
    xml::findAll(fault, "faultcode", values);
    for (xmlNode* v : values) {
      if (isAuthSubcode(xml::text(v))) {
        record.lastError = kErrRefused;
        record.authFailed = true;
        return false;
      }
    }
    record.lastError = kErrHttp;
    return false;
  }
  if (status != 200) {
    record.lastError = kErrHttp;
    return false;
  }
  // The parsed document is handed out only on success, so answer is left untouched on failure.
  answer = std::move(doc);
  return true;
}

bool GetCapabilities(DeviceRecord& record) {
  xml::Doc doc;
  const std::string body = std::string("<GetCapabilities xmlns=\"") + kDeviceNs +
                           "\"><Category>All</Category></GetCapabilities>";
  if (!soapRequest(record, record.devicePath, std::string(kDeviceNs) + "/GetCapabilities", body, doc)) {
    return false;
  }
  // mediaPath is overwritten with the Media XAddr's path, or emptied when none is usable, in which
  // case GetProfiles falls back to the device path.
  xmlNode* caps = xml::find(xmlDocGetRootElement(doc.get()), "Capabilities");
  record.mediaPath = pathOf(xml::childText(caps, {"Media", "XAddr"}));
  return true;
}

bool GetServices(DeviceRecord& record) {
  xml::Doc doc;
  const std::string body = std::string("<GetServices xmlns=\"") + kDeviceNs +
                           "\"><IncludeCapability>false</IncludeCapability></GetServices>";
  if (!soapRequest(record, record.devicePath, std::string(kDeviceNs) + "/GetServices", body, doc)) return false;
  xmlNode* response = xml::find(xmlDocGetRootElement(doc.get()), "GetServicesResponse");
  // Only direct Service children are read. A Media2 entry always sets media2Path; a Media entry
  // sets mediaPath only when none is known, so a path from an earlier GetCapabilities stands.
  // Entries with an unusable XAddr are skipped.
  for (xmlNode* c = response ? response->children : nullptr; c; c = c->next) {
    if (!xml::isNamed(c, "Service")) continue;
    const std::string ns = xml::childText(c, {"Namespace"});
    const std::string path = pathOf(xml::childText(c, {"XAddr"}));
    if (path.empty()) continue;
    if (ns.find("ver20/media") != std::string::npos) {
      record.media2Path = path;
    } else if (ns.find("ver10/media/wsdl") != std::string::npos && record.mediaPath.empty()) {
      record.mediaPath = path;
    }
  }
  return true;
}

static void readProfiles(xmlDoc* doc, bool media2, std::vector<MediaProfile>& out) {
  // Clears the list first, so it holds only this answer's profiles; Profiles elements beyond
  // kMaxProfiles are ignored.
  out.clear();
  xmlNode* response = xml::find(xmlDocGetRootElement(doc), "GetProfilesResponse");
  std::vector<xmlNode*> nodes;
  if (response) {
    for (xmlNode* c = response->children; c && nodes.size() < kMaxProfiles; c = c->next) {
      if (xml::isNamed(c, "Profiles")) nodes.push_back(c);
    }
  }
  for (xmlNode* p : nodes) {
    MediaProfile profile;
    // The token is kept as the device sent it and escaped when placed in a GetStreamUri request.
    profile.token = xml::attribute(p, "token");
    // Shown in lists and printed on a console: one line, nothing that steers a terminal.
    profile.name = ovrasupport::withoutControlCharacters(xml::childText(p, {"Name"}));
    // Media keeps the encoder configuration directly under the profile, Media2 under
    // Configurations/VideoEncoder.
    xmlNode* encoder = media2 ? xml::child(xml::child(p, "Configurations"), "VideoEncoder")
                              : xml::child(p, "VideoEncoderConfiguration");
    if (encoder) {
      profile.hasVideoEncoder = true;
      profile.encodingName = xml::childText(encoder, {"Encoding"});
      profile.width = parseDimension(xml::childText(encoder, {"Resolution", "Width"}));
      profile.height = parseDimension(xml::childText(encoder, {"Resolution", "Height"}));
    }
    out.push_back(std::move(profile));
  }
}

bool GetProfiles(DeviceRecord& record) {
  xml::Doc doc;
  const std::string body = std::string("<GetProfiles xmlns=\"") + kMediaNs + "\"/>";
  // Falls back to the device service path when no Media path is known.
  const std::string path = record.mediaPath.empty() ? record.devicePath : record.mediaPath;
  if (!soapRequest(record, path, std::string(kMediaNs) + "/GetProfiles", body, doc)) return false;
  readProfiles(doc.get(), false, record.profiles);
  return true;
}

bool GetStreamUris(DeviceRecord& record, int protocol) {
  // Example: kProtocolRtsp (2) asks for RTSP, 1 for UDP, any other value for HTTP.
  const char* transport = protocol == kProtocolRtsp ? "RTSP" : protocol == 1 ? "UDP" : "HTTP";
  const std::string path = record.mediaPath.empty() ? record.devicePath : record.mediaPath;
  // One request per profile, all on the record's one connection. The first failure returns false
  // at once, leaving later profiles' uri as they were.
  for (MediaProfile& profile : record.profiles) {
    xml::Doc doc;
    const std::string body = std::string("<GetStreamUri xmlns=\"") + kMediaNs + "\"><StreamSetup>"
                             "<Stream xmlns=\"" + kSchemaNs + "\">RTP-Unicast</Stream>"
                             "<Transport xmlns=\"" + kSchemaNs + "\"><Protocol>" + transport +
                             "</Protocol></Transport></StreamSetup><ProfileToken>" +
                             ovrasupport::markupEscape(profile.token) + "</ProfileToken></GetStreamUri>";
    if (!soapRequest(record, path, std::string(kMediaNs) + "/GetStreamUri", body, doc)) return false;
    const std::string uri =
        xml::childText(xml::find(xmlDocGetRootElement(doc.get()), "MediaUri"), {"Uri"});
    // A URI failing isAcceptableStreamUri is stored empty rather than passed on.
    profile.uri = isAcceptableStreamUri(uri) ? uri : std::string();
  }
  return true;
}

bool tr2_GetProfiles(DeviceRecord& record) {
  xml::Doc doc;
  const std::string body = std::string("<GetProfiles xmlns=\"") + kMedia2Ns + "\"><Type>All</Type></GetProfiles>";
  // With media2Path empty, requestUrl sends this to the default device path.
  if (!soapRequest(record, record.media2Path, std::string(kMedia2Ns) + "/GetProfiles", body, doc)) return false;
  readProfiles(doc.get(), true, record.media2Profiles);
  return true;
}

bool tr2_GetStreamUris(DeviceRecord& record, const std::string& protocol) {
  bool all = true;
  // A failed request does not stop this loop: the remaining profiles are still asked, and the
  // result is false when any failed.
  for (MediaProfile& profile : record.media2Profiles) {
    xml::Doc doc;
    const std::string body = std::string("<GetStreamUri xmlns=\"") + kMedia2Ns + "\"><Protocol>" +
                             ovrasupport::markupEscape(protocol) + "</Protocol><ProfileToken>" +
                             ovrasupport::markupEscape(profile.token) + "</ProfileToken></GetStreamUri>";
    if (!soapRequest(record, record.media2Path, std::string(kMedia2Ns) + "/GetStreamUri", body, doc)) {
      all = false;
      continue;
    }
    const std::string uri =
        xml::childText(xml::find(xmlDocGetRootElement(doc.get()), "GetStreamUriResponse"), {"Uri"});
    profile.uri = isAcceptableStreamUri(uri) ? uri : std::string();
  }
  return all;
}

// Only the lists are cleared; service paths and the connection stay for later requests.
void onvif_free_Profiles(DeviceRecord& record) { record.profiles.clear(); }
void onvif_free_MediaProfiles(DeviceRecord& record) { record.media2Profiles.clear(); }

}  // namespace onvif
