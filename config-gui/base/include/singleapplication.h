// A QApplication that knows whether another copy of the program runs for the same user:
// the first copy holds a lock file and listens on a local socket named after the
// executable and the user; later copies send it a message.
#pragma once

#include <QApplication>
#include <QLockFile>
#include <QString>

#include <memory>

class QLocalServer;

class SingleApplication : public QApplication {
  Q_OBJECT

public:
  SingleApplication(int& argc, char** argv, bool guiEnabled = true);
  ~SingleApplication() override;

  // True when another copy runs (this one does not hold the lock).
  bool isRunning() const { return !primary; }
  // Sends `message` to the running copy; true when it acknowledged within `timeoutMs`.
  // False in the first copy itself.
  bool sendMessage(const QString& message, int timeoutMs = 5000);
  // The local socket's name (also the stem of the lock file's name).
  QString id() const { return serverName; }

signals:
  void messageReceived(const QString& message);

private:
  void acceptConnection();

  QString serverName;
  std::unique_ptr<QLockFile> lock;
  QLocalServer* server = nullptr;
  bool primary = false;
};
