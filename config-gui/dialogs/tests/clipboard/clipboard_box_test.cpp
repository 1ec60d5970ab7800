// The clipboard message box: both copy buttons put the address on the clipboard and
// leave the box open, an empty address copies an empty text, Cancel closes, and a long
// message wraps inside the fixed height while the title stays on one line.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include "kestrova_testing/qtgui.h"
#include "messageboxclipboard.h"

namespace {

TEST(ClipboardBox, CopiesTheAddressAndStaysOpen) {
  kestrova_testing::qt_app();
  MessageBoxClipboard box;
  EXPECT_EQ(box.windowModality(), Qt::ApplicationModal);
  auto* button = box.findChild<QPushButton*>("pushButtonClipboard");
  EXPECT_FALSE(button->icon().isNull());   // the program's own clipboard image
  EXPECT_TRUE(button->text().isEmpty());

  box.setIcon(box.style()->standardPixmap(QStyle::SP_MessageBoxInformation));
  box.setTitleText("Agent registered");
  box.setMessageText("Open this address in a browser to see the results.");
  box.setUrl("https://results.example.test/agents/42?view=plates&range=7d");
  box.setWindowTitle("Brand");
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  EXPECT_EQ(box.findChild<QLineEdit*>("lineEdit")->text(),
            "https://results.example.test/agents/42?view=plates&range=7d");
  EXPECT_TRUE(box.findChild<QLineEdit*>("lineEdit")->isReadOnly());

  const struct {
    const char* button;
    QString url;
  } cases[] = {{"pushButtonCopyUrl", "https://results.example.test/agents/42?view=plates&range=7d"},
               {"pushButtonClipboard", "https://results.example.test/agents/42?view=plates&range=7d"},
               {"pushButtonCopyUrl", "https://results.example.test/agents/42?view=plates&range=7d"},
               {"pushButtonClipboard", ""},
               {"pushButtonCopyUrl", "http://10.0.0.5:8080/"}};
  for (const auto& c : cases) {
    QGuiApplication::clipboard()->setText("before", QClipboard::Clipboard);
    box.setUrl(c.url);
    QTest::mouseClick(box.findChild<QPushButton*>(c.button), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), c.url) << c.button;
    EXPECT_TRUE(box.isVisible()) << c.button;
  }
  box.setUrl("https://results.example.test/agents/42?view=plates&range=7d");

  // The long message wraps inside the box; the title keeps to one line.
  auto* message = box.findChild<QLabel*>("labelMessageBoxClipboardText");
  auto* title = box.findChild<QLabel*>("labelText");
  EXPECT_TRUE(message->wordWrap());
  EXPECT_FALSE(title->wordWrap());
  EXPECT_EQ(box.height(), 170);
  // Two lines or more, none of them cut off.
  EXPECT_GT(message->heightForWidth(message->width()), message->fontMetrics().height() + 2);
  EXPECT_LE(message->heightForWidth(message->width()), message->height());
  EXPECT_LE(title->sizeHint().width(), title->width());
  EXPECT_LE(message->geometry().bottom(), box.height());
  EXPECT_LE(message->mapTo(&box, QPoint(message->width(), 0)).x(), box.width());
  kestrova_testing::save_screenshot(&box, "clipboard-message-box");

  QTest::mouseClick(box.findChild<QPushButton*>("pushButtonMessageBoxClipboardCancel"), Qt::LeftButton);
  EXPECT_FALSE(box.isVisible());
}

}  // namespace
