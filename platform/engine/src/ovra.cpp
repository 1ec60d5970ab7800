// The engine object: frames in, plate reads with vehicle boxes and signatures out.
#include "kestrova/ovra.h"

#include "appearance.h"
#include "glyphs.h"
#include "localiser.h"
#include "reader.h"
#include "settings.h"

#include <ovragpu/ovragpu.h>
#include <ovrasupport/jpeg.h>
#include <ovrasupport/still_image.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

namespace ovra {

namespace {

using Clock = std::chrono::steady_clock;

// Border pixels added on each side of an interior to get the outer plate box. Interior
// (50,40,100,30) becomes (48,38,104,34) before clipping to the frame.
constexpr int kPlateBorder = 2;         // the style's dark border around the bright interior
// JPEG quality of the plate crop.
constexpr int kCropQuality = 90;

float msSince(Clock::time_point t0) {
  return std::chrono::duration<float, std::milli>(Clock::now() - t0).count();
}

// Confidence of one character from its margin over the competing glyph.
double charConfidence(double margin) {
  // Non-negative margins map to 82..99 with diminishing returns: 0 gives 82, 0.08 about 92.7 and
  // 0.4 about 98.9. Negative margins fall steeply: -0.1 gives 72, and -0.82 or lower gives 0 after
  // clamping.
  const double c = margin >= 0 ? 82.0 + 17.0 * (1.0 - std::exp(-margin / 0.08)) : 82.0 + 100.0 * margin;
  return std::clamp(c, 0.0, 99.0);
}

double bestMargin(const engine::CharChoice& c) {
  // With a runner-up, the margin is measured over it, with a negative runner-up score counted as
  // 0. With one choice, the score itself is the margin. Scores 0.9 and 0.7 give 0.2; 0.9 and -0.3
  // give 0.9.
  return c.count > 1 ? c.score[0] - std::max(c.score[1], 0.0) : c.score[0];
}

OvraBox toBox(const cv::Rect& r) { return OvraBox{r.x, r.y, r.width, r.height}; }

// confidence is the weakest character's confidence, and sum of all of them breaks ties.
struct Candidate {
  std::string text;
  double confidence;
  double sum;
};

// Best text first, then texts with one or two of the least certain characters swapped
// for their runner-up glyphs, by confidence.
std::vector<Candidate> candidates(const engine::PlateRead& rd, int top_n) {
  // Characters at 95, 88 and 97 give a text confidence of 88 with sum 280. A read with no
  // characters keeps 100.
  const size_t n = rd.chars.size();
  std::vector<double> best_conf(n);
  Candidate best{rd.text, 100.0, 0.0};
  for (size_t i = 0; i < n; ++i) {
    best_conf[i] = charConfidence(bestMargin(rd.chars[i]));
    best.confidence = std::min(best.confidence, best_conf[i]);
    best.sum += best_conf[i];
  }
  struct Swap {
    size_t pos;
    int glyph;
    double conf;
  };
  std::vector<Swap> swaps;
  for (size_t i = 0; i < n; ++i) {
    const engine::CharChoice& c = rd.chars[i];
    for (int k = 1; k < c.count; ++k) {
      // A runner-up is scored by its negative margin behind the winner, so only runners-up within
      // 0.82 of the winning score pass the conf > 0 test.
      const double conf = charConfidence(c.score[k] - c.score[0]);
      if (conf > 0) swaps.push_back({i, c.glyph[k], conf});
    }
  }
  std::vector<Candidate> others;
  // Applies the swaps to a copy of the best text and recomputes the minimum and sum with the
  // swapped characters' confidences.
  auto add = [&](std::initializer_list<const Swap*> set) {
    Candidate c{rd.text, 100.0, 0.0};
    std::vector<double> conf = best_conf;
    for (const Swap* s : set) {
      c.text[s->pos] = engine::kAlphabet[s->glyph];
      conf[s->pos] = s->conf;
    }
    for (double v : conf) {
      c.confidence = std::min(c.confidence, v);
      c.sum += v;
    }
    others.push_back(c);
  };
  for (size_t a = 0; a < swaps.size(); ++a) {
    add({&swaps[a]});
    for (size_t b = a + 1; b < swaps.size(); ++b)
      if (swaps[b].pos != swaps[a].pos) add({&swaps[a], &swaps[b]});
  }
  // Ranked by weakest character, then by sum, then by text, so the order is deterministic.
  std::sort(others.begin(), others.end(), [](const Candidate& x, const Candidate& y) {
    if (x.confidence != y.confidence) return x.confidence > y.confidence;
    if (x.sum != y.sum) return x.sum > y.sum;
    return x.text < y.text;
  });
  std::vector<Candidate> out{best};
  std::set<std::string> seen{best.text};
  for (const Candidate& c : others) {
    // top_n counts the best text too, so top_n 1 returns only the best. Texts already seen,
    // including one equal to the best, are dropped.
    if (static_cast<int>(out.size()) >= top_n) break;
    if (seen.insert(c.text).second) out.push_back(c);
  }
  return out;
}

// The vehicle around a plate: 3 plate widths wide, centred, from half a plate height
// below the plate up 2 plate widths; clipped to the frame.
cv::Rect vehicleBox(const cv::Rect& plate, const cv::Size& frame) {
  // Plate (100,200,60,20): bottom = 200 + 20 + 10 = 230, so the box is (40,110,180,120) before
  // clipping.
  const int bottom = plate.y + plate.height + plate.height / 2;
  cv::Rect v(plate.x - plate.width, bottom - 2 * plate.width, 3 * plate.width, 2 * plate.width);
  return v & cv::Rect(0, 0, frame.width, frame.height);
}

}  // namespace

// Private state of Ovra. The constructor fills settings and templates, the setters the rest, and
// recognizeFrame reads them all.
struct Ovra::Impl {
  std::string country;
  std::string runtime_dir;
  engine::EngineSettings settings;
  std::vector<engine::PlateTemplate> templates;
  bool detect_region = false;
  // Default of 10; setTopN keeps it within 1..100.
  int top_n = 10;
  std::string default_region;
  // Working memory kept between frames (an engine object serves one thread at a time).
  cv::Mat grey, scratch;

  // Region names are compared exactly.
  bool fitsRegion(const std::string& text, const std::string& region) const {
    for (const auto& t : templates)
      if (t.region == region && engine::matchesPattern(text, t.pattern)) return true;
    return false;
  }

  bool matchesTemplate(const std::string& text) const {
    // With a default region set, only its templates count; otherwise any loaded template does.
    if (!default_region.empty()) return fitsRegion(text, default_region);
    for (const auto& t : templates)
      if (engine::matchesPattern(text, t.pattern)) return true;
    return false;
  }

  // Does nothing unless region detection is on. A plate that fits the default region gets it at
  // 100. Otherwise it gets the region of the first matching template in load order, with
  // confidence split over the distinct matching regions: three regions give 33.
  void setRegion(OvraPlateResult& p) const {
    if (!detect_region) return;
    const std::string& text = p.bestPlate.characters;
    if (!default_region.empty() && fitsRegion(text, default_region)) {
      p.region = default_region;
      p.regionConfidence = 100;
      return;
    }
    std::vector<std::string> fits;
    for (const auto& t : templates)
      if (engine::matchesPattern(text, t.pattern) &&
          std::find(fits.begin(), fits.end(), t.region) == fits.end())
        fits.push_back(t.region);
    if (fits.empty()) return;
    p.region = fits.front();
    p.regionConfidence = static_cast<int>(100 / fits.size());
  }

  OvraResults recognizeFrame(const cv::Mat& bgr, const std::vector<OvraRegionOfInterest>* regions);
};

// Searches each area for plate interiors and reads each new candidate. It then keeps the
// settings.max_plates most confident reads and reports them top to bottom, left to right. Each
// report carries its candidate texts, corners, region, vehicle box, crop and colour signature.
OvraResults Ovra::Impl::recognizeFrame(const cv::Mat& bgr,
                                       const std::vector<OvraRegionOfInterest>* regions) {
  const Clock::time_point t0 = Clock::now();
  OvraResults r;
  r.img_width = bgr.cols;
  r.img_height = bgr.rows;
  const cv::Rect frame(0, 0, bgr.cols, bgr.rows);
  std::vector<cv::Rect> areas;
  // No regions means the whole frame. Given regions are clipped to the frame and dropped when
  // empty, so a list of only invalid regions searches nothing.
  if (!regions || regions->empty()) {
    areas.push_back(frame);
  } else {
    for (const OvraRegionOfInterest& roi : *regions) {
      if (roi.width <= 0 || roi.height <= 0) continue;
      const cv::Rect a = cv::Rect(roi.x, roi.y, roi.width, roi.height) & frame;
      if (a.area() > 0) areas.push_back(a);
    }
  }
  // The reported regions are the clipped areas actually searched.
  for (const cv::Rect& a : areas) r.regions_of_interest.push_back(toBox(a));
  // Returns the image size and regions but no plates.
  if (!settings.loaded || settings.find_nothing || areas.empty()) {
    r.total_processing_time_ms = msSince(t0);
    return r;
  }

  // Grey only where it is searched.
  grey.create(bgr.rows, bgr.cols, CV_8U);
  // Only pixels inside the areas are converted. Candidates lie inside their area and reads use
  // only grey(c), so unconverted pixels are never read.
  for (const cv::Rect& a : areas) {
    cv::Mat g = grey(a);
    cv::cvtColor(bgr(a), g, cv::COLOR_BGR2GRAY);
  }

  struct Found {
    cv::Rect box;   // outer plate box
    engine::PlateRead read;
    float ms;
    double confidence;
  };
  std::vector<Found> found;
  std::vector<cv::Rect> tried;
  for (const cv::Rect& a : areas) {
    for (const cv::Rect& c : engine::findPlateCandidates(grey, a, scratch)) {
      // Overlapping regions show the same candidate again, and a plate read already is
      // not read twice (bright gaps between its glyphs can look like plates too).
      if (std::find(tried.begin(), tried.end(), c) != tried.end()) continue;
      tried.push_back(c);
      bool known = false;
      // Overlap is measured against the smaller box. A 40x20 box lying inside an earlier 200x50
      // plate overlaps it by 800 > 400 and is skipped.
      for (const Found& f : found) known |= (c & f.box).area() > 0.5 * std::min(c.area(), f.box.area());
      if (known) continue;
      const Clock::time_point tp = Clock::now();
      engine::PlateRead rd;
      engine::ReadStatus st = engine::readPlate(grey(c), 1.0, rd);
      // Encoder ghosts of moving text can hide behind a lighter ink level: retry darker.
      if (st == engine::ReadStatus::Rejected) st = engine::readPlate(grey(c), 0.6, rd);
      // Anything other than a successful read, after the retry, is skipped.
      if (st != engine::ReadStatus::Read) continue;
      const cv::Rect outer = cv::Rect(c.x - kPlateBorder, c.y - kPlateBorder, c.width + 2 * kPlateBorder,
                                      c.height + 2 * kPlateBorder) & frame;
      // confidence is filled in once the candidate texts are built.
      found.push_back({outer, rd, msSince(tp), 0.0});
    }
  }

  std::vector<std::vector<Candidate>> texts;
  for (Found& f : found) {
    texts.push_back(candidates(f.read, top_n));
    // The front candidate is the best text, so a plate's confidence is that of its weakest
    // character.
    f.confidence = texts.back().front().confidence;
  }
  // The most confident plates when there are too many, then in reading order.
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so equal confidences keep discovery order before the cut.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return found[a].confidence > found[b].confidence; });
  if (order.size() > static_cast<size_t>(settings.max_plates)) order.resize(settings.max_plates);
  // Reading order: by top edge, then by left edge.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const cv::Rect &x = found[a].box, &y = found[b].box;
    return x.y != y.y ? x.y < y.y : x.x < y.x;
  });

  for (size_t k = 0; k < order.size(); ++k) {
    const Found& f = found[order[k]];
    OvraPlateResult p;
    p.country = country;
    // texts shares its indices with found.
    for (const Candidate& c : texts[order[k]]) {
      OvraPlate plate;
      plate.characters = c.text;
      plate.overall_confidence = static_cast<float>(c.confidence);
      // Each candidate text is checked against the templates on its own.
      plate.matches_template = matchesTemplate(c.text);
      p.topNPlates.push_back(plate);
    }
    // candidates always puts the best text first.
    p.bestPlate = p.topNPlates.front();
    const cv::Rect& b = f.box;
    // Corners run clockwise from top-left around the outer box in frame coordinates.
    p.plate_points[0] = {b.x, b.y};
    p.plate_points[1] = {b.x + b.width, b.y};
    p.plate_points[2] = {b.x + b.width, b.y + b.height};
    p.plate_points[3] = {b.x, b.y + b.height};
    // The index is the plate's position in reading order.
    p.plate_index = static_cast<int>(k);
    setRegion(p);
    const cv::Rect v = vehicleBox(b, bgr.size());
    p.has_vehicle_box = v.area() > 0;
    p.vehicle_box = toBox(v);
    std::vector<unsigned char> jpeg;
    cv::Mat crop = bgr(b);
    // A failed encode leaves the crop empty, and the JSON form then omits it.
    if (ovrasupport::FastJpegEncoder().encode(crop, kCropQuality, jpeg)) p.plate_crop_jpeg = std::move(jpeg);
    p.processing_time_ms = f.ms;
    p.requested_topn = top_n;
    r.plates.push_back(p);
    // Signatures are only added with a vehicle box, so vehicle_regions and vehicle_signatures stay
    // index-aligned with each other but not necessarily with plates.
    if (p.has_vehicle_box) {
      r.vehicle_regions.push_back(p.vehicle_box);
      VehicleSignatureData sig;
      // Normalised, so signatures of different box sizes are comparable by histogramSimilarity.
      sig.descriptor = engine::colourHistogram(bgr(v), true);
      r.vehicle_signatures.push_back(sig);
    }
  }
  r.total_processing_time_ms = msSince(t0);
  return r;
}

// A failed settings load is reported on stderr and leaves templates empty. isLoaded and
// getLoadError then report it, and recognizeFrame returns no plates.
Ovra::Ovra(const std::string& country, const std::string& config_file, const std::string& runtime_dir)
    : impl_(new Impl) {
  impl_->country = country;
  impl_->runtime_dir = runtime_dir;
  impl_->settings = engine::loadSettings(config_file, runtime_dir);
  if (!impl_->settings.loaded) {
    std::fprintf(stderr, "kestrova engine not loaded: %s\n", impl_->settings.error.c_str());
    return;
  }
  impl_->templates = engine::loadTemplates(runtime_dir, country);
}

// Frees the Impl created in the constructor.
Ovra::~Ovra() { delete impl_; }

bool Ovra::isLoaded() const { return impl_->settings.loaded; }
bool Ovra::getUseGpu() const { return impl_->settings.gpu_batch_size > 0; }
int Ovra::getGpuId() const { return impl_->settings.gpu_id; }
// At least 1, even when the GPU is not used.
int Ovra::getGpuBatchSize() const { return std::max(1, impl_->settings.gpu_batch_size); }
std::string Ovra::getLoadError() const { return impl_->settings.error; }
std::string Ovra::getCountry() const { return impl_->country; }
std::string Ovra::getVersion() { return "4.2.0-standin"; }

void Ovra::setDetectRegion(bool on) { impl_->detect_region = on; }
void Ovra::setTopN(int n) { impl_->top_n = std::clamp(n, 1, 100); }
// Stored in lower case; fitsRegion compares it exactly against template region names.
void Ovra::setDefaultRegion(const std::string& region) {
  std::string r = region;
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  impl_->default_region = r;
}

// Frames beyond regions.size() get no regions and are searched whole. A null frame with GPU use
// tries slot i of the GPU. If the slot's size differs or the download fails, frame stays null and
// recognize returns empty results that still carry width and height.
std::vector<OvraResults> Ovra::recognize_batch(const unsigned char* const* pixels, int bytes_per_pixel,
                                               int width, int height, int count,
                                               const std::vector<std::vector<OvraRegionOfInterest>>& regions) {
  std::vector<OvraResults> out;
  for (int i = 0; i < count; ++i) {
    const std::vector<OvraRegionOfInterest>* roi = static_cast<size_t>(i) < regions.size() ? &regions[i] : nullptr;
    const unsigned char* frame = pixels ? pixels[i] : nullptr;
    // Declared inside the loop so the downloaded pixels live until recognize has returned.
    cv::Mat device_copy;
    if (frame == nullptr && getUseGpu()) {
      // A GPU engine reads frame i of the batch from slot i of its GPU.
      OvraGpuSupport* gpu = OvraGpuSupport::getInstance(getGpuId());
      const std::tuple<void*, int, int> slot = gpu->get_gpu_image_pointer_bgr(i);
      if (std::get<1>(slot) == width && std::get<2>(slot) == height &&
          gpu->download_image(device_copy, std::get<0>(slot), width, height, bytes_per_pixel)) {
        frame = device_copy.data;
      }
    }
    out.push_back(recognize(frame, bytes_per_pixel, width, height,
                            roi ? *roi : std::vector<OvraRegionOfInterest>()));
  }
  return out;
}

// A file that does not decode gives default results with zero size, so there is still one result
// per input.
std::vector<OvraResults> Ovra::recognize_batch(const std::vector<std::vector<uint8_t>>& images) {
  std::vector<OvraResults> out;
  for (const auto& bytes : images) {
    // Through the one bounded reader: any other decoder (OpenCV's TIFF reader among them)
    // would take a small file's word for a picture of gigabytes.
    const cv::Mat bgr = ovrasupport::decodeStillImage(bytes.data(), bytes.size());
    if (bgr.empty()) {
      out.emplace_back();
      continue;
    }
    try {
      // OpenCV errors are caught per image and give default results for that image only.
      out.push_back(impl_->recognizeFrame(bgr, nullptr));
    } catch (const cv::Exception& e) {
      std::fprintf(stderr, "kestrova engine: %s\n", e.what());
      out.emplace_back();
    }
  }
  return out;
}

// empty carries the caller's size when it is positive, so failed frames still report their
// dimensions.
OvraResults Ovra::recognize(const unsigned char* pixels, int bytes_per_pixel, int width, int height,
                            const std::vector<OvraRegionOfInterest>& regions) {
  OvraResults empty;
  if (width > 0 && height > 0) {
    empty.img_width = width;
    empty.img_height = height;
  }
  try {
    const cv::Mat bgr = engine::asBgr(pixels, bytes_per_pixel, width, height);
    // Null pixels or an unsupported bytes-per-pixel value give an empty image and so empty
    // results.
    if (bgr.empty()) return empty;
    return impl_->recognizeFrame(bgr, &regions);
  } catch (const cv::Exception& e) {
    std::fprintf(stderr, "kestrova engine: %s\n", e.what());
    return empty;
  }
}

// An empty or unsupported buffer gives an empty descriptor, because colourHistogram returns
// nothing for an empty image.
VehicleSignatureData Ovra::recognize_vehicle_signature(const unsigned char* pixels, int bytes_per_pixel,
                                                       int width, int height, bool normalise) {
  VehicleSignatureData sig;
  try {
    sig.descriptor = engine::colourHistogram(engine::asBgr(pixels, bytes_per_pixel, width, height), normalise);
  } catch (const cv::Exception&) {
    sig.descriptor.clear();
  }
  return sig;
}

std::vector<double> Ovra::vehicle_similarity_search(const VehicleSignatureData& query,
                                                    const std::vector<VehicleSignatureData>& gallery,
                                                    double threshold) {
  std::vector<double> scores;
  scores.reserve(gallery.size());
  for (const VehicleSignatureData& g : gallery) {
    const double s = engine::histogramSimilarity(query.descriptor, g.descriptor);
    // Scores follow gallery order. With threshold 0.6, a score of 0.55 becomes 0 and 0.7 is kept.
    scores.push_back(s < threshold ? 0.0 : s);
  }
  return scores;
}

// Loaded only when the INI file reads and runtime_dir is readable; the values read are not kept.
VehicleClassifier::VehicleClassifier(const std::string& config_file, const std::string& runtime_dir) {
  std::map<std::string, std::string> values;
  loaded_ = engine::readIni(config_file, values) && engine::isReadableDirectory(runtime_dir);
}

VehicleClassifier::~VehicleClassifier() = default;

bool VehicleClassifier::isLoaded() const { return loaded_; }

// Only the colour list is filled: up to three colour names with their percentage shares, largest
// first. Nothing is filled when not loaded.
VehicleResults VehicleClassifier::detect(const std::string& /*country*/, const unsigned char* pixels,
                                         int bytes_per_pixel, int width, int height) {
  VehicleResults out;
  if (!loaded_) return out;
  try {
    const auto shares = engine::colourShares(engine::asBgr(pixels, bytes_per_pixel, width, height));
    for (size_t i = 0; i < shares.size() && i < 3; ++i)
      out.color().push_back({shares[i].first, shares[i].second});
  } catch (const cv::Exception&) {
    out.color().clear();
  }
  return out;
}

}  // namespace ovra
