// Group JSON: exact key order and conditional keys, Base64 images only when flagged, and
// reading a group back with fromJson.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ovrastream/group_result.h>

namespace {

using ovra::OvraGroupResult;
using ordered = nlohmann::ordered_json;

// A vehicle-only group as the tracker hands it out.
OvraGroupResult vehicle_group() {
  OvraGroupResult g;
  // Paths, times and frames are given as absolute values here; the expected JSON shows them
  // relative to epoch_start and frame_start.
  g.epoch_start = 1000;
  g.epoch_end = 1500;
  g.frame_start = 10;
  g.frame_end = 14;
  g.agent_uid = "a1";
  g.camera_id = 7;
  g.country = "us";
  // add_uuid appends to uuids and plate_indexes together, so this group holds uuids u1, u2 with
  // indexes 0, 0.
  g.add_uuid("u1", 0);
  g.add_uuid("u2", 0);
  g.vehicle_path.push_back({1, 2, 3, 4, 1400, 13});
  g.best_uuid = "u2";
  g.best_uuid_epoch_ms = 1400;
  g.best_image_width = 640;
  g.best_image_height = 480;
  g.travel_direction = 90.0f;
  return g;
}

ovra::OvraPlate candidate(const char* text, float confidence, bool matches) {
  ovra::OvraPlate p;
  p.characters = text;
  p.overall_confidence = confidence;
  p.matches_template = matches;
  return p;
}

// A plate group with every optional key filled.
OvraGroupResult plate_group() {
  OvraGroupResult g = vehicle_group();
  // has_plates switches the plate keys on in the written JSON.
  g.has_plates = true;
  g.company_id = "c1";
  g.user_data = "gate 2";
  // Latitude 0 with a non-zero longitude shows that both location keys are still written.
  g.gps_latitude = 0.0f;
  g.gps_longitude = 12.5f;
  // Replaces the indexes that add_uuid stored, so the written plate_indexes read [2,0].
  g.plate_indexes = {2, 0};
  g.candidates = {candidate("ABC123", 90.5f, true), candidate("ABC128", 74.25f, false)};
  g.best_plate.country = "us";
  g.best_plate.bestPlate = candidate("ABC123", 91.5f, true);
  g.best_plate.topNPlates = g.candidates;
  g.best_plate.plate_points[1] = {100, 0};
  g.best_plate.plate_points[2] = {100, 40};
  g.best_plate.plate_points[3] = {0, 40};
  g.best_confidence = 91.5f;
  g.best_plate_number = "ABC123";
  g.best_region = "ca";
  g.best_region_confidence = 50.0f;
  g.matches_template = true;
  g.plate_path.push_back({5, 6, 7, 8, 1100, 11});
  // Three-byte images keep their Base64 text in the expected JSON short.
  g.vehicle_crop_jpeg = {1, 2, 3};
  g.best_plate_jpeg = {4, 5, 6};
  g.overview_jpeg = {7, 8, 9};
  g.vehicle_signature = "sig";
  return g;
}

// The engine's plate JSON as cJSON prints it after embedding.
std::string embedded(const std::string& engine_json) {
  // The best plate's JSON is parsed and reprinted without whitespace by cJSON, the form it takes
  // when embedded in the group, so the expected text does not depend on the engine's own spacing.
  cJSON* parsed = cJSON_Parse(engine_json.c_str());
  char* printed = cJSON_PrintUnformatted(parsed);
  std::string out = printed;
  std::free(printed);
  cJSON_Delete(parsed);
  return out;
}

std::vector<std::string> keys_of(const std::string& json) {
  std::vector<std::string> keys;
  // ordered_json keeps keys in document order, so the list shows the writer's order rather than a
  // sorted one.
  const ordered doc = ordered::parse(json);
  for (const auto& item : doc.items()) keys.push_back(item.key());
  return keys;
}

TEST(GroupJson, VehicleGroupIsWrittenExactly) {
  // A group without plates is typed vehicle and has no plate keys. company_id, user_data and
  // location are absent because this group never sets them. The path entry reads t 400 = 1400 −
  // 1000 and f 3 = 13 − 10.
  const std::string expected =
      "{\"data_type\":\"vehicle\",\"version\":3,\"epoch_start\":1000,\"epoch_end\":1500,"
      "\"frame_start\":10,\"frame_end\":14,\"agent_uid\":\"a1\",\"agent_version\":\"" +
      ovra::Ovra::getVersion() +
      "\",\"agent_type\":\"ovrad\",\"camera_id\":7,\"country\":\"us\","
      "\"strip_identifying_information\":\"false\",\"uuids\":[\"u1\",\"u2\"],"
      "\"vehicle_path\":[{\"x\":1,\"y\":2,\"w\":3,\"h\":4,\"t\":400,\"f\":3}],"
      "\"best_uuid\":\"u2\",\"best_uuid_epoch_ms\":1400,\"best_image_width\":640,"
      "\"best_image_height\":480,\"travel_direction\":90,\"is_parked\":false,"
      "\"is_preview\":false,\"vehicle_signature\":\"\"}";
  // Both image flags are on, but the group has no image bytes, so no image keys appear. The strip
  // flag is off, so it is written as "false".
  EXPECT_EQ(vehicle_group().toJson(true, true, false), expected);
}

TEST(GroupJson, PlateGroupIsWrittenExactly) {
  const OvraGroupResult g = plate_group();
  // The plate path entry reads t 100 = 1100 − 1000 and f 1 = 11 − 10. Candidates carry
  // matches_template as 1 or 0, while the top-level key is a boolean. Latitude 0 is written.
  const std::string expected =
      "{\"data_type\":\"ovra_group\",\"version\":3,\"epoch_start\":1000,\"epoch_end\":1500,"
      "\"frame_start\":10,\"frame_end\":14,\"company_id\":\"c1\",\"agent_uid\":\"a1\","
      "\"agent_version\":\"" + ovra::Ovra::getVersion() + "\",\"agent_type\":\"ovrad\","
      "\"camera_id\":7,\"user_data\":\"gate 2\",\"gps_latitude\":0,\"gps_longitude\":12.5,"
      "\"country\":\"us\",\"strip_identifying_information\":\"true\",\"uuids\":[\"u1\",\"u2\"],"
      "\"vehicle_path\":[{\"x\":1,\"y\":2,\"w\":3,\"h\":4,\"t\":400,\"f\":3}],"
      "\"plate_indexes\":[2,0],"
      "\"candidates\":[{\"plate\":\"ABC123\",\"confidence\":90.5,\"matches_template\":1},"
      "{\"plate\":\"ABC128\",\"confidence\":74.25,\"matches_template\":0}],"
      "\"best_plate\":" + embedded(g.best_plate.toJson(true)) + ","
      "\"best_confidence\":91.5,\"best_plate_number\":\"ABC123\",\"best_region\":\"ca\","
      "\"best_region_confidence\":50,\"matches_template\":true,"
      "\"plate_path\":[{\"x\":5,\"y\":6,\"w\":7,\"h\":8,\"t\":100,\"f\":1}],"
      "\"vehicle_crop_jpeg\":\"AQID\",\"best_plate_jpeg\":\"BAUG\",\"overview_jpeg\":\"BwgJ\","
      "\"best_uuid\":\"u2\",\"best_uuid_epoch_ms\":1400,\"best_image_width\":640,"
      "\"best_image_height\":480,\"travel_direction\":90,\"is_parked\":false,"
      "\"is_preview\":false,\"vehicle_signature\":\"sig\"}";
  // The third argument true writes the strip flag as the string "true".
  EXPECT_EQ(g.toJson(true, true, true), expected);
}

TEST(GroupJson, ConditionalKeys) {
  // Each case edits a fresh plate group, writes it with its two image flags and the strip flag
  // off, then checks which keys appear and which do not.
  struct Case {
    const char* name;
    void (*change)(OvraGroupResult&);
    bool vehicle_and_overview, plate_jpeg;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"empty ids and zero location", [](OvraGroupResult& g) {
         // Empty ids and a 0,0 location leave their keys out entirely.
         g.company_id.clear(); g.user_data.clear(); g.gps_latitude = 0; g.gps_longitude = 0; },
       false, false, {"camera_id", "agent_uid"},
       {"company_id", "user_data", "gps_latitude", "gps_longitude"}},
      {"unset location -1,-1 is written", [](OvraGroupResult& g) {
         // -1 is non-zero, so an unset location of -1,-1 is still written.
         g.gps_latitude = -1; g.gps_longitude = -1; },
       false, false, {"gps_latitude", "gps_longitude"}, {}},
      {"no images without flags", [](OvraGroupResult&) {}, false, false, {},
       {"vehicle_crop_jpeg", "best_plate_jpeg", "overview_jpeg"}},
      {"plate image flag only", [](OvraGroupResult&) {}, false, true, {"best_plate_jpeg"},
       {"vehicle_crop_jpeg", "overview_jpeg"}},
      {"vehicle flag with an empty overview", [](OvraGroupResult& g) { g.overview_jpeg.clear(); },
       true, false, {"vehicle_crop_jpeg"}, {"overview_jpeg", "best_plate_jpeg"}},
      {"flags set but no bytes", [](OvraGroupResult& g) {
         g.vehicle_crop_jpeg.clear(); g.best_plate_jpeg.clear(); g.overview_jpeg.clear(); },
       true, true, {}, {"vehicle_crop_jpeg", "best_plate_jpeg", "overview_jpeg"}},
      {"classifier lists without the fourth", [](OvraGroupResult& g) {
         // The vehicle key appears only when the fourth classifier list (index 3) has an entry;
         // filling the other lists alone does not add it.
         for (int i = 0; i < ovra::VehicleResults::kLists; ++i)
           if (i != 3) g.vehicle.lists[i].push_back({"x", 50.0f}); },
       false, false, {"vehicle_signature"}, {"vehicle"}},
      {"classifier fourth list", [](OvraGroupResult& g) {
         g.vehicle.lists[3].push_back({"sedan", 80.0f}); },
       false, false, {"vehicle"}, {}},
      {"vehicle-only group", [](OvraGroupResult& g) { g.has_plates = false; }, true, true,
       {"vehicle_path", "vehicle_crop_jpeg"},
       {"plate_indexes", "candidates", "best_plate", "best_confidence", "best_plate_number",
        "best_region", "best_region_confidence", "matches_template", "plate_path"}},
  };
  for (const Case& c : cases) {
    OvraGroupResult g = plate_group();
    c.change(g);
    const nlohmann::json doc = nlohmann::json::parse(g.toJson(c.vehicle_and_overview, c.plate_jpeg, false));
    for (const std::string& key : c.present) EXPECT_TRUE(doc.contains(key)) << c.name << ": " << key;
    for (const std::string& key : c.absent) EXPECT_FALSE(doc.contains(key)) << c.name << ": " << key;
  }
  // The location keys come both or neither, whichever of the two is non-zero.
  OvraGroupResult g = plate_group();
  g.gps_latitude = 12.5f;
  g.gps_longitude = 0.0f;
  const nlohmann::json doc = nlohmann::json::parse(g.toJson(false, false, false));
  EXPECT_EQ(doc.at("gps_latitude"), 12.5);
  EXPECT_EQ(doc.at("gps_longitude"), 0);
  // The strip flag only reports itself.
  OvraGroupResult plain = plate_group();
  // Swapping the written flag text for "false" must give exactly the output written with the flag
  // off, so the strip argument changes nothing else in this group.
  std::string stripped = plain.toJson(true, true, true);
  const std::string flag = "\"strip_identifying_information\":\"true\"";
  stripped.replace(stripped.find(flag), flag.size(), "\"strip_identifying_information\":\"false\"");
  EXPECT_EQ(stripped, plain.toJson(true, true, false));
}

TEST(GroupJson, KeyOrderOfAPlateGroupWithAVehicle) {
  OvraGroupResult g = plate_group();
  g.vehicle.lists[3].push_back({"sedan", 80.0f});
  const std::vector<std::string> expected = {
      "data_type", "version", "epoch_start", "epoch_end", "frame_start", "frame_end",
      "company_id", "agent_uid", "agent_version", "agent_type", "camera_id", "user_data",
      "gps_latitude", "gps_longitude", "country", "strip_identifying_information", "uuids",
      "vehicle_path", "plate_indexes", "candidates", "best_plate", "best_confidence",
      "best_plate_number", "best_region", "best_region_confidence", "matches_template",
      "plate_path", "vehicle_crop_jpeg", "best_plate_jpeg", "overview_jpeg", "best_uuid",
      "best_uuid_epoch_ms", "best_image_width", "best_image_height", "travel_direction",
      "is_parked", "is_preview", "vehicle_signature", "vehicle"};
  // The vehicle key comes last, after vehicle_signature.
  EXPECT_EQ(keys_of(g.toJson(true, true, false)), expected);
}

TEST(GroupJson, ReadBackKeepsWhatTheReaderReadsAndLosesTheRest) {
  OvraGroupResult g = plate_group();
  g.is_parked = true;
  g.is_preview = true;
  g.vehicle.lists[3].push_back({"sedan", 80.0f});
  // Round trip: the written JSON is read back and compared field by field with the source group.
  const OvraGroupResult r = OvraGroupResult::fromJson(g.toJson(true, true, false));
  EXPECT_EQ(r.epoch_start, g.epoch_start);
  EXPECT_EQ(r.epoch_end, g.epoch_end);
  EXPECT_EQ(r.frame_start, g.frame_start);
  EXPECT_EQ(r.frame_end, g.frame_end);
  EXPECT_EQ(r.best_image_width, 640);
  EXPECT_EQ(r.best_image_height, 480);
  EXPECT_TRUE(r.matches_template);
  EXPECT_EQ(r.best_plate.bestPlate.characters, "ABC123");
  EXPECT_EQ(r.best_plate.plate_points[2].x, 100);
  EXPECT_FLOAT_EQ(r.best_confidence, 91.5f);
  EXPECT_EQ(r.best_uuid, "u2");
  EXPECT_EQ(r.best_plate_number, "ABC123");
  EXPECT_EQ(r.best_region, "ca");
  EXPECT_FLOAT_EQ(r.best_region_confidence, 50.0f);
  EXPECT_FLOAT_EQ(r.travel_direction, 90.0f);
  EXPECT_TRUE(r.is_parked);
  EXPECT_EQ(r.country, "us");
  EXPECT_EQ(r.agent_type, "ovrad");
  EXPECT_FLOAT_EQ(r.gps_latitude, 0.0f);
  EXPECT_FLOAT_EQ(r.gps_longitude, 12.5f);
  EXPECT_EQ(r.company_id, "c1");
  EXPECT_EQ(r.camera_id, 7);
  EXPECT_EQ(r.agent_uid, "a1");
  EXPECT_EQ(r.user_data, "gate 2");
  EXPECT_EQ(r.plate_indexes, g.plate_indexes);
  EXPECT_EQ(r.uuids, g.uuids);
  ASSERT_EQ(r.candidates.size(), 2u);
  EXPECT_EQ(r.candidates[1].characters, "ABC128");
  EXPECT_FLOAT_EQ(r.candidates[1].overall_confidence, 74.25f);
  EXPECT_TRUE(r.candidates[0].matches_template);
  EXPECT_FALSE(r.candidates[1].matches_template);
  // Not read back:
  EXPECT_FALSE(r.has_plates);
  EXPECT_TRUE(r.best_plate_jpeg.empty() && r.vehicle_crop_jpeg.empty() && r.overview_jpeg.empty());
  EXPECT_TRUE(r.vehicle_path.empty() && r.plate_path.empty());
  EXPECT_FALSE(r.is_preview);
  EXPECT_TRUE(r.vehicle_signature.empty());
  EXPECT_TRUE(r.vehicle.lists[3].empty());
  EXPECT_EQ(nlohmann::json::parse(r.toJson(false, false, false)).at("data_type"), "vehicle");
}

TEST(GroupJson, OptionalBlocksEndAtTheFirstMissingKey) {
  nlohmann::ordered_json doc = ordered::parse(plate_group().toJson(false, false, false));
  doc.erase("company_id");
  doc.erase("gps_latitude");
  const OvraGroupResult r = OvraGroupResult::fromJson(doc.dump());
  // The reader stops the block at the missing company_id. camera_id and agent_uid keep their
  // defaults -1 and empty even though the text still has them, yet user_data is read again.
  EXPECT_EQ(r.camera_id, -1);
  EXPECT_EQ(r.agent_uid, "");
  EXPECT_FLOAT_EQ(r.gps_longitude, 0.0f) << "the location block ends at the missing latitude";
  EXPECT_EQ(r.user_data, "gate 2");
}

TEST(GroupJson, ReaderErrorsLeaveFromJson) {
  const std::string plate = plate_group().toJson(false, false, false);
  // Replaces one key's value in place; ordered_json keeps the other keys and their order.
  auto with = [&](const char* key, const nlohmann::json& value) {
    nlohmann::ordered_json doc = ordered::parse(plate);
    doc[key] = value;
    return doc.dump();
  };
  struct Case { const char* name; std::string text; int kind; };   // 0 parse, 1 type, 2 range
  // Bounds used below: int64 spans about ±9.22e18, so -1e19 is below it; 3000000000 and 4294967296
  // exceed int32's 2147483647; -2147483649 is one below int32's minimum; float tops out near
  // 3.4e38, so 3.5e38 and 1e39 are over it.
  const Case cases[] = {
      {"vehicle group (no matches_template)", vehicle_group().toJson(false, false, false), 2},
      {"not JSON", "{\"epoch_start\":", 0},
      {"trailing text", plate + "x", 0},
      {"top level array", "[1,2]", 1},
      {"number as matches_template", with("matches_template", 1), 1},
      {"candidate not an object", with("candidates", nlohmann::json::array({5})), 1},
      {"candidate without confidence",
       with("candidates", nlohmann::json::array({{{"plate", "A"}, {"matches_template", 1}}})), 1},
      {"text as epoch", with("epoch_start", "soon"), 1},
      {"text as width", with("best_image_width", "wide"), 1},
      // Numbers outside the member's type would be converted with undefined behaviour.
      {"epoch beyond int64", with("epoch_start", 1e300), 2},
      {"frame below int64", with("frame_end", -1e19), 2},
      {"width beyond int32", with("best_image_width", 3000000000u), 2},
      {"height below int32", with("best_image_height", -2147483649LL), 2},
      {"camera beyond int64", with("camera_id", 18446744073709551615ULL), 2},
      {"confidence beyond float", with("best_confidence", 1e39), 2},
      {"direction below float", with("travel_direction", -1e300), 2},
      {"latitude beyond float", with("gps_latitude", 3.5e38), 2},
      {"plate index beyond int32", with("plate_indexes", nlohmann::json::array({1, 4294967296LL})), 2},
      {"plate indexes not an array", with("plate_indexes", 3), 1},
      {"candidate confidence beyond float",
       with("candidates", nlohmann::json::array({{{"plate", "A"}, {"confidence", 1e40}, {"matches_template", 1}}})),
       2},
  };
  // Every case must throw. The catch clause that matches checks the kind, and a case that throws
  // nothing is reported by ADD_FAILURE.
  for (const Case& c : cases) {
    try {
      OvraGroupResult::fromJson(c.text);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const nlohmann::json::parse_error&) {
      EXPECT_EQ(c.kind, 0) << c.name;
    } catch (const nlohmann::json::type_error&) {
      EXPECT_EQ(c.kind, 1) << c.name;
    } catch (const nlohmann::json::out_of_range&) {
      EXPECT_EQ(c.kind, 2) << c.name;
    }
  }
  // Candidates may be an object of candidates or null, and flags may be booleans.
  const OvraGroupResult r = OvraGroupResult::fromJson(
      with("candidates", {{"first", {{"plate", "Z1"}, {"confidence", 1.5}, {"matches_template", true}}}}));
  // An object of candidates is accepted and its values are read as candidates; a boolean
  // matches_template reads as true.
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_TRUE(r.candidates[0].matches_template);
  // A null candidates value reads as no candidates.
  EXPECT_TRUE(OvraGroupResult::fromJson(with("candidates", nullptr)).candidates.empty());

  // Whole numbers written as floats are read within range; the best read's own numbers
  // are checked by the engine's reader, which refuses them with its own error.
  EXPECT_EQ(OvraGroupResult::fromJson(with("epoch_start", 1.7e12)).epoch_start, 1700000000000LL);
  // INT32_MIN itself lies in range and is accepted: the boundary is inclusive.
  EXPECT_EQ(OvraGroupResult::fromJson(with("best_image_width", -2147483648LL)).best_image_width, INT32_MIN);
  nlohmann::ordered_json doc = ordered::parse(plate);
  // An out-of-range number inside best_plate is left to the engine's reader, so only some
  // std::exception is expected.
  doc["best_plate"]["plate_index"] = 1e300;
  EXPECT_THROW(OvraGroupResult::fromJson(doc.dump()), std::exception);
}

TEST(GroupResult, DefaultsAndParallelUuids) {
  OvraGroupResult g;
  EXPECT_EQ(g.agent_type, "ovrad");
  EXPECT_FALSE(g.has_plates);
  EXPECT_EQ(g.camera_id, -1);
  EXPECT_FALSE(g.is_parked || g.is_preview);
  // The same uuid added twice is kept twice, and the index list stays parallel in call order.
  g.add_uuid("a", 2);
  g.add_uuid("a", 0);
  EXPECT_EQ(g.uuids, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(g.plate_indexes, (std::vector<int32_t>{2, 0}));
  // Changing the copy's uuids leaves the original untouched, so a copy holds its own vectors.
  OvraGroupResult copy = g;
  copy.uuids[0] = "b";
  EXPECT_EQ(g.uuids[0], "a");
}

}  // namespace
