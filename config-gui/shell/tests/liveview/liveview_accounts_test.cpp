// Root's live view when the helper that decodes its frames cannot work: the view says why
// and what to do instead of playing black, and the helper's absence is logged once, not
// looked for again with every frame. Runs as the accounts of an install in a private
// mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QImage>

#include <memory>
#include <string>

#include "agent/work/agent_work.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "liveview/backgroundservice.h"
#include "ovralog/ovralog.h"
#include "qovrapicturelabel.h"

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
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("RootsLiveView.DISABLED_*", 1, 100000);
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
