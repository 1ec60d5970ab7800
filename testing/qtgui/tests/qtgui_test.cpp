// The window-test helpers: boxes are answered with the asked button and recorded,
// opened URLs and Qt messages are captured, screenshots land in the artifacts folder.
#include <gtest/gtest.h>

#include <QDebug>
#include <QDesktopServices>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QThread>
#include <QTimer>

#include "kestrova_testing/qtgui.h"

namespace {

using kestrova_testing::ModalAnswerer;

TEST(QtGuiHelpers, ModalBoxesAreAnsweredWithTheChosenButtonAndRecorded) {
  kestrova_testing::qt_app();
  const struct {
    QMessageBox::StandardButtons offered;
    QMessageBox::StandardButton answer;
    int expected;
  } cases[] = {
      {QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes, QMessageBox::Yes},
      {QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel, QMessageBox::Cancel},
      {QMessageBox::Ok | QMessageBox::Close, QMessageBox::Close, QMessageBox::Close},
      // An answer the box does not offer falls back to its escape button.
      {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::Ok},
  };
  for (const auto& c : cases) {
    ModalAnswerer answerer(c.answer);
    QMessageBox box(QMessageBox::Question, "Title", "Proceed?", c.offered);
    EXPECT_EQ(box.exec(), c.expected);
    ASSERT_EQ(answerer.count(), 1);
    EXPECT_EQ(answerer.titles().front(), "Title");
    EXPECT_EQ(answerer.texts().front(), "Proceed?");
    EXPECT_EQ(answerer.buttons().front(), c.offered);
  }
}

TEST(QtGuiHelpers, OpenedUrlsAreCapturedAndScreenshotsWritten) {
  kestrova_testing::qt_app();
  {
    kestrova_testing::UrlCapture capture;
    EXPECT_TRUE(QDesktopServices::openUrl(QUrl("https://example.invalid:8443/a")));
    ASSERT_EQ(capture.urls().size(), 1);
    EXPECT_EQ(capture.urls().front().port(), 8443);
  }
  QLabel label("shot");
  label.resize(120, 40);
  const std::string path = kestrova_testing::save_screenshot(&label, "qtgui-helper-label");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(QImage(QString::fromStdString(path)).size(), QSize(120, 40));
}

TEST(QtGuiHelpers, MessagesAreCapturedWhileTheCaptureLivesAndTheHandlerRestored) {
  static QStringList outer;
  outer.clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { outer << text; });
  qDebug() << "before";
  {
    kestrova_testing::MessageCapture capture;
    qDebug("one %d", 1);
    qWarning("two");
    EXPECT_EQ(capture.lines(), (QStringList{"one 1", "two"}));
  }
  {
    kestrova_testing::MessageCapture again;   // starts empty
    EXPECT_TRUE(again.lines().isEmpty());
  }
  qDebug() << "after";
  qInstallMessageHandler(previous);
  EXPECT_EQ(outer, (QStringList{"before", "after"}));
}

// A 400 ms block of the thread counts whether the wait goes on after it or it is the step
// that ends the wait.
TEST(QtGuiHelpers, TheLongestStallCountsEveryBlockOfTheThread) {
  kestrova_testing::qt_app();
  for (const bool blockEndsTheWait : {false, true}) {
    bool done = false;
    QTimer::singleShot(30, [&] {
      QThread::msleep(400);
      if (blockEndsTheWait) {
        done = true;
      } else {
        QTimer::singleShot(30, [&] { done = true; });
      }
    });
    bool finished = false;
    const int stall = kestrova_testing::longest_stall_ms([&] { return done; }, 10000, &finished);
    EXPECT_TRUE(finished);
    EXPECT_GE(stall, 400) << (blockEndsTheWait ? "the block ends the wait" : "the wait goes on");
  }
}

}  // namespace
