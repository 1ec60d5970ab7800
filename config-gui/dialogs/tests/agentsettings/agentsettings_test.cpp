// The agent settings page and the advanced settings: what is shown from ovrad.conf, the
// one rewrite that saves the page (keys, order, multi-line values, removed overrides),
// a file that cannot be read, the override cells and the services' start type.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "advancedconfiguration.h"
#include "agent/config/daemon_config.h"
#include "agent/config/daemon_defaults.h"
#include "agent/config/ovrad_conf.h"
#include "appsettings.h"
#include "fake_units.h"
#include "httpwebserver.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/ovrad_conf_cases.h"
#include "localqueue.h"
#include "registration.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "ovrasettings.h"

namespace {

using V = std::vector<std::string>;

const char kDefaults[] =
    "[daemon]\r\n"
    "; Frames analysed per second at most;\r\n"
    "; -1 for no limit.\r\n"
    "max_fps = -1\r\n"
    "analysis_threads = 1\r\n"
    "company_id = \r\n"
    "country = us\r\n"
    "log_level = DEBUG\r\n"
    "upload_threads = 2\r\n"
    "; Port of the local API\r\n"
    "web_server_port = 8355\r\n"
    "Beta_Key = 5\r\n"
    "motion_detection = 1\r\n"
    "[other]\r\n"
    "elsewhere = 1\r\n";

template <typename T>
T* child(QWidget* w, const char* name) {
  T* found = w->findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// A click on the box itself, where a person clicks a check box without a text.
void clickBox(QCheckBox* box) {
  QStyleOptionButton option;
  option.initFrom(box);
  QTest::mouseClick(box, Qt::LeftButton, {},
                    box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center());
}

// Shows the page and waits until it shows the configuration, which each show loads anew
// off the window's thread.
void showFilled(QWidget& page) {
  page.show();
  if (auto* settings = qobject_cast<OvraSettings*>(&page)) {
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return settings->isFilled(); }, 30000));
  } else if (auto* apply = page.findChild<QPushButton*>("pushButtonApply")) {
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return apply->isEnabled(); }, 30000));
  }
}

// Apply on a destination page, waited for until the file was written (or not) on its worker.
void applied(QWidget& page) {
  QSignalSpy said(AppSettings::instance(), &AppSettings::enableConfigNextFinish);
  page.findChild<QPushButton*>("pushButtonApply")->click();
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return !said.isEmpty(); }, 30000));
}

// Advanced opens once its files were read on a worker.
AdvancedConfiguration* openAdvanced(OvraSettings& page) {
  page.findChild<QPushButton*>("pushButtonAdvanced")->click();
  EXPECT_TRUE(kestrova_testing::wait_for([] { return AdvancedConfiguration::instance()->isVisible(); }, 30000));
  return AdvancedConfiguration::instance();
}

// Saves the page (the file is read and written on a worker) and waits for the outcome.
bool saved(OvraSettings& page) {
  bool done = false;
  bool result = false;
  page.save([&](bool ok) {
    done = true;
    result = ok;
  });
  EXPECT_TRUE(kestrova_testing::wait_for([&] { return done; }, 30000));
  return result;
}

// Settings that store plates (30 GB at most) and video (20 GB) in these folders.
std::string storingBoth(const std::string& platesLocation, const std::string& videoLocation) {
  return "[daemon]\r\nstore_plates = 1\r\nstore_plates_location = " + platesLocation +
         "\r\nstore_plates_maxsize_gb = 30\r\nstore_video = 1\r\nstore_video_location = " + videoLocation +
         "\r\nstore_video_maxsize_gb = 20\r\n";
}

class AgentSettings : public testing::Test {
protected:
  static void SetUpTestSuite() {
    static kestrova_testing::TempDir home;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
    kestrova_testing::qt_app();
  }

  void SetUp() override {
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", kDefaults);
    tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
    tree.write_file("usr/share/kestrova/runtime_data/countries.txt",
                    "us, United States\neu, Europe\nau, Australia\n");
    tree.write_file("var/lib/kestrova/plates/.keep", "");
    units.add("kestrova-agent.service", true);
    units.add("kestrova-link.service", true);
    OvraSettings::setCapacityQueryForTesting([](const std::string&) { return uint64_t(100) << 30; });
    AppSettings::instance()->setConfigurationChanged(false);
    // As the program loads it at its start (off the window's thread), before the pages.
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  }

  void TearDown() override {
    // Start-type commands end while the recording stand-in still answers.
    QThreadPool::globalInstance()->waitForDone(30000);
    QCoreApplication::processEvents();
    OvraSettings::setCapacityQueryForTesting(nullptr);
    AdvancedConfiguration::instance()->close();
  }

  std::string conf() const { return tree.read_file("etc/kestrova/ovrad.conf"); }
  std::string plates() const { return tree.path("var/lib/kestrova/plates"); }
  // The size sliders, once the stores' volumes were read on a worker and bound them.
  static void volumesShown(OvraSettings& page) {
    auto* image = child<QSlider>(&page, "horizontalSliderMaxImageStorage");
    auto* video = child<QSlider>(&page, "horizontalSliderMaxVideoStorage");
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return image->isEnabled() && video->isEnabled(); }, 30000));
  }
  // The auto-start box, once it shows what the units' enable states were read as.
  QCheckBox* startTypeShown(OvraSettings& page) {
    auto* box = child<QCheckBox>(&page, "checkBoxAutoStartOnBoot");
    EXPECT_TRUE(kestrova_testing::wait_for([&] { return box->isEnabled(); }, 10000));
    return box;
  }

  kestrova_testing::InstallTree tree;
  FakeUnits units;
};

TEST_F(AgentSettings, ShownFromTheFileAndSavedInOneRewrite) {
  const std::string kept =
      "[daemon]\r\n"
      "; kept comment\r\n"
      "log_level = INFO\r\n"
      "user_data = <<<END_OF_TEXT\r\nfirst line\r\nsecond = line\r\nEND_OF_TEXT\r\n"
      "store_plates = 1\r\n"
      "store_plates_location = " + plates() + "\r\n";
  const struct {
    std::string settings;   // the rest of section "daemon"
    int cpu, image, video;
    QString country;
    bool motion, vehicles;
  } cases[] = {
      // Above the volume's 100 GiB: shown as the capacity but, not moved, kept as stored;
      // video storing off still shows its size.
      {"store_plates_maxsize_gb = 500\r\nstore_video = 0\r\nstore_video_maxsize_gb = 40\r\n"
       "country = eu\r\nmotion_detection = 0\r\nanalysis_threads = 1\r\n",
       1, 100, 40, "Europe", false, true},
      // A country that is not listed shows as none (not as the item on show before).
      {"store_plates_maxsize_gb = 20\r\nstore_video = 1\r\nstore_video_maxsize_gb = 7\r\n"
       "country = zz\r\nclassify_vehicles = 0\r\nauto_start_on_boot = 0\r\n",
       1, 20, 7, "", true, false},
  };
  OvraSettings page;
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", kept + c.settings);
    page.hide();
    showFilled(page);
    volumesShown(page);
    const std::string where = c.settings.substr(0, 30);
    EXPECT_EQ(child<QSlider>(&page, "horizontalSliderCPUCores")->value(), c.cpu) << where;
    EXPECT_EQ(child<QSlider>(&page, "horizontalSliderMaxImageStorage")->maximum(), 100) << where;
    EXPECT_EQ(child<QSlider>(&page, "horizontalSliderMaxImageStorage")->value(), c.image) << where;
    EXPECT_EQ(child<QLabel>(&page, "labelTotalImageStorage")->text(), QString::number(c.image)) << where;
    EXPECT_EQ(child<QSlider>(&page, "horizontalSliderMaxVideoStorage")->value(), c.video) << where;
    EXPECT_EQ(child<QComboBox>(&page, "comboBoxPlateStyle")->currentText(), c.country) << where;
    EXPECT_EQ(child<QCheckBox>(&page, "checkBoxMotion")->isChecked(), c.motion) << where;
    EXPECT_EQ(child<QCheckBox>(&page, "checkBoxVehicleClassification")->isChecked(), c.vehicles) << where;
    // The units are enabled, whatever auto_start_on_boot says.
    EXPECT_EQ(startTypeShown(page)->checkState(), Qt::Checked) << where;
    units.clear();
    EXPECT_TRUE(saved(page)) << where;
    // Nothing was changed on the page: nothing changes in the file, nor in the units.
    EXPECT_EQ(conf(), kept + c.settings) << where;
    EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged()) << "nothing written, nothing to restart";
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    EXPECT_EQ(units.calls(), std::vector<V>{}) << where;
  }
  EXPECT_EQ(child<QComboBox>(&page, "comboBoxPlateStyle")->count(), 3);
  EXPECT_EQ(child<QComboBox>(&page, "comboBoxPlateStyle")->itemText(0), "Australia");
}

TEST_F(AgentSettings, AStoredCountryIsNeverReplacedByNothingAndAnUnreadableFileIsNotRewritten) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncountry = au\r\n");
  OvraSettings page;
  showFilled(page);
  child<QComboBox>(&page, "comboBoxPlateStyle")->clear();
  child<QCheckBox>(&page, "checkBoxMotion")->setChecked(false);
  ASSERT_TRUE(saved(page));
  EXPECT_NE(conf().find("country = au\r\n"), std::string::npos) << conf();
  EXPECT_NE(conf().find("motion_detection = 0\r\n"), std::string::npos) << conf();

  // A file that exists but cannot be read stays as it is, and the units as they are, though
  // the box was changed.
  const std::string file = tree.path("etc/kestrova/ovrad.conf");
  ASSERT_EQ(std::remove(file.c_str()), 0);
  ASSERT_TRUE(QDir().mkdir(QString::fromStdString(file)));
  kestrova_testing::ModalAnswerer boxes;
  // The first save's start type is set on a worker: its commands are not this save's.
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
  units.clear();
  AppSettings::instance()->setConfigurationChanged(false);
  clickBox(startTypeShown(page));
  EXPECT_FALSE(saved(page));
  EXPECT_TRUE(QFileInfo(QString::fromStdString(file)).isDir());
  ASSERT_EQ(boxes.count(), 1);
  EXPECT_TRUE(boxes.texts()[0].startsWith("Failed to save the agent settings to " + QString::fromStdString(file) +
                                          ": cannot read"))
      << boxes.texts()[0].toStdString();
  EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged());
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
  EXPECT_EQ(units.calls(), std::vector<V>{});
  EXPECT_TRUE(units.enabled("kestrova-agent.service") && units.enabled("kestrova-link.service"));
}

// The box shows whether the units start on boot (an administrator's `systemctl disable`
// included, and a mix of both as partly checked), and Finish changes them only when the
// person changed the box.
TEST_F(AgentSettings, TheAutoStartBoxShowsTheUnitsAndChangesThemOnlyWhenChanged) {
  const char* const agent = "kestrova-agent.service";
  const char* const link = "kestrova-link.service";
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nauto_start_on_boot = 1\r\n");
  const struct {
    const char* name;
    bool agentInstalled, agentEnabled, linkEnabled;
    Qt::CheckState shown;
    int clicks;                 // on the box before Finish
    bool agentAfter, linkAfter;
    std::vector<V> commands;
  } cases[] = {
      {"both enabled, untouched", true, true, true, Qt::Checked, 0, true, true, {}},
      {"the link disabled by the administrator, untouched", true, true, false, Qt::PartiallyChecked, 0, true, false,
       {}},
      {"both disabled, untouched", true, false, false, Qt::Unchecked, 0, false, false, {}},
      {"no agent, the link disabled", false, false, false, Qt::Unchecked, 0, false, false, {}},
      {"both disabled, ticked", true, false, false, Qt::Unchecked, 1, true, true,
       {{"systemctl", "enable", agent}, {"systemctl", "enable", link}}},
      {"a mix, ticked", true, false, true, Qt::PartiallyChecked, 1, true, true,
       {{"systemctl", "enable", agent}, {"systemctl", "enable", link}}},
      {"a mix, ticked and unticked", true, true, false, Qt::PartiallyChecked, 2, false, false,
       {{"systemctl", "disable", agent}, {"systemctl", "disable", link}}},
      {"both enabled, unticked and ticked again", true, true, true, Qt::Checked, 2, true, true,
       {{"systemctl", "enable", agent}, {"systemctl", "enable", link}}},
  };
  for (const auto& c : cases) {
    FakeUnits fresh;
    if (c.agentInstalled) fresh.add(agent, true);
    fresh.add(link, true);
    fresh.setEnabled(agent, c.agentEnabled);
    fresh.setEnabled(link, c.linkEnabled);
    if (!c.agentInstalled) fresh.remove(agent);
    OvraSettings page;
    showFilled(page);
    QCheckBox* box = startTypeShown(page);
    EXPECT_EQ(box->checkState(), c.shown) << c.name;
    if (c.name == std::string("the link disabled by the administrator, untouched")) {
      kestrova_testing::save_screenshot(&page, "agent-settings-auto-start-some-services");
    }
    for (int i = 0; i < c.clicks; ++i) clickBox(box);
    ASSERT_TRUE(saved(page)) << c.name;
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(fresh.calls(), c.commands) << c.name;
    if (c.agentInstalled) {
      EXPECT_EQ(fresh.enabled(agent), c.agentAfter) << c.name;
    }
    EXPECT_EQ(fresh.enabled(link), c.linkAfter) << c.name;
    // Shown again, the box says what the units now do.
    page.hide();
    showFilled(page);
    EXPECT_EQ(startTypeShown(page)->checkState(),
              c.agentInstalled && c.agentAfter != c.linkAfter ? Qt::PartiallyChecked
              : c.linkAfter                                   ? Qt::Checked
                                                              : Qt::Unchecked)
        << c.name;
  }
}

// The start type is set on a worker (pkexec may wait for a person); turning automatic
// start on says when it failed, naming each service and why.
TEST_F(AgentSettings, AFailedAutomaticStartIsReportedWithoutHoldingTheWindow) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nauto_start_on_boot = 1\r\n");
  units.setEnabled("kestrova-agent.service", false);
  units.setEnabled("kestrova-link.service", false);
  OvraSettings page;
  showFilled(page);
  QCheckBox* box = startTypeShown(page);
  ASSERT_FALSE(box->isChecked());
  clickBox(box);
  // A save that waited would take the commands' 3 s; the ceiling leaves a loaded
  // machine its pauses.
  units.stall(3000);
  units.refuse(126, "", false);
  kestrova_testing::ModalAnswerer boxes;
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(saved(page));
  EXPECT_LT(clock.elapsed(), 1500) << "the save waited for the commands";
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return boxes.count() == 1; }, 10000));
  EXPECT_EQ(boxes.texts().front(),
            "The services could not be set to start on boot.\n"
            "Kestrova Agent: the authentication was dismissed\n"
            "Kestrova Link: the authentication was dismissed");
  EXPECT_EQ(boxes.icons().front(), QMessageBox::Warning);

  // Turning it off is not announced.
  clickBox(box);
  boxes.clear();
  units.clear();
  ASSERT_TRUE(saved(page));
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return units.calls().size() == 2; }, 10000));
  QThreadPool::globalInstance()->waitForDone(10000);
  QCoreApplication::processEvents();
  EXPECT_EQ(boxes.count(), 0);
}

TEST_F(AgentSettings, AdvancedRowsOverridesAndTheirSave) {
  tree.write_file("etc/kestrova/ovrad.conf",
                  "[daemon]\r\nmax_fps = 10\r\nupload_threads = \r\nweb_server_port = 9000\r\n"
                  "only_here = 1\r\nnotes = <<<END_OF_TEXT\r\na\r\nb\r\nEND_OF_TEXT\r\n");
  OvraSettings page;
  showFilled(page);
  openAdvanced(page);
  AdvancedConfiguration* dialog = AdvancedConfiguration::instance();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Acme Advanced Settings");
  auto* table = child<QTableWidget>(dialog, "tableWidgetSettings");
  const auto label = [&](int row, int column) {
    return qobject_cast<QLabel*>(table->cellWidget(row, column))->text();
  };
  const auto cell = [&](int row) { return qobject_cast<ConfigTableCell*>(table->cellWidget(row, 2)); };
  const struct {
    QString key, defaultValue;
    bool overridden;
    QString value;
    bool help;
  } rows[] = {
      {"Beta_Key", "5", false, "", false},  {"company_id", "", false, "", false},
      {"log_level", "DEBUG", false, "", false}, {"max_fps", "-1", true, "10", true},
      {"upload_threads", "2", false, "", false}, {"web_server_port", "8355", true, "9000", true},
  };
  ASSERT_EQ(table->rowCount(), 6);
  for (int i = 0; i < 6; ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(label(i, 0), r.key);
    EXPECT_EQ(label(i, 1), r.defaultValue) << i;
    EXPECT_EQ(cell(i)->getCheckBox()->isChecked(), r.overridden) << i;
    EXPECT_EQ(cell(i)->getLineEdit()->text(), r.value) << i;
    EXPECT_EQ(cell(i)->getLineEdit()->isReadOnly(), !r.overridden) << i;
    EXPECT_EQ(cell(i)->findChild<QPushButton*>("pushButtonHelp")->isVisibleTo(cell(i)), r.help) << i;
  }
  kestrova_testing::ModalAnswerer boxes;
  cell(3)->findChild<QPushButton*>("pushButtonHelp")->click();
  EXPECT_EQ(boxes.titles(), QStringList{"max_fps Help"});
  EXPECT_EQ(boxes.texts(), QStringList{"Frames analysed per second at most\n -1 for no limit."});
  // Keys, defaults and help can come with a pushed configuration: shown as plain text.
  EXPECT_EQ(boxes.formats(), QList<Qt::TextFormat>{Qt::PlainText});
  EXPECT_EQ(qobject_cast<QLabel*>(table->cellWidget(0, 0))->textFormat(), Qt::PlainText);
  EXPECT_EQ(qobject_cast<QLabel*>(table->cellWidget(0, 1))->textFormat(), Qt::PlainText);
  EXPECT_FALSE(kestrova_testing::save_screenshot(dialog, "advanced-settings").empty());

  // Checked and empty is invalid and blocks OK; typing makes it valid.
  QLineEdit* threads = cell(4)->getLineEdit();
  cell(4)->getCheckBox()->setChecked(true);
  EXPECT_FALSE(threads->property("isValueMatch").toBool());
  EXPECT_EQ(threads->styleSheet(), "QLineEdit { background: #ffb5b5; }");
  boxes.clear();
  child<QPushButton>(dialog, "pushButtonOK")->click();
  EXPECT_EQ(boxes.texts(), QStringList{"Invalid value for upload_threads"});
  EXPECT_TRUE(dialog->settings().isEmpty());
  EXPECT_TRUE(dialog->isVisible());
  threads->setText("4");
  EXPECT_TRUE(threads->property("isValueMatch").toBool());
  EXPECT_EQ(threads->styleSheet(), "QLineEdit { background: #ffffff; }");

  // Unchecking and checking again restores the value read from the file.
  QLineEdit* port = cell(5)->getLineEdit();
  port->setText("9100");
  cell(5)->getCheckBox()->setChecked(false);
  EXPECT_TRUE(port->text().isEmpty());
  cell(5)->getCheckBox()->setChecked(true);
  EXPECT_EQ(port->text(), "9000");
  cell(5)->getCheckBox()->setChecked(false);   // back to the default
  cell(0)->getCheckBox()->setChecked(true);
  cell(0)->getLineEdit()->setText("7");

  child<QPushButton>(dialog, "pushButtonOK")->click();
  EXPECT_FALSE(dialog->isVisible());
  ASSERT_EQ(dialog->settings().size(), 6);
  ASSERT_TRUE(saved(page));
  EXPECT_EQ(conf(),
            "[daemon]\r\nmax_fps = 10\r\nupload_threads = 4\r\nonly_here = 1\r\n"
            "notes = <<<END_OF_TEXT\r\na\r\nb\r\nEND_OF_TEXT\r\n"
            "Beta_Key = 7\r\n");

  // Showing the page again forgets the accepted list; OK on an empty table accepts nothing.
  page.hide();
  showFilled(page);
  EXPECT_TRUE(dialog->settings().isEmpty());
  EXPECT_EQ(table->rowCount(), 0);
  child<QPushButton>(dialog, "pushButtonOK")->click();
  EXPECT_TRUE(dialog->settings().isEmpty());
}

// The agent reads a storage size of 0 as storing off: the page shows the sizes as stored,
// also while storing is off, and writes a size only when the user moved its slider, so
// turning storing on later (from the web server or the publisher) finds the size intact.
TEST_F(AgentSettings, StorageSizesShowAsStoredAndAreWrittenOnlyWhenMoved) {
  const struct {
    std::string name;
    std::string settings;        // section "daemon" after company_id
    int image, video;            // shown
    int moveImage, moveVideo;    // -1: left alone
    std::string imageKey, videoKey;   // the lines after the save; "" when absent
  } cases[] = {
      {"fresh, storing off: the built-in 12", "", 12, 12, -1, -1, "", ""},
      {"storing off, sizes set", "store_plates = 0\r\nstore_plates_maxsize_gb = 30\r\nstore_video_maxsize_gb = 7\r\n",
       30, 7, -1, -1, "store_plates_maxsize_gb = 30\r\n", "store_video_maxsize_gb = 7\r\n"},
      {"image moved", "store_video_maxsize_gb = 7\r\n", 12, 7, 20, -1, "store_plates_maxsize_gb = 20\r\n",
       "store_video_maxsize_gb = 7\r\n"},
      {"video moved to 0 by the user", "", 12, 12, -1, 0, "", "store_video_maxsize_gb = 0\r\n"},
  };
  for (const auto& c : cases) {
    const std::string head = "[daemon]\r\ncompany_id = 12\r\n";
    tree.write_file("etc/kestrova/ovrad.conf", head + c.settings);
    OvraSettings page;
    showFilled(page);
    volumesShown(page);
    auto* image = child<QSlider>(&page, "horizontalSliderMaxImageStorage");
    auto* video = child<QSlider>(&page, "horizontalSliderMaxVideoStorage");
    EXPECT_EQ(image->value(), c.image) << c.name;
    EXPECT_EQ(child<QLabel>(&page, "labelTotalImageStorage")->text(), QString::number(c.image)) << c.name;
    EXPECT_EQ(video->value(), c.video) << c.name;
    EXPECT_EQ(child<QLabel>(&page, "labelTotalVideoStorage")->text(), QString::number(c.video)) << c.name;
    if (c.name.rfind("fresh", 0) == 0) {
      EXPECT_FALSE(kestrova_testing::save_screenshot(&page, "agent-settings-fresh").empty());
    }
    if (c.moveImage >= 0) image->setValue(c.moveImage);
    if (c.moveVideo >= 0) video->setValue(c.moveVideo);
    ASSERT_TRUE(saved(page)) << c.name;
    const std::string after = conf();
    const auto line = [&](const std::string& key) {
      const size_t at = after.find(key + " = ");
      return at == std::string::npos ? std::string() : after.substr(at, after.find("\r\n", at) + 2 - at);
    };
    EXPECT_EQ(line("store_plates_maxsize_gb"), c.imageKey) << c.name << "\n" << after;
    EXPECT_EQ(line("store_video_maxsize_gb"), c.videoKey) << c.name << "\n" << after;

    // Storing switched on afterwards, as the web server does: the agent keeps plates.
    IniChanges on;
    on.set = {{"store_plates", "1"}, {"store_video", "1"}};
    std::string why;
    ASSERT_TRUE(editIniFile(tree.path("etc/kestrova/ovrad.conf"), on, why)) << why;
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
    const DaemonConfig config = AppSettings::instance()->getDaemonConfig();
    EXPECT_TRUE(config.store_plates) << c.name;
    EXPECT_EQ(config.store_plates_maxsize_gb, c.moveImage >= 0 ? c.moveImage : c.image) << c.name;
    EXPECT_EQ(config.store_video_maxsize_gb, c.moveVideo >= 0 ? c.moveVideo : c.video) << c.name;
    QThreadPool::globalInstance()->waitForDone(10000);
  }
}

// Finish writes a value only when the user changed its control: values shown as the
// controls can show them ("half" of the cores as a number, a country the list does not
// name) stay as stored. Each control is changed as a person does, by mouse or keys.
TEST_F(AgentSettings, AValueIsWrittenOnlyWhenItsControlWasChanged) {
  const std::string stored =
      "[daemon]\r\nanalysis_threads = half\r\ncountry = zz\r\nmotion_detection = 1\r\n"
      "classify_vehicles = 1\r\nauto_start_on_boot = 0\r\n";
  const struct {
    std::string name;
    std::function<void(OvraSettings&)> change;
    std::string key, value;   // the one key written; "" when none
  } cases[] = {
      {"nothing touched", [](OvraSettings&) {}, "", ""},
      {"cores moved",
       [](OvraSettings& page) {
         auto* cores = child<QSlider>(&page, "horizontalSliderCPUCores");
         QTest::keyClick(cores, cores->value() < cores->maximum() ? Qt::Key_End : Qt::Key_Home);
       },
       "analysis_threads", ""},
      {"a plate style chosen", [](OvraSettings& page) { QTest::keyClick(child<QComboBox>(&page, "comboBoxPlateStyle"), Qt::Key_Down); },
       "country", "au"},
      {"motion detection unticked",
       [](OvraSettings& page) { clickBox(child<QCheckBox>(&page, "checkBoxMotion")); },
       "motion_detection", "0"},
      {"vehicle classification unticked",
       [](OvraSettings& page) {
         clickBox(child<QCheckBox>(&page, "checkBoxVehicleClassification"));
       },
       "classify_vehicles", "0"},
      {"auto-start ticked",
       [](OvraSettings& page) { clickBox(child<QCheckBox>(&page, "checkBoxAutoStartOnBoot")); },
       "auto_start_on_boot", "1"},
  };
  // As auto_start_on_boot = 0 says.
  units.setEnabled("kestrova-agent.service", false);
  units.setEnabled("kestrova-link.service", false);
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", stored);
    OvraSettings page;
    showFilled(page);
    startTypeShown(page);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(child<QComboBox>(&page, "comboBoxPlateStyle")->currentText(), "") << c.name;
    if (c.name == "nothing touched") {
      EXPECT_FALSE(kestrova_testing::save_screenshot(&page, "agent-settings-unknown-country").empty());
    }
    c.change(page);
    ASSERT_TRUE(saved(page)) << c.name;
    const std::string after = conf();
    EXPECT_EQ(kestrova_testing::changedOnly(stored, after, c.key.empty() ? std::set<std::string>{}
                                                                            : std::set<std::string>{c.key}),
              "")
        << c.name << "\n" << after;
    if (!c.key.empty()) {
      const std::string value = c.value.empty()
                                    ? std::to_string(child<QSlider>(&page, "horizontalSliderCPUCores")->value())
                                    : c.value;
      EXPECT_EQ(kestrova_testing::daemonValue(after, c.key), value) << c.name;
    }
    QThreadPool::globalInstance()->waitForDone(10000);
  }
}

// Each storage size is bounded by the volume its own location is on; a location whose
// folder is not made yet is on the volume of its nearest folder that exists.
TEST_F(AgentSettings, EachStorageLimitComesFromTheVolumeOfItsOwnLocation) {
  const std::string plates = this->plates();
  const std::string media = tree.path("media");
  tree.write_file("media/.keep", "");
  OvraSettings::setCapacityQueryForTesting([plates, media](const std::string& folder) {
    if (folder == plates) return uint64_t(100) << 30;
    if (folder == media) return uint64_t(40) << 30;
    return uint64_t(7) << 30;
  });
  const struct {
    std::string name, platesLocation, videoLocation;
    int imageMax, videoMax;
  } cases[] = {
      {"both made", plates, media, 100, 40},
      {"plates folder not made yet", plates + "/store/not-yet", media, 100, 40},
      {"neither made yet", plates + "/later", media + "/clips/later", 100, 40},
  };
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", storingBoth(c.platesLocation, c.videoLocation));
    OvraSettings page;
    showFilled(page);
    volumesShown(page);
    auto* image = child<QSlider>(&page, "horizontalSliderMaxImageStorage");
    auto* video = child<QSlider>(&page, "horizontalSliderMaxVideoStorage");
    EXPECT_EQ(image->maximum(), c.imageMax) << c.name;
    EXPECT_EQ(video->maximum(), c.videoMax) << c.name;
    EXPECT_EQ(image->value(), 30) << c.name;
    EXPECT_EQ(video->value(), 20) << c.name;
    EXPECT_EQ(child<QLabel>(&page, "labelTotalImageStorage")->text(), "30") << c.name;
    // The sliders move: to the end of their own volume.
    QTest::keyClick(video, Qt::Key_End);
    EXPECT_EQ(child<QLabel>(&page, "labelTotalVideoStorage")->text(), QString::number(c.videoMax)) << c.name;
    if (c.name == "neither made yet") {
      EXPECT_FALSE(kestrova_testing::save_screenshot(&page, "agent-settings-folders-not-made").empty());
    }
  }
}

// The stores' volumes are read on a worker: one that does not answer (a store on a hung
// mount) holds neither the page nor its window. Until it answers each size shows as stored
// and cannot be moved, never bounded by 0; a page filled again meanwhile is bounded by a
// read of its own stores; a volume that cannot be read keeps the stored size as its bound.
TEST_F(AgentSettings, AVolumeThatDoesNotAnswerHoldsNeitherThePageNorItsWindow) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int asked = 0;
    uint64_t platesBytes = uint64_t(40) << 30;
  };
  auto gate = std::make_shared<Gate>();
  const std::string plates = this->plates();
  OvraSettings::setCapacityQueryForTesting([gate, plates](const std::string& folder) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ++gate->asked;
    // A ceiling only: a page that asked on its own thread fails here instead of hanging.
    gate->changed.wait_for(lock, std::chrono::seconds(15), [&gate] { return gate->open; });
    return folder == plates ? gate->platesBytes : uint64_t(40) << 30;
  });
  const auto write = [&](int platesGb, int videoGb) {
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nstore_plates_location = " + plates +
                                                   "\r\nstore_plates_maxsize_gb = " + std::to_string(platesGb) +
                                                   "\r\nstore_video_maxsize_gb = " + std::to_string(videoGb) + "\r\n");
  };
  write(30, 50);
  OvraSettings page;
  auto* image = child<QSlider>(&page, "horizontalSliderMaxImageStorage");
  auto* video = child<QSlider>(&page, "horizontalSliderMaxVideoStorage");
  QElapsedTimer shown;
  shown.start();
  showFilled(page);
  EXPECT_LT(shown.elapsed(), 5000) << "the page waited for the volume";
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return std::lock_guard<std::mutex>(gate->mutex), gate->asked > 0; },
                                         10000));
  const struct {
    QSlider* slider;
    const char* total;
    int stored;
  } reading[] = {{image, "labelTotalImageStorage", 30}, {video, "labelTotalVideoStorage", 50}};
  for (const auto& r : reading) {
    SCOPED_TRACE(r.total);
    EXPECT_FALSE(r.slider->isEnabled());
    EXPECT_EQ(r.slider->maximum(), r.stored);
    EXPECT_EQ(r.slider->value(), r.stored);
    EXPECT_EQ(child<QLabel>(&page, r.total)->text(), QString::number(r.stored));
    EXPECT_TRUE(r.slider->toolTip().contains("Volume size unknown")) << r.slider->toolTip().toStdString();
  }
  EXPECT_EQ(child<QLabel>(&page, "labelImageVolumeNote")->text(), "Reading the volume size...");
  // The window answers meanwhile.
  auto* motion = child<QCheckBox>(&page, "checkBoxMotion");
  const bool wasChecked = motion->isChecked();
  QTest::mouseClick(motion, Qt::LeftButton, {}, QPoint(4, motion->height() / 2));
  EXPECT_NE(motion->isChecked(), wasChecked);

  // Filled again before the answer: its own stores are read after it.
  write(35, 50);
  page.hide();
  showFilled(page);
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  volumesShown(page);
  EXPECT_EQ(image->maximum(), 40);
  EXPECT_EQ(image->value(), 35);
  EXPECT_EQ(video->maximum(), 40);
  EXPECT_EQ(video->value(), 40);
  EXPECT_EQ(child<QLabel>(&page, "labelTotalVideoStorage")->text(), "40");
  EXPECT_TRUE(image->toolTip().isEmpty()) << image->toolTip().toStdString();

  // A volume that cannot be read bounds nothing: the stored size stays, movable down only.
  gate->platesBytes = 0;
  page.hide();
  showFilled(page);
  volumesShown(page);
  EXPECT_EQ(image->maximum(), 35);
  EXPECT_EQ(image->value(), 35);
  EXPECT_TRUE(image->toolTip().contains("cannot be raised")) << image->toolTip().toStdString();
  EXPECT_EQ(video->maximum(), 40);
}

// A volume whose size cannot be read is unknown, not 0: its slider keeps the stored size
// (a size of 0 would turn storing off when saved) and says why; the other store's volume
// still bounds its own slider.
TEST_F(AgentSettings, AVolumeOfUnknownSizeKeepsTheStoredSize) {
  const std::string plates = this->plates();
  OvraSettings::setCapacityQueryForTesting([plates](const std::string& folder) {
    return folder == plates ? uint64_t(0) : uint64_t(40) << 30;
  });
  const std::string media = tree.path("media");
  tree.write_file("media/.keep", "");
  tree.write_file("etc/kestrova/ovrad.conf", storingBoth(plates, media));
  OvraSettings page;
  showFilled(page);
  volumesShown(page);
  auto* image = child<QSlider>(&page, "horizontalSliderMaxImageStorage");
  auto* video = child<QSlider>(&page, "horizontalSliderMaxVideoStorage");
  EXPECT_EQ(image->maximum(), 30);
  EXPECT_EQ(image->value(), 30);
  EXPECT_EQ(child<QLabel>(&page, "labelTotalImageStorage")->text(), "30");
  EXPECT_TRUE(image->toolTip().contains("Volume size unknown")) << image->toolTip().toStdString();
  EXPECT_TRUE(image->toolTip().contains(QString::fromStdString(plates))) << image->toolTip().toStdString();
  // Said beside the slider, not only in a tooltip keyboard users never see, and to a
  // screen reader in words, not the tooltip's markup.
  EXPECT_EQ(child<QLabel>(&page, "labelImageVolumeNote")->text(), "Volume size unknown");
  EXPECT_TRUE(child<QLabel>(&page, "labelImageVolumeNote")->isVisible());
  const QString said = QAccessible::queryAccessibleInterface(image)->text(QAccessible::Description);
  EXPECT_TRUE(said.startsWith("Volume size unknown, so the size cannot be raised here: ")) << said.toStdString();
  EXPECT_FALSE(said.contains('<')) << said.toStdString();
  EXPECT_EQ(video->maximum(), 40);
  EXPECT_EQ(video->value(), 20);
  EXPECT_TRUE(video->toolTip().isEmpty());
  EXPECT_EQ(child<QLabel>(&page, "labelVideoVolumeNote")->text(), "");
  kestrova_testing::save_screenshot(&page, "agent-settings-volume-unknown");
}

// The advanced dialog changes only the values the user edited: one it showed as read keeps
// its bytes, also when they are not UTF-8 (the dialog can only show them replaced).
TEST_F(AgentSettings, AnAdvancedValueLeftAsReadKeepsItsBytes) {
  const std::string file = "[daemon]\r\nlog_level = caf\xe9\r\nmax_fps = 10\r\nBeta_Key = \xff\xfe\r\n";
  const struct {
    const char* edited;   // the row typed into; its new text is "20"
    std::string expected;
  } cases[] = {
      {"max_fps", "[daemon]\r\nlog_level = caf\xe9\r\nmax_fps = 20\r\nBeta_Key = \xff\xfe\r\n"},
      {"log_level", "[daemon]\r\nlog_level = 20\r\nmax_fps = 10\r\nBeta_Key = \xff\xfe\r\n"},
  };
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", file);
    OvraSettings page;
    showFilled(page);
    openAdvanced(page);
    auto* table = child<QTableWidget>(AdvancedConfiguration::instance(), "tableWidgetSettings");
    bool found = false;
    for (int row = 0; row < table->rowCount(); ++row) {
      auto* cell = qobject_cast<ConfigTableCell*>(table->cellWidget(row, 2));
      const QString key = qobject_cast<QLabel*>(table->cellWidget(row, 0))->text();
      if (key == "log_level") {
        EXPECT_TRUE(cell->getCheckBox()->isChecked());
        EXPECT_EQ(cell->getLineEdit()->text(), QString::fromUtf8("caf\xe9"));
      }
      if (key == c.edited) {
        cell->getLineEdit()->setText("20");
        found = true;
      }
    }
    ASSERT_TRUE(found) << c.edited;
    child<QPushButton>(AdvancedConfiguration::instance(), "pushButtonOK")->click();
    ASSERT_TRUE(saved(page));
    const std::string after = conf();
    EXPECT_EQ(after.substr(0, c.expected.size()), c.expected) << c.edited;
    QThreadPool::globalInstance()->waitForDone(10000);
  }
}

// Every writer of ovrad.conf in the program, on every document of the shared table:
// what the writer did not mean to change reads back the same through the agent's reader.
TEST_F(AgentSettings, EveryPageChangesOnlyItsOwnKeys) {
  kestrova_testing::FakeWebServer server;
  server.route("/api/accountinfo", 200, R"({"company_id":"new-co"})");
  const std::set<std::string> pageKeys = {"analysis_threads",   "store_plates_maxsize_gb",
                                          "store_video_maxsize_gb", "country",
                                          "motion_detection",   "classify_vehicles",
                                          "auto_start_on_boot"};
  struct Writer {
    std::string name;
    std::function<void()> write;
    std::set<std::string> changed;
    std::vector<std::pair<std::string, std::string>> expect;
  };
  const std::vector<Writer> writers = {
      {"settings page",
       [&] {
         OvraSettings page;
         showFilled(page);
         child<QCheckBox>(&page, "checkBoxMotion")->setChecked(false);
         EXPECT_TRUE(saved(page));
       },
       pageKeys,
       {{"motion_detection", "0"}}},
      {"advanced override typed as a marker",
       [&] {
         OvraSettings page;
         showFilled(page);
         openAdvanced(page);
         auto* table = child<QTableWidget>(AdvancedConfiguration::instance(), "tableWidgetSettings");
         for (int row = 0; row < table->rowCount(); ++row) {
           auto* key = qobject_cast<QLabel*>(table->cellWidget(row, 0));
           auto* cell = qobject_cast<ConfigTableCell*>(table->cellWidget(row, 2));
           if (key->text() == "log_level") {
             cell->getCheckBox()->setChecked(true);
             cell->getLineEdit()->setText("<<<hello>>>");
           } else if (key->text() == "company_id" || key->text() == "upload_threads") {
             cell->getCheckBox()->setChecked(false);   // back to the default
           }
         }
         child<QPushButton>(AdvancedConfiguration::instance(), "pushButtonOK")->click();
         EXPECT_TRUE(saved(page));
       },
       [&] {
         std::set<std::string> keys = pageKeys;
         keys.insert({"log_level", "company_id", "upload_threads"});
         return keys;
       }(),
       {{"log_level", "<<<hello>>>"}, {"company_id", "<absent>"}}},
      {"local queue",
       [&] {
         LocalQueue page;
         showFilled(page);
         child<QLineEdit>(&page, "lineEditWebservicePort")->setText("8356");
         applied(page);
       },
       {"company_id", "upload_data", "web_server_enabled", "websockets_enabled", "web_server_debug",
        "web_server_port"},
       {{"web_server_port", "8356"}, {"company_id", "unspecified"}, {"upload_data", "0"}}},
      {"other web server",
       [&] {
         HttpWebServer page;
         showFilled(page);
         child<QLineEdit>(&page, "lineEditUrl")->setText("https://h.example/in");
         applied(page);
       },
       {"company_id", "upload_data", "upload_address", "web_server_enabled", "websockets_enabled"},
       {{"upload_address", "https://h.example/in"}, {"upload_data", "1"}}},
      {"registration",
       [&] {
         RegistrationRequest request;
         request.serverUrl = server.url("/");
         request.user = "u@example.com";
         request.password = "pw";
         request.configFolder = AppSettings::configFolder().toStdString();
         request.configFile = AppSettings::configFile();
         request.plainHttpConfirmed = true;   // the fake server speaks plain HTTP
         const RegistrationResult r = registerWithWebServer(request, nullptr);
         EXPECT_TRUE(r.success) << r.error.toStdString();
       },
       {"company_id", "websockets_enabled", "upload_data", "upload_address"},
       {{"company_id", "new-co"}, {"upload_address", server.url("/") + "push/"}}},
  };
  for (const auto& doc : kestrova_testing::ovradConfDocuments()) {
    for (const Writer& w : writers) {
      const std::string where = w.name + " on " + doc.name;
      tree.write_file("etc/kestrova/ovrad.conf", doc.text);
      kestrova_testing::ModalAnswerer boxes;
      w.write();
      AdvancedConfiguration::instance()->close();
      const std::string after = conf();
      EXPECT_EQ(kestrova_testing::changedOnly(doc.text, after, w.changed), "")
          << where << "\n--- after:\n" << after;
      for (const auto& kv : w.expect) {
        EXPECT_EQ(kestrova_testing::daemonValue(after, kv.first), kv.second) << where;
      }
    }
  }
}

// The shipped defaults list every key the agent reads; the advanced table shows each one
// the page itself does not.
TEST_F(AgentSettings, TheAdvancedTableListsEveryKeyOfTheShippedDefaults) {
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", daemonDefaultsFileText());
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nweb_server_port = 9000\r\n");
  OvraSettings page;
  showFilled(page);
  openAdvanced(page);
  auto* table = child<QTableWidget>(AdvancedConfiguration::instance(), "tableWidgetSettings");
  const std::set<std::string> pageKeys = {"analysis_threads", "store_plates_maxsize_gb", "store_video_maxsize_gb",
                                          "country", "motion_detection", "classify_vehicles"};
  std::set<std::string> expected;
  for (const DaemonDefault& d : daemonDefaults()) {
    if (d.source == DaemonDefault::Anywhere && pageKeys.count(d.key) == 0) expected.insert(d.key);
  }
  std::set<std::string> shown;
  for (int row = 0; row < table->rowCount(); ++row) {
    const QString key = qobject_cast<QLabel*>(table->cellWidget(row, 0))->text();
    shown.insert(key.toStdString());
    if (key == "web_server_port") {
      EXPECT_EQ(qobject_cast<QLabel*>(table->cellWidget(row, 1))->text(), "8355");
      EXPECT_TRUE(qobject_cast<ConfigTableCell*>(table->cellWidget(row, 2))->getCheckBox()->isChecked());
    }
  }
  EXPECT_EQ(shown, expected);
  EXPECT_GT(shown.size(), 80u);

  // At 800 pixels the keys keep most of their width and the defaults are cut instead;
  // nothing scrolls sideways, and the table opens at its left edge.
  AdvancedConfiguration* advanced = AdvancedConfiguration::instance();
  advanced->resize(800, 500);
  advanced->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(advanced, 10000));
  QCoreApplication::processEvents();
  const int room = table->viewport()->width();
  EXPECT_LE(table->columnWidth(0) + table->columnWidth(1) + table->columnWidth(2), room);
  EXPECT_EQ(table->horizontalScrollBar()->value(), 0);
  EXPECT_GE(table->columnWidth(0), table->columnWidth(1)) << "the default took the key's room";
  EXPECT_GE(table->columnWidth(0), table->fontMetrics().averageCharWidth() * 24) << "keys cut short";
  kestrova_testing::save_screenshot(advanced, "advanced-full-defaults-800");
  advanced->close();
}

TEST(ConfigTableCellRule, AValueMustMatchItsPatternWholeAndAnOverrideMustNotBeEmpty) {
  kestrova_testing::qt_app();
  const struct {
    const char* pattern;
    bool overridden;
    const char* text;
    bool valid;
  } cases[] = {
      {"", true, "anything", true},  {"", true, "", false},       {"", false, "", true},
      {"[0-9]+", true, "42", true},  {"[0-9]+", true, "42a", false}, {"[0-9]+", true, "", false},
      {"[0-9]+", false, "x", false}, {"[0-9]+", false, "", true},
  };
  for (const auto& c : cases) {
    ConfigTableCell cell(nullptr, "key", c.overridden, "1", c.pattern, "");
    cell.getLineEdit()->setText(c.text);
    EXPECT_EQ(cell.getLineEdit()->property("isValueMatch").toBool(), c.valid)
        << c.pattern << " " << c.overridden << " " << c.text;
    if (!c.overridden && std::string(c.text).empty()) continue;   // nothing typed: not coloured yet
    EXPECT_EQ(cell.getLineEdit()->styleSheet(), c.valid ? "QLineEdit { background: #ffffff; }"
                                                         : "QLineEdit { background: #ffb5b5; }");
  }
}

}  // namespace
