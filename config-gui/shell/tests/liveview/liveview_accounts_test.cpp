// Root's live view when the helper that decodes its frames cannot work: the view says why
// and what to do instead of playing black, and the helper's absence is logged once, not
// looked for again with every frame. Runs as the accounts of an install in a private
// mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <QImage>
#include <QTimer>
#include <QSignalSpy>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "agent/work/agent_work.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "liveview/backgroundservice.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/jpeg.h"
#include "platepictures.h"
#include "qovrapicturelabel.h"
#include "sharedimage.h"

namespace {

using kestrova_testing::kDaemon;
using kestrova_testing::kSharedGroup;

class RootsLiveView : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    // An install whose helper went missing.
    ASSERT_EQ(unlink(tree.install_program("ovrawork").c_str()), 0);
    ASSERT_NO_THROW(tree.open_to_accounts());
    ASSERT_EQ(chown(tree.data_dir().c_str(), kDaemon.uid, kSharedGroup), 0);
    ASSERT_EQ(chmod(tree.data_dir().c_str(), 03770), 0);
    kestrova_testing::qt_app();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
    label = std::make_unique<QOvraPictureLabel>();
    label->resize(800, 450);
    label->setReady(true);
  }
  void TearDown() override {
    label.reset();
    delete BackgroundService::instance();
  }

  // White pixels of the picture shown: the text of a notice on black.
  int whitePixels() const {
    const QImage& shown = label->picture();
    int white = 0;
    for (int y = 0; y < shown.height(); y += 2) {
      for (int x = 0; x < shown.width(); x += 2) white += shown.pixelColor(x, y).lightness() > 200;
    }
    return white;
  }

  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir home;
  std::unique_ptr<QOvraPictureLabel> label;
};

}  // namespace

TEST(LiveViewAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("RootsLiveView.DISABLED_*", 3, 200000);
}

// A helper that starts (it says it is ready) but ends at every job: the view says so in
// place of the picture, the failure is logged once, and frames that keep coming do not
// start a helper each (the view's frame count does not move).
TEST_F(RootsLiveView, DISABLED_AHelperThatFailsAtItsJobIsSaidOnceAndRested) {
  const std::string starts = tree.path("starts");
  const std::string quitting = tree.install_program("quitting_work");
  tree.write_file("bin/ovrawork", "#!/bin/sh\necho started >> " + starts + "\nexec " + quitting + "\n", 0755);
  const int fd = ::open(starts.c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  ::close(fd);
  ASSERT_TRUE(agentwork::handedToHelper());
  ovra::OvraLog::instance().clearRecent();
  QSignalSpy failed(label.get(), &QOvraPictureLabel::failureShownChanged);
  VideoInfo frame;
  frame.valid = true;
  frame.cameraId = "cam_1";
  frame.jpeg = kestrova_testing::plain_jpeg(QSize(320, 180));
  // Frames keep coming, as from a camera at 20 frames a second, until the view says why.
  ASSERT_TRUE(kestrova_testing::wait_for(
      [&] {
        label->renderFrame(frame, DisplayParams());
        return label->showsFailure();
      },
      30000));
  for (int i = 0; i < 20; ++i) {
    label->renderFrame(frame, DisplayParams());
    kestrova_testing::wait_for([&] { return label->decoderIdle(); }, 5000);
  }
  EXPECT_TRUE(label->showsFailure());
  EXPECT_GE(failed.count(), 1);
  EXPECT_TRUE(failed.at(0).at(0).toBool());
  EXPECT_EQ(label->framesShown(), 0u) << "no frame claims to be shown";
  EXPECT_GT(whitePixels(), 100) << "the view says why";
  const std::string failure = agentwork::helperFailure();
  EXPECT_NE(failure.find("failed at its work"), std::string::npos) << failure;
  EXPECT_NE(failure.find("reinstall the package"), std::string::npos) << failure;
  EXPECT_EQ(label->accessibleDescription().toStdString().find("failed at its work"), std::string::npos)
      << "a picture, not a refusal of the live view's files";
  size_t said = 0;
  for (const auto& line : ovra::OvraLog::instance().recent()) said += line.second.find("failed at its work") != std::string::npos;
  EXPECT_EQ(said, 1u) << "logged once";
  // Rested between starts: not one for each of the frames.
  std::string started;
  {
    FILE* f = std::fopen(starts.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (f != nullptr && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) started.append(buffer, n);
    if (f != nullptr) std::fclose(f);
  }
  const auto count = std::count(started.begin(), started.end(), '\n');
  EXPECT_GE(count, 1);
  EXPECT_LE(count, 4) << "starts for 20 and more frames";
  EXPECT_FALSE(kestrova_testing::save_screenshot(label.get(), "liveview-root-helper-fails-at-its-job").empty());
}

TEST_F(RootsLiveView, DISABLED_WithoutItsHelperTheViewSaysWhyInsteadOfPlayingBlack) {
  ASSERT_TRUE(agentwork::handedToHelper()) << "the frames are the helper's to decode";
  ovra::OvraLog::instance().clearRecent();
  QImage grey(320, 180, QImage::Format_RGB888);
  grey.fill(QColor(100, 100, 100));
  VideoInfo frame;
  frame.valid = true;
  frame.cameraId = "cam_1";
  frame.jpeg = kestrova_testing::jpeg_of(grey, 90);
  for (int i = 0; i < 20; ++i) label->renderFrame(frame, DisplayParams());
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return label->decoderIdle() && whitePixels() > 100; }, 20000))
      << "white pixels " << whitePixels();
  EXPECT_EQ(label->framesShown(), 0u) << "no frame claims to be shown";
  EXPECT_NE(agentwork::helperFailure().find("reinstall the package"), std::string::npos) << agentwork::helperFailure();
  size_t said = 0;
  for (const auto& line : ovra::OvraLog::instance().recent()) said += line.second.find("is missing") != std::string::npos;
  EXPECT_EQ(said, 1u);
  EXPECT_FALSE(kestrova_testing::save_screenshot(label.get(), "liveview-root-without-helper").empty());
}

// Run as root, the recent plates' pictures are decoded by the helper at the size the rows
// show them: large and hostile ones leave the window's thread answering, a picture the
// bounds refuse marks its row, and the pictures are the user's (the same sizes).
TEST_F(RootsLiveView, DISABLED_PlatePicturesAreDecodedByTheHelperOffTheWindowsThread) {
  tree.install_program("ovrawork");
  ASSERT_TRUE(agentwork::handedToHelper());
  // After the tests before, the helper may still rest: its first job is waited for.
  const QByteArray good = kestrova_testing::plain_jpeg(QSize(160, 48));
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return !decodeShown(good, [](QSize s) { return s; }).isNull(); }, 70000))
      << agentwork::helperFailure();
  cv::Mat flat(8192, 8192, CV_8UC3, cv::Scalar(60, 140, 200));
  std::vector<unsigned char> encoded;
  ASSERT_TRUE(ovrasupport::FastJpegEncoder().encode(flat, 90, encoded));
  flat.release();
  const QByteArray large(reinterpret_cast<const char*>(encoded.data()), static_cast<int>(encoded.size()));
  const std::vector<unsigned char> small(good.begin(), good.end());
  const std::vector<unsigned char> claiming = kestrova_testing::jpegClaiming(small, 9000, 9000);
  const QByteArray hostile(reinterpret_cast<const char*>(claiming.data()), static_cast<int>(claiming.size()));

  std::map<QString, PlatePictures::Picture> got;
  PlatePictures loader(nullptr, [](const QString&) { return true; });
  QObject::connect(&loader, &PlatePictures::pictureReady,
                   [&](const PlatePictures::Picture& picture) { got[picture.key] = picture; });
  bool answeredWhileDecoding = false;
  QTimer::singleShot(0, [&] { answeredWhileDecoding = !loader.idle(); });
  for (int i = 0; i < 13; ++i) loader.load({QString("large %1").arg(i), large, QByteArray(), 1.0});
  loader.load({"hostile", hostile, QByteArray(), 1.0});
  loader.load({"vehicle", QByteArray(), kestrova_testing::plain_jpeg(QSize(400, 300)), 1.0});
  bool finished = false;
  const int stall = kestrova_testing::longest_stall_ms([&] { return loader.idle(); }, 180000, &finished);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(answeredWhileDecoding);
  std::printf("Root: longest stall of the window's thread while 13 rows of 8192 x 8192 pictures decoded: %d ms\n",
              stall);
  ASSERT_EQ(got.size(), 15u);
  for (int i = 0; i < 13; ++i) {
    const PlatePictures::Picture& picture = got[QString("large %1").arg(i)];
    EXPECT_TRUE(picture.refused.isEmpty()) << picture.refused.toStdString();
    EXPECT_EQ(picture.icon.availableSizes().value(0), QSize(200, 80));
  }
  EXPECT_TRUE(got["hostile"].icon.isNull());
  EXPECT_FALSE(got["hostile"].refused.isEmpty());
  EXPECT_EQ(got["vehicle"].icon.availableSizes().value(0), QSize(106, 80));
  EXPECT_EQ(agentwork::helperFailure(), "");
}
