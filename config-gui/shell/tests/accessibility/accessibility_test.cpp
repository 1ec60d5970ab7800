// What a screen reader finds in the program's windows: the accessible tree of every
// window (the wizard with each page and each part of a page, Agent Settings, Display
// Settings, Advanced with every cell of its table, the main window, the credentials box,
// Agent Logs, the clipboard box, the mask editor, Plate Details, Camera Test and About) is
// walked through QAccessible: every control a person can reach or use and every picture
// must have a name, a window is a dialog or a frame (not a "filler"), and a picture is one.
// A label beside a check box toggles it when clicked, as in Qt's own dialogs.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListView>
#include <QStackedWidget>
#include <QMessageBox>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QTableWidget>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <string>

#include "about.h"
#include "advancedconfiguration.h"
#include "cameratest.h"
#include "displaysettings.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "liveview/backgroundservice.h"
#include "main_window_ground.h"
#include "screenreaderpositions.h"
#include "mainwindow.h"
#include "maskwindow.h"
#include "messageboxclipboard.h"
#include "ovraconfiguration.h"
#include "ovralogs.h"
#include "passworddialog.h"
#include "platedetails.h"
#include "window_openers.h"

namespace {

using kestrova_testing::wait_for;

bool interactive(QAccessible::Role role) {
  switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::List:
    case QAccessible::ListItem:
    case QAccessible::Table:
    case QAccessible::Cell:
    case QAccessible::Tree:
    case QAccessible::TreeItem:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::HotkeyField:
    case QAccessible::ScrollBar:
    case QAccessible::MenuBar:
      return true;
    default:
      return false;
  }
}

// "window > panel > check box" for the message.
QString describe(QAccessibleInterface* node) {
  QString where;
  if (QObject* object = node->object()) where = object->objectName();
  return QString("%1 (role %2)").arg(where.isEmpty() ? "?" : where).arg(int(node->role()));
}

// The controls shown under `node` that a person can reach or use and a screen reader
// cannot name.
void unnamed(QAccessibleInterface* node, const QString& path, QStringList& out, int depth = 0) {
  if (node == nullptr || !node->isValid() || depth > 40) return;
  const QAccessible::State state = node->state();
  if (state.invisible) return;
  const QString here = path + " > " + describe(node);
  const bool picture = node->role() == QAccessible::Graphic || node->role() == QAccessible::Canvas;
  if ((interactive(node->role()) || picture || state.focusable) && node->text(QAccessible::Name).trimmed().isEmpty()) {
    out << here;
  }
  // A combo box's list is the popup of a named control (Qt names the box by its text and
  // relates it to its label).
  if (node->role() == QAccessible::ComboBox) return;
  const int count = node->childCount();
  for (int i = 0; i < count && i < 2000; ++i) unnamed(node->child(i), here, out, depth + 1);
}

// Walks the window once for each page of each stacked part (the others as they are).
QStringList unnamedIn(QWidget* window) {
  QStringList out;
  unnamed(QAccessible::queryAccessibleInterface(window), window->windowTitle(), out);
  for (QStackedWidget* stack : window->findChildren<QStackedWidget*>()) {
    const int shown = stack->currentIndex();
    for (int i = 0; i < stack->count(); ++i) {
      stack->setCurrentIndex(i);
      QCoreApplication::processEvents();
      unnamed(QAccessible::queryAccessibleInterface(window), window->windowTitle() + " page " + QString::number(i),
              out);
    }
    stack->setCurrentIndex(shown);
  }
  out.removeDuplicates();
  return out;
}

class Accessibility : public ::testing::Test {
protected:
  void SetUp() override {
    kestrova_testing::qt_app();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
    stageMainWindow(tree, units);
    tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
    main.reset();
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
  }

  kestrova_testing::TempDir home;
  kestrova_testing::InstallTree tree;
  FakeUnits units;
  std::unique_ptr<MainWindow> main;
};

TEST_F(Accessibility, EveryControlOfEveryWindowHasANameAndLabelsToggleTheirBoxes) {
  CameraTest cameraTest(nullptr);
  MessageBoxClipboard clipboardBox(nullptr);
  PasswordDialog password("The camera asks for a user name and password.");
  PlateDetails details(nullptr);
  QMessageBox box(QMessageBox::Warning, "Brand", "A warning", QMessageBox::Ok);
  const WindowOpener windows[] = {
      {"message box", [&] { return &box; }},
      {"credentials box", [&] { return &password; }},
      {"agent logs", [] { return OvraLogs::instance(); }},
      {"clipboard box", [&] { return clipboardBoxFor(&clipboardBox); }},
      {"mask editor", [&] { return maskEditorFor(QString::fromStdString(home / "masks")); }},
      {"plate details", [&] { return plateDetailsWithPictures(&details); }},
      {"camera test", [&] { return cameraTestWithPicture(&cameraTest); }},
      {"about", [] { return About::instance(); }},
      {"wizard", [] { return wizardPages(1, 4); }},
      {"agent settings", [] { return wizardPages(4, 4); }},
      {"display settings", [] { return DisplaySettings::instance(); }},
      {"advanced",
       [] {
         return advancedWith({{"analysis_threads", "half", true, "2", "", "How many threads analyse."},
                              {"max_plate_width_percent", "100", false, "", "", ""}});
       }},
      {"main window",
       [&] {
         main = std::make_unique<MainWindow>();
         showRecentPlate(main.get());
         return main.get();
       }},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    QWidget* window = w.open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
    const QStringList missing = unnamedIn(window);
    EXPECT_TRUE(missing.isEmpty()) << "without a name:\n" << missing.join('\n').toStdString();
    // The window is a dialog (a message box an alert) or, the main window, a frame; never a
    // "filler" (Client).
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(window);
    ASSERT_NE(top, nullptr);
    const QAccessible::Role expected = window == main.get() ? QAccessible::Window
                                       : window == &box      ? QAccessible::AlertMessage
                                                             : QAccessible::Dialog;
    EXPECT_EQ(top->role(), expected);
    EXPECT_FALSE(top->text(QAccessible::Name).isEmpty());
    // The pictures shown are pictures, the mask's drawing area one to draw on.
    const struct {
      const char* name;
      QAccessible::Role role;
    } pictures[] = {{"labelImage", QAccessible::Graphic},
                    {"labelVehicleImage", QAccessible::Graphic},
                    {"labelPlateImage", QAccessible::Graphic},
                    {"shapesMainView", QAccessible::Canvas},
                    {"shapesPreviewView", QAccessible::Graphic}};
    for (const auto& p : pictures) {
      auto* widget = window->findChild<QWidget*>(p.name);
      if (widget == nullptr || !widget->isVisible()) continue;
      QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
      ASSERT_NE(node, nullptr) << p.name;
      EXPECT_EQ(node->role(), p.role) << p.name;
      EXPECT_FALSE(node->text(QAccessible::Name).trimmed().isEmpty()) << p.name;
    }

    // A label whose buddy is a check box toggles it.
    for (QLabel* label : window->findChildren<QLabel*>()) {
      auto* box = qobject_cast<QCheckBox*>(label->buddy());
      if (box == nullptr || !label->isVisible() || !box->isEnabled()) continue;
      const bool before = box->isChecked();
      QTest::mouseClick(label, Qt::LeftButton);
      EXPECT_NE(box->isChecked(), before) << label->text().toStdString();
      QTest::mouseClick(label, Qt::LeftButton);
      EXPECT_EQ(box->isChecked(), before) << label->text().toStdString();
    }
    kestrova_testing::save_screenshot(window, std::string("accessibility-") + QString(w.name).replace(' ', '-').toStdString());
    window->hide();
  }
}

// The nodes under `node` that a screen reader is told have the focus, as "name (role)".
void focusedIn(QAccessibleInterface* node, QStringList& out, int depth = 0) {
  if (node == nullptr || !node->isValid() || depth > 40 || node->state().invisible) return;
  if (node->state().focused) out << node->text(QAccessible::Name) + " (" + QString::number(int(node->role())) + ")";
  for (int i = 0; i < node->childCount() && i < 2000; ++i) focusedIn(node->child(i), out, depth + 1);
}

// One control of a window is told as focused, the one with the focus: the camera page's
// tabs are named by their text, and the current one is focused only while its bar is.
TEST_F(Accessibility, OnlyTheControlWithTheFocusIsToldAsFocused) {
  QWidget* wizard = wizardPages(3, 3);
  wizard->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard, 10000));
  QApplication::setActiveWindow(wizard);
  auto* type = wizard->findChild<QWidget*>("comboBoxCameraType");
  auto* bar = wizard->findChild<QTabBar*>("qt_tabwidget_tabbar");
  ASSERT_NE(bar, nullptr);
  QAccessibleInterface* tabs = QAccessible::queryAccessibleInterface(bar);
  ASSERT_EQ(tabs->childCount(), 2);
  EXPECT_EQ(tabs->child(0)->text(QAccessible::Name), "Discovered Cameras");
  EXPECT_EQ(tabs->child(1)->text(QAccessible::Name), "Camera Streams");
  EXPECT_EQ(tabs->child(0)->role(), QAccessible::PageTab);
  EXPECT_EQ(tabs->indexOfChild(tabs->child(1)), 1);
  EXPECT_TRUE(tabs->child(0)->state().selected);

  type->setFocus();
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == type; }, 5000));
  QStringList focused;
  focusedIn(QAccessible::queryAccessibleInterface(wizard), focused);
  EXPECT_EQ(focused.size(), 1) << focused.join(", ").toStdString();
  EXPECT_FALSE(tabs->child(0)->state().focused);

  bar->setFocus();
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == bar; }, 5000));
  EXPECT_TRUE(tabs->child(0)->state().focused);
  EXPECT_FALSE(tabs->child(1)->state().focused);
  // Pressed, a tab shows its page.
  tabs->child(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(bar->currentIndex(), 1);
  bar->setCurrentIndex(0);
  wizard->hide();
}

// Plate Details' values are each labelled by their own row's caption, not by the box
// around the rows.
TEST_F(Accessibility, PlateDetailsValuesAreLabelledByTheirRows) {
  PlateDetails details(nullptr);
  plateDetailsWithPictures(&details);
  details.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&details, 10000));
  const struct {
    const char *value, *caption;
  } rows[] = {{"labelImageUUID", "Image UUID:"},
              {"labelPlateNumberDetail", "Plate Number:"},
              {"labelCameraName", "Camera Name:"},
              {"labelCaptureTime", "Capture Time:"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    QAccessibleInterface* value = QAccessible::queryAccessibleInterface(details.findChild<QWidget*>(r.value));
    ASSERT_NE(value, nullptr);
    QStringList labels;
    for (const auto& relation : value->relations(QAccessible::Label)) labels << relation.first->text(QAccessible::Name);
    EXPECT_EQ(labels, QStringList{r.caption});
  }
}

// A table's first item, the corner of its headers, is named for the screen reader's bus
// (Qt gives it no name): the Advanced table and the camera page's lists.
TEST_F(Accessibility, TheCornerOfATableIsNamed) {
  const WindowOpener windows[] = {
      {"camera page", [] { return wizardPages(3, 3); }},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    QWidget* window = w.open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
    const auto tables = window->findChildren<QTableView*>();
    ASSERT_FALSE(tables.isEmpty());
    for (QTableView* table : tables) {
      QAccessibleInterface* node = QAccessible::queryAccessibleInterface(table);
      ASSERT_NE(node, nullptr);
      ASSERT_GT(node->childCount(), 0);
      QAccessibleInterface* first = node->child(0);
      EXPECT_EQ(nameForScreenReader(first), "Table corner") << table->objectName().toStdString();
      // Named items keep their own names.
      if (node->childCount() > 1) {
        EXPECT_EQ(nameForScreenReader(node->child(1)), node->child(1)->text(QAccessible::Name));
      }
    }
    window->hide();
  }
}

// Advanced's table holds controls in its cells: a walk of the tree meets each row's key,
// default (named as one), override box, value field and help button (Qt tells a table as
// cells without parts), each leading back to the table through its parents, and the box
// with the focus is the one control told as focused.
TEST_F(Accessibility, AdvancedsControlsAreMetByAWalkOfTheTree) {
  QWidget* window = advancedWith({{"analysis_threads", "half", true, "2", "How many threads analyse.", ""},
                                  {"max_plate_width_percent", "100", false, "", "", ""}});
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
  auto* table = window->findChild<QTableWidget*>("tableWidgetSettings");
  ASSERT_NE(table, nullptr);
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(table);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->text(QAccessible::Name), "Advanced settings");
  QStringList met;
  std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* at, int depth) {
    if (at == nullptr || depth > 12) return;
    if (at->state().invisible) return;
    met << QString::number(int(at->role())) + " " + at->text(QAccessible::Name);
    for (int i = 0; i < at->childCount(); ++i) {
      QAccessibleInterface* child = at->child(i);
      ASSERT_NE(child, nullptr);
      // Told as a child, it names its parent so.
      EXPECT_EQ(child->parent(), at) << child->text(QAccessible::Name).toStdString();
      walk(child, depth + 1);
    }
  };
  walk(node, 0);
  for (const QString& expected :
       {QString("%1 Override analysis_threads").arg(int(QAccessible::CheckBox)),
        QString("%1 analysis_threads value").arg(int(QAccessible::EditableText)),
        QString("%1 Help on analysis_threads").arg(int(QAccessible::Button)),
        QString("%1 analysis_threads").arg(int(QAccessible::StaticText)),
        QString("%1 analysis_threads default: half").arg(int(QAccessible::StaticText)),
        QString("%1 Override max_plate_width_percent").arg(int(QAccessible::CheckBox))}) {
    EXPECT_TRUE(met.contains(expected)) << expected.toStdString() << " not met in:\n" << met.join('\n').toStdString();
  }
  EXPECT_TRUE(unnamedIn(window).isEmpty()) << unnamedIn(window).join('\n').toStdString();
  auto* cell = qobject_cast<ConfigTableCell*>(table->cellWidget(0, 2));
  ASSERT_NE(cell, nullptr);
  window->activateWindow();
  cell->getCheckBox()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return QApplication::focusWidget() == cell->getCheckBox(); }, 5000));
  QStringList focused;
  focusedIn(QAccessible::queryAccessibleInterface(window), focused);
  EXPECT_EQ(focused, QStringList{"Override analysis_threads (" + QString::number(int(QAccessible::CheckBox)) + ")"});
  window->hide();
}

}  // namespace
