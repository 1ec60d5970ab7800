/*
 * Registry maps exchange numbers to shared abandonment flags under one mutex. open() replaces any
 * flag already under that number, close() drops only the registry's copy, and find() returns null
 * for numbers not registered.
 */
#include "exchanges.h"

namespace exchanges {

Registry& Registry::instance() {
  static Registry registry;
  return registry;
}

Flag Registry::open(uint64_t id) {
  Flag flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mutex_);
  open_[id] = flag;
  return flag;
}

void Registry::close(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(id);
}

Flag Registry::find(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second;
}

}  // namespace exchanges
