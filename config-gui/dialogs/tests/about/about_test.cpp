// The About window from a branding file: title, logo, description, the engine version
// followed by a blank, and the copyright line with every "<current year>" replaced;
// the texts stay those of the first showing for the rest of the run.
#include <gtest/gtest.h>

#include <QDate>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSizeF>
#include <QTemporaryDir>
#include <QTest>

#include "about.h"
#include "appsettings.h"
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
  // Fine lines on the left, to see in the screenshots whether the logo is sharp.
  for (int x = 2; x < 30; x += 6) {
    for (int y = 4; y < 44; ++y) logo.setPixelColor(x, y, Qt::white);
  }
  const std::string logoPath = tree.path("usr/share/kestrova/brand-logo.png");
  ASSERT_TRUE(logo.save(QString::fromStdString(logoPath)));
  tree.write_file("etc/kestrova/ovradconfig.conf",
                  "product_name = Brandé\r\n"
                  "logo = " + logoPath + "\r\n"
                  "about_text = Brandé reads number plates from your cameras.\r\n"
                  "copyright_text = © <current year> Brand Ltd. 2010-<current year>, <Current Year>\r\n");

  // As the program loads it, off the window's thread, before its windows are made.
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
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
  // It keeps its own size on the window and is made at the device pixels that covers
  // (at scale 2, 240 x 96), never enlarged by the screen.
  const qreal ratio = logoLabel->devicePixelRatioF();
  const QSize pixels = (QSizeF(120, 48) * ratio).toSize();
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return logoLabel->pixmap(Qt::ReturnByValue).size() == pixels; }, 10000))
      << "ratio " << ratio << ": " << logoLabel->pixmap(Qt::ReturnByValue).width() << " x "
      << logoLabel->pixmap(Qt::ReturnByValue).height();
  EXPECT_EQ(logoLabel->pixmap(Qt::ReturnByValue).devicePixelRatio(), ratio);
  EXPECT_EQ(logoLabel->pixmap(Qt::ReturnByValue).toImage().pixelColor(pixels.width() / 2, pixels.height() / 2),
            QColor(30, 90, 160));
  const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
  kestrova_testing::save_screenshot(about, scale.isEmpty() ? std::string("about") : "about-scale-" + scale.toStdString());

  QTest::mouseClick(about->findChild<QPushButton*>("pushButtonClose"), Qt::LeftButton);
  EXPECT_FALSE(about->isVisible());

  // A changed branding file does not reach the window already made.
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Other\r\nabout_text = Other\r\n");
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  About::instance()->show();
  EXPECT_EQ(About::instance(), about);
  EXPECT_EQ(about->windowTitle(), "Brandé");
  EXPECT_EQ(label("labelAbout"), "Brandé reads number plates from your cameras.");
  about->close();
}

}  // namespace
