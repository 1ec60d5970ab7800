// The About window without a branding file: the built-in product name and description,
// an empty copyright line, and no logo image when the logo cannot be loaded.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>

#include "about.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"

namespace {

TEST(About, BuiltInTexts) {
  kestrova_testing::qt_app();
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  kestrova_testing::InstallTree tree;
  About* about = About::instance();
  EXPECT_EQ(about->windowTitle(), "Kestrova");
  EXPECT_TRUE(about->findChild<QLabel*>("labelAbout")->text().startsWith("Kestrova"));
  EXPECT_EQ(about->findChild<QLabel*>("labelCopyright")->text(), "");
  EXPECT_TRUE(about->findChild<QLabel*>("labelVersion")->text().endsWith(" "));
}

}  // namespace
