// Between the gate and the request handler behind it, never seen by a client: every request
// the gate passes on carries its exchange number in kExchangeHeader, right after the request
// line (the server library reports the first occurrence of a header, so a client cannot set
// it). Once the client of an exchange has gone, the gate marks it abandoned and closes its
// connection to the server: the worker answering it gives up at its next step
// (ovrasupport::stopRequested; its writes fail at once) instead of decoding or sending on for
// no one, and one that had not started on it yet does not. The gate counts that worker busy
// until it has let the exchange go, which it says through the gate's wake-up descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace exchanges {

constexpr char kExchangeHeader[] = "Kestrova-Exchange";

// The gate's wake-up descriptor (an eventfd), open as long as anyone may still ring it.
class Waker {
public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void ring() const;
  // Takes the rings so far (the descriptor is non-blocking).
  void clear() const;

private:
  int fd_ = -1;
};

struct Exchange {
  std::atomic<bool> abandoned{false};
  // The worker's part: kWaiting until one takes it, kTaken while it answers, kDone after.
  static constexpr int kWaiting = 0, kTaken = 1, kDone = 2;
  std::atomic<int> worker{kWaiting};
  std::shared_ptr<const Waker> wake;   // rung once a worker told to give up is done
  std::string client;                  // who asked (ClientIdentity's key), for the worker's turns
};
using Handle = std::shared_ptr<Exchange>;

// The process's exchanges under way, by number.
class Registry {
public:
  static Registry& instance();
  // A number no other exchange of the process has had.
  uint64_t next() { return ++last_; }
  // Registers the exchange of `client`; the worker that is done with it rings `wake`.
  Handle open(uint64_t id, std::shared_ptr<const Waker> wake, std::string client);
  // The exchange is over for the gate: its number is forgotten (the worker keeps its handle).
  void close(uint64_t id);
  // An exchange under way; null for a number not (or no longer) registered.
  Handle find(uint64_t id);

private:
  std::atomic<uint64_t> last_{0};
  std::mutex mutex_;
  std::unordered_map<uint64_t, Handle> open_;
};

// What the worker answering an exchange holds while it does: takes it (unless it was
// abandoned already: then taken() is false and there is nothing to do) and, at the end, says
// it is done.
class WorkerTurn {
public:
  explicit WorkerTurn(Handle exchange);
  ~WorkerTurn();
  WorkerTurn(const WorkerTurn&) = delete;
  WorkerTurn& operator=(const WorkerTurn&) = delete;
  bool taken() const { return taken_; }
  // The flag the work stops on (null without an exchange).
  const std::atomic<bool>* stop() const { return exchange_ ? &exchange_->abandoned : nullptr; }
  // The client the exchange is for ("" without an exchange).
  const std::string& client() const;

private:
  Handle exchange_;
  bool taken_ = true;
};

}  // namespace exchanges
