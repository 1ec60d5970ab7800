// Worker threads for the ONVIF device query and discovery: a worker does the blocking
// work inside a slot on its own low-priority QThread, and a wrapper living on the
// creating (GUI) thread owns that thread and re-emits the worker's results there.
//
// Destroying a wrapper never waits for its worker: the work is told to stop (a query ends
// within about a second, a discovery at once), nothing more reaches the wrapper's owner,
// and the thread is deleted when it has finished.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QThread>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "onvif/onvifdevicequery.h"
#include "onvif/onvifdiscovery.h"

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<StreamInfo>)
Q_DECLARE_METATYPE(std::vector<OnvifDevice>)

class OnvifDeviceQueryWorker : public QObject {
  Q_OBJECT
public:
  OnvifDeviceQueryWorker(std::string host, int port, std::string username, std::string password);

  // Shared with the wrapper, which sets it when destroyed.
  std::shared_ptr<std::atomic<bool>> cancelFlag() const { return cancelled; }

public slots:
  void startOnvifDeviceQuery();

signals:
  void queryFinish(bool validCamera, std::string errorStr, std::vector<StreamInfo> streams);

private:
  std::string host;
  int port;
  std::string username;
  std::string password;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

class OnvifDeviceQueryThread : public QObject {
  Q_OBJECT
public:
  OnvifDeviceQueryThread(std::string host, int port, std::string username, std::string password);
  ~OnvifDeviceQueryThread() override;
  QThread* thread() { return workerThread; }

signals:
  void onvifQueryResult(bool validCamera, std::string errorStr, std::vector<StreamInfo> streams);

private:
  QThread* workerThread;   // outlives the wrapper while the worker is busy
  OnvifDeviceQueryWorker* worker;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

class OnvifDiscoveryWorker : public QObject {
  Q_OBJECT
public:
  explicit OnvifDiscoveryWorker(QObject* parent = nullptr);

  // Length of a discovery in seconds; the program uses 12.
  static int discoverySeconds();
  static void setDiscoverySeconds(int seconds);   // tests shorten it

  // Shared with the wrapper, which sets it when destroyed: the discovery stops.
  std::shared_ptr<std::atomic<bool>> cancelFlag() const { return cancelled; }

public slots:
  void startOnvifDiscovery();

signals:
  void onvifDiscoveryRunning(bool isRunning);
  void discoveryResult(std::vector<OnvifDevice> discoveredDevices);
  // Before discoveryComplete when the discovery could not run: why.
  void discoveryFailed(QString why);
  void discoveryComplete();

private:
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

class OnvifDiscoveryThread : public QObject {
  Q_OBJECT
public:
  explicit OnvifDiscoveryThread(QObject* parent = nullptr);
  ~OnvifDiscoveryThread() override;
  QThread* thread() { return workerThread; }

signals:
  void onvifDiscoveryResult(std::vector<OnvifDevice> discoveredDevices);
  void onvifDiscoveryFailed(QString why);
  void onvifDiscoveryComplete();

private:
  QThread* workerThread;   // outlives the wrapper while the worker is busy
  OnvifDiscoveryWorker* worker;
  std::shared_ptr<std::atomic<bool>> cancelled;
};
