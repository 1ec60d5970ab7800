// One finished plate group or tracked vehicle, and its text form, the group JSON.
// The member order and types are part of the library's exported interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kestrova/ovra.h>

namespace ovra {

// One box of a plate or vehicle path: pixels of the (possibly resized) best image,
// the read's capture time and frame number.
struct OvraPathEntry {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  int64_t t = 0;
  int64_t f = 0;
};

class OvraGroupResult {
public:
  OvraGroupResult();
  OvraGroupResult(const OvraGroupResult&) = default;
  OvraGroupResult& operator=(const OvraGroupResult&) = default;
  virtual ~OvraGroupResult();

  int64_t epoch_start = 0;
  int64_t epoch_end = 0;
  int64_t frame_start = 0;
  int64_t frame_end = 0;
  int32_t best_image_width = 0;
  int32_t best_image_height = 0;
  std::vector<std::string> uuids;
  std::vector<int32_t> plate_indexes;        // parallel to uuids
  std::string country;
  bool has_plates = false;                   // plate group; false for a vehicle-only group
  OvraPlateResult best_plate;
  std::vector<OvraPlate> candidates;         // voted texts, highest score first
  float best_confidence = 0.0f;
  std::vector<uint8_t> best_plate_jpeg;      // whole frame of the best read
  std::vector<uint8_t> vehicle_crop_jpeg;
  std::vector<uint8_t> overview_jpeg;
  std::string best_uuid;
  int64_t best_uuid_epoch_ms = 0;
  std::string best_plate_number;
  std::string best_region;
  float best_region_confidence = 0.0f;
  bool matches_template = false;
  float travel_direction = 0.0f;             // degrees clockwise from image-up
  bool is_parked = false;
  VehicleResults vehicle;
  std::string vehicle_signature;
  std::vector<OvraPathEntry> vehicle_path;
  std::vector<OvraPathEntry> plate_path;
  std::string agent_type;
  std::string company_id;
  std::string agent_uid;
  float gps_latitude = 0.0f;
  float gps_longitude = 0.0f;
  std::string user_data;
  int64_t camera_id = -1;
  bool is_preview = false;

  void add_uuid(std::string uuid, int plate_index);

  // Compact group JSON. The images are Base64 and only written when their flag is set;
  // the strip flag is only reported ("true"/"false"), it removes nothing.
  std::string toJson(bool include_vehicle_and_overview_jpeg, bool include_plate_jpeg,
                     bool strip_identifying_information) const;

  // Reads a group JSON text. Throws the JSON reader's errors (nlohmann::json::exception
  // subclasses) on malformed text, wrong types or missing required keys. `has_plates`,
  // the images, the paths and the vehicle fields are not read back.
  static OvraGroupResult fromJson(std::string json);
};

}  // namespace ovra
