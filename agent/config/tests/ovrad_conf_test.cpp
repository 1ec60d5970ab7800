// ovrad.conf through every writer of the agent library: the upload pages' single keys,
// registration, the web server's configuration push; values that cannot read back; the
// shipped defaults file against the built-in defaults; stale temporary files of killed
// writers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/atomic_file.h"
#include "agent/config/config_document.h"
#include "agent/config/daemon_config.h"
#include "agent/config/daemon_defaults.h"
#include "agent/config/ovrad_conf.h"
#include "agent/webclient/web_register.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/ovrad_conf_cases.h"
#include "ovralog/ovralog.h"

namespace {

using kestrova_testing::changedOnly;
using kestrova_testing::daemonValue;
using kestrova_testing::InstallTree;
using kestrova_testing::ovradConfDocuments;

// Returns the folder's entries without "." and "..", sorted so the result can be compared to a
// fixed list whatever order readdir gives. A folder that cannot be opened yields an empty list.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

class OvradConfWriters : public testing::Test {
protected:
  // The defaults file holds only a section header, so every key falls back to the built-in
  // defaults. The route gives registration an account-info reply naming company "new-co".
  void SetUp() override {
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
    server.route("/api/accountinfo", 200, R"({"company_id":"new-co"})");
  }
  std::string confPath() const { return tree.config_dir() + "/ovrad.conf"; }
  // Builds a fresh DaemonConfig on each call, so it reads the file as it is now.
  DaemonConfig load() const {
    return DaemonConfig(tree.config_dir(), tree.defaults_dir() + "/ovrad.defaults.conf",
                        tree.runtime_dir(), tree.data_dir());
  }

  InstallTree tree;
  kestrova_testing::FakeWebServer server;
};

// Each writer with the keys it means to change and the values the agent must then read.
TEST_F(OvradConfWriters, EveryWriterChangesOnlyItsOwnKeys) {
  using Expect = std::vector<std::pair<std::string, std::string>>;
  // The fake server's base URL; registration is expected to write it plus "push/" as
  // upload_address.
  const std::string push = server.url("/");
  struct Writer {
    std::string name;
    std::function<bool()> write;
    // An empty list means the writer must leave every key unchanged.
    Expect expect;   // lower-case keys of section "daemon" and their new values
  };
  const std::vector<Writer> writers = {
      {"local queue page",
       [&] {
         return load().saveValues({{"company_id", "unspecified"}, {"upload_data", "0"},
                                   {"web_server_enabled", "1"}, {"websockets_enabled", "0"},
                                   {"web_server_debug", "0"}, {"web_server_port", "8356"}});
       },
       {{"company_id", "unspecified"}, {"upload_data", "0"}, {"web_server_enabled", "1"},
        {"websockets_enabled", "0"}, {"web_server_debug", "0"}, {"web_server_port", "8356"}}},
      {"other web server page",
       [&] {
         return load().saveValues({{"company_id", "unspecified"}, {"upload_data", "1"},
                                   {"upload_address", "https://h.example/in"},
                                   {"web_server_enabled", "1"}, {"websockets_enabled", "0"}});
       },
       {{"company_id", "unspecified"}, {"upload_data", "1"}, {"upload_address", "https://h.example/in"},
        {"web_server_enabled", "1"}, {"websockets_enabled", "0"}}},
      {"registration",
       [&] {
         WebRegister reg(server.url(""), tree.config_dir());
         reg.allowPlainHttp(true);
         reg.setCredentials("u@example.com", "pw");
         // Short-circuit order: the configuration is written only if the account info was fetched.
         return reg.requestAccountInfo() && reg.writeConfig();
       },
       {{"company_id", "new-co"}, {"websockets_enabled", "1"}, {"upload_data", "1"},
        {"upload_address", push + "push/"}}},
      {"configuration push of what was read",
       [&] { return ConfigWriter().writeConfig(ConfigReader().readConfig(tree.config_dir()), tree.config_dir()); },
       {}},
      {"configuration push that changes one key",
       [&] {
         // Reads the configuration into a document, edits one name/value entry and writes the
         // whole document back.
         ConfigDocument doc = ConfigReader().readConfig(tree.config_dir());
         setNameValue(doc["ovrad.conf"], "motion_detection", "0");
         return ConfigWriter().writeConfig(doc, tree.config_dir());
       },
       {{"motion_detection", "0"}}},
  };
  // Every sample file is tried with every writer. The file is rewritten before each writer, so no
  // writer sees another's changes.
  for (const auto& doc : ovradConfDocuments()) {
    for (const Writer& w : writers) {
      const std::string where = w.name + " on " + doc.name;
      tree.write_file("etc/kestrova/ovrad.conf", doc.text);
      ASSERT_TRUE(w.write()) << where;
      const std::string after = tree.read_file("etc/kestrova/ovrad.conf");
      std::set<std::string> changed;
      for (const auto& kv : w.expect) {
        changed.insert(kv.first);
        EXPECT_EQ(daemonValue(after, kv.first), kv.second) << where << ": " << kv.first;
      }
      // changedOnly returns an empty string when the two texts differ only in the named keys, so
      // any other difference fails with the full file shown.
      EXPECT_EQ(changedOnly(doc.text, after, changed), "") << where << "\n--- after:\n" << after;
      // The agent's own configuration reads what was written.
      if (!w.expect.empty()) {
        const DaemonConfig config = load();
        for (const auto& kv : w.expect) {
          if (kv.first == "web_server_port") {
            // 8356 is the only port value any writer writes.
            EXPECT_EQ(config.web_server_port, 8356) << where;
          } else if (kv.first == "company_id") {
            EXPECT_EQ(config.company_id, kv.second) << where;
          }
        }
      }
    }
  }
}

TEST_F(OvradConfWriters, ValuesThatCannotReadBackAreRefusedAndNothingChanges) {
  // The marker-like value and the CRLF ends give refused writes something exact to preserve.
  const std::string before = "[daemon]\r\nuser_data = <<<END_OF_TEXT\r\nx = 1\r\n";
  // Each refused key or value is paired with the word the log must contain.
  const struct {
    std::string key, value, reason;
  } cases[] = {
      {"user_data", "first\nsecond", "line break"},
      {"user_data", "first\r\nEND_OF_TEXT", "line break"},
      {"user_data", std::string("a\0b", 3), "control character"},
      {"user_data", " padded", "blank"},
      {"user_data", "padded\t", "blank"},
      {"bad=key", "1", "name"},
      {"[daemon]", "1", "name"},
      {" lead", "1", "blank"},
  };
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", before);
    // Clearing the recent log lines ensures the reason found belongs to this attempt.
    ovra::OvraLog::instance().clearRecent();
    // A valid motion_detection change is sent with the bad pair. The whole save must be refused,
    // not applied in part.
    EXPECT_FALSE(load().saveValues({{"motion_detection", "0"}, {c.key, c.value}})) << c.reason;
    // The file must be byte-identical to before the attempt.
    EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), before) << c.reason;
    std::string logged;
    for (const auto& line : ovra::OvraLog::instance().recent()) logged += line.second + "\n";
    EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
  }
  // Text that merely looks like a marker is an ordinary value.
  tree.write_file("etc/kestrova/ovrad.conf", before);
  // Text that only resembles a multi-line marker is saved as an ordinary value.
  ASSERT_TRUE(load().saveValues({{"note", "<<<hello>>>"}, {"x", "<<<END_OF_TEXT"}}));
  const std::string after = tree.read_file("etc/kestrova/ovrad.conf");
  // x is updated in place, the new key note is appended at the end of the section, and CRLF ends
  // are kept.
  EXPECT_EQ(after, "[daemon]\r\nuser_data = <<<END_OF_TEXT\r\nx = <<<END_OF_TEXT\r\nnote = <<<hello>>>\r\n");
  // The value is read back literally, since multi-line values are off.
  EXPECT_EQ(load().user_data, "<<<END_OF_TEXT");
}

TEST_F(OvradConfWriters, PushRefusalsLeaveTheFile) {
  // The file includes a comment line, so an unchanged file proves comments survive a refusal.
  const std::string before = "; keep\r\n[daemon]\r\ncountry = de\r\n";
  tree.write_file("etc/kestrova/ovrad.conf", before);
  // The document holds only the ovrad.conf array, with a single entry whose value has a line
  // break.
  ConfigDocument doc(Json::objectValue);
  doc["ovrad.conf"] = Json::Value(Json::arrayValue);
  setNameValue(doc["ovrad.conf"], "user_data", "two\nlines");
  EXPECT_FALSE(ConfigWriter().writeConfig(doc, tree.config_dir()));
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), before);
  // A file the writer cannot read as the agent does is not rewritten.
  tree.write_file("etc/kestrova/ovrad.conf", std::string("[daemon]\r\na = 1\r\n\0b = 2\r\n", 22));
  // The agent cannot read this file the way it reads normal files, so the writer refuses it.
  EXPECT_FALSE(load().saveValues({{"a", "2"}}));
}

// The shipped defaults file is made from the built-in defaults, holds every key the
// agent reads from it, and loading it changes nothing.
TEST(OvradDefaults, TheShippedFileIsTheBuiltInDefaults) {
  // Opened in binary mode so the comparison below is byte for byte, including CRLF ends.
  std::ifstream in(KESTROVA_OVRAD_DEFAULTS_FILE, std::ios::binary);
  ASSERT_TRUE(in) << KESTROVA_OVRAD_DEFAULTS_FILE;
  std::stringstream shipped;
  shipped << in.rdbuf();
  // The shipped file must equal the text generated from the built-in defaults list.
  EXPECT_EQ(shipped.str(), daemonDefaultsFileText());

  AgentIni ini;
  ASSERT_TRUE(ini.loadText(shipped.str()));
  size_t listed = 0;
  for (const DaemonDefault& d : daemonDefaults()) {
    const char* value = ini.GetValue("daemon", d.key.c_str(), nullptr);
    // Keys marked Anywhere must appear with their built-in value. All other keys must be absent as
    // values and appear only in a "; key" comment line.
    if (d.source == DaemonDefault::Anywhere) {
      ASSERT_NE(value, nullptr) << d.key;
      EXPECT_EQ(std::string(value), d.value) << d.key;
      ++listed;
    } else {
      EXPECT_EQ(value, nullptr) << d.key << " is not read from the defaults file";
      EXPECT_NE(shipped.str().find("; " + d.key), std::string::npos) << d.key;
    }
  }
  // Guards against passing trivially: more than 80 keys must have been checked as values.
  EXPECT_GT(listed, 80u);

  InstallTree tree;
  // An empty main file means every value comes from the defaults file or the built-in defaults.
  tree.write_file("etc/kestrova/ovrad.conf", "");
  // This defaults file holds only a section header, so builtIn sees the built-in defaults alone.
  tree.write_file("usr/share/kestrova/config/empty.conf", "[daemon]\r\n");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", shipped.str());
  const DaemonConfig builtIn(tree.config_dir(), tree.defaults_dir() + "/empty.conf", tree.runtime_dir(),
                             tree.data_dir());
  const DaemonConfig fromFile(tree.config_dir(), tree.defaults_dir() + "/ovrad.defaults.conf",
                              tree.runtime_dir(), tree.data_dir());
  ASSERT_TRUE(builtIn.loaded);
  ASSERT_TRUE(fromFile.loaded);
  // The documents the web server sees are the same, and so are the values whose text
  // needs parsing.
  EXPECT_EQ(fromFile.gps_latitude, builtIn.gps_latitude);
  EXPECT_EQ(fromFile.gps_latitude, kGpsNotSet);
  EXPECT_FALSE(fromFile.gps_valid);
  // An exact float comparison shows "0.7" was parsed to the nearest float.
  EXPECT_EQ(fromFile.vehicle_tracking_sample_rate, 0.7f);
  EXPECT_EQ(fromFile.parked_car_max_distance_multiplier, 1.2f);
  EXPECT_EQ(fromFile.plate_groups_min_confidence, builtIn.plate_groups_min_confidence);
  EXPECT_EQ(fromFile.analysis_threads, builtIn.analysis_threads);
  EXPECT_EQ(fromFile.gpu_ids, builtIn.gpu_ids);
  EXPECT_EQ(fromFile.upload_second_tube_post_url, builtIn.upload_second_tube_post_url);
  // The path values derive from the data folder passed to DaemonConfig, not from text in the file.
  EXPECT_EQ(fromFile.ovra_data_dir, tree.data_dir());
  EXPECT_EQ(fromFile.masks_dir, tree.data_dir() + "/masks");
  EXPECT_EQ(fromFile.web_server_port, 8355);
  EXPECT_EQ(fromFile.store_plates_maxsize_gb, 12);
  EXPECT_TRUE(fromFile.auto_start_on_boot);
  EXPECT_TRUE(fromFile.tls_verify_peer);
}

// A writer killed between creating its temporary file and renaming it leaves the file;
// the next write of the same target removes it, and only it.
TEST(AtomicWrite, TheNextWriteRemovesTemporariesOfKilledWriters) {
  InstallTree tree;
  const std::string folder = tree.config_dir();
  const std::string target = folder + "/ovrad.conf";
  // Five killed writers in a row.
  for (int round = 0; round < 5; ++round) {
    // The child writes one byte to this pipe once it is inside the rename hook, so the parent
    // knows the temporary file exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // In the child, the hook runs in place of the rename. It signals the parent and then waits
      // forever, so the temporary file is never renamed. The return statement is never reached.
      setAtomicRenameHookForTesting([&](const char*, const char*) {
        const char c = 'x';
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
        return 0;
      });
      // _exit after this call skips the child's exit handlers and the inherited test state.
      writeFileAtomically(target, "half-way " + std::to_string(round));
      ::_exit(0);
    }
    char c = 0;
    // Blocks until the child is stuck in the hook, so the kill always lands between creating the
    // temporary file and renaming it.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  // A write in progress (its lock held), another target's and look-alike names stay.
  const std::string busy = folder + "/.ovrad.conf.tmp-BUSY01";
  // Holding an exclusive flock on this file makes it look like a write still in progress.
  const int busyFd = ::open(busy.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(busyFd, 0);
  ASSERT_EQ(::flock(busyFd, LOCK_EX), 0);
  tree.write_file("etc/kestrova/.other.conf.tmp-abc123", "x");
  // The suffix "toolong1" has eight characters, unlike the six of "BUSY01" and "abc123".
  tree.write_file("etc/kestrova/.ovrad.conf.tmp-toolong1", "x");
  size_t stale = 0;
  // rfind(prefix, 0) == 0 tests whether the name starts with the prefix. The three matches are the
  // last killed writer's file, BUSY01 and toolong1.
  for (const std::string& name : filesIn(folder)) stale += name.rfind(".ovrad.conf.tmp-", 0) == 0;
  // Each killed writer's successor already removed its predecessor's file: the last
  // killed writer's, the busy one and the look-alike are left.
  EXPECT_EQ(stale, 3u);

  // This write removes only the last killed writer's temporary file.
  ASSERT_TRUE(writeFileAtomically(target, "whole").ok);
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), "whole");
  // stream.d is already present in the config folder, so it appears in the listing.
  EXPECT_EQ(filesIn(folder), (std::vector<std::string>{".other.conf.tmp-abc123", ".ovrad.conf.tmp-BUSY01",
                                                       ".ovrad.conf.tmp-toolong1", "ovrad.conf",
                                                       "stream.d"}));
  ::close(busyFd);
}

// A staged write changes nothing visible until it is committed, and leaves nothing behind
// when it is dropped; a staged removal takes the name only on commit (a link there goes
// itself, never what it leads to).
TEST(AtomicWrite, StagedWritesLandOnlyWhenCommitted) {
  InstallTree tree;
  const std::string folder = tree.config_dir();
  tree.write_file("etc/kestrova/kept.png", "old");
  tree.write_file("etc/kestrova/gone.shapes", "old shapes");
  tree.write_file("etc/kestrova/elsewhere", "not to be touched");
  // link.shapes is a symbolic link to elsewhere, so the test can check that removing the link
  // spares its target.
  ASSERT_EQ(::symlink((folder + "/elsewhere").c_str(), (folder + "/link.shapes").c_str()), 0);
  // A snapshot of the folder, to show that dropped staged writes leave nothing behind.
  const std::vector<std::string> before = filesIn(folder);
  {
    // Both staged objects are destroyed uncommitted at the end of this block.
    StagedFileWrite dropped;
    ASSERT_TRUE(dropped.prepare(folder + "/kept.png", "new").ok);
    StagedFileWrite removal;
    ASSERT_TRUE(removal.prepareRemoval(folder + "/gone.shapes").ok);
    // Before commit, both the write and the removal are invisible.
    EXPECT_EQ(tree.read_file("etc/kestrova/kept.png"), "old");
    EXPECT_EQ(tree.read_file("etc/kestrova/gone.shapes"), "old shapes");
  }
  EXPECT_EQ(filesIn(folder), before) << "dropped writes leave no file";

  StagedFileWrite write, removal, linkRemoval, missing;
  ASSERT_TRUE(write.prepare(folder + "/kept.png", "new").ok);
  ASSERT_TRUE(removal.prepareRemoval(folder + "/gone.shapes").ok);
  ASSERT_TRUE(linkRemoval.prepareRemoval(folder + "/link.shapes").ok);
  // Staging the removal of a name that does not exist still succeeds.
  ASSERT_TRUE(missing.prepareRemoval(folder + "/never.shapes").ok);
  EXPECT_TRUE(write.commit().ok);
  EXPECT_TRUE(removal.commit().ok);
  EXPECT_TRUE(linkRemoval.commit().ok);
  EXPECT_TRUE(missing.commit().ok) << "a missing name counts as removed";
  EXPECT_EQ(tree.read_file("etc/kestrova/kept.png"), "new");
  EXPECT_EQ(tree.read_file("etc/kestrova/elsewhere"), "not to be touched");
  // gone.shapes and link.shapes are gone, and kept.png holds its new content.
  EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"elsewhere", "kept.png", "stream.d"}));

  // A folder that is not there is told at once, for a write and a removal alike.
  StagedFileWrite nowhere;
  // A missing folder fails during preparation with ENOENT, not later at commit.
  const AtomicWriteResult refused = nowhere.prepareRemoval(folder + "/missing/x.shapes");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, ENOENT);
  EXPECT_EQ(nowhere.prepare(folder + "/missing/x.png", "x").error, ENOENT);
  // Both preparations failed, so commit has nothing to apply and reports failure.
  EXPECT_FALSE(nowhere.commit().ok) << "nothing prepared";
}

}  // namespace
