#include <ovrastream/group_result.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include <ovrasupport/cjson.h>
#include <ovrasupport/ovrasupport.h>

namespace ovra {

namespace {

void add_path(cJSON* parent, const char* key, const std::vector<OvraPathEntry>& path,
              int64_t epoch_start, int64_t frame_start) {
  cJSON* array = cJSON_CreateArray();
  for (const OvraPathEntry& e : path) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "x", e.x);
    cJSON_AddNumberToObject(item, "y", e.y);
    cJSON_AddNumberToObject(item, "w", e.w);
    cJSON_AddNumberToObject(item, "h", e.h);
    cJSON_AddNumberToObject(item, "t", static_cast<double>(e.t - epoch_start));
    cJSON_AddNumberToObject(item, "f", static_cast<double>(e.f - frame_start));
    cJSON_AddItemToArray(array, item);
  }
  cJSON_AddItemToObject(parent, key, array);
}

void add_base64(cJSON* parent, const char* key, const std::vector<uint8_t>& bytes) {
  size_t length = 0;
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
    cJSON_AddItemToObject(parent, key, parsed);
  }
}

}  // namespace

OvraGroupResult::OvraGroupResult() : agent_type("ovrad") {}

OvraGroupResult::~OvraGroupResult() = default;

void OvraGroupResult::add_uuid(std::string uuid, int plate_index) {
  uuids.push_back(std::move(uuid));
  plate_indexes.push_back(plate_index);
}

std::string OvraGroupResult::toJson(bool include_vehicle_and_overview_jpeg, bool include_plate_jpeg,
                                    bool strip_identifying_information) const {
  cJSON* root = cJSON_CreateObject();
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
  cJSON_AddStringToObject(root, "strip_identifying_information",
                          strip_identifying_information ? "true" : "false");

  cJSON* uuid_array = cJSON_CreateArray();
  for (const std::string& u : uuids) {
    cJSON_AddItemToArray(uuid_array, cJSON_CreateString(u.c_str()));
  }
  cJSON_AddItemToObject(root, "uuids", uuid_array);
  add_path(root, "vehicle_path", vehicle_path, epoch_start, frame_start);

  if (has_plates) {
    std::vector<int> indexes(plate_indexes.begin(), plate_indexes.end());
    cJSON_AddItemToObject(root, "plate_indexes",
                          cJSON_CreateIntArray(indexes.data(), static_cast<int>(indexes.size())));
    cJSON* candidate_array = cJSON_CreateArray();
    for (const OvraPlate& c : candidates) {
      cJSON* item = cJSON_CreateObject();
      cJSON_AddStringToObject(item, "plate", c.characters.c_str());
      cJSON_AddNumberToObject(item, "confidence", static_cast<double>(c.overall_confidence));
      cJSON_AddNumberToObject(item, "matches_template", c.matches_template ? 1 : 0);
      cJSON_AddItemToArray(candidate_array, item);
    }
    cJSON_AddItemToObject(root, "candidates", candidate_array);
    add_parsed(root, "best_plate", best_plate.toJson(include_vehicle_and_overview_jpeg));
    cJSON_AddNumberToObject(root, "best_confidence", static_cast<double>(best_confidence));
    cJSON_AddStringToObject(root, "best_plate_number", best_plate_number.c_str());
    cJSON_AddStringToObject(root, "best_region", best_region.c_str());
    cJSON_AddNumberToObject(root, "best_region_confidence",
                            static_cast<double>(best_region_confidence));
    cJSON_AddBoolToObject(root, "matches_template", matches_template ? 1 : 0);
    add_path(root, "plate_path", plate_path, epoch_start, frame_start);
  }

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
  std::string out = printed != nullptr ? printed : "";
  std::free(printed);
  cJSON_Delete(root);
  return out;
}

OvraGroupResult OvraGroupResult::fromJson(std::string text) {
  using nlohmann::json;
  const json doc = json::parse(text);
  OvraGroupResult r;

  r.epoch_start = doc.at("epoch_start").get<int64_t>();
  r.epoch_end = doc.at("epoch_end").get<int64_t>();
  r.frame_start = doc.at("frame_start").get<int64_t>();
  r.frame_end = doc.at("frame_end").get<int64_t>();
  r.best_image_width = doc.at("best_image_width").get<int32_t>();
  r.best_image_height = doc.at("best_image_height").get<int32_t>();
  r.matches_template = doc.at("matches_template").get<bool>();
  r.best_plate = OvraPlateResult::fromJson(doc.at("best_plate").dump());
  r.best_confidence = doc.at("best_confidence").get<float>();
  r.best_uuid = doc.at("best_uuid").get<std::string>();
  r.best_plate_number = doc.at("best_plate_number").get<std::string>();
  r.best_region = doc.at("best_region").get<std::string>();
  r.best_region_confidence = doc.at("best_region_confidence").get<float>();
  r.travel_direction = doc.at("travel_direction").get<float>();
  r.is_parked = doc.at("is_parked").get<bool>();
  r.country = doc.at("country").get<std::string>();
  r.agent_type = doc.at("agent_type").get<std::string>();

  // Optional blocks: a missing key ends its block, keeping what was read before it.
  if (doc.contains("gps_latitude")) {
    r.gps_latitude = doc.at("gps_latitude").get<float>();
    if (doc.contains("gps_longitude")) {
      r.gps_longitude = doc.at("gps_longitude").get<float>();
    }
  }
  if (doc.contains("company_id")) {
    r.company_id = doc.at("company_id").get<std::string>();
    if (doc.contains("camera_id")) {
      r.camera_id = doc.at("camera_id").get<int64_t>();
      if (doc.contains("agent_uid")) {
        r.agent_uid = doc.at("agent_uid").get<std::string>();
      }
    }
  }
  if (doc.contains("user_data")) {
    r.user_data = doc.at("user_data").get<std::string>();
  }

  r.plate_indexes = doc.at("plate_indexes").get<std::vector<int32_t>>();
  r.uuids = doc.at("uuids").get<std::vector<std::string>>();

  for (const json& element : doc.at("candidates")) {
    // A mutable copy: a missing key reads as null, which every conversion below
    // refuses with a type error, as it does an element that is not an object.
    json item = element;
    OvraPlate candidate;
    candidate.characters = item["plate"].get<std::string>();
    candidate.overall_confidence = item["confidence"].get<float>();
    const json& flag = item["matches_template"];
    candidate.matches_template = flag.is_boolean() ? flag.get<bool>() : flag.get<double>() != 0.0;
    r.candidates.push_back(candidate);
  }
  return r;
}

}  // namespace ovra
