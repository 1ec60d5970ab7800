#include "private_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <CivetServer.h>

namespace {

const char kSocketName[] = "api";

// Folders to remove when the process is ended by a signal: fixed storage a handler may read.
constexpr int kSlots = 8;
constexpr size_t kPathBytes = 112;
char slotFolder[kSlots][kPathBytes];
char slotSocket[kSlots][kPathBytes];
std::atomic<bool> slotUsed[kSlots];
std::mutex slotMutex;

int takeSlot(const std::string& folder, const std::string& socket) {
  std::lock_guard<std::mutex> lock(slotMutex);
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i].load()) continue;
    std::strncpy(slotFolder[i], folder.c_str(), kPathBytes - 1);
    std::strncpy(slotSocket[i], socket.c_str(), kPathBytes - 1);
    slotUsed[i].store(true);
    return i;
  }
  return -1;
}

void freeSlot(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(slotMutex);
  slotUsed[slot].store(false);
}

// Calls `visit` with each descriptor of this process that is an IPv4 TCP socket bound to
// 127.0.0.1:`port`, and whether it listens.
void forEachSocketOn(int port, const std::function<void(int fd, bool listening)>& visit) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port ||
        address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    int accepting = 0;
    socklen_t flagLength = sizeof accepting;
    getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &flagLength);
    visit(static_cast<int>(fd), accepting != 0);
  }
  closedir(dir);
}

// A new folder of this account alone in the temporary folder ($TMPDIR when its name leaves
// room for a socket address, else /tmp).
std::string privateFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = base != nullptr && *base == '/' && std::strlen(base) < 64 ? base : "/tmp";
  pattern += "/ovralink-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    pattern = "/tmp/ovralink-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return "";
  }
  return pattern;
}

}  // namespace

PrivateListener::PrivateListener(int port, int answerMs) : port_(port) {
  int tcp = -1;
  int found = 0;
  forEachSocketOn(port, [&](int fd, bool listening) {
    if (listening) {
      tcp = fd;
      ++found;
    }
  });
  if (found != 1) throw CivetException("the server library's listener on port " + std::to_string(port) + " was not found");

  // Held until the swap is done (see below).
  const int previous = fcntl(tcp, F_DUPFD_CLOEXEC, 0);
  if (previous < 0) throw CivetException(std::string("cannot hold the server library's listener: ") + std::strerror(errno));
  folder_ = privateFolder();
  if (folder_.empty()) {
    const std::string why = std::strerror(errno);
    close(previous);
    throw CivetException("cannot make a private folder: " + why);
  }
  folderFd_ = open(folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (folderFd_ < 0 || fstat(folderFd_, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    const std::string why = folderFd_ < 0 ? std::strerror(errno) : "not this account's alone";
    if (folderFd_ >= 0) close(folderFd_);
    rmdir(folder_.c_str());
    close(previous);
    throw CivetException("private folder " + folder_ + ": " + why);
  }
  const std::string socketPath = folder_ + "/" + kSocketName;
  address_ = "/proc/self/fd/" + std::to_string(folderFd_) + "/" + kSocketName;

  const int unixSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool fits = socketPath.size() < sizeof address.sun_path;
  if (fits) std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (unixSocket < 0 || !fits || bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(unixSocket, SOMAXCONN) != 0 || dup3(unixSocket, tcp, O_CLOEXEC) < 0) {
    const std::string why = fits ? std::strerror(errno) : "the name is too long";
    if (unixSocket >= 0) close(unixSocket);
    unlink(socketPath.c_str());
    close(folderFd_);
    rmdir(folder_.c_str());
    close(previous);
    throw CivetException("cannot make the server's private socket " + socketPath + ": " + why);
  }
  // The library's descriptor is the private socket now; this one is not needed.
  close(unixSocket);
  slot_ = takeSlot(folder_, socketPath);
  if (!answered(previous, answerMs)) {
    release();
    throw CivetException("the server library does not answer on its private socket");
  }
  closeStrayConnections();
}

bool PrivateListener::answered(int previous, int answerMs) const {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_.c_str(), address_.size() + 1);
  const char request[] = "GET /testovraimg.gif HTTP/1.0\r\n\r\n";
  const bool sent = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1);
  // The old listener, held until now: ending it refuses the connections waiting on it and
  // wakes the library if it waits on it. A waiting poll looks at the descriptor again when
  // woken, but keeps waiting on the old socket only, so the request above must already be
  // pending on the new one for the library to turn to it at once.
  shutdown(previous, SHUT_RDWR);
  close(previous);
  bool replied = false;
  if (sent) {
    pollfd ready{fd, POLLIN, 0};
    char head[8] = {};
    replied = poll(&ready, 1, answerMs) == 1 && recv(fd, head, sizeof head, MSG_WAITALL) == sizeof head &&
              std::memcmp(head, "HTTP/1.", 7) == 0;
  }
  if (fd >= 0) close(fd);
  return replied;
}

PrivateListener::~PrivateListener() { release(); }

void PrivateListener::release() {
  if (folderFd_ < 0) return;
  freeSlot(slot_);
  slot_ = -1;
  unlinkat(folderFd_, kSocketName, 0);
  close(folderFd_);
  folderFd_ = -1;
  rmdir(folder_.c_str());
}

void PrivateListener::closeStrayConnections() const {
  forEachSocketOn(port_, [](int fd, bool listening) {
    if (!listening) shutdown(fd, SHUT_RDWR);
  });
}

void removePrivateListeners() {
  for (int i = 0; i < kSlots; ++i) {
    if (!slotUsed[i].load()) continue;
    unlink(slotSocket[i]);
    rmdir(slotFolder[i]);
  }
}
