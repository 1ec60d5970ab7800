#include "onvif/onvifworkers.h"

#include <QDebug>

#include <atomic>
#include <memory>

namespace {
std::atomic<int> g_discoverySeconds{12};
}

OnvifDeviceQueryWorker::OnvifDeviceQueryWorker(std::string host_, int port_, std::string username_,
                                               std::string password_)
    : QObject(nullptr), host(std::move(host_)), port(port_), username(std::move(username_)),
      password(std::move(password_)) {
  qRegisterMetaType<std::string>("std::string");
  qRegisterMetaType<std::vector<StreamInfo>>("std::vector<StreamInfo>");
}

void OnvifDeviceQueryWorker::startOnvifDeviceQuery() {
  std::unique_ptr<OnvifDeviceQuery> query(new OnvifDeviceQuery(host, port, username, password));
  emit queryFinish(query->validCamera, query->errorStr, query->streams);
}

OnvifDeviceQueryThread::OnvifDeviceQueryThread(std::string host, int port, std::string username,
                                               std::string password)
    : QObject(nullptr), worker(new OnvifDeviceQueryWorker(host, port, username, password)) {
  worker->moveToThread(&workerThread);
  workerThread.setObjectName("onvif_device_query_thread");
  connect(&workerThread, &QThread::started, worker, &OnvifDeviceQueryWorker::startOnvifDeviceQuery);
  connect(&workerThread, &QThread::finished, worker, &QObject::deleteLater);
  connect(worker, &OnvifDeviceQueryWorker::queryFinish, this, &OnvifDeviceQueryThread::onvifQueryResult);
  workerThread.start(QThread::LowestPriority);
  if (workerThread.isRunning()) qDebug().noquote() << workerThread.objectName() << "is running";
}

OnvifDeviceQueryThread::~OnvifDeviceQueryThread() {
  workerThread.quit();
  workerThread.wait();
}

OnvifDiscoveryWorker::OnvifDiscoveryWorker(QObject* parent) : QObject(parent) {
  qRegisterMetaType<std::vector<OnvifDevice>>("std::vector<OnvifDevice>");
}

int OnvifDiscoveryWorker::discoverySeconds() { return g_discoverySeconds.load(); }
void OnvifDiscoveryWorker::setDiscoverySeconds(int seconds) { g_discoverySeconds = seconds; }

void OnvifDiscoveryWorker::startOnvifDiscovery() {
  std::unique_ptr<OnvifDiscovery> discovery(new OnvifDiscovery(discoverySeconds()));
  discovery->start();
  while (discovery->running.load()) {
    qDebug() << "Waiting...";
    qDebug() << static_cast<double>(discovery->progress.load()) << "% complete";
    emit discoveryResult(discovery->devicesSnapshot());
    QThread::msleep(100);
  }
  qDebug() << "IS running: " << "false";
  emit discoveryResult(discovery->devicesSnapshot());
  emit discoveryComplete();
}

OnvifDiscoveryThread::OnvifDiscoveryThread(QObject* parent)
    : QObject(parent), worker(new OnvifDiscoveryWorker(nullptr)) {
  worker->moveToThread(&workerThread);
  workerThread.setObjectName("onvif_discovery_thread");
  connect(&workerThread, &QThread::started, worker, &OnvifDiscoveryWorker::startOnvifDiscovery);
  connect(&workerThread, &QThread::finished, worker, &QObject::deleteLater);
  connect(worker, &OnvifDiscoveryWorker::discoveryResult, this, &OnvifDiscoveryThread::onvifDiscoveryResult);
  connect(worker, &OnvifDiscoveryWorker::discoveryComplete, this, &OnvifDiscoveryThread::onvifDiscoveryComplete);
  workerThread.start(QThread::LowestPriority);
  if (workerThread.isRunning()) qDebug().noquote() << workerThread.objectName() << "is running";
}

OnvifDiscoveryThread::~OnvifDiscoveryThread() {
  workerThread.quit();
  workerThread.wait();
}
