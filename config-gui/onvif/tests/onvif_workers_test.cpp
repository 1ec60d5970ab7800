// The worker threads: results of the query and the discovery arrive on the creating
// (GUI) thread as queued signals, and a destroyed wrapper lets its worker go unseen.
#include "onvif/onvifworkers.h"

#include "onvif/onvifclient.h"
#include "kestrova_testing/fake_onvif.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using kestrova_testing::FakeDiscoveryResponder;
using kestrova_testing::FakeOnvifDevice;

namespace {

bool waitUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 10000) QTest::qWait(10);
  return done();
}

class Workers : public ::testing::Test {
protected:
  void TearDown() override {
    onvif::setClientOptions(onvif::ClientOptions{});
    onvif::setProbeTargets({});
    OnvifDiscoveryWorker::setDiscoverySeconds(12);
  }
};

}  // namespace

TEST_F(Workers, QueryResultArrivesOnceOnTheGuiThread) {
  FakeOnvifDevice cam;
  OnvifDeviceQueryThread wrapper("127.0.0.1", cam.port(), "", "");
  EXPECT_EQ(wrapper.thread()->objectName(), "onvif_device_query_thread");
  QThread* receivedOn = nullptr;
  QObject::connect(&wrapper, &OnvifDeviceQueryThread::onvifQueryResult,
                   [&](bool, std::string, std::vector<StreamInfo>) { receivedOn = QThread::currentThread(); });
  QSignalSpy spy(&wrapper, &OnvifDeviceQueryThread::onvifQueryResult);
  ASSERT_TRUE(spy.wait(10000));
  QTest::qWait(200);   // a second result would have arrived by now
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(receivedOn, QCoreApplication::instance()->thread());
  const QList<QVariant> args = spy.takeFirst();
  EXPECT_TRUE(args.at(0).toBool());
  EXPECT_EQ(args.at(1).value<std::string>(), "");
  const auto streams = args.at(2).value<std::vector<StreamInfo>>();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].name, "MainStream");
  EXPECT_EQ(streams[0].uri, "rtsp://127.0.0.1:8554/main");
}

TEST_F(Workers, SilentDeviceKeepsTheGuiResponsive) {
  onvif::ClientOptions o;
  o.requestTimeoutMs = 1000;
  onvif::setClientOptions(o);
  FakeOnvifDevice cam;
  cam.setBehaviour(FakeOnvifDevice::Op::Capabilities, FakeOnvifDevice::Behaviour::Silence);
  {
    OnvifDeviceQueryThread wrapper("127.0.0.1", cam.port(), "", "");
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    QSignalSpy spy(&wrapper, &OnvifDeviceQueryThread::onvifQueryResult);
    QTest::qWait(100);
    EXPECT_EQ(wrapper.thread()->priority(), QThread::LowestPriority);
    ASSERT_TRUE(spy.wait(10000));
    EXPECT_GE(ticks, 5);   // the timer kept firing while the worker waited (20 on an idle machine)
    ASSERT_EQ(spy.count(), 1);
    EXPECT_FALSE(spy.at(0).at(0).toBool());
    EXPECT_EQ(spy.at(0).at(1).value<std::string>(), "Error requesting capabilities. Timed out receiving data (-4)");
  }
}

// Closing the window that owns a wrapper must not wait for a device that stalls: the
// wrapper goes at once, its worker stops soon after and its thread is cleaned up, and no
// result reaches anybody.
TEST_F(Workers, DestroyedWrappersReturnAtOnceAndTheirWorkersEndUnseen) {
  FakeOnvifDevice cam;   // every request stalls for longer than the default limit allows
  cam.setBehaviour(FakeOnvifDevice::Op::Any, FakeOnvifDevice::Behaviour::Silence);
  FakeDiscoveryResponder responder;
  onvif::setProbeTargets({{"127.0.0.1", responder.port()}});
  OnvifDiscoveryWorker::setDiscoverySeconds(12);
  int results = 0;
  for (bool query : {true, false}) {
    QObject* wrapper = nullptr;
    if (query) {
      auto* w = new OnvifDeviceQueryThread("127.0.0.1", cam.port(), "", "");
      QObject::connect(w, &OnvifDeviceQueryThread::onvifQueryResult, [&] { ++results; });
      wrapper = w;
    } else {
      auto* w = new OnvifDiscoveryThread;
      QObject::connect(w, &OnvifDiscoveryThread::onvifDiscoveryComplete, [&] { ++results; });
      wrapper = w;
    }
    QPointer<QThread> thread = query ? static_cast<OnvifDeviceQueryThread*>(wrapper)->thread()
                                     : static_cast<OnvifDiscoveryThread*>(wrapper)->thread();
    ASSERT_TRUE(waitUntil([&] { return query ? cam.count(FakeOnvifDevice::Op::Any) > 0
                                                         : responder.probes() > 0; }));
    ASSERT_TRUE(thread->isRunning());
    QElapsedTimer clock;
    clock.start();
    delete wrapper;
    EXPECT_LT(clock.elapsed(), 2000) << query;   // it waited for 10 or 12 s before
    // The thread ends and is deleted well before the device's time limit.
    QElapsedTimer ending;
    ending.start();
    while (!thread.isNull() && ending.elapsed() < 6000) QTest::qWait(20);
    EXPECT_TRUE(thread.isNull()) << query;
    cam.clearRequests();
  }
  QTest::qWait(100);
  EXPECT_EQ(results, 0);
}

TEST_F(Workers, DiscoveryHandsFullListsThenALastOneThenCompletion) {
  FakeDiscoveryResponder responder;
  responder.addMessage(FakeDiscoveryResponder::probeMatch("http://127.0.0.1:8080/onvif/device_service"));
  onvif::setProbeTargets({{"127.0.0.1", responder.port()}});
  OnvifDiscoveryWorker::setDiscoverySeconds(2);

  OnvifDiscoveryThread wrapper;
  EXPECT_EQ(wrapper.thread()->objectName(), "onvif_discovery_thread");
  std::vector<std::string> events;
  bool allOnGuiThread = true;
  QObject::connect(&wrapper, &OnvifDiscoveryThread::onvifDiscoveryResult, [&](std::vector<OnvifDevice> d) {
    allOnGuiThread &= QThread::currentThread() == QCoreApplication::instance()->thread();
    events.push_back("result:" + std::to_string(d.size()));
  });
  QObject::connect(&wrapper, &OnvifDiscoveryThread::onvifDiscoveryComplete, [&] {
    allOnGuiThread &= QThread::currentThread() == QCoreApplication::instance()->thread();
    events.push_back("complete");
  });
  QSignalSpy done(&wrapper, &OnvifDiscoveryThread::onvifDiscoveryComplete);
  ASSERT_TRUE(done.wait(10000));
  QTest::qWait(200);
  EXPECT_TRUE(allOnGuiThread);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), "complete");
  EXPECT_EQ(events[events.size() - 2], "result:1");
  // About ten lists a second for two seconds, plus the last one (fewer on a busy machine).
  EXPECT_GE(events.size(), 8u);
  EXPECT_LE(events.size(), 24u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 1);
}

TEST_F(Workers, EmptyDiscoveryStillReportsListsAndCompletes) {
  FakeDiscoveryResponder responder;   // answers nothing
  onvif::setProbeTargets({{"127.0.0.1", responder.port()}});
  OnvifDiscoveryWorker::setDiscoverySeconds(1);
  OnvifDiscoveryThread wrapper;
  QSignalSpy results(&wrapper, &OnvifDiscoveryThread::onvifDiscoveryResult);
  QSignalSpy done(&wrapper, &OnvifDiscoveryThread::onvifDiscoveryComplete);
  ASSERT_TRUE(done.wait(10000));
  EXPECT_GE(results.count(), 4);
  for (const auto& args : results) EXPECT_TRUE(args.at(0).value<std::vector<OnvifDevice>>().empty());
  EXPECT_EQ(done.count(), 1);
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
