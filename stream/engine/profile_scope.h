// A profiler scope of the support library, closed on every way out.
#pragma once

#include <string>
#include <utility>

#include <ovrasupport/ovrasupport.h>

namespace ovra {

class ProfileScope {
public:
  explicit ProfileScope(std::string name) : name_(std::move(name)) {
    ovrasupport::Profiler::Get().ScopeStart(name_.c_str(), "(none)", 0);
  }
  ~ProfileScope() { ovrasupport::Profiler::Get().ScopeEnd(std::move(name_)); }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

private:
  std::string name_;
};

}  // namespace ovra
