/*
 * Wraps the C-style protocol calls of proto.h in a C++ client: each BeanstalkClient method passes
 * its stored socket handle to one proto_ call and turns the status into a bool, an id, a Job or
 * parsed YAML. Jobs and texts that the protocol layer allocates are copied into C++ values and
 * released here, so callers never free them. Job commands (delete, reserve, release, bury, touch)
 * throw ConnectException when the exchange itself fails, while peeks and tube commands only return
 * false. A client connects in its constructor or through connect(), and reconnect() closes and
 * reopens with the same host, port and time-out.
 */
#include "agent/webclient/beanstalk/beanstalk_client.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "agent/webclient/beanstalk/proto.h"

namespace Beanstalk {

// Takes ownership of `job`: copies its id and body, then frees it with proto_free_job. A null job
// leaves the defaults, and a job with no data or a size of 0 leaves the body empty.
Job::Job(ProtoJob* job) {
  if (job == nullptr) return;
  id_ = job->id;
  if (job->data != nullptr && job->size > 0) body_.assign(job->data, static_cast<size_t>(job->size));
  proto_free_job(job);
}

namespace {

// Reads a YAML text from its first "---" as white-space separated tokens. `last` tells
// whether the token read ended the text (no white space after it).
class Tokens {
public:
  explicit Tokens(const std::string& text) {
    // Everything before the document marker is dropped. A text with no "---" leaves the reader
    // invalid, so next() fails at once and both parsers return nothing.
    const size_t start = text.find("---");
    if (start != std::string::npos) {
      stream_.str(text.substr(start));
      valid_ = true;
    }
  }
  // False when no token could be read at all.
  bool next(std::string& token, bool& atEnd) {
    if (!valid_) return false;
    token.clear();
    stream_ >> token;
    // eof is set only when the token ran to the end of the text. A token followed by a line feed
    // leaves it clear, and the read after that token then fails.
    atEnd = stream_.eof();
    return !stream_.fail();
  }

private:
  std::istringstream stream_;
  bool valid_ = false;
};

// Runs one exchange that hands out a text; the text is released here.
template <typename Parse>
auto textResult(int status, char* text, Parse parse) -> decltype(parse(std::string())) {
  // On a failed exchange the text is freed (free of null does nothing) and the parser's result
  // type comes back default-constructed: an empty string, list or map.
  if (status != PROTO_OK || text == nullptr) {
    std::free(text);
    return decltype(parse(std::string()))();
  }
  const std::string copy(text);
  std::free(text);
  return parse(copy);
}

// The server's answer to a job command as the result; a failed exchange throws.
bool answered(int status) {
  // Only a failed exchange throws; replies such as NOT_FOUND or TIMED_OUT come back as false.
  if (status == PROTO_FAIL) throw ConnectException();
  return status == PROTO_OK;
}

// Moves a job the server handed out into `job`; false (nothing moved) unless PROTO_OK.
bool takeJob(int status, ProtoJob* found, Job& job) {
  if (status != PROTO_OK) return false;
  // Job's constructor takes and frees `found`; any other status leaves `job` untouched.
  Job taken(found);
  job = std::move(taken);
  return true;
}

}  // namespace

std::vector<std::string> parseYamlList(const std::string& text) {
  std::vector<std::string> out;
  Tokens tokens(text);
  std::string token;
  bool atEnd = false;
  // Example: "---\n- default\n- jobs\n" gives the tokens "---", "-", "default", "-", "jobs". Those
  // starting with '-' (the marker and the item dashes) are skipped, giving {default, jobs}. The
  // loop stops at a token with nothing after it, so that token is not added.
  while (tokens.next(token, atEnd) && !atEnd) {
    if (token[0] == '-') continue;
    out.push_back(token);
  }
  return out;
}

StatsMap parseYamlMap(const std::string& text) {
  StatsMap out;
  Tokens tokens(text);
  std::string key, value;
  bool atEnd = false;
  // Tokens come in pairs: "name: default" gives the key "name:", whose last character (the colon)
  // is dropped, and the value "default". A key starting with '-', such as the "---" marker, is
  // skipped without taking a value, and a key with nothing after it maps to "".
  while (tokens.next(key, atEnd) && !atEnd) {
    if (key[0] == '-') continue;
    bool valueAtEnd = false;
    if (!tokens.next(value, valueAtEnd)) value.clear();
    key.pop_back();
    out[key] = value;
  }
  return out;
}

BeanstalkClient::BeanstalkClient(const std::string& host_, int port_, float timeout_)
    : timeout(timeout_), port(port_), host(host_) {
  handle = proto_connect(host.c_str(), static_cast<unsigned>(port), timeout);
  // A negative handle means proto_connect could not resolve, open or connect within `timeout`
  // seconds.
  if (handle < 0) throw std::runtime_error("unable to connect to beanstalkd at " + host);
}

BeanstalkClient::~BeanstalkClient() {
  if (handle >= 0) proto_disconnect(handle);
}

void BeanstalkClient::connect(const std::string& host_, int port_, float timeout_) {
  // Refuses while a handle is open, so an open socket is never overwritten without being closed.
  if (isConnected()) throw std::runtime_error("already connected to beanstalkd at " + host);
  host = host_;
  timeout = timeout_;
  port = port_;
  handle = proto_connect(host.c_str(), static_cast<unsigned>(port), timeout);
  if (handle < 0) throw std::runtime_error("unable to connect to beanstalkd at " + host);
}

void BeanstalkClient::reconnect() {
  // Copies first: connect() assigns host, port and timeout from its arguments, and these copies
  // keep those arguments apart from the members being set.
  const std::string h = host;
  const int p = port;
  const float t = timeout;
  disconnect();
  connect(h, p, t);
}

bool BeanstalkClient::disconnect() {
  if (!isConnected()) return false;
  proto_disconnect(handle);
  handle = -1;
  return true;
}

// Descriptor 0 is a valid socket (a service may start with standard input closed).
bool BeanstalkClient::isConnected() { return handle >= 0; }

bool BeanstalkClient::use(const std::string& tube) { return proto_use(handle, tube.c_str()) == PROTO_OK; }

bool BeanstalkClient::watch(const std::string& tube) {
  return proto_watch(handle, tube.c_str()) == PROTO_OK;
}

bool BeanstalkClient::ignore(const std::string& tube) {
  return proto_ignore(handle, tube.c_str()) == PROTO_OK;
}

int64_t BeanstalkClient::put(const std::string& body, uint32_t priority, uint32_t delay, uint32_t ttr) {
  return put(body.data(), body.size(), priority, delay, ttr);
}

int64_t BeanstalkClient::put(const char* data, size_t bytes, uint32_t priority, uint32_t delay,
                             uint32_t ttr) {
  const int64_t id = proto_put(handle, priority, delay, ttr, data, bytes);
  // A negative result from proto_put becomes 0. A job the server buried on insertion still returns
  // its id.
  return id < 0 ? 0 : id;
}

bool BeanstalkClient::deleteJob(Job& job) { return deleteJob(job.id()); }

bool BeanstalkClient::deleteJob(int64_t id) {
  return answered(proto_delete(handle, id));
}

bool BeanstalkClient::reserve(Job& job, uint32_t timeout_) {
  ProtoJob* reserved = nullptr;
  const int status = proto_reserve_with_timeout(handle, timeout_, &reserved);
  // TIMED_OUT and DEADLINE_SOON answer false; only RESERVED fills `job`.
  return answered(status) && takeJob(status, reserved, job);
}

bool BeanstalkClient::reserve(Job& job) {
  ProtoJob* reserved = nullptr;
  const int status = proto_reserve(handle, &reserved);
  return answered(status) && takeJob(status, reserved, job);
}

bool BeanstalkClient::release(Job& job, uint32_t priority, uint32_t delay) {
  return release(job.id(), priority, delay);
}

bool BeanstalkClient::release(int64_t id, uint32_t priority, uint32_t delay) {
  return answered(proto_release(handle, id, priority, delay));
}

bool BeanstalkClient::bury(Job& job, uint32_t priority) { return bury(job.id(), priority); }

bool BeanstalkClient::bury(int64_t id, uint32_t priority) {
  return answered(proto_bury(handle, id, priority));
}

bool BeanstalkClient::touch(Job& job) { return touch(job.id()); }

bool BeanstalkClient::touch(int64_t id) {
  return answered(proto_touch(handle, id));
}

bool BeanstalkClient::peek(Job& job, int64_t id) {
  ProtoJob* found = nullptr;
  const int status = proto_peek(handle, id, &found);
  // Peeks do not go through answered(), so a failed exchange returns false here instead of
  // throwing.
  return takeJob(status, found, job);
}

bool BeanstalkClient::peekReady(Job& job) {
  ProtoJob* found = nullptr;
  const int status = proto_peek_ready(handle, &found);
  return takeJob(status, found, job);
}

bool BeanstalkClient::peekDelayed(Job& job) {
  ProtoJob* found = nullptr;
  const int status = proto_peek_delayed(handle, &found);
  return takeJob(status, found, job);
}

bool BeanstalkClient::peekBuried(Job& job) {
  ProtoJob* found = nullptr;
  const int status = proto_peek_buried(handle, &found);
  return takeJob(status, found, job);
}

bool BeanstalkClient::kick(int bound) { return proto_kick(handle, bound) == PROTO_OK; }

std::string BeanstalkClient::listTubeUsed() {
  char* tube = nullptr;
  const int status = proto_list_tube_used(handle, &tube);
  return textResult(status, tube, [](const std::string& t) { return t; });
}

bool BeanstalkClient::ping() {
  char* text = nullptr;
  const int status = proto_list_tubes(handle, &text);
  // Any OK answer to list-tubes counts as alive; the text itself is freed unread.
  std::free(text);
  return status == PROTO_OK;
}

std::vector<std::string> BeanstalkClient::listTubes() {
  char* text = nullptr;
  const int status = proto_list_tubes(handle, &text);
  return textResult(status, text, parseYamlList);
}

std::vector<std::string> BeanstalkClient::listTubesWatched() {
  char* text = nullptr;
  const int status = proto_list_tubes_watched(handle, &text);
  return textResult(status, text, parseYamlList);
}

StatsMap BeanstalkClient::stats() {
  char* text = nullptr;
  const int status = proto_stats(handle, &text);
  return textResult(status, text, parseYamlMap);
}

StatsMap BeanstalkClient::statsJob(int64_t id) {
  char* text = nullptr;
  const int status = proto_stats_job(handle, id, &text);
  return textResult(status, text, parseYamlMap);
}

StatsMap BeanstalkClient::statsTube(const std::string& tube) {
  char* text = nullptr;
  const int status = proto_stats_tube(handle, tube.c_str(), &text);
  return textResult(status, text, parseYamlMap);
}

// Reports the fixed numbers of the protocol code here, not the server's version.
void BeanstalkClient::version(int& major, int& minor, int& patch) { proto_version(&major, &minor, &patch); }

}  // namespace Beanstalk
