// Limited lines at exit: what is counted when the program ends is written, and so is what a
// kind counts after the summaries' teardown (its summary comes at once then).
#include <gtest/gtest.h>

#include <string>

#include "kestrova_testing/process.h"

TEST(LimitedLogAtExit, LinesNotedAfterTheTeardownAreStillSummarised) {
  std::string output;
  ASSERT_EQ(kestrova_testing::run_program({LATE_NOTE_PROGRAM}, &output, 20000, true), 0) << output;
  // Counted before the end, written by the teardown.
  EXPECT_NE(output.find("late lines: 1 more such line in 3600 s, not written one by one (the first: early line: b)"),
            std::string::npos)
      << output;
  // Counted after it, written as they fall due.
  EXPECT_NE(output.find("late lines: 1 more such line in 3600 s, not written one by one (the first: late line: "),
            std::string::npos)
      << output;
}
