#include "singleapplication.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

const char kAcknowledge[] = "ack";

QString socketName(const QString& executable) {
  const QByteArray key = executable.toUtf8() + '\0' + QByteArray::number(uint(getuid()));
  return "ovradconfig-" +
         QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().left(16));
}

}  // namespace

SingleApplication::SingleApplication(int& argc, char** argv, bool guiEnabled)
    : QApplication(argc, argv, guiEnabled) {
  serverName = socketName(applicationFilePath());
  lock = std::make_unique<QLockFile>(QDir::tempPath() + "/" + serverName + ".lock");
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
