// JSON forms of the engine's result types (layout documented in ovra.h).
#include "kestrova/ovra.h"

#include "base64.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace ovra {

namespace {

using Json = nlohmann::ordered_json;

// A box is an object with integer x, y, width and height; readBox reads the same four keys back.
Json boxJson(const OvraBox& b) { return Json{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}}; }

// Non-finite floats are written as null (JSON has no NaN) and read back as NaN.
Json floatJson(float v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Counterpart of floatJson: null comes back as NaN. j.at throws the library's own exception on a
// missing key, which guarded turns into std::runtime_error.
float readFloat(const Json& j, const char* key) {
  const Json& v = j.at(key);
  if (v.is_null()) return std::numeric_limits<float>::quiet_NaN();
  if (!v.is_number()) throw std::runtime_error(std::string("\"") + key + "\" is not a number");
  // Converting a double beyond float's range is undefined: refuse it.
  const double d = v.get<double>();
  // The negated test also fails for NaN or infinite d, so only finite values within float's range
  // pass; 1e39 is refused.
  if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max())))
    throw std::runtime_error(std::string("\"") + key + "\" is out of range");
  return static_cast<float>(d);
}

// Integers only within T's range (a whole-valued float too): out-of-range conversions
// inside the JSON library are undefined.
template <typename T>
T readNumber(const Json& j, const char* key) {
  const Json& v = j.at(key);
  if (!v.is_number()) throw std::runtime_error(std::string("\"") + key + "\" is not a number");
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  // Each of the library's three number kinds is checked against T in its own type, so no
  // comparison mixes signed and unsigned values.
  if (v.is_number_unsigned()) {
    if (v.template get<uint64_t>() <= static_cast<uint64_t>(hi)) return static_cast<T>(v.template get<uint64_t>());
  } else if (v.is_number_integer()) {
    const int64_t i = v.template get<int64_t>();
    if (i >= static_cast<int64_t>(lo) && i <= static_cast<int64_t>(hi)) return static_cast<T>(i);
  } else {
    // The open interval lets fractions truncate toward zero into range. For int, 3.7 reads as 3
    // and -2147483648.5 as the minimum, while 2147483648.0 is refused.
    const double d = v.template get<double>();
    if (std::isfinite(d) && d > static_cast<double>(lo) - 1.0 && d < static_cast<double>(hi) + 1.0)
      return static_cast<T>(d);
  }
  throw std::runtime_error(std::string("\"") + key + "\" is out of range");
}

std::string readString(const Json& j, const char* key) {
  const Json& v = j.at(key);
  if (!v.is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a string");
  return v.get<std::string>();
}

// Numbers are accepted as booleans: any non-zero value, 0.5 included, reads as true.
bool readBool(const Json& j, const char* key) {
  const Json& v = j.at(key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  throw std::runtime_error(std::string("\"") + key + "\" is not a boolean");
}

// Returns a reference into j, valid only while j lives.
const Json& readArray(const Json& j, const char* key) {
  const Json& v = j.at(key);
  if (!v.is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not an array");
  return v;
}

OvraBox readBox(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("a box is not an object");
  return OvraBox{readNumber<int>(j, "x"), readNumber<int>(j, "y"), readNumber<int>(j, "width"),
                 readNumber<int>(j, "height")};
}

// Top-level fields describe the best read, and candidates repeats every text of topNPlates in
// order. vehicle_region is written even when has_vehicle_box is false.
Json plateJson(const OvraPlateResult& p, bool include_images) {
  Json j;
  j["plate"] = p.bestPlate.characters;
  j["confidence"] = floatJson(p.bestPlate.overall_confidence);
  j["matches_template"] = p.bestPlate.matches_template;
  j["plate_index"] = p.plate_index;
  j["region"] = p.region;
  j["region_confidence"] = p.regionConfidence;
  j["country"] = p.country;
  Json pts = Json::array();
  // Corners are written in the order held in plate_points.
  for (const OvraCoordinate& c : p.plate_points) pts.push_back(Json{{"x", c.x}, {"y", c.y}});
  j["coordinates"] = pts;
  j["has_vehicle_box"] = p.has_vehicle_box;
  j["vehicle_region"] = boxJson(p.vehicle_box);
  Json cands = Json::array();
  for (const OvraPlate& c : p.topNPlates)
    cands.push_back(Json{{"plate", c.characters},
                         {"confidence", floatJson(c.overall_confidence)},
                         {"matches_template", c.matches_template}});
  j["candidates"] = cands;
  j["processing_time_ms"] = floatJson(p.processing_time_ms);
  j["requested_topn"] = p.requested_topn;
  j["plate_token"] = p.plate_token;
  // The crop goes out as Base64 text only when asked for and present, which is why plateFromJson
  // treats this key as optional.
  if (include_images && !p.plate_crop_jpeg.empty())
    j["plate_crop_jpeg"] = engine::base64Encode(p.plate_crop_jpeg.data(), p.plate_crop_jpeg.size());
  return j;
}

// Every key plateJson writes is required except plate_crop_jpeg. Any missing or mistyped field
// throws, so no partly filled result is returned.
OvraPlateResult plateFromJson(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("a plate is not a JSON object");
  OvraPlateResult p;
  p.bestPlate.characters = readString(j, "plate");
  p.bestPlate.overall_confidence = readFloat(j, "confidence");
  p.bestPlate.matches_template = readBool(j, "matches_template");
  p.plate_index = readNumber<int>(j, "plate_index");
  p.region = readString(j, "region");
  p.regionConfidence = readNumber<int>(j, "region_confidence");
  p.country = readString(j, "country");
  const Json& pts = readArray(j, "coordinates");
  // Exactly four corners, matching the fixed size of plate_points.
  if (pts.size() != 4) throw std::runtime_error("a plate needs four coordinates");
  for (size_t i = 0; i < 4; ++i) {
    if (!pts[i].is_object()) throw std::runtime_error("a coordinate is not an object");
    p.plate_points[i] = {readNumber<int>(pts[i], "x"), readNumber<int>(pts[i], "y")};
  }
  p.has_vehicle_box = readBool(j, "has_vehicle_box");
  p.vehicle_box = readBox(j.at("vehicle_region"));
  for (const Json& c : readArray(j, "candidates")) {
    if (!c.is_object()) throw std::runtime_error("a candidate is not an object");
    // Candidates keep their written order. bestPlate comes from the top-level fields, not from the
    // first candidate.
    p.topNPlates.push_back({readString(c, "plate"), readFloat(c, "confidence"), readBool(c, "matches_template")});
  }
  p.processing_time_ms = readFloat(j, "processing_time_ms");
  p.requested_topn = readNumber<int>(j, "requested_topn");
  p.plate_token = readString(j, "plate_token");
  if (j.contains("plate_crop_jpeg") &&
      !engine::base64Decode(readString(j, "plate_crop_jpeg"), p.plate_crop_jpeg))
    throw std::runtime_error("\"plate_crop_jpeg\" is not Base64");
  return p;
}

// data_type and version label the object; resultsFromJson checks only data_type.
Json resultsJson(const OvraResults& r, bool include_images) {
  Json j;
  j["data_type"] = "ovra_results";
  j["version"] = 1;
  j["epoch_time"] = r.epoch_time;
  j["frame_number"] = r.frame_number;
  j["img_width"] = r.img_width;
  j["img_height"] = r.img_height;
  j["processing_time_ms"] = floatJson(r.total_processing_time_ms);
  j["uuid"] = r.uuid;
  j["is_vehicle_only"] = r.is_vehicle_only;
  j["json_note"] = r.json_note;
  Json rois = Json::array(), vehicles = Json::array(), sigs = Json::array(), plates = Json::array();
  for (const OvraBox& b : r.regions_of_interest) rois.push_back(boxJson(b));
  for (const OvraBox& b : r.vehicle_regions) vehicles.push_back(boxJson(b));
  // Each signature becomes one Base64 string.
  for (const VehicleSignatureData& s : r.vehicle_signatures) sigs.push_back(s.get_signature_string());
  for (const OvraPlateResult& p : r.plates) plates.push_back(plateJson(p, include_images));
  j["regions_of_interest"] = rois;
  j["vehicle_regions"] = vehicles;
  j["vehicle_signatures"] = sigs;
  j["results"] = plates;
  return j;
}

OvraResults resultsFromJson(const Json& j) {
  // contains is tested before at, so a missing data_type gets this message rather than a key
  // error.
  if (!j.is_object() || !j.contains("data_type") || j.at("data_type") != "ovra_results")
    throw std::runtime_error("not an engine results object");
  OvraResults r;
  // Times and frame numbers are read as 64-bit integers and the image size as 32-bit, each
  // range-checked.
  r.epoch_time = readNumber<int64_t>(j, "epoch_time");
  r.frame_number = readNumber<int64_t>(j, "frame_number");
  r.img_width = readNumber<int32_t>(j, "img_width");
  r.img_height = readNumber<int32_t>(j, "img_height");
  r.total_processing_time_ms = readFloat(j, "processing_time_ms");
  r.uuid = readString(j, "uuid");
  r.is_vehicle_only = readBool(j, "is_vehicle_only");
  r.json_note = readString(j, "json_note");
  for (const Json& b : readArray(j, "regions_of_interest")) r.regions_of_interest.push_back(readBox(b));
  for (const Json& b : readArray(j, "vehicle_regions")) r.vehicle_regions.push_back(readBox(b));
  for (const Json& s : readArray(j, "vehicle_signatures")) {
    if (!s.is_string()) throw std::runtime_error("a vehicle signature is not a string");
    // A malformed signature string does not throw; from_signature_string gives an empty
    // descriptor.
    r.vehicle_signatures.push_back(VehicleSignatureData::from_signature_string(s.get<std::string>()));
  }
  for (const Json& p : readArray(j, "results")) r.plates.push_back(plateFromJson(p));
  return r;
}

// Texts from callers may hold invalid UTF-8: replaced, never thrown over.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Parse errors and type errors of the JSON library become std::runtime_error.
template <typename F>
auto guarded(F f) -> decltype(f()) {
  // Only the library's exceptions are translated. std::runtime_error from the read helpers passes
  // through unchanged.
  try {
    return f();
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("engine JSON: ") + e.what());
  }
}

}  // namespace

// No guard is needed here: dump uses the replace handler, so invalid UTF-8 in caller texts does
// not throw.
std::string OvraPlateResult::toJson(bool include_images) const { return dump(plateJson(*this, include_images)); }

OvraPlateResult OvraPlateResult::fromJson(const std::string& json) {
  // Parse errors, missing keys and wrong types all reach the caller as std::runtime_error.
  return guarded([&] { return plateFromJson(Json::parse(json)); });
}

std::string OvraResults::toJson(bool include_images) const { return dump(resultsJson(*this, include_images)); }

// Always includes the plate crops.
std::string Ovra::toJson(const OvraResults& results) { return results.toJson(true); }

// A JSON array holding one results object per entry, in order, crops included.
std::string Ovra::toJson(const std::vector<OvraResults>& results) {
  Json a = Json::array();
  for (const OvraResults& r : results) a.push_back(resultsJson(r, true));
  return dump(a);
}

// Expects a single results object, not the array form written by the vector overload.
OvraResults Ovra::fromJson(const std::string& json) {
  return guarded([&] { return resultsFromJson(Json::parse(json)); });
}

// Writes each float's bit pattern as four bytes, lowest first whatever the host byte order, then
// Base64-encodes them. 72 floats give 288 bytes and 384 characters. An empty descriptor gives an
// empty string.
std::string VehicleSignatureData::get_signature_string() const {
  if (descriptor.empty()) return "";
  std::vector<unsigned char> bytes(descriptor.size() * 4);
  for (size_t i = 0; i < descriptor.size(); ++i) {
    uint32_t u;
    std::memcpy(&u, &descriptor[i], 4);
    for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<unsigned char>(u >> (8 * k));
  }
  return engine::base64Encode(bytes.data(), bytes.size());
}

// Reverses get_signature_string. Invalid Base64 or a byte count that is not a multiple of four
// yields an empty descriptor instead of an error, as does an empty string.
VehicleSignatureData VehicleSignatureData::from_signature_string(const std::string& text) {
  VehicleSignatureData sig;
  std::vector<unsigned char> bytes;
  if (!engine::base64Decode(text, bytes) || bytes.size() % 4 != 0) return sig;
  sig.descriptor.resize(bytes.size() / 4);
  for (size_t i = 0; i < sig.descriptor.size(); ++i) {
    uint32_t u = 0;
    for (int k = 0; k < 4; ++k) u |= static_cast<uint32_t>(bytes[i * 4 + k]) << (8 * k);
    std::memcpy(&sig.descriptor[i], &u, 4);
  }
  return sig;
}

// One key per entry of results.lists in index order, each an array of name and confidence objects;
// detect fills the list written under "color".
std::string VehicleClassifier::toJson(const VehicleResults& results) {
  static const char* const kKeys[VehicleResults::kLists] = {"color", "make", "model", "body_type",
                                                            "year", "orientation", "license_class", "reserved"};
  Json j;
  for (int i = 0; i < VehicleResults::kLists; ++i) {
    Json list = Json::array();
    for (const VehicleAttribute& a : results.lists[i])
      list.push_back(Json{{"name", a.name}, {"confidence", floatJson(a.confidence)}});
    j[kKeys[i]] = list;
  }
  return dump(j);
}

}  // namespace ovra
