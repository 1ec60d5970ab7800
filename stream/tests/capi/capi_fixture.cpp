/*
 * Backs the C test interface. capi_fixture holds engine files whose configuration is "mode =
 * <mode>", an engine built from them and a vehicle classifier. capi_fixture_create returns NULL
 * when construction throws or the engine does not load. capi_frame and capi_frame_jpeg draw up to
 * two plated vehicles into a 1280x720 frame and return malloc'd copies, which C callers release
 * with free(). These three functions catch every exception, so none reaches a C caller.
 */
#include "capi_fixture.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <kestrova/ovra.h>
#include <kestrova_testing/plate_draw.h>

#include "recognition_support.h"

struct capi_fixture {
  stream_test::EngineFiles files;
  std::unique_ptr<ovra::Ovra> engine;
  std::unique_ptr<ovra::VehicleClassifier> classifier;
  explicit capi_fixture(const char* mode) : files(std::string("mode = ") + mode + "\n") {
    engine = files.engine();
    classifier.reset(new ovra::VehicleClassifier(files.config, files.runtime));
  }
};

namespace {

const cv::Scalar kColours[] = {cv::Scalar(40, 40, 170), cv::Scalar(170, 60, 30), cv::Scalar(30, 160, 60)};

cv::Mat draw(const char* text1, int x1, int y1, int colour1, const char* text2, int x2, int y2, int colour2) {
  std::vector<kestrova_testing::PlatePlacement> plates;
  // A null text adds no vehicle. The colour index wraps modulo 3, so 4 picks kColours[1]. Plate
  // text is 32 pixels high.
  auto add = [&](const char* text, int x, int y, int colour) {
    if (text == nullptr) return;
    kestrova_testing::PlatePlacement p;
    p.text = text;
    p.top_left = cv::Point(x, y);
    p.text_height = 32;
    p.vehicle = true;
    p.vehicle_colour = kColours[static_cast<size_t>(colour) % 3];
    plates.push_back(p);
  };
  add(text1, x1, y1, colour1);
  add(text2, x2, y2, colour2);
  return kestrova_testing::makeFrame(cv::Size(1280, 720), plates);
}

unsigned char* copy_out(const unsigned char* data, size_t length) {
  // Returns NULL when malloc fails, and the frame functions pass that on.
  auto* out = static_cast<unsigned char*>(std::malloc(length));
  if (out != nullptr) std::memcpy(out, data, length);
  return out;
}

}  // namespace

extern "C" {

capi_fixture* capi_fixture_create(const char* mode) {
  try {
    // A null mode falls back to "read".
    auto* f = new capi_fixture(mode != nullptr ? mode : "read");
    // A fixture whose engine did not load is deleted and reported as NULL.
    if (!f->engine->isLoaded()) {
      delete f;
      return nullptr;
    }
    return f;
  } catch (...) {
    return nullptr;
  }
}

void capi_fixture_free(capi_fixture* fixture) { delete fixture; }

ovrastream_engine* capi_fixture_engine(capi_fixture* fixture) { return fixture->engine.get(); }

ovrastream_classifier* capi_fixture_classifier(capi_fixture* fixture) { return fixture->classifier.get(); }

unsigned char* capi_frame(const char* text1, int x1, int y1, int colour1, const char* text2, int x2, int y2,
                          int colour2) {
  try {
    const cv::Mat frame = draw(text1, x1, y1, colour1, text2, x2, y2, colour2);
    // The byte count is pixels times element size: a 3-byte BGR pixel gives 1280 * 720 * 3 =
    // 2764800.
    return copy_out(frame.data, frame.total() * frame.elemSize());
  } catch (...) {
    return nullptr;
  }
}

unsigned char* capi_frame_jpeg(const char* text1, int x1, int y1, size_t* length) {
  try {
    std::vector<uchar> bytes;
    // Only the first vehicle is drawn, with colour 0, at JPEG quality 90.
    cv::imencode(".jpg", draw(text1, x1, y1, 0, nullptr, 0, 0, 0), bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
    *length = bytes.size();
    return copy_out(bytes.data(), bytes.size());
  } catch (...) {
    *length = 0;
    return nullptr;
  }
}

}  // extern "C"
