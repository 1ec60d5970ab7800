// Cost of the recognition engine per 1280x720 frame on one core, in read mode (whole
// frame and one motion region, clean and JPEG 80) and in nothing mode. Frames are busy:
// textured ground, noise, distracting shapes and bright plate look-alikes, 1-3 plates.
// Counters: exact = share of plates read exactly (and nothing else read),
// min_conf = lowest confidence of an exact read.
#include "kestrova/ovra.h"
#include "kestrova_testing/engine_files.h"
#include "kestrova_testing/plate_draw.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Every generated frame, motion region and full-frame search area is this size.
const cv::Size kSize(1280, 720);

// A generated frame together with the plates drawn on it, each plate recorded with its text and
// its drawn box.
struct Sample {
  cv::Mat frame;
  std::vector<kestrova_testing::DrawnPlate> plates;
};

// Draws either a flat grey between 40 and 200 or a coloured base with texture at three scales.
// Sensor noise is then added to either kind, and the float image is converted to 8 bits with
// saturation. Because rng.uniform(a, b) on ints excludes b, uniform(0, 2) is a coin flip.
cv::Mat background(cv::RNG& rng) {
  cv::Mat f(kSize, CV_32FC3), out;
  if (rng.uniform(0, 2)) {
    f.setTo(cv::Scalar::all(rng.uniform(40, 201)));
  } else {
    f.setTo(cv::Scalar(rng.uniform(60, 160), rng.uniform(60, 160), rng.uniform(60, 160)));
    for (int s : {128, 32, 8}) {   // texture at three scales
      // A coarse random grid is upscaled s times and a frame-sized window is cut from it at offset
      // (s, s). For s = 128 the grid is 8 by 13, upscaled to 1024 by 1664, and the window from 128
      // to 848 rows and 128 to 1408 columns fits inside.
      cv::Mat n(kSize.height / s + 3, kSize.width / s + 3, CV_32FC3), u;
      rng.fill(n, cv::RNG::NORMAL, 0, s == 8 ? 10 : 25);
      cv::resize(n, u, cv::Size(), s, s, cv::INTER_CUBIC);
      f += u(cv::Rect(s, s, kSize.width, kSize.height));
    }
  }
  cv::Mat noise(kSize, CV_32FC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, rng.uniform(1.0, 5.0));
  f += noise;
  f.convertTo(out, CV_8UC3);
  return out;
}

// True when r lies wholly inside the frame and touches none of the kept boxes once each is widened
// by gap pixels on every side.
bool clear(const cv::Rect& r, const std::vector<cv::Rect>& keep, int gap) {
  if ((r & cv::Rect(0, 0, kSize.width, kSize.height)) != r) return false;
  for (const cv::Rect& k : keep)
    if ((r & cv::Rect(k.x - gap, k.y - gap, k.width + 2 * gap, k.height + 2 * gap)).area() > 0) return false;
  return true;
}

Sample makeSample(cv::RNG& rng) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static const std::string kLookAlikes = "O0I1S5B8D0Z2";
  Sample s;
  s.frame = background(rng);
  std::vector<cv::Rect> boxes;
  std::vector<std::pair<std::string, cv::Point>> placed;
  std::vector<std::pair<int, int>> style;
  // One to three plates, each given up to 50 tries to find a clear spot 20 px from the others. A
  // plate that finds none is dropped, so a frame may hold fewer plates than drawn for. Texts are 5
  // to 8 characters, and each character is taken from the look-alike set half of the time.
  for (int k = rng.uniform(1, 4); k > 0; --k) {
    for (int tries = 0; tries < 50; ++tries) {
      std::string text;
      for (int n = rng.uniform(5, 9); n > 0; --n)
        text += rng.uniform(0, 2) ? kLookAlikes[rng.uniform(0, 12)] : kAlphabet[rng.uniform(0, 36)];
      const int h = rng.uniform(30, 61), t = rng.uniform(2, 4);
      const cv::Size size = kestrova_testing::plateSize(text, h, t);
      // The top-left corner is drawn so that the plate's width and height stay inside the frame.
      const cv::Rect r(rng.uniform(0, kSize.width - size.width), rng.uniform(0, kSize.height - size.height),
                       size.width, size.height);
      if (!clear(r, boxes, 20)) continue;
      boxes.push_back(r);
      placed.push_back({text, r.tl()});
      style.push_back({h, t});
      break;
    }
  }
  // Five to fifteen distractors, each given up to 30 tries at a random spot and size that clears
  // the plates by 10 px. They may overlap one another.
  for (int i = rng.uniform(5, 16); i > 0; --i) {   // distractors away from the plates
    for (int tries = 0; tries < 30; ++tries) {
      const int type = rng.uniform(0, 5);
      int h = rng.uniform(20, 200), w = rng.uniform(20, 300);
      // Type 4 imitates a plate: 30 to 99 px high with a width of 2.2 to 5.8 times its height.
      if (type == 4) {
        h = rng.uniform(30, 100);
        w = cvRound(h * rng.uniform(2.2, 5.8));
      }
      const cv::Rect r(rng.uniform(0, kSize.width), rng.uniform(0, kSize.height), w, h);
      if (!clear(r, boxes, 10)) continue;
      const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
      if (type <= 1) cv::rectangle(s.frame, r, colour, type == 0 ? cv::FILLED : rng.uniform(1, 6));
      if (type == 2) cv::line(s.frame, r.tl(), r.br(), colour, rng.uniform(1, 8), cv::LINE_AA);
      if (type == 3)
        cv::putText(s.frame, "distract", cv::Point(r.x, r.br().y), cv::FONT_HERSHEY_COMPLEX, h / 60.0, colour * 0.3, 2,
                    cv::LINE_AA);
      if (type == 4) {   // blank or scribbled plate look-alike
        // A dark rectangle with a light rectangle 2 px inside it, which leaves a thin dark border,
        // then up to seven dark circles scribbled inside.
        cv::rectangle(s.frame, r, cv::Scalar::all(rng.uniform(0, 61)), cv::FILLED);
        cv::rectangle(s.frame, cv::Rect(r.x + 2, r.y + 2, w - 4, h - 4), cv::Scalar::all(rng.uniform(225, 256)),
                      cv::FILLED);
        for (int n = rng.uniform(0, 8); n > 0; --n) {
          const cv::Point a(r.x + rng.uniform(h / 4, w - h / 4), r.y + rng.uniform(h / 4, 3 * h / 4));
          cv::circle(s.frame, a, rng.uniform(3, h / 4), cv::Scalar::all(0), 2, cv::LINE_AA);
        }
      }
      break;
    }
  }
  // Plates are drawn after every distractor, so nothing covers them. The box recorded is the one
  // drawPlate returns, not the placement rectangle.
  for (size_t i = 0; i < placed.size(); ++i) {
    const cv::Rect box = kestrova_testing::drawPlate(s.frame, placed[i].first, placed[i].second, style[i].first,
                                                     style[i].second);
    s.plates.push_back({placed[i].first, box, {}});
  }
  return s;
}

std::vector<Sample> samples(int jpeg_quality) {
  // A fixed seed, so every benchmark scores the same 24 frames. A positive quality round-trips
  // each frame through JPEG to add its compression artefacts.
  cv::RNG rng(7);
  std::vector<Sample> out;
  for (int i = 0; i < 24; ++i) {
    Sample s = makeSample(rng);
    if (jpeg_quality > 0) {
      std::vector<uchar> buf;
      cv::imencode(".jpg", s.frame, buf, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality});
      s.frame = cv::imdecode(buf, cv::IMREAD_COLOR);
    }
    out.push_back(s);
  }
  return out;
}

// A motion region: the first plate with 100 px around it.
cv::Rect regionAround(const Sample& s) {
  // Clipped to the frame. A plate at (50, 40) of 200 by 50 gives (-50, -60, 400, 250), which
  // becomes (0, 0, 350, 190).
  const cv::Rect& b = s.plates.front().box;
  return cv::Rect(b.x - 100, b.y - 100, b.width + 200, b.height + 200) & cv::Rect(0, 0, kSize.width, kSize.height);
}

void run(benchmark::State& state, const std::string& mode, int jpeg_quality, bool region) {
  const kestrova_testing::EngineFiles files("mode = " + mode + "\n");
  ovra::Ovra engine("us", files.config, files.runtime);
  if (!engine.isLoaded()) {
    state.SkipWithError("engine not loaded");
    return;
  }
  const std::vector<Sample> frames = samples(jpeg_quality);
  // Warm the glyph templates outside the timing.
  for (const Sample& s : frames) engine.recognize(s.frame.data, 3, s.frame.cols, s.frame.rows);
  size_t i = 0;
  int plates = 0, exact = 0, extra = 0;
  float min_conf = 100;
  for (auto _ : state) {
    const Sample& s = frames[i++ % frames.size()];
    const cv::Rect area = region ? regionAround(s) : cv::Rect(0, 0, kSize.width, kSize.height);
    const ovra::OvraResults r = engine.recognize(s.frame.data, 3, s.frame.cols, s.frame.rows,
                                                 {{area.x, area.y, area.width, area.height}});
    // Scoring runs with the timer paused, so only recognize is timed.
    state.PauseTiming();
    std::set<std::string> want;   // the plates wholly inside the searched area
    for (const auto& p : s.plates)
      if ((p.box & area) == p.box) want.insert(p.text);
    plates += static_cast<int>(want.size());
    for (const auto& p : r.plates) {
      // Each read that matches an expected text counts as exact. Two reads of one plate both
      // count, and any other read counts as a false read.
      if (want.count(p.bestPlate.characters)) {
        ++exact;
        min_conf = std::min(min_conf, p.bestPlate.overall_confidence);
      } else {
        ++extra;
      }
    }
    state.ResumeTiming();
  }
  if (mode == "read") {
    state.counters["exact"] = plates ? static_cast<double>(exact) / plates : 0;
    state.counters["false_reads"] = extra;
    // min_conf stays at 100 when no exact read was made. Counters are set only in read mode, since
    // nothing mode reads no plates.
    state.counters["min_conf"] = min_conf;
  }
}

void BM_ReadWholeFrame(benchmark::State& s) { run(s, "read", 0, false); }
void BM_ReadWholeFrameJpeg80(benchmark::State& s) { run(s, "read", 80, false); }
void BM_ReadMotionRegion(benchmark::State& s) { run(s, "read", 0, true); }
void BM_NothingMode(benchmark::State& s) { run(s, "nothing", 0, false); }

}  // namespace

BENCHMARK(BM_ReadWholeFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWholeFrameJpeg80)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMotionRegion)->Unit(benchmark::kMillisecond);
// Nothing mode is reported in microseconds, the read modes in milliseconds.
BENCHMARK(BM_NothingMode)->Unit(benchmark::kMicrosecond);

// One core: OpenCV's own worker threads off before any benchmark runs.
const bool kSingleThreaded = [] {
  // cv::setNumThreads(0) makes OpenCV run its functions on the calling thread. It runs in a static
  // initialiser, so it takes effect before main starts any benchmark.
  cv::setNumThreads(0);
  return true;
}();

BENCHMARK_MAIN();
