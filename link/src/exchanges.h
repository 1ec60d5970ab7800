// Between the gate and the request handler behind it, never seen by a client: every request
// the gate passes on carries its exchange number in kExchangeHeader, right after the request
// line (the server library reports the first occurrence of a header, so a client cannot set
// it). Once the client of an exchange has gone, the gate marks it abandoned, and the worker
// answering it gives up at its next step (ovrasupport::stopRequested) instead of decoding or
// sending on for no one; the gate counts that worker busy until it has let the exchange go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace exchanges {

constexpr char kExchangeHeader[] = "Kestrova-Exchange";

using Flag = std::shared_ptr<std::atomic<bool>>;

// The process's exchanges under way, by number.
class Registry {
public:
  static Registry& instance();
  // A number no other exchange of the process has had.
  uint64_t next() { return ++last_; }
  // Registers the exchange; its flag is set once it is abandoned.
  Flag open(uint64_t id);
  // The exchange is over for the gate: its number is forgotten (the worker keeps its flag).
  void close(uint64_t id);
  // The flag of an exchange under way; null for a number not (or no longer) registered.
  Flag find(uint64_t id);

private:
  std::atomic<uint64_t> last_{0};
  std::mutex mutex_;
  std::unordered_map<uint64_t, Flag> open_;
};

}  // namespace exchanges
