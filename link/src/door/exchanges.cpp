#include "exchanges.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace exchanges {

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::ring() const {
  const uint64_t one = 1;
  if (fd_ >= 0 && write(fd_, &one, sizeof one) < 0) {
    // The gate looks again at its next tick.
  }
}

void Waker::clear() const {
  uint64_t count = 0;
  if (fd_ >= 0 && read(fd_, &count, sizeof count) < 0) {
    // Nothing rang.
  }
}

Registry& Registry::instance() {
  static Registry registry;
  return registry;
}

Handle Registry::open(uint64_t id, std::shared_ptr<const Waker> wake, std::string client) {
  Handle exchange = std::make_shared<Exchange>();
  exchange->wake = std::move(wake);
  exchange->client = std::move(client);
  std::lock_guard<std::mutex> lock(mutex_);
  open_[id] = exchange;
  return exchange;
}

void Registry::close(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(id);
}

Handle Registry::find(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second;
}

WorkerTurn::WorkerTurn(Handle exchange) : exchange_(std::move(exchange)) {
  if (!exchange_) return;
  // Taken first, then the flag read: the gate sets the flag first, then reads whether it
  // was taken, so one of the two always sees the other.
  exchange_->worker.store(Exchange::kTaken);
  taken_ = !exchange_->abandoned.load();
}

const std::string& WorkerTurn::client() const {
  static const std::string none;
  return exchange_ ? exchange_->client : none;
}

WorkerTurn::~WorkerTurn() {
  if (!exchange_) return;
  // Done first, then the flag read: the gate only waits for a worker it has told to give up
  // (it sets the flag first, then reads whether the worker is done), so one of the two
  // always sees the other, and a worker nobody waits for wakes no one.
  exchange_->worker.store(Exchange::kDone);
  if (exchange_->wake && exchange_->abandoned.load()) exchange_->wake->ring();
}

}  // namespace exchanges
