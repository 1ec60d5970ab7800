// Root recording clips into a clip store whose folder every member of the group may
// change, as an install shares it (root:kestrova 2770): a desktop user of the group keeps
// putting a link to a root file under the clip's temporary name while root writes and reads
// it back. Root must neither write through the link nor store what it leads to. Runs as the
// accounts of an install in a private mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <ringvault/ringvault.h>

#include "clip_checks.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/process.h"
#include "recording_manager.h"
#include "recording_test_support.h"
#include "stream_test_support.h"
#include "video_writer_impl.h"

namespace {

using kestrova_testing::kDesktop;
using recording_test::TempDir;

constexpr int64_t kStart = 1700000000000LL;
const char kSecret[] = "root-only-secret-bytes";

class RecordingBesideAMember : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    store = dir / "clips";
    ASSERT_EQ(mkdir(store.c_str(), 02770), 0);
    ASSERT_EQ(chown(store.c_str(), 0, kestrova_testing::kSharedGroup), 0);
    ASSERT_EQ(chmod(store.c_str(), 02770), 0);
    secret = dir / "secret";
    recording_test::write_file(secret, recording_test::Bytes(kSecret, kSecret + sizeof kSecret - 1));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    stopFile = dir / "stop";
  }

  TempDir dir;
  TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  std::string store, secret, stopFile;
};

}  // namespace

TEST(RecordingAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("RecordingBesideAMember.DISABLED_*", 1, 170000);
}

TEST_F(RecordingBesideAMember, DISABLED_AMemberLinkingTheTemporaryNameGetsNothing) {
  // The member keeps renaming a fresh link to the root file over the temporary name.
  const std::string temp = store + "/7.inprogress";
  const pid_t member = fork();
  if (member == 0) {
    _exit(kestrova_testing::runAs(
        kDesktop, 007,
        [&] {
          const std::string plant = store + "/.plant";
          for (long n = 0; access(stopFile.c_str(), F_OK) != 0; ++n) {
            unlink(plant.c_str());
            if (symlink(secret.c_str(), plant.c_str()) != 0 || rename(plant.c_str(), temp.c_str()) != 0) return 1;
          }
          return 0;
        },
        150000));
  }
  ovra::RecordingManager::instance().configure("agent", true, 1, store);
  {
    stream_test::TestClock clock(kStart);
    const recording_test::EncodedStream stream = recording_test::encode_h264(160, 120, 200, 10, 10);
    ovra::VideoWriterImpl writer;
    writer.set_camera_id(7);
    // A clip for every 20 frames: the gate opens for 10 of them.
    for (int i = 0; i < 200; ++i) {
      ovrasupport::set_test_clock(kStart + int64_t(i) * 100);
      writer.set_frame_size(stream.width, stream.height);
      writer.set_recording_gate(i % 20 < 10);
      writer.add_packet(stream.access_units[i].data(), stream.access_units[i].size());
    }
  }
  recording_test::write_file(stopFile, {});
  EXPECT_EQ(kestrova_testing::wait_bounded(member, 30000), 0) << "the member could not keep planting";
  ovra::RecordingManager::instance().configure("", false, 0, "");

  EXPECT_EQ(recording_test::read_file(secret), recording_test::Bytes(kSecret, kSecret + sizeof kSecret - 1))
      << "root wrote through the link";
  struct stat st {};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Every clip is stored, each a whole MP4 that root wrote, never the root file.
  const std::vector<recording_test::StoredClip> clips = recording_test::stored_clips(store, dir.path());
  EXPECT_EQ(clips.size(), 10u);
  for (const recording_test::StoredClip& clip : clips) {
    SCOPED_TRACE(clip.key);
    const recording_test::Bytes bytes = recording_test::read_file(clip.file);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find(kSecret), std::string::npos);
    const recording_test::Probe probe = recording_test::ffprobe(clip.file);
    EXPECT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.codec_name, "h264");
  }
}
