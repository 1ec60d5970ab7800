// The link's single-instance lock lies in the data folder of an install, which every member
// of the group may write (kestrova:kestrova 3770, sticky): a member who plants a folder with
// something in it under the lock's name must not make root's link (the real program from a
// staged install tree) run without its lock, so that a second link would start beside it.
// And a link started as root by hand runs as the service account, the data folder's owner,
// once it has taken what only root can: it serves its API (on a port below 1024) with that
// account's rights alone. Runs as the accounts of an install in a private mount namespace;
// needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrova_testing/accounts.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::kDaemon;
using kestrova_testing::kDesktop;
using kestrova_testing::kSharedGroup;

class PlantedInstanceLock : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    program = tree.install_program("ovralink");
    ASSERT_NO_THROW(tree.open_to_accounts());
    ASSERT_EQ(chown(tree.data_dir().c_str(), kDaemon.uid, kSharedGroup), 0);
    ASSERT_EQ(chmod(tree.data_dir().c_str(), 03770), 0);
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nweb_server_enabled = 0\r\nwebsockets_enabled = 0\r\n");
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  }

  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  std::string program;
};

}  // namespace

TEST(InstanceLockAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedInstanceLock.DISABLED_*", 3, 170000);
}

namespace {

// A port below 1024 that nothing listens on at 127.0.0.1 now; 0 when none is free.
int freeLowPort() {
  for (int port = 1023; port >= 600; --port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "Key:\t..." of a status file.
std::string statusLine(const std::string& status, const std::string& key) {
  const size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  const size_t end = status.find('\n', at + 1);
  return status.substr(at + 1, end - at - 1);
}

}  // namespace

TEST_F(PlantedInstanceLock, DISABLED_RootsLinkServesAsTheServiceAccount) {
  const int port = freeLowPort();
  ASSERT_NE(port, 0);
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nweb_server_enabled = 1\r\nweb_service_bind_address = "
                                             "127.0.0.1\r\nweb_server_port = " + std::to_string(port) +
                                             "\r\nwebsockets_enabled = 0\r\n");
  // The log folder of an install is the account's (sticky, group writable).
  const std::string logs = tree.path("var/log/kestrova");
  ASSERT_EQ(mkdir(logs.c_str(), 03770), 0);
  ASSERT_EQ(chown(logs.c_str(), kDaemon.uid, kSharedGroup), 0);
  const std::string log = logs + "/ovralink.log";
  // Started by hand with a mask that would close its log to the group.
  kestrova_testing::BackgroundProgram link(
      {"/bin/sh", "-c", "umask 077 && exec \"$@\"", "sh", program, "--config", tree.config_dir(), "-l", log},
      tree.path("link.out"));
  ASSERT_TRUE(link.start());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/testovraimg.gif";
  std::string code;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (link.running() && code != "200" && std::chrono::steady_clock::now() < deadline) {
    code.clear();
    kestrova_testing::run_program({"curl", "-s", "-o", "/dev/null", "--max-time", "5", "-w", "%{http_code}", url},
                                  &code, 10000);
    if (code != "200") poll(nullptr, 0, 100);
  }
  ASSERT_EQ(code, "200") << readAll(log) << tree.read_file("link.out");

  // Every thread of the serving link: the account's ids and groups, no capability left, and
  // no privilege to gain through a program it starts.
  const std::string task = "/proc/" + std::to_string(link.pid()) + "/task";
  std::vector<std::string> threads;
  if (DIR* dir = opendir(task.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') threads.push_back(e->d_name);
    }
    closedir(dir);
  }
  ASSERT_GT(threads.size(), 1u) << "the API's threads";
  const std::string ids = std::to_string(kDaemon.uid);
  for (const std::string& thread : threads) {
    const std::string status = readAll(task + "/" + thread + "/status");
    if (status.empty()) continue;
    SCOPED_TRACE("thread " + thread);
    EXPECT_EQ(statusLine(status, "Uid"), "Uid:\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids);
    EXPECT_EQ(statusLine(status, "Gid"), "Gid:\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids);
    EXPECT_EQ(statusLine(status, "Groups"), "Groups:\t" + std::to_string(kSharedGroup) + " ");
    EXPECT_EQ(statusLine(status, "CapEff"), "CapEff:\t0000000000000000");
    EXPECT_EQ(statusLine(status, "CapPrm"), "CapPrm:\t0000000000000000");
    // Each thread's own: set on one thread only, the others could still gain privileges.
    EXPECT_EQ(statusLine(status, "NoNewPrivs"), "NoNewPrivs:\t1");
  }
  // What root took is the account's: the log it goes on writing and rotating, the lock.
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDaemon.uid);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "the group's members cannot read the log";
  ASSERT_EQ(stat((tree.data_dir() + "/ovralink.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDaemon.uid);
  EXPECT_NE(readAll(log).find("Started as root: runs as kestrova"), std::string::npos) << readAll(log);
  link.stop();
}

// Where root's link cannot be what an install's link is (its account gone, a log file of
// root's that is not its to hand over) or a link cannot take its instance lock (a member's
// own link beside the service), it does not run on as it is: it says why and exits 1.
TEST_F(PlantedInstanceLock, DISABLED_ALinkThatCannotRunAsAnInstallsLinkStops) {
  const std::string rootsFile = tree.write_file("roots-only", "root's bytes\n", 0600);
  const std::string data = tree.data_dir();
  const std::string lock = data + "/ovralink.lock";
  const std::string desktop = std::to_string(kDesktop.uid);
  const struct {
    const char* what;
    uid_t dataOwner;
    std::vector<std::string> prefix;   // before the program
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {"the data folder's owner deleted", 4242, {}, {"-l", tree.path("var/log/new.log")},
       "Started as root, the link cannot run as the service account: the owner of the data folder " + data +
           " (user id 4242) has no entry in the user database.  Exiting."},
      {"a log file of root's named", kDaemon.uid, {}, {"-l", rootsFile},
       "Started as root, the link cannot hand its log file " + rootsFile + " to kestrova: it is root's"},
      {"a member's own link beside the service's", kDaemon.uid,
       {"setpriv", "--reuid=" + desktop, "--regid=" + desktop, "--groups=" + std::to_string(kSharedGroup)},
       {"-f"},
       "Unable to open the instance lock file " + lock + ": Permission denied (without it another link could run "
       "beside this one).  Exiting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chown(data.c_str(), c.dataOwner, kSharedGroup), 0);
    // The service's lock file, as its run leaves it (a run before may have made it anew).
    ::unlink(lock.c_str());
    ASSERT_EQ(kestrova_testing::runAs(kDaemon, 077, [&] { return close(open(lock.c_str(), O_CREAT | O_WRONLY, 0600)); }),
              0);
    std::vector<std::string> command = c.prefix;
    command.push_back(program);
    command.insert(command.end(), {"--config", tree.config_dir()});
    command.insert(command.end(), c.args.begin(), c.args.end());
    const kestrova_testing::ProgramRun run = kestrova_testing::run_program_with_input(command, "", 60000);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
  }
  // Root's file stayed root's, closed to everyone else.
  struct stat st {};
  ASSERT_EQ(stat(rootsFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PlantedInstanceLock, DISABLED_RootsLinkRunsOnlyWithItsLock) {
  const std::string lock = tree.data_dir() + "/ovralink.lock";
  ASSERT_EQ(kestrova_testing::runAs(kDesktop, 007,
                                    [&] {
                                      return mkdir(lock.c_str(), 0770) != 0 ||
                                             mkdir((lock + "/inside").c_str(), 0770) != 0;
                                    }),
            0);
  kestrova_testing::BackgroundProgram first({program, "-f", "--config", tree.config_dir()}, tree.path("first.out"));
  ASSERT_TRUE(first.start());
  // The first link is past its lock step once it says it runs without the WebSocket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (first.running() && tree.read_file("first.out").find("Skipping initialization") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 50);
  }
  ASSERT_TRUE(first.running()) << tree.read_file("first.out");
  struct stat st {};
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode)) << "no lock file in place of the planted folder: " << tree.read_file("first.out");
  EXPECT_EQ(st.st_uid, kDaemon.uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const kestrova_testing::ProgramRun second =
      kestrova_testing::run_program_with_input({program, "-f", "--config", tree.config_dir()}, "", 60000);
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  EXPECT_NE((second.out + second.err).find("Another instance of ovralink is already running"), std::string::npos)
      << second.out << second.err;
  EXPECT_TRUE(first.running());
  first.stop();
  // The member's folder is kept, moved aside.
  bool kept = false;
  for (const std::string& name : kestrova_testing::namesIn(tree.data_dir())) {
    kept = kept || name.rfind("ovralink.lock.planted-", 0) == 0;
  }
  EXPECT_TRUE(kept);
}
