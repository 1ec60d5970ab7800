#include "ovrasupport/work_stop.h"

namespace ovrasupport {

namespace {
thread_local const std::atomic<bool>* t_flag = nullptr;
}

StopScope::StopScope(const std::atomic<bool>* flag) : before_(t_flag) { t_flag = flag; }

StopScope::~StopScope() { t_flag = before_; }

bool stopRequested() { return t_flag != nullptr && t_flag->load(std::memory_order_relaxed); }

}  // namespace ovrasupport
