#include "agent/webclient/web_register.h"

#include <curl/curl.h>

#include <atomic>

#include "agent/config/config_document.h"
#include "agent/config/daemon_config.h"
#include "agent/config/ovrad_conf.h"
#include "agent/webclient/http.h"
#include "agent/webclient/password_cipher.h"
#include "agent/webclient/stat_monitor.h"
#include "agent/work/jobs.h"
#include "ovralog/ovralog.h"

namespace {

std::string escape(CURL* handle, const std::string& value) {
  char* escaped = curl_easy_escape(handle, value.data(), static_cast<int>(value.size()));
  if (escaped == nullptr) return "";
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// A member of an object as text; "" when the root is not an object or the member is
// absent or not a scalar (a reply of another shape must not end the program).
std::string memberText(const Json::Value& root, const char* name) {
  if (!root.isObject()) return "";
  const Json::Value& value = root.get(name, "");
  if (value.isNull() || value.isArray() || value.isObject()) return "";
  return value.asString();
}

// A company id the agent can work with: a JSON string that is not blank and holds no
// control character (it becomes a line of ovrad.conf and a field of every upload).
bool usableCompanyId(const Json::Value& root) {
  if (!root.isObject() || !root["company_id"].isString()) return false;
  const std::string id = root["company_id"].asString();
  bool blank = true;
  for (const char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    if (c != ' ') blank = false;
  }
  return !blank;
}

int abortWhenCancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Keeps the status line of the last reply ("HTTP/1.1 500 Internal Server Error"), at most
// 200 characters and without control characters: what a failure names instead of the
// reply's body, which may be a whole page of markup.
size_t keepStatusLine(char* data, size_t size, size_t count, void* userp) {
  const size_t length = size * count;
  if (length >= 5 && std::string(data, 5) == "HTTP/") {
    std::string& line = *static_cast<std::string*>(userp);
    line.clear();
    for (size_t i = 0; i < length && line.size() < 200; ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c >= 0x20 && c != 0x7F) line += data[i];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
  }
  return length;
}

bool isJson(const std::string& text) {
  Json::Value parsed;
  Json::Reader reader;
  return reader.parse(text, parsed);
}

}  // namespace

WebRegister::WebRegister(std::string url, std::string folder)
    : webserverUrl(std::move(url)), configDir(std::move(folder)) {
  if (!webserverUrl.empty() && webserverUrl.back() != '/') webserverUrl += '/';
  curl_global_init(CURL_GLOBAL_ALL);
}

WebRegister::~WebRegister() { curl_global_cleanup(); }

void WebRegister::setCredentials(std::string user, std::string password) {
  credentialMode = true;
  username = std::move(user);
  cipherError.clear();
  const PasswordCipher cipher = loadPasswordCipher(configDir, &cipherError);
  pwhash = cipherError.empty() ? encryptPassword(std::move(password), cipher, &cipherError) : std::string();
}

void WebRegister::setCompanyId(std::string id) { companyId = std::move(id); }

void WebRegister::setRequestTimeout(long seconds) { requestTimeoutSeconds = seconds > 0 ? seconds : 120L; }

void WebRegister::setCancelFlag(const std::atomic<bool>* flag) { cancelFlag = flag; }

void WebRegister::allowUnverifiedTls(bool allow) { unverifiedTlsAllowed = allow; }

void WebRegister::allowPlainHttp(bool allow) { plainHttpAllowed = allow; }

bool sendsPasswordInClear(const std::string& url) { return splitUrl(url).scheme != "https"; }

std::string plainHttpRefusal(const std::string& url) {
  std::string host = splitUrl(url).host;
  host.erase(0, host.rfind('@') + 1);   // never a user name or password written into the address
  return "The web server address does not start with https://: the account e-mail address and password would "
         "travel unencrypted to " + host + ", readable by anyone on the way. Nothing was sent.";
}

bool WebRegister::requestAccountInfo() {
  if (credentialMode && !cipherError.empty()) {
    errorMessage = "Unable to encrypt the password: " + cipherError;
    return false;
  }
  // The password crosses the network in clear only when the person registering chose it.
  if (credentialMode && !plainHttpAllowed && sendsPasswordInClear(webserverUrl)) {
    errorMessage = plainHttpRefusal(webserverUrl);
    return false;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;

  std::string body;
  if (credentialMode) {
    body = "username=" + escape(curl, username) + "&pwhash=" + escape(curl, pwhash);
  } else {
    body = "company_id=" + escape(curl, companyId);
  }
  body += "&request_url=" + escape(curl, webserverUrl);
  const std::string url = webserverUrl + "api/accountinfo";

  std::string received;
  curl_slist* headers = apiHeaders("application/x-www-form-urlencoded");
  // The account password goes only to a server whose certificate was verified, whatever
  // ovrad.conf says, unless the person registering asked otherwise; and it never follows
  // a redirect to another origin (libcurl would send the POST body along).
  TlsOptions tls = tlsOptions();
  if (credentialMode && !unverifiedTlsAllowed) tls.verify_peer = true;
  setRequestOptions(curl, url, headers, requestTimeoutSeconds, !credentialMode, tls);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlWriteToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  std::string statusLine;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepStatusLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &statusLine);
  if (cancelFlag != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancelFlag);
  }
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());

  // Only a person's credentials register; with a company id (the link) the server is asked
  // for the account's connection details.
  const std::string failedToConnect = std::string("Failed to connect to Zandrel Vantor Web Server ") +
                                      (credentialMode ? "to register. " : "for the account's connection details. ");
  bool ok = false;
  CURLcode res = curl_easy_perform(curl);
  std::string offOrigin;   // a redirect target of another origin, not followed
  for (int redirects = 0; credentialMode && res == CURLE_OK; ++redirects) {
    long status = 0;
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (status < 300 || status > 399 || next == nullptr) break;
    const std::string target = next;
    if (!sameOrigin(url, target)) {
      offOrigin = target;
      break;
    }
    if (redirects == 2) {
      res = CURLE_TOO_MANY_REDIRECTS;
      break;
    }
    received.clear();
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    res = curl_easy_perform(curl);
  }
  if (!offOrigin.empty()) {
    errorMessage = "The web server redirected the registration to another address (" + splitUrl(offOrigin).host +
                   "); the account password is sent only to the address given.";
  } else if (res == CURLE_WRITE_ERROR) {
    errorMessage = "The web server's reply is larger than " + std::to_string(kMaxReplyBytes / 1024) + " KiB.";
  } else if (res == CURLE_ABORTED_BY_CALLBACK) {
    errorMessage = "Registration cancelled.";
  } else if (res == CURLE_OPERATION_TIMEDOUT) {
    // A server that took the connection and then said nothing is not one that could not
    // be reached: the person looks at the server, not at the network.
    curl_off_t connectedAfter = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectedAfter);
    const std::string limit = std::to_string(requestTimeoutSeconds) + " s.";
    errorMessage = connectedAfter > 0
                       ? "The Zandrel Vantor Web Server accepted the connection but did not answer within " + limit
                       : failedToConnect + "No connection within " + limit;
  } else if (res != CURLE_OK) {
    errorMessage = failedToConnect + curl_easy_strerror(res);
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const std::string text(received.c_str());   // up to the first NUL byte
    Json::Reader reader;
    if (status == 200) {
      Json::Value parsed;
      if (!reader.parse(text, parsed)) {
        errorMessage = "Registration data is not in the proper format.";
      } else if (credentialMode && !usableCompanyId(parsed)) {
        // A registration is only as good as the company id it brings; some servers answer
        // a refused account with 200 and an "error".
        const Json::Value error = parsed.isObject() ? parsed.get("error", Json::Value()) : Json::Value();
        errorMessage = error.isString() && !error.asString().empty()
                           ? "Server responded with error: " + error.asString()
                           : std::string("The web server's reply holds no company id.");
      } else {
        reply = parsed;
        ok = true;
      }
    } else {
      Json::Value parsed;
      std::string error;
      if (reader.parse(text, parsed) && parsed.isObject() && parsed.get("error", "").isString()) {
        error = parsed.get("error", "").asString();
      }
      if (!error.empty()) {
        errorMessage = "Server responded with error: " + error;
      } else {
        // A reply that is no JSON (an error page) is named by its status line.
        const std::string said = isJson(text) || statusLine.empty() ? received : statusLine;
        errorMessage = "Server responded with error code: " + std::to_string(status) + ", " + said;
      }
    }
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return ok;
}

std::string WebRegister::getCompanyId() { return memberText(reply, "company_id"); }

std::string WebRegister::getWebsocketsUrl() { return memberText(reply, "websockets_url"); }

bool WebRegister::writeConfig() {
  // Only the registration's own keys change; the rest of ovrad.conf stays as it is, in
  // place, and camera files are not touched.
  IniChanges changes;
  changes.set = {{"company_id", getCompanyId()},
                 {"websockets_enabled", "1"},
                 {"upload_data", "1"},
                 {"upload_address", webserverUrl + "push/"}};
  const std::string path = configDir + "/" + "ovrad.conf";
  std::string why;
  if (!editIniFile(path, changes, why)) {
    ovra::OvraLogEntry().error() << "Registration not stored in " << path << ": " << why;
    errorMessage = why;
    return false;
  }
  return true;
}

bool WebRegister::sendHeartbeat() {
  if (getCompanyId().empty()) return false;
  // What the heartbeat reports and where it goes are the group's to name: run as root it
  // is sent with the service account's rights, with this run's TLS settings.
  return agentwork::sendHeartbeat(configDir, tlsOptions());
}

void setNameValue(Json::Value& entries, const std::string& name, const std::string& value) {
  for (Json::Value& entry : entries) {
    if (!entry.isObject()) continue;
    if (memberText(entry, "name") == name) {
      entry["value"] = value;
      return;
    }
  }
  Json::Value entry(Json::objectValue);
  entry["name"] = name;
  entry["value"] = value;
  entries.append(entry);
}
