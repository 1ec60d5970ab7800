// The About window from a branding file: title, logo, description, the engine version
// followed by a blank, and the copyright line with every "<current year>" replaced;
// the texts stay those of the first showing for the rest of the run.
#include <gtest/gtest.h>

#include <QDate>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "about.h"
#include "kestrova/ovra.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"

namespace {

QString label(const char* name) { return About::instance()->findChild<QLabel*>(name)->text(); }

TEST(About, TextsFromTheBrandingFileFixedAtTheFirstShowing) {
  kestrova_testing::qt_app();
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  kestrova_testing::InstallTree tree;
  QImage logo(120, 48, QImage::Format_RGB32);
  logo.fill(QColor(30, 90, 160));
  const std::string logoPath = tree.path("usr/share/kestrova/brand-logo.png");
  ASSERT_TRUE(logo.save(QString::fromStdString(logoPath)));
  tree.write_file("etc/kestrova/ovradconfig.conf",
                  "product_name = Brandé\r\n"
                  "logo = " + logoPath + "\r\n"
                  "about_text = Brandé reads number plates from your cameras.\r\n"
                  "copyright_text = © <current year> Brand Ltd. 2010-<current year>, <Current Year>\r\n");

  const QString year = QString::number(QDate::currentDate().year());
  About* about = About::instance();
  about->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
  EXPECT_EQ(about->windowTitle(), "Brandé");
  EXPECT_EQ(about->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(label("labelAbout"), "Brandé reads number plates from your cameras.");
  EXPECT_EQ(label("labelCopyright"), "© " + year + " Brand Ltd. 2010-" + year + ", <Current Year>");
  EXPECT_EQ(label("labelVersion"), QString::fromStdString(ovra::Ovra::getVersion()) + " ");
  EXPECT_FALSE(QString::fromStdString(ovra::Ovra::getVersion()).isEmpty());
  // The logo is the group's file: it is read off the window's thread and shows when read.
  QLabel* logoLabel = about->findChild<QLabel*>("labelLogo");
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return logoLabel->pixmap(Qt::ReturnByValue).size() == QSize(120, 48); },
                                         10000));
  EXPECT_EQ(logoLabel->pixmap(Qt::ReturnByValue).toImage().pixelColor(60, 24), QColor(30, 90, 160));
  kestrova_testing::save_screenshot(about, "about");

  QTest::mouseClick(about->findChild<QPushButton*>("pushButtonClose"), Qt::LeftButton);
  EXPECT_FALSE(about->isVisible());

  // A changed branding file does not reach the window already made.
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Other\r\nabout_text = Other\r\n");
  About::instance()->show();
  EXPECT_EQ(About::instance(), about);
  EXPECT_EQ(about->windowTitle(), "Brandé");
  EXPECT_EQ(label("labelAbout"), "Brandé reads number plates from your cameras.");
  about->close();
}

}  // namespace
