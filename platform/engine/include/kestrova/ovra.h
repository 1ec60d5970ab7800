// Recognition engine (stand-in build). Reads licence plates drawn in one documented
// style (white plate, dark 2-pixel border, black A-Z/0-9 in OpenCV's Hershey simplex
// font, text height 30-60 px; see testing/plate_draw.h) and gives each vehicle a
// colour-histogram appearance signature.
//
// Engine configuration file (ini, keys without a section):
//   mode = read | nothing    "nothing" finds no plate at all (benchmarks of frame flow)
//   hardware_acceleration = 0
//   max_plates = 3           plates reported per image at most
// The engine does not load (isLoaded() false) when the configuration file or the
// runtime folder cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovra {

struct OvraCoordinate {
  int x = 0;
  int y = 0;
};

struct OvraRegionOfInterest {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  OvraRegionOfInterest() = default;
  OvraRegionOfInterest(int x_, int y_, int w_, int h_) : x(x_), y(y_), width(w_), height(h_) {}
};

// A box {x, y, width, height} in frame pixels.
struct OvraBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// One candidate text of a plate.
struct OvraPlate {
  std::string characters;
  float overall_confidence = 0.0f;   // 0..100
  bool matches_template = false;
};

class OvraPlateResult {
public:
  OvraPlateResult() = default;
  virtual ~OvraPlateResult() = default;
  OvraPlateResult(const OvraPlateResult&) = default;
  OvraPlateResult& operator=(const OvraPlateResult&) = default;

  std::string country;                  // engine country code
  OvraPlate bestPlate;                  // best text, confidence, matches-template flag
  std::vector<OvraPlate> topNPlates;    // candidates, best first (bestPlate included)
  OvraCoordinate plate_points[4];       // top-left, top-right, bottom-right, bottom-left
  int plate_index = 0;                  // index of the plate within its image
  std::string region;                   // region code ("" when unknown)
  int regionConfidence = 0;             // 0..100
  bool has_vehicle_box = false;
  OvraBox vehicle_box;
  std::vector<unsigned char> plate_crop_jpeg;
  // Carried unchanged.
  float processing_time_ms = 0.0f;
  int requested_topn = 0;
  std::string plate_token;

  // JSON object text; include_images adds "plate_crop_jpeg" as Base64 when present.
  std::string toJson(bool include_images) const;
  // Throws std::runtime_error on text that is not a plate object.
  static OvraPlateResult fromJson(const std::string& json);
};

class VehicleSignatureData {
public:
  VehicleSignatureData() = default;
  virtual ~VehicleSignatureData() = default;
  VehicleSignatureData(const VehicleSignatureData&) = default;
  VehicleSignatureData& operator=(const VehicleSignatureData&) = default;

  std::vector<float> descriptor;        // normalised colour histogram; empty = none
  // Compact text form of the descriptor (Base64 of the little-endian floats).
  std::string get_signature_string() const;
  static VehicleSignatureData from_signature_string(const std::string& text);
};

class OvraResults {
public:
  OvraResults() = default;
  virtual ~OvraResults() = default;
  OvraResults(const OvraResults&) = default;
  OvraResults& operator=(const OvraResults&) = default;

  int64_t epoch_time = -1;              // set by the caller
  int64_t frame_number = -1;            // set by the caller
  int32_t img_width = -1;
  int32_t img_height = -1;
  float total_processing_time_ms = 0.0f;
  std::string uuid;                     // set by the caller
  bool is_vehicle_only = false;
  std::string json_note;
  std::vector<OvraPlateResult> plates;
  std::vector<OvraBox> vehicle_regions;                 // paired by index with signatures
  std::vector<VehicleSignatureData> vehicle_signatures;
  std::vector<OvraBox> regions_of_interest;             // the regions searched

  std::string toJson(bool include_images) const;
};

struct VehicleAttribute {
  std::string name;
  float confidence = 0.0f;
};

// The classifier's eight lists, in order: colour, make, model, body type, year,
// orientation, licence class, reserved. The stand-in fills only the colour list.
class VehicleResults {
public:
  VehicleResults() = default;
  virtual ~VehicleResults() = default;
  VehicleResults(const VehicleResults&) = default;
  VehicleResults& operator=(const VehicleResults&) = default;

  static constexpr int kLists = 8;
  std::vector<VehicleAttribute> lists[kLists];
  std::vector<VehicleAttribute>& color() { return lists[0]; }
  std::vector<VehicleAttribute>& body_type() { return lists[3]; }
};

class Ovra {
public:
  Ovra(const std::string& country, const std::string& config_file, const std::string& runtime_dir);
  virtual ~Ovra();
  Ovra(const Ovra&) = delete;
  Ovra& operator=(const Ovra&) = delete;

  bool isLoaded() const;
  std::string getCountry() const;
  static std::string getVersion();

  bool getUseGpu() const { return false; }
  int getGpuId() const { return 0; }
  int getGpuBatchSize() const { return 1; }

  void setDetectRegion(bool on);
  void setTopN(int n);
  void setDefaultRegion(const std::string& region);

  // Raw frames: `pixels[i]` points at frame i (width x height, bytes_per_pixel 3 = BGR,
  // rows packed). Only the regions of frame i are searched; an empty list searches the
  // whole frame. One result per frame, in order.
  std::vector<OvraResults> recognize_batch(const unsigned char* const* pixels, int bytes_per_pixel,
                                           int width, int height, int count,
                                           const std::vector<std::vector<OvraRegionOfInterest>>& regions);
  // Encoded images (JPEG, PNG, ...): one result per image, in order; an image that does
  // not decode gives an empty result.
  std::vector<OvraResults> recognize_batch(const std::vector<std::vector<uint8_t>>& images);
  // Convenience for one raw BGR frame.
  OvraResults recognize(const unsigned char* pixels, int bytes_per_pixel, int width, int height,
                        const std::vector<OvraRegionOfInterest>& regions = {});

  VehicleSignatureData recognize_vehicle_signature(const unsigned char* pixels, int bytes_per_pixel,
                                                   int width, int height, bool normalise);
  // One score in 0..1 per gallery entry, in order (histogram correlation clipped at 0);
  // entries with an empty descriptor score 0.
  std::vector<double> vehicle_similarity_search(const VehicleSignatureData& query,
                                                const std::vector<VehicleSignatureData>& gallery,
                                                double threshold);

  static std::string toJson(const OvraResults& results);
  static std::string toJson(const std::vector<OvraResults>& results);
  // Throws std::runtime_error on text that toJson did not write.
  static OvraResults fromJson(const std::string& json);

private:
  struct Impl;
  Impl* impl_;
};

class VehicleClassifier {
public:
  VehicleClassifier(const std::string& config_file, const std::string& runtime_dir);
  virtual ~VehicleClassifier();
  bool isLoaded() const;
  // Fills the colour list from the dominant hue of the image.
  VehicleResults detect(const std::string& country, const unsigned char* pixels, int bytes_per_pixel,
                        int width, int height);
  static std::string toJson(const VehicleResults& results);

private:
  bool loaded_ = false;
};

}  // namespace ovra
