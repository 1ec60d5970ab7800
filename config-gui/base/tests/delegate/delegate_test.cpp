// List rows: heights, age texts, region names, clicks that select rows or ask for plate
// details, service lamps, the colours painted, and the keyboard's focus drawn on a row.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>

#include <algorithm>
#include <cmath>

#include "itemdelegate.h"
#include "keyboardrows.h"
#include "servicemanager.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"

namespace {

// Milliseconds since the epoch that the test clock is pinned to; each age case stores kNow minus
// its age as the row's epoch, so ageText sees exactly that age.
constexpr qint64 kNow = 1700000000000;

// Builds a one-column model with one row per name, each carrying its name and SelectedRole false.
// The caller owns the returned model, which the tests hold in a unique_ptr.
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

// Both the button and the held buttons are set to `button`. The default point (10, 10) lies above
// the row rectangle of the selection test, yet that test still expects the left release to select,
// so camera rows are chosen wherever the release falls.
QMouseEvent release(Qt::MouseButton button, QPoint at = QPoint(10, 10)) {
  return QMouseEvent(QEvent::MouseButtonRelease, at, button, button, Qt::NoModifier);
}

// Paints one row onto a white 300 by 60 image. The row rectangle covers x 1..299 and y 1..40, so
// whatever the delegate leaves unpainted stays pure white; the lamp and hover checks compare
// against that white.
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

// Mode 7 expects the camera list's 30 pixel height; the size hint ignores both the option and the
// index.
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

  // Boundaries traced by the cases: under 15 s the seconds are truncated (14900 ms gives "14s
  // ago"), then "<1 min" up to 59999 ms, whole minutes up to 59, hours up to 71 h 59 min, days
  // from 72 h, and nothing from 30 days on. Future times keep the seconds form, truncated toward
  // zero: -500 ms gives "0s ago".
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
  // The epoch is stored as a decimal string, as the rows hold it.
  QStandardItemModel model(1, 1);
  for (const auto& c : ages) {
    model.setData(model.index(0, 0), QString::number(kNow - c.ageMs), EpochRole);
    EXPECT_EQ(ItemDelegate::ageText(model.index(0, 0)), c.text) << c.ageMs;
  }

  // Only lower-case "us-" codes the table knows get a name; upper case, other countries, unknown
  // codes and the empty code come back unchanged.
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

  // Right releases and double clicks are consumed (true) but leave the selection alone: row 0
  // stays chosen.
  QMouseEvent right = release(Qt::RightButton);
  EXPECT_TRUE(delegate.editorEvent(&right, cameras.get(), option, cameras->index(1, 0)));
  EXPECT_TRUE(cameras->index(0, 0).data(SelectedRole).toBool());

  QMouseEvent doubleClick(QEvent::MouseButtonDblClick, QPoint(5, 35), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
  EXPECT_TRUE(delegate.editorEvent(&doubleClick, cameras.get(), option, cameras->index(1, 0)));
  EXPECT_TRUE(cameras->index(0, 0).data(SelectedRole).toBool());

  // A left release makes the released row the only selected one, so row 0 loses its selection.
  QMouseEvent left = release(Qt::LeftButton);
  EXPECT_TRUE(delegate.editorEvent(&left, cameras.get(), option, cameras->index(1, 0)));
  const bool selected[] = {false, true, false};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cameras->index(i, 0).data(SelectedRole).toBool(), selected[i]);

  // Plate rows: a release inside the row asks for details, outside it does nothing, and
  // the row is never selected.
  std::unique_ptr<QStandardItemModel> plates(rows({"p1", "p2"}));
  ItemDelegate plateDelegate(nullptr, ItemDelegate::RecentPlates);
  QSignalSpy clicked(&plateDelegate, &ItemDelegate::croppedPlateImageClicked);
  // The option's row spans y 30..59: (50, 45) lies inside it, (50, 5) above it.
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
  // The delegate learns which model to update from a click on the list; until then the service
  // signals have no rows to change.
  ItemDelegate delegate(nullptr, ItemDelegate::ServiceList);
  // No list clicked yet: nothing to update, and nothing breaks.
  delegate.onServiceStarted("Kestrova Agent", true);
  EXPECT_FALSE(services->index(0, 0).data(RunningRole).toBool());

  QMouseEvent left = release(Qt::LeftButton);
  delegate.editorEvent(&left, services.get(), QStyleOptionViewItem(), services->index(0, 0));
  // A failed start leaves the lamp off; only a successful one sets RunningRole, and only on the
  // row whose name matches.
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
  // (259, 20) is the middle of the lamp's circle; (240, 20) lies in the gap between the name area
  // and the lamp and must stay white.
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
  // With RunningRole false, a running state still paints green: ServiceStateRole decides the lamp
  // when it is set.
  model->setData(row, false, RunningRole);
  for (const auto& c : states) {
    model->setData(row, static_cast<int>(c.state), ServiceStateRole);
    EXPECT_EQ(paintRow(services, row).pixelColor(259, 20), c.lamp) << ovrasystem::serviceStateName(c.state);
  }
  // Cleared so the camera and plate delegates below paint this row without a service state.
  model->setData(row, QVariant(), ServiceStateRole);

  // In camera rows both the hover and the selection fill the row with the highlight colour.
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
      // (200, 36) lies inside the row to the right of the scanned words, so it shows the row's own
      // fill for this selection and hover.
      const QColor behind = image.pixelColor(200, 36);
      double darkest = luminance(behind);
      // The scan covers x 6..149 and y 22..37, the lines below the name where the state text is
      // drawn.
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

// The keyboard's row is framed plainly at every scale: two pixels of the view's units (3 of
// the screen's at 1.5, 4 at 2; it was one faint dotted pixel), in a colour that stands out
// 3:1 from the row whether it is chosen or not, on each kind of list row.
TEST(Delegate, TheFocusedRowIsFramedPlainlyAtEveryScale) {
  kestrova_testing::qt_app();
  std::unique_ptr<QStandardItemModel> model(rows({"cam_1"}));
  const QModelIndex row = model->index(0, 0);
  const QPalette palette = QApplication::palette();
  const QColor white = palette.color(QPalette::Active, QPalette::Base);
  const struct {
    ItemDelegate::Mode mode;
    bool selected;
  } rowsPainted[] = {{ItemDelegate::CameraList, false}, {ItemDelegate::CameraList, true},
                     {ItemDelegate::ServiceList, false}, {ItemDelegate::RecentPlates, false},
                     {ItemDelegate::RecentPlates, true}};
  for (const auto& c : rowsPainted) {
    for (const qreal ratio : {1.0, 1.5, 2.0}) {
      SCOPED_TRACE(std::to_string(c.mode) + (c.selected ? " chosen" : "") + " at " + std::to_string(ratio));
      model->setData(row, c.selected, SelectedRole);
      ItemDelegate delegate(nullptr, c.mode);
      const QColor fill = c.selected ? QColor("#00BFFF") : white;
      // The focus colour is chosen against the row's fill, the highlight when chosen and the base
      // colour otherwise, and must stand out from both it and the plain base.
      const QColor focus = rowFocusColor(palette, fill);
      EXPECT_GE(contrastRatio(focus, fill), 3.0);
      EXPECT_GE(contrastRatio(focus, white), 3.0);
      // Which device pixels of the column in the middle of the row are of the focus colour.
      const auto framed = [&](QStyle::State state) {
        // The image is sized in device pixels and given the ratio, so the painter draws in view
        // units: at 1.5 a two-unit edge covers three device pixels.
        QImage image(qRound(300 * ratio), qRound(60 * ratio), QImage::Format_ARGB32);
        image.setDevicePixelRatio(ratio);
        image.fill(white);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = QRect(1, 1, 299, 40);
        option.state = state;
        option.palette = palette;
        delegate.paint(&painter, option, row);
        painter.end();
        // `top` counts only the first run of focus pixels down the middle column: once a focus
        // pixel has been seen, the first other pixel ends the run. `all` counts every focus pixel
        // in the column.
        int top = 0, all = 0;
        bool run = true;
        for (int y = 0; y < image.height(); ++y) {
          const bool on = image.pixelColor(image.width() / 2, y) == focus;
          all += on ? 1 : 0;
          if (on && run) ++top;
          if (!on && top > 0) run = false;
        }
        return std::make_pair(top, all);
      };
      const auto [top, all] = framed(QStyle::State_HasFocus);
      // Example: at ratio 1.5, top must be at least 3; all must then be 6, a bottom edge of the
      // same thickness and no other pixel of that colour.
      EXPECT_GE(top, static_cast<int>(2 * ratio)) << "the top edge is thinner than two pixels of the view";
      EXPECT_EQ(all, 2 * top) << "top and bottom edges alike";
      EXPECT_EQ(framed(QStyle::State()).second, 0) << "framed without the focus";
    }
  }
}

// A table whose rows are chosen by keyboard (the camera page's) frames the whole focused
// row, not one cell of it, and nothing once another control has the focus.
TEST(Delegate, AFocusedTableRowIsFramedWhole) {
  kestrova_testing::qt_app();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* table = new QTableWidget(3, 3);
  auto* other = new QLineEdit();
  layout->addWidget(table);
  layout->addWidget(other);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) table->setItem(r, c, new QTableWidgetItem(QString("%1.%2").arg(r).arg(c)));
  }
  chooseRowsByKeyboard(table);
  window.resize(500, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Widgets report focus only in the active window, so the window is made active before the table
  // is focused.
  QApplication::setActiveWindow(&window);
  chooseRow(table, table->model()->index(1, 0));
  table->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return table->hasFocus() && table->currentIndex().row() == 1; }, 5000));
  // Row 1 is chosen, so the frame's colour is the one picked against the active highlight.
  const QColor focus = rowFocusColor(table->palette(), table->palette().color(QPalette::Active, QPalette::Highlight));
  // Reads one pixel of the viewport's picture at a point given relative to row 1's cell in
  // `column`.
  const auto onFrame = [&](int column, QPoint inCell) {
    const QImage shot = table->viewport()->grab().toImage();
    const QRect cell = table->visualRect(table->model()->index(1, column));
    return shot.pixelColor(cell.topLeft() + inCell) == focus;
  };
  const QRect cell = table->visualRect(table->model()->index(1, 1));
  // Column 1's width gives the middle point for every column; at one pixel below each cell's top
  // the whole row's top edge must show.
  for (int column = 0; column < 3; ++column) EXPECT_TRUE(onFrame(column, QPoint(cell.width() / 2, 1))) << column;
  EXPECT_TRUE(onFrame(0, QPoint(1, cell.height() / 2))) << "left edge";
  EXPECT_TRUE(onFrame(2, QPoint(table->visualRect(table->model()->index(1, 2)).width() - 2, cell.height() / 2)))
      << "right edge";
  // A frame per cell would also draw here, at the left edge of the middle cell.
  EXPECT_FALSE(onFrame(1, QPoint(1, cell.height() / 2))) << "an edge between cells";
  kestrova_testing::save_screenshot(&window, "table-row-focused");

  other->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return other->hasFocus(); }, 5000));
  // Lets the events of the focus change be handled before the viewport is grabbed again.
  QCoreApplication::processEvents();
  for (int column = 0; column < 3; ++column) EXPECT_FALSE(onFrame(column, QPoint(cell.width() / 2, 1))) << column;
}

}  // namespace
