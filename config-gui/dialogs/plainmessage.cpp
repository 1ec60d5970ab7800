#include "plainmessage.h"

#include <algorithm>
#include <memory>

#include <QCursor>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QUrl>

MessageText elideMessage(const QString& text) {
  const QString cut = "...";
  MessageText out;
  QStringList lines = text.split('\n');
  bool elided = false;
  if (lines.size() > kShownLines) {
    lines = lines.mid(0, kShownLines);
    lines.last() += cut;
    elided = true;
  }
  // The box wraps lines at their blanks; only a run without any (an address, a page of
  // markup without blanks) would widen it past the screen, so only such a run is cut.
  static const QRegularExpression longRun(QString("\\S{%1,}").arg(kShownLineLength + 1));
  for (QString& line : lines) {
    if (line.endsWith('\r')) line.chop(1);
    const QRegularExpressionMatch run = longRun.match(line);
    if (run.hasMatch()) {
      line = line.left(run.capturedStart() + kShownLineLength) + cut;
      elided = true;
    }
  }
  out.shown = lines.join('\n');
  if (out.shown.size() > kShownChars) {
    out.shown = out.shown.left(kShownChars) + cut;
    elided = true;
  }
  if (elided) {
    out.details = text.size() > kDetailChars ? text.left(kDetailChars) + cut : text;
  } else {
    out.shown = text;
  }
  return out;
}

int messageLineWidth(const QMessageBox& box) {
  // QMessageBox's own bound for the screen it opens on (where the pointer is): past it the
  // box breaks a line anywhere, a word too. The icon and the margins take their part.
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const int screenWidth = screen != nullptr ? screen->availableGeometry().width() : 1024;
  const int boxWidth = screenWidth <= 1024 ? screenWidth : std::min(screenWidth - 480, 1000);
  const int margin = box.style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, &box);
  const int icon = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
  return std::max(boxWidth - icon - 6 * margin - 20, 100);
}

MessageText elideWideRuns(const MessageText& parts, const QString& text, const QFontMetrics& metrics, int width) {
  // A run without a blank that the box cannot show on one line ends in an ellipsis at the
  // width it has, never cut mid-letter; the whole text is then under Details.
  static const QRegularExpression run("\\S+");
  MessageText out = parts;
  QString shown;
  int from = 0;
  bool elided = false;
  for (auto it = run.globalMatch(parts.shown); it.hasNext();) {
    const QRegularExpressionMatch word = it.next();
    shown += parts.shown.mid(from, word.capturedStart() - from);
    QString piece = word.captured();
    if (metrics.horizontalAdvance(piece) > width) {
      piece = metrics.elidedText(piece, Qt::ElideRight, width);
      elided = true;
    }
    shown += piece;
    from = word.capturedEnd();
  }
  shown += parts.shown.mid(from);
  if (!elided) return parts;
  out.shown = shown;
  if (out.details.isEmpty()) out.details = text.size() > kDetailChars ? text.left(kDetailChars) + "..." : text;
  return out;
}

void setPlainMessageText(QMessageBox& box, const QString& text) {
  const MessageText parts = elideWideRuns(elideMessage(text), text, box.fontMetrics(), messageLineWidth(box));
  box.setTextFormat(Qt::PlainText);
  box.setText(parts.shown);
  box.setDetailedText(parts.details);   // Details is plain text, offered only when not empty
}

QMessageBox::StandardButton showPlainMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                             const QString& text, QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton defaultButton) {
  QMessageBox box(icon, title, QString(), buttons, parent);
  setPlainMessageText(box, text);
  if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

namespace {

bool watchedOpener = false;

void tellNoBrowser(QWidget* parent, const QString& title, const QUrl& address) {
  showPlainMessage(parent, QMessageBox::Warning, title,
                   "No browser could be opened. Open " + address.toString() + " in your browser.");
}

}  // namespace

void watchBrowserOpener(bool on) { watchedOpener = on; }

bool openInBrowser(QWidget* parent, const QString& title, const QUrl& address) {
  // Qt hands a link to xdg-open where it finds it and counts that as opened, also where
  // xdg-open then finds no browser: the opener is run here, and its answer awaited off
  // the window's thread.
  const QString opener = watchedOpener ? QStandardPaths::findExecutable("xdg-open") : QString();
  if (opener.isEmpty()) {
    if (QDesktopServices::openUrl(address)) return true;
    tellNoBrowser(parent, title, address);
    return false;
  }
  auto* run = new QProcess(qApp);
  run->setProgram(opener);
  run->setArguments({QString::fromLatin1(address.toEncoded())});
  // No pipes: a browser it starts outlives it and this program.
  run->setStandardInputFile(QProcess::nullDevice());
  run->setStandardOutputFile(QProcess::nullDevice());
  run->setStandardErrorFile(QProcess::nullDevice());
  QPointer<QWidget> asker(parent);
  auto since = std::make_shared<QElapsedTimer>();
  // Said once, from the event loop (not from within the process's signal).
  auto tell = [asker, title, address, told = std::make_shared<bool>(false)] {
    if (*told) return;
    *told = true;
    QTimer::singleShot(0, qApp, [asker, title, address] { tellNoBrowser(asker, title, address); });
  };
  QObject::connect(run, &QProcess::errorOccurred, run, [run, tell](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    tell();
    run->deleteLater();
  });
  QObject::connect(run, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), run,
                   [run, tell, since](int code, QProcess::ExitStatus status) {
                     // The opener waits for a browser it started in the foreground: an end
                     // long after the start is that browser's, not a refusal of the link.
                     if ((status != QProcess::NormalExit || code != 0) && !since->hasExpired(kBrowserTakenMs)) tell();
                     run->deleteLater();
                   });
  since->start();
  run->start();
  return true;
}
