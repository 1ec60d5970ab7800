#include "onvif/onvifworkers.h"

#include "onvif/onvifwork.h"
#include "ovrasupport/ovrasupport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace {
std::atomic<int> g_discoverySeconds{12};

// Threads whose wrapper is gone while their worker still ran. Each deletes itself when it
// finishes; at the application's end the few still running get a short wait, so the
// process does not tear down what a worker is still using (after that they are left).
std::mutex g_orphansMutex;
std::vector<QPointer<QThread>> g_orphans;
constexpr unsigned long kExitWaitMs = 3000;

void waitForOrphans() {
  std::vector<QPointer<QThread>> orphans;
  {
    std::lock_guard<std::mutex> lock(g_orphansMutex);
    orphans.swap(g_orphans);
  }
  for (const QPointer<QThread>& thread : orphans) {
    if (thread && thread->wait(kExitWaitMs)) delete thread.data();
  }
}

void adoptOrphan(QThread* thread) {
  static std::once_flag once;
  std::call_once(once, [] { qAddPostRoutine(waitForOrphans); });
  std::lock_guard<std::mutex> lock(g_orphansMutex);
  g_orphans.erase(std::remove_if(g_orphans.begin(), g_orphans.end(),
                                 [](const QPointer<QThread>& t) { return t.isNull(); }),
                  g_orphans.end());
  g_orphans.emplace_back(thread);
}

// Lets a wrapper go at once; its thread is deleted now when it has ended, else as soon as
// it ends. (The worker may be gone already, so it is not touched here; its signals stop
// reaching the wrapper when QObject's destructor drops the connections and any queued
// results.)
void releaseWorkerThread(QThread* thread) {
  thread->quit();
  // Connected before looking, so an end between the look and the connection is not missed.
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  if (!thread->isRunning()) {
    thread->wait();   // immediate: it has ended, or is just leaving its last signal
    delete thread;
    return;
  }
  adoptOrphan(thread);
}

}  // namespace

OnvifDeviceQueryWorker::OnvifDeviceQueryWorker(std::string host_, int port_, std::string username_,
                                               std::string password_)
    : QObject(nullptr), host(std::move(host_)), port(port_), username(std::move(username_)),
      password(std::move(password_)) {
  qRegisterMetaType<std::string>("std::string");
  qRegisterMetaType<std::vector<StreamInfo>>("std::vector<StreamInfo>");
}

void OnvifDeviceQueryWorker::startOnvifDeviceQuery() {
  if (agentwork::handedToHelper()) {
    // The device's answers are read with the service account's rights.
    const OnvifQueryOutcome outcome = queryOnvifDevice(host, port, username, password);
    emit queryFinish(outcome.validCamera, outcome.errorStr, outcome.streams);
    return;
  }
  std::unique_ptr<OnvifDeviceQuery> query(new OnvifDeviceQuery(host, port, username, password, cancelled.get()));
  emit queryFinish(query->validCamera, query->errorStr, query->streams);
}

OnvifDeviceQueryThread::OnvifDeviceQueryThread(std::string host, int port, std::string username,
                                               std::string password)
    : QObject(nullptr), workerThread(new QThread),
      worker(new OnvifDeviceQueryWorker(host, port, username, password)), cancelled(worker->cancelFlag()) {
  worker->moveToThread(workerThread);
  workerThread->setObjectName("onvif_device_query_thread");
  connect(workerThread, &QThread::started, worker, &OnvifDeviceQueryWorker::startOnvifDeviceQuery);
  connect(workerThread, &QThread::finished, worker, &QObject::deleteLater);
  connect(worker, &OnvifDeviceQueryWorker::queryFinish, this, &OnvifDeviceQueryThread::onvifQueryResult);
  workerThread->start(QThread::LowestPriority);
  if (workerThread->isRunning()) qDebug().noquote() << workerThread->objectName() << "is running";
}

OnvifDeviceQueryThread::~OnvifDeviceQueryThread() {
  cancelled->store(true);
  releaseWorkerThread(workerThread);
}

OnvifDiscoveryWorker::OnvifDiscoveryWorker(QObject* parent) : QObject(parent) {
  qRegisterMetaType<std::vector<OnvifDevice>>("std::vector<OnvifDevice>");
}

int OnvifDiscoveryWorker::discoverySeconds() { return g_discoverySeconds.load(); }
void OnvifDiscoveryWorker::setDiscoverySeconds(int seconds) { g_discoverySeconds = seconds; }

void OnvifDiscoveryWorker::startOnvifDiscovery() {
  if (agentwork::handedToHelper()) {
    // The answers from the network are read with the service account's rights; the list
    // comes whole at the end.
    std::string why;
    emit discoveryResult(discoverOnvifDevices(discoverySeconds(), &why));
    if (!why.empty()) emit discoveryFailed(QString::fromStdString(ovrasupport::withoutControlCharacters(why)));
    emit discoveryComplete();
    return;
  }
  std::unique_ptr<OnvifDiscovery> discovery(new OnvifDiscovery(discoverySeconds()));
  discovery->start();
  while (discovery->running.load()) {
    if (cancelled->load()) discovery->stop();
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
    : QObject(parent), workerThread(new QThread), worker(new OnvifDiscoveryWorker(nullptr)),
      cancelled(worker->cancelFlag()) {
  worker->moveToThread(workerThread);
  workerThread->setObjectName("onvif_discovery_thread");
  connect(workerThread, &QThread::started, worker, &OnvifDiscoveryWorker::startOnvifDiscovery);
  connect(workerThread, &QThread::finished, worker, &QObject::deleteLater);
  connect(worker, &OnvifDiscoveryWorker::discoveryResult, this, &OnvifDiscoveryThread::onvifDiscoveryResult);
  connect(worker, &OnvifDiscoveryWorker::discoveryFailed, this, &OnvifDiscoveryThread::onvifDiscoveryFailed);
  connect(worker, &OnvifDiscoveryWorker::discoveryComplete, this, &OnvifDiscoveryThread::onvifDiscoveryComplete);
  workerThread->start(QThread::LowestPriority);
  if (workerThread->isRunning()) qDebug().noquote() << workerThread->objectName() << "is running";
}

OnvifDiscoveryThread::~OnvifDiscoveryThread() {
  cancelled->store(true);
  releaseWorkerThread(workerThread);
}
