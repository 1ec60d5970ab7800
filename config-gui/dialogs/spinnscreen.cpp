/*
 * A busy spinner widget: the constructors set it up hidden with a timer, and each setter for
 * count, length, width, radius or speed recomputes the fixed size or the tick interval at once.
 * `start` centres and shows it, optionally disables the parent, and starts the timer. Each tick
 * runs `rotate`, which advances `current` and schedules a repaint. `paintEvent` draws every line
 * in a colour from `trailDistance` and `trailColor`, so the lines behind `current` fade. `stop`
 * undoes what `start` did.
 */
#include "spinnscreen.h"

#include "accessibleroles.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

SpinnScreen::SpinnScreen(QWidget* parent, bool centerOnParent, bool disableParentWhenSpinning)
    : QWidget(parent),
      centerOnParentFlag(centerOnParent),
      disableParentFlag(disableParentWhenSpinning) {
  initialize();
}

SpinnScreen::SpinnScreen(Qt::WindowModality modality, QWidget* parent, bool centerOnParent,
                         bool disableParentWhenSpinning)
    : QWidget(parent, Qt::Dialog | Qt::FramelessWindowHint),
      centerOnParentFlag(centerOnParent),
      disableParentFlag(disableParentWhenSpinning) {
  initialize();
  setWindowModality(modality);
  setAttribute(Qt::WA_TranslucentBackground);
}

void SpinnScreen::initialize() {
  // A reader tells it as a busy progress bar (accessibleroles.h) when it holds the focus
  // while its window waits.
  setAccessibleRole(this, QStringLiteral("busy"));
  setAccessibleName(QStringLiteral("Working, please wait"));
  // The timer must exist before `applyInterval` runs, because that method calls
  // `timer->setInterval`.
  timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &SpinnScreen::rotate);
  applySize();
  applyInterval();
  hide();
}

void SpinnScreen::applyWindowStyle() {
  setRoundness(70.0);
  setMinimumTrailOpacity(15.0);
  setTrailFadePercentage(70.0);
  setLineCount(12);
  setLineLength(12);
  setLineWidth(5);
  setInnerRadius(10);
  setRevolutionsPerSecond(1.0);
}

void SpinnScreen::setRoundness(double value) {
  // A NaN becomes 100, and other values are clamped to 0..100, so 150 gives 100 and -5 gives 0.
  roundnessPercent = std::isnan(value) ? 100.0 : std::max(0.0, std::min(100.0, value));
}

void SpinnScreen::setRevolutionsPerSecond(double value) {
  revolutions = value;
  applyInterval();
}

void SpinnScreen::setLineCount(int value) {
  numLines = value;
  current = 0;
  applyInterval();
}

void SpinnScreen::setLineLength(int value) {
  lineLen = value;
  applySize();
}

void SpinnScreen::setLineWidth(int value) {
  lineWid = value;
  applySize();
}

void SpinnScreen::setInnerRadius(int value) {
  innerRad = value;
  applySize();
}

void SpinnScreen::start() {
  centreOnParent();
  spinning = true;
  show();
  if (parentWidget() && disableParentFlag) parentWidget()->setEnabled(false);
  // A second `start` while the timer already runs keeps the current step instead of resetting it.
  if (!timer->isActive()) {
    timer->start();
    current = 0;
  }
}

void SpinnScreen::stop() {
  spinning = false;
  hide();
  if (parentWidget() && disableParentFlag) parentWidget()->setEnabled(true);
  if (timer->isActive()) {
    timer->stop();
    current = 0;
  }
}

void SpinnScreen::rotate() {
  ++current;
  if (current >= numLines) current = 0;
  update();
}

void SpinnScreen::applySize() {
  // The window style gives (10 + 12) * 2 = 44 pixels a side.
  const int side = (innerRad + lineLen) * 2;
  setFixedSize(side, side);
}

void SpinnScreen::applyInterval() {
  // Zero or negative counts have no finite interval: keep the timer at its slowest tick.
  if (numLines <= 0 || !(revolutions > 0.0)) {
    timer->setInterval(1000);
    return;
  }
  // One tick per line: 12 lines at 1 revolution a second gives 1000 / 12, truncated to 83 ms.
  timer->setInterval(static_cast<int>(1000.0 / (numLines * revolutions)));
}

void SpinnScreen::centreOnParent() {
  if (parentWidget() && centerOnParentFlag) {
    move(parentWidget()->width() / 2 - width() / 2, parentWidget()->height() / 2 - height() / 2);
  }
}

int SpinnScreen::trailDistance(int current, int primary, int totalLines) {
  int distance = current - primary;
  // The result wraps, so it counts steps behind the bright line: current 2 and primary 10 of 12
  // give -8 + 12 = 4.
  if (distance < 0) distance += totalLines;
  return distance;
}

QColor SpinnScreen::trailColor(int distance, int lineCount, double trailFadePercent,
                               double minimumOpacityPercent, QColor color) {
  if (distance == 0) return color;
  const double minAlpha = minimumOpacityPercent / 100.0;
  // With 12 lines and a 70% fade, ceil(11 * 0.7) = 8, and lines more than 8 steps behind sit at
  // the minimum opacity.
  const int threshold = static_cast<int>(std::ceil((lineCount - 1) * trailFadePercent / 100.0));
  if (distance > threshold) {
    color.setAlphaF(minAlpha);
    return color;
  }
  const double alpha = color.alphaF();
  // The fade is linear. With alpha 1, a 15% minimum, threshold 8 and distance 4, the result is 1 -
  // 0.85 / 9 * 4 ≈ 0.62.
  double result = alpha - (alpha - minAlpha) / (threshold + 1) * distance;
  result = std::min(1.0, std::max(0.0, result));
  color.setAlphaF(result);
  return color;
}

void SpinnScreen::paintEvent(QPaintEvent*) {
  // Recentring on each paint keeps the spinner over the middle of a parent that was resized.
  centreOnParent();
  QPainter painter(this);
  painter.fillRect(rect(), Qt::transparent);
  painter.setRenderHint(QPainter::Antialiasing, true);
  if (current >= numLines) current = 0;
  painter.setPen(Qt::NoPen);
  // A pale disc under the lines: they show on any picture below, the black of a video
  // without signal included.
  QColor backdrop(Qt::white);
  backdrop.setAlpha(215);
  painter.setBrush(backdrop);
  painter.drawEllipse(rect());
  for (int i = 0; i < numLines; ++i) {
    painter.save();
    // Move to the centre, turn by the line's angle, then step out by the inner radius so each line
    // starts at the edge of the hole.
    painter.translate(innerRad + lineLen, innerRad + lineLen);
    painter.rotate(360.0 * i / numLines);
    painter.translate(innerRad, 0);
    const QColor colour = trailColor(trailDistance(current, i, numLines), numLines,
                                     trailFadePercentage, minimumTrailOpacity, baseColor);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRect(0, -(lineWid / 2), lineLen, lineWid), roundnessPercent,
                            roundnessPercent, Qt::RelativeSize);
    painter.restore();
  }
}
