#include "singleapplication.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

const char kAcknowledge[] = "ack";

QString socketName(const QString& executable) {
  const QByteArray key = executable.toUtf8() + '\0' + QByteArray::number(uint(getuid()));
  return "ovradconfig-" +
         QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().left(16));
}

// Only this user may enter it, so no other local user can hold or answer our lock and
// socket (in a shared folder such as /tmp anyone can take a predictable name first).
bool isPrivateFolder(const QByteArray& path) {
  struct stat st {};
  return path.startsWith('/') && ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// $XDG_RUNTIME_DIR, else <cache folder>/kestrova in the user's home (made 0700); "" when
// neither is the user's own.
QString runtimeFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (isPrivateFolder(runtime)) return QFile::decodeName(runtime);
  QByteArray cache = qgetenv("XDG_CACHE_HOME");
  if (!cache.startsWith('/')) {
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr || user->pw_dir == nullptr) return QString();
    cache = QByteArray(user->pw_dir) + "/.cache";
  }
  const QByteArray folder = cache + "/kestrova";
  ::mkdir(cache.constData(), 0700);
  ::mkdir(folder.constData(), 0700);
  return isPrivateFolder(folder) ? QFile::decodeName(folder) : QString();
}

}  // namespace

SingleApplication::SingleApplication(int& argc, char** argv, bool guiEnabled)
    : QApplication(argc, argv, guiEnabled) {
  const QString folder = runtimeFolder();
  if (folder.isEmpty()) {
    qWarning().noquote() << "No private runtime folder (XDG_RUNTIME_DIR): other copies are not detected.";
    primary = true;
    return;
  }
  serverName = folder + "/" + socketName(applicationFilePath());
  lock = std::make_unique<QLockFile>(serverName + ".lock");
  // A lock left by a copy that died is taken over (QLockFile checks the owner's pid).
  primary = lock->tryLock(0);
  if (!primary) return;

  QLocalServer::removeServer(serverName);   // a socket file left by a dead copy
  server = new QLocalServer(this);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server, &QLocalServer::newConnection, this, &SingleApplication::acceptConnection);
  server->listen(serverName);
}

SingleApplication::~SingleApplication() {
  if (server) server->close();
}

void SingleApplication::acceptConnection() {
  while (QLocalSocket* socket = server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket]() {
      const QString message = QString::fromUtf8(socket->readAll());
      socket->write(kAcknowledge);
      socket->flush();
      emit messageReceived(message);
    });
  }
}

bool SingleApplication::sendMessage(const QString& message, int timeoutMs) {
  if (primary) return false;
  QLocalSocket socket;
  socket.connectToServer(serverName);
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(message.toUtf8());
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  if (!socket.waitForReadyRead(timeoutMs)) return false;
  return socket.readAll() == kAcknowledge;
}
