#include "plainmessage.h"

#include <QRegularExpression>
#include <QStringList>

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

void setPlainMessageText(QMessageBox& box, const QString& text) {
  const MessageText parts = elideMessage(text);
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
