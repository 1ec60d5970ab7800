// A grouping shared through combine_grouping must stay sound whichever stream goes
// first: the open groups a stream left in the shared grouping point at its settings,
// which outlive it. Run under AddressSanitizer (the library is instrumented too), both
// through the C++ facade and through the C interface.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <ovrastream/ovra_stream.h>
#include <ovrastream/ovrastream_c.h>

#include "recognition_support.h"
#include "stream_test_support.h"

namespace {

constexpr int kReads = 3;

cv::Mat plate_frame(const std::string& text) {
  kestrova_testing::PlatePlacement p;
  p.text = text;
  p.top_left = cv::Point(400, 420);
  p.text_height = 32;
  p.vehicle = true;
  return kestrova_testing::makeFrame(cv::Size(1280, 720), {p});
}

// Which stream created the grouping, which one joined it and grouped a plate, which
// one is destroyed while the group is still open, and which one pops it afterwards.
struct Case {
  const char* name;
  bool creator_destroyed;   // else the stream that joined is destroyed
  bool c_interface;
};

class SharedGroupingLifetime : public ::testing::TestWithParam<Case> {};

TEST_P(SharedGroupingLifetime, TheSurvivorHandsOutTheOpenGroupOfTheDestroyedStream) {
  const Case c = GetParam();
  stream_test::TestClock clock;
  stream_test::EngineFiles files;
  std::unique_ptr<ovra::Ovra> engine = files.engine();
  const cv::Mat frame = plate_frame("KT4821");
  std::string popped;

  if (!c.c_interface) {
    auto creator = std::make_unique<ovra::OvraStream>(5, false);
    auto joiner = std::make_unique<ovra::OvraStream>(5, false);
    creator->set_env_parameters("a-co", "a-agent", 11);
    joiner->set_env_parameters("b-co", "b-agent", 22);
    joiner->combine_grouping(creator.get());
    for (int i = 0; i < kReads; ++i) {
      ASSERT_EQ(joiner->push_frame(frame.data, 3, frame.cols, frame.rows, clock.now()), 1);
      ASSERT_EQ(joiner->process_batch(engine.get()).size(), 1u);
      clock.advance(40);
    }
    ASSERT_EQ(joiner->peek_active_groups().size(), 1u) << "the group is still open";
    std::unique_ptr<ovra::OvraStream>& survivor = c.creator_destroyed ? joiner : creator;
    (c.creator_destroyed ? creator : joiner).reset();
    clock.advance(10000);
    const std::vector<ovra::OvraGroupResult> groups = survivor->pop_completed_groups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].best_plate_number, "KT4821");
    EXPECT_EQ(groups[0].camera_id, 22) << "read from the joined stream's settings";
    EXPECT_EQ(groups[0].company_id, "b-co");
    EXPECT_EQ(groups[0].agent_uid, "b-agent");
    survivor.reset();
    return;
  }

  ovrastream_stream* creator = ovrastream_init(5, 0);
  ovrastream_stream* joiner = ovrastream_init(5, 0);
  ASSERT_NE(creator, nullptr);
  ASSERT_NE(joiner, nullptr);
  ovrastream_set_env_parameters(creator, "a-co", "a-agent", 11);
  ovrastream_set_env_parameters(joiner, "b-co", "b-agent", 22);
  ovrastream_combine_grouping(joiner, creator);
  for (int i = 0; i < kReads; ++i) {
    ASSERT_EQ(ovrastream_push_frame(joiner, frame.data, 3, frame.cols, frame.rows, clock.now()), 1);
    ovrastream_batch_response* batch = ovrastream_process_batch(joiner, engine.get());
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->count, 1);
    ovrastream_free_batch_response(batch);
    clock.advance(40);
  }
  ovrastream_stream* survivor = c.creator_destroyed ? joiner : creator;
  ovrastream_cleanup(c.creator_destroyed ? creator : joiner);
  clock.advance(10000);
  char* text = ovrastream_pop_completed_groups(survivor, 0);
  ASSERT_NE(text, nullptr);
  popped = text;
  ovrastream_free_response_string(text);
  ovrastream_cleanup(survivor);
  EXPECT_NE(popped.find("\"best_plate_number\":\"KT4821\""), std::string::npos) << popped;
  EXPECT_NE(popped.find("\"camera_id\":22"), std::string::npos) << popped;
  EXPECT_NE(popped.find("\"company_id\":\"b-co\""), std::string::npos) << popped;
}

INSTANTIATE_TEST_SUITE_P(
    AnyOrder, SharedGroupingLifetime,
    ::testing::Values(Case{"JoinedStreamFirst", false, false}, Case{"CreatorFirst", true, false},
                      Case{"JoinedStreamFirstThroughC", false, true},
                      Case{"CreatorFirstThroughC", true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
