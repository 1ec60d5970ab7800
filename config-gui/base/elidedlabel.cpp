/*
 * A one-line plain-text label that asks for its whole text's width but needs only leastChars
 * average characters as its minimum. It paints the text cut at the right to fit whatever room its
 * layout gives.
 */
#include "elidedlabel.h"

#include <QPainter>
#include <QStyle>

#include <algorithm>

ElidedLabel::ElidedLabel(QWidget* parent, int leastChars) : QLabel(parent), leastChars(leastChars) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

void ElidedLabel::setWholeText(const QString& text) {
  setText(text);
  setToolTip(text);
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  // A text shorter than leastChars characters asks for no more than its own width.
  const int least = std::min(fontMetrics().horizontalAdvance(text()), fontMetrics().averageCharWidth() * leastChars);
  return QSize(least + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom());
}

QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  return QSize(fontMetrics().horizontalAdvance(text()) + m.left() + m.right(), minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect room = contentsRect();
  // The cut is measured against the contents width, inside the margins.
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
  style()->drawItemText(&painter, room, alignment(), palette(), isEnabled(), shown, foregroundRole());
}
