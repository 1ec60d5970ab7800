// A QApplication that knows whether another copy of the program runs for the same user:
// the first copy holds a lock file and listens on a local socket named after the
// executable and the user, both in the user's own runtime folder ($XDG_RUNTIME_DIR, else
// ~/.cache/kestrova); later copies send it a message.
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
  // The local socket's path (the lock file's is that plus ".lock"); "" when the user has
  // no private runtime folder, and then every copy runs.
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
