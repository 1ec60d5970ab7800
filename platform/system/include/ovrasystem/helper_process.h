// A helper program that works for this process with another account's rights (the
// service account's, when a program runs as root), spoken to over a socket pair: one
// request, one reply, each a bounded message of byte strings. Each request carries a
// random id that its reply must name; a helper that answers anything else, or sends
// anything out of turn, is ended, never asked again. The helper gives up root
// between fork and exec (service_account.h), so no line of it ever runs as root; it
// starts with the socket as descriptor 3, /dev/null as its standard streams, no other
// descriptor, "/" as its folder, its own session, an environment of PATH, HOME (the
// account's) and LANG alone. It ends when its socket closes (this process ended or let it
// go), a job under way first finishing within its own bounds; ~HelperProcess ends it at
// once (SIGKILL).
//
//   std::string why;
//   auto helper = ovrasystem::HelperProcess::start("/usr/lib/kestrova/ovrawork", &account, why);
//   ovrasystem::Message reply;
//   if (helper && helper->exchange({"decode", bytes}, reply, 64 << 20, 10000, why)) use(reply);
//
// The helper's side: serveRequests(3, handler) after its own start-up (serveOneRequest
// for a helper started for one request and ended after it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovrasystem/service_account.h"

namespace ovrasystem {

using Message = std::vector<std::string>;

// The most fields in one message, and the most bytes of a request the helper reads.
constexpr size_t kMaxMessageFields = 4096;
constexpr size_t kMaxRequestBytes = 64u << 20;

// Writes `message` to `fd` (blocking): false when it could not be written whole.
bool writeMessage(int fd, const Message& message);
// Reads one message from `fd` within `timeoutMs` (-1: no limit): at most `maxBytes` of
// fields and kMaxMessageFields fields. False with `why` otherwise (the peer ended, stalled
// or sent more); what was read is then of no use.
bool readMessage(int fd, Message& message, size_t maxBytes, int timeoutMs, std::string& why);

// What exchange() says when the request could not be written: the helper had ended
// before it took anything, so the request may be handed to another.
constexpr const char* kRequestNotHandedOver = "the request could not be handed to the helper";

struct StartOptions {
  std::vector<std::string> arguments;   // after the program's name
  // Ended (SIGKILL) when the thread that starts it ends: for a helper started by a
  // program's main thread for one request.
  bool endWithStarter = false;
};

class HelperProcess {
public:
  // Starts `program` as `account` (null: as this process's own user, for a run that is
  // not root) and waits for its first message ("ready") at most `startMs`; run as root,
  // the helper's ids and capabilities are then checked from outside as well
  // (processRunsAs). Null, with `why`, when it could not be started or did not become the
  // account.
  static std::unique_ptr<HelperProcess> start(const std::string& program, const ServiceAccount* account,
                                              std::string& why, int startMs = 30000,
                                              const StartOptions& options = StartOptions());
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Sends `request` and reads the reply within `timeoutMs`, at most `maxReplyBytes`. On any
  // failure the helper is ended (alive() false) and `why` says what happened.
  bool exchange(const Message& request, Message& reply, size_t maxReplyBytes, int timeoutMs, std::string& why);
  // For a helper that serves one request: after its reply it must end by itself within
  // `timeoutMs`, having sent not one byte more (a piece of a message is more too), with
  // status 0. False with `why` otherwise; the
  // helper is ended and reaped either way.
  bool finish(int timeoutMs, std::string& why);
  bool alive() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }

private:
  HelperProcess() = default;
  void end();

  pid_t pid_ = -1;
  int fd_ = -1;
};

// The helper's loop: reads requests from `fd` (at most kMaxRequestBytes each) and writes
// handler's reply to each, until the other side closes. First sends {"ready"}. Returns 0
// when the other side ended, 1 when the socket failed.
int serveRequests(int fd, const std::function<Message(const Message&)>& handler);
// The same for one request: its reply written, returns 0 (1 when the socket failed); the
// caller then ends, which HelperProcess::finish waits for.
int serveOneRequest(int fd, const std::function<Message(const Message&)>& handler);

}  // namespace ovrasystem
