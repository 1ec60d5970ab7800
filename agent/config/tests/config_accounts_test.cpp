// The configuration's readers and writers run by root (the settings pages of a root-run
// configuration program, the link's configuration push) in a folder every member of the
// group may write, as an install makes it (root:kestrova 2770): what a member planted
// there is neither followed, nor waited on, nor copied out to the member. Runs as the
// accounts of an install in a private mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "agent/config/atomic_file.h"
#include "agent/config/config_document.h"
#include "agent/config/ovrad_conf.h"
#include "agent/config/stream_config.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::kDesktop;
using kestrova_testing::namesIn;
using kestrova_testing::kSharedGroup;
using kestrova_testing::asMember;
using kestrova_testing::runAs;

const char kSecret[] = "password = root-only\r\n";

// A configuration push with one camera file.
ConfigDocument cameraPush() {
  ConfigDocument push(Json::objectValue);
  Json::Value stream(Json::objectValue);
  stream["name"] = "stream";
  stream["value"] = "rtsp://10.0.0.1/";
  push["stream.d"]["cam1.conf"].append(stream);
  return push;
}

class PlantedFolder : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    for (const char* rel : {"", "etc"}) ASSERT_EQ(chmod(tree.path(rel).c_str(), 0755), 0);
    for (const std::string& dir : {tree.config_dir(), tree.stream_dir()}) {
      ASSERT_EQ(chown(dir.c_str(), 0, kSharedGroup), 0);
      ASSERT_EQ(chmod(dir.c_str(), 02770), 0);
    }
    secret = tree.write_file("secret/root.conf", kSecret, 0600);
    ASSERT_EQ(chmod(tree.path("secret").c_str(), 0700), 0);
    victim = tree.path("victim");
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  }
  void expectUntouched() {
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(tree.read_file("secret/root.conf"), kSecret);
    EXPECT_TRUE(namesIn(victim).empty()) << "nothing created through a link";
  }

  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  std::string secret, victim;
};

}  // namespace

TEST(ConfigAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedFolder.DISABLED_*", 2, 120000);
}

TEST_F(PlantedFolder, DISABLED_RootsReadersAndWritersRefuseWhatAMemberPlanted) {
  const std::string conf = tree.config_dir() + "/ovrad.conf";
  const std::string camera = tree.stream_dir() + "/cam1.conf";
  struct Plant {
    const char* what;
    std::function<bool(const std::string&)> plant;   // at the given path
    const char* says;
  };
  const Plant plants[] = {
      {"dangling link",
       [&](const std::string& at) { return asMember([&] { return symlink((victim + "/made").c_str(), at.c_str()); }); },
       "is a symbolic link"},
      {"link to a root file",
       [&](const std::string& at) { return asMember([&] { return symlink(secret.c_str(), at.c_str()); }); },
       "is a symbolic link"},
      {"named pipe", [&](const std::string& at) { return asMember([&] { return mkfifo(at.c_str(), 0660); }); },
       "is not a regular file"},
      {"hard link to a root file", [&](const std::string& at) { return link(secret.c_str(), at.c_str()) == 0; },
       "has more than one link"},
  };
  ConfigDocument push(Json::objectValue);
  push["ovrad.conf"] = Json::Value(Json::arrayValue);
  Json::Value entry(Json::objectValue);
  entry["name"] = "country";
  entry["value"] = "eu";
  push["ovrad.conf"].append(entry);

  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    const auto started = std::chrono::steady_clock::now();

    // ovrad.conf: the settings page's reader and writer, the link's push.
    ASSERT_TRUE(p.plant(conf));
    std::string text, why;
    EXPECT_FALSE(readIniFileText(conf, text, why));
    EXPECT_EQ(why, "cannot read " + conf + ": " + p.says);
    AgentIni ini;
    EXPECT_FALSE(ini.loadFile(conf));
    EXPECT_STREQ(ini.GetValue("", "password", ""), "");
    IniChanges changes;
    changes.set = {{"country", "us"}};
    EXPECT_FALSE(editIniFile(conf, changes, why));
    const ConfigDocument read = ConfigReader().readConfig(tree.config_dir());
    EXPECT_EQ(read["ovrad.conf"].size(), 0u) << read["ovrad.conf"].toStyledString();
    EXPECT_FALSE(ConfigWriter().writeConfig(push, tree.config_dir()));
    expectUntouched();
    ASSERT_EQ(unlink(conf.c_str()), 0);

    // The engine's kestrova.conf, whose country list the push's document carries.
    const std::string engine = tree.config_dir() + "/kestrova.conf";
    ASSERT_TRUE(p.plant(engine));
    EXPECT_TRUE(ConfigReader().readConfig(tree.config_dir())["countries"].isObject());
    ASSERT_EQ(unlink(engine.c_str()), 0);

    // A camera file: read as nothing, and replaced (never written through) by a push.
    ASSERT_TRUE(p.plant(camera));
    const ConfigDocument cameras = ConfigReader().readConfig(tree.config_dir());
    EXPECT_EQ(cameras["stream.d"]["cam1.conf"].size(), 0u);
    EXPECT_TRUE(ConfigWriter().writeConfig(cameraPush(), tree.config_dir()));
    struct stat st {};
    ASSERT_EQ(lstat(camera.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/cam1.conf"), "stream = rtsp://10.0.0.1/\r\n");
    expectUntouched();
    ASSERT_EQ(unlink(camera.c_str()), 0);

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "it waited on the plant";
  }

  // stream.d itself swapped for a link to a root folder: a push writes nothing there.
  ASSERT_EQ(rmdir(tree.stream_dir().c_str()), 0);
  ASSERT_TRUE(asMember([&] { return symlink(victim.c_str(), tree.stream_dir().c_str()); }));
  EXPECT_FALSE(ConfigWriter().writeConfig(cameraPush(), tree.config_dir()));
  EXPECT_FALSE(writeFileAtomically(tree.stream_dir() + "/cam2.conf", "x", 0660).ok);
  expectUntouched();

  // Nor does it remove anything there: a push without cameras, which needs no race, and
  // the program's camera delete leave root's files where the link leads as they are.
  tree.write_file("victim/root.conf", kSecret, 0600);
  ConfigDocument noCameras(Json::objectValue);
  noCameras["stream.d"] = Json::Value(Json::objectValue);
  ConfigWriter().writeConfig(noCameras, tree.config_dir());
  EXPECT_FALSE(StreamConfig(tree.stream_dir(), "root.conf").removeFile());
  EXPECT_EQ(tree.read_file("victim/root.conf"), kSecret);
  EXPECT_TRUE(listCameraFiles(tree.stream_dir()).names.empty()) << "the member's folder is not listed as stream.d";
  ASSERT_EQ(unlink((victim + "/root.conf").c_str()), 0);
  expectUntouched();
}

TEST_F(PlantedFolder, DISABLED_APushNeverGivesAMemberACopyOfARootFileSwappedIn) {
  // A member renames a root file of the folder in and out of the name ovrad.conf while
  // root's push rewrites it: the rewrite has the owner and mode of what it read.
  const std::string conf = tree.config_dir() + "/ovrad.conf";
  ConfigDocument push(Json::objectValue);
  Json::Value entry(Json::objectValue);
  entry["name"] = "country";
  entry["value"] = "eu";
  push["ovrad.conf"].append(entry);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\n", 0660);
    ASSERT_EQ(chown(conf.c_str(), kDesktop.uid, kSharedGroup), 0);
    tree.write_file("etc/kestrova/.swap", kSecret, 0600);
    kestrova_testing::NameSwapper swapper(kDesktop, tree.config_dir(), "ovrad.conf", ".swap");
    for (int i = 0; i < 5; ++i) ConfigWriter().writeConfig(push, tree.config_dir());
    ASSERT_TRUE(swapper.stop());
    for (const std::string& name : namesIn(tree.config_dir())) {
      const std::string path = tree.config_dir() + "/" + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const bool memberReads = st.st_uid == kDesktop.uid || (st.st_gid == kSharedGroup && (st.st_mode & 0040));
      EXPECT_FALSE(memberReads && tree.read_file("etc/kestrova/" + name).find("root-only") != std::string::npos)
          << name << " holds the root file for the member";
      unlink(path.c_str());
    }
  }
  expectUntouched();
}
