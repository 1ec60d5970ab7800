// The settings hub and the branding file on a staged install tree: first-run files,
// the data destination derived from ovrad.conf, branding fallbacks, saving agent
// settings, and camera files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QtGlobal>

#include <functional>
#include <string>

#include "agent/config/deployment.h"
#include "appsettings.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "ovralog/ovralog.h"

namespace {

using kestrova_testing::InstallTree;

const char kDefaults[] = "[daemon]\r\nupload_data = 0\r\n";

class Settings : public ::testing::Test {
protected:
  void SetUp() override {
    kestrova_testing::qt_app();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", kDefaults);
  }
  kestrova_testing::TempDir home;
  InstallTree tree;
};

TEST_F(Settings, FirstRunCreatesTheFileAndTheCameraFolder) {
  // The configuration folder present: both appear, the file empty, and editing is allowed.
  QDir(QString::fromStdString(tree.stream_dir())).removeRecursively();
  EXPECT_TRUE(AppSettings::prepareAgentFiles());
  EXPECT_TRUE(tree.exists("etc/kestrova/ovrad.conf"));
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), "");
  EXPECT_TRUE(tree.exists("etc/kestrova/stream.d"));
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  EXPECT_EQ(AppSettings::instance()->getDataDestination(), DataDestination::NotConfigured);
  // The program's own store is an INI file under the user's configuration folder.
  EXPECT_EQ(AppSettings::instance()->settings()->fileName().toStdString(),
            home.path() + "/Kestrova/ovradconfig.ini");

  // The configuration folder missing: the file cannot be made before its folder, so this
  // run is read-only and the next one creates the file.
  QDir(QString::fromStdString(tree.config_dir())).removeRecursively();
  EXPECT_FALSE(AppSettings::prepareAgentFiles());
  EXPECT_FALSE(tree.exists("etc/kestrova/ovrad.conf"));
  EXPECT_TRUE(tree.exists("etc/kestrova/stream.d"));
  EXPECT_TRUE(AppSettings::prepareAgentFiles());
  EXPECT_TRUE(tree.exists("etc/kestrova/ovrad.conf"));

  // An existing file is never touched.
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncountry = de\r\n");
  EXPECT_TRUE(AppSettings::prepareAgentFiles());
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), "[daemon]\r\ncountry = de\r\n");
}

// The configuration folder is the whole group's: a link or pipe a member put there is
// neither created through nor waited on by the program (which root may run).
TEST_F(Settings, PlantedLinksAndPipesAreNotFollowed) {
  const std::string target = tree.path("elsewhere/made");
  ASSERT_EQ(::mkdir(tree.path("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), (tree.config_dir() + "/ovrad.conf").c_str()), 0);
  EXPECT_FALSE(AppSettings::prepareAgentFiles());
  EXPECT_FALSE(tree.exists("elsewhere/made")) << "a file was created through the link";

  tree.write_file("usr/share/kestrova/config/ovradconfig.defaults.conf", "product_name = Shipped\n");
  ASSERT_EQ(::mkfifo((tree.config_dir() + "/ovradconfig.conf").c_str(), 0660), 0);
  ovra::OvraLog::instance().clearRecent();
  EXPECT_EQ(OvradGuiConfig().product_name, "Shipped");   // returns, with the shipped name
  // ...and says why it did not read the file.
  bool said = false;
  for (const auto& line : ovra::OvraLog::instance().recent()) {
    said |= line.first == ovra::OVRA_LOG_WARN &&
            line.second == "cannot read " + tree.config_dir() + "/ovradconfig.conf: is not a regular file";
  }
  EXPECT_TRUE(said);
}

// The start-up check, as every account's program makes it off the window's thread: what is
// wrong with the configuration's file and camera folder is said with what to do (a link a
// member put in place of either is neither followed nor waited on), and only a folder
// without such a fault is offered for editing.
TEST_F(Settings, TheStartUpCheckSaysWhatIsWrongWithTheFiles) {
  ASSERT_EQ(::chmod(tree.config_dir().c_str(), 02770), 0);   // the group's, as installed
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  StartupCheck check = AppSettings::checkAgentFiles(true);
  EXPECT_TRUE(check.answered);
  EXPECT_TRUE(check.writable);
  EXPECT_EQ(check.problem, "");

  const std::string stream = tree.stream_dir();
  const std::string conf = tree.config_dir() + "/ovrad.conf";
  const std::string aside = tree.path("aside");
  const struct {
    const char* what;
    std::function<void()> plant;
    std::function<void()> undo;
    std::string says;
  } faults[] = {
      {"a link in place of stream.d",
       [&] {
         ASSERT_EQ(::rename(stream.c_str(), aside.c_str()), 0);
         ASSERT_EQ(::symlink(aside.c_str(), stream.c_str()), 0);
       },
       [&] {
         ::unlink(stream.c_str());
         ASSERT_EQ(::rename(aside.c_str(), stream.c_str()), 0);
       },
       stream + " is a link, not a folder: "},
      {"a pipe in place of stream.d",
       [&] {
         ASSERT_EQ(::rename(stream.c_str(), aside.c_str()), 0);
         ASSERT_EQ(::mkfifo(stream.c_str(), 0660), 0);
       },
       [&] {
         ::unlink(stream.c_str());
         ASSERT_EQ(::rename(aside.c_str(), stream.c_str()), 0);
       },
       stream + " is not a folder: "},
      {"a link in place of ovrad.conf",
       [&] {
         ASSERT_EQ(::rename(conf.c_str(), aside.c_str()), 0);
         ASSERT_EQ(::symlink(aside.c_str(), conf.c_str()), 0);
       },
       [&] {
         ::unlink(conf.c_str());
         ASSERT_EQ(::rename(aside.c_str(), conf.c_str()), 0);
       },
       conf + " is a link, not a file: "},
      {"more camera files than the agent reads",
       [&] {
         for (size_t i = 0; i <= kMaxCameraFiles; ++i) {
           tree.write_file("etc/kestrova/stream.d/c" + std::to_string(i) + ".conf", "stream = x\r\n");
         }
       },
       [&] {
         for (size_t i = 0; i <= kMaxCameraFiles; ++i) {
           ::unlink((stream + "/c" + std::to_string(i) + ".conf").c_str());
         }
       },
       stream + " holds more than 1000 camera files, the most the agent reads: "},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    f.plant();
    for (const bool prepare : {true, false}) {
      check = AppSettings::checkAgentFiles(prepare);
      EXPECT_TRUE(check.answered);
      EXPECT_FALSE(check.writable) << "nothing is edited over such a fault";
      EXPECT_EQ(check.problem.toStdString().rfind(f.says, 0), 0u) << check.problem.toStdString();
    }
    // The load says it too, and nothing of the camera folder is read.
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
    EXPECT_FALSE(AppSettings::instance()->startupCheck().writable);
    const DaemonConfig config = AppSettings::instance()->getDaemonConfig();
    EXPECT_FALSE(config.loaded);
    EXPECT_TRUE(config.cameras.empty());
    f.undo();
  }
  EXPECT_TRUE(tree.exists("aside") == false);
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  EXPECT_TRUE(AppSettings::instance()->startupCheck().writable);
  EXPECT_TRUE(AppSettings::instance()->getDaemonConfig().loaded);
}

TEST_F(Settings, DataDestinationFollowsUploadKeys) {
  std::string cloud = cloudProductionUrl();
  while (!cloud.empty() && cloud.back() == '/') cloud.pop_back();
  const struct {
    std::string content;
    DataDestination expected;
  } cases[] = {
      {"", DataDestination::NotConfigured},
      {"\r\n", DataDestination::NotConfigured},
      {"x=1", DataDestination::LocalQueue},   // three bytes: the keys decide, and upload_data defaults off
      {"[daemon]\nupload_data=0\nwebsockets_enabled=1\nupload_address=" + cloud + "/push/\n",
       DataDestination::LocalQueue},
      {"[daemon]\nupload_data=1\nwebsockets_enabled=1\nupload_address=" + cloud + "/push/\n",
       DataDestination::CloudWebService},
      {"[daemon]\nupload_data=1\nwebsockets_enabled=1\nupload_address=" + cloud + "\n",
       DataDestination::CloudWebService},
      // Only the exact scheme, host and port of the cloud count.
      {"[daemon]\nupload_data=1\nwebsockets_enabled=1\nupload_address=" + cloud +
           ".evil.test/push/\n",
       DataDestination::PremisesWebServer},
      {"[daemon]\nupload_data=1\nwebsockets_enabled=1\nupload_address=https://10.0.0.5:8443/push/\n",
       DataDestination::PremisesWebServer},
      {"[daemon]\nupload_data=1\nwebsockets_enabled=1\nupload_address=\n", DataDestination::PremisesWebServer},
      {"[daemon]\nupload_data=1\nwebsockets_enabled=0\nupload_address=http://h/p\n",
       DataDestination::OtherHttpServer},
      {"[daemon]\nupload_data=1\nwebsockets_enabled=0\n", DataDestination::NotConfigured},
  };
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", c.content);
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
    EXPECT_EQ(AppSettings::instance()->getDataDestination(), c.expected) << c.content;
  }

  // A configuration that does not load (no defaults file) is "not configured", whatever
  // its keys say.
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\nupload_data=1\nwebsockets_enabled=0\n"
                                             "upload_address=http://h/p\n");
  QFile::remove(QString::fromStdString(tree.path("usr/share/kestrova/config/ovrad.defaults.conf")));
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  EXPECT_EQ(AppSettings::instance()->getDataDestination(), DataDestination::NotConfigured);
}

TEST_F(Settings, BrandingFallsBackFromFileToDefaultsToBuiltIn) {
  const std::string brandingPath = tree.config_dir() + "/ovradconfig.conf";
  const struct {
    const char* branding;   // nullptr: no file
    const char* defaults;   // nullptr: no file
    const char* product;
    const char* copyright;
  } cases[] = {
      {nullptr, nullptr, "Kestrova", ""},
      {nullptr, "product_name = Acme\ncopyright_text = (c) <current year>\n", "Acme",
       "(c) <current year>"},
      {"product_name = Brand\n", "product_name = Acme\ncopyright_text = X\n", "Brand", "X"},
      {"PRODUCT_NAME = Capitals\n", nullptr, "Capitals", ""},
      {"[section]\nproduct_name = Hidden\n", nullptr, "Kestrova", ""},
      // Window titles and the About window show the group's texts through the one filter.
      {"product_name = Ac\xe2\x80\xaeme\x1b[2J\xc2\x9b\n", "copyright_text = (c)\xe2\x80\x8b X\x07\n", "Acme[2J",
       "(c) X"},
  };
  for (const auto& c : cases) {
    QFile::remove(QString::fromStdString(brandingPath));
    QFile::remove(QString::fromStdString(tree.defaults_dir() + "/ovradconfig.defaults.conf"));
    if (c.branding) tree.write_file("etc/kestrova/ovradconfig.conf", c.branding);
    if (c.defaults) tree.write_file("usr/share/kestrova/config/ovradconfig.defaults.conf", c.defaults);
    ovra::OvraLog::instance().clearRecent();
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
    const OvradGuiConfig gui = AppSettings::instance()->getGuiConfig();
    EXPECT_EQ(gui.product_name, c.product) << (c.branding ? c.branding : "-");
    EXPECT_EQ(gui.copyright_text, c.copyright);
    EXPECT_EQ(gui.path, brandingPath);
    EXPECT_EQ(gui.favicon, ":/images/kestrova-agent.ico");
    // The branding file is optional: its absence is not worth a line (it was one for
    // every window that read the settings).
    for (const auto& line : ovra::OvraLog::instance().recent()) {
      EXPECT_EQ(line.second.find("ovradconfig.conf"), std::string::npos) << line.second;
    }
  }
  // The built-in images are compiled in.
  EXPECT_FALSE(AppSettings::instance()->logo().isNull());
}

TEST_F(Settings, SavingAgentSettingsKeepsOtherKeysLogsNoValuesAndReportsFailure) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncountry = de\r\nupload_data = 0\r\n");
  kestrova_testing::MessageCapture debug;
  QMap<QString, QString> values;
  values["upload_address"] = "http://user:s3cret@10.1.1.1/push/";
  values["upload_data"] = "1";
  ASSERT_TRUE(AppSettings::instance()->saveDaemonSettings(values));
  const std::string saved = tree.read_file("etc/kestrova/ovrad.conf");
  EXPECT_NE(saved.find("country = de\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("upload_data = 1\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("upload_address = http://user:s3cret@10.1.1.1/push/\r\n"),
            std::string::npos);
  EXPECT_TRUE(debug.lines().join("\n").contains("upload_address"));
  EXPECT_FALSE(debug.lines().join("\n").contains("s3cret"));

  // An empty map rewrites the file from what it holds.
  ASSERT_TRUE(AppSettings::instance()->saveDaemonSettings({}));
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), saved);

  // A file that cannot be rewritten is reported, and nothing changes.
  tree.write_file("etc/kestrova/ovrad.conf", "");
  QFile::remove(QString::fromStdString(tree.config_dir() + "/ovrad.conf"));
  QDir().mkpath(QString::fromStdString(tree.config_dir() + "/ovrad.conf"));
  EXPECT_FALSE(AppSettings::instance()->saveDaemonSettings(values));
  EXPECT_TRUE(QFileInfo(QString::fromStdString(tree.config_dir() + "/ovrad.conf")).isDir());
}

TEST_F(Settings, CamerasAndCountries) {
  tree.write_file("etc/kestrova/stream.d/gate.conf",
                  "stream = rtsp://10.0.0.9/live\r\ncamera_id = 7\r\ngstreamer_format = rtsph264\r\n"
                  "detection_mask_image = /m/gate.png\r\n");
  const CameraEntry gate = AppSettings::instance()->loadCamera("gate");
  EXPECT_EQ(gate.name, "gate");
  EXPECT_EQ(gate.configFile.toStdString(), tree.stream_dir() + "/gate.conf");
  EXPECT_EQ(gate.streamUrl, "rtsp://10.0.0.9/live");
  EXPECT_EQ(gate.cameraId, 7);
  EXPECT_EQ(gate.strategy, "rtsph264");
  EXPECT_EQ(gate.maskImage, "/m/gate.png");

  const CameraEntry missing = AppSettings::instance()->loadCamera("nowhere");
  EXPECT_EQ(missing.name, "nowhere");
  EXPECT_EQ(missing.configFile.toStdString(), tree.stream_dir() + "/nowhere.conf");
  EXPECT_TRUE(missing.streamUrl.isEmpty());

  EXPECT_FALSE(AppSettings::instance()->deleteCamera("nowhere"));
  EXPECT_TRUE(AppSettings::instance()->deleteCamera("gate"));
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d/gate.conf"));

  // A listed camera whose file ends in another letter case can be opened and deleted.
  tree.write_file("etc/kestrova/stream.d/Yard.CONF", "stream = rtsp://10.0.0.8/live\r\n");
  const CameraEntry yard = AppSettings::instance()->loadCamera("Yard");
  EXPECT_EQ(yard.configFile.toStdString(), tree.stream_dir() + "/Yard.CONF");
  EXPECT_EQ(yard.streamUrl, "rtsp://10.0.0.8/live");
  EXPECT_TRUE(AppSettings::instance()->deleteCamera("Yard"));
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d/Yard.CONF"));

  const QMap<QString, QString> first = AppSettings::instance()->getCountryList();
  EXPECT_FALSE(first.isEmpty());
  EXPECT_EQ(AppSettings::instance()->getCountryList(), first);
}

}  // namespace
