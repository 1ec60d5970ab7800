/*
 * Tests ConfigBase on files laid out in a temporary install tree. It covers integer and string
 * lookup from an INI file with sections, case-insensitive keys and the refusal of malformed or
 * overflowing numbers. It also covers the country list, read from the runtime folder with a
 * built-in list as fallback.
 */
#include <gtest/gtest.h>

#include "kestrova_testing/install_tree.h"
#include "ovrasupport/config_base.h"

using kestrova_testing::InstallTree;
using ovrasupport::ConfigBase;

TEST(ConfigBase, ReadsEngineIntegersFromIni) {
  InstallTree tree;
  const std::string file = tree.write_file("usr/share/kestrova/config/kestrova.conf",
                                           "; engine settings\n"
                                           "hardware_acceleration = 1\n"
                                           "detect_mode=2\n"
                                           "max_threads = 8\n"
                                           "not_a_number = 12abc\n"
                                           "too_big = 99999999999\n"
                                           "[engine]\n"
                                           "max_threads = 4\n"
                                           "Label = plates\n"
                                           "[other]\n"
                                           "ignored = 7\n");
  ConfigBase config("us", file, tree.runtime_dir());
  EXPECT_TRUE(config.loaded());
  struct Case {
    const char* key;
    int expected;
  };
  // Keys outside any section are read and [engine] overrides them, but [other] is not read; values
  // that are not whole in-range integers give the default.
  for (const Case& c : {Case{"hardware_acceleration", 1}, Case{"detect_mode", 2},
                        Case{"max_threads", 4},  // [engine] wins
                        Case{"HARDWARE_ACCELERATION", 1}, Case{"not_a_number", -1},
                        Case{"too_big", -1}, Case{"ignored", -1}, Case{"missing", -1}}) {
    SCOPED_TRACE(c.key);
    // A default of -1 tells a refused or absent key apart from every expected value.
    EXPECT_EQ(config.get_int(c.key, -1), c.expected);
  }
  EXPECT_EQ(config.get_string("label", ""), "plates");

  // A file that does not exist leaves the config unloaded, and lookups return their defaults.
  ConfigBase missing("us", tree.root() + "/nope.conf", tree.runtime_dir());
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(missing.get_int("hardware_acceleration", 0), 0);
}

TEST(ConfigBase, CountryListFromRuntimeFolderOrBuiltIn) {
  InstallTree tree;
  // The config path is empty and the runtime folder has no countries.txt yet, so the built-in list
  // is used.
  ConfigBase builtin("us", "", tree.runtime_dir());
  const auto defaults = builtin.get_country_list();
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(defaults[0].code, "us");
  EXPECT_EQ(defaults[0].name, "United States");

  // Written into the same runtime folder after the first call, so the second call must read the
  // file rather than keep the earlier list; the comment line, blank lines, lines without a comma
  // and lines with an empty code are skipped.
  tree.write_file("usr/share/kestrova/runtime_data/countries.txt",
                  "# code,name[,extra]\n"
                  "us, United States\n"
                  "\n"
                  "eu,Europe,fr,de\n"
                  "broken line\n"
                  ",no code\n");
  const auto list = builtin.get_country_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].code, "us");
  EXPECT_EQ(list[0].name, "United States");
  EXPECT_TRUE(list[0].extras.empty());
  EXPECT_EQ(list[1].code, "eu");
  EXPECT_EQ(list[1].name, "Europe");
  // Fields after the name become extras, in their order.
  EXPECT_EQ(list[1].extras, (std::vector<std::string>{"fr", "de"}));
}
