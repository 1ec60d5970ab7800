// Window-test helpers on Qt Widgets:
//
//   kestrova_testing::qt_app();                        // the process's QApplication
//   kestrova_testing::ModalAnswerer boxes(QMessageBox::Yes);
//   window.someCommand();                              // a modal box opens and is answered
//   EXPECT_EQ(boxes.texts(), QStringList{"Select a service."});
//   kestrova_testing::UrlCapture urls;                 // QDesktopServices::openUrl lands here
//   kestrova_testing::MessageCapture debug;            // qDebug() and friends land here
//   kestrova_testing::save_screenshot(&window, "main-window");
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QSize>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <string>

class QAction;
class QMainWindow;
class QWidget;

namespace kestrova_testing {

// The QApplication of the test process, made on first use (the platform comes from
// QT_QPA_PLATFORM, which the gui tests set to "offscreen" unless they run under Xvfb).
QApplication* qt_app();

// The JPEG bytes of `image` (quality -1: Qt's default).
QByteArray jpeg_of(const QImage& image, int quality = -1);
// The JPEG bytes of a picture of one colour.
QByteArray plain_jpeg(QSize size, QColor colour = QColor(90, 120, 150));

// Runs the event loop until `done` holds or `timeout_ms` passed; returns `done()`.
bool wait_for(const std::function<bool()>& done, int timeout_ms);

// Waits as wait_for does and returns the longest time in milliseconds the thread's event
// loop did not answer a 20 ms timer meanwhile; `finished` (when given) gets `done()`.
int longest_stall_ms(const std::function<bool()>& done, int timeout_ms, bool* finished = nullptr);

// While it lives, a timer looks for the active modal widget every few milliseconds and
// answers it: a QMessageBox with the chosen button (its default/escape button when the
// box has no such button), any other dialog with reject(). Title, text and the button
// set of every answered box are recorded; a box titled by a Designer default ("Form", an
// empty title) fails the test.
class ModalAnswerer : public QObject {
  Q_OBJECT

public:
  explicit ModalAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok);
  ~ModalAnswerer() override;

  void setAnswer(QMessageBox::StandardButton answer) { answer_ = answer; }
  // Each box is also saved as a screenshot before it is answered: <artifacts>/<name>.png,
  // then <name>-2.png and so on.
  void setScreenshotName(const std::string& name) { shot_ = name; }
  const QStringList& titles() const { return titles_; }
  const QStringList& texts() const { return texts_; }
  // The standard buttons each answered box offered.
  const QList<QMessageBox::StandardButtons>& buttons() const { return buttons_; }
  const QList<QMessageBox::Icon>& icons() const { return icons_; }
  // How each box read its text, and its Details text ("" when it offered none).
  const QList<Qt::TextFormat>& formats() const { return formats_; }
  const QStringList& details() const { return details_; }
  int count() const { return texts_.size(); }
  void clear();

private slots:
  void poll();

private:
  QMessageBox::StandardButton answer_;
  std::string shot_;
  QTimer timer_;
  QStringList titles_;
  QStringList texts_;
  QList<QMessageBox::StandardButtons> buttons_;
  QList<QMessageBox::Icon> icons_;
  QList<Qt::TextFormat> formats_;
  QStringList details_;
};

// Captures QDesktopServices::openUrl for the given schemes while it lives.
class UrlCapture : public QObject {
  Q_OBJECT

public:
  explicit UrlCapture(const QStringList& schemes = {"http", "https", "file", "ftp", "mailto"});
  ~UrlCapture() override;
  const QList<QUrl>& urls() const { return urls_; }

public slots:
  void open(const QUrl& url);

private:
  QStringList schemes_;
  QList<QUrl> urls_;
};

// While it lives, every Qt message (qDebug, qWarning...) is recorded instead of printed;
// the previous handler is back afterwards. One at a time.
class MessageCapture {
public:
  MessageCapture();
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;
  // The messages since this capture began.
  static const QStringList& lines();

private:
  QtMessageHandler previous_;
};

// Chooses `action` from the window's menu bar as a person does: a click on the title of
// the menu holding it, then a click on its item (a modal box it opens must be answered,
// by a ModalAnswerer say). False when the menu did not open within `timeout_ms` or does
// not hold the action. A disabled item takes the click and nothing happens; the menu is
// then closed with Escape. `shot`, when given, is the screenshot name of the open menu.
bool choose_from_menu(QMainWindow* window, QAction* action, int timeout_ms = 10000, const std::string& shot = "");

// <build>/test-artifacts (created on demand).
std::string artifacts_dir();
// Grabs the widget (no window manager needed) into <artifacts>/<name>.png; returns the path,
// "" when it could not be written.
std::string save_screenshot(QWidget* widget, const std::string& name);

}  // namespace kestrova_testing
