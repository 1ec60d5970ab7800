// kestrova-install-tool: the file steps of `cmake --install` that touch folders other
// accounts may change. After a first install /etc/kestrova and its stream.d are writable
// by every member of the group, and a reinstall runs as root: a name there may have been
// swapped for a link, a named pipe or a folder. Each step goes through the shared file
// opener and the atomic writer, so root never follows, waits on, or changes through a
// name a member controls.
//
//   kestrova-install-tool folders <folder>...   makes each missing folder (and missing
//       parents) with mode 0755, each created relative to its parent's descriptor; a
//       folder that exists is left as it is.
//   kestrova-install-tool read <file> <copy>    copies <file> to <copy> when it is a
//       regular file with one link (no link followed, no pipe waited on): exit 0; 2 when
//       <file> does not exist; 3 when it is something else, with the reason on stdout.
//   kestrova-install-tool write <source> <file> replaces <file> by a new file (mode 0644)
//       with the content of <source>; whatever was under the name is replaced, never
//       written through.
//   kestrova-install-tool own <folder>          gives each regular file of one link directly
//       in <folder> to the folder's owner and group, closed to the group's writes and to
//       others (mode & 0750); anything else there (a link, a hard link, a folder) is left
//       as it is and named. For the queue's binlog folder, which a member may have put in
//       place under an older install: a recursive change of owner there would reach the
//       group's files through hard links the member put in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/atomic_file.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"

namespace {

// Larger than any configuration file the install ships or an administrator writes.
constexpr size_t kMaxConfigurationBytes = 16u << 20;

int usage() {
  std::cerr << "usage: kestrova-install-tool folders <folder>... | read <file> <copy> | write <source> <file> | "
               "own <folder>\n";
  return 64;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Makes `folder` and its missing parents. 0 or the errno of the step that failed, with
// the message printed.
int makeFolder(const std::string& folder) {
  const std::string path = withoutTrailingSlashes(folder);
  if (path.empty() || path[0] != '/') {
    std::cerr << "kestrova-install-tool: " << folder << ": not an absolute path\n";
    return EINVAL;
  }
  // Each prefix in turn, from the root down.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = end == std::string::npos ? path : path.substr(0, end);
    const int fd = ovrasupport::openSharedFolder(prefix);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == ENOENT) {
      const int parent = ovrasupport::openSharedFolder(ovrasupport::folderOfPath(prefix));
      if (parent < 0 || (::mkdirat(parent, ovrasupport::lastNameOfPath(prefix).c_str(), 0755) != 0 &&
                         errno != EEXIST)) {
        const int error = errno;
        std::cerr << "kestrova-install-tool: cannot make " << prefix << ": " << std::strerror(error) << "\n";
        if (parent >= 0) ::close(parent);
        return error;
      }
      ::close(parent);
    } else {
      const int error = errno;
      std::cerr << "kestrova-install-tool: " << prefix << " " << ovrasupport::sharedFileError(error)
                << ": not used as a folder\n";
      return error;
    }
    if (end == std::string::npos) return 0;
  }
}

int readFile(const std::string& file, const std::string& copy) {
  std::string text;
  const int error = ovrasupport::readSharedFile(file, text, kMaxConfigurationBytes);
  if (error == ENOENT) return 2;
  if (error != 0) {
    std::cout << file << " " << ovrasupport::sharedFileError(error) << "\n";
    return 3;
  }
  // The copy is the installer's own (mode 0600), replaced whole, never written through a
  // name found there.
  const AtomicWriteResult result = ovrasupport::writeFileAtomically(copy, text, 0600);
  if (!result.ok) {
    std::cerr << "kestrova-install-tool: cannot write " << copy << ": " << std::strerror(result.error) << "\n";
    return 1;
  }
  return 0;
}

int writeFile(const std::string& source, const std::string& file) {
  std::ifstream in(source, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in) {
    std::cerr << "kestrova-install-tool: cannot read " << source << "\n";
    return 1;
  }
  // The new file is the installing account's, mode 0644 whatever the umask: the owner and
  // group it is created with are kept (-1), and the mode is the one given.
  struct stat wanted {};
  wanted.st_mode = S_IFREG | 0644;
  wanted.st_uid = static_cast<uid_t>(-1);
  wanted.st_gid = static_cast<gid_t>(-1);
  const AtomicWriteResult result = writeFileAtomically(file, content.str(), 0644, &wanted);
  if (!result.ok) {
    std::cout << "cannot replace " << file << ": " << std::strerror(result.error) << "\n";
    return 1;
  }
  return 0;
}

int ownEntries(const std::string& path) {
  const int folder = ovrasupport::openSharedFolder(withoutTrailingSlashes(path));
  if (folder < 0) {
    if (errno == ENOENT) return 0;
    std::cerr << "kestrova-install-tool: " << path << " " << ovrasupport::sharedFileError(errno) << "\n";
    return 1;
  }
  struct stat owner {};
  if (::fstat(folder, &owner) != 0) {
    ::close(folder);
    return 1;
  }
  for (const std::string& name : ovrasupport::listSharedFolder(folder)) {
    struct stat st {};
    const int fd = ovrasupport::openSharedFileAt(folder, name, O_RDONLY, &st);
    if (fd < 0) {
      std::cout << path << "/" << name << " " << ovrasupport::sharedFileError(errno) << ": left as it is\n";
      continue;
    }
    const mode_t mode = st.st_mode & 0750;
    bool done = (st.st_uid == owner.st_uid && st.st_gid == owner.st_gid) ||
                ::fchown(fd, owner.st_uid, owner.st_gid) == 0;
    done = done && ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
    // A link made to the file meanwhile (its owner could): given back as it was.
    struct stat after {};
    if (done && ::fstat(fd, &after) == 0 && after.st_nlink > 1) {
      if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 07777) != 0) done = false;
      std::cout << path << "/" << name << " " << ovrasupport::sharedFileError(EMLINK) << ": left as it is\n";
    } else if (!done) {
      std::cerr << "kestrova-install-tool: cannot give " << path << "/" << name << " to the folder's owner: "
                << std::strerror(errno) << "\n";
    }
    ::close(fd);
  }
  ::close(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A size limit on its files fails the write, which is said, instead of ending it.
  ovrasupport::failWritesBeyondFileSizeLimit();
  ::umask(022);
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "folders" && argc >= 3) {
    for (int i = 2; i < argc; ++i) {
      if (makeFolder(argv[i]) != 0) return 1;
    }
    return 0;
  }
  if (command == "read" && argc == 4) return readFile(argv[2], argv[3]);
  if (command == "write" && argc == 4) return writeFile(argv[2], argv[3]);
  if (command == "own" && argc == 3) return ownEntries(argv[2]);
  return usage();
}
