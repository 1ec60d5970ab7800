// Busy indicator laid over a window while it waits: a ring of rounded lines on a pale
// disc whose bright line steps around on a timer, the lines behind it fading. It can
// disable its parent while it spins.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

class SpinnScreen : public QWidget {
  Q_OBJECT

public:
  explicit SpinnScreen(QWidget* parent = nullptr, bool centerOnParent = true,
                       bool disableParentWhenSpinning = true);
  // A frameless dialog window with the given modality and a translucent background.
  SpinnScreen(Qt::WindowModality modality, QWidget* parent = nullptr,
              bool centerOnParent = true, bool disableParentWhenSpinning = true);

  // The look every window of the program gives its spinner: 12 rounded lines of 12 x 5
  // pixels around a 10-pixel hole, one revolution a second.
  void applyWindowStyle();

  void setBaseColor(const QColor& color) { baseColor = color; }
  void setRoundness(double roundness);
  void setMinimumTrailOpacity(double percent) { minimumTrailOpacity = percent; }
  void setTrailFadePercentage(double percent) { trailFadePercentage = percent; }
  void setRevolutionsPerSecond(double revolutions);
  void setLineCount(int numLines);
  void setLineLength(int lineLen);
  void setLineWidth(int lineWid);
  void setInnerRadius(int innerRad);

  QColor color() const { return baseColor; }
  double roundness() const { return roundnessPercent; }
  double minimumTrailOpacityPercent() const { return minimumTrailOpacity; }
  double trailFade() const { return trailFadePercentage; }
  double revolutionsPerSecond() const { return revolutions; }
  int lineCount() const { return numLines; }
  int lineLength() const { return lineLen; }
  int lineWidth() const { return lineWid; }
  int innerRadius() const { return innerRad; }
  bool isSpinning() const { return spinning; }
  int currentLine() const { return current; }
  int timerInterval() const { return timer->interval(); }

  // The colour of a line `distance` steps behind the bright one.
  static QColor trailColor(int distance, int lineCount, double trailFadePercent,
                           double minimumOpacityPercent, QColor color);
  static int trailDistance(int current, int primary, int totalLines);

public slots:
  void start();
  void stop();

private slots:
  void rotate();

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  void initialize();
  void applySize();
  void applyInterval();
  void centreOnParent();

  QColor baseColor = Qt::black;
  double roundnessPercent = 100.0;
  double minimumTrailOpacity = 3.141592653589793;
  double trailFadePercentage = 80.0;
  double revolutions = 1.5707963267948966;
  int numLines = 20;
  int lineLen = 10;
  int lineWid = 2;
  int innerRad = 10;
  QTimer* timer = nullptr;
  bool centerOnParentFlag;
  bool disableParentFlag;
  int current = 0;
  bool spinning = false;
};
