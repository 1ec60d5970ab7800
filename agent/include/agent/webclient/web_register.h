// The agent's client of the web server's account endpoint "api/accountinfo".
//
// Registration (registration tool, configuration program): construct, setCredentials,
// requestAccountInfo, and when it returned true writeConfig (the tool then also
// sendHeartbeat). Connection information (link daemon): construct with the base URL,
// setCompanyId, requestAccountInfo until it returns true, getWebsocketsUrl.
//
// Requests verify the server's certificate with the process-wide TLS options
// (setTlsOptions in http.h); programs set them from their DaemonConfig first.
// One thread at a time per object.
#pragma once

#include <atomic>
#include <string>

#include <json/json.h>

class WebRegister {
public:
  // A non-empty URL gets a final "/" when it lacks one. Initialises libcurl for the process.
  WebRegister(std::string webserverUrl, std::string configDir);
  virtual ~WebRegister();
  WebRegister(const WebRegister&) = delete;
  WebRegister& operator=(const WebRegister&) = delete;

  // Credential mode with this user; keeps the enciphered password (with the cipher
  // settings of the configuration folder), never the password itself.
  void setCredentials(std::string user, std::string password);
  void setCompanyId(std::string id);
  // The bound of the whole account request (120 s unless set; a person waiting at a
  // window is given less).
  void setRequestTimeout(long seconds);
  // A request in progress ends soon after *flag turns true ("Registration cancelled.").
  // The flag must outlive the requests of this object; null for none.
  void setCancelFlag(const std::atomic<bool>* flag);
  // Whether the account request may go to a server whose certificate is not verified
  // when the TLS options turn the check off (tls_verify_peer = 0). Off unless the person
  // registering asked for it in this run: a setting in a file others may write never
  // sends the password unchecked.
  void allowUnverifiedTls(bool allow);
  // Whether, in credential mode, the account request may go to an address that is not
  // https://, where the e-mail address and password travel unencrypted. Off unless the
  // person registering chose it knowingly in this run; refused, nothing is sent.
  void allowPlainHttp(bool allow);

  // One POST of the form to <url>api/accountinfo. In credential mode it follows at most
  // two redirects, and only within the same origin (scheme, host, port). True when the server answered 200 with
  // JSON (kept as the reply) that, in credential mode, carries a usable company id (a
  // non-blank string without control characters); otherwise false with errorMessage set
  // (when no transfer handle could be made, errorMessage is left as it was). A reply
  // larger than kMaxReplyBytes is a failure.
  bool requestAccountInfo();
  // "company_id" and "websockets_url" of the last reply; "" when absent.
  std::string getCompanyId();
  std::string getWebsocketsUrl();
  // Sets company_id, websockets_enabled = 1, upload_data = 1 and upload_address = <url>push/
  // in section "daemon" of ovrad.conf of the configuration folder, in place: every other
  // line stays as it was; camera files are untouched. False, with errorMessage saying
  // why, when the configuration could not be written.
  bool writeConfig();
  // Posts one heartbeat document (built from the configuration folder's freshly loaded
  // configuration) to its upload_address; follows no redirects; the server's answer is
  // read (at most kMaxReplyBytes) and dropped. True when the transfer completed, whatever
  // the HTTP status; false when the last reply has no company id (nothing is sent), no
  // transfer could be made, or the transfer failed.
  bool sendHeartbeat();

  // The reason of the last failed requestAccountInfo; empty on a new object.
  std::string errorMessage;

private:
  Json::Value reply;
  bool credentialMode = false;
  std::string webserverUrl;
  std::string configDir;
  std::string companyId;
  std::string username;
  std::string pwhash;
  std::string cipherError;   // why setCredentials could not encipher the password
  long requestTimeoutSeconds = 120L;
  const std::atomic<bool>* cancelFlag = nullptr;
  bool unverifiedTlsAllowed = false;
  bool plainHttpAllowed = false;
};

// True when a registration with `url` would send the account password without TLS (its
// scheme, as splitUrl reads it, is not https).
bool sendsPasswordInClear(const std::string& url);
// Why a registration with such a `url` was refused, naming its host.
std::string plainHttpRefusal(const std::string& url);

// Sets the "value" of the first {"name", "value"} entry of `entries` named `name`, or
// appends a new entry at the end.
void setNameValue(Json::Value& entries, const std::string& name, const std::string& value);
