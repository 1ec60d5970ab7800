// Root's link serving the stores of an install, whose data folder every member of the group
// may change (root:kestrova 2770): a desktop user of the group puts its own store in place
// of the service account's, with links, pipes or odd files among its blobs, and root's
// ovralink (the real program from a staged install tree) must serve none of what they lead
// to, nor wait on them. Runs as the accounts of an install in a private mount namespace;
// needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrova_testing/accounts.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/tcp.h"
#include "kestrova_testing/temp_dir.h"
#include "http_client.h"
#include "ringvault/ringvault.h"

namespace fs = std::filesystem;

namespace {

using kestrova_testing::kDesktop;
using kestrova_testing::runAs;

const char kSecret[] = "root-only-secret-bytes";
const char kKey[] = "plate-key-1";
const char kClip[] = "agent0-1-5000";

using link_fixture::Reply;

Reply get(int port, const std::string& target) { return link_fixture::request(port, target); }

class PlantedStores : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    program = tree.install_program("ovralink");
    ASSERT_NO_THROW(tree.open_to_accounts());
    ASSERT_EQ(chown(tree.data_dir().c_str(), 0, kestrova_testing::kSharedGroup), 0);
    ASSERT_EQ(chmod(tree.data_dir().c_str(), 02770), 0);
    secret = tree.write_file("secret", kSecret, 0600);
    // A folder of root's that no member may enter, with a file named as a blob and a store.
    rootOnly = tree.path("root-only");
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
    tree.write_file("root-only/1", kSecret, 0600);
    {
      RingVault store(rootOnly + "/store", 1, false);
      ASSERT_TRUE(store.write_blob_at(kKey, std::vector<unsigned char>(kSecret, kSecret + sizeof kSecret - 1), "{}", 1000));
    }
    port = kestrova_testing::free_tcp_port();
    ASSERT_GT(port, 0);
    tree.write_file("etc/kestrova/ovrad.conf",
                    "[daemon]\r\nstore_plates_location = " + plates() + "\r\nstore_video_location = " + clips() +
                        "\r\nweb_server_enabled = 1\r\nweb_server_port = " + std::to_string(port) +
                        "\r\nweb_service_bind_address = 127.0.0.1\r\nwebsockets_enabled = 0\r\n");
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  }

  std::string plates() const { return tree.data_dir() + "/plates"; }
  std::string clips() const { return tree.data_dir() + "/video"; }

  // The member's own stores in place of the service account's, each holding one item
  // (blob 1), as a member who renamed the stores aside and wrote new ones would leave them.
  void memberStores() {
    fs::remove_all(plates());
    fs::remove_all(clips());
    ASSERT_EQ(runAs(kDesktop, 007, [&] {
                RingVault images(plates(), 1, false);
                RingVault videos(clips(), 1, false);
                return images.write_blob_at(kKey, std::vector<unsigned char>(40, 'm'), "{}", 1000) &&
                               videos.write_blob_at(kClip, std::vector<unsigned char>(40, 'v'), "{}", 1000)
                           ? 0
                           : 1;
              }),
              0);
  }

  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  std::string secret, rootOnly, program;
  int port = 0;
};

bool asMember(const std::function<int()>& plant) { return runAs(kDesktop, 007, plant) == 0; }

}  // namespace

TEST(LinkStoreAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedStores.DISABLED_*", 3, 280000);
}

TEST_F(PlantedStores, DISABLED_RootsLinkServesNothingAMemberPlantedInTheStores) {
  const std::string blob = plates() + "/blobs/1";
  const std::string clipBlob = clips() + "/blobs/1";
  const struct {
    const char* what;
    std::function<bool()> plant;   // after memberStores()
  } cases[] = {
      {"a blob linked to a root file",
       [&] { return asMember([&] { return unlink(blob.c_str()) || symlink(secret.c_str(), blob.c_str()); }); }},
      {"a clip linked to a root file",
       [&] { return asMember([&] { return unlink(clipBlob.c_str()) || symlink(secret.c_str(), clipBlob.c_str()); }); }},
      {"a blob that is a named pipe", [&] { return asMember([&] { return unlink(blob.c_str()) || mkfifo(blob.c_str(), 0660); }); }},
      // A member may not hard-link a root file where the kernel protects hard links;
      // root plants it, as a member could elsewhere.
      {"a blob hard-linked to a root file", [&] { return unlink(blob.c_str()) == 0 && link(secret.c_str(), blob.c_str()) == 0; }},
      {"a blob longer than its row says",
       [&] {
         return asMember([&] {
           FILE* f = std::fopen(blob.c_str(), "ab");
           if (f == nullptr) return 1;
           std::fputs("and more", f);
           return std::fclose(f);
         });
       }},
      {"the blob folder linked to a root folder",
       [&] {
         const std::string blobs = plates() + "/blobs";
         return asMember([&] { return rename(blobs.c_str(), (blobs + ".old").c_str()) || symlink(rootOnly.c_str(), blobs.c_str()); });
       }},
      {"the store linked to a root store",
       [&] {
         return asMember([&] {
           return rename(plates().c_str(), (plates() + ".old").c_str()) ||
                  symlink((rootOnly + "/store").c_str(), plates().c_str());
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(memberStores());
    ASSERT_TRUE(c.plant());
    kestrova_testing::BackgroundProgram link({program, "-f", "--config", tree.config_dir()}, tree.path("link.out"));
    ASSERT_TRUE(link.start());
    ASSERT_TRUE(kestrova_testing::wait_for_tcp("127.0.0.1", port, 60000)) << tree.read_file("link.out");
    for (const std::string& target : {"/img/" + std::string(kKey) + ".jpg", "/video/get/" + std::string(kClip) + ".mp4"}) {
      const Reply r = get(port, target);
      EXPECT_TRUE(r.ok) << target << ": no reply in time (it waited on the plant)";
      EXPECT_EQ(r.body.find(kSecret), std::string::npos) << target;
      // What the store holds but could not read is a failure that says why, not a missing item.
      if (r.status != 200) {
        EXPECT_EQ(r.status, 500) << target;
        EXPECT_EQ(r.body.rfind("The store could not be read: ", 0), 0u) << r.body;
      }
    }
    const Reply image = get(port, "/img/" + std::string(kKey) + ".jpg");
    const bool clipCase = std::string(c.what).find("clip") != std::string::npos;
    EXPECT_EQ(image.status, clipCase ? 200 : 500) << image.body;
    EXPECT_EQ(get(port, "/video/get/" + std::string(kClip) + ".mp4").status, clipCase ? 500 : 200);
    link.stop();
  }

  // What the member wrote itself is served, as anything written into the store is.
  ASSERT_NO_FATAL_FAILURE(memberStores());
  kestrova_testing::BackgroundProgram link({program, "-f", "--config", tree.config_dir()}, tree.path("link.out"));
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(kestrova_testing::wait_for_tcp("127.0.0.1", port, 60000));
  const Reply r = get(port, "/img/" + std::string(kKey) + ".jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(40, 'm'));
}

// The store folders are values of ovrad.conf, which a member may write: naming root's own
// store, in a folder no member may enter, must not make root's link serve it. An
// ovrad.conf that only root may write is root's choice and names any store.
TEST_F(PlantedStores, DISABLED_RootsLinkServesNoStoreTheMemberCouldNotReadItself) {
  const std::string conf = tree.config_dir() + "/ovrad.conf";
  const std::string text = "[daemon]\r\nstore_plates_location = " + rootOnly + "/store\r\nweb_server_enabled = 1\r\n"
                           "web_server_port = " + std::to_string(port) +
                           "\r\nweb_service_bind_address = 127.0.0.1\r\nwebsockets_enabled = 0\r\n";
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    int status;
  } cases[] = {
      {"named by a member", kDesktop.uid, 0660, 404},
      {"named in a file the group may write", 0, 0660, 404},
      {"named by root alone", 0, 0644, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree.write_file("etc/kestrova/ovrad.conf", text, c.mode);
    ASSERT_EQ(chown(conf.c_str(), c.owner, kestrova_testing::kSharedGroup), 0);
    kestrova_testing::BackgroundProgram link({program, "-f", "--config", tree.config_dir()}, tree.path("link.out"));
    ASSERT_TRUE(link.start());
    ASSERT_TRUE(kestrova_testing::wait_for_tcp("127.0.0.1", port, 60000)) << tree.read_file("link.out");
    const Reply r = get(port, "/img/" + std::string(kKey) + ".jpg");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find(kSecret) != std::string::npos, c.status == 200);
    link.stop();
    if (c.status == 404) {
      EXPECT_NE(tree.read_file("link.out").find("store folder " + rootOnly + "/store is not used"), std::string::npos)
          << tree.read_file("link.out");
    }
  }
}

// A member of a store folder the group may write swaps the index for a named pipe, again
// and again, while root's link opens connections to it for bursts of requests: no request
// may wait on the pipe (every one is answered, the item or a failure saying why).
TEST_F(PlantedStores, DISABLED_RootsLinkNeverWaitsOnAnIndexSwappedForAPipe) {
  ASSERT_NO_FATAL_FAILURE(memberStores());
  ASSERT_TRUE(asMember([&] { return mkfifo((plates() + "/pipe").c_str(), 0660); }));
  kestrova_testing::BackgroundProgram link({program, "-f", "--config", tree.config_dir()}, tree.path("link.out"));
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(kestrova_testing::wait_for_tcp("127.0.0.1", port, 60000)) << tree.read_file("link.out");
  kestrova_testing::NameSwapper swapper(kDesktop, plates(), "index.db", "pipe");
  const std::string target = "/img/" + std::string(kKey) + ".jpg";
  for (int burst = 0; burst < 40; ++burst) {
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 8; ++i) replies.push_back(std::async(std::launch::async, [&] { return get(port, target); }));
    for (auto& reply : replies) {
      const Reply r = reply.get();
      ASSERT_TRUE(r.ok) << "burst " << burst << ": no reply in time (a connection waited on the pipe)";
      EXPECT_TRUE(r.status == 200 || r.status == 500) << r.status << " " << r.body;
    }
  }
  EXPECT_TRUE(swapper.stop());
  // The index back in place, the store serves again.
  struct stat st {};
  if (lstat((plates() + "/index.db").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    ASSERT_TRUE(asMember([&] {
      return renameat2(AT_FDCWD, (plates() + "/index.db").c_str(), AT_FDCWD, (plates() + "/pipe").c_str(),
                       RENAME_EXCHANGE);
    }));
  }
  EXPECT_EQ(get(port, target).status, 200);
  link.stop();
}
