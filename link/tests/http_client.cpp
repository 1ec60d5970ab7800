/*
 * Sends one HTTP request to a local port through libcurl and collects the outcome, status code,
 * raw head and body into a Reply. A single callback appends both the head and the body, each to
 * its own string.
 */
#include "http_client.h"

#include <curl/curl.h>

namespace link_fixture {
namespace {
// Returning the full byte count tells libcurl everything was taken; a smaller count would abort
// the transfer.
size_t appendTo(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}
}  // namespace

Reply request(int port, const std::string& target, const char* method) {
  Reply reply;
  CURL* curl = curl_easy_init();
  // Without a handle, the Reply comes back with ok false and status 0.
  if (curl == nullptr) return reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  // Without NOBODY, curl would wait for the body that a Content-Length announces on a HEAD reply.
  if (std::string(method) == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.head);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  reply.ok = curl_easy_perform(curl) == CURLE_OK;
  // Read even after a failed perform; it stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace link_fixture
