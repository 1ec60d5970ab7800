/*
 * Builds the libcurl settings shared by the agent's web requests and runs JSON GET and POST
 * requests with them. TLS options live in one mutex-guarded, process-wide copy, which requests
 * read through applyTlsOptions unless given their own. The options come from the daemon
 * configuration: tls_ca_file in kestrova.conf takes precedence over ovrad.conf's, and when run as
 * root, TLS settings of an ovrad.conf other accounts may write are not followed. The CA is read
 * once and handed to libcurl from memory. Helpers split and compare URLs, and
 * isSingleDaemonInstance holds the lock against a second running link.
 */
#include "agent/webclient/http.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <mutex>

#include "agent/config/daemon_config.h"
#include "agent/config/daemon_defaults.h"
#include "agent/config/ini_lookup.h"
#include "agent/config/ovrad_conf.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"
#include "ovrasystem/process_lock.h"

namespace {

// The mutex guards the options because setTlsOptions replaces them while request threads copy them
// through tlsOptions.
struct TlsState {
  std::mutex mutex;
  TlsOptions options;
};

// A function-local static, built on first use with thread-safe initialization, so no caller
// depends on the order in which globals are constructed.
TlsState& tlsState() {
  static TlsState state;
  return state;
}

std::string lowerCase(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isHttps(const std::string& url) { return lowerCase(url.substr(0, 8)) == "https://"; }

// Why root does not follow the TLS settings of an ovrad.conf others may write, and what
// the administrator's ways are.
const char kRootsCaRule[] =
    "run as root, a CA named in an ovrad.conf that other accounts may write is never trusted (an administrator "
    "names one as tls_ca_file in kestrova.conf, root's own file in the configuration folder, or installs it for "
    "the whole system; ovralink-register --ca_file names one for a registration)";

}  // namespace

void setTlsOptions(const TlsOptions& options) {
  std::lock_guard<std::mutex> guard(tlsState().mutex);
  tlsState().options = options;
}

// Returns a copy, so a request keeps one consistent set even if the options are replaced while it
// runs.
TlsOptions tlsOptions() {
  std::lock_guard<std::mutex> guard(tlsState().mutex);
  return tlsState().options;
}

// A null namedIn means the path was named in this run and is read with readSharedFile; otherwise
// it came from a configuration file with that status and goes through the root check and
// readAdministratorFile. Both fields and why are cleared first, so every false return leaves no
// extra CA, and an empty path returns true with none.
bool loadExtraCa(TlsOptions& options, const std::string& path, const struct stat* namedIn, std::string& why) {
  const bool namedInThisRun = namedIn == nullptr;
  options.ca_file.clear();
  options.ca_pem.clear();
  why.clear();
  if (path.empty()) return true;
  // Run as root, a file others may write names no CA root trusts: the file is not even
  // opened.
  if (!namedInThisRun && ovrasupport::chosenByOthersAsRoot(*namedIn)) {
    // Control characters are stripped from the path so it cannot break the message into extra log
    // lines.
    why = "tls_ca_file " + ovrasupport::withoutControlCharacters(path) + " is not used: " + kRootsCaRule;
    return false;
  }
  std::string pem;
  // Either reader stops at kMaxCaFileBytes; a nonzero error names the reason the file was refused.
  const int error = namedInThisRun ? ovrasupport::readSharedFile(path, pem, kMaxCaFileBytes)
                                   : ovrasupport::readAdministratorFile(path, pem, kMaxCaFileBytes);
  if (error != 0) {
    std::string rule;
    // Only a file others may write gets the ownership rule added to the message.
    if (error == ovrasupport::kWritableByOthers) {
      rule = " (an extra CA must belong to root, or to the user running the program, and be writable by its owner "
             "alone)";
    }
    why = std::string(namedInThisRun ? "the CA file " : "tls_ca_file ") + ovrasupport::withoutControlCharacters(path) +
          " is not used: " + ovrasupport::sharedFileReason(error) + rule;
    return false;
  }
  // The PEM text is kept in memory; applyTlsOptions hands these bytes to libcurl and never reads
  // the file again.
  options.ca_file = path;
  options.ca_pem = std::move(pem);
  return true;
}

namespace {

// With problem given, a failure is reported there and a success clears it; with problem null, the
// failure goes to the log as a warning.
void settleExtraCa(TlsOptions& options, const std::string& path, const struct stat& namedIn, std::string* problem) {
  std::string why;
  if (!loadExtraCa(options, path, &namedIn, why)) {
    if (problem != nullptr) {
      *problem = why;
    } else {
      ovra::OvraLogEntry().warn() << why;
    }
  } else if (problem != nullptr) {
    problem->clear();
  }
}

// The CA the administrator names as tls_ca_file in kestrova.conf: that file is root's
// (installed by root, read only as readAdministratorFile accepts it: root's or the running
// user's, writable by its owner alone), so the CA it names is root's choice wherever it
// lies and replaces the one of ovrad.conf, which others may write. False when kestrova.conf
// names none (or there is none); true with `options` settled and `problem` said otherwise.
bool settleAdministratorsCa(TlsOptions& options, const std::string& configDir, std::string* problem) {
  const std::string file = configDir + "/" + "kestrova.conf";
  std::string text;
  // kestrova.conf itself must pass readAdministratorFile, with the same size cap as a CA file.
  const int error = ovrasupport::readAdministratorFile(file, text, kMaxCaFileBytes);
  // A missing kestrova.conf is not a problem: false lets ovrad.conf's setting decide.
  if (error == ENOENT) return false;
  if (error != 0) {
    // Not the administrator's file (a member may replace it in the group's folder): the
    // rules of ovrad.conf decide.
    ovra::OvraLogEntry().warn() << ovrasupport::withoutControlCharacters(file)
                                << " is not read for tls_ca_file: " << ovrasupport::sharedFileReason(error);
    return false;
  }
  AgentIni ini;
  ini.loadText(text);
  // The key is read from the unnamed top-level section; an empty value counts as naming no CA.
  const char* named = ini.GetValue("", "tls_ca_file", nullptr);
  if (named == nullptr || *named == '\0') return false;
  std::string why;
  // The named path is loaded as if named in this run, with no root check on its own location,
  // because the file naming it already passed as the administrator's.
  if (loadExtraCa(options, named, nullptr, why)) {
    if (problem != nullptr) problem->clear();
  } else if (problem != nullptr) {
    *problem = "kestrova.conf: " + why;
  } else {
    ovra::OvraLogEntry().warn() << "kestrova.conf: " << why;
  }
  // True even when the named CA failed to load, so ovrad.conf's CA is never used in its place; the
  // options then hold no extra CA.
  return true;
}

// tls_verify_peer as the configuration sets it, unless root would follow another account's
// choice: then certificates are checked, and the log says why.
bool verifyPeerAsSet(bool set, const struct stat& namedIn) {
  // A true setting, or one that root did not take from a file others may write, stands as set;
  // only tls_verify_peer = 0 from such a file is overridden.
  if (set || !ovrasupport::chosenByOthersAsRoot(namedIn)) return set;
  ovra::OvraLogEntry().warn() << "tls_verify_peer = 0 is not followed: run as root, TLS settings of an ovrad.conf "
                                 "that other accounts may write are never followed; certificates are checked";
  return true;
}

}  // namespace

// Verification is settled first; the administrator's CA, when named, replaces config.tls_ca_file,
// which is otherwise checked against the status of the file it was read from.
TlsOptions tlsOptionsFrom(const DaemonConfig& config, std::string* problem) {
  TlsOptions options;
  options.verify_peer = verifyPeerAsSet(config.tls_verify_peer, config.config_file_status);
  if (!settleAdministratorsCa(options, config.config_dir, problem)) {
    settleExtraCa(options, config.tls_ca_file, config.config_file_status, problem);
  }
  return options;
}

TlsOptions tlsOptionsFromFiles(const std::string& configDir, const std::string& defaultsFile, std::string* problem) {
  AgentIni mainIni;
  AgentIni defaultsIni;
  struct stat status {};
  // The status of ovrad.conf is captured as it is loaded, so the root checks judge the file the
  // values actually came from.
  mainIni.loadFile(configDir + "/" + "ovrad.conf", &status);
  defaultsIni.loadFile(defaultsFile);
  TlsOptions options;
  // The built-in default is parsed as an integer, nonzero meaning verification on.
  options.verify_peer = verifyPeerAsSet(getConfigBool(&mainIni, &defaultsIni, "daemon", "tls_verify_peer",
                                                      parseIniInt(daemonDefault("tls_verify_peer").c_str()) != 0),
                                        status);
  if (!settleAdministratorsCa(options, configDir, problem)) {
    settleExtraCa(options,
                  getConfigString(&mainIni, &defaultsIni, "daemon", "tls_ca_file", daemonDefault("tls_ca_file")),
                  status, problem);
  }
  return options;
}

// Uses the process-wide options as they stand at the moment of the call.
void applyTlsOptions(CURL* handle, const std::string& url) { applyTlsOptions(handle, url, tlsOptions()); }

void applyTlsOptions(CURL* handle, const std::string& url, const TlsOptions& options) {
  if (options.verify_peer) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // VERIFYHOST 2 makes libcurl check that the certificate names the host being contacted.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The certificates as read once, never the file again by name.
    if (!options.ca_pem.empty()) {
      // CURL_BLOB_COPY makes libcurl copy the bytes, so options may be released after this call;
      // with no PEM, libcurl's default CA store applies.
      curl_blob blob{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    }
  } else {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    // The warning is logged only for https URLs, since a plain http connection has no certificate
    // to skip.
    if (isHttps(url)) {
      ovra::OvraLogEntry().warn() << "TLS certificate verification is off (tls_verify_peer = 0) "
                                     "for the connection to " << splitUrl(url).host;
    }
  }
  // A redirect never downgrades an https request, which may carry secrets, to http.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, isHttps(url) ? "https" : "http,https");
}

// The caller owns the returned list and must free it with curl_slist_free_all after the transfer,
// since libcurl keeps pointing at it rather than copying it.
curl_slist* apiHeaders(const char* contentType) {
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  if (contentType != nullptr) {
    headers = curl_slist_append(headers, (std::string("Content-Type: ") + contentType).c_str());
  }
  return curl_slist_append(headers, "charsets: utf-8");
}

void setRequestOptions(CURL* handle, const std::string& url, curl_slist* headers, long timeoutSeconds,
                       bool followRedirects) {
  setRequestOptions(handle, url, headers, timeoutSeconds, followRedirects, tlsOptions());
}

void setRequestOptions(CURL* handle, const std::string& url, curl_slist* headers, long timeoutSeconds,
                       bool followRedirects, const TlsOptions& tls) {
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);   // time-outs without signals, thread-safe
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeoutSeconds);
  if (followRedirects) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // At most 2 redirects are followed.
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 2L);
    // CURL_REDIR_POST_ALL keeps a POST a POST after 301, 302 and 303 redirects instead of
    // libcurl's switch to GET.
    curl_easy_setopt(handle, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  // TLS settings come last and are applied on every call, so a reused handle also has its redirect
  // protocols set for the new URL.
  applyTlsOptions(handle, url, tls);
}

// The body is capped by curlWriteToString; status gets the HTTP code, or -1 when the transfer
// failed. If no handle can be made, an empty body is returned and status is left untouched.
std::string httpGetJson(const std::string& url, unsigned timeoutSeconds, int* status) {
  std::string body;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return body;
  curl_slist* headers = apiHeaders(nullptr);
  setRequestOptions(curl, url, headers, static_cast<long>(timeoutSeconds), true);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlWriteToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

  const CURLcode res = curl_easy_perform(curl);
  long code = -1;
  if (res == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (status != nullptr) *status = res == CURLE_OK ? static_cast<int>(code) : -1;

  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return body;
}

// Returns false when the caller should try again: on a transport error, or on a 5xx answer after a
// 500 ms pause. Any other code counts as done, non-200 ones with a warning, and a null handle
// counts as done too.
bool httpPostJson(CURL* handle, const std::string& url, const std::string& body) {
  if (handle == nullptr) return true;
  curl_slist* headers = apiHeaders("application/json");
  setRequestOptions(handle, url, headers, 120L, true);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curlLogResponse);
  // libcurl does not copy POSTFIELDS, so body must live until the transfer ends, which it does as
  // this call's argument.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body.c_str())));

  bool done = true;
  const CURLcode res = curl_easy_perform(handle);
  if (res != CURLE_OK) {
    ovra::OvraLogEntry().warn() << "Curl error: " << curl_easy_strerror(res) << " ("
                                << static_cast<int>(res) << ")";
    done = false;
  } else {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 500 && code <= 599) {
      ovra::OvraLogEntry().warn() << code << " HTTP response received. Retrying";
      ovrasupport::sleep_ms(500);
      done = false;
    } else if (code != 200) {
      ovra::OvraLogEntry().warn() << "non-200 HTTP response received: " << code;
    }
  }
  // The handle outlives this call; it must not keep pointers to what is freed here.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_slist_free_all(headers);
  return done;
}

// Returning fewer bytes than given makes libcurl abort the transfer with a write error. The min
// keeps the subtraction from wrapping once the body already exceeds the cap. With a cap of 10 and
// 8 bytes held, a 3-byte chunk gives 3 > 2 and is refused.
size_t curlWriteToString(void* data, size_t size, size_t count, void* userp) {
  const size_t n = size * count;
  auto* body = static_cast<std::string*>(userp);
  if (n > kMaxReplyBytes - std::min(body->size(), kMaxReplyBytes)) return 0;
  body->append(static_cast<const char*>(data), n);
  return n;
}

size_t curlLogResponse(void* data, size_t size, size_t count, void* /*userp*/) {
  const size_t n = size * count;
  // Chunks of 1000 bytes or more are not logged but still accepted; the zeroed buffer keeps a NUL
  // after at most 999 copied bytes so the text ends.
  if (n < 1000) {
    char buffer[1000] = {0};
    std::memcpy(buffer, data, n);
    ovra::OvraLogEntry().debug() << "Upload response: " << buffer;
  }
  return n;
}

bool hasHttpScheme(const std::string& address) {
  const std::string lower = lowerCase(address.substr(0, 8));
  return lower.compare(0, 7, "http://") == 0 || lower == "https://";
}

// An address without a scheme is taken as https.
std::string withHttpsScheme(const std::string& address) {
  return hasHttpScheme(address) ? address : "https://" + address;
}

UrlParts splitUrl(const std::string& url) {
  UrlParts parts;
  const size_t sep = url.find("://");
  if (sep == std::string::npos) {
    parts.scheme = lowerCase(url);
    return parts;
  }
  parts.scheme = lowerCase(url.substr(0, sep));
  parts.port = parts.scheme == "https" ? "443" : "80";
  const size_t hostStart = sep + 3;
  const size_t slash = url.find('/', hostStart);
  parts.host = lowerCase(url.substr(hostStart, slash == std::string::npos ? std::string::npos
                                                                           : slash - hostStart));
  if (slash != std::string::npos) {
    const size_t question = url.find('?', slash);
    if (question == std::string::npos) {
      parts.path = url.substr(slash);
    } else {
      parts.path = url.substr(slash, question - slash);
      parts.query = url.substr(question + 1);
    }
  }
  const size_t colon = parts.host.find(':');
  if (colon != std::string::npos) {
    parts.port = parts.host.substr(colon + 1);
    parts.host = parts.host.substr(0, colon);
  }
  return parts;
}

bool sameOrigin(const std::string& a, const std::string& b) {
  const UrlParts x = splitUrl(a);
  const UrlParts y = splitUrl(b);
  return x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

// Creates the data folder if needed and takes the lock file in it; true only when this process
// holds the lock, otherwise why, if given, gets the reason.
bool isSingleDaemonInstance(std::string* why) {
  const std::string dataDir = ovrasupport::install_folder(ovrasupport::InstallFolder::Data);
  ovrasupport::makePath(dataDir.c_str(), 0755);
  const std::string lockFile = dataDir + "/" + "ovralink.lock";
  std::string said;
  int error = 0;
  switch (ovrasystem::holdProcessLock(lockFile, &error)) {
    case ovrasystem::LockState::Held:
      return true;
    case ovrasystem::LockState::HeldByOther:
      said = "Another instance of ovralink is already running";
      break;
    // Without its lock a second link could run beside this one.
    case ovrasystem::LockState::Blocked:
      said = "The instance lock file " + lockFile + " is taken by something that cannot be removed or moved aside";
      break;
    case ovrasystem::LockState::Unavailable:
      said = "Unable to open the instance lock file " + lockFile + ": " + std::strerror(error) +
             " (without it another link could run beside this one)";
      break;
  }
  if (why != nullptr) *why = said;
  return false;
}
