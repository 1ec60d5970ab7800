// A real beanstalkd for tests: started on 127.0.0.1 on a free port, in its own temporary
// folder (which holds its log), stopped and removed with the object.
//
//   kestrova_testing::Beanstalkd server;            // or Beanstalkd server({"-z", "100"});
//   ASSERT_TRUE(server.running()) << server.error();
//   client.connect(server.host(), server.port(), 2.0f);
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrova_testing {

class Beanstalkd {
public:
  // Extra command-line arguments, e.g. {"-z", "100"} for a 100-byte job size limit.
  explicit Beanstalkd(std::vector<std::string> extra_args = {});
  ~Beanstalkd();
  Beanstalkd(const Beanstalkd&) = delete;
  Beanstalkd& operator=(const Beanstalkd&) = delete;

  bool running() const { return pid_ > 0; }
  // Why the server did not start ("" when it runs).
  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Puts the server into drain mode (SIGUSR1): it refuses new jobs with DRAINING.
  bool drain();
  // Stops the server (SIGTERM, then waits for it). Idempotent.
  void stop();

private:
  bool start_on(int port, const std::vector<std::string>& extra_args);

  std::string host_ = "127.0.0.1";
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kestrova_testing
