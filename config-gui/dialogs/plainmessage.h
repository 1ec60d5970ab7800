// Message boxes whose text is shown as plain text: texts that come from outside (a web
// server's reply, a typed or pushed address, a device's or camera's name) must never be
// read as rich text, and a long one must not grow the box past the screen.
#pragma once

#include <QFontMetrics>
#include <QMessageBox>
#include <QString>

class QUrl;
class QWidget;

// What a box shows of `text`: at most kShownLines lines, kShownChars characters in all, a
// line ending after kShownLineLength characters without a blank, each cut with "..." (the
// box wraps a longer line at its blanks); `details` is the whole text (up to kDetailChars)
// when something was cut, else empty.
struct MessageText {
  QString shown;
  QString details;
};
constexpr int kShownLines = 8;
constexpr int kShownLineLength = 160;
constexpr int kShownChars = 600;
constexpr int kDetailChars = 64 * 1024;
MessageText elideMessage(const QString& text);

// The widest a line of `box`'s text may be before the box breaks it anywhere: its bound
// for the screen under the pointer, less its icon and margins.
int messageLineWidth(const QMessageBox& box);
// `parts` with each run without a blank that is wider than `width` in `metrics` ended
// with an ellipsis at that width (the whole `text` then under Details).
MessageText elideWideRuns(const MessageText& parts, const QString& text, const QFontMetrics& metrics, int width);

// Gives `box` `text` as plain text, elided, with the rest under Details.
void setPlainMessageText(QMessageBox& box, const QString& text);

// A modal box with `text` as setPlainMessageText shows it; the button pressed.
QMessageBox::StandardButton showPlainMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                             const QString& text,
                                             QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                             QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// Opens `address` in the person's browser; where none could be started a box says so and
// names the address to open by hand (nothing else on the screen would change). False when
// that was known at once. Once watchBrowserOpener() was called, the desktop's opener
// (xdg-open) is run and watched: where it ends in failure within kBrowserTakenMs (it found
// no browser), the box comes then; else the link opens through Qt's desktop services.
bool openInBrowser(QWidget* parent, const QString& title, const QUrl& address);
void watchBrowserOpener(bool on = true);
constexpr int kBrowserTakenMs = 20000;
