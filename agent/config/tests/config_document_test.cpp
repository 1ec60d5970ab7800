// The configuration document: reading the whole configuration, writing it back, and
// what a bad or interrupted write leaves on disk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>

#include "agent/config/atomic_file.h"
#include "agent/config/config_document.h"
#include "kestrova_testing/install_tree.h"

namespace {

using kestrova_testing::InstallTree;

// Parses JSON text for a test case; a parse failure is reported as a failed expectation showing
// the text, and the value is returned as the reader left it.
Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, v)) << text;
  return v;
}

// Every file below `dir` with its content, for before/after comparisons.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& prefix = "") {
  // Files are keyed by their path below the top folder: the prefix grows by "name/" on each step
  // down, so a file two levels below appears as "a/b.conf".
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dir + "/" + name;
    struct stat st {};
    ::stat(full.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      auto sub = snapshot(full, prefix + name + "/");
      files.insert(sub.begin(), sub.end());
      // The folder is recorded under its name with a trailing slash, so a created or removed empty
      // folder still changes the snapshot.
      files[prefix + name + "/"] = "<dir>";
    } else {
      // A file that cannot be opened is recorded with empty content rather than left out.
      std::string content;
      if (FILE* f = std::fopen(full.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
        std::fclose(f);
      }
      files[prefix + name] = content;
    }
  }
  ::closedir(d);
  return files;
}

// Only keys of the daemon section are expected, matched in any letter case ("[DAEMON]"). Keys
// before the first section, those of [other], and comments are left out.
TEST(ConfigReader, ReadsTheWholeConfiguration) {
  InstallTree tree;
  tree.write_file("etc/kestrova/ovrad.conf",
                  "top_key = 1\n"
                  "[DAEMON]\n"
                  "topn = 10\n"
                  "Country = us\n"
                  "analysis_threads = half\n"
                  "\xC3\xA9t\xC3\xA9 = summer\n"
                  "plate_groups_enabled = 1\n"
                  "plate_group_enable_preview = 0\n"
                  "country = de\n"
                  "empty_value =\n"
                  "; a comment\n"
                  "note = <<<END_OF_TEXT\n"
                  "inside = 1\n"
                  "END_OF_TEXT\n"
                  "[other]\n"
                  "x = 1\n");
  // The defaults file is written with CRLF line ends; the expected entry has no trailing CR in its
  // value.
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\ntopn = 20\r\n");
  // The camera file is read only up to its first section, so "inner" is absent. Both "stream"
  // lines are kept, and the first value keeps its second '@'.
  tree.write_file("etc/kestrova/stream.d/cam1.conf",
                  "; camera\nstream = rtsp://u:p@ss@a/1\ncamera_id = 4\nstream = rtsp://a/2\n[section]\ninner = 1\n");
  tree.write_file("etc/kestrova/stream.d/empty.conf", "");
  // Upper.CONF is expected in the document and notes.txt is not, so the ".conf" ending counts in
  // any letter case.
  tree.write_file("etc/kestrova/stream.d/Upper.CONF", "stream = x\n");
  tree.write_file("etc/kestrova/stream.d/notes.txt", "stream = x\n");
  // The test pins which lines give a pattern. The repeated "xx" appears once, and the lines
  // "nospace" and " leading space" give none.
  tree.write_file("usr/share/kestrova/runtime_data/postprocess/us.patterns",
                  "xx more text\nxx again\r\nyy\tsecond\nnospace\n leading space\na\tb c\n\tz y\nb c\td\n");
  tree.write_file("usr/share/kestrova/runtime_data/postprocess/EU.PATTERNS", "ab cd\n");
  tree.write_file("usr/share/kestrova/runtime_data/postprocess/readme.txt", "zz top\n");
  // Each line is split at commas. A later line for the same code wins ("us" maps to "USA"), and a
  // third field is ignored.
  tree.write_file("usr/share/kestrova/runtime_data/countries.txt",
                  "us,United States\neu,Europe,extra\nus,USA\n");

  const ConfigDocument doc = ConfigReader().readConfig(tree.config_dir());
  // Entries are expected in name order regardless of letter case. The two "Country" keys stay in
  // file order, both under the spelling first seen. "note" keeps "<<<END_OF_TEXT" literally, and
  // "inside" reads as a key of its own.
  const Json::Value expected = parse(R"({
    "ovrad.conf": [
      {"name": "analysis_threads", "value": "half"},
      {"name": "Country", "value": "us"},
      {"name": "Country", "value": "de"},
      {"name": "empty_value", "value": ""},
      {"name": "inside", "value": "1"},
      {"name": "note", "value": "<<<END_OF_TEXT"},
      {"name": "plate_group_enable_preview", "value": "0"},
      {"name": "plate_groups_enabled", "value": "1"},
      {"name": "topn", "value": "10"},
      {"name": "\u00e9t\u00e9", "value": "summer"}
    ],
    "defaults": {"ovrad.defaults.conf": [{"name": "topn", "value": "20"}]},
    "stream.d": {
      "cam1.conf": [
        {"name": "camera_id", "value": "4"},
        {"name": "stream", "value": "rtsp://u:p@ss@a/1"},
        {"name": "stream", "value": "rtsp://a/2"}
      ],
      "empty.conf": [],
      "Upper.CONF": [{"name": "stream", "value": "x"}]
    },
    "patterns": {"us": ["xx", "yy", "a", "\tz", "b"], "EU": ["ab"]},
    "countries": {"us": "USA", "eu": "Europe"}
  })");
  EXPECT_EQ(doc, expected) << doc.toStyledString();
}

// With stream.d removed and nothing else written, each part falls back to an empty value of its
// own kind.
TEST(ConfigReader, MissingPiecesGiveEmptyMembers) {
  InstallTree tree;
  ::rmdir(tree.stream_dir().c_str());
  ConfigDocument doc = ConfigReader().readConfig(tree.config_dir());
  EXPECT_EQ(doc["ovrad.conf"], Json::Value(Json::arrayValue));
  EXPECT_EQ(doc["defaults"], parse(R"({"ovrad.defaults.conf": []})"));
  // A missing camera folder drops the member entirely; an empty object would tell a writer to
  // remove every camera.
  EXPECT_FALSE(doc.isMember("stream.d"));
  EXPECT_EQ(doc["patterns"], Json::Value(Json::objectValue));
  EXPECT_TRUE(doc["countries"].isObject());

  // The ending counts in any letter case, as the agent runs such files.
  tree.write_file("etc/kestrova/stream.d/A.CONF", "stream = x\n");
  doc = ConfigReader().readConfig(tree.config_dir());
  EXPECT_EQ(doc["stream.d"], parse(R"({"A.CONF": [{"name": "stream", "value": "x"}]})"));
}

// Each test gets a fresh install tree; file() reads relative to etc/kestrova.
class ConfigWriterTest : public testing::Test {
protected:
  std::string file(const std::string& rel) { return tree.read_file("etc/kestrova/" + rel); }
  InstallTree tree;
};

// In the written files, names merge regardless of letter case. The first spelling and position are
// kept with the last value, and every line ends in CRLF.
TEST_F(ConfigWriterTest, WritesEntriesAsIniLines) {
  const struct {
    const char* what;
    std::string entries;
    std::string bytes;
  } cases[] = {
      {"repeated names merge", R"([{"name": "topn", "value": "10"}, {"name": "b", "value": "x"},
                                   {"name": "TopN", "value": "20"}, {"name": "a", "value": ""}])",
       "[daemon]\r\ntopn = 20\r\nb = x\r\na = \r\n"},
      {"no entries: the section is emptied", "[]", "[daemon]\r\n"},
      {"values as text", R"([{"name": "t", "value": true}, {"name": "n", "value": 5}, {"name": "z", "value": null},
                            {"name": "v"}])",
       "[daemon]\r\nt = true\r\nn = 5\r\nz = \r\nv = \r\n"},
      {"tabs are blanks, not control characters", R"([{"name": "k\tx", "value": "a\tb"}])",
       "[daemon]\r\nk\tx = a\tb\r\n"},
  };
  // Each case rewrites the same ovrad.conf. The expected bytes show the daemon section replaced
  // whole, not merged with the previous case.
  for (const auto& c : cases) {
    ConfigDocument doc(Json::objectValue);
    doc["ovrad.conf"] = parse(c.entries);
    ASSERT_TRUE(ConfigWriter().writeConfig(doc, tree.config_dir())) << c.what;
    EXPECT_EQ(file("ovrad.conf"), c.bytes) << c.what;
  }
  // The mode is checked after the last write, so every rewrite ends at 0640.
  struct stat st {};
  ::stat((tree.config_dir() + "/ovrad.conf").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// keep.conf merges "stream" and "Stream" as above. "bare" has no ending and is written under
// exactly that name. stale.conf is in no entry and is removed. notes.txt is not a camera file and
// stays. The "defaults" member is not written.
TEST_F(ConfigWriterTest, CameraFilesFollowTheDocument) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\ntopn = 1\n");
  tree.write_file("etc/kestrova/stream.d/keep.conf", "stream = old\n");
  tree.write_file("etc/kestrova/stream.d/stale.conf", "stream = stale\n");
  tree.write_file("etc/kestrova/stream.d/Upper.CONF", "stream = upper\n");
  tree.write_file("etc/kestrova/stream.d/Gate.CONF", "stream = gate\n");
  tree.write_file("etc/kestrova/stream.d/notes.txt", "text\n");

  ConfigDocument doc = parse(R"({
    "stream.d": {
      "keep.conf": [{"name": "stream", "value": "rtsp://a/1"}, {"name": "Stream", "value": "rtsp://a/2"},
                    {"name": "camera_id", "value": "3"}],
      "new.conf": [],
      "Upper.CONF": [{"name": "stream", "value": "upper"}],
      "Gate.conf": [{"name": "stream", "value": "gate 2"}],
      "bare": [{"name": "stream", "value": "b"}]
    },
    "defaults": {"ovrad.defaults.conf": [{"name": "x", "value": "y"}]},
    "patterns": {}
  })");
  // writeConfig announces the folder on standard output. Capturing it checks that line and keeps
  // it out of the test log.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ConfigWriter().writeConfig(doc, tree.config_dir()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ConfigWriter::writeConfig = " + tree.config_dir() + "\n");

  EXPECT_EQ(file("ovrad.conf"), "[daemon]\ntopn = 1\n");   // no "ovrad.conf" member
  EXPECT_EQ(file("stream.d/keep.conf"), "stream = rtsp://a/2\r\ncamera_id = 3\r\n");
  EXPECT_TRUE(tree.exists("etc/kestrova/stream.d/new.conf"));
  EXPECT_EQ(file("stream.d/new.conf"), "");
  EXPECT_EQ(file("stream.d/bare"), "stream = b\r\n");       // written under exactly that name
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d/stale.conf"));
  EXPECT_EQ(file("stream.d/Upper.CONF"), "stream = upper\r\n");
  // A camera written under another letter case replaces its old file: one file per camera.
  EXPECT_EQ(file("stream.d/Gate.conf"), "stream = gate 2\r\n");
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d/Gate.CONF"));
  EXPECT_EQ(file("stream.d/notes.txt"), "text\n");
  EXPECT_FALSE(tree.exists("usr/share/kestrova/config/ovrad.defaults.conf"));

  // Two names of one camera in a document are refused.
  const auto before = snapshot(tree.stream_dir());
  // These two names differ only in the letter case of ".conf", so they would be one camera's file.
  // The document is refused before anything in stream.d changes.
  EXPECT_FALSE(ConfigWriter().writeConfig(parse(R"({"stream.d": {"Gate.conf": [], "Gate.Conf": []}})"),
                                          tree.config_dir()));
  EXPECT_EQ(snapshot(tree.stream_dir()), before);

  // An empty camera object removes every camera file, whatever the case of its ending.
  tree.write_file("etc/kestrova/stream.d/Yard.CONF", "stream = yard\n");
  // Only files ending in ".conf", in any case, are removed. "bare" has no ending and stays, so two
  // entries are left.
  ASSERT_TRUE(ConfigWriter().writeConfig(parse(R"({"stream.d": {}})"), tree.config_dir()));
  const auto left = snapshot(tree.stream_dir());
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.count("bare") && left.count("notes.txt"));

  // A document without cameras leaves them alone.
  ASSERT_TRUE(ConfigWriter().writeConfig(parse(R"({"ovrad.conf": []})"), tree.config_dir()));
  EXPECT_EQ(snapshot(tree.stream_dir()), left);
}

// A document read from disk and written back changes ovrad.conf in no byte. Its LF line ends, the
// key before the first section, the comment and the [other] section all survive.
TEST_F(ConfigWriterTest, ReadingAndWritingBackKeepsOvradConf) {
  tree.write_file("etc/kestrova/ovrad.conf",
                  "pre = 1\n; comment\n[daemon]\ntopn = 10\nCountry = us\ncountry = de\nanalysis_threads = 2\n"
                  "[other]\nx = 1\n");
  tree.write_file("etc/kestrova/stream.d/cam.conf", "stream = a\n[s]\nk = 1\nstream = b\n");
  ConfigDocument doc = ConfigReader().readConfig(tree.config_dir());
  ASSERT_TRUE(ConfigWriter().writeConfig(doc, tree.config_dir()));
  // ovrad.conf reads as it did (keys before the first section, other sections, comments
  // and the repeated key included); camera files are rewritten from their entries.
  EXPECT_EQ(file("ovrad.conf"),
            "pre = 1\n; comment\n[daemon]\ntopn = 10\nCountry = us\ncountry = de\nanalysis_threads = 2\n"
            "[other]\nx = 1\n");
  // The camera file is rebuilt from its entries. The [s] section was never read and the second
  // stream lay inside it, so one CRLF line remains.
  EXPECT_EQ(file("stream.d/cam.conf"), "stream = a\r\n");
}

// Every document here must be refused as a whole. Cases that pair a valid ovrad.conf part with a
// bad camera part show that validation ends before any write.
TEST_F(ConfigWriterTest, ARefusedDocumentWritesNothing) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\ntopn = 1\n");
  tree.write_file("etc/kestrova/stream.d/cam.conf", "stream = a\n");
  tree.write_file("etc/kestrova/stream.d/stale.conf", "stream = s\n");
  const auto before = snapshot(tree.root());
  const char* refused[] = {
      R"({"ovrad.conf": [{"name": "topn", "value": "2"}], "stream.d": {"../x": []}})",
      R"({"ovrad.conf": [], "stream.d": {"../../etc/kestrova/ovrad.conf": []}})",
      R"({"stream.d": {"a/b.conf": []}})",
      R"({"stream.d": {"a\\b.conf": []}})",
      R"({"stream.d": {"..": []}})",
      R"({"stream.d": {".": []}})",
      R"({"stream.d": {"": []}})",
      R"({"stream.d": {"cam\n.conf": []}})",
      R"({"stream.d": ["cam.conf"]})",
      R"({"stream.d": {"cam.conf": [{"name": "stream", "value": "a\r\nupload_address = x"}]}})",
      R"({"ovrad.conf": [{"name": "topn", "value": "1\n[other]"}]})",
      R"({"ovrad.conf": [{"name": "a\rb", "value": "1"}]})",
      R"({"ovrad.conf": [{"name": "a=b", "value": "1"}]})",
      R"({"ovrad.conf": [{"name": "[x]", "value": "1"}]})",
      R"({"ovrad.conf": [{"name": "#x", "value": "1"}]})",
      R"({"ovrad.conf": ["topn"]})",
      R"({"ovrad.conf": [{"name": "topn", "value": [1]}]})",
      R"({"ovrad.conf": [{"name": {"a": 1}, "value": "1"}]})",
      R"({"ovrad.conf": [{"name": "ok", "value": "1"}], "stream.d": {"cam.conf": [3]}})",
      R"(["not", "an", "object"])",
      // A NUL ends the line for the reader: every later key and the camera would vanish.
      R"({"stream.d": {"cam.conf": [{"name": "stream", "value": "a\u0000"}, {"name": "camera_id", "value": "4"}]}})",
      R"({"ovrad.conf": [{"name": "topn\u0000x", "value": "1"}]})",
      R"({"ovrad.conf": [{"name": "topn", "value": "1\u001b[2J"}]})",
      R"({"ovrad.conf": [{"name": "topn", "value": "1\u007f"}]})",
      R"({"ovrad.conf": [{"name": "a\u000bb", "value": "1"}]})",
      // Entries without a name.
      R"({"ovrad.conf": [{"name": "", "value": "1"}]})",
      R"({"ovrad.conf": [{"name": " \t", "value": "1"}]})",
      R"({"ovrad.conf": [{"value": "anonymous"}]})",
      R"({"ovrad.conf": [null]})",
      R"({"stream.d": {"cam.conf": [{"value": "rtsp://a/1"}]}})",
      // Members of the wrong kind: a null camera member would delete every camera.
      R"({"stream.d": null})",
      R"({"stream.d": "cam.conf"})",
      R"({"stream.d": {"cam.conf": null}})",
      R"({"stream.d": {"cam.conf": {"x": {"name": "stream", "value": "a"}}}})",
      R"({"ovrad.conf": null})",
      R"({"ovrad.conf": {"x": {"name": "k", "value": "1"}}})",
      R"({"ovrad.conf": "topn = 1"})",
  };
  // Output is captured and dropped so refusal messages do not fill the test log. The whole tree is
  // compared, so a file created outside etc/kestrova would also fail the case.
  for (const char* text : refused) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ConfigWriter().writeConfig(parse(text), tree.config_dir())) << text;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(snapshot(tree.root()), before) << text;
  }
  // writeSection applies the same value check on its own: a value with a line break creates no
  // x.conf.
  EXPECT_FALSE(ConfigWriter().writeSection(tree.config_dir() + "/x.conf", "daemon",
                                           parse(R"([{"name": "a", "value": "1\n2"}])")));
  EXPECT_EQ(snapshot(tree.root()), before);
}

// A missing camera folder is a failure, and the writer does not create it.
TEST_F(ConfigWriterTest, AMissingCameraFolderIsReported) {
  ::rmdir(tree.stream_dir().c_str());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ConfigWriter().writeConfig(parse(R"({"stream.d": {"cam.conf": []}})"), tree.config_dir()));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d"));
}

// One run per written file: run n fails the n-th rename with ENOSPC, so each point of interruption
// is tried. Earlier renames go through.
TEST_F(ConfigWriterTest, AnInterruptedWriteLeavesEveryFileOldOrNew) {
  const std::map<std::string, std::string> oldFiles = {
      {"ovrad.conf", "[daemon]\r\ntopn = 1\r\n"},
      {"stream.d/a.conf", "stream = old-a\r\n"},
      {"stream.d/b.conf", "stream = old-b\r\n"},
      {"stream.d/stale.conf", "stream = stale\r\n"},
  };
  const std::map<std::string, std::string> newFiles = {
      {"ovrad.conf", "[daemon]\r\ntopn = 2\r\n"},
      {"stream.d/a.conf", "stream = new-a\r\n"},
      {"stream.d/b.conf", "stream = new-b\r\n"},
      {"stream.d/c.conf", "stream = new-c\r\n"},
  };
  const ConfigDocument doc = parse(R"({
    "ovrad.conf": [{"name": "topn", "value": "2"}],
    "stream.d": {"a.conf": [{"name": "stream", "value": "new-a"}],
                 "b.conf": [{"name": "stream", "value": "new-b"}],
                 "c.conf": [{"name": "stream", "value": "new-c"}]}
  })");

  for (int failAt = 1; failAt <= 4; ++failAt) {
    SCOPED_TRACE("rename " + std::to_string(failAt) + " fails");
    // Each run starts from the old files, and c.conf is removed so it exists only if its rename
    // went through.
    for (const auto& f : oldFiles) tree.write_file("etc/kestrova/" + f.first, f.second);
    ::unlink((tree.stream_dir() + "/c.conf").c_str());

    int renames = 0;
    // The hook stands in for rename inside the atomic writer. Calls before failAt do the real
    // rename, so the files renamed before the failure are already new.
    setAtomicRenameHookForTesting([&renames, failAt](const char* from, const char* to) {
      if (++renames == failAt) {
        errno = ENOSPC;
        return -1;
      }
      return std::rename(from, to);
    });
    testing::internal::CaptureStdout();
    const bool ok = ConfigWriter().writeConfig(doc, tree.config_dir());
    testing::internal::GetCapturedStdout();
    // The hook is cleared before the checks so later writes in the process use the real rename
    // again.
    setAtomicRenameHookForTesting(nullptr);
    EXPECT_FALSE(ok);

    const auto files = snapshot(tree.config_dir());
    for (const auto& f : files) {
      if (f.second == "<dir>") continue;
      const auto o = oldFiles.find(f.first);
      const auto n = newFiles.find(f.first);
      // A file passes if it holds exactly its old or its new content; a temporary or a
      // half-written file matches neither map.
      const bool isOld = o != oldFiles.end() && o->second == f.second;
      const bool isNew = n != newFiles.end() && n->second == f.second;
      EXPECT_TRUE(isOld || isNew) << f.first << " holds [" << f.second << "]";
    }
    // Nothing stale is removed while a new file is missing, and no temporary is left.
    EXPECT_EQ(files.count("stream.d/stale.conf"), 1u);
    // Four old or new files, plus the "stream.d/" entry of the snapshot, plus c.conf when its
    // rename went through. Any further name would be a leftover temporary.
    EXPECT_EQ(files.size(), 4u + 1u + (files.count("stream.d/c.conf") ? 1u : 0u));
  }
}

}  // namespace
