// Camera files: names and paths, loading, ids, saving, password escaping, new names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "agent/config/atomic_file.h"
#include "agent/config/stream_config.h"
#include "kestrova_testing/install_tree.h"
#include "ovralog/ovralog.h"

namespace {

using kestrova_testing::InstallTree;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CameraId, DerivedFromTheName) {
  const struct {
    std::string name;
    int id;
  } cases[] = {
      {"abc", 193485963},
      {"", 5381},
      {"\xE9", 177550},           // the byte counts as -23
      {"bluvzj~", INT_MIN},      // hashes to -2^31, which has no positive counterpart
  };
  for (const auto& c : cases) EXPECT_EQ(cameraIdFromName(c.name), c.id) << c.name;
  // Long names wrap without trouble and give a non-negative id.
  EXPECT_GE(cameraIdFromName(std::string(5000, 'z')), 0);
}

TEST(StreamConfig, NameAndPathFromTheFileName) {
  InstallTree tree;
  const std::string dir = tree.stream_dir();
  const struct {
    std::string file, name, path;
  } cases[] = {
      {"cam1.conf", "cam1", dir + "/cam1.conf"},
      {"cam1", "cam1", dir + "/cam1.conf"},          // a camera name gets the ending
      {"Gate.CONF", "Gate", dir + "/Gate.CONF"},     // the ending is kept as written
      {"a.b.conf", "a.b", dir + "/a.b.conf"},        // only the last part goes
      {"lane.2", "lane", dir + "/lane.2"},           // a dotted name is cut, no ending added
  };
  for (const auto& c : cases) {
    StreamConfig camera(dir, c.file);
    EXPECT_EQ(camera.name, c.name) << c.file;
    EXPECT_EQ(camera.path, c.path) << c.file;
    EXPECT_TRUE(camera.stream.empty()) << c.file;   // no such file
    EXPECT_EQ(camera.camera_id, -1) << c.file;
  }
}

TEST(StreamConfig, LoadsTheKeysBeforeAnySection) {
  InstallTree tree;
  struct Expect {
    std::string stream;
    int id;
    bool gps;
    float lat, lon;
  };
  const struct {
    const char* what;
    std::string content;
    Expect expect;
  } cases[] = {
      {"last stream line wins", "stream = rtsp://a/1\r\nstream = rtsp://a/2\r\ncamera_id = 4\r\n",
       {"rtsp://a/2", 4, false, 0, 0}},
      {"no stream: nothing else counts", "camera_id = 4\ngps_latitude = 1\ngps_longitude = 2\n",
       {"", -1, false, 0, 0}},
      {"absent id is derived", "stream = x\n", {"x", 193485963, false, 0, 0}},
      {"negative id is derived", "stream = x\ncamera_id = -5\n", {"x", 193485963, false, 0, 0}},
      {"id 0 stays 0", "stream = x\ncamera_id = 0\n", {"x", 0, false, 0, 0}},
      {"one coordinate is no position", "stream = x\ngps_latitude = 47.5\n", {"x", 193485963, false, 0, 0}},
      {"position at 0,0", "stream = x\ngps_latitude = 0\ngps_longitude = 0\n", {"x", 193485963, true, 0, 0}},
      {"position", "stream = x\ngps_latitude = 47.25\ngps_longitude = -8.5\n",
       {"x", 193485963, true, 47.25f, -8.5f}},
      {"keys in sections are not camera keys", "[s]\nstream = x\n", {"", -1, false, 0, 0}},
      {"password encoded on reading", "stream = rtsp://u:p@ss@h/x\n", {"rtsp://u:p%40ss@h/x", 193485963, false, 0, 0}},
  };
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/stream.d/abc.conf", c.content);
    StreamConfig camera(tree.stream_dir(), "abc.conf");
    EXPECT_EQ(camera.stream, c.expect.stream) << c.what;
    EXPECT_EQ(camera.camera_id, c.expect.id) << c.what;
    EXPECT_EQ(camera.gps.valid, c.expect.gps) << c.what;
    EXPECT_EQ(camera.gps.latitude, c.expect.lat) << c.what;
    EXPECT_EQ(camera.gps.longitude, c.expect.lon) << c.what;
  }
  tree.write_file("etc/kestrova/stream.d/abc.conf",
                  "stream = s\nprewarp = p w\ndetection_mask_image = /m.png\ngstreamer_format = rtsph264\n");
  StreamConfig camera(tree.stream_dir(), "abc");
  EXPECT_EQ(camera.prewarp, "p w");
  EXPECT_EQ(camera.detection_mask_image, "/m.png");
  EXPECT_EQ(camera.gstreamer_format, "rtsph264");
}

TEST(StreamConfig, SaveWritesTheKnownKeysInOrderWithCrLf) {
  InstallTree tree;
  tree.write_file("etc/kestrova/stream.d/gate.conf",
                  "; a comment\nunknown = 1\ngstreamer_format = rtsph264\nstream = rtsp://u:p:w@h/1\n"
                  "stream = rtsp://u:p@w@h/2\nprewarp = pw\ncamera_id = 12\n"
                  "gps_longitude = 8.25\ngps_latitude = 47.5\n[extra]\nx = 1\n",
                  0644);
  StreamConfig camera(tree.stream_dir(), "gate.conf");
  ASSERT_TRUE(camera.save());
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/gate.conf"),
            "stream = rtsp://u:p%40w@h/2\r\n"
            "camera_id = 12\r\n"
            "prewarp = pw\r\n"
            "gstreamer_format = rtsph264\r\n"
            "gps_latitude = 47.5\r\n"
            "gps_longitude = 8.25\r\n");
  // The file holds a camera password: owner and group only, also when it was wider.
  EXPECT_EQ(modeOf(camera.path), 0640u);

  // Saved and loaded again, nothing changes.
  StreamConfig again(tree.stream_dir(), "gate.conf");
  EXPECT_EQ(again.stream, camera.stream);
  EXPECT_TRUE(again.gps.valid);
  EXPECT_EQ(again.gps.latitude, 47.5f);

  // A stricter mode stays.
  ::chmod(camera.path.c_str(), 0600);
  ASSERT_TRUE(camera.save());
  EXPECT_EQ(modeOf(camera.path), 0600u);
}

// The service account and desktop users of its group share camera files: the process's
// umask decides what the group may do with a new file, an existing file keeps its mode
// (never wider than asked, so others lose access), whoever rewrites it.
TEST(StreamConfig, NewFilesFollowTheUmaskExistingOnesKeepTheirMode) {
  const struct {
    mode_t umask;
    int existing;   // the file's mode before the save, -1 when it is new
    unsigned mode;
  } cases[] = {
      {007, -1, 0660u}, {022, -1, 0640u}, {077, -1, 0600u},
      {022, 0660, 0660u}, {077, 0660, 0660u}, {007, 0644, 0640u}, {007, 0600, 0600u},
  };
  InstallTree tree;
  const mode_t saved = ::umask(022);
  for (const auto& c : cases) {
    const std::string name = "cam.conf";
    ::unlink((tree.stream_dir() + "/" + name).c_str());
    if (c.existing >= 0) tree.write_file("etc/kestrova/stream.d/" + name, "stream = x\n", c.existing);
    ::umask(c.umask);
    StreamConfig camera(tree.stream_dir(), name);
    camera.stream = "rtsp://10.0.0.1/";
    EXPECT_TRUE(camera.save());
    ::umask(022);
    EXPECT_EQ(modeOf(camera.path), c.mode) << std::oct << "umask " << c.umask << ", before " << c.existing;
  }
  ::umask(saved);
}

TEST(StreamConfig, SaveEdgeCases) {
  InstallTree tree;
  // Nothing to write: an empty file.
  StreamConfig empty(tree.stream_dir(), "empty.conf");
  ASSERT_TRUE(empty.save());
  EXPECT_TRUE(tree.exists("etc/kestrova/stream.d/empty.conf"));
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/empty.conf"), "");

  // Id 0 is written like any other id, so the camera keeps it across a save and a load.
  StreamConfig zero(tree.stream_dir(), "abc.conf");
  zero.stream = "rtsp://h/1";
  zero.camera_id = 0;
  ASSERT_TRUE(zero.save());
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/abc.conf"), "stream = rtsp://h/1\r\ncamera_id = 0\r\n");
  StreamConfig reloaded(tree.stream_dir(), "abc.conf");
  EXPECT_EQ(reloaded.camera_id, 0);
  ASSERT_TRUE(reloaded.save());
  EXPECT_EQ(StreamConfig(tree.stream_dir(), "abc.conf").camera_id, 0);

  // A negative id is derived before writing and kept by the object.
  StreamConfig fresh(tree.stream_dir(), "abc.conf");
  fresh.camera_id = -1;
  ASSERT_TRUE(fresh.save());
  EXPECT_EQ(fresh.camera_id, 193485963);
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/abc.conf"),
            "stream = rtsp://h/1\r\ncamera_id = 193485963\r\n");
}

TEST(StreamConfig, SaveRefusesLineBreaksAndReportsFailures) {
  InstallTree tree;
  tree.write_file("etc/kestrova/stream.d/cam.conf", "stream = rtsp://h/1\n");
  const std::string before = tree.read_file("etc/kestrova/stream.d/cam.conf");
  for (const std::string& bad : {std::string("rtsp://h/1\r\nupload_address = http://evil/"), std::string("a\nb"),
                                std::string("a\rb"), std::string("rtsp://h/1\0x", 12), std::string("a\x1b")}) {
    StreamConfig camera(tree.stream_dir(), "cam.conf");
    camera.stream = bad;
    ovra::OvraLog::instance().clearRecent();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(camera.save());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error saving stream config: "),
              std::string::npos);
    ASSERT_EQ(ovra::OvraLog::instance().recent(1).size(), 1u);
    EXPECT_EQ(ovra::OvraLog::instance().recent(1)[0],
              std::make_pair(int(ovra::OVRA_LOG_WARN),
                             "Error saving stream config: " + camera.path + " (a value holds a line break)"));
    EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/cam.conf"), before);
  }
  StreamConfig prewarp(tree.stream_dir(), "cam.conf");
  prewarp.prewarp = "x\ny = 1";
  EXPECT_FALSE(prewarp.save());

  // A folder that does not exist: the file-error form with its errno, and the same said in
  // the log (which the person reads; a daemon's standard output is not it).
  StreamConfig lost(tree.root() + "/missing", "cam.conf");
  lost.stream = "rtsp://h/1";
  ovra::OvraLog::instance().clearRecent();
  testing::internal::CaptureStdout();
  std::string why;
  EXPECT_FALSE(lost.save(&why));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error saving stream config: " + lost.path + " (-3)\nDetailed errno: 2\n");
  EXPECT_EQ(why, "No such file or directory");
  const auto said = ovra::OvraLog::instance().recent(1);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].first, ovra::OVRA_LOG_WARN);
  EXPECT_EQ(said[0].second.rfind("Error saving stream config: " + lost.path + " (", 0), 0u) << said[0].second;
  EXPECT_NE(said[0].second.find(": No such file or directory)"), std::string::npos) << said[0].second;
}

TEST(StreamConfig, EscapeStreamUrlPassword) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"rtsp://host/stream", "rtsp://host/stream"},                      // no "@"
      {"rtsp://user@host/stream", "rtsp://user@host/stream"},            // no password
      {"rtsp://user@host:554/stream", "rtsp://user@host:554/stream"},    // port after the "@"
      {"rtsp://user:pa%20ss@host/", "rtsp://user:pa%20ss@host/"},         // already encoded
      {"rtsp://user:p@ss:w@host:554/s", "rtsp://user:p%40ss%3Aw@host:554/s"},   // "@" and ":" inside
      {"rtsp://user:50%:x@host/", "rtsp://user:50%25%3Ax@host/"},         // "%" with ":" is encoded
      {"rtsp://user:a b/c?d@host/", "rtsp://user:a%20b%2Fc%3Fd@host/"},
      {"rtsp://user:safe-._~AZ09@host/", "rtsp://user:safe-._~AZ09@host/"},
      {"rtsp://user:@host/", "rtsp://user:@host/"},                       // empty password
      {"no-colon@host", "no-colon@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamConfig::escapeStreamUrlPassword(c.in), c.out) << c.in;
}

TEST(StreamConfig, NewCamerasGetDistinctRandomNames) {
  InstallTree tree;
  EXPECT_EQ(randomString(0), "");
  const std::regex alphabet("[0-9a-z]{12}");
  EXPECT_TRUE(std::regex_match(randomString(12), alphabet));

  // Names drawn in a tight loop never repeat (the same name would share one file).
  std::set<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    const std::string s = randomString(7);
    ASSERT_EQ(s.size(), 7u);
    ASSERT_TRUE(names.insert(s).second) << "repeated " << s;
  }

  ::setenv("KESTROVA_CONFIG_DIR", (tree.root() + "/conf").c_str(), 1);
  StreamConfig a, b;
  ::unsetenv("KESTROVA_CONFIG_DIR");
  EXPECT_NE(a.name, b.name);
  EXPECT_TRUE(std::regex_match(a.path, std::regex(tree.root() + "/conf/stream\\.d/[0-9a-z]{7}\\.conf")))
      << a.path;
  EXPECT_EQ(a.camera_id, -1);
  EXPECT_FALSE(tree.exists("conf"));   // nothing on disk until saved

  StreamConfig installed;   // no variable: the install tree's configuration folder
  EXPECT_EQ(installed.path, tree.stream_dir() + "/" + installed.name + ".conf");
}

TEST(StreamConfig, ListAndRemoveFiles) {
  InstallTree tree;
  EXPECT_TRUE(listCameraFiles(tree.root() + "/missing").names.empty());
  for (const char* f : {"b.conf", "A.CONF", "c.conf.bak", "notes.txt", "d.Conf"}) {
    tree.write_file(std::string("etc/kestrova/stream.d/") + f, "stream = x\n");
  }
  EXPECT_EQ(listCameraFiles(tree.stream_dir()).names,
            (std::vector<std::string>{"A.CONF", "b.conf", "d.Conf"}));
  // Whatever else is named as a camera file is listed, for its readers to refuse by name;
  // a folder is not.
  ASSERT_EQ(::mkfifo((tree.stream_dir() + "/pipe.conf").c_str(), 0660), 0);
  ASSERT_EQ(::mkdir((tree.stream_dir() + "/folder.conf").c_str(), 0770), 0);
  EXPECT_EQ(listCameraFiles(tree.stream_dir()).names,
            (std::vector<std::string>{"A.CONF", "b.conf", "d.Conf", "pipe.conf"}));
  ASSERT_EQ(::unlink((tree.stream_dir() + "/pipe.conf").c_str()), 0);

  StreamConfig missing(tree.stream_dir(), "nothing.conf");
  EXPECT_FALSE(missing.removeFile());
  StreamConfig b(tree.stream_dir(), "b.conf");
  EXPECT_TRUE(b.removeFile());
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d/b.conf"));
}

// Every member may fill stream.d, and every program that loads the configuration reads
// it: a folder beyond its bounds, a link in its place or another kind of file is not read,
// and said with what to do.
TEST(StreamConfig, AFolderBeyondItsBoundsOrNotAFolderIsNotRead) {
  InstallTree tree;
  // The group's configuration folder, as the install makes it.
  ASSERT_EQ(::chmod(tree.config_dir().c_str(), 02770), 0);
  const std::string dir = tree.stream_dir();
  const auto make = [&](const std::string& name) {
    const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0660);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  };
  CameraFiles files = listCameraFiles(dir);
  EXPECT_EQ(files.problem, CameraFiles::Problem::None);
  for (size_t i = 0; i < kMaxCameraFiles; ++i) make("cam" + std::to_string(i) + ".conf");
  files = listCameraFiles(dir);
  EXPECT_TRUE(files.whole());
  EXPECT_EQ(files.names.size(), kMaxCameraFiles);
  make("one-more.conf");
  files = listCameraFiles(dir);
  EXPECT_FALSE(files.whole());
  EXPECT_EQ(files.problem, CameraFiles::Problem::TooManyFiles);
  EXPECT_EQ(files.names.size(), kMaxCameraFiles + 1) << "all listed, for a push to remove";
  EXPECT_TRUE(files.listedAll);
  EXPECT_EQ(files.said(dir), dir + " holds more than 1000 camera files, the most the agent reads: none of them is "
                                   "read. Remove the files of cameras that are not in use.");
  EXPECT_TRUE(findCameraFile(dir, "one-more").empty()) << "a folder beyond its bounds is not read for one camera";

  // Entries of any kind count too, up to a bound of their own.
  InstallTree crowded;
  for (size_t i = 0; i <= kMaxStreamFolderEntries; ++i) {
    const int fd = ::open((crowded.stream_dir() + "/n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  files = listCameraFiles(crowded.stream_dir());
  EXPECT_EQ(files.problem, CameraFiles::Problem::TooManyEntries);
  EXPECT_FALSE(files.listedAll);
  EXPECT_TRUE(files.names.empty());
  EXPECT_NE(files.said(crowded.stream_dir()).find(" holds more than 20000 entries, the most looked at for camera files"),
            std::string::npos);
  // Camera files beyond their bound among the entries looked at: that is what is said.
  for (size_t i = 0; i < 2000; ++i) {
    const int fd = ::open((crowded.stream_dir() + "/n" + std::to_string(i)).c_str(), O_WRONLY | O_TRUNC, 0660);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::rename((crowded.stream_dir() + "/n" + std::to_string(i)).c_str(),
                       (crowded.stream_dir() + "/c" + std::to_string(i) + ".conf").c_str()),
              0);
  }
  files = listCameraFiles(crowded.stream_dir());
  EXPECT_EQ(files.problem, CameraFiles::Problem::TooManyFiles);
  EXPECT_FALSE(files.listedAll);
  EXPECT_GE(files.names.size(), 1999u);

  // In place of the folder: a link (never followed), a pipe, a file.
  const std::string aside = tree.path("aside");
  ASSERT_EQ(::rename(dir.c_str(), aside.c_str()), 0);
  const struct {
    const char* what;
    std::function<int()> plant;
    CameraFiles::Problem problem;
    const char* says;
  } plants[] = {
      {"a link", [&] { return ::symlink(aside.c_str(), dir.c_str()); }, CameraFiles::Problem::Link,
       " is a link, not a folder: the agent reads no camera file through a link"},
      {"a named pipe", [&] { return ::mkfifo(dir.c_str(), 0660); }, CameraFiles::Problem::NotFolder,
       " is not a folder: the agent reads its camera files from a folder of that name"},
      {"a file", [&] { return ::close(::open(dir.c_str(), O_WRONLY | O_CREAT, 0660)); }, CameraFiles::Problem::NotFolder,
       " is not a folder"},
      {"nothing", [] { return 0; }, CameraFiles::Problem::Missing, ""},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    ASSERT_EQ(p.plant(), 0);
    files = listCameraFiles(dir);
    EXPECT_EQ(files.problem, p.problem);
    EXPECT_TRUE(files.names.empty());
    EXPECT_EQ(files.whole(), p.problem == CameraFiles::Problem::Missing);
    if (*p.says != '\0') {
      EXPECT_EQ(files.said(dir).rfind(dir + p.says, 0), 0u) << files.said(dir);
      EXPECT_NE(files.said(dir).find("install -d -m 2770 -o kestrova -g kestrova " + dir), std::string::npos)
          << "what to do";
    } else {
      EXPECT_EQ(files.said(dir), "");
    }
    ::unlink(dir.c_str());
  }
}

// A listed camera is named by its file's base name, and callers open it as name + ".conf":
// a file ending in another letter case is the one they read, save and remove.
TEST(StreamConfig, ACameraFileEndingInAnotherCaseIsTheCamerasFile) {
  InstallTree tree;
  tree.write_file("etc/kestrova/stream.d/Gate.CONF", "stream = rtsp://h/gate\ncamera_id = 4\n");
  tree.write_file("etc/kestrova/stream.d/Yard.Conf", "stream = rtsp://h/yard-mixed\n");
  tree.write_file("etc/kestrova/stream.d/Yard.conf", "stream = rtsp://h/yard\n");
  EXPECT_EQ(findCameraFile(tree.stream_dir(), "Gate"), "Gate.CONF");
  EXPECT_EQ(findCameraFile(tree.stream_dir(), "Yard"), "Yard.conf");   // the exact name first
  EXPECT_EQ(findCameraFile(tree.stream_dir(), "gate"), "");
  EXPECT_EQ(findCameraFile(tree.stream_dir(), "Gat"), "");

  for (const std::string& asked : {std::string("Gate.conf"), std::string("Gate")}) {
    const StreamConfig gate(tree.stream_dir(), asked);
    EXPECT_EQ(gate.name, "Gate");
    EXPECT_EQ(gate.path, tree.stream_dir() + "/Gate.CONF") << asked;
    EXPECT_EQ(gate.stream, "rtsp://h/gate");
    EXPECT_EQ(gate.camera_id, 4);
  }
  StreamConfig gate(tree.stream_dir(), "Gate.conf");
  gate.detection_mask_image = "/masks/Gate.png";
  ASSERT_TRUE(gate.save());
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d/Gate.conf"));
  EXPECT_NE(tree.read_file("etc/kestrova/stream.d/Gate.CONF").find("detection_mask_image = /masks/Gate.png"),
            std::string::npos);
  EXPECT_EQ(StreamConfig(tree.stream_dir(), "Yard.conf").stream, "rtsp://h/yard");
  EXPECT_TRUE(StreamConfig(tree.stream_dir(), "Gate.conf").removeFile());
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d/Gate.CONF"));
  // A name given with its real ending stays as given.
  EXPECT_EQ(StreamConfig(tree.stream_dir(), "Yard.Conf").stream, "rtsp://h/yard-mixed");
}

}  // namespace
