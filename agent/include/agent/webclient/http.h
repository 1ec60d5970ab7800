// One-shot HTTP requests to the web server (libcurl easy interface), URL splitting and
// the link daemon's single-instance test.
//
// TLS: every request verifies the peer certificate and host name against the system CA
// store plus the process-wide TLS options (setTlsOptions), which programs take from
// their DaemonConfig (tls_ca_file, tls_verify_peer) right after loading it.
//
// Every member of the group may write ovrad.conf, so tls_ca_file alone does not decide
// whom the program trusts: its CA is used only from a file that root or the running user
// owns and no one else may write, read once as a regular file, never from /proc and the
// like; run as root, an ovrad.conf that another account may write names no CA and turns
// no check off (loadExtraCa, tlsOptionsFrom). A CA the person running a program names for
// that run may come from any file they can read, and so may one the administrator names
// as tls_ca_file in kestrova.conf, root's own file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include <curl/curl.h>

class DaemonConfig;

struct TlsOptions {
  bool verify_peer = true;   // false: no certificate or host check, warned at each request
  std::string ca_file;       // where the extra CA came from; "" for the system store alone
  std::string ca_pem;        // its certificates (PEM) as read, trusted beside the system store
};
// Largest CA file read.
constexpr size_t kMaxCaFileBytes = 2u << 20;
// Reads the extra CA at `path` into options (ca_file, ca_pem). `namedIn` null: the person
// running the program named it (a command-line option), so any regular file they can read
// will do; otherwise it is the status of the ovrad.conf that names it: only a file
// readAdministratorFile accepts is read, and run as root none when another account may
// write that ovrad.conf (ovrasupport::chosenByOthersAsRoot). False, with `why` ("tls_ca_file <path> is not used:
// ..."), when it is not used; options then keep no extra CA. An empty path is no extra CA
// and true.
bool loadExtraCa(TlsOptions& options, const std::string& path, const struct stat* namedIn, std::string& why);
void setTlsOptions(const TlsOptions& options);
TlsOptions tlsOptions();
// The options of the configuration, its tls_ca_file through loadExtraCa; a tls_ca_file in
// the kestrova.conf of its folder, when that file is root's (readAdministratorFile),
// replaces it. Run as root, tls_verify_peer = 0 of an ovrad.conf another account may
// write is not followed (logged). A CA not used is logged as a warning, or given in *problem when that is not
// null.
TlsOptions tlsOptionsFrom(const DaemonConfig& config, std::string* problem = nullptr);
// The same two settings read from the files alone (ovrad.conf of `configDir`, then the
// defaults file), for a program that must not change the folder by loading a whole
// DaemonConfig.
TlsOptions tlsOptionsFromFiles(const std::string& configDir, const std::string& defaultsFile,
                               std::string* problem = nullptr);
// Applies the process-wide TLS options to a handle for a request to `url`: peer and
// host verification (or the warning when off), the CA bundle, and redirects limited to
// https after an https URL (http or https otherwise).
void applyTlsOptions(CURL* handle, const std::string& url);
// The same with the given options instead of the process-wide ones.
void applyTlsOptions(CURL* handle, const std::string& url, const TlsOptions& options);

// Request headers for the web server: JSON accepted, the body's `contentType` (none when
// null), UTF-8. The caller frees the list with curl_slist_free_all after the transfer.
curl_slist* apiHeaders(const char* contentType);
// Sets what every request to the web server shares: the headers, the URL, the whole
// transfer limited to `timeoutSeconds` without signals, the TLS options, and with
// `followRedirects` at most two redirects (a POST is sent again as a POST).
void setRequestOptions(CURL* handle, const std::string& url, curl_slist* headers, long timeoutSeconds,
                       bool followRedirects);
// The same with the given TLS options instead of the process-wide ones.
void setRequestOptions(CURL* handle, const std::string& url, curl_slist* headers, long timeoutSeconds,
                       bool followRedirects, const TlsOptions& tls);

// GET `url` with the whole transfer limited to `timeoutSeconds`. Returns the body (all
// that arrived, also on failure); *status receives the HTTP status, or -1 when the
// transfer failed; it is left alone when no handle could be made. Follows at most two
// redirects. Never logs, never throws.
std::string httpGetJson(const std::string& url, unsigned timeoutSeconds, int* status);

// POST the JSON `body` to `url` on the caller's handle (neither created nor cleaned up
// here; its options are changed). False means the document must be sent again (transfer
// failure or a 5xx status, the latter after a 500 ms pause); true means the attempt is
// over (200, any other status, which is logged, or a null handle).
bool httpPostJson(CURL* handle, const std::string& url, const std::string& body);

// The most read of one reply of the web server (or of the agent's own API). Their replies
// are small JSON documents; a larger body is an error, never something to hold or show.
constexpr size_t kMaxReplyBytes = 512 * 1024;

// libcurl write callbacks. curlWriteToString appends to the std::string at `userp` and
// ends the transfer (CURLE_WRITE_ERROR) rather than let it grow past kMaxReplyBytes;
// curlLogResponse logs chunks shorter than 1000 bytes at debug level.
size_t curlWriteToString(void* data, size_t size, size_t count, void* userp);
size_t curlLogResponse(void* data, size_t size, size_t count, void* userp);

// True when `address` starts with "http://" or "https://", in any letter case.
bool hasHttpScheme(const std::string& address);
// `address` as it is when hasHttpScheme, else with "https://" in front: a host whose name
// merely starts with "http" ("httpd-01.example:8443") is reached over TLS like any other.
std::string withHttpsScheme(const std::string& address);

struct UrlParts {
  std::string scheme;   // before "://", lower case; the whole text when there is none
  std::string port;     // after the host's ":"; else "443" for https, "80" otherwise
  std::string host;     // lower case, without the port
  std::string path;     // from the first "/" after the host up to "?"; case kept
  std::string query;    // after that "?"
};
UrlParts splitUrl(const std::string& url);
// True when both URLs have the same scheme, host and port (as splitUrl reads them).
bool sameOrigin(const std::string& a, const std::string& b);

// True unless another process already runs as the link daemon. The first call takes an
// exclusive lock on "ovralink.lock" in the install tree's data folder and keeps it for
// the life of the process; later calls in the same process answer the same. False too,
// without a lock a second link could run beside this one, when the lock file cannot be
// opened (the data folder not writable, another account's lock file) or its name is taken
// by something that can be neither removed nor moved aside. `why`, when given, says which.
bool isSingleDaemonInstance(std::string* why = nullptr);
