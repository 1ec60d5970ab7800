// The agent's queue client family: jobs organised in named tubes, spoken either to a
// beanstalkd server (BeanstalkClient) or kept inside the process (MemoryStalkClient).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>

struct ProtoJob;

namespace Beanstalk {

// One job as a client hands it out or takes it back: the queue's id (0 = no job) and
// the body bytes.
class Job {
public:
  Job() = default;
  Job(int64_t id, const char* data, size_t bytes) : id_(id), body_(data, bytes) {}
  Job(int64_t id, std::string body) : id_(id), body_(std::move(body)) {}
  // Takes over a protocol record: copies its id and body, then releases it. Null gives
  // the empty job.
  explicit Job(ProtoJob* job);

  int64_t id() const { return id_; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

private:
  int64_t id_ = 0;
  std::string body_;
};

// An exchange with the server failed (the command could not be sent or no well-formed
// reply arrived).
class ConnectException : public std::exception {
public:
  ~ConnectException() override = default;
  const char* what() const noexcept override { return "Exception connecting to Beanstalk"; }
};

using StatsMap = std::map<std::string, std::string>;

class Client {
public:
  virtual ~Client() = default;

  virtual bool use(const std::string& tube) = 0;
  virtual bool watch(const std::string& tube) = 0;
  // The new job's id; 0 when the job was not taken.
  virtual int64_t put(const std::string& body, uint32_t priority, uint32_t delay,
                      uint32_t ttr) = 0;
  virtual bool deleteJob(Job& job) = 0;
  // Fills `job` and returns true when a job was reserved within `timeout` seconds.
  virtual bool reserve(Job& job, uint32_t timeout) = 0;
  virtual bool release(Job& job, uint32_t priority, uint32_t delay) = 0;
  virtual void connect(const std::string& host, int port, float timeout) = 0;
  virtual void reconnect() = 0;
  virtual bool disconnect() = 0;
  virtual bool isConnected() = 0;
  virtual bool bury(Job& job, uint32_t priority) = 0;
  virtual bool kick(int bound) = 0;
  virtual StatsMap statsTube(const std::string& tube) = 0;
  virtual void clear() = 0;
};

}  // namespace Beanstalk
