/*
 * Provides the helpers that window tests in this process share: JPEG bytes of images, one
 * QApplication, event-pumping waits, and event-loop stall measurement. ModalAnswerer polls on a 20
 * ms timer for the active modal widget. It records each message box in parallel lists, answers it,
 * and rejects any other dialog. UrlCapture, MessageCapture and screenshots divert URL openings, Qt
 * log output and widget images for checking. These helpers only do their work while something runs
 * the Qt event loop, such as wait_for or a dialog's exec.
 */
#include "kestrova_testing/qtgui.h"

#ifdef KESTROVA_TESTING_WITH_GTEST
#include <gtest/gtest.h>
#endif

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDebug>
#include <QPushButton>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace kestrova_testing {

QByteArray jpeg_of(const QImage& image, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // Save errors are not reported; a failed encode leaves the returned array empty.
  image.save(&buffer, "JPG", quality);
  return bytes;
}

QByteArray plain_jpeg(QSize size, QColor colour) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  return jpeg_of(image);
}

QApplication* qt_app() {
  // An application created elsewhere is reused, so the static one below is built at most once and
  // only when none exists.
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
  static int argc = 1;
  static char name[] = "kestrova-gui-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    // On timeout, done gets one last look, so a condition met during the final event pass still
    // counts.
    if (clock.elapsed() >= timeout_ms) return done();
    // Events run for up to 20 ms per pass, then a 5 ms sleep keeps the loop from spinning.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

int longest_stall_ms(const std::function<bool()>& done, int timeout_ms, bool* finished) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, longest = 0;
  QTimer beat;
  // Ticks are due every 20 ms but only fire when the event loop runs, so a gap between ticks is
  // how long the thread was blocked. For example, a 400 ms block shows up as a gap of about 420
  // ms.
  QObject::connect(&beat, &QTimer::timeout, [&] {
    longest = std::max(longest, clock.elapsed() - last);
    last = clock.elapsed();
  });
  beat.start(20);
  const bool ok = wait_for(done, timeout_ms);
  // A stall in the step that made `done` true ends the wait before the timer fires again.
  longest = std::max(longest, clock.elapsed() - last);
  if (finished != nullptr) *finished = ok;
  return static_cast<int>(longest);
}

ModalAnswerer::ModalAnswerer(QMessageBox::StandardButton answer) : answer_(answer) {
  // The polling timer needs an application to fire.
  qt_app();
  connect(&timer_, &QTimer::timeout, this, &ModalAnswerer::poll);
  timer_.start(20);
}

ModalAnswerer::~ModalAnswerer() { timer_.stop(); }

// Empties every record list at once, so that index i keeps naming the same box in each of them.
void ModalAnswerer::clear() {
  titles_.clear();
  texts_.clear();
  buttons_.clear();
  icons_.clear();
  formats_.clear();
  details_.clear();
}

void ModalAnswerer::poll() {
  QWidget* modal = QApplication::activeModalWidget();
  // A modal widget that exists but is not yet shown is left for a later poll.
  if (!modal || !modal->isVisible()) return;
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    // Each box appends one entry to every list, keeping titles_, texts_, buttons_, icons_,
    // formats_ and details_ aligned by index.
    titles_ << box->windowTitle();
    // A box titled by a page of a window rather than the window shows Designer's default.
    static const QStringList placeholders{"", "Form", "Dialog", "MainWindow", "Widget"};
    if (placeholders.contains(box->windowTitle().trimmed())) {
#ifdef KESTROVA_TESTING_WITH_GTEST
      ADD_FAILURE() << "a box without a title of its own (\"" << box->windowTitle().toStdString()
                    << "\"): " << box->text().toStdString();
#else
      qWarning().noquote() << "a box without a title of its own (\"" + box->windowTitle() + "\"):" << box->text();
#endif
    }
    texts_ << box->text();
    buttons_ << box->standardButtons();
    icons_ << box->icon();
    formats_ << box->textFormat();
    details_ << box->detailedText();
    if (!shot_.empty()) {
      // The first box is saved under shot_ and later ones add their count, for example "open",
      // "open-2", "open-3".
      save_screenshot(box, texts_.size() == 1 ? shot_ : shot_ + "-" + std::to_string(texts_.size()));
    }
    // Fallback order: the requested button, then the default, then the escape button, then the
    // first button. A box with none of these is rejected.
    QAbstractButton* button = box->button(answer_);
    if (!button) button = box->defaultButton();
    if (!button) button = box->escapeButton();
    if (!button && !box->buttons().isEmpty()) button = box->buttons().first();
    if (button) {
      button->click();
    } else {
      box->reject();
    }
    return;
  }
  // Dialogs that are not message boxes are not recorded, only dismissed.
  if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
}

UrlCapture::UrlCapture(const QStringList& schemes) : schemes_(schemes) {
  qt_app();
  // QDesktopServices::openUrl for these schemes now calls the open slot on this object instead of
  // the system handler, until the destructor unregisters it.
  for (const QString& scheme : schemes_) QDesktopServices::setUrlHandler(scheme, this, "open");
}

UrlCapture::~UrlCapture() {
  for (const QString& scheme : schemes_) QDesktopServices::unsetUrlHandler(scheme);
}

void UrlCapture::open(const QUrl& url) { urls_ << url; }

std::string artifacts_dir() {
  const QString dir = QStringLiteral(KESTROVA_TEST_ARTIFACTS_DIR);
  // Creates the directory on every call, so callers may write into it straight away.
  QDir().mkpath(dir);
  return dir.toStdString();
}

bool choose_from_menu(QMainWindow* window, QAction* action, int timeout_ms, const std::string& shot) {
  QMenuBar* bar = window->menuBar();
  QMenu* menu = nullptr;
  for (QAction* title : bar->actions()) {
    // Only menus sitting directly on the bar are searched; if several contain the action, the last
    // one wins.
    if (title->menu() && title->menu()->actions().contains(action)) menu = title->menu();
  }
  if (menu == nullptr) return false;
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(menu->menuAction()).center());
  // Laid out once the chosen item has its place (a leading separator never gets one).
  if (!wait_for([menu, action] { return menu->isVisible() && !menu->actionGeometry(action).isEmpty(); }, timeout_ms)) {
    return false;
  }
  if (!shot.empty()) save_screenshot(menu, shot);
  const bool enabled = action->isEnabled();
  QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
  // Clicking a disabled item leaves the menu open, so Escape closes it. The result still reports
  // true because the item was clicked.
  if (!enabled && menu->isVisible()) QTest::keyClick(menu, Qt::Key_Escape);
  return true;
}

std::string save_screenshot(QWidget* widget, const std::string& name) {
  const std::string path = artifacts_dir() + "/" + name + ".png";
  // Pending layout and paint events run first so the grab shows the widget's current state.
  QCoreApplication::processEvents();
  const QPixmap shot = widget->grab();
  // An empty string signals that the PNG could not be written.
  return shot.save(QString::fromStdString(path), "PNG") ? path : std::string();
}

namespace {
QStringList& capturedMessages() {
  // One list shared by every MessageCapture, so a new capture clears what an earlier live one had
  // collected.
  static QStringList captured;
  return captured;
}
// Keeps only the text; the message type and source context are dropped.
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& text) { capturedMessages() << text; }
}  // namespace

MessageCapture::MessageCapture() {
  capturedMessages().clear();
  // The previous handler is kept so the destructor can put it back; meanwhile nothing reaches it.
  previous_ = qInstallMessageHandler(&captureMessage);
}

MessageCapture::~MessageCapture() { qInstallMessageHandler(previous_); }

const QStringList& MessageCapture::lines() { return capturedMessages(); }

}  // namespace kestrova_testing
