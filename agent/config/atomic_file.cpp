#include "agent/config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ovrasupport/ovrasupport.h"

namespace {

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
std::function<int(const char*, const char*)>& renameHook() {
  static std::function<int(const char*, const char*)> hook;
  return hook;
}

int doRename(const char* from, const char* to) {
  std::function<int(const char*, const char*)> hook;
  {
    std::lock_guard<std::mutex> guard(hookMutex());
    hook = renameHook();
  }
  return hook ? hook(from, to) : std::rename(from, to);
}

AtomicWriteResult fail(const char* step, int error) {
  AtomicWriteResult r;
  r.step = step;
  r.error = error;
  return r;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void setAtomicRenameHookForTesting(std::function<int(const char*, const char*)> hook) {
  std::lock_guard<std::mutex> guard(hookMutex());
  renameHook() = std::move(hook);
}

AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& bytes,
                                      unsigned mode) {
  const std::string folder = folderOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A hidden name that does not end like the target, so folder listings that pick files
  // by their ending never take a temporary file for a real one.
  std::string tmpl = folder + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  const std::string tmp(name.data());

  mode_t finalMode = static_cast<mode_t>(mode & 07777);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    finalMode = st.st_mode & finalMode;   // never wider than it was, nor than asked
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not permitted (not root): the file stays ours, as an in-place write would be
      // when we may not keep the owner anyway.
    }
  } else {
    // As open(2) would create it: the umask decides what the group may do (007 lets the
    // service account and desktop users in its group share the files).
    finalMode &= ~static_cast<mode_t>(ovrasupport::current_umask());
    // A new file belongs to the agent's service user where the process may give it away.
    ovrasupport::setOwnerKestrova(tmp);
  }
  AtomicWriteResult result;
  if (::fchmod(fd, finalMode) != 0) {
    result = fail("open", errno);
  } else if (!writeAll(fd, bytes)) {
    result = fail("write", errno);
  } else if (::fsync(fd) != 0) {
    result = fail("sync", errno);
  }
  if (::close(fd) != 0 && result.step.empty()) result = fail("write", errno);
  if (!result.step.empty()) {
    ::unlink(tmp.c_str());
    return result;
  }
  if (doRename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename", err);
  }
  // Make the rename itself durable.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  result.ok = true;
  return result;
}
