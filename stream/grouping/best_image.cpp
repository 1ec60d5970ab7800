/*
 * Builds and caches the JPEG products of one frame: the whole frame, a vehicle crop, a plate crop
 * and an overview. The frame lives either in a GPU slot (set_gpu_frame), where the device crops
 * and encodes it, or in a shared cv::Mat (set_cpu_frame). Regions are set after the frame. Each
 * encode_* call makes its product on first use, stores it behind a cached flag and hands out the
 * stored copy afterwards. The set_*_jpeg calls fill those caches directly, so a holder with no
 * frame at all can still hand out bytes.
 */
#include "best_image.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include <ovragpu/ovragpu.h>
#include <ovralog/ovralog.h>
#include <ovrasupport/jpeg.h>
#include <ovrastream/stream_config.h>

#include "profile_scope.h"

namespace ovra {

namespace {

// Plate crops are always scaled to 150x75, about the 2:1 shape plate_region_for gives the plate
// region, so the plate keeps its proportions up to rounding and clipping.
constexpr int kPlateCropWidth = 150;
constexpr int kPlateCropHeight = 75;
constexpr int kVehicleCropSide = 224;

// std::lround rounds halves away from zero: 4.5 gives 5, 2.0 gives 2, -2.5 gives -3.
int round_half_away(float value) { return static_cast<int>(std::lround(value)); }

// The bytes are copied out before the buffer goes back through release_jpeg. A null buffer empties
// out and releases nothing.
void copy_gpu_jpeg(OvraGpuSupport* gpu, unsigned char* buffer, unsigned long long length,
                   std::vector<unsigned char>& out) {
  if (buffer == nullptr) {
    out.clear();
    return;
  }
  out.assign(buffer, buffer + length);
  gpu->release_jpeg(buffer);
}

}  // namespace

// Without a config the holder starts as a CPU frame with gpu_id -1. With a config, the GPU flag
// and device are read from its atomics once, here.
BestImage::BestImage(int width_, int height_, StreamConfig* config_)
    : config(config_), width(width_), height(height_) {
  if (config != nullptr) {
    gpu_frame = config->gpu_enabled.load();
    gpu_id = config->gpu_id.load();
  }
}

BestImage::~BestImage() = default;

// Only the slot and its size are recorded; the cv::Mat frame is left as it was, and only
// download_frame fills it.
void BestImage::set_gpu_frame(int slot, int width_, int height_, int channels_) {
  gpu_frame = true;
  if (config != nullptr) {
    gpu_id = config->gpu_id.load();
  }
  gpu_slot = slot;
  width = width_;
  height = height_;
  channels = channels_;
}

// Mat assignment shares the caller's pixel buffer, so that image must stay unchanged while this
// holder can still encode from it.
void BestImage::set_cpu_frame(const cv::Mat& image) {
  gpu_frame = false;
  width = image.cols;
  height = image.rows;
  channels = image.channels();
  frame = image;
}

void BestImage::set_vehicle_region(const OvraBox& box) {
  set_vehicle_region(box.x, box.y, box.width, box.height);
}

void BestImage::set_vehicle_region(int x, int y, int w, int h) {
  vehicle_region = Region{x, y, w, h};
  vehicle_crop_cached = false;
}

// Example: cx=100, cy=50, w=60, h=20 becomes 60x30. The margins mw=9 and mh=4 split as hx=5 and
// hy=2, giving the corner (70-5, 35-2) = (65, 33) and the size 69x34 before clamping. A zero
// height with a positive width widens to w/2; with both zero the result has zero size. x and y
// clamp to [0, frame size], so a plate at the right or bottom edge can end with zero width or
// height.
BestImage::Region BestImage::plate_region_for(float cx, float cy, float w, float h,
                                              int frame_width, int frame_height) {
  // Bring the box to 2:1, then add a 15 % margin split around the plate.
  if (w / h > 2.0f) {
    h = w * 0.5f;
  } else {
    w = 2.0f * h;
  }
  const int wi = static_cast<int>(w);
  const int hi = static_cast<int>(h);
  const int mw = static_cast<int>(0.15f * static_cast<float>(wi));
  const int mh = static_cast<int>(0.15f * static_cast<float>(hi));
  const int hx = round_half_away(static_cast<float>(mw) * 0.5f);
  const int hy = round_half_away(static_cast<float>(mh) * 0.5f);
  Region r;
  r.x = static_cast<int>(static_cast<float>(static_cast<int>(cx - w * 0.5f)) - static_cast<float>(hx));
  r.y = static_cast<int>(static_cast<float>(static_cast<int>(cy - h * 0.5f)) - static_cast<float>(hy));
  r.x = std::min(std::max(r.x, 0), frame_width);
  r.y = std::min(std::max(r.y, 0), frame_height);
  r.w = std::min(wi + mw, frame_width - r.x);
  r.h = std::min(hi + mh, frame_height - r.y);
  return r;
}

// The region is clamped to the holder's current width and height, so the frame must be set before
// this call.
void BestImage::set_plate_region(const std::vector<cv::Point2f>& corners) {
  plate_crop_cached = false;
  if (corners.empty()) {
    plate_region = Region{};
    return;
  }
  const cv::Rect box = cv::boundingRect(corners);
  float cx = static_cast<float>(box.x) + static_cast<float>(box.width) * 0.5f;
  float cy = static_cast<float>(box.y) + static_cast<float>(box.height) * 0.5f;
  // With three or more corners the polygon's centroid replaces the box centre, which differs for a
  // skewed quadrilateral; the size still comes from the axis-aligned box.
  if (corners.size() >= 3) {
    const cv::Moments m = cv::moments(corners);
    if (m.m00 != 0.0) {   // collinear corners have no area: keep the box centre
      cx = static_cast<float>(m.m10 / m.m00);
      cy = static_cast<float>(m.m01 / m.m00);
    }
  }
  plate_region = plate_region_for(cx, cy, static_cast<float>(box.width),
                                  static_cast<float>(box.height), width, height);
}

// gpu_frame stays true, so the encoders below still read the GPU slot; this call only fills frame
// from the slot's BGR image.
void BestImage::download_frame() {
  if (!gpu_frame) {
    return;
  }
  OvraGpuSupport* gpu = OvraGpuSupport::getInstance(gpu_id);
  std::tuple<void*, int, int> source = gpu->get_gpu_image_pointer_bgr(gpu_slot);
  gpu->download_image(frame, std::get<0>(source), std::get<1>(source), std::get<2>(source), channels);
}

// Presetting marks the product as made, so encode_full_image returns these bytes without touching
// any frame. The address test lets the member itself be passed in.
void BestImage::set_full_image_jpeg(const std::vector<unsigned char>& bytes) {
  if (&bytes != &full_image_jpeg) full_image_jpeg = bytes;
  full_image_cached = true;
}

void BestImage::set_vehicle_crop_jpeg(const std::vector<unsigned char>& bytes) {
  if (&bytes != &vehicle_crop_jpeg) vehicle_crop_jpeg = bytes;
  vehicle_crop_cached = true;
}

void BestImage::set_plate_crop_jpeg(const std::vector<unsigned char>& bytes) {
  if (&bytes != &plate_crop_jpeg) plate_crop_jpeg = bytes;
  plate_crop_cached = true;
}

void BestImage::set_overview_jpeg(const std::vector<unsigned char>& bytes) {
  if (&bytes != &overview_jpeg) overview_jpeg = bytes;
  overview_cached = true;
}

bool BestImage::cpu_frame_usable() const {
  return frame.data != nullptr && frame.rows > 0 && frame.cols > 0;
}

// Example: 300x150 has aspect 2 and gives 224x112, and 100x200 gives 112x224. A square takes the
// else branch and gives 224x224. Callers pass the clipped source size, which is at least 1x1, so h
// is never zero.
cv::Size BestImage::vehicle_crop_size(int w, int h) {
  const float aspect = static_cast<float>(w) / static_cast<float>(h);
  cv::Size target;
  if (h < w) {
    target = cv::Size(kVehicleCropSide, static_cast<int>(kVehicleCropSide / aspect));
  } else {
    target = cv::Size(static_cast<int>(aspect * kVehicleCropSide), kVehicleCropSide);
  }
  // A sliver of a box must still scale to at least one pixel.
  target.width = std::max(1, target.width);
  target.height = std::max(1, target.height);
  return target;
}

// The overview width is tried first, with the height fitted to the frame's aspect; if that is too
// tall, the height is pinned instead. Example: 1280x1024 (aspect 1.25) into 560x315 first gives a
// height of 448, so the result becomes 393x315.
cv::Size BestImage::overview_size(int frame_width, int frame_height, int overview_width,
                                  int overview_height) {
  const float aspect = static_cast<float>(frame_width) / static_cast<float>(frame_height);
  int ow = overview_width;
  int oh = static_cast<int>(static_cast<float>(ow) / aspect);
  if (oh > overview_height) {
    oh = overview_height;
    ow = static_cast<int>(static_cast<float>(overview_height) * aspect);
  }
  return cv::Size(std::max(1, ow), std::max(1, oh));
}

// GPU frames are cropped, scaled and encoded on the device from the slot. CPU frames crop a view
// sharing frame's pixels, scale it linearly and encode it with FastJpegEncoder under a
// ProfileScope named by scope.
bool BestImage::encode_crop(cv::Rect source, cv::Size target, int quality, const char* scope,
                            std::vector<unsigned char>& out) {
  if (gpu_frame) {
    OvraGpuSupport* gpu = OvraGpuSupport::getInstance(gpu_id);
    unsigned long long length = 0;
    unsigned char* buffer = gpu->encode_jpeg_crop(gpu_slot, source, target, length, quality);
    copy_gpu_jpeg(gpu, buffer, length, out);
    return true;
  }
  ProfileScope profile(scope);
  cv::Mat view = frame(source);
  cv::Mat scaled;
  cv::resize(view, scaled, target, 0, 0, cv::INTER_LINEAR);
  ovrasupport::FastJpegEncoder encoder;
  encoder.encode(scaled, quality, out);
  return true;
}

// A crop that cannot be made is still cached. out is then either cleared or left as the caller
// passed it (PlateSet passes empty vectors), and that is stored, so until set_plate_region runs
// again no retry or second warning happens.
void BestImage::encode_plate_crop(std::vector<unsigned char>& out) {
  if (plate_crop_cached) {
    out = plate_crop_jpeg;
    return;
  }
  if (!gpu_frame && !cpu_frame_usable()) {
    OvraLogEntry().warn() << "Unable to analyze vehicle, could not load local image ";
  } else {
    const cv::Rect source = cv::Rect(plate_region.x, plate_region.y, plate_region.w, plate_region.h) &
                            cv::Rect(0, 0, width, height);
    if (source.width <= 0 || source.height <= 0) {
      OvraLogEntry().warn() << "Plate crop skipped: the plate region " << plate_region.w << "x"
                            << plate_region.h << " at (" << plate_region.x << ", " << plate_region.y
                            << ") is empty inside the " << width << "x" << height << " frame";
      out.clear();
    } else {
      encode_crop(source, cv::Size(kPlateCropWidth, kPlateCropHeight),
                  config != nullptr ? config->plate_crop_quality.load() : 75,
                  "JPEG Encode Plate image", out);
    }
  }
  plate_crop_jpeg = out;
  plate_crop_cached = true;
}

void BestImage::encode_vehicle_crop(std::vector<unsigned char>& out) {
  if (vehicle_crop_cached || vehicle_region.w <= 0 || vehicle_region.h <= 0) {
    out = vehicle_crop_jpeg;
    return;
  }
  if (!gpu_frame && !cpu_frame_usable()) {
    OvraLogEntry().warn() << "Unable to analyze vehicle, could not load local image ";
  } else {
    // A vehicle box reaching past the frame is cut at the frame's edges.
    const cv::Rect source =
        cv::Rect(vehicle_region.x, vehicle_region.y, vehicle_region.w, vehicle_region.h) &
        cv::Rect(0, 0, width, height);
    if (source.width <= 0 || source.height <= 0) {
      OvraLogEntry().warn() << "Vehicle crop skipped: the vehicle box " << vehicle_region.w << "x"
                            << vehicle_region.h << " at (" << vehicle_region.x << ", "
                            << vehicle_region.y << ") lies outside the " << width << "x" << height
                            << " frame";
      out.clear();
    } else {
      // Example: box (-50, 10, 200, 100) in a 1920x1080 frame clips to (0, 10, 150, 100) and
      // scales to 224x149. Without a config the quality is 55.
      encode_crop(source, vehicle_crop_size(source.width, source.height),
                  config != nullptr ? config->vehicle_crop_quality.load() : 55,
                  "JPEG Encode vehicle crop", out);
    }
  }
  vehicle_crop_jpeg = out;
  vehicle_crop_cached = true;
}

// The whole frame is scaled into the overview box (560x315 at quality 55 without a config). A
// zero-sized frame encodes nothing, yet out is still cached as passed.
void BestImage::encode_overview(std::vector<unsigned char>& out) {
  if (overview_cached) {
    out = overview_jpeg;
    return;
  }
  if (!gpu_frame && !cpu_frame_usable()) {
    OvraLogEntry().warn() << "Unable to encode overview JPEG, could not load local image ";
  } else if (width > 0 && height > 0) {
    const int ow = config != nullptr ? config->overview_width.load() : 560;
    const int oh = config != nullptr ? config->overview_height.load() : 315;
    encode_crop(cv::Rect(0, 0, width, height), overview_size(width, height, ow, oh),
                config != nullptr ? config->overview_quality.load() : 55,
                "JPEG encode Overview Image", out);
  }
  overview_jpeg = out;
  overview_cached = true;
}

// f comes from the config's get_resize_factor and is 1 without a config. Below 1 the frame is
// scaled down first (f=0.5 turns 1920x1080 into 960x540), at 1 or more it is encoded at full size,
// and at 0 or less nothing is encoded.
void BestImage::encode_full_image(std::vector<unsigned char>& out) {
  if (full_image_cached) {
    out = full_image_jpeg;
    return;
  }
  float f = 1.0f;
  if (config != nullptr) {
    config->get_resize_factor(width, height, f);
  }
  const int quality = config != nullptr ? config->jpeg_quality.load() : 80;
  const cv::Size scaled_size(std::max(1, round_half_away(f * static_cast<float>(width))),
                             std::max(1, round_half_away(f * static_cast<float>(height))));
  if (f <= 0.0f) {
    // No JPEG under this size limit; the output stays as passed.
  } else if (gpu_frame) {
    OvraGpuSupport* gpu = OvraGpuSupport::getInstance(gpu_id);
    if (f < 1.0f) {
      ProfileScope profile("JPEG Encode Resized");
      unsigned long long length = 0;
      unsigned char* buffer =
          gpu->encode_jpeg_crop(gpu_slot, cv::Rect(0, 0, width, height), scaled_size, length, quality);
      copy_gpu_jpeg(gpu, buffer, length, out);
    } else {
      unsigned long long length = 0;
      {
        ProfileScope profile("JPEG Encode");
        // The output buffer is sized at two bytes per pixel (4,147,200 for 1920x1080) before the
        // device writes into it. Afterwards it is cut to length, never past the buffer, and
        // shrunk; a failed encode leaves it empty.
        out.resize(static_cast<size_t>(2) * static_cast<size_t>(std::max(0, width)) *
                   static_cast<size_t>(std::max(0, height)));
        length = out.size();
        if (!gpu->encode_jpeg(gpu_slot, out.data(), length, quality)) {
          length = 0;
        }
      }
      ProfileScope profile("Resize/shrink");
      out.resize(static_cast<size_t>(std::min<unsigned long long>(length, out.size())));
      out.shrink_to_fit();
    }
  } else if (!cpu_frame_usable()) {
    OvraLogEntry().warn() << "Unable to encode full image JPEG, could not load local image ";
  } else {
    ProfileScope profile("JPEG encode full image CPU");
    ovrasupport::FastJpegEncoder encoder;
    if (f < 1.0f) {
      cv::Mat resized;
      {
        ProfileScope resize_profile("Resize image");
        cv::resize(frame, resized, scaled_size, 0, 0, cv::INTER_LINEAR);
      }
      encoder.encode(resized, quality, out);
    } else {
      cv::Mat shared = frame;
      encoder.encode(shared, quality, out);
    }
  }
  // Whatever out holds now, including a vector left unchanged by the f <= 0 or unusable-frame
  // cases, becomes the cached full image.
  full_image_jpeg = out;
  full_image_cached = true;
}

}  // namespace ovra
