#include "appsettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "agent/config/deployment.h"
#include "agent/work/agent_work.h"
#include "backgroundtask.h"
#include "ovrasupport/config_base.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"
#include "ovrasupport/terminal_text.h"
#include "servicemanager.h"
#include "sharedimage.h"

namespace {

QString folder(ovrasupport::InstallFolder which) {
  return QString::fromStdString(ovrasupport::install_folder(which));
}

}  // namespace

// The library's images are compiled into a static library: register them before use.
static void initShellResources() { Q_INIT_RESOURCE(ovradconfig_base); }

AppSettings* AppSettings::instance() {
  static AppSettings* hub = new AppSettings();
  return hub;
}

AppSettings::AppSettings()
    : QObject(nullptr),
      store(QSettings::IniFormat, QSettings::UserScope, "Kestrova", "ovradconfig") {
  initShellResources();
  writable = prepareAgentFiles();
  configurationChanged = false;

  // Built-in pictures load here as they always did; pictures the branding file names are
  // the group's files, read and decoded on the pool. A named file that cannot be used
  // gives way to the built-in picture.
  const OvradGuiConfig gui = getGuiConfig();
  const bool logoBuiltIn = ovrasupport::startsWith(gui.logo, ":/");
  const bool iconBuiltIn = ovrasupport::startsWith(gui.favicon, ":/");
  if (logoBuiltIn) logoPixmap = QPixmap(QString::fromStdString(gui.logo));
  if (iconBuiltIn) iconImage = QIcon(QString::fromStdString(gui.favicon));
  brandingReady = logoBuiltIn && iconBuiltIn;
  if (brandingReady) return;
  struct Branding {
    QImage logo, icon;
  };
  auto load = [](const std::string& named, const struct stat& namedIn) {
    std::string why;
    QImage image = readSharedImage(named, &why, &namedIn);
    if (image.isNull()) {
      qWarning().noquote() << "Branding picture" << QString::fromStdString(ovrasupport::withoutControlCharacters(named))
                           << "not used: it" << QString::fromStdString(why);
    }
    return image;
  };
  runInBackground<Branding>(
      this,
      [load, logo = logoBuiltIn ? std::string() : gui.logo, icon = iconBuiltIn ? std::string() : gui.favicon,
       logoIn = gui.logo_named_in, iconIn = gui.favicon_named_in]() {
        return Branding{logo.empty() ? QImage() : load(logo, logoIn), icon.empty() ? QImage() : load(icon, iconIn)};
      },
      [this, logoBuiltIn, iconBuiltIn](Branding loaded) {
        if (!logoBuiltIn) {
          logoPixmap = loaded.logo.isNull() ? QPixmap(kBuiltInLogo) : QPixmap::fromImage(loaded.logo);
        }
        if (!iconBuiltIn) {
          iconImage = loaded.icon.isNull() ? QIcon(kBuiltInFavicon) : QIcon(QPixmap::fromImage(loaded.icon));
        }
        brandingReady = true;
        emit brandingLoaded();
      });
}

void AppSettings::setServiceQuestionPending(bool pending) {
  const bool settled = serviceQuestionPending && !pending;
  serviceQuestionPending = pending;
  if (settled) emit serviceQuestionSettled();
}

bool AppSettings::prepareAgentFiles() {
  // Made only where nothing is, not even a link (O_EXCL): a group member may have put
  // one there for a program run by root to create a file elsewhere.
  const int fd = ::open(QFile::encodeName(configFile()).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0660);
  if (fd >= 0) ::close(fd);
  if (!QFileInfo::exists(streamFolder())) QDir().mkpath(streamFolder());

  const QFileInfo file(configFile());
  if (!file.isFile() || !file.isWritable()) return false;
  const QFileInfo streams(streamFolder());
  return streams.isDir() && streams.isWritable();
}

QString AppSettings::configFolder() { return folder(ovrasupport::InstallFolder::Config); }
QString AppSettings::configFile() { return configFolder() + "/ovrad.conf"; }
QString AppSettings::streamFolder() { return configFolder() + "/stream.d"; }
QString AppSettings::shareFolder() { return folder(ovrasupport::InstallFolder::Share); }
QString AppSettings::defaultsFile() { return shareFolder() + "/config/ovrad.defaults.conf"; }
QString AppSettings::runtimeFolder() { return shareFolder() + "/runtime_data"; }
QString AppSettings::dataFolder() { return folder(ovrasupport::InstallFolder::Data); }

DaemonConfig AppSettings::getDaemonConfig() {
  // Run as root on the window's thread, a look at a folder the group named could follow a
  // member's link or hang on a mount: the one place that needs that folder looks later.
  return DaemonConfig(configFolder().toStdString(), defaultsFile().toStdString(), runtimeFolder().toStdString(),
                      dataFolder().toStdString(), DaemonConfig::DataFolderLook::Later);
}

QString AppSettings::prepareMasksFolder(DaemonConfig config, QString* failure) {
  constexpr int kLookMs = 20000;
  struct Answer {
    std::string folder;
    std::string tried;
    int error = EIO;
  };
  // The look owns what it touches: it may end after this call gave up on it.
  auto answer = std::make_shared<Answer>();
  std::string why;
  const bool ended = agentwork::waitWithin(
      "masks-folder", kLookMs,
      [config, answer]() mutable {
        // A data folder refused gives way to the installation's (logged), as for the agent.
        config.checkDataFolder();
        answer->tried = config.masks_dir;
        const int data = ovrasupport::openSharedFolder(config.ovra_data_dir);
        if (data < 0) {
          answer->error = errno;
          return;
        }
        const bool made = ::mkdirat(data, "masks", 0777) == 0 || errno == EEXIST;
        answer->error = made ? 0 : errno;
        ::close(data);
        if (!made) return;
        const int masks = ovrasupport::openSharedFolder(config.masks_dir);
        if (masks < 0) {
          answer->error = errno;
          return;
        }
        ::close(masks);
        answer->error = 0;
        answer->folder = config.masks_dir;
      },
      why);
  if (!ended) {
    *failure = "The data folder gave " + QString::fromStdString(why) + ".";
    return QString();
  }
  if (answer->folder.empty()) {
    *failure = "Unable to create masks folder " + QString::fromStdString(ovrasupport::terminal_text(answer->tried)) + ": " +
               QString::fromStdString(ovrasupport::sharedFileError(answer->error)) + ".";
    return QString();
  }
  return QString::fromStdString(answer->folder);
}

OvradGuiConfig AppSettings::getGuiConfig() { return OvradGuiConfig(); }

QMap<QString, QString> AppSettings::getCountryList() {
  countries.clear();
  const ovrasupport::ConfigBase engineConfig("us", "", runtimeFolder().toStdString());
  for (const ovrasupport::CountryInfo& entry : engineConfig.get_country_list()) {
    countries.insert(QString::fromStdString(entry.code), QString::fromStdString(entry.name));
  }
  return countries;
}

bool AppSettings::saveDaemonSettings(const QMap<QString, QString>& values) {
  DaemonConfig config = getDaemonConfig();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
    // Keys only: values may carry addresses with passwords.
    qDebug().noquote() << "Saving setting" << it.key();
    pairs.emplace_back(it.key().toStdString(), it.value().toStdString());
  }
  const bool saved = config.saveValues(pairs);
  if (!saved) qWarning().noquote() << "Unable to save agent settings to" << configFile();
  return saved;
}

DataDestination AppSettings::getDataDestination() {
  const DaemonConfig config = getDaemonConfig();
  const std::string file = configFile().toStdString();
  if (!ovrasupport::fileExists(file.c_str())) return DataDestination::NotConfigured;
  if (QFileInfo(configFile()).size() <= 2) return DataDestination::NotConfigured;
  if (!config.loaded) return DataDestination::NotConfigured;
  if (!config.upload_data) return DataDestination::LocalQueue;
  if (config.websockets_enabled) {
    return isCloudUrl(config.upload_address) ? DataDestination::CloudWebService : DataDestination::PremisesWebServer;
  }
  return config.upload_address.empty() ? DataDestination::NotConfigured : DataDestination::OtherHttpServer;
}

CameraEntry AppSettings::loadCamera(const QString& name) {
  const StreamConfig camera(streamFolder().toStdString(), (name + ".conf").toStdString());
  CameraEntry entry;
  entry.name = name;
  entry.configFile = QString::fromStdString(camera.path);
  entry.streamUrl = QString::fromStdString(camera.stream);
  entry.cameraId = camera.camera_id;
  entry.strategy = QString::fromStdString(camera.gstreamer_format);
  entry.maskImage = QString::fromStdString(camera.detection_mask_image);
  return entry;
}

bool AppSettings::deleteCamera(const QString& name) {
  StreamConfig camera(streamFolder().toStdString(), (name + ".conf").toStdString());
  return camera.removeFile();
}

bool AppSettings::serviceOperation(const QString& serviceName, bool start, QString* reason) {
  const int index = ServiceManager::serviceIndex(serviceName.toStdString());
  qDebug().nospace().noquote() << "Service op: start: " << (start ? "true" : "false") << " - "
                               << serviceName << " (" << index << ")";
  if (index < 0) {
    if (reason) *reason = "no such service";
    return false;
  }
  ServiceManager manager;
  std::string why;
  const bool ok =
      manager.runAction(index, start ? ServiceAction::StartService : ServiceAction::StopService, false, &why);
  if (reason) *reason = QString::fromStdString(why);
  return ok;
}

bool AppSettings::restartServices(bool restartAgent, bool restartLink, bool force) {
  return restartServicesReport(restartAgent, restartLink, force).ok();
}

ServiceReport AppSettings::restartServicesReport(bool restartAgent, bool restartLink, bool force) {
  ServiceManager manager;
  return manager.restart(restartAgent, restartLink, force);
}

ServiceReport AppSettings::setAutoStart(bool enabled) {
  ServiceManager manager;
  return manager.setStartType(enabled);
}
