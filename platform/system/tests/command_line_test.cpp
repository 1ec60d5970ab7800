// The console programs' shared command-line parsing: what ends the program and what the
// user is shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovrasystem/command_line.h"

namespace {

// What one parse left behind: whether the program should go on, the parsed count, and everything
// printed to stdout and stderr.
struct Outcome {
  bool go_on;
  std::string count;   // the parsed value when going on
  std::string out, err;
};

Outcome parse(std::vector<const char*> args) {
  // A fresh parser on each call, with one optional value argument defaulting to "1", so every case
  // starts clean.
  TCLAP::CmdLine cmd("Command line test", ' ', "9.8.7");
  TCLAP::ValueArg<std::string> countArg("c", "count", "How many", false, "1", "count", cmd);
  // The parser expects the program name in argv[0].
  args.insert(args.begin(), "prog");
  // Both streams are captured around parseCommandLine so the texts it prints can be checked.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome o;
  o.go_on = ovrasystem::parseCommandLine(cmd, static_cast<int>(args.size()), args.data());
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  o.count = countArg.getValue();
  return o;
}

// A good parse goes on silently; an unknown flag, a missing value, --help and --version all stop,
// with errors on stderr and help and version on stdout.
TEST(CommandLine, ParsesOrEndsWithTheParsersOwnTexts) {
  Outcome o = parse({"--count", "5"});
  EXPECT_TRUE(o.go_on);
  EXPECT_EQ(o.count, "5");
  EXPECT_EQ(o.out + o.err, "");

  o = parse({"--bogus"});
  EXPECT_FALSE(o.go_on);
  EXPECT_NE(o.err.find("--bogus"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("USAGE"), std::string::npos) << o.err;

  o = parse({"--count"});
  EXPECT_FALSE(o.go_on);
  EXPECT_NE(o.err.find("count"), std::string::npos) << o.err;

  o = parse({"--help"});
  EXPECT_FALSE(o.go_on);
  EXPECT_NE(o.out.find("How many"), std::string::npos) << o.out;

  o = parse({"--version"});
  EXPECT_FALSE(o.go_on);
  EXPECT_NE(o.out.find("9.8.7"), std::string::npos) << o.out;
}

}  // namespace
