// Root's registration in a configuration folder that every member of the group may
// write, as an install makes it (root:kestrova 2770): a desktop user of the group plants
// links, pipes and swapped names there, and root's run must neither follow nor wait on
// them, nor hand the member a copy of a file the member could not read. Runs as the
// accounts of an install in a private mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/webclient/password_cipher.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::kDesktop;
using kestrova_testing::namesIn;
using kestrova_testing::kSharedGroup;
using kestrova_testing::ProgramRun;
using kestrova_testing::asMember;
using kestrova_testing::runAs;

constexpr int kRunMs = 60000;
const char kSecret[] = "secret-data";

struct Attributes {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const Attributes& o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};

Attributes attributesOf(const std::string& path) {
  struct stat st {};
  Attributes a;
  if (lstat(path.c_str(), &st) == 0) a = {st.st_uid, st.st_gid, st.st_mode & 07777};
  return a;
}

// What the desktop user can read of the file (without following a link); "" when nothing.
std::string readAsMember(const std::string& path) {
  kestrova_testing::TempDir out;
  const std::string copy = out.file("copy");
  chmod(out.path().c_str(), 0777);
  runAs(kDesktop, 007, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    FILE* f = std::fopen(copy.c_str(), "wb");
    if (f == nullptr) return 2;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return 0;
  });
  std::string text;
  if (FILE* f = std::fopen(copy.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

class PlantedConfig : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    for (const std::string& dir : {tree.config_dir(), tree.stream_dir()}) {
      ASSERT_EQ(chown(dir.c_str(), 0, kSharedGroup), 0);
      ASSERT_EQ(chmod(dir.c_str(), 02770), 0);
    }
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
    secret = tree.write_file("secret", kSecret, 0600);
    secretBefore = attributesOf(secret);
    victim = tree.path("victim");
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    tool = tree.install_program("ovralink-register");
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
    ASSERT_NO_THROW(tree.open_to_accounts());
    tree.write_file("fakebin/systemctl", "#!/bin/sh\nexit 0\n", 0755);
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "";
    setenv("PATH", (tree.path("fakebin") + ":" + savedPath).c_str(), 1);
    server.route("/api/accountinfo", 200, R"({"company_id":"c-root"})");
    server.route("/push/", 200, "{}");
  }
  void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }

  std::string conf() const { return tree.config_dir() + "/ovrad.conf"; }
  ProgramRun registerAs(std::vector<std::string> prefix, int timeoutMs = kRunMs) {
    return registerTo(server.url("/"), std::move(prefix), timeoutMs);
  }
  ProgramRun registerTo(const std::string& url, std::vector<std::string> prefix, int timeoutMs = kRunMs) {
    std::vector<std::string> args = std::move(prefix);
    for (const std::string& a : {tool, std::string("-w"), url, std::string("-u"),
                                 std::string("u@example.com"), std::string("-p"), std::string("pw"),
                                 std::string("--config_dir"), tree.config_dir()}) {
      args.push_back(a);
    }
    // The fake server's plain address is chosen as a person registering with it would.
    if (url.compare(0, 7, "http://") == 0) args.push_back("--plain_http");
    return kestrova_testing::run_program_with_input(args, "", timeoutMs);
  }
  void expectSecretUntouched() {
    EXPECT_EQ(attributesOf(secret), secretBefore);
    EXPECT_EQ(tree.read_file("secret"), kSecret);
  }

  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::FakeWebServer server;
  std::string secret, victim, tool, savedPath;
  Attributes secretBefore;
};

}  // namespace

TEST(RegisterAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedConfig.DISABLED_*", 4, 360000);
}

TEST_F(PlantedConfig, DISABLED_RootsRegistrationRefusesWhatAMemberPlanted) {
  const std::string created = victim + "/created";
  const struct {
    const char* what;
    std::function<bool()> plant;
    const char* says;
  } cases[] = {
      {"dangling link", [&] { return asMember([&] { return symlink(created.c_str(), conf().c_str()); }); },
       "is a symbolic link"},
      {"link to a root file", [&] { return asMember([&] { return symlink(secret.c_str(), conf().c_str()); }); },
       "is a symbolic link"},
      {"named pipe", [&] { return asMember([&] { return mkfifo(conf().c_str(), 0660); }); },
       "is not a regular file"},
      // A member may not hard-link a root file where the kernel protects hard links;
      // root plants it, as a member could elsewhere.
      {"hard link to a root file", [&] { return link(secret.c_str(), conf().c_str()) == 0; },
       "has more than one link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.plant());
    server.clear_requests();
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun r = registerAs({});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50)) << "it waited on the plant";
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot read " + conf() + ": " + c.says), std::string::npos) << r.err;
    EXPECT_EQ(server.requests().size(), 0u) << "nothing asked or sent before the check";
    EXPECT_FALSE(tree.exists("victim/created")) << "nothing created through a link";
    EXPECT_EQ(namesIn(tree.config_dir()), (std::set<std::string>{"ovrad.conf", "stream.d"}));
    EXPECT_TRUE(namesIn(tree.stream_dir()).empty());
    expectSecretUntouched();
    ASSERT_EQ(unlink(conf().c_str()), 0);
  }

  // Without a plant the same run registers, and a failed one on a folder without
  // ovrad.conf leaves it without one.
  server.route("/api/accountinfo", 401, R"({"error":"no"})");
  ASSERT_EQ(rmdir(tree.stream_dir().c_str()), 0);
  ProgramRun r = registerAs({});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(namesIn(tree.config_dir()).empty()) << "a failure changes nothing";
  server.route("/api/accountinfo", 200, R"({"company_id":"c-root"})");
  r = registerAs({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(tree.read_file("etc/kestrova/ovrad.conf").find("company_id = c-root"), std::string::npos);
}

TEST_F(PlantedConfig, DISABLED_ASwappedNameNeverGivesAMemberACopyOfARootFile) {
  // The member keeps exchanging its own ovrad.conf with a link to the root file while
  // root registers; each run starts again from the member's file and link.
  // Its partner is a link to the root file, or a root file of the folder itself (a member
  // may rename any file there).
  const std::string swap = tree.config_dir() + "/.swap";
  for (int run = 0; run < 40; ++run) {
    const bool link = run % 2 == 0;
    SCOPED_TRACE("run " + std::to_string(run) + (link ? ", link" : ", root file"));
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\n", 0660);
    ASSERT_EQ(chown(conf().c_str(), kDesktop.uid, kSharedGroup), 0);
    if (link) {
      ASSERT_EQ(symlink(secret.c_str(), swap.c_str()), 0);
      ASSERT_EQ(lchown(swap.c_str(), kDesktop.uid, kSharedGroup), 0);
    } else {
      tree.write_file("etc/kestrova/.swap", kSecret, 0600);
    }
    kestrova_testing::NameSwapper swapper(kDesktop, tree.config_dir(), "ovrad.conf", ".swap");
    registerAs({});
    ASSERT_TRUE(swapper.stop());

    for (const std::string& name : namesIn(tree.config_dir())) {
      const std::string path = tree.config_dir() + "/" + name;
      EXPECT_EQ(readAsMember(path).find(kSecret), std::string::npos) << name << " holds the root file for the member";
      if (name != "stream.d") unlink(path.c_str());
    }
  }
  EXPECT_TRUE(namesIn(victim).empty());
  expectSecretUntouched();
}

TEST_F(PlantedConfig, DISABLED_RegistrationSettingsTheMemberCannotReadAreAnError) {
  // Installed as root's own (0600): a member's registration cannot use its key, and must
  // not use another one.
  const PasswordCipher custom{std::string(64, 'a'), std::string(32, 'b')};
  tree.write_file("etc/kestrova/registration.conf",
                  "[registration]\r\npassword_key = " + custom.key_hex + "\r\npassword_counter = " +
                      custom.counter_hex + "\r\n",
                  0600);
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\n", 0660);
  ASSERT_EQ(chown(conf().c_str(), 0, kSharedGroup), 0);
  const std::vector<std::string> member{"setpriv", "--reuid=" + std::to_string(kDesktop.uid),
                                        "--regid=" + std::to_string(kDesktop.gid),
                                        "--groups=" + std::to_string(kSharedGroup), "--"};
  ProgramRun r = registerAs(member);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "Registration failed.  Reason: Unable to encrypt the password: cannot read " + tree.config_dir() +
                       "/registration.conf: Permission denied\n");
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), "[daemon]\r\n");

  // Root reads it, and the password goes enciphered with the file's key.
  r = registerAs({});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].body, kestrova_testing::registration_form("u@example.com", encryptPassword("pw", custom),
                                                                   server.url("/")));
}

// A CA on a disk the member mounted: an active desktop user may mount a disk image of its
// own (udisks puts it under /media/<user>), and the image's files may belong to root and be
// writable by root alone, so nothing about the file says that root chose it. Made here as
// such an image (ext4, root's files), mounted nosuid,nodev below a /media of this
// namespace; where no loop device can be had, a file system of root's files mounted the
// same way stands in. The CA's path, "" when neither could be made.
std::string caOnAMembersDisk(const std::string& pem, const std::string& work) {
  const std::string media = "/media";
  struct stat st {};
  if (stat(media.c_str(), &st) != 0 || mount("tmpfs", media.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
    return "";
  }
  const std::string user = media + "/kdesktop";
  const std::string disk = user + "/disk";
  if (mkdir(user.c_str(), 0750) != 0 || mkdir(disk.c_str(), 0755) != 0) return "";
  // The image's own tree: root's folders and file, writable by root alone.
  const std::string content = work + "/image-tree";
  if (mkdir(content.c_str(), 0755) != 0 || mkdir((content + "/certs").c_str(), 0755) != 0) return "";
  {
    std::ofstream out(content + "/certs/ca.pem");
    out << pem;
  }
  const std::string image = work + "/disk.img";
  std::string out;
  const bool loop = kestrova_testing::run_program({"mke2fs", "-q", "-F", "-t", "ext4", "-d", content, image, "4M"},
                                                  &out, 60000, true) == 0 &&
                    kestrova_testing::run_program({"mount", "-o", "loop,nosuid,nodev,ro", image, disk}, &out, 60000,
                                                  true) == 0;
  if (!loop) {
    if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) return "";
    if (kestrova_testing::run_program({"cp", "-a", content + "/certs", disk + "/"}, &out, 30000, true) != 0) return "";
  }
  const std::string ca = disk + "/certs/ca.pem";
  return stat(ca.c_str(), &st) == 0 && st.st_uid == 0 ? ca : "";
}

// tls_ca_file names the CA the web server's certificate is verified with, and every member
// may write it: run as root, no CA it names is trusted, wherever the file lies and whoever
// owns it (a member who names its own CA, for its own server at the web server's address,
// must not receive root's registration, nor hang it with a pipe, nor name a root file that
// holds its bytes: the arguments or environment of a set-user-id program it started, or a
// disk image it mounted). kestrova.conf, root's own file, and --ca_file are the
// administrator's ways, and an ovrad.conf only root may write is root's own choice.
TEST_F(PlantedConfig, DISABLED_RootsRegistrationTrustsOnlyAnAdministratorsCa) {
  ASSERT_TRUE(server.start_tls()) << server.error();
  std::string pem;
  {
    std::ifstream in(server.ca_file(), std::ios::binary);
    pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(pem.empty());
  const std::string memberCa = tree.config_dir() + "/member-ca.pem";
  const std::string rootCa = tree.write_file("rootca/ca.pem", pem, 0644);
  ASSERT_EQ(chmod(tree.path("rootca").c_str(), 0755), 0);
  // The test CA's own folder is one only root may change (as /etc/ssl).
  const std::string administratorsCa = server.ca_file();
  auto memberFile = [&](mode_t mode) {
    tree.write_file("etc/kestrova/member-ca.pem", pem, mode);
    return chown(memberCa.c_str(), kDesktop.uid, kSharedGroup) == 0 ? memberCa : "";
  };
  auto withCa = [&](const std::string& ca) {
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ntls_ca_file = " + ca + "\r\n", 0660);
    return chown(conf().c_str(), kDesktop.uid, kSharedGroup) == 0;
  };
  std::unique_ptr<kestrova_testing::WaitingSetUidProgram> su;
  auto suHolding = [&](const char* file) {
    su.reset(new kestrova_testing::WaitingSetUidProgram(kDesktop, pem));
    return su->ready() ? su->file(file) : "";
  };
  const struct {
    const char* what;
    std::function<std::string()> plant;   // the file named
  } refused[] = {
      {"the member's own CA", [&] { return memberFile(0644); }},
      {"root's CA that the group may write", [&] { return tree.write_file("etc/kestrova/member-ca.pem", pem, 0664); }},
      {"a named pipe", [&] { return asMember([&] { return mkfifo(memberCa.c_str(), 0660); }) ? memberCa : ""; }},
      {"a link to root's CA",
       [&] { return asMember([&] { return symlink(rootCa.c_str(), memberCa.c_str()); }) ? memberCa : ""; }},
      {"the arguments of a set-user-id program the member started", [&] { return suHolding("cmdline"); }},
      {"the environment of a set-user-id program the member started", [&] { return suHolding("environ"); }},
      {"root's CA below a folder others may change", [&] { return rootCa; }},
      {"the member's CA on a disk image it mounted", [&] { return caOnAMembersDisk(pem, tree.path("")); }},
      {"root's own CA where only root may put files", [&] { return administratorsCa; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string named = c.plant();
    ASSERT_FALSE(named.empty());
    ASSERT_TRUE(withCa(named));
    server.clear_requests();
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun r = registerTo(server.tls_url("/"), {});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50)) << "it waited on the plant";
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("tls_ca_file " + named + " is not used: run as root, a CA named in an ovrad.conf that "
                         "other accounts may write is never trusted"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(server.count("/api/accountinfo"), 0u) << "the form reached a server verified with the member's CA";
    EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf").find("company_id"), std::string::npos);
    su.reset();
    unlink(memberCa.c_str());
  }
  // The message says how an administrator names a CA.
  ASSERT_TRUE(withCa(administratorsCa));
  const ProgramRun said = registerTo(server.tls_url("/"), {});
  EXPECT_NE(said.err.find("--ca_file"), std::string::npos) << said.err;
  EXPECT_NE(said.err.find("tls_ca_file in kestrova.conf"), std::string::npos) << said.err;

  // One the person registering names for the run is used, from any file they can read.
  ASSERT_FALSE(memberFile(0664).empty());
  ASSERT_TRUE(withCa(memberCa));
  server.clear_requests();
  ProgramRun r = kestrova_testing::run_program_with_input({tool, "-w", server.tls_url("/"), "-u", "u@example.com",
                                                           "-p", "pw", "--config_dir", tree.config_dir(), "--ca_file",
                                                           memberCa},
                                                          "", kRunMs);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(server.count("/api/accountinfo"), 1u);
  // An ovrad.conf only root may write is root's own: the CA it names is used.
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ntls_ca_file = " + administratorsCa + "\r\n", 0640);
  ASSERT_EQ(chown(conf().c_str(), 0, kSharedGroup), 0);
  server.clear_requests();
  r = registerTo(server.tls_url("/"), {});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(server.count("/api/accountinfo"), 1u);

  // kestrova.conf is root's: the CA it names is the administrator's wherever it lies, and
  // replaces the one of ovrad.conf. A kestrova.conf the member put in the group's folder
  // in place of root's names nothing.
  const std::string engineConf = tree.config_dir() + "/kestrova.conf";
  const struct {
    const char* what;
    uid_t owner;
    const std::string& ca;
    int exit_code;
  } named[] = {
      {"root's kestrova.conf naming root's CA outside root's folders", 0, rootCa, 0},
      {"the member's kestrova.conf naming the member's CA", kDesktop.uid, memberCa, 1},
      {"the member's kestrova.conf naming root's CA outside root's folders", kDesktop.uid, rootCa, 1},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(withCa(memberCa));
    tree.write_file("etc/kestrova/kestrova.conf", "mode = read\ntls_ca_file = " + c.ca + "\n", 0644);
    ASSERT_EQ(chown(engineConf.c_str(), c.owner, kSharedGroup), 0);
    server.clear_requests();
    r = registerTo(server.tls_url("/"), {});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(server.count("/api/accountinfo"), c.exit_code == 0 ? 1u : 0u);
    ASSERT_EQ(unlink(engineConf.c_str()), 0);
  }
}
