// The configuration program's polling service and the daemon's gateway, each against
// real segments, driven tick by tick with the test clock.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QStandardItemModel>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include <ovrasupport/ovrasupport.h>

#include "kestrova_testing/install_tree.h"
#include "liveview/backgroundservice.h"
#include "liveview/sharedmemgateway.h"

namespace {

constexpr qint64 kT = 1700000000000;

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "liveview_service_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    app();
    service = BackgroundService::instance();
    // The daemon's side opens the files the service made.
    daemonVideo.reset(new VideoStream(false));
    daemonPlates.reset(new PlateStream(false));
    daemonToken.reset(new TokenStream(false));
    model.appendRow(item("1"));
    model.appendRow(item("2"));
  }
  void TearDown() override { delete service; }

  static QStandardItem* item(const QString& id) {
    auto* i = new QStandardItem("Camera " + id);
    i->setData(id, Qt::UserRole + 1);
    return i;
  }
  QModelIndex row(int r) { return model.index(r, 0); }

  // What the daemon would write: a frame of `camera` taken at `frameMs`.
  void publish(const QString& camera, qint64 frameMs) {
    VideoInfo v;
    v.valid = true;
    v.jpeg = "jpeg";
    v.cameraId = camera;
    v.frameEpochMs = frameMs;
    daemonVideo->write(v);
  }

  kestrova_testing::InstallTree tree;
  kestrova_testing::ScopedTestClock clock{kT};
  QStandardItemModel model;
  BackgroundService* service = nullptr;
  std::unique_ptr<VideoStream> daemonVideo;
  std::unique_ptr<PlateStream> daemonPlates;
  std::unique_ptr<TokenStream> daemonToken;
};

TEST_F(ServiceTest, AttachWritesTheTokenAndSignalsBuffering) {
  QSignalSpy buffering(service, &BackgroundService::bufferingVideo);
  QSignalSpy attached(service, &BackgroundService::attachedToCamera);
  QSignalSpy black(service, &BackgroundService::dropVideoToBlack);
  EXPECT_TRUE(service->attachToCamera(row(0)));
  EXPECT_FALSE(service->attachToCamera(row(0)));
  ASSERT_EQ(buffering.count(), 1);
  EXPECT_EQ(buffering[0], (QList<QVariant>{"1", 0, 1200, qlonglong(-1)}));
  ASSERT_EQ(attached.count(), 1);
  EXPECT_EQ(attached[0][0].toString(), "1");

  const TokenInfo token = daemonToken->read();
  EXPECT_TRUE(token.watching);
  EXPECT_EQ(token.cameraId, "1");
  EXPECT_EQ(token.timestampMs, kT);

  // Nothing was ever shown: black at the first tick, then at most once a second.
  service->loadVideoInfoDataFromStream();
  EXPECT_EQ(black.count(), 1);
  clock.advance(999);
  service->loadVideoInfoDataFromStream();
  EXPECT_EQ(black.count(), 1);
  clock.advance(1);
  service->loadVideoInfoDataFromStream();
  EXPECT_EQ(black.count(), 2);

  clock.advance(250);
  service->refreshWatchedCameraToken();
  EXPECT_EQ(daemonToken->read().timestampMs, kT + 1250);
}

// The last camera was deleted: the daemon is told to send nothing, the frames held for
// it are dropped, and a camera of the same name can be watched again later.
TEST_F(ServiceTest, DetachWatchesNothingUntilTheNextAttach) {
  QSignalSpy shown(service, &BackgroundService::receivedVideoInfo);
  service->setDisplayDelay(0);
  ASSERT_TRUE(service->attachToCamera(row(0)));
  publish("1", kT);
  service->detach();
  EXPECT_EQ(service->watchedCamera(), "");
  EXPECT_FALSE(daemonToken->read().watching);
  service->loadVideoInfoDataFromStream();
  EXPECT_EQ(shown.count(), 0) << "a frame of the deleted camera";

  EXPECT_TRUE(service->attachToCamera(row(0)));
  EXPECT_TRUE(daemonToken->read().watching);
  EXPECT_EQ(daemonToken->read().cameraId, "1");
  clock.advance(1);
  publish("1", kT + 1);
  service->loadVideoInfoDataFromStream();
  ASSERT_EQ(shown.count(), 1);
  EXPECT_EQ(shown[0][0].value<VideoInfo>().frameEpochMs, kT + 1);
}

TEST_F(ServiceTest, FramesAreHeldForTheDelayAndFiltered) {
  QSignalSpy shown(service, &BackgroundService::receivedVideoInfo);
  QSignalSpy buffering(service, &BackgroundService::bufferingVideo);
  service->setDisplayDelay(1500);
  service->attachToCamera(row(0));
  buffering.clear();

  publish("2", kT);   // another camera: neither queued nor buffering
  service->loadVideoInfoDataFromStream();
  EXPECT_EQ(buffering.count(), 0);

  clock.advance(1);
  publish("1", kT);
  service->loadVideoInfoDataFromStream();
  ASSERT_EQ(buffering.count(), 1);
  EXPECT_EQ(buffering[0], (QList<QVariant>{"1", 1, 1500, qlonglong(kT)}));
  EXPECT_EQ(shown.count(), 0);
  clock.set(kT + 1499);
  service->loadVideoInfoDataFromStream();
  EXPECT_EQ(shown.count(), 0);
  clock.set(kT + 1500);
  service->loadVideoInfoDataFromStream();
  ASSERT_EQ(shown.count(), 1);
  EXPECT_EQ(shown[0][0].value<VideoInfo>().frameEpochMs, kT);

  // After a frame was shown, new frames buffer quietly for a second.
  buffering.clear();
  clock.advance(10);
  publish("1", kT + 500);
  service->loadVideoInfoDataFromStream();
  EXPECT_EQ(buffering.count(), 0);

  shown.clear();
  clock.set(kT + 2000);
  service->loadVideoInfoDataFromStream();
  ASSERT_EQ(shown.count(), 1);
  EXPECT_EQ(shown[0][0].value<VideoInfo>().frameEpochMs, kT + 500);

  // Switching cameras drops held frames of the old one and buffers again.
  clock.advance(5);
  publish("1", clock.now());
  service->loadVideoInfoDataFromStream();
  buffering.clear();
  service->attachToCamera(row(1));
  ASSERT_EQ(buffering.count(), 1);
  EXPECT_EQ(buffering[0][1].toInt(), 0);
  clock.advance(5);
  publish("2", clock.now());
  service->loadVideoInfoDataFromStream();
  EXPECT_EQ(buffering.count(), 2) << "first frames of the new camera buffer until shown";
}

TEST_F(ServiceTest, RecordsWrittenMoreThanFifteenSecondsAgoAreIgnored) {
  QSignalSpy shown(service, &BackgroundService::receivedVideoInfo);
  service->attachToCamera(row(0));
  for (qint64 age : {15001, 15000}) {
    clock.set(kT - age);
    publish("1", kT - age);
    clock.set(kT);
    service->loadVideoInfoDataFromStream();
  }
  ASSERT_EQ(shown.count(), 1);   // held long enough already, so shown at once
  EXPECT_EQ(shown[0][0].value<VideoInfo>().frameEpochMs, kT - 15000);
}

TEST_F(ServiceTest, PlateListsOfTheWatchedCameraOnly) {
  QSignalSpy plates(service, &BackgroundService::receivedPlateInfo);
  service->attachToCamera(row(0));
  PlateInfo p;
  p.cameraId = "2";
  p.plateText = "OTHER";
  PlateList list(180);
  list.plates = {p};
  p.cameraId = "1";
  list.plates.append(p);   // an older entry of the watched camera does not count
  daemonPlates->write(list);
  service->loadPlateInfoDataFromStream();
  EXPECT_EQ(plates.count(), 0);
  list.plates = {p};
  daemonPlates->write(list);
  service->loadPlateInfoDataFromStream();
  ASSERT_EQ(plates.count(), 1);
  EXPECT_EQ(plates[0][0].value<QList<PlateInfo>>().first().plateText, "OTHER");
}

TEST_F(ServiceTest, EachPlateListIsHandedOnOnce) {
  QSignalSpy plates(service, &BackgroundService::receivedPlateInfo);
  service->attachToCamera(row(0));
  PlateInfo p;
  p.cameraId = "1";
  p.plateText = "AB1";
  p.epochMs = kT;
  PlateList list(180);
  list.add(p);
  daemonPlates->write(list);
  for (int tick = 0; tick < 5; ++tick) service->loadPlateInfoDataFromStream();
  EXPECT_EQ(plates.count(), 1) << "an unchanged list is not handed on again";

  // Any change is news: a new plate, or only its picture.
  p.plateText = "CD2";
  list.add(p);
  daemonPlates->write(list);
  service->loadPlateInfoDataFromStream();
  EXPECT_EQ(plates.count(), 2);
  list.plates[0].cropJpeg = "other crop";
  daemonPlates->write(list);
  service->loadPlateInfoDataFromStream();
  service->loadPlateInfoDataFromStream();
  EXPECT_EQ(plates.count(), 3);

  // The window starts an empty list for every camera it attaches to: coming back to
  // camera 1 hands the same list on again.
  service->attachToCamera(row(1));
  service->loadPlateInfoDataFromStream();
  service->attachToCamera(row(0));
  service->loadPlateInfoDataFromStream();
  EXPECT_EQ(plates.count(), 4);
}

TEST_F(ServiceTest, DestructionLeavesANotWatchingToken) {
  service->attachToCamera(row(0));
  delete service;
  service = nullptr;
  const TokenInfo token = daemonToken->read();
  EXPECT_FALSE(token.watching);
  EXPECT_TRUE(token.cameraId.isEmpty());
}

// ---- the daemon's gateway ------------------------------------------------------------

class GatewayTest : public ::testing::Test {
protected:
  kestrova_testing::InstallTree tree;
  VideoStream guiVideo{true};
  PlateStream guiPlates{true};
  TokenStream guiToken{true};

  void token(bool watching, const std::string& camera, qint64 stamp) {
    TokenInfo t(watching, camera);
    t.setTimestampMs(stamp);
    guiToken.write(t);
  }
};

TEST_F(GatewayTest, TokenValidityAndCache) {
  kestrova_testing::ScopedTestClock clock(kT);
  guiPlates.write([] {
    PlateList l(180);
    l.plates.append(PlateInfo());
    return l;
  }());
  SharedMemGatewayImpl gateway;
  EXPECT_TRUE(guiPlates.read().plates.isEmpty()) << "construction clears the plate list";

  struct Step {
    qint64 advance;
    bool watching;
    const char* tokenCamera;
    qint64 tokenAge;
    const char* asked;
    bool answer;
  };
  const Step steps[] = {
      {1000, true, "1", 19999, "1", true},
      {300, true, "1", 20000, "1", false},     // aged out: cache emptied
      {300, true, "1", -1000, "1", true},      // stamped in the future counts
      {100, true, "2", 0, "1", true},          // within 200 ms: answered from the cache
      {100, true, "2", 0, "1", false},         // 200 ms after the read: switched
      {0, true, "2", 0, "2", true},
      {300, false, "2", 0, "2", false},
  };
  for (const Step& s : steps) {
    clock.advance(s.advance);
    token(s.watching, s.tokenCamera, clock.now() - s.tokenAge);
    EXPECT_EQ(gateway.isCameraWatched(s.asked), s.answer)
        << s.tokenCamera << " aged " << s.tokenAge << " asked " << s.asked;
  }

  // Stamps no clock makes, as a damaged token holds them.
  const std::pair<qint64, bool> stamps[] = {{std::numeric_limits<qint64>::min(), false},
                                            {std::numeric_limits<qint64>::min() + 19999, false},
                                            {std::numeric_limits<qint64>::max(), true}};
  for (const auto& stamp : stamps) {
    clock.advance(300);
    token(true, "2", stamp.first);
    EXPECT_EQ(gateway.isCameraWatched("2"), stamp.second) << stamp.first;
  }
}

TEST_F(GatewayTest, PlatesArePublishedOnlyWhileWatched) {
  SharedMemGatewayImpl gateway;
  GatewayPlate plate;
  plate.plateText = "AB12CD";
  plate.cameraId = "1";
  plate.epochMs = 5;
  plate.cropJpeg = {'c', 'r'};
  gateway.writePlate(plate);
  EXPECT_TRUE(guiPlates.read().plates.isEmpty());

  token(true, "1", ovrasupport::getEpochTimeMs());
  ASSERT_TRUE(gateway.isCameraWatched("1"));
  plate.plateText = "EF34GH";
  gateway.writePlate(plate);
  PlateList shown = guiPlates.read();
  ASSERT_EQ(shown.plates.size(), 2);
  EXPECT_EQ(shown.plates[0].plateText, "EF34GH");
  EXPECT_EQ(shown.plates[1].cropJpeg, "cr");
  EXPECT_TRUE(shown.plates[1].valid);

  plate.cameraId = "2";
  gateway.writePlate(plate);
  shown = guiPlates.read();
  ASSERT_EQ(shown.plates.size(), 1);
  EXPECT_EQ(shown.plates[0].cameraId, "2");
}

TEST_F(GatewayTest, FramesFlowEarliestFirstAndTheQueueIsBounded) {
  VideoStats stats;
  stats.fps = 29.97;
  stats.width = 1920;
  stats.height = 1080;
  SharedMemGatewayImpl gateway;
  gateway.setVideoStats(stats);
  token(true, "1", ovrasupport::getEpochTimeMs());
  ASSERT_TRUE(gateway.isCameraWatched("1"));
  // Twelve frames handed over at once (out of order): the two earliest go.
  ovra::OvraResults results;
  results.img_width = 1920;
  for (int i : {5, 3, 11, 0, 1, 2, 4, 6, 7, 8, 9, 10}) {
    gateway.queueFrame(std::vector<char>(10, static_cast<char>('a' + i)), "1", 1000 + i, results);
  }
  // The stream holds one frame, the latest: a reader that a busy machine keeps waiting for
  // longer than a frame's turn misses some, so what is checked is the order and the bound,
  // and that the last frame arrives.
  std::vector<qint64> seen;
  const auto start = std::chrono::steady_clock::now();
  while ((seen.empty() || seen.back() != 1011) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    const VideoInfo v = guiVideo.read();
    if (v.valid) {
      seen.push_back(v.frameEpochMs);
      EXPECT_EQ(v.jpeg, QByteArray(10, static_cast<char>('a' + (v.frameEpochMs - 1000))));
      EXPECT_EQ(v.width, 1920);
      EXPECT_DOUBLE_EQ(v.fps, 29.97);
      EXPECT_EQ(v.results.img_width, 1920);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1011);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end())
      << testing::PrintToString(seen);
  // The queue keeps ten: the two earliest never reach the stream.
  EXPECT_GE(seen.front(), 1002) << testing::PrintToString(seen);
}

}  // namespace
