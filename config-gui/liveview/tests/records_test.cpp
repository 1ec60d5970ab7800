// Byte-exact encodings of the live-view records, the channels' read and write rules,
// and decoding of damaged segments.
#include <gtest/gtest.h>

#include <QBuffer>

#include <limits>

#include <kestrova/ovra.h>
#include <ovrasupport/ovrasupport.h>

#include "kestrova_testing/install_tree.h"
#include "liveview/records.h"
#include "liveview_test_support.h"

using liveview_test::Bytes;

namespace {

constexpr qint64 kT = 1700000000123;

template <typename R>
QByteArray encode(const R& record) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  record.serialize(&buffer);
  return bytes;
}

ovra::OvraResults sampleResults() {
  ovra::OvraResults r;
  r.img_width = 1280;
  r.img_height = 720;
  ovra::OvraPlateResult p;
  p.bestPlate.characters = "ÄB12CD";   // UTF-8 survives the QString round trip
  p.bestPlate.overall_confidence = 91.5f;
  p.plate_points[0] = {100, 200};
  p.plate_points[1] = {220, 200};
  p.plate_points[2] = {220, 240};
  p.plate_points[3] = {100, 240};
  p.region = "us-la";
  p.has_vehicle_box = true;
  p.vehicle_box = {10, 20, 300, 400};
  r.plates.push_back(p);
  r.vehicle_regions.push_back(p.vehicle_box);
  return r;
}

PlateInfo samplePlate(const QString& camera, const QString& text, qint64 epochMs) {
  PlateInfo p;
  p.valid = true;
  p.plateText = text;
  p.region = "us-la";
  p.epochMs = epochMs;
  p.cropJpeg = QByteArray("\xff\xd8" "crop", 6);
  p.cameraId = camera;
  p.resultKey = "1-" + text;
  p.vehicleText1 = "red";
  p.extraText = "x";
  p.vehicleText2 = "sedan";
  p.vehicleJpeg = QByteArray("veh");
  return p;
}

class RecordsTest : public ::testing::Test {
protected:
  kestrova_testing::InstallTree tree;
  kestrova_testing::ScopedTestClock clock{kT};
};

TEST_F(RecordsTest, GoldenEncodings) {
  // Token (true, "3", t): 01 | 00000002 0033 | t.
  TokenInfo token(true, "3");
  EXPECT_EQ(encode(token), Bytes().u8(1).u32(2).u8(0).u8(0x33).i64(kT).out);
  EXPECT_EQ(encode(token).size(), 15);
  // A not-watching token with an empty id: count 0, not the null marker.
  EXPECT_EQ(encode(TokenInfo(false, "")), Bytes().u8(0).u32(0).i64(kT).out);

  // Plate list: count, then each plate with cameraId before cropJpeg.
  PlateList list(180);
  EXPECT_EQ(encode(list), QByteArray(8, '\0'));
  list.add(samplePlate("1", "AB12CD", kT - 5));
  const Bytes plate = Bytes()
                          .u8(1)
                          .str("AB12CD")
                          .str("us-la")
                          .i64(kT - 5)
                          .str("1")
                          .bytes(QByteArray("\xff\xd8" "crop", 6))
                          .str("1-AB12CD")
                          .str("red")
                          .str("x")
                          .str("sedan")
                          .bytes("veh");
  EXPECT_EQ(encode(list), Bytes().i64(1).raw(plate.out).out);

  // Video: write time (serialisation time), valid, jpeg, three doubles, flag, size,
  // camera, frame time, results JSON.
  VideoInfo v;
  v.valid = true;
  v.jpeg = QByteArray("\xff\xd8\xff\xe0", 4);
  v.cameraId = "cam_1";
  v.results = sampleResults();
  v.fps = 29.97;
  v.motionFraction = 0.456;
  v.recognizedFraction = 0.1;
  v.statusFlag = true;
  v.width = 1920;
  v.height = 1080;
  v.frameEpochMs = kT - 40;
  v.writeTimeMs = 7;   // not written: the current time is
  const QString json = QString::fromStdString(ovra::Ovra::toJson(v.results));
  EXPECT_EQ(encode(v), Bytes()
                           .i64(kT)
                           .u8(1)
                           .bytes(v.jpeg)
                           .f64(29.97)
                           .f64(0.456)
                           .f64(0.1)
                           .u8(1)
                           .u32(1920)
                           .u32(1080)
                           .str("cam_1")
                           .i64(kT - 40)
                           .str(json)
                           .out);
  // An invalid record still carries all twelve fields (empty results JSON included).
  const QByteArray invalid = encode(VideoInfo());
  EXPECT_EQ(invalid.left(9), Bytes().i64(kT).u8(0).out);
  EXPECT_GT(invalid.size(), 9 + 4 + 3 * 8 + 1 + 8 + 4 + 8);
}

TEST_F(RecordsTest, RoundTripsThroughTheSegments) {
  VideoStream reader(true);   // the creating side makes the files
  VideoStream writer(false);
  PlateStream plates(true);
  TokenStream tokens(true);
  ASSERT_TRUE(reader.opened());
  ASSERT_TRUE(writer.opened());

  // Fresh, all-zero segments decode as nothing.
  EXPECT_FALSE(reader.read().valid);
  EXPECT_TRUE(plates.read().plates.isEmpty());
  const TokenInfo none = tokens.read();
  EXPECT_FALSE(none.watching);
  EXPECT_TRUE(none.cameraId.isEmpty());
  EXPECT_EQ(none.timestampMs, 0);

  VideoInfo v;
  v.valid = true;
  v.jpeg = "jpegbytes";
  v.cameraId = "cam_1";
  v.results = sampleResults();
  v.fps = 12.5;
  v.width = 640;
  v.height = 360;
  v.frameEpochMs = kT - 100;
  writer.write(v);
  const VideoInfo first = reader.read();
  ASSERT_TRUE(first.valid);
  EXPECT_EQ(first.writeTimeMs, kT);
  EXPECT_EQ(first.jpeg, v.jpeg);
  EXPECT_EQ(first.cameraId, "cam_1");
  EXPECT_EQ(first.frameEpochMs, kT - 100);
  ASSERT_EQ(first.results.plates.size(), 1u);
  EXPECT_EQ(first.results.plates[0].bestPlate.characters, "ÄB12CD");
  EXPECT_EQ(first.results.plates[0].plate_points[2].y, 240);
  EXPECT_EQ(first.results.vehicle_regions.at(0).height, 400);
  // Each record reaches a reader once; the same write time again is not new.
  EXPECT_FALSE(reader.read().valid);
  writer.write(v);
  EXPECT_FALSE(reader.read().valid);
  // An invalid record written later does not move the reader's mark.
  clock.advance(10);
  writer.write(VideoInfo());
  EXPECT_FALSE(reader.read().valid);
  EXPECT_EQ(reader.lastWriteTimeMs, kT);
  clock.advance(1);
  writer.write(v);
  EXPECT_TRUE(reader.read().valid);

  // A video record is stale when written more than 15000 ms before now.
  VideoInfo aged;
  aged.writeTimeMs = kT + 11 - 15000;
  EXPECT_FALSE(aged.isStale());
  aged.writeTimeMs -= 1;
  EXPECT_TRUE(aged.isStale());

  PlateList list(180);
  list.add(samplePlate("4", "XY99", kT));
  plates.write(list);
  const PlateList back = plates.read();
  ASSERT_EQ(back.plates.size(), 1);
  EXPECT_EQ(back.plates[0].cropJpeg, list.plates[0].cropJpeg);
  EXPECT_EQ(back.plates[0].vehicleText2, "sedan");

  tokens.write(TokenInfo(true, "3"));
  const TokenInfo t = tokens.read();
  EXPECT_TRUE(t.watching);
  EXPECT_EQ(t.cameraId, "3");
  EXPECT_EQ(t.timestampMs, clock.now());

  // Files of an earlier run are reused with their records.
  PlateStream again(true);
  EXPECT_EQ(again.read().plates.size(), 1);
}

TEST_F(RecordsTest, PlateListAddKeepsOneCameraAndTheLimit) {
  PlateList list(180);
  for (int i = 0; i < 181; ++i) list.add(samplePlate("1", QString("P%1").arg(i), kT + i));
  ASSERT_EQ(list.plates.size(), 181);   // the limit is checked before insertion
  list.add(samplePlate("1", "NEW", kT + 500));
  EXPECT_EQ(list.plates.size(), 181);
  EXPECT_EQ(list.plates.first().plateText, "NEW");
  EXPECT_EQ(list.plates.last().plateText, "P1");   // P0, the oldest, went

  list.add(samplePlate("2", "OTHER", kT + 600));
  ASSERT_EQ(list.plates.size(), 1);
  EXPECT_EQ(list.plates.first().cameraId, "2");
}

TEST_F(RecordsTest, RecordsLargerThanTheSegmentAreRefused) {
  PlateStream plates(true);
  // Count (8) + fixed plate fields (45) + crop bytes fill the segment exactly.
  const int fits = static_cast<int>(liveview::kPlateSegmentSize) - 53;
  QByteArray before;
  for (int extra : {0, 1}) {
    PlateList list(180);
    PlateInfo p;
    p.cropJpeg = QByteArray(fits + extra, static_cast<char>('a' + extra));
    list.plates.append(p);
    testing::internal::CaptureStdout();
    plates.write(list);
    const std::string out = testing::internal::GetCapturedStdout();
    const QByteArray segment = liveview_test::readSegmentFile("kestrova-ovraconfig-plate");
    if (extra == 0) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(segment.mid(33, 1), "a");
      EXPECT_EQ(segment.right(4), QByteArray(4, '\xff')) << "the last field ends the segment";
      before = segment;
    } else {
      EXPECT_EQ(out, "Error writing plate: 5242881 > buffer size (5242880)\n");
      EXPECT_TRUE(segment == before) << "the segment keeps the last record that fitted";
    }
  }
}

TEST_F(RecordsTest, DamagedSegmentsDecodeWithoutTrustingCounts) {
  const QByteArray plate = Bytes()
                               .u8(1)
                               .str("AB1")
                               .str(QString())
                               .i64(5)
                               .str("1")
                               .bytes("c")
                               .str("k")
                               .str("")
                               .str("")
                               .str("")
                               .bytes(QByteArray())
                               .out;
  struct Case {
    const char* what;
    QByteArray bytes;
    int plates;
  };
  const Case cases[] = {
      {"count far beyond the data", Bytes().i64(1LL << 60).raw(plate).raw(plate).out, 2},
      {"negative count", Bytes().i64(-3).raw(plate).out, 0},
      {"second plate cut short", Bytes().i64(2).raw(plate).raw(plate.left(20)).out, 1},
      {"string length beyond the data", Bytes().i64(1).u8(1).u32(0x7FFFFFF0).raw("ab").out, 0},
      {"array length beyond the data", Bytes().i64(1).u8(1).str("A").str("r").i64(1).str("1").u32(0xFFFFFFF0).out, 0},
      {"only part of the count", QByteArray("\0\0\0", 3), 0},
  };
  for (const Case& c : cases) {
    const PlateList list(c.bytes.constData(), static_cast<uint>(c.bytes.size()));
    EXPECT_EQ(list.plates.size(), c.plates) << c.what;
  }
  // No writer publishes more than 181 plates: a longer list (here 20,000 small plates,
  // claimed and present) decodes its first 181 only.
  Bytes many;
  many.i64(20000);
  for (int i = 0; i < 20000; ++i) many.raw(plate);
  for (qint64 count : {qint64(181), qint64(182), qint64(20000), qint64(1) << 60}) {
    QByteArray bytes = many.out;
    bytes.replace(0, 8, Bytes().i64(count).out);
    const PlateList list(bytes.constData(), static_cast<uint>(bytes.size()));
    EXPECT_EQ(list.plates.size(), 181) << count;
  }

  // Video records: garbage JSON gives empty results; a record cut short is not a frame.
  const Bytes head = Bytes().i64(kT).u8(1).bytes("jpg").f64(1).f64(0).f64(0).u8(0).u32(8).u32(8).str("1").i64(kT);
  const QByteArray garbage = Bytes(head).str("{\"data_type\":[1,2").out;
  const VideoInfo g(garbage.constData(), static_cast<uint>(garbage.size()), 0);
  EXPECT_TRUE(g.valid);
  EXPECT_TRUE(g.results.plates.empty());
  EXPECT_EQ(g.jpeg, "jpg");
  const QByteArray huge = Bytes().i64(kT).u8(1).u32(0x7FFFFFFF).raw("xx").out;
  EXPECT_FALSE(VideoInfo(huge.constData(), static_cast<uint>(huge.size()), 0).valid);
  const QByteArray cut = head.out.left(30);
  EXPECT_FALSE(VideoInfo(cut.constData(), static_cast<uint>(cut.size()), 0).valid);

  // Tokens: null and empty ids both read as empty; a short token reads as not watching.
  for (const QString& id : {QString(), QString("")}) {
    const QByteArray b = Bytes().u8(1).str(id).i64(kT).out;
    const TokenInfo t(b.constData(), static_cast<uint>(b.size()));
    EXPECT_TRUE(t.cameraId.isEmpty());
    EXPECT_TRUE(t.watching);
  }
  const QByteArray shortToken = Bytes().u8(1).u32(100).out;
  EXPECT_FALSE(TokenInfo(shortToken.constData(), static_cast<uint>(shortToken.size())).watching);

  // The same through a real segment: zero bytes after the damage decode as empty plates,
  // but never more than the segment can hold.
  PlateStream plates(true);
  liveview_test::writeSegmentFile("kestrova-ovraconfig-plate", cases[0].bytes);
  const PlateList read = plates.read();
  ASSERT_GE(read.plates.size(), 2);
  EXPECT_EQ(read.plates[1].plateText, "AB1");
  EXPECT_LE(read.plates.size(), 181);
}

TEST_F(RecordsTest, AgesOfAnyStoredTimeWithoutOverflow) {
  // A record's age against the 15000 ms limit, for write times a damaged segment can hold.
  struct Case {
    qint64 writeTimeMs;
    bool stale;
  };
  const Case cases[] = {
      {kT - 15001, true},  {kT - 15000, false}, {kT, false},
      {kT + 1, false},     // written "in the future": not old
      {std::numeric_limits<qint64>::min(), true},
      {std::numeric_limits<qint64>::min() + 1, true},
      {std::numeric_limits<qint64>::max(), false},
      {-1, true},
  };
  for (const Case& c : cases) {
    VideoInfo v;
    v.writeTimeMs = c.writeTimeMs;
    EXPECT_EQ(v.isStale(), c.stale) << c.writeTimeMs;
  }
  clock.set(std::numeric_limits<qint64>::max());
  VideoInfo v;
  v.writeTimeMs = std::numeric_limits<qint64>::min();
  EXPECT_TRUE(v.isStale());
}

}  // namespace
