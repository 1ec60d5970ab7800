/*
 * Converts a grouped recognition result to and from JSON text. toJson builds a cJSON tree field by
 * field, writes each path entry's time and frame number relative to the group's start, and embeds
 * the plate and vehicle objects by parsing the JSON text their own serialisers return; the tree is
 * then printed unformatted and freed. fromJson parses with nlohmann::json, reads required keys
 * with at(), which throws when a key is absent, and passes its integer and float fields through
 * the range-checked helpers, so a malformed document ends in an exception rather than a truncated
 * value.
 */
#include <ovrastream/group_result.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include <ovrasupport/cjson.h>
#include <ovrasupport/ovrasupport.h>

namespace ovra {

namespace {

using nlohmann::json;

// Numbers from outside text are checked for type and range before conversion: the JSON
// library converts a value outside the target type's range with undefined behaviour.
// Failures throw the library's own type_error (302) and out_of_range (406).
template <typename T>
T integer_of(const json& v, const char* key) {
  // The bounds of the target type; for T = int32_t they are -2147483648 and 2147483647.
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  // Unsigned is tested first because the library also reports unsigned values as integers; a
  // parsed 3000000000 lands here and, for int32_t, fails the bound and falls through to the
  // out_of_range throw at the end.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(hi)) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i >= static_cast<int64_t>(lo) && i <= static_cast<int64_t>(hi)) return static_cast<T>(i);
  } else if (v.is_number_float()) {
    // Whole part kept, as the library's conversion does within range; hi + 1 is a power
    // of two and exact as a double.
    const double d = v.get<double>();
    // Example for int32_t: 2147483647.9 passes (below 2147483648.0) and truncates to 2147483647,
    // -2147483648.9 passes and truncates toward zero to -2147483648, and NaN or an infinity fails
    // isfinite.
    if (std::isfinite(d) && d > static_cast<double>(lo) - 1.0 && d < static_cast<double>(hi) + 1.0) {
      return static_cast<T>(d);
    }
  } else {
    // Strings, booleans, null, arrays and objects end here as a type error naming the key and the
    // actual type.
    throw json::type_error::create(302, std::string("\"") + key + "\" must be a number, but is " +
                                            v.type_name(), &v);
  }
  // Reached only by a number its branch found out of range; the message carries the value as JSON
  // text.
  throw json::out_of_range::create(406, std::string("\"") + key + "\" is out of range: " + v.dump(), &v);
}

float float_of(const json& v, const char* key) {
  if (!v.is_number()) {
    throw json::type_error::create(302, std::string("\"") + key + "\" must be a number, but is " +
                                            v.type_name(), &v);
  }
  const double d = v.get<double>();
  // The negated <= also refuses NaN, which compares false, along with magnitudes above the largest
  // float; integer values are read as double first.
  if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    throw json::out_of_range::create(406, std::string("\"") + key + "\" is out of range: " + v.dump(), &v);
  }
  return static_cast<float>(d);
}

template <typename T>
T integer_at(const json& doc, const char* key) {
  // at() throws the library's out_of_range when the key is absent, before any type check runs.
  return integer_of<T>(doc.at(key), key);
}

float float_at(const json& doc, const char* key) { return float_of(doc.at(key), key); }

void add_path(cJSON* parent, const char* key, const std::vector<OvraPathEntry>& path,
              int64_t epoch_start, int64_t frame_start) {
  cJSON* array = cJSON_CreateArray();
  for (const OvraPathEntry& e : path) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "x", e.x);
    cJSON_AddNumberToObject(item, "y", e.y);
    cJSON_AddNumberToObject(item, "w", e.w);
    cJSON_AddNumberToObject(item, "h", e.h);
    // Offsets from the group's start: t = 1000500 with epoch_start 1000000 is written as 500.
    cJSON_AddNumberToObject(item, "t", static_cast<double>(e.t - epoch_start));
    cJSON_AddNumberToObject(item, "f", static_cast<double>(e.f - frame_start));
    cJSON_AddItemToArray(array, item);
  }
  // The array now belongs to parent and is freed with it.
  cJSON_AddItemToObject(parent, key, array);
}

void add_base64(cJSON* parent, const char* key, const std::vector<uint8_t>& bytes) {
  size_t length = 0;
  // The encoder returns a C allocation, freed once cJSON has copied the string; a null result
  // leaves the key out.
  char* text = base64_c_encode(bytes.data(), bytes.size(), &length);
  if (text != nullptr) {
    cJSON_AddStringToObject(parent, key, text);
    std::free(text);
  }
}

// Embeds a JSON object written by the engine; left out when the text is not JSON.
void add_parsed(cJSON* parent, const char* key, const std::string& text) {
  cJSON* parsed = cJSON_Parse(text.c_str());
  if (parsed != nullptr) {
    // On success the parsed tree belongs to parent; on failure nothing is added.
    cJSON_AddItemToObject(parent, key, parsed);
  }
}

}  // namespace

// fromJson overwrites this default with the document's agent_type.
OvraGroupResult::OvraGroupResult() : agent_type("ovrad") {}

OvraGroupResult::~OvraGroupResult() = default;

void OvraGroupResult::add_uuid(std::string uuid, int plate_index) {
  // The two vectors grow together, so position i of one pairs with position i of the other.
  uuids.push_back(std::move(uuid));
  plate_indexes.push_back(plate_index);
}

std::string OvraGroupResult::toJson(bool include_vehicle_and_overview_jpeg, bool include_plate_jpeg,
                                    bool strip_identifying_information) const {
  cJSON* root = cJSON_CreateObject();
  // A group without plates is labelled as a vehicle and gets none of the plate keys below.
  cJSON_AddStringToObject(root, "data_type", has_plates ? "ovra_group" : "vehicle");
  cJSON_AddNumberToObject(root, "version", 3);
  cJSON_AddNumberToObject(root, "epoch_start", static_cast<double>(epoch_start));
  cJSON_AddNumberToObject(root, "epoch_end", static_cast<double>(epoch_end));
  cJSON_AddNumberToObject(root, "frame_start", static_cast<double>(frame_start));
  cJSON_AddNumberToObject(root, "frame_end", static_cast<double>(frame_end));
  if (!company_id.empty()) {
    cJSON_AddStringToObject(root, "company_id", company_id.c_str());
  }
  cJSON_AddStringToObject(root, "agent_uid", agent_uid.c_str());
  cJSON_AddStringToObject(root, "agent_version", Ovra::getVersion().c_str());
  cJSON_AddStringToObject(root, "agent_type", agent_type.c_str());
  cJSON_AddNumberToObject(root, "camera_id", static_cast<double>(camera_id));
  if (!user_data.empty()) {
    cJSON_AddStringToObject(root, "user_data", user_data.c_str());
  }
  // NaN compares unequal to 0, so an undefined position is written too.
  if (gps_latitude != 0.0f || gps_longitude != 0.0f) {
    cJSON_AddNumberToObject(root, "gps_latitude", static_cast<double>(gps_latitude));
    cJSON_AddNumberToObject(root, "gps_longitude", static_cast<double>(gps_longitude));
  }
  cJSON_AddStringToObject(root, "country", country.c_str());
  // Written as the string "true" or "false", not as a JSON boolean.
  cJSON_AddStringToObject(root, "strip_identifying_information",
                          strip_identifying_information ? "true" : "false");

  cJSON* uuid_array = cJSON_CreateArray();
  for (const std::string& u : uuids) {
    cJSON_AddItemToArray(uuid_array, cJSON_CreateString(u.c_str()));
  }
  cJSON_AddItemToObject(root, "uuids", uuid_array);
  add_path(root, "vehicle_path", vehicle_path, epoch_start, frame_start);

  if (has_plates) {
    // Copied into a vector<int> because cJSON_CreateIntArray takes a contiguous int array and its
    // count.
    std::vector<int> indexes(plate_indexes.begin(), plate_indexes.end());
    cJSON_AddItemToObject(root, "plate_indexes",
                          cJSON_CreateIntArray(indexes.data(), static_cast<int>(indexes.size())));
    cJSON* candidate_array = cJSON_CreateArray();
    for (const OvraPlate& c : candidates) {
      cJSON* item = cJSON_CreateObject();
      cJSON_AddStringToObject(item, "plate", c.characters.c_str());
      cJSON_AddNumberToObject(item, "confidence", static_cast<double>(c.overall_confidence));
      // A candidate's flag is written as 1 or 0, while the group's matches_template below is a
      // JSON boolean; fromJson accepts both forms for candidates.
      cJSON_AddNumberToObject(item, "matches_template", c.matches_template ? 1 : 0);
      cJSON_AddItemToArray(candidate_array, item);
    }
    cJSON_AddItemToObject(root, "candidates", candidate_array);
    // The plate serialiser returns text, which is parsed back into a node; if that text is not
    // valid JSON the key is omitted.
    add_parsed(root, "best_plate", best_plate.toJson(include_vehicle_and_overview_jpeg));
    cJSON_AddNumberToObject(root, "best_confidence", static_cast<double>(best_confidence));
    cJSON_AddStringToObject(root, "best_plate_number", best_plate_number.c_str());
    cJSON_AddStringToObject(root, "best_region", best_region.c_str());
    cJSON_AddNumberToObject(root, "best_region_confidence",
                            static_cast<double>(best_region_confidence));
    cJSON_AddBoolToObject(root, "matches_template", matches_template ? 1 : 0);
    add_path(root, "plate_path", plate_path, epoch_start, frame_start);
  }

  // Images are embedded only when requested and non-empty; the vehicle crop and the overview share
  // one flag.
  if (include_vehicle_and_overview_jpeg && !vehicle_crop_jpeg.empty()) {
    add_base64(root, "vehicle_crop_jpeg", vehicle_crop_jpeg);
  }
  if (include_plate_jpeg && !best_plate_jpeg.empty()) {
    add_base64(root, "best_plate_jpeg", best_plate_jpeg);
  }
  if (include_vehicle_and_overview_jpeg && !overview_jpeg.empty()) {
    add_base64(root, "overview_jpeg", overview_jpeg);
  }

  cJSON_AddStringToObject(root, "best_uuid", best_uuid.c_str());
  cJSON_AddNumberToObject(root, "best_uuid_epoch_ms", static_cast<double>(best_uuid_epoch_ms));
  cJSON_AddNumberToObject(root, "best_image_width", best_image_width);
  cJSON_AddNumberToObject(root, "best_image_height", best_image_height);
  cJSON_AddNumberToObject(root, "travel_direction", static_cast<double>(travel_direction));
  cJSON_AddBoolToObject(root, "is_parked", is_parked ? 1 : 0);
  cJSON_AddBoolToObject(root, "is_preview", is_preview ? 1 : 0);
  cJSON_AddStringToObject(root, "vehicle_signature", vehicle_signature.c_str());
  if (!vehicle.lists[3].empty()) {
    add_parsed(root, "vehicle", VehicleClassifier::toJson(vehicle));
  }

  char* printed = cJSON_PrintUnformatted(root);
  // A failed print yields an empty string; cJSON_Delete then frees the whole tree with every child
  // added to it.
  std::string out = printed != nullptr ? printed : "";
  std::free(printed);
  cJSON_Delete(root);
  return out;
}

OvraGroupResult OvraGroupResult::fromJson(std::string text) {
  // parse throws on invalid text; nothing is caught here, so every failure reaches the caller.
  const json doc = json::parse(text);
  OvraGroupResult r;

  // These keys are required and a missing or out-of-range one throws with no partial result;
  // best_plate, plate_indexes and candidates are among them, keys that toJson writes only when
  // has_plates is set.
  r.epoch_start = integer_at<int64_t>(doc, "epoch_start");
  r.epoch_end = integer_at<int64_t>(doc, "epoch_end");
  r.frame_start = integer_at<int64_t>(doc, "frame_start");
  r.frame_end = integer_at<int64_t>(doc, "frame_end");
  r.best_image_width = integer_at<int32_t>(doc, "best_image_width");
  r.best_image_height = integer_at<int32_t>(doc, "best_image_height");
  r.matches_template = doc.at("matches_template").get<bool>();
  // The nested object is dumped back to text and handed to the plate result's own parser.
  r.best_plate = OvraPlateResult::fromJson(doc.at("best_plate").dump());
  r.best_confidence = float_at(doc, "best_confidence");
  r.best_uuid = doc.at("best_uuid").get<std::string>();
  r.best_plate_number = doc.at("best_plate_number").get<std::string>();
  r.best_region = doc.at("best_region").get<std::string>();
  r.best_region_confidence = float_at(doc, "best_region_confidence");
  r.travel_direction = float_at(doc, "travel_direction");
  r.is_parked = doc.at("is_parked").get<bool>();
  r.country = doc.at("country").get<std::string>();
  r.agent_type = doc.at("agent_type").get<std::string>();

  // Optional blocks: a missing key ends its block, keeping what was read before it.
  if (doc.contains("gps_latitude")) {
    r.gps_latitude = float_at(doc, "gps_latitude");
    if (doc.contains("gps_longitude")) {
      r.gps_longitude = float_at(doc, "gps_longitude");
    }
  }
  if (doc.contains("company_id")) {
    r.company_id = doc.at("company_id").get<std::string>();
    // camera_id is read only inside the company_id block and agent_uid only inside camera_id's, so
    // a document with camera_id but no company_id leaves r.camera_id at its default.
    if (doc.contains("camera_id")) {
      r.camera_id = integer_at<int64_t>(doc, "camera_id");
      if (doc.contains("agent_uid")) {
        r.agent_uid = doc.at("agent_uid").get<std::string>();
      }
    }
  }
  if (doc.contains("user_data")) {
    r.user_data = doc.at("user_data").get<std::string>();
  }

  const json& indexes = doc.at("plate_indexes");
  // Checked first because the library also iterates a value that is not an array; each element
  // must then fit int32_t.
  if (!indexes.is_array()) {
    throw json::type_error::create(302, std::string("\"plate_indexes\" must be an array, but is ") +
                                            indexes.type_name(), &indexes);
  }
  for (const json& index : indexes) {
    r.plate_indexes.push_back(integer_of<int32_t>(index, "plate_indexes"));
  }
  // get throws a type error unless uuids is an array of strings.
  r.uuids = doc.at("uuids").get<std::vector<std::string>>();

  for (const json& element : doc.at("candidates")) {
    // A mutable copy: a missing key reads as null, which every conversion below
    // refuses with a type error, as it does an element that is not an object.
    json item = element;
    OvraPlate candidate;
    candidate.characters = item["plate"].get<std::string>();
    candidate.overall_confidence = float_of(item["confidence"], "confidence");
    const json& flag = item["matches_template"];
    // A boolean is taken as is; otherwise get<double> refuses anything that is not a number, and
    // any non-zero number, such as the 1 that toJson writes, reads as true.
    candidate.matches_template = flag.is_boolean() ? flag.get<bool>() : flag.get<double>() != 0.0;
    r.candidates.push_back(candidate);
  }
  return r;
}

}  // namespace ovra
