// Recognition engine (stand-in build). Reads licence plates drawn in one documented
// style and gives each vehicle a colour-histogram appearance signature.
//
// Plate style read exactly (drawn by testing/plates, kestrova_testing/plate_draw.h):
// a white (225-255) filled rectangle with a dark (0-60) 2-pixel border, one line of 5-8
// black characters A-Z/0-9 in OpenCV's Hershey simplex font, text height 30-60 px,
// stroke thickness 2-3, upright, plates at least 20 px apart. Also after JPEG (quality
// 50 and up) or H.264 coding at ordinary rates. Outside the style reads degrade.
//
// Engine configuration file (ini; keys before any section or in section [engine];
// lines starting with '#' or ';' are comments):
//   mode = read | nothing     "nothing" finds no plate at all and costs almost nothing
//                             (benchmarks of frame flow); default read
//   max_plates = 10           plates reported per image at most (1..1000); the most
//                             confident are kept
//   hardware_acceleration = 0 read by the support layer; this engine never uses a GPU
//   gpu_batch_size = 0        for tests of GPU roads: N >= 1 makes the engine report a GPU
//   gpu_id = 0                (getUseGpu true, batch size N, that GPU id) and read a null
//                             frame pointer i from slot i of the GPU support stand-in's
//                             emulation (ovragpu/ovragpu.h); default 0, no GPU
// Runtime folder: must exist and be readable. Optional plate templates per country in
// <runtime>/postprocess/<country>.patterns: one "<region> <pattern> [<pattern>...]" per
// line, patterns of '@' (letter), '#' (digit), '?' (any) and literal characters.
// The engine does not load (isLoaded() false, getLoadError() says why) when the
// configuration file or the runtime folder cannot be read or a value is invalid; an
// engine that is not loaded returns empty results (image size and regions only).
//
// What a read carries:
// - plate_points: the plate's outer box (border included), corners top-left, top-right,
//   bottom-right, bottom-left with exclusive right/bottom edges, so that
//   width = points[1].x - points[0].x.
// - confidence 0..100 from the weakest character's score margin over the next-best
//   glyph: a margin of 0 gives 82, larger margins approach 99, a negative margin (a
//   candidate that took a runner-up glyph) falls below 82. Exact reads in the style
//   score about 90 and above, runner-up texts below 80.
// - topNPlates: the best text first, then texts that swap the least certain characters
//   for their next-best glyphs, by confidence; at most setTopN entries (default 10).
// - matches_template: the text fits a pattern of the default region (setDefaultRegion),
//   or of any region of the country when no default region is set.
// - region/regionConfidence: with setDetectRegion(true), the default region when the
//   text fits it (confidence 100), else the first region in file order whose pattern
//   fits (confidence 100 / number of regions that fit); "" and 0 otherwise.
// - vehicle_box (has_vehicle_box true): 3 plate widths wide, centred on the plate, from
//   half a plate height below the plate up 2 plate widths, clipped to the image.
// - plate_crop_jpeg: JPEG (quality 90) of the plate's outer box.
// - processing_time_ms: time spent on this plate; requested_topn: the top-N setting;
//   plate_token: "" from the engine. All three are carried unchanged by copies and JSON.
// OvraResults of one image: plates ordered top to bottom, then left to right, with
// plate_index their position; vehicle_regions[i]/vehicle_signatures[i] belong to plate i;
// regions_of_interest are the searched regions clipped to the image (the whole image
// when none were given); epoch_time, frame_number and uuid are left for the caller.
//
// JSON (compact, keys in this order; floats as JSON numbers, NaN/infinity as null):
//   results: {"data_type":"ovra_results","version":1,"epoch_time","frame_number",
//     "img_width","img_height","processing_time_ms","uuid","is_vehicle_only",
//     "json_note","regions_of_interest":[box],"vehicle_regions":[box],
//     "vehicle_signatures":[signature string],"results":[plate]}
//   plate: {"plate","confidence","matches_template"(bool),"plate_index","region",
//     "region_confidence","country","coordinates":[{"x","y"} x4],
//     "has_vehicle_box"(bool),"vehicle_region":box,"candidates":[{"plate",
//     "confidence","matches_template"(bool)}],"processing_time_ms","requested_topn",
//     "plate_token","plate_crop_jpeg":Base64 (only with include_images and a crop)}
//   box: {"x","y","width","height"}
// Ovra::toJson includes the images, so Ovra::fromJson(Ovra::toJson(r)) gives back
// every field of r.
//
// Threads: any number of threads may each use their own Ovra / VehicleClassifier at
// once; one object serves one thread at a time. The glyph templates are shared, built
// once per process on first use.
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

  // Hue x saturation x value colour histogram (8 x 3 x 3 = 72 bins); empty = none.
  std::vector<float> descriptor;
  // Compact text form of the descriptor (Base64 of the little-endian floats); "" when empty.
  std::string get_signature_string() const;
  // The reverse; an empty descriptor for text that is not such a form.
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
  float confidence = 0.0f;   // 0..100
};

// The classifier's eight lists, in order (JSON key in brackets): colour ("color"),
// make ("make"), model ("model"), body type ("body_type"), year ("year"), orientation
// ("orientation"), licence class ("license_class"), reserved ("reserved"). Each list is
// best first. The stand-in fills only the colour list: the colour names black, white,
// gray, red, orange, yellow, green, blue, purple by their share of the image's pixels
// (confidence = percent of pixels), at most three.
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
  const std::vector<VehicleAttribute>& color() const { return lists[0]; }
  const std::vector<VehicleAttribute>& body_type() const { return lists[3]; }
};

class Ovra {
public:
  Ovra(const std::string& country, const std::string& config_file, const std::string& runtime_dir);
  virtual ~Ovra();
  Ovra(const Ovra&) = delete;
  Ovra& operator=(const Ovra&) = delete;

  bool isLoaded() const;
  // Why the engine did not load; "" when it did.
  std::string getLoadError() const;
  std::string getCountry() const;
  static std::string getVersion();

  bool getUseGpu() const;
  int getGpuId() const;
  int getGpuBatchSize() const;

  void setDetectRegion(bool on);
  // Candidates per plate, clamped to 1..100.
  void setTopN(int n);
  void setDefaultRegion(const std::string& region);

  // Raw frames: `pixels[i]` points at frame i (width x height, bytes_per_pixel 3 = BGR,
  // also 1 = grey and 4 = BGRA; rows packed). Only the regions of frame i are searched
  // (a plate must lie wholly inside one region); an empty or missing list searches the
  // whole frame, a region of no area searches nothing. A null pointer gives an empty
  // result. One result per frame, in order.
  std::vector<OvraResults> recognize_batch(const unsigned char* const* pixels, int bytes_per_pixel,
                                           int width, int height, int count,
                                           const std::vector<std::vector<OvraRegionOfInterest>>& regions);
  // Encoded images (JPEG or PNG of at most 8192 x 8192 pixels, no side above 16384): one
  // result per image, in order; an image of another format, a larger one, or one that does
  // not decode gives an empty result (image size -1).
  std::vector<OvraResults> recognize_batch(const std::vector<std::vector<uint8_t>>& images);
  // Convenience for one raw frame.
  OvraResults recognize(const unsigned char* pixels, int bytes_per_pixel, int width, int height,
                        const std::vector<OvraRegionOfInterest>& regions = {});

  // Colour histogram of the whole image; `normalise` makes the bins sum to 1.
  VehicleSignatureData recognize_vehicle_signature(const unsigned char* pixels, int bytes_per_pixel,
                                                   int width, int height, bool normalise);
  // One score in 0..1 per gallery entry, in order (histogram correlation clipped at 0);
  // scores below `threshold` are reported as 0, as are entries with an empty descriptor.
  std::vector<double> vehicle_similarity_search(const VehicleSignatureData& query,
                                                const std::vector<VehicleSignatureData>& gallery,
                                                double threshold);

  static std::string toJson(const OvraResults& results);
  static std::string toJson(const std::vector<OvraResults>& results);   // JSON array
  // Throws std::runtime_error on text that toJson did not write.
  static OvraResults fromJson(const std::string& json);

private:
  struct Impl;
  Impl* impl_;
};

class VehicleClassifier {
public:
  // Loaded when the configuration file and the runtime folder can be read.
  VehicleClassifier(const std::string& config_file, const std::string& runtime_dir);
  virtual ~VehicleClassifier();

  bool isLoaded() const;
  // Fills the colour list (see VehicleResults); empty results when not loaded.
  VehicleResults detect(const std::string& country, const unsigned char* pixels, int bytes_per_pixel,
                        int width, int height);
  // {"color":[{"name","confidence"}],"make":[...],...} in the list order above.
  static std::string toJson(const VehicleResults& results);

private:
  bool loaded_ = false;
};

}  // namespace ovra
