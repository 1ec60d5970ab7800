// The engine's configuration file lives in the configuration folder, which every member of
// the group may write (root:kestrova 2770): an engine made by root (a root-run configuration
// program, a camera test) neither reads a root-only file through a member's link or hard
// link, nor waits on a member's pipe. Runs as the accounts of an install in a private mount
// namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "kestrova/ovra.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::kDesktop;
using kestrova_testing::kSharedGroup;
using kestrova_testing::asMember;
using kestrova_testing::runAs;

class PlantedEngineFile : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    config = dir.mkdir("etc");
    ASSERT_EQ(chown(config.c_str(), 0, kSharedGroup), 0);
    ASSERT_EQ(chmod(config.c_str(), 02770), 0);
    runtime = dir.mkdir("runtime_data");
    // Root's own settings, which a member may not read: if the engine read them, it would
    // find nothing.
    const std::string secret = dir.mkdir("secret");
    ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
    rootFile = dir.write("secret/root.conf", "mode = nothing\n");
    ASSERT_EQ(chmod(rootFile.c_str(), 0600), 0);
  }

  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::TempDir dir;
  std::string config, runtime, rootFile;
};

}  // namespace

TEST(EngineAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedEngineFile.DISABLED_*", 1, 120000);
}

TEST_F(PlantedEngineFile, DISABLED_RootsEngineRefusesWhatAMemberPlanted) {
  const std::string conf = config + "/kestrova.conf";
  const struct {
    const char* what;
    std::function<bool()> plant;
  } plants[] = {
      {"link to a root file", [&] { return asMember([&] { return symlink(rootFile.c_str(), conf.c_str()); }); }},
      // A member may not hard-link a root file where the kernel protects hard links; root
      // plants it, as a member could elsewhere.
      {"hard link to a root file", [&] { return link(rootFile.c_str(), conf.c_str()) == 0; }},
      {"named pipe", [&] { return asMember([&] { return mkfifo(conf.c_str(), 0660); }); }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(p.plant());
    const auto started = std::chrono::steady_clock::now();
    ovra::Ovra engine("us", conf, runtime);
    EXPECT_FALSE(engine.isLoaded());
    EXPECT_EQ(engine.getLoadError(), "cannot read the engine configuration file \"" + conf + "\"");
    ovra::VehicleClassifier classifier(conf, runtime);
    EXPECT_FALSE(classifier.isLoaded());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "it waited on the plant";
    ASSERT_EQ(unlink(conf.c_str()), 0);
  }
  // The member's own file is the group's configuration and is read.
  ASSERT_TRUE(asMember([&] {
    FILE* f = std::fopen(conf.c_str(), "w");
    return f != nullptr && std::fputs("max_plates = 3\n", f) >= 0 && std::fclose(f) == 0 ? 0 : 1;
  }));
  EXPECT_TRUE(ovra::Ovra("us", conf, runtime).isLoaded());
}
