#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <turbojpeg.h>

#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/plate_video.h"
#include "ovrasupport/jpeg.h"
#include "ovrasupport/jpeg_region.h"
#include "ovrasupport/work_stop.h"

using ovrasupport::FastJpegDecoder;
using ovrasupport::FastJpegEncoder;

namespace {
// Three flat blocks in BGR order: blue, green, red. Flat areas survive JPEG almost
// unchanged, so a swapped channel order shows as a 200-level error.
cv::Mat three_blocks(int channels) {
  cv::Mat bgr(96, 144, CV_8UC3, cv::Scalar::all(0));
  bgr(cv::Rect(0, 0, 48, 96)).setTo(cv::Scalar(200, 0, 0));
  bgr(cv::Rect(48, 0, 48, 96)).setTo(cv::Scalar(0, 200, 0));
  bgr(cv::Rect(96, 0, 48, 96)).setTo(cv::Scalar(0, 0, 200));
  if (channels == 4) {
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    return bgra;
  }
  return bgr;
}

cv::Vec3b at_centre_of_block(const cv::Mat& image, int block) {
  return image.at<cv::Vec3b>(48, block * 48 + 24);
}

void expect_near(cv::Vec3b got, cv::Vec3b want) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 12) << "channel " << c;
}

// The three blocks, the same mirrored (one size, another picture) and a small flat picture.
void two_pictures_and_a_small_one(std::vector<unsigned char>& first, std::vector<unsigned char>& second,
                                  std::vector<unsigned char>& other) {
  FastJpegEncoder encoder;
  cv::Mat blocks = three_blocks(3);
  ASSERT_TRUE(encoder.encode(blocks, 90, first));
  cv::Mat flipped;
  cv::flip(blocks, flipped, 1);
  ASSERT_TRUE(encoder.encode(flipped, 90, second));
  cv::Mat small(40, 60, CV_8UC3, cv::Scalar(10, 20, 30));
  ASSERT_TRUE(encoder.encode(small, 90, other));
}

// Page faults the calling thread has taken so far (each first touch of fresh memory).
long minorFaultsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}
}  // namespace

TEST(FastJpeg, RoundTripKeepsSizeAndChannelOrder) {
  struct Case {
    int channels;
    bool bgr_out;
  };
  for (const Case& c : {Case{3, true}, Case{3, false}, Case{4, true}, Case{4, false}}) {
    SCOPED_TRACE(testing::Message() << "channels " << c.channels << " bgr " << c.bgr_out);
    cv::Mat image = three_blocks(c.channels);
    std::vector<unsigned char> jpeg(10, 0xAB);  // stale content must go
    FastJpegEncoder encoder;
    const uint64_t before = FastJpegEncoder::encode_count();
    ASSERT_TRUE(encoder.encode(image, 90, jpeg));
    EXPECT_EQ(FastJpegEncoder::encode_count(), before + 1);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);

    FastJpegDecoder decoder;
    cv::Mat decoded = c.bgr_out ? decoder.decode(jpeg, true)
                                : FastJpegDecoder::decode(jpeg.data(), jpeg.size(), false);
    ASSERT_EQ(decoded.type(), CV_8UC3);
    EXPECT_EQ(decoded.rows, 96);
    EXPECT_EQ(decoded.cols, 144);
    const cv::Vec3b blue = c.bgr_out ? cv::Vec3b(200, 0, 0) : cv::Vec3b(0, 0, 200);
    const cv::Vec3b red = c.bgr_out ? cv::Vec3b(0, 0, 200) : cv::Vec3b(200, 0, 0);
    expect_near(at_centre_of_block(decoded, 0), blue);
    expect_near(at_centre_of_block(decoded, 1), cv::Vec3b(0, 200, 0));
    expect_near(at_centre_of_block(decoded, 2), red);
  }
}

// Other decoders must read what we write, and a crop (rows with a gap) must encode
// as its own picture.
TEST(FastJpeg, CropAndGreyAreEncodedReadablyByOthers) {
  cv::Mat whole = three_blocks(3);
  cv::Mat crop = whole(cv::Rect(40, 10, 64, 40));
  ASSERT_FALSE(crop.isContinuous());
  std::vector<unsigned char> jpeg;
  FastJpegEncoder encoder;
  ASSERT_TRUE(encoder.encode(crop, 95, jpeg));
  cv::Mat other = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  ASSERT_EQ(other.size(), cv::Size(64, 40));
  expect_near(other.at<cv::Vec3b>(20, 2), cv::Vec3b(200, 0, 0));
  expect_near(other.at<cv::Vec3b>(20, 61), cv::Vec3b(0, 0, 200));

  cv::Mat grey(30, 50, CV_8UC1, cv::Scalar(77));
  ASSERT_TRUE(encoder.encode(grey, 150 /* clamped */, jpeg));
  cv::Mat decoded = FastJpegDecoder::decode(jpeg.data(), jpeg.size(), true);
  ASSERT_EQ(decoded.type(), CV_8UC3);
  expect_near(decoded.at<cv::Vec3b>(15, 25), cv::Vec3b(77, 77, 77));

  // Four channels with an opaque alpha, in the order asked for.
  ASSERT_TRUE(encoder.encode(crop, 95, jpeg));
  for (bool bgr : {true, false}) {
    cv::Mat four = FastJpegDecoder::decodeWithAlpha(jpeg.data(), jpeg.size(), bgr);
    ASSERT_EQ(four.type(), CV_8UC4);
    const cv::Vec4b left = four.at<cv::Vec4b>(20, 2);
    EXPECT_NEAR(left[bgr ? 0 : 2], 200, 6);
    EXPECT_NEAR(left[bgr ? 2 : 0], 0, 6);
    EXPECT_EQ(left[3], 255);
  }
  EXPECT_TRUE(FastJpegDecoder::decodeWithAlpha(jpeg.data(), 10, true).empty());
}

TEST(FastJpeg, RefusesWhatItCannotCode) {
  FastJpegEncoder encoder;
  const uint64_t before = FastJpegEncoder::encode_count();
  std::vector<unsigned char> out(5, 1);
  cv::Mat empty;
  EXPECT_FALSE(encoder.encode(empty, 80, out));
  EXPECT_TRUE(out.empty());
  cv::Mat two_channels(8, 8, CV_8UC2, cv::Scalar::all(1));
  EXPECT_FALSE(encoder.encode(two_channels, 80, out));
  cv::Mat floats(8, 8, CV_32FC3, cv::Scalar::all(1));
  EXPECT_FALSE(encoder.encode(floats, 80, out));
  EXPECT_EQ(FastJpegEncoder::encode_count(), before);

  FastJpegDecoder decoder;
  std::vector<unsigned char> nothing;
  EXPECT_TRUE(decoder.decode(nothing, true).empty());
  std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
  EXPECT_TRUE(decoder.decode(junk, true).empty());
  EXPECT_TRUE(FastJpegDecoder::decode(nullptr, 100, false).empty());
  // Only the first bytes of a real JPEG: the header is cut off.
  cv::Mat image = three_blocks(3);
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(encoder.encode(image, 80, jpeg));
  EXPECT_TRUE(FastJpegDecoder::decode(jpeg.data(), 20, true).empty());
}

// A picture that fails, in its header or in its scan, leaves the thread's coder as able as
// before: each damaged picture goes through each entry point on one thread, and after each
// a good picture must pass every entry point on that thread. A header read that fails
// used to leave the thread's decoder refusing every later picture with the same error.
TEST(FastJpeg, AFailedPictureLeavesTheThreadsCoderAble) {
  std::vector<unsigned char> good, second, other;
  ASSERT_NO_FATAL_FAILURE(two_pictures_and_a_small_one(good, second, other));
  const struct {
    const char* name;
    std::function<bool(const std::vector<unsigned char>&)> takes;
  } entries[] = {
      {"jpegWithinLimits", [](const std::vector<unsigned char>& b) { return ovrasupport::jpegWithinLimits(b.data(), b.size()); }},
      {"decode", [](const std::vector<unsigned char>& b) { return !FastJpegDecoder::decode(b.data(), b.size(), true).empty(); }},
      {"decodeInto", [](const std::vector<unsigned char>& b) {
         cv::Mat m;
         return FastJpegDecoder::decodeInto(b.data(), b.size(), false, m) && m.cols == 144;
       }},
      {"decodeWithinLimitsInto", [](const std::vector<unsigned char>& b) {
         cv::Mat m;
         return FastJpegDecoder::decodeWithinLimitsInto(b.data(), b.size(), true, m) && m.cols == 144;
       }},
      {"decodeWithAlpha", [](const std::vector<unsigned char>& b) { return !FastJpegDecoder::decodeWithAlpha(b.data(), b.size(), true).empty(); }},
      {"decodeWithAlphaInto", [](const std::vector<unsigned char>& b) {
         cv::Mat m;
         return FastJpegDecoder::decodeWithAlphaInto(b.data(), b.size(), true, m) && m.cols == 144;
       }},
  };
  for (const kestrova_testing::DamagedJpeg& damaged : kestrova_testing::damagedJpegs(good)) {
    SCOPED_TRACE(damaged.what);
    std::thread([&] {
      for (const auto& bad : entries) {
        SCOPED_TRACE(std::string("after ") + bad.name);
        const bool headerOnly = std::string(bad.name) == "jpegWithinLimits";
        EXPECT_EQ(bad.takes(damaged.bytes), headerOnly && damaged.headerReads);
        for (const auto& next : entries) EXPECT_TRUE(next.takes(good)) << next.name;
      }
    }).join();
  }

  // An encode that fails (wider than the format allows) leaves the thread's encoder able.
  std::thread([] {
    FastJpegEncoder encoder;
    std::vector<unsigned char> jpeg;
    cv::Mat tooWide(1, 70000, CV_8UC3, cv::Scalar::all(90));
    EXPECT_FALSE(encoder.encode(tooWide, 80, jpeg));
    cv::Mat blocks = three_blocks(3);
    ASSERT_TRUE(encoder.encode(blocks, 80, jpeg));
    EXPECT_EQ(cv::imdecode(jpeg, cv::IMREAD_COLOR).size(), blocks.size());
  }).join();
}

// Decoding pictures of one size into one Mat reuses its buffer (no fresh memory to fault
// in per picture); another size gets a buffer of its own; bytes that do not decode leave
// the Mat empty.
TEST(FastJpeg, DecodeIntoReusesTheBufferOfTheSameSize) {
  std::vector<unsigned char> first, second, other;
  ASSERT_NO_FATAL_FAILURE(two_pictures_and_a_small_one(first, second, other));

  cv::Mat into;
  ASSERT_TRUE(FastJpegDecoder::decodeInto(first.data(), first.size(), true, into));
  const unsigned char* buffer = into.data;
  expect_near(at_centre_of_block(into, 0), cv::Vec3b(200, 0, 0));
  ASSERT_TRUE(FastJpegDecoder::decodeInto(second.data(), second.size(), true, into));
  EXPECT_EQ(into.data, buffer);
  expect_near(at_centre_of_block(into, 0), cv::Vec3b(0, 0, 200));   // the new picture
  ASSERT_TRUE(FastJpegDecoder::decodeInto(second.data(), second.size(), false, into));
  EXPECT_EQ(into.data, buffer);
  expect_near(at_centre_of_block(into, 0), cv::Vec3b(200, 0, 0));   // R,G,B order

  ASSERT_TRUE(FastJpegDecoder::decodeInto(other.data(), other.size(), true, into));
  EXPECT_EQ(into.size(), cv::Size(60, 40));
  expect_near(into.at<cv::Vec3b>(20, 30), cv::Vec3b(10, 20, 30));

  EXPECT_FALSE(FastJpegDecoder::decodeInto(first.data(), 20, true, into));
  EXPECT_TRUE(into.empty());
  EXPECT_FALSE(FastJpegDecoder::decodeInto(nullptr, 100, true, into));
}

// A JPEG from outside decodes within the limits only, checked on the header that the
// decoding reads; beyond them nothing is decoded (a short scan would decode "usably", with
// a warning, into the size the header claims).
TEST(FastJpeg, DecodeWithinLimitsIntoRefusesAPictureClaimingMore) {
  std::vector<unsigned char> good, second, other;
  ASSERT_NO_FATAL_FAILURE(two_pictures_and_a_small_one(good, second, other));
  const struct {
    int width, height;
    bool decodes;
  } claims[] = {{144, 96, true}, {16384, 2, true}, {16385, 2, false}, {2, 16385, false}, {9000, 9000, false}};
  for (const auto& claim : claims) {
    SCOPED_TRACE(testing::Message() << claim.width << "x" << claim.height);
    const std::vector<unsigned char> bytes = kestrova_testing::jpegClaiming(good, claim.width, claim.height);
    cv::Mat into(10, 10, CV_8UC3);
    EXPECT_EQ(FastJpegDecoder::decodeWithinLimitsInto(bytes.data(), bytes.size(), true, into), claim.decodes);
    EXPECT_EQ(into.size(), claim.decodes ? cv::Size(claim.width, claim.height) : cv::Size());
    EXPECT_EQ(ovrasupport::jpegWithinLimits(bytes.data(), bytes.size()), claim.decodes);
  }
  cv::Mat into;
  ASSERT_TRUE(FastJpegDecoder::decodeWithinLimitsInto(good.data(), good.size(), true, into));
  const unsigned char* buffer = into.data;
  expect_near(at_centre_of_block(into, 0), cv::Vec3b(200, 0, 0));
  ASSERT_TRUE(FastJpegDecoder::decodeWithinLimitsInto(second.data(), second.size(), true, into));
  EXPECT_EQ(into.data, buffer);
  expect_near(at_centre_of_block(into, 0), cv::Vec3b(0, 0, 200));
}

// The same for four channels with an opaque alpha, as the live view decodes every frame.
TEST(FastJpeg, DecodeWithAlphaIntoReusesTheBufferOfTheSameSize) {
  std::vector<unsigned char> first, second, other;
  ASSERT_NO_FATAL_FAILURE(two_pictures_and_a_small_one(first, second, other));
  auto bgr = [](const cv::Mat& m, cv::Point p) {
    const cv::Vec4b v = m.at<cv::Vec4b>(p);
    EXPECT_EQ(v[3], 255);
    return cv::Vec3b(v[0], v[1], v[2]);
  };
  const cv::Point centre(24, 48);   // the middle of the first block

  cv::Mat into;
  ASSERT_TRUE(FastJpegDecoder::decodeWithAlphaInto(first.data(), first.size(), true, into));
  ASSERT_EQ(into.type(), CV_8UC4);
  const unsigned char* buffer = into.data;
  expect_near(bgr(into, centre), cv::Vec3b(200, 0, 0));
  ASSERT_TRUE(FastJpegDecoder::decodeWithAlphaInto(second.data(), second.size(), true, into));
  EXPECT_EQ(into.data, buffer);
  expect_near(bgr(into, centre), cv::Vec3b(0, 0, 200));   // the new picture
  ASSERT_TRUE(FastJpegDecoder::decodeWithAlphaInto(second.data(), second.size(), false, into));
  EXPECT_EQ(into.data, buffer);
  expect_near(bgr(into, centre), cv::Vec3b(200, 0, 0));   // R,G,B order

  ASSERT_TRUE(FastJpegDecoder::decodeWithAlphaInto(other.data(), other.size(), true, into));
  EXPECT_EQ(into.size(), cv::Size(60, 40));
  expect_near(bgr(into, cv::Point(30, 20)), cv::Vec3b(10, 20, 30));

  EXPECT_FALSE(FastJpegDecoder::decodeWithAlphaInto(first.data(), 20, true, into));
  EXPECT_TRUE(into.empty());
  EXPECT_FALSE(FastJpegDecoder::decodeWithAlphaInto(nullptr, 100, true, into));
}

// A thread that once encoded a large frame must not keep a buffer of its size for ever,
// while small images, the common case, still reuse the thread's buffer. Each row runs on a
// fresh thread, after a small image and then the row's image.
TEST(FastJpeg, ThreadKeepsOnlyAModestBufferBetweenEncodes) {
  struct Case {
    int cols, rows, type;
  };
  const Case cases[] = {
      {1920, 1080, CV_8UC3},  // a whole frame
      {1700, 900, CV_8UC3},   // a large crop of one
      {1920, 1080, CV_8UC1},
      {700, 560, CV_8UC4},    // just above what a thread keeps
      {640, 480, CV_8UC3},    // kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << " channels " << CV_MAT_CN(c.type));
    std::thread([&] {
      FastJpegEncoder encoder;
      std::vector<unsigned char> jpeg;
      EXPECT_EQ(FastJpegEncoder::kept_scratch_bytes(), 0u);
      cv::Mat plate = three_blocks(3);
      ASSERT_TRUE(encoder.encode(plate, 85, jpeg));
      const size_t small = FastJpegEncoder::kept_scratch_bytes();
      EXPECT_GT(small, 0u);

      // Flat quarters, so a misplaced or truncated scan shows in the picture.
      cv::Mat image(c.rows, c.cols, c.type, cv::Scalar::all(30));
      image(cv::Rect(c.cols / 2, c.rows / 2, c.cols / 2, c.rows / 2)).setTo(cv::Scalar::all(220));
      ASSERT_TRUE(encoder.encode(image, 85, jpeg));
      cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
      ASSERT_EQ(decoded.size(), cv::Size(c.cols, c.rows));
      EXPECT_NEAR(decoded.at<uchar>(c.rows / 4, c.cols / 4), 30, 12);
      EXPECT_NEAR(decoded.at<uchar>(c.rows * 3 / 4, c.cols * 3 / 4), 220, 12);
      EXPECT_LE(FastJpegEncoder::kept_scratch_bytes(), FastJpegEncoder::kKeptScratchLimit);
      EXPECT_GE(FastJpegEncoder::kept_scratch_bytes(), small);

      // The small image again: the kept buffer serves it without growing.
      const size_t kept = FastJpegEncoder::kept_scratch_bytes();
      ASSERT_TRUE(encoder.encode(plate, 85, jpeg));
      EXPECT_EQ(FastJpegEncoder::kept_scratch_bytes(), kept);
      EXPECT_EQ(cv::imdecode(jpeg, cv::IMREAD_COLOR).size(), plate.size());
    }).join();
  }
}

// Large pictures encoded one after another, as the link's crops are, touch no fresh memory
// after the first: a fresh buffer costs a page fault per 4 KiB written, most of a large
// encode's time beside the coding. One whose JPEG is larger than what a thread keeps leaves
// no more than that resident, and the next encode is whole. The in-place form hands over
// the same bytes, and nothing when the encode fails.
TEST(FastJpeg, LargeEncodesTouchNoFreshMemoryAfterTheFirst) {
  std::thread([] {
    cv::Mat crop(900, 1700, CV_8UC3);
    cv::randu(crop, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(crop, crop, cv::Size(9, 9), 0);
    FastJpegEncoder encoder;
    std::vector<unsigned char> first, again;
    ASSERT_TRUE(encoder.encode(crop, 90, first));
    ASSERT_GT(first.size(), 128u << 10);
    again.reserve(first.size());
    // The fewest of three: the allocator now and then gives back and takes again the coder's
    // own small pools, a fresh buffer costs its faults every time.
    long fewest = -1;
    for (int i = 0; i < 3; ++i) {
      const long before = minorFaultsOfThisThread();
      ASSERT_TRUE(encoder.encode(crop, 90, again));
      const long faults = minorFaultsOfThisThread() - before;
      fewest = fewest < 0 ? faults : std::min(fewest, faults);
      EXPECT_EQ(again, first);
    }
    EXPECT_LT(fewest, 8);

    std::vector<unsigned char> inPlace;
    ASSERT_TRUE(encoder.encode(crop, 90, [&](const unsigned char* data, size_t size) {
      inPlace.assign(data, data + size);
    }));
    EXPECT_EQ(inPlace, first);

    cv::Mat loud(1080, 1920, CV_8UC3);
    cv::randu(loud, cv::Scalar::all(0), cv::Scalar::all(255));
    std::vector<unsigned char> large;
    ASSERT_TRUE(encoder.encode(loud, 95, large));
    ASSERT_GT(large.size(), FastJpegEncoder::kKeptScratchLimit);
    EXPECT_LE(FastJpegEncoder::kept_scratch_bytes(), FastJpegEncoder::kKeptScratchLimit);
    EXPECT_EQ(cv::imdecode(large, cv::IMREAD_COLOR).size(), loud.size());
    ASSERT_TRUE(encoder.encode(crop, 90, again));
    EXPECT_EQ(again, first);
    ASSERT_TRUE(encoder.encode(loud, 95, again));
    EXPECT_EQ(again, large);

    bool handed = false;
    cv::Mat tooWide(1, 70000, CV_8UC3, cv::Scalar::all(90));
    EXPECT_FALSE(encoder.encode(tooWide, 80, [&](const unsigned char*, size_t) { handed = true; }));
    EXPECT_FALSE(handed);
    ASSERT_TRUE(encoder.encode(crop, 90, again));
    EXPECT_EQ(again, first);
  }).join();
}

namespace {
// A picture of flat patches, 12 across and 6 down, each its own colour.
cv::Mat patches(cv::Size size) {
  cv::Mat bgr(size, CV_8UC3);
  for (int row = 0; row < 6; ++row) {
    for (int col = 0; col < 12; ++col) {
      const cv::Rect patch(cv::Point(col * size.width / 12, row * size.height / 6),
                           cv::Point((col + 1) * size.width / 12, (row + 1) * size.height / 6));
      bgr(patch).setTo(cv::Scalar(20 * col + 10, 40 * row + 20, (col * 7 + row * 13) % 12 * 20 + 5));
    }
  }
  return bgr;
}

std::vector<unsigned char> encodeWith(const cv::Mat& bgr, int subsampling, bool progressive) {
  tjhandle handle = tjInitCompress();
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  cv::Mat source = bgr;
  int format = TJPF_BGR;
  if (subsampling == TJSAMP_GRAY) {
    cv::cvtColor(bgr, source, cv::COLOR_BGR2GRAY);
    format = TJPF_GRAY;
  }
  const int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
  std::vector<unsigned char> out;
  if (tjCompress2(handle, source.data, source.cols, static_cast<int>(source.step[0]), source.rows, format, &bytes,
                  &size, subsampling, 90, flags) == 0) {
    out.assign(bytes, bytes + size);
  }
  tjFree(bytes);
  tjDestroy(handle);
  return out;
}

// Every chroma layout the coder writes, and a progressive picture.
struct Layout {
  int subsampling;
  bool progressive;
  const char* name;
};
const Layout kLayouts[] = {{TJSAMP_420, false, "4:2:0"}, {TJSAMP_422, false, "4:2:2"}, {TJSAMP_444, false, "4:4:4"},
                           {TJSAMP_411, false, "4:1:1"}, {TJSAMP_440, false, "4:4:0"}, {TJSAMP_GRAY, false, "grey"},
                           {TJSAMP_420, true, "progressive"}};
}  // namespace

// A picture decoded for a smaller place comes out at exactly the size asked for (at its own
// size when that is not smaller), each pixel the colour of the picture under it, whatever
// the picture's size (odd ones too), the coder's chroma layout and whether the coder's own
// reduction takes part; and every picture smaller than shown takes the planes' way.
TEST(FastJpeg, DecodeForDisplayGivesTheSizeShownInThePicturesColours) {
  const cv::Size frames[] = {{1920, 1080}, {1919, 1080}, {1920, 1079}, {1281, 721}};
  const cv::Size sizes[] = {
      {1240, 698},  {1280, 720}, {1919, 1079},   // between half and whole: the whole picture averaged
      {960, 540},   {480, 270},                  // the coder's halving exactly
      {700, 394},   {200, 112},  {37, 21},       // halved, then the rest
      {1920, 1080}, {2560, 1440}, {1920, 500},   // not smaller in both: its own size
  };
  for (const cv::Size& frame : frames) {
    const cv::Mat picture = patches(frame);
    for (const Layout& layout : kLayouts) {
      const std::vector<unsigned char> jpeg = encodeWith(picture, layout.subsampling, layout.progressive);
      ASSERT_FALSE(jpeg.empty()) << layout.name;
      const cv::Mat whole = FastJpegDecoder::decodeWithAlpha(jpeg.data(), jpeg.size(), true);
      ASSERT_EQ(whole.size(), picture.size());
      for (const cv::Size& shown : sizes) {
        SCOPED_TRACE(testing::Message() << frame.width << "x" << frame.height << " " << layout.name << " shown at "
                                        << shown.width << "x" << shown.height);
        const bool smaller = shown.width < picture.cols && shown.height < picture.rows;
        ovrasupport::DisplayPlanes planes;
        EXPECT_EQ(FastJpegDecoder::decodePlanesForDisplay(jpeg.data(), jpeg.size(), [&](cv::Size) { return shown; },
                                                          planes),
                  smaller ? ovrasupport::DisplayDecode::Planes : ovrasupport::DisplayDecode::Whole);
        // Both byte orders on one picture size.
        for (const bool bgr : {true, false}) {
          if (!bgr && frame != frames[0]) continue;
          cv::Mat image(5, 5, CV_8UC4, cv::Scalar::all(7));   // stale content and size must go
          cv::Size full;
          ASSERT_TRUE(FastJpegDecoder::decodeForDisplayInto(jpeg.data(), jpeg.size(), bgr,
                                                            [&](cv::Size own) {
                                                              EXPECT_EQ(own, picture.size());
                                                              return shown;
                                                            },
                                                            image, &full));
          EXPECT_EQ(full, picture.size());
          ASSERT_EQ(image.size(), smaller ? shown : picture.size());
          ASSERT_EQ(image.type(), CV_8UC4);
          // The middle of every patch, and where the picture is shown at a quarter or more,
          // its corners 20 pixels in: a row or column taken from the wrong place crosses an
          // edge, 20 levels or more. (Near an edge the coder's reduced and whole decoding
          // ring a few levels apart.)
          const bool corners = image.cols * 4 >= picture.cols;
          const int w = picture.cols / 12;
          const int h = picture.rows / 6;
          for (int row = 0; row < 6; ++row) {
            for (int col = 0; col < 12; ++col) {
              const cv::Point origin(col * picture.cols / 12, row * picture.rows / 6);
              std::vector<cv::Point> points = {origin + cv::Point(w / 2, h / 2)};
              if (corners) {
                points.insert(points.end(), {origin + cv::Point(20, 20), origin + cv::Point(w - 21, 20),
                                             origin + cv::Point(20, h - 21), origin + cv::Point(w - 21, h - 21)});
              }
              for (const cv::Point& p : points) {
                const cv::Vec4b want = whole.at<cv::Vec4b>(p);
                const cv::Point at(p.x * image.cols / picture.cols, p.y * image.rows / picture.rows);
                const cv::Vec4b got = image.at<cv::Vec4b>(at);
                for (int c = 0; c < 3; ++c) {
                  EXPECT_NEAR(got[bgr ? c : 2 - c], want[c], 8)
                      << "patch " << col << "," << row << " at " << p.x << "," << p.y << " channel " << c;
                }
                EXPECT_EQ(got[3], 255);
              }
            }
          }
        }
      }
    }
  }
}

// Bytes that are no JPEG, or one cut short, never give a picture of the wrong size.
TEST(FastJpeg, DecodeForDisplayGivesNoPictureOfBytesThatDoNotDecode) {
  const cv::Mat picture = patches({1920, 1080});
  std::vector<unsigned char> jpeg = encodeWith(picture, TJSAMP_420, false);
  const std::function<cv::Size(cv::Size)> shown = [](cv::Size) { return cv::Size(1240, 698); };
  const std::function<cv::Size(cv::Size)> reduced = [](cv::Size) { return cv::Size(700, 394); };
  cv::Mat image;
  ovrasupport::DisplayPlanes planes;
  // Cut short: the coder warns and gives what it has, at the size shown.
  const std::vector<unsigned char> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  for (const auto& size : {shown, reduced}) {
    ASSERT_TRUE(FastJpegDecoder::decodeForDisplayInto(cut.data(), cut.size(), true, size, image));
    EXPECT_EQ(image.size(), size(picture.size()));
  }
  const std::vector<unsigned char> junk(5000, 0x5A);
  EXPECT_FALSE(FastJpegDecoder::decodeForDisplayInto(junk.data(), junk.size(), true, shown, image));
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(FastJpegDecoder::decodePlanesForDisplay(junk.data(), junk.size(), shown, planes),
            ovrasupport::DisplayDecode::Failed);
}

namespace {
// The same bytes read as a picture coded in RGB: the JFIF marker swapped for an Adobe one that
// says no colour transform, so the decoder takes the three planes for R, G and B.
std::vector<unsigned char> codedInRgb(std::vector<unsigned char> jpeg) {
  const unsigned char adobe[] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0, 0, 0, 0, 0};
  if (jpeg.size() < 20 || jpeg[2] != 0xFF || jpeg[3] != 0xE0) return {};
  jpeg.erase(jpeg.begin() + 2, jpeg.begin() + 4 + (jpeg[4] << 8 | jpeg[5]));
  jpeg.insert(jpeg.begin() + 2, std::begin(adobe), std::end(adobe));
  return jpeg;
}
}  // namespace

// A picture shown smaller is what a smoothing scaler makes of it: on a scene of fine detail
// (a fence, chain-link, thin rails, small print), its luminance is within 30.5 dB PSNR of
// the whole picture area-averaged to the same size (sampling the nearest pixels gives
// 18-25), at sizes that take the whole picture and each of the coder's reductions, for a
// picture of even and of odd size, every chroma layout and one coded in RGB (which the
// planes' way declines).
TEST(FastJpeg, DecodeForDisplayAveragesTheAreaUnderEachPixel) {
  const cv::Size sizes[] = {{1294, 727}, {737, 414}, {497, 279}, {429, 241}, {371, 209}};
  for (const cv::Size frame : {cv::Size(1920, 1080), cv::Size(1919, 1079)}) {
    const cv::Mat scene = kestrova_testing::fineDetailScene(frame);
    std::vector<std::pair<std::string, std::vector<unsigned char>>> pictures;
    for (const Layout& layout : kLayouts) {
      pictures.emplace_back(layout.name, encodeWith(scene, layout.subsampling, layout.progressive));
    }
    pictures.emplace_back("coded in RGB", codedInRgb(encodeWith(scene, TJSAMP_444, false)));
    for (const auto& [name, jpeg] : pictures) {
      const cv::Mat whole = FastJpegDecoder::decodeWithAlpha(jpeg.data(), jpeg.size(), true);
      ASSERT_EQ(whole.size(), frame) << name;
      for (const cv::Size& shown : sizes) {
        SCOPED_TRACE(testing::Message() << frame.width << "x" << frame.height << " " << name << " shown at "
                                        << shown.width << "x" << shown.height);
        cv::Mat image;
        cv::Size full;
        ASSERT_TRUE(FastJpegDecoder::decodeForDisplayInto(jpeg.data(), jpeg.size(), true,
                                                          [&](cv::Size) { return shown; }, image, &full));
        EXPECT_EQ(full, frame);
        ASSERT_EQ(image.size(), shown);
        cv::Mat reference;
        cv::resize(whole, reference, shown, 0, 0, cv::INTER_AREA);
        cv::Mat shownLuma;
        cv::Mat referenceLuma;
        cv::cvtColor(image, shownLuma, cv::COLOR_BGRA2GRAY);
        cv::cvtColor(reference, referenceLuma, cv::COLOR_BGRA2GRAY);
        EXPECT_GE(cv::PSNR(shownLuma, referenceLuma), 30.5);
      }
    }
  }
}

// The colour of a picture shown smaller is the area average's too: where the coder holds
// chroma finer than half the size shown, each shown pixel keeps its own colour instead of
// sharing one with its neighbours. Measured as the mean difference of Cb and Cr from the
// whole picture area-averaged to the size shown, on a picture of random colours (the
// hardest case) and on the scene of fine detail, for small and larger frames of each chroma
// layout.
TEST(FastJpeg, DecodeForDisplayKeepsTheColourOfTheAreaUnderEachPixel) {
  cv::RNG rng(7);
  const auto noise = [&rng](cv::Size size) {
    cv::Mat picture(size, CV_8UC3);
    rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
    return picture;
  };
  const struct {
    const char* what;
    cv::Mat picture;
    cv::Size shown;
    double most;   // mean |difference| of Cb and Cr, in levels
  } cases[] = {
      {"random colours", noise({33, 17}), {21, 10}, 6},
      {"random colours", noise({640, 360}), {497, 279}, 6},
      {"random colours", noise({640, 360}), {371, 209}, 6},
      {"fine detail", kestrova_testing::fineDetailScene({1920, 1080}), {1294, 727}, 1.5},
      {"fine detail", kestrova_testing::fineDetailScene({1920, 1080}), {497, 279}, 1.5},
  };
  for (const auto& c : cases) {
    for (const Layout& layout : kLayouts) {
      if (layout.subsampling == TJSAMP_GRAY) continue;
      const std::vector<unsigned char> jpeg = encodeWith(c.picture, layout.subsampling, layout.progressive);
      const cv::Mat whole = FastJpegDecoder::decodeWithAlpha(jpeg.data(), jpeg.size(), true);
      cv::Mat image;
      ASSERT_TRUE(FastJpegDecoder::decodeForDisplayInto(jpeg.data(), jpeg.size(), true,
                                                        [&](cv::Size) { return c.shown; }, image));
      ASSERT_EQ(image.size(), c.shown);
      cv::Mat reference, shownBgr, referenceBgr, shownYcc, referenceYcc;
      cv::resize(whole, reference, c.shown, 0, 0, cv::INTER_AREA);
      cv::cvtColor(image, shownBgr, cv::COLOR_BGRA2BGR);
      cv::cvtColor(reference, referenceBgr, cv::COLOR_BGRA2BGR);
      cv::cvtColor(shownBgr, shownYcc, cv::COLOR_BGR2YCrCb);
      cv::cvtColor(referenceBgr, referenceYcc, cv::COLOR_BGR2YCrCb);
      cv::Mat difference;
      cv::absdiff(shownYcc, referenceYcc, difference);
      const cv::Scalar mean = cv::mean(difference);
      const double chroma = (mean[1] + mean[2]) / 2;
      EXPECT_LE(chroma, c.most) << c.what << " " << c.picture.cols << "x" << c.picture.rows << " " << layout.name
                                << " shown at " << c.shown.width << "x" << c.shown.height;
    }
  }
}

namespace {
// Every way a picture is decoded here, each into the buffer it keeps between pictures as the
// link's and the live view's workers do; true when it gave a picture.
struct DecodePath {
  const char* name;
  std::function<bool(const std::vector<unsigned char>&, cv::Mat&)> decode;
};
std::vector<DecodePath> decodePaths() {
  const auto quarter = [](cv::Size own) { return cv::Size(own.width / 4, own.height / 4); };
  return {
      {"decode", [](const std::vector<unsigned char>& b, cv::Mat& m) {
         m = FastJpegDecoder::decode(b.data(), b.size(), true);
         return !m.empty();
       }},
      {"decodeInto", [](const std::vector<unsigned char>& b, cv::Mat& m) {
         return FastJpegDecoder::decodeInto(b.data(), b.size(), true, m);
       }},
      {"decodeWithinLimitsInto", [](const std::vector<unsigned char>& b, cv::Mat& m) {
         return FastJpegDecoder::decodeWithinLimitsInto(b.data(), b.size(), true, m);
       }},
      {"decodeWithAlpha", [](const std::vector<unsigned char>& b, cv::Mat& m) {
         m = FastJpegDecoder::decodeWithAlpha(b.data(), b.size(), true);
         return !m.empty();
       }},
      {"decodeWithAlphaInto", [](const std::vector<unsigned char>& b, cv::Mat& m) {
         return FastJpegDecoder::decodeWithAlphaInto(b.data(), b.size(), true, m);
       }},
      {"decodeForDisplayInto at a quarter", [quarter](const std::vector<unsigned char>& b, cv::Mat& m) {
         return FastJpegDecoder::decodeForDisplayInto(b.data(), b.size(), true, quarter, m);
       }},
      {"decodeForDisplayInto at 3/4", [](const std::vector<unsigned char>& b, cv::Mat& m) {
         return FastJpegDecoder::decodeForDisplayInto(b.data(), b.size(), true,
                                                      [](cv::Size own) { return own * 3 / 4; }, m);
       }},
      {"decodePlanesForDisplay", [quarter](const std::vector<unsigned char>& b, cv::Mat& m) {
         thread_local ovrasupport::DisplayPlanes planes;
         if (FastJpegDecoder::decodePlanesForDisplay(b.data(), b.size(), quarter, planes) !=
             ovrasupport::DisplayDecode::Planes) {
           return false;
         }
         m.create(planes.size, CV_8UC4);
         return FastJpegDecoder::planesToPixels(planes, true, m.data, static_cast<int>(m.step[0]));
       }},
      {"JpegRegionDecoder, the whole picture", [](const std::vector<unsigned char>& b, cv::Mat& m) {
         ovrasupport::JpegRegionDecoder picture;
         return picture.open(b.data(), b.size()) && picture.decode(cv::Rect(cv::Point(), picture.size()), 1, m);
       }},
  };
}

// `jpeg` (a picture of empty scans) cut after its first `scans` scans.
std::vector<unsigned char> withScans(const std::vector<unsigned char>& jpeg, int scans) {
  size_t first = 2;
  while (first + 3 < jpeg.size() && !(jpeg[first] == 0xFF && jpeg[first + 1] == 0xDA)) {
    first += 2 + (static_cast<size_t>(jpeg[first + 2]) << 8 | jpeg[first + 3]);
  }
  const size_t scan = 2 + (static_cast<size_t>(jpeg[first + 2]) << 8 | jpeg[first + 3]);
  std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + static_cast<long>(first + scan * scans));
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}
}  // namespace

// A decoding that stops at a fatal error is a failure even when a warning came first (the
// decoder then still reports a warning): no path hands on the buffer it decoded into, which
// still holds the picture before, another request's. Each path first decodes a red picture
// of the same size into its buffer, then the hostile one.
TEST(FastJpeg, ADecodingThatStopsAfterAWarningHandsOnNothing) {
  const std::vector<unsigned char> hostile = kestrova_testing::hostilePicture("warning-then-bad-scan.jpg");
  std::vector<unsigned char> red;
  cv::Mat redPixels(48, 64, CV_8UC3, cv::Scalar(0, 0, 220));
  ASSERT_TRUE(FastJpegEncoder().encode(redPixels, 90, red));
  for (const DecodePath& path : decodePaths()) {
    SCOPED_TRACE(path.name);
    std::thread([&] {
      cv::Mat kept;
      ASSERT_TRUE(path.decode(red, kept));
      EXPECT_FALSE(path.decode(hostile, kept));
      ASSERT_TRUE(path.decode(red, kept));   // and the thread's decoder goes on decoding
      EXPECT_GT(kept.ptr(0)[2], 150);   // red, first pixel (B,G,R or B,G,R,A)
    }).join();
  }
  EXPECT_FALSE(ovrasupport::jpegWithinLimits(hostile.data(), 20));
}

// The decoder's work is bounded whatever a picture within the size limit asks: at most 64
// scans (2000 empty scans of a 4096x4096 picture took seconds of CPU) and 128 MiB of its
// own working memory (a progressive 8192x8192 4:4:4 picture keeps 384 MiB of coefficients).
TEST(FastJpeg, DecodingWorkIsBounded) {
  const std::vector<unsigned char> scans = kestrova_testing::hostilePicture("2000-empty-scans.jpg");
  std::vector<unsigned char> progressive = encodeWith(patches({1920, 1080}), TJSAMP_444, true);
  ASSERT_FALSE(progressive.empty());
  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
    bool decodes;
  } cases[] = {
      {"2000 empty scans", scans, false},
      {"65 empty scans", kestrova_testing::jpegClaiming(withScans(scans, 65), 256, 256), false},
      {"64 empty scans", kestrova_testing::jpegClaiming(withScans(scans, 64), 256, 256), true},
      {"a progressive 8192x8192 4:4:4 picture", kestrova_testing::jpegClaiming(progressive, 8192, 8192), false},
  };
  for (const auto& c : cases) {
    for (const DecodePath& path : decodePaths()) {
      SCOPED_TRACE(testing::Message() << c.what << " through " << path.name);
      cv::Mat kept;
      EXPECT_EQ(path.decode(c.bytes, kept), c.decodes);
    }
  }
  // Within the memory bound: 108 MiB of coefficients.
  const std::vector<unsigned char> large = kestrova_testing::jpegClaiming(progressive, 4096, 2304);
  cv::Mat kept;
  EXPECT_TRUE(FastJpegDecoder::decodeInto(large.data(), large.size(), true, kept));
}

namespace {
// The bytes in a file of their own, open for reading (closed by the caller).
int fileWith(const std::vector<unsigned char>& bytes) {
  FILE* file = tmpfile();
  if (file == nullptr) return -1;
  const int fd = dup(fileno(file));
  const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && fflush(file) == 0;
  fclose(file);
  if (!written || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The picture decoded whole at 1/`reduction` by TurboJPEG.
cv::Mat wholeAt(const std::vector<unsigned char>& jpeg, int reduction) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  cv::Mat out;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colours) == 0) {
    const tjscalingfactor factor{1, reduction};
    out.create(TJSCALED(height, factor), TJSCALED(width, factor), CV_8UC3);
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data, out.cols, static_cast<int>(out.step[0]), out.rows,
                      TJPF_BGR, 0) != 0) {
      out.release();
    }
  }
  tjDestroy(handle);
  return out;
}
}  // namespace

// A region decoded alone (reduced or not, from memory or from a file) has exactly the
// pixels the whole picture has there, edges included: its columns are decoded with those
// around them, whatever the coder's chroma layout, and rows above it are skipped without
// changing those below.
TEST(JpegRegion, ARegionHasThePixelsOfTheWholePicture) {
  cv::Mat noisy(1083, 1921, CV_8UC3);
  cv::randu(noisy, 0, 255);
  cv::GaussianBlur(noisy, noisy, cv::Size(7, 7), 0);
  const struct {
    const char* what;
    std::vector<unsigned char> jpeg;
  } pictures[] = {
      {"4:2:0", encodeWith(noisy, TJSAMP_420, false)},
      {"4:2:2", encodeWith(noisy, TJSAMP_422, false)},
      {"4:4:4", encodeWith(noisy, TJSAMP_444, false)},
      {"grey", encodeWith(noisy, TJSAMP_GRAY, false)},
      {"progressive 4:2:0", encodeWith(noisy, TJSAMP_420, true)},
  };
  const cv::Rect regions[] = {
      {0, 0, 1921, 1083},  {16, 16, 300, 200},  {17, 15, 1, 1},     {0, 1067, 1921, 16},
      {1904, 0, 17, 1083}, {100, 100, 1700, 900}, {1920, 1082, 1, 1}, {31, 33, 2, 1000},
  };
  for (const auto& picture : pictures) {
    ASSERT_FALSE(picture.jpeg.empty());
    for (const int reduction : {1, 2, 4, 8}) {
      const cv::Mat whole = wholeAt(picture.jpeg, reduction);
      ASSERT_FALSE(whole.empty());
      for (const cv::Rect& region : regions) {
        for (const bool fromFile : {false, true}) {
          SCOPED_TRACE(testing::Message() << picture.what << " at 1/" << reduction << ", " << region
                                          << (fromFile ? " from a file" : ""));
          ovrasupport::JpegRegionDecoder decoder;
          const int fd = fromFile ? fileWith(picture.jpeg) : -1;
          ASSERT_TRUE(fromFile ? decoder.openFile(fd) : decoder.open(picture.jpeg.data(), picture.jpeg.size()));
          EXPECT_EQ(decoder.size(), cv::Size(1921, 1083));
          EXPECT_EQ(decoder.coderBytes() > 0, std::string(picture.what).find("progressive") == 0);
          const cv::Size size = decoder.decodedSize(region, reduction);
          // The scaled region: its first pixel rounded down, its end up.
          const cv::Rect scaled(region.x / reduction, region.y / reduction, size.width, size.height);
          ASSERT_EQ(scaled.br().x, std::min(whole.cols, (region.br().x + reduction - 1) / reduction));
          ASSERT_EQ(scaled.br().y, std::min(whole.rows, (region.br().y + reduction - 1) / reduction));
          cv::Mat kept(size, CV_8UC3, cv::Scalar::all(7));
          const uchar* buffer = kept.data;
          ASSERT_TRUE(decoder.decode(region, reduction, kept));
          EXPECT_EQ(kept.data, buffer) << "the buffer given was not used";
          EXPECT_EQ(cv::norm(kept, whole(scaled), cv::NORM_INF), 0);
          if (fd >= 0) close(fd);
          // Decoded straight into a buffer of the size it asks for (nothing written past
          // it), or into rows it makes itself: the same pixels, none copied.
          ovrasupport::JpegRegionDecoder direct;
          ASSERT_TRUE(direct.open(picture.jpeg.data(), picture.jpeg.size()));
          const size_t bytes = direct.decodingBytes(region, reduction);
          ASSERT_GE(bytes, static_cast<size_t>(size.area()) * 3);
          std::vector<uchar> rows(bytes + 4096, 0xA5);
          cv::Mat view;
          ASSERT_TRUE(direct.decodeInto(region, reduction, rows.data(), bytes, view));
          EXPECT_TRUE(view.data >= rows.data() && view.data < rows.data() + bytes);
          EXPECT_EQ(view.size(), size);
          EXPECT_EQ(cv::norm(view, whole(scaled), cv::NORM_INF), 0);
          EXPECT_TRUE(std::all_of(rows.begin() + static_cast<long>(bytes), rows.end(), [](uchar b) { return b == 0xA5; }));
          ovrasupport::JpegRegionDecoder made;
          ASSERT_TRUE(made.open(picture.jpeg.data(), picture.jpeg.size()));
          cv::Mat fresh;
          ASSERT_TRUE(made.decode(region, reduction, fresh));
          EXPECT_EQ(cv::norm(fresh, whole(scaled), cv::NORM_INF), 0);
          // Too small a buffer is refused before anything is decoded into it.
          ovrasupport::JpegRegionDecoder small;
          ASSERT_TRUE(small.open(picture.jpeg.data(), picture.jpeg.size()));
          EXPECT_FALSE(small.decodeInto(region, reduction, rows.data(), bytes - 1, view));
        }
      }
    }
  }
}

// A region decoded and encoded a strip at a time is byte for byte the JPEG the encoder makes
// of the region decoded whole, whatever the picture's layout, the region, the reduction and
// the quality; pictures cut short (grey below) and claiming more than they hold included.
// Too small a strip buffer is refused before anything is decoded.
TEST(JpegRegion, ARegionEncodedInStripsIsTheRegionEncodedWhole) {
  cv::Mat noisy(1083, 1921, CV_8UC3);
  cv::randu(noisy, 0, 255);
  cv::GaussianBlur(noisy, noisy, cv::Size(5, 5), 0);
  const std::vector<unsigned char> baseline = encodeWith(noisy, TJSAMP_420, false);
  const struct {
    const char* what;
    std::vector<unsigned char> jpeg;
  } pictures[] = {
      {"4:2:0", baseline},
      {"4:4:4", encodeWith(noisy, TJSAMP_444, false)},
      {"grey", encodeWith(noisy, TJSAMP_GRAY, false)},
      {"progressive 4:2:0", encodeWith(noisy, TJSAMP_420, true)},
      {"cut short", std::vector<unsigned char>(baseline.begin(), baseline.begin() + baseline.size() / 3)},
      {"claiming 4000 x 3000", kestrova_testing::jpegClaiming(baseline, 4000, 3000)},
  };
  const cv::Rect regions[] = {{0, 0, 1921, 1083}, {17, 15, 1, 1}, {31, 33, 2, 1000}, {100, 101, 1701, 15},
                              {1904, 7, 17, 1076}, {5, 3, 1915, 17}};
  for (const auto& picture : pictures) {
    for (const cv::Rect& region : regions) {
      for (const int reduction : {1, 2}) {
        for (const int quality : {90, 85, 97}) {
          SCOPED_TRACE(testing::Message() << picture.what << ", " << region << " at 1/" << reduction << ", quality "
                                          << quality);
          ovrasupport::JpegRegionDecoder whole;
          ASSERT_TRUE(whole.open(picture.jpeg.data(), picture.jpeg.size()));
          cv::Mat pixels;
          ASSERT_TRUE(whole.decode(region, reduction, pixels));
          std::vector<unsigned char> expected;
          ASSERT_TRUE(ovrasupport::FastJpegEncoder().encode(pixels, quality, expected));

          ovrasupport::JpegRegionDecoder strips;
          ASSERT_TRUE(strips.open(picture.jpeg.data(), picture.jpeg.size()));
          const size_t bytes = strips.stripBytes(region, reduction);
          ASSERT_GT(bytes, 0u);
          EXPECT_LE(bytes, static_cast<size_t>(strips.decodingBytes(region, reduction)));
          std::vector<unsigned char> buffer(bytes + 64, 0xA5);
          std::vector<unsigned char> got;
          int calls = 0;
          ASSERT_TRUE(strips.encodeRegion(region, reduction, buffer.data(), bytes, quality,
                                          [&](const unsigned char* data, size_t size) {
                                            ++calls;
                                            got.assign(data, data + size);
                                          }));
          EXPECT_EQ(calls, 1);
          EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
          EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(bytes), buffer.end(),
                                  [](unsigned char b) { return b == 0xA5; }));
          ovrasupport::JpegRegionDecoder small;
          ASSERT_TRUE(small.open(picture.jpeg.data(), picture.jpeg.size()));
          EXPECT_FALSE(small.encodeRegion(region, reduction, buffer.data(), bytes - 1, quality,
                                          [](const unsigned char*, size_t) { ADD_FAILURE() << "encoded"; }));
        }
      }
    }
  }
  // Work that is to stop gives up, and nothing is handed on.
  std::atomic<bool> stop{true};
  ovrasupport::JpegRegionDecoder stopped;
  ASSERT_TRUE(stopped.open(baseline.data(), baseline.size()));
  const cv::Rect all(0, 0, 1921, 1083);
  std::vector<unsigned char> buffer(stopped.stripBytes(all, 1));
  const ovrasupport::StopScope scope(&stop);
  EXPECT_FALSE(stopped.encodeRegion(all, 1, buffer.data(), buffer.size(), 90,
                                    [](const unsigned char*, size_t) { ADD_FAILURE() << "encoded"; }));
  EXPECT_TRUE(stopped.stopped());
}

// The reduction asked for leaves the region at least the size wanted; the coder's own
// memory for a progressive picture is known before decoding and kept to the bound; work
// that is to stop gives up, from memory or from a file.
TEST(JpegRegion, ReductionsMemoryAndStopping) {
  const std::vector<unsigned char> jpeg = encodeWith(patches({1920, 1080}), TJSAMP_420, false);
  ovrasupport::JpegRegionDecoder picture;
  ASSERT_TRUE(picture.open(jpeg.data(), jpeg.size()));
  const cv::Rect whole(0, 0, 1920, 1080);
  const struct {
    cv::Size wanted;
    int reduction;
  } reductions[] = {{{1920, 1080}, 1}, {{960, 540}, 2}, {{961, 100}, 1}, {{100, 100}, 8}, {{240, 135}, 8},
                    {{241, 135}, 4}};
  for (const auto& r : reductions) EXPECT_EQ(picture.reductionFor(whole, r.wanted), r.reduction) << r.wanted;
  EXPECT_EQ(picture.reductionFor(cv::Rect(0, 0, 800, 450), cv::Size(100, 56)), 8);
  EXPECT_EQ(picture.reductionFor(cv::Rect(0, 0, 800, 450), cv::Size(101, 56)), 4);

  // 4:2:0 progressive: a luminance block and half a block of each chroma plane per 8x8
  // pixels, 128 bytes each; beyond the bound it is refused before any decoding.
  const std::vector<unsigned char> progressive = encodeWith(patches({1920, 1080}), TJSAMP_420, true);
  ovrasupport::JpegRegionDecoder fits;
  ASSERT_TRUE(fits.open(progressive.data(), progressive.size()));
  EXPECT_EQ(fits.coderBytes(), (240u * 136u + 2u * 120u * 68u) * 128u);
  const std::vector<unsigned char> tooLarge = kestrova_testing::jpegClaiming(progressive, 8192, 8192);
  ovrasupport::JpegRegionDecoder refused;
  EXPECT_FALSE(refused.open(tooLarge.data(), tooLarge.size()));
  EXPECT_EQ(refused.size(), cv::Size(8192, 8192));
  // Each refusal says why, for whoever asked for the picture.
  EXPECT_EQ(fits.refusal(), "");
  EXPECT_EQ(refused.refusal(), "Picture of 8192 x 8192 pixels refused: in several scans, its coefficients alone take "
                               "192 MB of the decoder's memory, which has 128 MB in all");
  const std::vector<unsigned char> huge = kestrova_testing::jpegClaiming(jpeg, 9000, 9000);
  ovrasupport::JpegRegionDecoder beyond;
  EXPECT_FALSE(beyond.open(huge.data(), huge.size()));
  EXPECT_EQ(beyond.refusal(), ovrasupport::pictureSizeRefusal(9000, 9000));
  const std::vector<unsigned char> cut(jpeg.begin(), jpeg.begin() + 100);
  ovrasupport::JpegRegionDecoder notJpeg;
  EXPECT_FALSE(notJpeg.open(cut.data(), cut.size()));
  EXPECT_EQ(notJpeg.refusal(), "not a JPEG");

  std::atomic<bool> stop{true};
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    const int fd = fromFile ? fileWith(progressive) : -1;
    ovrasupport::JpegRegionDecoder decoder;
    ASSERT_TRUE(fromFile ? decoder.openFile(fd) : decoder.open(progressive.data(), progressive.size()));
    const ovrasupport::StopScope scope(&stop);
    cv::Mat out;
    EXPECT_FALSE(decoder.decode(whole, 1, out));
    EXPECT_TRUE(decoder.stopped());
    if (fd >= 0) close(fd);
  }
  ovrasupport::JpegRegionDecoder unstopped;
  ASSERT_TRUE(unstopped.open(progressive.data(), progressive.size()));
  cv::Mat out;
  EXPECT_TRUE(unstopped.decode(whole, 1, out));
  EXPECT_FALSE(unstopped.stopped());
}
