// The heartbeat a registration sends as a job: what it reports (the configuration, the
// agent's status file, the queue) and where it goes are the group's to name.
#include "agent/config/daemon_config.h"
#include "agent/webclient/http.h"
#include "agent/webclient/stat_monitor.h"
#include "agent/work/jobs.h"
#include "job_functions.h"
#include "ovralog/ovralog.h"

namespace agentwork {

namespace {
constexpr long kHeartbeatSeconds = 120;
}  // namespace

// Request: the configuration folder, the defaults file, the runtime and data folders (the
// helper lies elsewhere than the program), whether to verify, the CA file's name and its
// certificates.
Fields heartbeatJob(const Fields& request) {
  if (request.size() != 7) return {"0"};
  TlsOptions tls;
  tls.verify_peer = request[4] == "1";
  tls.ca_file = request[5];
  tls.ca_pem = request[6];
  DaemonConfig config(request[0], request[1], request[2], request[3]);
  std::string document;
  {
    ovra::StatMonitor monitor(&config);
    document = monitor.getHeartbeatJson();
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ovra::OvraLogEntry().warn() << "Unable to send the heartbeat: no transfer handle";
    return {"0"};
  }
  curl_slist* headers = apiHeaders("application/json");
  setRequestOptions(curl, config.upload_address, headers, kHeartbeatSeconds, false, tls);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, document.c_str());
  // The answer is read (bounded) and dropped: without a callback libcurl would print it.
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlWriteToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode res = curl_easy_perform(curl);
  if (res != CURLE_OK) {
    ovra::OvraLogEntry().warn() << "Curl error: " << curl_easy_strerror(res) << " (" << static_cast<int>(res) << ")";
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) ovra::OvraLogEntry().warn() << "non-200 HTTP response received: " << status;
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return {res == CURLE_OK ? "1" : "0"};
}

bool sendHeartbeat(const std::string& configDir, const TlsOptions& tls) {
  const DaemonConfig::Paths paths = DaemonConfig::standardPaths();
  Fields reply;
  std::string why;
  if (!run("heartbeat", &heartbeatJob,
           {configDir, paths.defaultsFile, paths.runtimeDir, paths.dataDir, tls.verify_peer ? "1" : "0", tls.ca_file,
            tls.ca_pem},
           reply, static_cast<int>(kHeartbeatSeconds * 1000 + 30000), 64, why)) {
    ovra::OvraLogEntry().warn() << "Unable to send the heartbeat: " << why;
    return false;
  }
  return reply == Fields{"1"};
}

}  // namespace agentwork
