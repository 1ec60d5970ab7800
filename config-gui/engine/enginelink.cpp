/*
 * Loads the engine plugin once, on a thread of its own started by whichever of engineCalls,
 * engineCallsIfLoaded or preloadEngine runs first, and keeps the outcome in one shared future for
 * the whole process. load tries the copy in the lib folder beside the program first, then the bare
 * name through the library search path. It takes the first candidate that both opens and exports
 * the entry symbol. engineCalls waits for the load to end, engineCallsIfLoaded only looks, and a
 * failed load is kept with its reasons, never tried again.
 */
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "engine/enginecalls.h"
#include "ovralog/ovralog.h"

namespace {

constexpr const char* kPlugin = "libovradconfig_engine.so";

// The folder of the running program itself (not a test's override of it).
std::string programFolder() {
  char path[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length, and one
  // byte is held back.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // With no link to read, the folder becomes ".", so the first candidate is looked for relative to
  // the working folder.
  if (n <= 0) return ".";
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

struct Loaded {
  EngineCalls* calls = nullptr;
  std::string error;
};

Loaded load() {
  Loaded loaded;
  std::string reasons;
  for (const std::string& candidate : {programFolder() + "/../lib/" + kPlugin, std::string(kPlugin)}) {
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      // Reasons from each failed candidate are joined with "; ", so the final error names both
      // attempts.
      reasons += std::string(reasons.empty() ? "" : "; ") + (why != nullptr ? why : candidate);
      continue;
    }
    auto entry = reinterpret_cast<EngineCallsEntry>(dlsym(handle, OVRADCONFIG_ENGINE_ENTRY));
    if (entry == nullptr) {
      reasons += std::string(reasons.empty() ? "" : "; ") + candidate + " has no " + OVRADCONFIG_ENGINE_ENTRY;
      continue;
    }
    // The entry is called once, and its pointer is returned on every later call without loading
    // again.
    loaded.calls = entry();
    return loaded;
  }
  loaded.error = std::string("Cannot load the engine plugin ") + kPlugin +
                 " (needed by the camera test, the live view's plate results and the engine version): " + reasons;
  std::fprintf(stderr, "%s\n", loaded.error.c_str());
  std::fflush(stderr);
  ovra::OvraLogEntry().error() << loaded.error;
  return loaded;
}

// Started by the first caller, on its own thread; joined at exit by the future's end.
const std::shared_future<Loaded>& loading() {
  // A function-local static is initialised by one thread only, so concurrent first callers share a
  // single load.
  static const std::shared_future<Loaded> started = std::async(std::launch::async, load).share();
  return started;
}

}  // namespace

EngineCalls* engineCalls(std::string* error) {
  const Loaded& loaded = loading().get();
  if (loaded.calls == nullptr && error != nullptr) *error = loaded.error;
  return loaded.calls;
}

EngineCalls* engineCallsIfLoaded() {
  // A zero wait only polls: it returns at once, whether or not the load has finished.
  if (loading().wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
  return loading().get().calls;
}

void preloadEngine() { loading(); }
