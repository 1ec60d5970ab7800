// The busy spinner: size and timer from its parameters, the trail's fading, start and
// stop with the parent's enabled state, and what it paints.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cmath>

#include "kestrova_testing/qtgui.h"
#include "spinnscreen.h"

namespace {

TEST(Spinner, SizeAndIntervalFollowTheParameters) {
  kestrova_testing::qt_app();
  SpinnScreen spinner(nullptr, true, true);
  EXPECT_EQ(spinner.size(), QSize(40, 40));
  EXPECT_EQ(spinner.timerInterval(), 31);
  EXPECT_FALSE(spinner.isVisible());

  const struct {
    int lines;
    double revolutions;
    int interval;
  } intervals[] = {{12, 1.5, 55}, {12, 1.0, 83}, {20, 2.0, 25}, {1, 1.0, 1000}};
  for (const auto& c : intervals) {
    spinner.setLineCount(c.lines);
    spinner.setRevolutionsPerSecond(c.revolutions);
    EXPECT_EQ(spinner.timerInterval(), c.interval) << c.lines << " " << c.revolutions;
  }

  // The main window's look: 2 x (10 + 12) pixels; the width does not count.
  spinner.setLineLength(12);
  spinner.setInnerRadius(10);
  spinner.setLineWidth(50);
  EXPECT_EQ(spinner.size(), QSize(44, 44));

  const struct {
    double in, stored;
  } roundness[] = {{150, 100}, {-5, 0}, {70, 70}, {std::nan(""), 100}};
  for (const auto& c : roundness) {
    spinner.setRoundness(c.in);
    EXPECT_DOUBLE_EQ(spinner.roundness(), c.stored);
  }
}

TEST(Spinner, TrailFadesBehindTheBrightLine) {
  const QColor black(Qt::black);
  const struct {
    int distance;
    double alpha;
  } cases[] = {{0, 1.0}, {1, 0.943}, {16, 0.0884}, {17, 0.0314}, {19, 0.0314}};
  for (const auto& c : cases) {
    const QColor colour = SpinnScreen::trailColor(c.distance, 20, 80.0, M_PI, black);
    EXPECT_NEAR(colour.alphaF(), c.alpha, 0.002) << c.distance;
  }
  EXPECT_EQ(SpinnScreen::trailDistance(3, 5, 20), 18);
  EXPECT_EQ(SpinnScreen::trailDistance(5, 3, 20), 2);
}

TEST(Spinner, StartAndStopDriveTheParentAndTheTimer) {
  kestrova_testing::qt_app();
  QWidget parent;
  parent.resize(300, 200);
  parent.show();
  auto* spinner = new SpinnScreen(&parent, true, true);

  // Stop before any start still hands the window back.
  parent.setEnabled(false);
  spinner->stop();
  EXPECT_TRUE(parent.isEnabled());
  EXPECT_FALSE(spinner->isSpinning());

  spinner->start();
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_FALSE(parent.isEnabled());
  EXPECT_EQ(spinner->pos(), QPoint(130, 80));
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return spinner->currentLine() >= 2; }, 5000));

  // A second start changes nothing; a new line count restarts at line 0 at once.
  spinner->start();
  EXPECT_GE(spinner->currentLine(), 2);
  spinner->setLineCount(12);
  EXPECT_EQ(spinner->currentLine(), 0);

  spinner->stop();
  EXPECT_FALSE(spinner->isVisible());
  EXPECT_TRUE(parent.isEnabled());
  EXPECT_EQ(spinner->currentLine(), 0);

  // A spinner that does not disable its parent leaves it alone.
  auto* gentle = new SpinnScreen(&parent, false, false);
  parent.setEnabled(true);
  gentle->start();
  EXPECT_TRUE(parent.isEnabled());
  EXPECT_EQ(gentle->pos(), QPoint(0, 0));
  gentle->stop();
}

TEST(Spinner, PaintsTheBrightLineOpaqueAndTheOthersFaded) {
  kestrova_testing::qt_app();
  SpinnScreen spinner(nullptr, false, false);
  spinner.setLineCount(4);
  spinner.setLineWidth(6);
  spinner.setLineLength(10);
  spinner.setInnerRadius(10);
  spinner.setMinimumTrailOpacity(20);
  spinner.setTrailFadePercentage(0);
  QImage image(spinner.size(), QImage::Format_ARGB32);
  image.fill(Qt::white);
  spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);   // no window background
  // Line 0 points right (bright, black); line 1 points down (faded to 20 %).
  const QColor right = image.pixelColor(35, 20);
  const QColor down = image.pixelColor(20, 35);
  EXPECT_LT(right.red(), 10);
  EXPECT_NEAR(down.red(), 255 * 0.8, 6);
  EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::white));
}

// Over the black picture of a video without signal the dark lines still show: they sit
// on a pale disc.
TEST(Spinner, ShowsOnABlackPicture) {
  kestrova_testing::qt_app();
  SpinnScreen spinner(nullptr, false, false);
  spinner.applyWindowStyle();
  QImage image(spinner.size(), QImage::Format_ARGB32);
  image.fill(Qt::black);
  spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  const int side = spinner.width();
  // The hole in the middle, and the bright line (pointing right) on it.
  EXPECT_GT(qGray(image.pixel(side / 2, side / 2)), 180);
  EXPECT_LT(qGray(image.pixel(side - 6, side / 2)), 40);
  // Outside the disc the picture is left as it was.
  EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));
}

}  // namespace
