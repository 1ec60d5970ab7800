// Typed ini lookups over the agent's two-file order, and the number rules.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

#include "agent/config/ini_lookup.h"
#include "kestrova_testing/install_tree.h"

namespace {

// Loads text the way the daemon configuration loads its files.
std::unique_ptr<CSimpleIniA> doc(const std::string& text) {
  // SimpleIni's constructor flags are UTF-8 off, multi-key on and multi-line off. So a repeated
  // key keeps every value, and text such as "<<<END" is read as a plain value.
  auto ini = std::make_unique<CSimpleIniA>(false, true, false);
  // The size is passed explicitly, so an empty string loads an empty document. The load result is
  // not checked: any text yields some document.
  ini->LoadData(text.data(), text.size());
  return ini;
}

// Selects which typed getter lookupAsText calls, so one table can cover all four value types.
enum class Kind { Int, Float, String, Bool };

// Turns each getter's result into text so every table row compares the same way. The built-in
// defaults 77, 77.0f, "builtin" and true are distinctive, so a fallback is visible in the expected
// text. The loop passes the main document as m and the defaults document as d.
std::string lookupAsText(Kind kind, const CSimpleIniA* m, const CSimpleIniA* d,
                         const std::string& section, const std::string& key) {
  switch (kind) {
    case Kind::Int:
      return std::to_string(getConfigInt(m, d, section, key, 77));
    case Kind::Float: {
      char buf[64];
      // %a prints the exact binary value. The float widens to double without change, so 0.7f and
      // 0.7 give different text and a rounding difference cannot hide.
      std::snprintf(buf, sizeof buf, "%a", static_cast<double>(getConfigFloat(m, d, section, key, 77.0f)));
      return buf;
    }
    case Kind::String:
      // The brackets make an empty result "[]" distinct from a missing one "[builtin]", and show
      // whether surrounding blanks were kept.
      return "[" + getConfigString(m, d, section, key, "builtin") + "]";
    case Kind::Bool:
      return getConfigBool(m, d, section, key, true) ? "true" : "false";
  }
  // Reached only for a Kind value outside the four enumerators.
  return "";
}

// Formats an expected float the same way lookupAsText formats the result, so the string comparison
// is bit-exact.
std::string hexFloat(float f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", static_cast<double>(f));
  return buf;
}

struct Case {
  const char* what;
  const char* main;
  const char* defaults;
  const char* section;
  const char* key;
  Kind kind;
  // Held as std::string so rows can compute their expectation, for example std::to_string(INT_MAX)
  // or hexFloat(FLT_MAX).
  std::string expected;
};

TEST(IniLookup, TwoFileOrderAndParsing) {
  // Notable rows: 99999999999 is above INT_MAX (2147483647), so the int getter clamps to INT_MAX
  // rather than wrapping. Bool follows the integer value, so -1 is true while the words "true" and
  // "yes" parse to 0 and are false. A key before any section counts for the main document but not
  // for the defaults document.
  const Case cases[] = {
      // Lookup order (built-in defaults: 77, 77.0, "builtin", true).
      {"main daemon wins", "k=1\n[daemon]\nk=2\n", "[daemon]\nk=3\n", "daemon", "k", Kind::Int, "2"},
      {"main before any section beats defaults", "k=1\n[daemon]\n", "[daemon]\nk=3\n", "daemon", "k",
       Kind::Int, "1"},
      {"defaults daemon", "[daemon]\nx=1\n", "[daemon]\nk=3\n", "daemon", "k", Kind::Int, "3"},
      {"defaults before any section is ignored", "", "k=3\n[daemon]\n", "daemon", "k", Kind::Int, "77"},
      {"other sections are ignored", "[other]\nk=1\n", "[other]\nk=3\n", "daemon", "k", Kind::Int, "77"},
      {"empty section: main then defaults", "[daemon]\nk=1\n", "k=3\n", "", "k", Kind::Int, "3"},
      {"names in any letter case", "[DAEMON]\nKEY=9\n", "", "daemon", "key", Kind::Int, "9"},
      {"multi-key: the first value", "[daemon]\nk=1\nk=2\n", "", "daemon", "k", Kind::Int, "1"},
      // A present value that does not parse is used, not the built-in default.
      {"empty int is 0", "[daemon]\nk=\n", "[daemon]\nk=5\n", "daemon", "k", Kind::Int, "0"},
      {"empty string is empty", "[daemon]\nk=\n", "", "daemon", "k", Kind::String, "[]"},
      {"missing string", "", "", "daemon", "k", Kind::String, "[builtin]"},
      {"string kept as stored", "[daemon]\nk =  a b  \n", "", "daemon", "k", Kind::String, "[a b]"},
      {"int stops at the dot", "[daemon]\nk=1.5\n", "", "daemon", "k", Kind::Int, "1"},
      {"int is decimal only", "[daemon]\nk=0x10\n", "", "daemon", "k", Kind::Int, "0"},
      {"int with sign and tail", "[daemon]\nk= -12abc\n", "", "daemon", "k", Kind::Int, "-12"},
      {"int above range clamps", "[daemon]\nk=99999999999\n", "", "daemon", "k", Kind::Int,
       std::to_string(INT_MAX)},
      {"int below range clamps", "[daemon]\nk=-99999999999\n", "", "daemon", "k", Kind::Int,
       std::to_string(INT_MIN)},
      {"word int is 0", "[daemon]\nk=abc\n", "", "daemon", "k", Kind::Int, "0"},
      {"float with dot", "[daemon]\nk=2.5\n", "", "daemon", "k", Kind::Float, hexFloat(2.5f)},
      {"float stops at comma", "[daemon]\nk=3,5\n", "", "daemon", "k", Kind::Float, hexFloat(3.0f)},
      {"float nearest single", "[daemon]\nk=0.7\n", "", "daemon", "k", Kind::Float, hexFloat(0.7f)},
      {"float above range clamps", "[daemon]\nk=1e300\n", "", "daemon", "k", Kind::Float, hexFloat(FLT_MAX)},
      {"float below range clamps", "[daemon]\nk=-1e300\n", "", "daemon", "k", Kind::Float,
       hexFloat(-FLT_MAX)},
      {"word float is 0", "[daemon]\nk=abc\n", "", "daemon", "k", Kind::Float, hexFloat(0.0f)},
      {"bool 1", "[daemon]\nk=1\n", "", "daemon", "k", Kind::Bool, "true"},
      {"bool -1", "[daemon]\nk=-1\n", "", "daemon", "k", Kind::Bool, "true"},
      {"bool 0", "[daemon]\nk=0\n", "", "daemon", "k", Kind::Bool, "false"},
      {"bool empty", "[daemon]\nk=\n", "", "daemon", "k", Kind::Bool, "false"},
      {"bool word true", "[daemon]\nk=true\n", "", "daemon", "k", Kind::Bool, "false"},
      {"bool word yes", "[daemon]\nk=yes\n", "", "daemon", "k", Kind::Bool, "false"},
      {"bool missing", "", "", "daemon", "k", Kind::Bool, "true"},
  };
  // Each row gets freshly loaded documents, so no row sees keys from another.
  for (const Case& c : cases) {
    auto m = doc(c.main);
    auto d = doc(c.defaults);
    // c.what names the failing row in the test output.
    EXPECT_EQ(lookupAsText(c.kind, m.get(), d.get(), c.section, c.key), c.expected) << c.what;
  }
  // Absent documents hold nothing.
  EXPECT_EQ(getConfigInt(nullptr, nullptr, "daemon", "k", 4), 4);
  // With only the main document null, the defaults document is still consulted, so 3 wins over the
  // built-in 4.
  auto d = doc("[daemon]\nk=3\n");
  EXPECT_EQ(getConfigInt(nullptr, d.get(), "daemon", "k", 4), 3);
}

TEST(IniLookup, OneDocumentLookupsReadOnlyTheirSection) {
  // The top-level keys k and f come before any section. [cam] holds s, b and an empty k.
  auto ini = doc("k=1\nf=1.5\n[cam]\ns=text\nb=2\nk=\n");
  EXPECT_EQ(getIniInt(ini.get(), "", "k", 9), 1);
  // The present but empty k in cam parses to 0; the default 9 is not used.
  EXPECT_EQ(getIniInt(ini.get(), "cam", "k", 9), 0);
  EXPECT_EQ(getIniInt(ini.get(), "cam", "f", 9), 9);   // no fallback to the top keys
  // 1.5 is exactly representable as a float, so exact equality is valid here.
  EXPECT_EQ(getIniFloat(ini.get(), "", "f", 9.0f), 1.5f);
  EXPECT_EQ(getIniString(ini.get(), "CAM", "S", "d"), "text");
  // b=2 is a nonzero integer and therefore true.
  EXPECT_TRUE(getIniBool(ini.get(), "cam", "b", false));
  EXPECT_EQ(getIniString(nullptr, "cam", "s", "d"), "d");
  // An empty value still counts as present.
  EXPECT_TRUE(iniHasValue(*ini, "cam", "k"));
  EXPECT_FALSE(iniHasValue(*ini, "", "s"));

  auto multi = doc("[p]\nv=1.5\nx=0\nV=2,5\nv=abc\n");
  // Key names match in any case, so v and V are both collected, in file order. "2,5" stops at the
  // comma (2.0) and "abc" parses to 0.0. The x key is excluded.
  EXPECT_EQ(getConfigFloatList(*multi, "p", "v"), (std::vector<float>{1.5f, 2.0f, 0.0f}));
  EXPECT_TRUE(getConfigFloatList(*multi, "p", "none").empty());
}

TEST(IniLookup, FloatsIgnoreACommaLocaleAndLeaveItInForce) {
  // Copied into a std::string because the buffer setlocale returns may be overwritten by the next
  // setlocale call.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", 2.5);
  // Confirms the comma locale is really in force; otherwise the checks below would prove nothing.
  ASSERT_STREQ(buf, "2,5");   // the locale really uses a comma

  auto ini = doc("[daemon]\na=2.5\nb=3,5\n");
  EXPECT_EQ(getConfigFloat(ini.get(), nullptr, "daemon", "a", 0.0f), 2.5f);
  // Even under a comma locale, parsing stops at the comma, giving 3.0.
  EXPECT_EQ(getConfigFloat(ini.get(), nullptr, "daemon", "b", 0.0f), 3.0f);
  EXPECT_EQ(getIniFloat(ini.get(), "daemon", "a", 0.0f), 2.5f);

  // The getters must not switch the process locale, even temporarily and then fail to restore it.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "de_DE.UTF-8");
  // Restores the saved locale so later tests in the same process parse and print as before.
  std::setlocale(LC_NUMERIC, before.c_str());
}

TEST(IniLookup, ReadsFilesWithCrLfLineEnds) {
  kestrova_testing::InstallTree tree;
  // The file has CRLF line ends, and its keys have a blank on each side of the "=".
  const std::string path = tree.write_file("etc/kestrova/x.conf", "[daemon]\r\nk = v\r\nn = 4\r\n");
  CSimpleIniA ini(false, true, false);
  // SimpleIni reports errors as negative codes, so zero or more means the load succeeded.
  ASSERT_GE(ini.LoadFile(path.c_str()), 0);
  // The value comes back as "v", with neither the carriage return nor the surrounding blanks.
  EXPECT_EQ(getIniString(&ini, "daemon", "k", ""), "v");
  EXPECT_EQ(getIniInt(&ini, "daemon", "n", 0), 4);
}

}  // namespace
