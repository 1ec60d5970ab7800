// List rows: heights, age texts, region names, clicks that select rows or ask for plate
// details, service lamps, and the colours painted.
#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>

#include <algorithm>
#include <cmath>

#include "itemdelegate.h"
#include "servicemanager.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"

namespace {

constexpr qint64 kNow = 1700000000000;

QStandardItemModel* rows(const QStringList& names) {
  auto* model = new QStandardItemModel();
  for (const QString& name : names) {
    auto* item = new QStandardItem();
    item->setData(name, NameRole);
    item->setData(false, SelectedRole);
    model->appendRow(item);
  }
  return model;
}

QMouseEvent release(Qt::MouseButton button, QPoint at = QPoint(10, 10)) {
  return QMouseEvent(QEvent::MouseButtonRelease, at, button, button, Qt::NoModifier);
}

QImage paintRow(ItemDelegate& delegate, const QModelIndex& index, QStyle::State state = {}) {
  QImage image(300, 60, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  QStyleOptionViewItem option;
  option.rect = QRect(1, 1, 299, 40);
  option.state = state;
  delegate.paint(&painter, option, index);
  return image;
}

TEST(Delegate, HeightsAgeTextsAndRegionNames) {
  kestrova_testing::qt_app();
  const struct {
    int mode;
    QSize size;
  } sizes[] = {{ItemDelegate::CameraList, {100, 30}},
               {ItemDelegate::ServiceList, {100, 40}},
               {ItemDelegate::RecentPlates, {100, 60}},
               {7, {100, 30}}};
  for (const auto& c : sizes) {
    ItemDelegate delegate(nullptr, c.mode);
    EXPECT_EQ(delegate.sizeHint(QStyleOptionViewItem(), QModelIndex()), c.size) << c.mode;
  }

  kestrova_testing::ScopedTestClock clock(kNow);
  const struct {
    qint64 ageMs;
    const char* text;
  } ages[] = {
      {7000, "7s ago"},
      {14900, "14s ago"},
      {15000, "<1 min ago"},
      {59999, "<1 min ago"},
      {60000, "1 min ago"},
      {3599000, "59 min ago"},
      {3600000, "1 hours ago"},
      {(71 * 60 + 59) * 60000LL, "71 hours ago"},
      {72 * 3600000LL, "3 days ago"},
      {(29 * 24 + 23) * 3600000LL, "29 days ago"},
      {30 * 86400000LL, ""},
      {-3000, "-3s ago"},
      {-500, "0s ago"},
  };
  QStandardItemModel model(1, 1);
  for (const auto& c : ages) {
    model.setData(model.index(0, 0), QString::number(kNow - c.ageMs), EpochRole);
    EXPECT_EQ(ItemDelegate::ageText(model.index(0, 0)), c.text) << c.ageMs;
  }

  const struct {
    const char* code;
    const char* name;
  } regions[] = {{"us-ca", "California"}, {"us-pr", "Puerto Rico"}, {"us-dc", "District of Columbia"},
                 {"us-wv", "West Virginia"}, {"US-CA", "US-CA"}, {"ca", "ca"}, {"us-gu", "us-gu"},
                 {"", ""}};
  for (const auto& c : regions) EXPECT_EQ(regionName(c.code), c.name) << c.code;
}

TEST(Delegate, LeftReleasesSelectRowsOrAskForPlateDetails) {
  kestrova_testing::qt_app();
  std::unique_ptr<QStandardItemModel> cameras(rows({"a", "b", "c"}));
  cameras->setData(cameras->index(0, 0), true, SelectedRole);
  ItemDelegate delegate(nullptr, ItemDelegate::CameraList);
  QStyleOptionViewItem option;
  option.rect = QRect(0, 30, 100, 30);

  QMouseEvent right = release(Qt::RightButton);
  EXPECT_TRUE(delegate.editorEvent(&right, cameras.get(), option, cameras->index(1, 0)));
  EXPECT_TRUE(cameras->index(0, 0).data(SelectedRole).toBool());

  QMouseEvent doubleClick(QEvent::MouseButtonDblClick, QPoint(5, 35), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
  EXPECT_TRUE(delegate.editorEvent(&doubleClick, cameras.get(), option, cameras->index(1, 0)));
  EXPECT_TRUE(cameras->index(0, 0).data(SelectedRole).toBool());

  QMouseEvent left = release(Qt::LeftButton);
  EXPECT_TRUE(delegate.editorEvent(&left, cameras.get(), option, cameras->index(1, 0)));
  const bool selected[] = {false, true, false};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cameras->index(i, 0).data(SelectedRole).toBool(), selected[i]);

  // Plate rows: a release inside the row asks for details, outside it does nothing, and
  // the row is never selected.
  std::unique_ptr<QStandardItemModel> plates(rows({"p1", "p2"}));
  ItemDelegate plateDelegate(nullptr, ItemDelegate::RecentPlates);
  QSignalSpy clicked(&plateDelegate, &ItemDelegate::croppedPlateImageClicked);
  QMouseEvent inside = release(Qt::LeftButton, QPoint(50, 45));
  QMouseEvent outside = release(Qt::LeftButton, QPoint(50, 5));
  plateDelegate.editorEvent(&inside, plates.get(), option, plates->index(1, 0));
  plateDelegate.editorEvent(&outside, plates.get(), option, plates->index(1, 0));
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.front().front().value<QModelIndex>().row(), 1);
  EXPECT_FALSE(plates->index(1, 0).data(SelectedRole).toBool());
}

TEST(Delegate, ServiceSignalsSetTheLampOnlyAfterAClickAndOnSuccess) {
  kestrova_testing::qt_app();
  std::unique_ptr<QStandardItemModel> services(rows({"Kestrova Agent", "Kestrova Link"}));
  ItemDelegate delegate(nullptr, ItemDelegate::ServiceList);
  // No list clicked yet: nothing to update, and nothing breaks.
  delegate.onServiceStarted("Kestrova Agent", true);
  EXPECT_FALSE(services->index(0, 0).data(RunningRole).toBool());

  QMouseEvent left = release(Qt::LeftButton);
  delegate.editorEvent(&left, services.get(), QStyleOptionViewItem(), services->index(0, 0));
  delegate.onServiceStarted("Kestrova Link", false);
  EXPECT_FALSE(services->index(1, 0).data(RunningRole).toBool());
  delegate.onServiceStarted("Kestrova Link", true);
  EXPECT_TRUE(services->index(1, 0).data(RunningRole).toBool());
  EXPECT_FALSE(services->index(0, 0).data(RunningRole).toBool());
  delegate.onServiceStopped("Kestrova Link", true);
  EXPECT_FALSE(services->index(1, 0).data(RunningRole).toBool());
}

TEST(Delegate, PaintsSelectionHoverAndLamps) {
  kestrova_testing::qt_app();
  std::unique_ptr<QStandardItemModel> model(rows({"Kestrova Agent"}));
  const QModelIndex row = model->index(0, 0);
  const QColor highlight("#00BFFF");

  ItemDelegate services(nullptr, ItemDelegate::ServiceList);
  // R = (0, 0, 300, 40); the name area ends at 5 + 300 * 0.75 - 1 = 229; the lamp's
  // circle spans x 249..269 and y 10..30.
  const struct {
    bool running;
    QColor lamp;
  } lamps[] = {{true, QColor(47, 255, 119)}, {false, QColor(255, 79, 73)}};
  for (const auto& c : lamps) {
    model->setData(row, c.running, RunningRole);
    const QImage image = paintRow(services, row);
    EXPECT_EQ(image.pixelColor(259, 20), c.lamp) << c.running;
    EXPECT_EQ(image.pixelColor(240, 20), QColor(Qt::white));
  }
  // A state that could not be read has a grey lamp; a service that is not installed none.
  const struct {
    ServiceState state;
    QColor lamp;
  } states[] = {{ServiceState::Running, QColor(47, 255, 119)},
                {ServiceState::Stopped, QColor(255, 79, 73)},
                {ServiceState::Unknown, QColor(176, 176, 176)},
                {ServiceState::NotInstalled, QColor(Qt::white)}};
  model->setData(row, false, RunningRole);
  for (const auto& c : states) {
    model->setData(row, static_cast<int>(c.state), ServiceStateRole);
    EXPECT_EQ(paintRow(services, row).pixelColor(259, 20), c.lamp) << ovrasystem::serviceStateName(c.state);
  }
  model->setData(row, QVariant(), ServiceStateRole);

  ItemDelegate cameras(nullptr, ItemDelegate::CameraList);
  EXPECT_EQ(paintRow(cameras, row).pixelColor(250, 20), QColor(Qt::white));
  EXPECT_EQ(paintRow(cameras, row, QStyle::State_MouseOver).pixelColor(250, 20), highlight);
  model->setData(row, true, SelectedRole);
  EXPECT_EQ(paintRow(cameras, row).pixelColor(250, 20), highlight);

  // The state said in words stays readable on the selection and the hover: the darkest
  // pixel of the words below the name is at least 4.5:1 against the row behind it.
  const auto luminance = [](QColor c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  model->setData(row, static_cast<int>(ServiceState::Failed), ServiceStateRole);
  model->setData(row, "failed (exit code 1)", ServiceStateTextRole);
  for (const bool selected : {false, true}) {
    for (const QStyle::State state : {QStyle::State(), QStyle::State(QStyle::State_MouseOver)}) {
      model->setData(row, selected, SelectedRole);
      const QImage image = paintRow(services, row, state);
      const QColor behind = image.pixelColor(200, 36);
      double darkest = luminance(behind);
      for (int y = 22; y < 38; ++y) {
        for (int x = 6; x < 150; ++x) darkest = std::min(darkest, luminance(image.pixelColor(x, y)));
      }
      EXPECT_LT(darkest, luminance(behind)) << "no words painted";
      EXPECT_GE((luminance(behind) + 0.05) / (darkest + 0.05), 4.5) << selected << " " << int(state);
    }
  }
  model->setData(row, QVariant(), ServiceStateRole);
  model->setData(row, QVariant(), ServiceStateTextRole);
  model->setData(row, false, SelectedRole);

  // Plate rows ignore the hover.
  ItemDelegate plates(nullptr, ItemDelegate::RecentPlates);
  model->setData(row, false, SelectedRole);
  EXPECT_EQ(paintRow(plates, row, QStyle::State_MouseOver).pixelColor(250, 20), QColor(Qt::white));
}

}  // namespace
