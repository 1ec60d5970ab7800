#include "appsettings.h"

#include <fcntl.h>
#include <sys/stat.h>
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
      store(QSettings::IniFormat, QSettings::UserScope, "Kestrova", "ovradconfig"),
      daemon(std::make_shared<const DaemonConfig>(DaemonConfig::unloaded())),
      gui(OvradGuiConfig::builtIn()) {
  initShellResources();
  configurationChanged = false;
  // The built-in pictures until the branding is loaded (and for good when it names none).
  logoPixmap = QPixmap(kBuiltInLogo);
  iconImage = QIcon(kBuiltInFavicon);
}

void AppSettings::loadBrandingPictures() {
  // Built-in pictures load here; pictures the branding file names are the group's files,
  // read and decoded on the pool. A named file that cannot be used gives way to the
  // built-in picture.
  if (brandingPicturesAsked) return;
  brandingPicturesAsked = true;
  const bool logoBuiltIn = ovrasupport::startsWith(gui.logo, ":/");
  const bool iconBuiltIn = ovrasupport::startsWith(gui.favicon, ":/");
  if (logoBuiltIn) logoPixmap = QPixmap(QString::fromStdString(gui.logo));
  if (iconBuiltIn) iconImage = QIcon(QString::fromStdString(gui.favicon));
  if (logoBuiltIn && iconBuiltIn) {
    brandingReady = true;
    emit brandingLoaded();
    return;
  }
  struct Branding {
    QImage logo, icon;
  };
  auto load = [](const std::string& named, const struct stat& namedIn) {
    std::string why;
    QImage image = readSharedImage(named, &why, &namedIn);
    if (image.isNull()) {
      qWarning().noquote() << "Branding picture" << QString::fromStdString(ovrasupport::withoutControlCharacters(named))
                           << "not used:" << QString::fromStdString(why);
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

namespace {

// Whether this account may change ovrad.conf and stream.d of the open configuration folder
// `dir`: each as it stands, never where a link in its place leads (which may be a mount
// that never answers).
bool agentFilesWritable(int dir) {
  struct stat file {};
  struct stat streams {};
  return ::fstatat(dir, "ovrad.conf", &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
         ::faccessat(dir, "ovrad.conf", W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(dir, "stream.d", &streams, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(streams.st_mode) &&
         ::faccessat(dir, "stream.d", W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool AppSettings::prepareAgentFiles() {
  const QByteArray folder = QFile::encodeName(configFolder());
  // The configuration folder is root's (in /etc), named by the installation.
  if (!QFileInfo::exists(configFolder())) {
    // With the folder itself missing, the file appears only on the next run.
    QDir().mkpath(configFolder());
    const int made = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (made >= 0) {
      ::mkdirat(made, "stream.d", 0777);
      ::close(made);
    }
    return false;
  }
  const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // Made only where nothing is, not even a link (O_EXCL; mkdir makes nothing through one):
  // a group member may have put one there for a program run by root to create a file or
  // folder elsewhere.
  const int fd = ::openat(dir, "ovrad.conf", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd >= 0) ::close(fd);
  ::mkdirat(dir, "stream.d", 0777);
  const bool writable = agentFilesWritable(dir);
  ::close(dir);
  return writable;
}

namespace {

// What is wrong with the configuration file `path` as found (`st`, not followed), with what
// to do; "" when it is a regular file of its own.
QString configFileProblem(const QString& path, const struct stat& st) {
  QString what;
  if (S_ISLNK(st.st_mode)) {
    what = path + " is a link, not a file: the agent reads no configuration through a link, which any member of "
                  "the group may have put in place of the file. An administrator removes the link and puts the "
                  "agent's configuration file back in its place (as root: rm " + path + ").";
  } else if (!S_ISREG(st.st_mode)) {
    what = path + " is not a regular file: the agent reads its configuration from a file of that name. An "
                  "administrator removes it (as root: rm " + path + "), and this program makes an empty one at its "
                  "next start.";
  } else if (st.st_nlink > 1) {
    what = path + " has more than one link: another name may lead to the same file, so the agent does not read it. "
                  "An administrator gives it a file of its own (as root: cp " + path + " " + path + ".own && mv " +
                  path + ".own " + path + ").";
  }
  return what;
}

}  // namespace

StartupCheck AppSettings::checkAgentFiles(bool prepare) {
  StartupCheck check;
  check.answered = true;
  if (prepare) prepareAgentFiles();
  const QByteArray folder = QFile::encodeName(configFolder());
  const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    // Not an account of the group (or no folder yet): read-only, as said at start-up.
    return check;
  }
  struct stat file {};
  if (::fstatat(dir, "ovrad.conf", &file, AT_SYMLINK_NOFOLLOW) == 0) {
    check.problem = configFileProblem(configFile(), file);
  }
  const bool writable = agentFilesWritable(dir);
  ::close(dir);
  // The camera folder as every program reads it.
  const CameraFiles cameras = listCameraFiles(streamFolder().toStdString());
  if (!cameras.whole() && !(cameras.problem == CameraFiles::Problem::Unreadable && cameras.error == EACCES)) {
    const QString said = QString::fromStdString(cameras.said(streamFolder().toStdString()));
    check.problem = check.problem.isEmpty() ? said : check.problem + "\n\n" + said;
  }
  check.writable = check.problem.isEmpty() && writable;
  return check;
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

QString AppSettings::configFolder() { return folder(ovrasupport::InstallFolder::Config); }
QString AppSettings::configFile() { return configFolder() + "/ovrad.conf"; }
QString AppSettings::streamFolder() { return configFolder() + "/stream.d"; }
QString AppSettings::shareFolder() { return folder(ovrasupport::InstallFolder::Share); }
QString AppSettings::defaultsFile() { return shareFolder() + "/config/ovrad.defaults.conf"; }
QString AppSettings::runtimeFolder() { return shareFolder() + "/runtime_data"; }
QString AppSettings::dataFolder() { return folder(ovrasupport::InstallFolder::Data); }

struct AppSettings::Loaded {
  bool answered = false;   // the load ended within its bound
  QString failure;         // why it did not
  bool checked = false;    // the start-up check was made
  StartupCheck check;
  std::shared_ptr<const DaemonConfig> daemon;
  OvradGuiConfig gui = OvradGuiConfig::builtIn();
  DataDestination destination = DataDestination::NotConfigured;
  TlsOptions tls;
  std::string tlsProblem;
};

AppSettings::Loaded AppSettings::readConfiguration(bool prepare, int timeoutMs) {
  // The look owns what it fills: it may end after this call gave up on it.
  auto read = std::make_shared<Loaded>();
  std::string why;
  const bool ended = agentwork::waitWithin(
      "configuration", timeoutMs,
      [read, prepare]() {
        if (prepare) {
          read->check = checkAgentFiles(true);
          read->checked = true;
        }
        read->gui = OvradGuiConfig();
        // Run as root, a look at a folder the group named could follow a member's link or
        // hang on a mount: the one place that needs that folder looks later.
        auto config = std::make_shared<DaemonConfig>(configFolder().toStdString(), defaultsFile().toStdString(),
                                                     runtimeFolder().toStdString(), dataFolder().toStdString(),
                                                     DaemonConfig::DataFolderLook::Later);
        read->destination = dataDestinationOf(*config, static_cast<long long>(config->config_file_status.st_size));
        // A CA file ovrad.conf names is the group's choice too: read here, with the rest.
        read->tls = tlsOptionsFrom(*config, &read->tlsProblem);
        read->daemon = std::move(config);
        read->answered = true;
      },
      why);
  if (!ended) {
    Loaded failed;
    failed.failure = "The configuration folder " + configFolder() + " gave " + QString::fromStdString(why) +
                     ": a file there lies on a file system that does not answer.";
    if (prepare) {
      failed.checked = true;
      failed.check.problem = failed.failure + " An administrator looks at what is there (as root: ls -l " +
                             configFolder() + "), and this program is started again once it answers.";
    }
    return failed;
  }
  return *read;
}

void AppSettings::takeLoaded(Loaded loaded) {
  if (loaded.checked) {
    check = loaded.check;
    checkedOnce = true;
  }
  if (!loaded.answered) {
    // What was loaded before stays; the failure is said where the windows look.
    loadFailure = loaded.failure;
    qWarning().noquote() << loadFailure;
    return;
  }
  loadFailure.clear();
  daemon = loaded.daemon;
  gui = loaded.gui;
  destination = loaded.destination;
  tls = loaded.tls;
  tlsProblem = loaded.tlsProblem;
  loadedOnce = true;
  loadBrandingPictures();
}

void AppSettings::startLoad() {
  loadRunning = true;
  const bool prepare = !checkedOnce;
  runInBackground<Loaded>(
      this, [prepare]() { return readConfiguration(prepare, kLoadMs); },
      [this](Loaded loaded) {
        takeLoaded(std::move(loaded));
        if (loadAgain) {
          // The files may have changed since that load began.
          loadAgain = false;
          startLoad();
          emit configurationLoaded();
          return;
        }
        loadRunning = false;
        emit configurationLoaded();
        if (loadRunning) return;   // a window asked for another load meanwhile
        auto waiting = std::move(afterLoad);
        afterLoad.clear();
        for (auto& [context, then] : waiting) {
          if (context) then();
        }
      });
}

void AppSettings::reloadConfiguration() {
  if (loadRunning) {
    loadAgain = true;
    return;
  }
  startLoad();
}

void AppSettings::whenConfigurationLoaded(QObject* context, std::function<void()> then) {
  if (!loadRunning && loadedOnce) {
    then();
    return;
  }
  if (!loadRunning) reloadConfiguration();
  afterLoad.emplace_back(QPointer<QObject>(context), std::move(then));
}

bool AppSettings::loadConfigurationNow(int timeoutMs) {
  Loaded loaded = readConfiguration(true, timeoutMs);
  const bool answered = loaded.answered;
  takeLoaded(std::move(loaded));
  emit configurationLoaded();
  if (!loadRunning) {
    auto waiting = std::move(afterLoad);
    afterLoad.clear();
    for (auto& [context, then] : waiting) {
      if (context) then();
    }
  }
  return answered;
}

TlsOptions AppSettings::tlsOptions(std::string* caProblem) const {
  if (caProblem != nullptr) *caProblem = tlsProblem;
  return tls;
}

void AppSettings::loadBrandingWithin(int timeoutMs) {
  auto read = std::make_shared<OvradGuiConfig>(OvradGuiConfig::builtIn());
  std::string why;
  if (agentwork::waitWithin("branding", timeoutMs, [read]() { *read = OvradGuiConfig(); }, why)) {
    gui = *read;
  } else {
    qWarning().noquote() << "The branding file" << QString::fromStdString(gui.path) << "gave"
                         << QString::fromStdString(why) << "; the built-in names are shown";
  }
}

QMap<QString, QString> AppSettings::getCountryList() {
  countries.clear();
  const ovrasupport::ConfigBase engineConfig("us", "", runtimeFolder().toStdString());
  for (const ovrasupport::CountryInfo& entry : engineConfig.get_country_list()) {
    countries.insert(QString::fromStdString(entry.code), QString::fromStdString(entry.name));
  }
  return countries;
}

bool AppSettings::saveDaemonSettings(const QMap<QString, QString>& values) {
  DaemonConfig config(configFolder().toStdString(), defaultsFile().toStdString(), runtimeFolder().toStdString(),
                      dataFolder().toStdString(), DaemonConfig::DataFolderLook::Later);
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

DataDestination AppSettings::dataDestinationOf(const DaemonConfig& config, long long configFileSize) {
  if (config.config_file_status.st_mode == 0) return DataDestination::NotConfigured;
  if (configFileSize <= 2) return DataDestination::NotConfigured;
  if (!config.loaded) return DataDestination::NotConfigured;
  if (!config.upload_data) return DataDestination::LocalQueue;
  if (config.websockets_enabled) {
    return isCloudUrl(config.upload_address) ? DataDestination::CloudWebService : DataDestination::PremisesWebServer;
  }
  return config.upload_address.empty() ? DataDestination::NotConfigured : DataDestination::OtherHttpServer;
}

namespace {

CameraEntry entryOf(const QString& name, const StreamConfig& camera) {
  CameraEntry entry;
  entry.name = name;
  entry.configFile = QString::fromStdString(camera.path);
  entry.streamUrl = QString::fromStdString(camera.stream);
  entry.cameraId = camera.camera_id;
  entry.strategy = QString::fromStdString(camera.gstreamer_format);
  entry.maskImage = QString::fromStdString(camera.detection_mask_image);
  return entry;
}

}  // namespace

CameraEntry AppSettings::cameraEntry(const QString& name) const {
  const std::string wanted = name.toStdString();
  for (const StreamConfig& camera : daemon->cameras) {
    if (camera.name == wanted) return entryOf(name, camera);
  }
  CameraEntry none;
  none.name = name;
  none.configFile = streamFolder() + "/" + name + ".conf";
  return none;
}

CameraEntry AppSettings::loadCamera(const QString& name) {
  return entryOf(name, StreamConfig(streamFolder().toStdString(), (name + ".conf").toStdString()));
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
