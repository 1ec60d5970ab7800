// The program's windows used from the keyboard alone, on a real X server (with-xvfb.sh):
// the keys go through X (xdotool) to the focused window as a person's would. Escape
// closes and Return presses the default button in every window that is a plain widget;
// the wizard's pages, the camera list, the recent plates and the menus answer the keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QInputDialog>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "about.h"
#include "advancedconfiguration.h"
#include "appsettings.h"
#include "cameras_fixture.h"
#include "configstepcamera.h"
#include "cameratest.h"
#include "displaysettings.h"
#include "itemdelegate.h"
#include "keyboardrows.h"
#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "shapes.h"
#include "shapesview.h"
#include "liveview/backgroundservice.h"
#include "main_window_ground.h"
#include "mainwindow.h"
#include "maskwindow.h"
#include "messageboxclipboard.h"
#include "ovraconfiguration.h"
#include "window_openers.h"
#include "ovralogs.h"
#include "platedetails.h"

namespace {

using kestrova_testing::ModalAnswerer;
using kestrova_testing::wait_for;

// Presses the key (xdotool's names) in the window, through the X server.
bool press(QWidget* window, const std::string& key) {
  QCoreApplication::processEvents();
  return kestrova_testing::send_key(std::to_string(window->winId()), key);
}

// Counts the times a widget got the focus.
struct FocusCount : QObject {
  explicit FocusCount(QWidget* widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) ++count;
    return false;
  }
  int count = 0;
};

// The push buttons of the window (not of the boxes it owns) that are on show.
QList<QPushButton*> shownButtons(QWidget* window) {
  QList<QPushButton*> out;
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    if (b->window() == window && b->isVisible()) out << b;
  }
  return out;
}

// The one button drawn as the default ("" when none is, "several" when more are).
QString drawnDefault(QWidget* window) {
  QStringList drawn;
  for (QPushButton* b : shownButtons(window)) {
    if (b->isDefault()) drawn << b->objectName();
  }
  return drawn.size() > 1 ? "several: " + drawn.join(' ') : drawn.join(' ');
}

// Closes every window and box left open.
void closeAll() {
  for (int round = 0; round < 5; ++round) {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    QCoreApplication::processEvents();
  }
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && !qobject_cast<QMenu*>(w)) w->hide();
  }
}

void showAndWait(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
  // A page that shows the configuration reads it anew off the window's thread first.
  ASSERT_TRUE(wait_for([] { return !AppSettings::instance()->isConfigurationLoading(); }, 20000));
}

// The mask editor of camera cam_1 over a grey frame, its masks in `masks`, shown with its
// shapes loaded.
void openMaskEditor(const kestrova_testing::TempDir& masks, MaskWindow** editor) {
  *editor = MaskWindow::instance();
  QPixmap frame(640, 360);
  frame.fill(Qt::darkGray);
  (*editor)->setup(QString::fromStdString(masks.path()), "cam_1", frame);
  showAndWait(*editor);
  ASSERT_TRUE(wait_for([&] { return !(*editor)->isLoadingShapes(); }, 10000));
}

class Keyboard : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
    kestrova_testing::qt_app();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home().path()));
    stageMainWindow(tree, units);
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
    window.reset();
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
  }
  static kestrova_testing::TempDir& home() {
    static kestrova_testing::TempDir dir;
    return dir;
  }

  kestrova_testing::InstallTree tree;
  FakeUnits units;
  std::unique_ptr<MainWindow> window;
};

// Each window: Escape closes it, and Return (nothing else taking it) presses its default
// button, which shows in what that button does.
TEST_F(Keyboard, EscapeClosesAndReturnPressesTheDefaultButton) {
  CameraTest cameraTest(nullptr);
  MessageBoxClipboard clipboardBox(nullptr);
  QPointer<PlateDetails> details;
  QSignalSpy displayChanged(DisplaySettings::instance(), &DisplaySettings::displaySettingsChanged);
  QSignalSpy finished(OvraConfiguration::instance(), &OvraConfiguration::configurationFinished);
  AdvancedConfiguration* advanced = AdvancedConfiguration::instance();
  ModalAnswerer boxes;   // none is expected; one would hold the test in its own loop

  const struct {
    const char* name;
    std::function<QWidget*()> open;
    std::function<bool()> returned;   // what the default button did (true: closing is all it does)
  } windows[] = {
      {"wizard", [] { return wizardPages(4, 4); }, [&] { return finished.count() == 1; }},
      {"display settings", [] { return DisplaySettings::instance(); }, [&] { return displayChanged.count() == 1; }},
      {"advanced", [] { return advancedWith({{"analysis_threads", "half", false, "", "", ""}}); },
       [&] { return advanced->settings().size() == 1; }},
      {"camera test",
       [&] {
         cameraTest.findChild<QLineEdit*>("lineEditStreamUrl")->setText(QString::fromStdString(tree.path("none.mp4")));
         return &cameraTest;
       },
       // Save is not offered before a test: Return tests what was typed.
       [&] { return !cameraTest.findChild<QLabel*>("labelWarning")->text().isEmpty(); }},
      {"plate details",
       [&] {
         details = new PlateDetails(nullptr);
         details->setContent({}, "{}", QIcon(), "cam_1", 0, "");
         return details.data();
       },
       [] { return true; }},
      {"log window", [] { return OvraLogs::instance(); }, [] { return true; }},
      {"about", [] { return About::instance(); }, [] { return true; }},
      {"clipboard box",
       [&] {
         QGuiApplication::clipboard()->clear();
         clipboardBox.setUrl("https://example.com/sign-up");
         return &clipboardBox;
       },
       // Return copies the address; the box stays open, Cancel closes it.
       [] { return QGuiApplication::clipboard()->text() == "https://example.com/sign-up"; }},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    // Return tests the camera or copies the address, and the window stays.
    const bool closes = std::string(w.name) != "camera test" && std::string(w.name) != "clipboard box";
    const bool closingOnly = w.returned();
    QPointer<QWidget> shown = w.open();
    showAndWait(shown);
    ASSERT_TRUE(press(shown, "Escape"));
    EXPECT_TRUE(wait_for([&] { return shown.isNull() || !shown->isVisible(); }, 10000));
    if (!closingOnly) {
      EXPECT_FALSE(w.returned()) << "Escape pressed the default button";
    }

    shown = w.open();
    showAndWait(shown);
    kestrova_testing::save_screenshot(shown, "keyboard-" + QString(w.name).replace(' ', '-').toStdString());
    ASSERT_TRUE(press(shown, "Return"));
    EXPECT_TRUE(wait_for([&] { return w.returned(); }, 30000));
    if (closes) {
      EXPECT_TRUE(wait_for([&] { return shown.isNull() || !shown->isVisible(); }, 10000));
    } else {
      shown->close();
    }
  }
  EXPECT_EQ(boxes.count(), 0) << boxes.texts().join("; ").toStdString();
}

// The wizard from the keyboard: Tab stops only where something can be done, Return on
// the focused "Next->" goes on, and Return in the password field registers.
TEST_F(Keyboard, TheWizardIsUsedFromTheKeyboard) {
  OvraConfiguration* wizard = OvraConfiguration::instance();
  wizard->setPageRange(1, 4, "");
  wizard->resize(550, 370);
  showAndWait(wizard);
  wizard->findChild<QRadioButton*>("radioButtonKestorvaCloud")->setChecked(true);
  auto* next = wizard->findChild<QPushButton*>("pushButtonNextFinish");
  auto* cancel = wizard->findChild<QPushButton*>("pushButtonCancel");
  // Each Tab moves the focus on, to something one can see and use. (First the window has
  // the focus, so no focus given later is taken for a Tab's.)
  ASSERT_TRUE(wait_for([&] { return wizard->isActiveWindow() && QApplication::focusWidget() != nullptr; }, 5000));
  QList<QWidget*> stops;
  for (int i = 0; i < 6; ++i) {
    QWidget* before = QApplication::focusWidget();
    ASSERT_TRUE(press(wizard, "Tab"));
    ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() != before; }, 5000)) << i;
    stops << QApplication::focusWidget();
  }
  for (QWidget* stop : stops) {
    const bool expected = stop == next || stop == cancel || qobject_cast<QRadioButton*>(stop) != nullptr;
    EXPECT_TRUE(expected && stop->isVisible()) << stop->metaObject()->className() << " "
                                                << stop->objectName().toStdString();
  }
  EXPECT_TRUE(stops.contains(next));
  next->setFocus();
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == next; }, 5000));
  kestrova_testing::save_screenshot(wizard, "keyboard-wizard-next-focused");
  ASSERT_TRUE(press(wizard, "Return"));

  ASSERT_TRUE(wait_for([&] { return wizard->currentPage() == 2; }, 5000))
      << wizard->currentPage() << " next enabled " << next->isEnabled() << " focus "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");

  // The registration page puts the focus into the e-mail field; Tab, then Return in the
  // password field presses Register, which asks for what is missing.
  auto* password = wizard->findChild<QWidget*>("pageKestrovaCloud")->findChild<QLineEdit*>("lineEditPassword");
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() != nullptr; }, 5000));
  ASSERT_TRUE(press(wizard, "Tab"));
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == password; }, 5000));
  ModalAnswerer boxes;
  ASSERT_TRUE(press(wizard, "Return"));
  ASSERT_TRUE(wait_for([&] { return boxes.count() == 1; }, 5000));
  EXPECT_EQ(boxes.texts().front(), "You must enter your e-mail address and password to register.");
  EXPECT_EQ(wizard->currentPage(), 2);
  ASSERT_TRUE(press(wizard, "Escape"));
  EXPECT_TRUE(wait_for([&] { return !wizard->isVisible(); }, 5000));
}

// The camera page from the keyboard: for each camera type Tab goes through the page's own
// fields and buttons in reading order (top to bottom, left to right within a row), from
// the camera type to the wizard's buttons and round to the type again.
TEST_F(Keyboard, TabOnTheCameraPageReachesEveryFieldInReadingOrder) {
  OvraConfiguration* wizard = OvraConfiguration::instance();
  wizard->setPageRange(3, 3, "");
  showAndWait(wizard);
  auto* type = wizard->findChild<QComboBox*>("comboBoxCameraType");
  // (No window manager gives it the focus: the keys are sent to the window.)
  QApplication::setActiveWindow(wizard);
  ASSERT_TRUE(wait_for([&] { return wizard->isActiveWindow() && QApplication::focusWidget() != nullptr; }, 5000))
      << "active " << wizard->isActiveWindow() << " focus " << (wizard->focusWidget() ? wizard->focusWidget()->objectName().toStdString() : "none");
  // Entered, the page has the focus (Finish waits for a camera): Return presses the page's
  // Test (which asks for a stream) and does not close the wizard as it did from Cancel.
  QWidget* page = wizard->findChild<QWidget*>("ConfigStepCamera");
  EXPECT_TRUE(page->isAncestorOf(QApplication::focusWidget())) << QApplication::focusWidget()->objectName().toStdString();
  {
    ModalAnswerer boxes;
    ASSERT_TRUE(press(wizard, "Return"));
    EXPECT_TRUE(wait_for([&] { return boxes.count() == 1 || !wizard->isVisible(); }, 5000));
    ASSERT_TRUE(wizard->isVisible()) << "Return closed the wizard";
    EXPECT_EQ(boxes.texts(), QStringList{"Select a device stream for testing."});
  }
  const struct {
    const char* type;
    QStringList stops;   // after the type, in this order
  } pages[] = {
      {"IP Camera (Auto Discover)",
       {"pushButtonAutoConfigureAddCamera", "pushButtonAutoConfigureDiscoverDevices", "qt_tabwidget_tabbar",
        "tableWidgetAutoIPCameras", "pushButtonAutoDiscoverTest", "pushButtonCancel"}},
      {"IP Camera (Manual)", {"lineEditVideoStreamUrl", "pushButtonManuelCameraTest", "pushButtonCancel"}},
      {"Webcam", {"comboBoxUsbWebcam", "pushButtonWebcamTest", "pushButtonCancel"}},
      {"Video File", {"lineEditVideoFilepath", "pushButtonOpenVideo", "pushButtonVideoFileTest", "pushButtonCancel"}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.type);
    QApplication::setActiveWindow(wizard);
    ASSERT_TRUE(wait_for([&] { return wizard->isActiveWindow(); }, 5000));
    type->setCurrentText(p.type);
    ASSERT_EQ(type->currentText(), p.type);
    type->setFocus();
    ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == type; }, 5000));
    QList<QWidget*> stops{type};
    for (int i = 0; i < 12; ++i) {
      QWidget* before = QApplication::focusWidget();
      ASSERT_TRUE(press(wizard, "Tab"));
      ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() != before; }, 5000)) << i;
      if (QApplication::focusWidget() == type) break;
      stops << QApplication::focusWidget();
    }
    QStringList names;
    for (QWidget* stop : stops.mid(1)) names << stop->objectName();
    EXPECT_EQ(names.join(" > ").toStdString(), p.stops.join(" > ").toStdString());
    for (int i = 1; i + 1 < stops.size(); ++i) {
      const QRect before(stops[i - 1]->mapTo(wizard, QPoint(0, 0)), stops[i - 1]->size());
      const QRect now(stops[i]->mapTo(wizard, QPoint(0, 0)), stops[i]->size());
      // The same row: side by side (their heights overlap); else the next row lies lower.
      const bool sameRow = now.top() < before.bottom() && before.top() < now.bottom();
      EXPECT_TRUE(sameRow ? now.left() > before.left() : now.top() >= before.bottom())
          << stops[i - 1]->objectName().toStdString() << " then " << stops[i]->objectName().toStdString();
    }
    kestrova_testing::save_screenshot(wizard, "keyboard-camera-page-" + QString(p.type).replace(' ', '-').toStdString());
  }
  ASSERT_TRUE(press(wizard, "Escape"));
  EXPECT_TRUE(wait_for([&] { return !wizard->isVisible(); }, 5000));
}

// Every control of every window lies on its window's Tab chain, which comes round to the
// window: none is cut off where a form's tab order moved a control out of a compound one
// (a tab widget holding the fields that follow it), and none keeps Tab.
TEST_F(Keyboard, EveryControlIsOnItsWindowsTabChain) {
  window = std::make_unique<MainWindow>();
  CameraTest cameraTest(nullptr);
  MessageBoxClipboard clipboardBox(nullptr);
  kestrova_testing::TempDir masks;
  auto* details = new PlateDetails(nullptr);
  details->setAttribute(Qt::WA_DeleteOnClose);
  const WindowOpener windows[] = {
      {"main window", [&] { return window.get(); }},
      {"wizard", [] { return wizardPages(1, 4); }},
      {"camera test", [&] { return &cameraTest; }},
      {"advanced", [] { return advancedWith({{"analysis_threads", "half", true, "2", "", "help"}}); }},
      {"display settings", [] { return DisplaySettings::instance(); }},
      {"mask editor", [&] { return maskEditorFor(QString::fromStdString(masks.path())); }},
      {"log window", [] { return OvraLogs::instance(); }},
      {"about", [] { return About::instance(); }},
      {"plate details", [&] { return plateDetailsWithPictures(details); }},
      {"clipboard box", [&] { return clipboardBoxFor(&clipboardBox); }},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    QWidget* shown = w.open();
    QSet<QWidget*> chain;
    QStringList stops;   // the controls in the chain's order
    QWidget* at = shown->nextInFocusChain();
    for (int i = 0; i < 5000 && at != shown; ++i, at = at->nextInFocusChain()) {
      chain.insert(at);
      if (at->focusPolicy() & Qt::TabFocus) stops << at->objectName();
    }
    ASSERT_EQ(at, shown) << "the chain does not come round to the window";
    // The wizard's buttons, drawn below its pages, come after them.
    if (std::string(w.name) == "wizard") {
      EXPECT_EQ(stops.mid(stops.size() - 3).join(' ').toStdString(),
                "pushButtonBack pushButtonNextFinish pushButtonCancel")
          << stops.join(" ").toStdString();
    }
    QStringList missing;
    for (QWidget* child : shown->findChildren<QWidget*>()) {
      if (child->window() != shown || !(child->focusPolicy() & Qt::TabFocus)) continue;
      if (!chain.contains(child)) missing << child->objectName() + "/" + child->metaObject()->className();
    }
    EXPECT_TRUE(missing.isEmpty()) << missing.join(", ").toStdString();
    // Tab leaves each text view (tabChangesFocus, the form's property) and each table (its
    // cells are not walked by it).
    QStringList trapping;
    for (QTextEdit* text : shown->findChildren<QTextEdit*>()) {
      if (!text->tabChangesFocus()) trapping << text->objectName();
    }
    for (QPlainTextEdit* text : shown->findChildren<QPlainTextEdit*>()) {
      if (!text->tabChangesFocus()) trapping << text->objectName();
    }
    for (QAbstractItemView* view : shown->findChildren<QAbstractItemView*>()) {
      if (view->tabKeyNavigation() && view->focusPolicy() != Qt::NoFocus) trapping << view->objectName();
    }
    EXPECT_TRUE(trapping.isEmpty()) << "Tab stays in " << trapping.join(", ").toStdString();
  }
  details->close();
}

// An override field of the Advanced dialog takes the focus, and so typing, only once its
// box is ticked, and looks so: before that a click on it leaves the focus where it was.
TEST_F(Keyboard, AnAdvancedOverrideFieldTakesTheFocusOnlyWhenTicked) {
  auto* advanced = static_cast<AdvancedConfiguration*>(advancedWith({{"analysis_threads", "half", false, "", "", ""}}));
  showAndWait(advanced);
  auto* table = advanced->findChild<QTableWidget*>("tableWidgetSettings");
  auto* cell = qobject_cast<ConfigTableCell*>(table->cellWidget(0, 2));
  ASSERT_NE(cell, nullptr);
  QLineEdit* field = cell->getLineEdit();
  const std::string id = std::to_string(advanced->winId());
  const auto clickOn = [&](QWidget* w) {
    const QPoint at = w->mapTo(advanced, w->rect().center());
    return kestrova_testing::click_window(id, at.x(), at.y());
  };
  // Inside the field, away from its frame and text.
  const auto background = [&] { return field->grab().toImage().pixelColor(field->width() - 6, field->height() / 2); };
  FocusCount focused(field);
  ASSERT_TRUE(clickOn(field));
  ASSERT_TRUE(kestrova_testing::type_into(id, "7"));
  // Unticked, it looks like a field that takes no typing, as it is.
  EXPECT_FALSE(field->isEnabled());
  EXPECT_NE(background(), QColor(Qt::white)) << "the unticked field looks as if it took typing";
  kestrova_testing::save_screenshot(advanced, "keyboard-advanced-override-unticked");
  // The click on the box comes after the one on the field and the key: once it is
  // handled, so are they.
  ASSERT_TRUE(clickOn(cell->getCheckBox()));
  ASSERT_TRUE(wait_for([&] { return cell->getCheckBox()->isChecked(); }, 5000));
  EXPECT_EQ(focused.count, 0) << "the unticked field took the focus";
  EXPECT_EQ(field->text(), "") << "typed into while unticked";
  EXPECT_TRUE(field->isEnabled());
  ASSERT_TRUE(clickOn(field));
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == field; }, 5000));
  field->selectAll();
  ASSERT_TRUE(kestrova_testing::type_into(id, "3"));
  EXPECT_TRUE(wait_for([&] { return field->text() == "3"; }, 5000)) << field->text().toStdString();
  EXPECT_EQ(background(), QColor(Qt::white));
  kestrova_testing::save_screenshot(advanced, "keyboard-advanced-override-typed");
  advanced->close();
}

// The main window: the arrow keys in the camera list watch another camera, a recent
// plate opens with Return, and each menu opens with Alt and its first letter.
TEST_F(Keyboard, TheMainWindowIsUsedFromTheKeyboard) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  tree.write_file("etc/kestrova/stream.d/cam_2.conf", "stream = y\r\ncamera_id = 2\r\n");
  window = std::make_unique<MainWindow>();
  showAndWait(window.get());
  auto* cameras = window->findChild<QListView*>("listViewCameras");
  ASSERT_EQ(BackgroundService::instance()->watchedCamera().toStdString(), "cam_1");
  cameras->setFocus();
  ASSERT_TRUE(press(window.get(), "Down"));
  ASSERT_TRUE(wait_for([&] { return BackgroundService::instance()->watchedCamera() == "cam_2"; }, 5000));
  EXPECT_TRUE(cameras->model()->index(1, 0).data(SelectedRole).toBool());
  EXPECT_FALSE(cameras->model()->index(0, 0).data(SelectedRole).toBool());
  kestrova_testing::save_screenshot(window.get(), "keyboard-main-window-second-camera");
  ASSERT_TRUE(press(window.get(), "Up"));
  ASSERT_TRUE(wait_for([&] { return BackgroundService::instance()->watchedCamera() == "cam_1"; }, 5000));

  // A recent plate.
  ASSERT_TRUE(showRecentPlate(window.get()));
  auto* plates = window->findChild<QListView*>("listViewPlates");
  auto* delegate = qobject_cast<ItemDelegate*>(plates->itemDelegate());
  ASSERT_NE(delegate, nullptr);
  QSignalSpy opened(delegate, &ItemDelegate::croppedPlateImageClicked);
  plates->setFocus();
  ASSERT_TRUE(press(window.get(), "Down"));
  ASSERT_TRUE(wait_for([&] { return plates->currentIndex().isValid(); }, 5000));
  ModalAnswerer boxes;   // whatever the click shows about the plate
  ASSERT_TRUE(press(window.get(), "Return"));
  ASSERT_TRUE(wait_for([&] { return opened.count() == 1; }, 5000));
  EXPECT_EQ(opened.front().at(0).toModelIndex().row(), 0);
  // A box about the plate is answered before the menus take the keys.
  ASSERT_TRUE(wait_for([] { return QApplication::activeModalWidget() == nullptr; }, 5000));
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qobject_cast<PlateDetails*>(w)) w->close();
  }

  // Return presses the focused button, as Space does.
  auto* add = window->findChild<QPushButton*>("pushButtonAddCamera");
  window->activateWindow();
  add->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == add; }, 5000));
  QSignalSpy added(add, &QPushButton::clicked);
  ASSERT_TRUE(press(window.get(), "Return"));
  ASSERT_TRUE(wait_for([&] { return added.count() == 1; }, 5000)) << "Return on the focused Add pressed nothing";
  EXPECT_TRUE(wait_for([] { return OvraConfiguration::instance()->isVisible(); }, 5000));
  OvraConfiguration::instance()->hide();

  // The menus.
  for (const auto& [keys, title] : {std::make_pair("alt+f", "&File"), std::make_pair("alt+c", "&Configure"),
                                    std::make_pair("alt+v", "&View"), std::make_pair("alt+h", "&Help")}) {
    window->activateWindow();
    ASSERT_TRUE(press(window.get(), keys));
    QMenu* menu = nullptr;
    ASSERT_TRUE(wait_for(
        [&] {
          menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
          return menu != nullptr && menu->isVisible();
        },
        5000))
        << keys;
    EXPECT_EQ(menu->title(), title);
    kestrova_testing::save_screenshot(window.get(), std::string("keyboard-menu-") + (keys + 4));
    menu->close();
    ASSERT_TRUE(wait_for([&] { return QApplication::activePopupWidget() == nullptr; }, 5000));
  }
}

// Wherever the focus is, the button drawn as the default is the only one, and Return
// presses it: each window is walked with Tab from where it opens, and at every stop
// Return must press the drawn button and no other (a focused button is drawn so).
TEST_F(Keyboard, ReturnPressesTheButtonDrawnAsTheDefaultWhereverTheFocusIs) {
  MessageBoxClipboard clipboardBox(nullptr);
  ModalAnswerer boxes;
  QWidget elsewhere;
  elsewhere.resize(100, 100);
  const WindowOpener windows[] = {
      {"display settings", [] { return DisplaySettings::instance(); }},
      {"advanced", [] { return advancedWith({{"analysis_threads", "half", true, "2", "", "help"}}); }},
      {"agent settings", [] { return wizardPages(4, 4); }},
      {"data destination", [] { return wizardPages(1, 2); }},
      {"camera page",
       [] {
         QWidget* wizard = wizardPages(3, 3);
         wizard->findChild<QComboBox*>("comboBoxCameraType")->setCurrentIndex(1);
         return wizard;
       }},
      {"about", [] { return About::instance(); }},
      {"clipboard box", [&] { return clipboardBoxFor(&clipboardBox); }},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    QList<QWidget*> visited;
    for (int stop = 0; stop < 12; ++stop) {
      SCOPED_TRACE(stop);
      closeAll();
      // The X focus goes to another window first: without a window manager a window shown
      // again is not told that it has it back.
      showAndWait(&elsewhere);
      ASSERT_TRUE(press(&elsewhere, "shift"));
      ASSERT_TRUE(wait_for([&] { return elsewhere.isActiveWindow(); }, 5000));
      elsewhere.hide();
      QWidget* window = w.open();
      showAndWait(window);
      ASSERT_TRUE(press(window, "shift"));
      bool moved = true;
      for (int i = 0; i < stop && moved; ++i) {
        QWidget* before = QApplication::focusWidget();
        ASSERT_TRUE(press(window, "Tab"));
        // A window with one control keeps the focus where it is.
        moved = wait_for([&] { return QApplication::focusWidget() != before; }, 3000);
      }
      QWidget* focus = QApplication::focusWidget();
      if (!moved || visited.contains(focus)) break;   // round the window once
      visited << focus;
      // The drawing follows the focus on the next turn of the event loop.
      QString drawn;
      wait_for([&] { return !(drawn = drawnDefault(window)).isEmpty() && !drawn.startsWith("several"); }, 10000);
      ASSERT_FALSE(drawn.isEmpty()) << "no default drawn with the focus on " << focus->objectName().toStdString();
      ASSERT_FALSE(drawn.startsWith("several")) << drawn.toStdString();
      QStringList pressed;
      QList<QMetaObject::Connection> links;
      for (QPushButton* b : shownButtons(window)) {
        links << QObject::connect(b, &QPushButton::pressed, [&pressed, b] { pressed << b->objectName(); });
      }
      if (stop == 0) kestrova_testing::save_screenshot(window, std::string("keyboard-default-") + QString(w.name).replace(' ', '-').toStdString());
      ASSERT_TRUE(press(window, "Return"));
      EXPECT_TRUE(wait_for([&] { return !pressed.isEmpty(); }, 10000));
      EXPECT_EQ(pressed.join(' ').toStdString(), drawn.toStdString())
          << "focus on " << focus->objectName().toStdString();
      for (const auto& link : links) QObject::disconnect(link);
    }
  }
  closeAll();
}

// After a successful camera test the focus is on Save Camera, drawn as the default, and
// Return saves (asks for the name); the wizard's Stream URL field tests with Return.
TEST_F(Keyboard, ReturnSavesATestedCameraAndTestsATypedAddress) {
  kestrova_testing::TempDir media;
  const std::string clip = media / "gate.mp4";
  ASSERT_TRUE(writeClip(clip, 1280, 720));
  OvraConfiguration* wizard = OvraConfiguration::instance();
  wizard->setPageRange(3, 3, "");
  showAndWait(wizard);
  wizard->findChild<QComboBox*>("comboBoxCameraType")->setCurrentIndex(1);
  auto* url = wizard->findChild<QLineEdit*>("lineEditVideoStreamUrl");
  url->setFocus();
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == url; }, 5000));
  ASSERT_TRUE(kestrova_testing::type_into(std::to_string(wizard->winId()), clip));
  ASSERT_TRUE(wait_for([&] { return url->text().toStdString() == clip; }, 10000));
  ASSERT_TRUE(wait_for([&] { return drawnDefault(wizard) == "pushButtonManuelCameraTest"; }, 5000))
      << drawnDefault(wizard).toStdString();
  kestrova_testing::save_screenshot(wizard, "keyboard-stream-url-typed");
  ASSERT_TRUE(press(wizard, "Return"));
  auto* step = wizard->findChild<ConfigStepCamera*>();
  ASSERT_NE(step, nullptr);
  CameraTest* test = step->testWindow();
  ASSERT_TRUE(wait_for([&] { return test->isVisible(); }, 30000)) << "Return in the Stream URL field did not test";
  auto* save = test->findChild<QPushButton*>("pushButtonSave");
  ASSERT_TRUE(wait_for([&] { return save->isEnabled(); }, 60000));
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == save && drawnDefault(test) == "pushButtonSave"; }, 5000))
      << "focus on " << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "")
      << ", drawn " << drawnDefault(test).toStdString();
  kestrova_testing::save_screenshot(test, "keyboard-camera-tested");
  // Save asks for the name in a dialog of its own: it is answered (Cancel) as it opens.
  QString asked;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* name = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
      asked = name->windowTitle();
      name->reject();
    }
  });
  answer.start(20);
  ASSERT_TRUE(press(test, "Return"));
  EXPECT_TRUE(wait_for([&] { return !asked.isEmpty(); }, 10000)) << "Return did not save";
  EXPECT_EQ(asked.toStdString(), "Save Camera");
  EXPECT_TRUE(test->isVisible());
  closeAll();
}

// The mask editor: Escape closes it from the drawing area once no shape is being drawn
// (a shape being drawn is dropped first); Return is the drawing area's, so no button is
// drawn as the default there.
TEST_F(Keyboard, TheMaskEditorAnswersEscapeAndReturn) {
  kestrova_testing::TempDir masks;
  MaskWindow* editor = nullptr;
  ASSERT_NO_FATAL_FAILURE(openMaskEditor(masks, &editor));
  ShapesMainView* view = editor->mainView();
  view->setFocus();
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == view; }, 5000));
  EXPECT_EQ(drawnDefault(editor), "") << "Return is the drawing area's";
  // A point of a shape, then Escape drops it and the window stays.
  const QPoint at = view->mapTo(editor, QPoint(40, 40));
  ASSERT_TRUE(kestrova_testing::click_window(std::to_string(editor->winId()), at.x(), at.y()));
  ASSERT_TRUE(press(editor, "Escape"));
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == view; }, 5000));
  EXPECT_TRUE(editor->isVisible());
  ASSERT_TRUE(press(editor, "Escape"));
  EXPECT_TRUE(wait_for([&] { return !editor->isVisible(); }, 5000)) << "Escape did not close the mask editor";
}

// A list or table that chooses from the keyboard: Tab gives it the focus with a row
// focused and chosen at once; the arrows move the chosen row; leaving it leaves no row
// current (a screen reader would tell it focused beside the next control) but the choice
// stays; Return and Space act on the row; a letter edits nothing.
TEST_F(Keyboard, AChoosingListsFocusedRowIsItsChosenRow) {
  QStandardItemModel model;
  for (int r = 0; r < 3; ++r) model.appendRow(new QStandardItem(QString("item %1").arg(r)));
  const struct {
    const char* name;
    std::function<QAbstractItemView*()> make;
  } views[] = {
      {"table",
       [] {
         auto* table = new QTableWidget(3, 1);
         for (int r = 0; r < 3; ++r) table->setItem(r, 0, new QTableWidgetItem(QString("row %1").arg(r)));
         return table;
       }},
      {"list without selection",   // as the recent plates
       [&] {
         auto* list = new QListView;
         list->setModel(&model);
         list->setSelectionMode(QAbstractItemView::NoSelection);
         return list;
       }},
  };
  for (const auto& made : views) {
    SCOPED_TRACE(made.name);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QPushButton("Before", &window);
    layout->addWidget(before);
    struct {
      QAbstractItemView* view;
    } v{made.make()};
    layout->addWidget(v.view);
    auto* after = new QPushButton("After", &window);
    layout->addWidget(after);
    QList<int> acted;
    chooseRowsByKeyboard(v.view, [&](const QModelIndex& row) { acted << row.row(); });
    showAndWait(&window);
    before->setFocus();
    ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == before; }, 5000));
    ASSERT_TRUE(press(&window, "Tab"));
    ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == v.view; }, 5000));
    EXPECT_EQ(v.view->currentIndex().row(), 0);
    EXPECT_EQ(chosenRow(v.view).row(), 0);
    ASSERT_TRUE(press(&window, "Down"));
    ASSERT_TRUE(wait_for([&] { return v.view->currentIndex().row() == 1; }, 5000));
    EXPECT_EQ(chosenRow(v.view).row(), 1);
    ASSERT_TRUE(press(&window, "Return"));
    ASSERT_TRUE(press(&window, "space"));
    ASSERT_TRUE(press(&window, "x"));   // no editor, and no search moves the choice
    ASSERT_TRUE(wait_for([&] { return acted.size() == 2; }, 5000));
    EXPECT_EQ(acted, (QList<int>{1, 1}));
    EXPECT_EQ(v.view->indexWidget(v.view->currentIndex()), nullptr);
    EXPECT_FALSE(v.view->findChild<QLineEdit*>()) << "a row is edited in place";
    // Away: nothing current, the choice kept; back: the same row current again.
    ASSERT_TRUE(press(&window, "Tab"));
    ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == after; }, 5000));
    EXPECT_FALSE(v.view->currentIndex().isValid());
    EXPECT_EQ(chosenRow(v.view).row(), 1);
    ASSERT_TRUE(press(&window, "shift+Tab"));
    ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == v.view; }, 5000));
    EXPECT_EQ(v.view->currentIndex().row(), 1);
    // The program chooses a row while the focus is elsewhere: it is the one focused later.
    after->setFocus();
    ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == after; }, 5000));
    chooseRow(v.view, v.view->model()->index(2, 0));
    EXPECT_FALSE(v.view->currentIndex().isValid());
    v.view->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == v.view; }, 5000));
    EXPECT_EQ(v.view->currentIndex().row(), 2);
  }
}

// The log window from the keyboard: the focused log file is shown with Return (no button
// is drawn as what Return presses meanwhile), as a click shows it.
TEST_F(Keyboard, TheLogWindowShowsTheFocusedLogWithReturn) {
  tree.write_file("var/log/ovra.log", "first log\n");
  tree.write_file("var/log/ovralink.log", "second log\n");
  OvraLogs* logs = OvraLogs::instance();
  showAndWait(logs);
  auto* list = logs->findChild<QListView*>("listViewOvraLogs");
  auto* text = logs->findChild<QTextEdit*>("textEditOvraLogs");
  ASSERT_TRUE(wait_for([&] { return list->model()->rowCount() == 2; }, 10000));
  list->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == list; }, 5000));
  ASSERT_TRUE(press(logs, "Down"));
  ASSERT_TRUE(wait_for([&] { return list->currentIndex().row() == 1; }, 5000));
  EXPECT_TRUE(wait_for([&] { return drawnDefault(logs).isEmpty(); }, 5000)) << drawnDefault(logs).toStdString();
  ASSERT_TRUE(press(logs, "Return"));
  const QString expected = list->model()->index(1, 0).data(NameRole).toString() == "ovra.log" ? "first log" : "second log";
  EXPECT_TRUE(wait_for([&] { return text->toPlainText().contains(expected); }, 10000))
      << text->toPlainText().toStdString();
  EXPECT_TRUE(logs->isVisible()) << "Return closed the window";
  EXPECT_TRUE(list->model()->index(1, 0).data(SelectedRole).toBool());
  logs->close();
}

// The mask editor's shapes drawn from the keyboard alone: the arrows move the pointer,
// Space adds a point there, Backspace takes the last one back, Control with an arrow moves
// it, Return closes the shape; in Move mode Space selects the shape under the pointer and
// Control with an arrow moves it.
TEST_F(Keyboard, TheMaskEditorDrawsAShapeFromTheKeyboard) {
  kestrova_testing::TempDir masks;
  MaskWindow* editor = nullptr;
  ASSERT_NO_FATAL_FAILURE(openMaskEditor(masks, &editor));
  ShapesMainView* view = editor->mainView();
  ShapeModel* model = editor->shapeModel();
  view->setFocus();
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == view; }, 5000));
  const QSize size = view->getCurrentSize();
  ASSERT_GT(size.width(), 0);
  const QPoint centre(size.width() / 2, size.height() / 2);
  EXPECT_EQ(view->keyboardPointer(), centre);
  const QPoint step(size.width() / 50, size.height() / 50);
  const auto keys = [&](const std::vector<std::string>& pressed) {
    for (const std::string& key : pressed) {
      if (!press(editor, key)) return false;
    }
    return true;
  };
  // A triangle: the centre, five steps right, five steps down (after a wrong sixth point
  // taken back), its last point then moved one step left.
  ASSERT_TRUE(keys({"space", "shift+Right", "space", "shift+Down", "space", "Down", "space", "BackSpace",
                    "ctrl+Left"}));
  const QPolygon drawn(QVector<QPoint>{centre, centre + QPoint(5 * step.x(), 0), centre + QPoint(4 * step.x(), 5 * step.y())});
  ASSERT_TRUE(wait_for([&] { return model->current.points == drawn; }, 5000)) << model->current.points.size();
  kestrova_testing::save_screenshot(editor, "keyboard-mask-drawing");
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(wait_for([&] { return model->shapes.size() == 1; }, 5000));
  EXPECT_EQ(model->shapes.front().points, drawn);
  // Move mode: Space on a point inside the triangle selects it, Control with Up moves it.
  editor->findChild<QPushButton*>("btnMoveShapes")->click();
  view->setFocus();
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == view; }, 5000));
  ASSERT_TRUE(keys({"Left", "Left", "Up", "Up", "Up", "Up", "space", "ctrl+Up"}));
  ASSERT_TRUE(wait_for([&] { return model->shapes.front().points == drawn.translated(0, -step.y()); }, 5000))
      << "not moved";
  EXPECT_TRUE(model->shapes.front().selected);
  ASSERT_TRUE(keys({"Delete"}));
  EXPECT_TRUE(wait_for([&] { return model->shapes.isEmpty(); }, 5000));
  editor->close();
}

// Tab leaves the log text: in the log window it goes from the file list through the log
// text to Pause and Close.
TEST_F(Keyboard, TabGoesFromTheLogFilesThroughTheTextToPauseAndClose) {
  tree.write_file("var/log/ovra.log", "first log\n");
  OvraLogs* logs = OvraLogs::instance();
  showAndWait(logs);
  auto* list = logs->findChild<QListView*>("listViewOvraLogs");
  auto* text = logs->findChild<QTextEdit*>("textEditOvraLogs");
  ASSERT_TRUE(wait_for([&] { return list->model()->rowCount() == 1; }, 10000));
  list->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == list; }, 5000));
  ASSERT_TRUE(press(logs, "Return"));
  ASSERT_TRUE(wait_for([&] { return text->toPlainText().contains("first log"); }, 10000));
  QStringList walked;
  for (const char* expected : {"textEditOvraLogs", "pushButtonPause", "pushButtonClose", "listViewOvraLogs"}) {
    ASSERT_TRUE(press(logs, "Tab"));
    EXPECT_TRUE(wait_for([&] { return QApplication::focusWidget() && QApplication::focusWidget()->objectName() == expected; }, 5000))
        << "after " << walked.join(", ").toStdString();
    walked << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString("nothing"));
  }
  // The log is not typed into, and Space on Pause pauses.
  EXPECT_TRUE(text->isReadOnly());
  ASSERT_TRUE(press(logs, "shift+Tab"));
  ASSERT_TRUE(press(logs, "shift+Tab"));
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == logs->findChild<QPushButton*>("pushButtonPause"); }, 5000));
  const QString before = logs->findChild<QPushButton*>("pushButtonPause")->text();
  ASSERT_TRUE(press(logs, "space"));
  EXPECT_TRUE(wait_for([&] { return logs->findChild<QPushButton*>("pushButtonPause")->text() != before; }, 5000))
      << before.toStdString();
  logs->close();
}

// A window that had the keyboard closes where no window manager hands it on (this X server
// has none; a loaded one now and then does not either): the next window takes it, the one
// it opened over, else the main window, so that keys go on reaching the program.
TEST_F(Keyboard, TheKeyboardGoesOnToTheNextWindowWhenOneCloses) {
  window = std::make_unique<MainWindow>();
  showAndWait(window.get());
  ASSERT_TRUE(wait_for([&] { return QApplication::activeWindow() == window.get(); }, 5000));
  QWidget* wizard = wizardPages(3, 3);
  showAndWait(wizard);
  ASSERT_TRUE(wait_for([&] { return QApplication::activeWindow() == wizard; }, 5000));
  CameraTest test(nullptr);
  showAndWait(&test);
  ASSERT_TRUE(wait_for([&] { return QApplication::activeWindow() == &test; }, 5000));
  test.close();
  EXPECT_TRUE(wait_for([&] { return QApplication::activeWindow() == wizard; }, 5000))
      << "the keyboard is with " << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "no window");
  // The wizard closing: the main window.
  wizard->close();
  EXPECT_TRUE(wait_for([&] { return QApplication::activeWindow() == window.get(); }, 5000))
      << "the keyboard is with " << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "no window");
  ASSERT_TRUE(press(window.get(), "alt+h"));
  EXPECT_TRUE(wait_for([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }, 5000))
      << "keys do not reach the main window";
  closeAll();
}

// A window opened again comes over a window raised while it was hidden, as a window
// manager would put it (this X server has none): the wizard opened a second time is not
// left under the main window that the keyboard went back to.
TEST_F(Keyboard, AWindowOpenedAgainComesOverTheOthers) {
  window = std::make_unique<MainWindow>();
  showAndWait(window.get());
  QWidget* wizard = wizardPages(3, 3);
  showAndWait(wizard);
  wizard->close();
  window->raise();
  QCoreApplication::processEvents();
  wizard->show();   // as the program opens it: no raise of its own
  EXPECT_TRUE(QTest::qWaitForWindowExposed(wizard, 10000));
  // The windows as the X server stacks them, top to bottom.
  std::string stack;
  ASSERT_EQ(kestrova_testing::run_program({"xwininfo", "-root", "-children"}, &stack, 10000), 0);
  const auto place = [&](QWidget* w) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%llx ", static_cast<unsigned long long>(w->winId()));
    return stack.find(id);
  };
  ASSERT_NE(place(window.get()), std::string::npos) << stack;
  ASSERT_NE(place(wizard), std::string::npos) << stack;
  EXPECT_LT(place(wizard), place(window.get())) << stack;
  closeAll();
}

}  // namespace
