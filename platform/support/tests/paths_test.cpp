/*
 * Tests the ovrasupport helpers for path text, text cleaning, file listing, folder creation,
 * install folders and the host. Each test runs a table of inputs with expected outputs, and
 * SCOPED_TRACE or a streamed message names the input that failed. Tests that touch the disk use
 * InstallTree as a throwaway root. The install-folder test sets a process-wide executable-folder
 * override, and an empty string clears it at the end, so later tests see the real folder again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrova_testing/install_tree.h"
#include "ovrasupport/ovrasupport.h"

using kestrova_testing::InstallTree;

TEST(PathText, FolderNameAndStem) {
  struct Case {
    std::string path, directory, filename, stem;
  };
  // The directory keeps everything up to the last separator, and either '/' or '\\' counts as one.
  // The stem drops only the last extension of the file name, so "clip.tar.gz" gives "clip.tar",
  // while a leading dot as in ".hidden" is no extension.
  const Case cases[] = {
      {"/a/b/cam1.conf", "/a/b/", "cam1.conf", "/a/b/cam1"},
      {"cam1.conf", "", "cam1.conf", "cam1"},
      {"/a/b/", "/a/b/", "", "/a/b/"},
      {"/", "/", "", "/"},
      {"", "", "", ""},
      {"dir.d/file", "dir.d/", "file", "dir.d/file"},   // the dot of a folder is no extension
      {"clip.tar.gz", "", "clip.tar.gz", "clip.tar"},
      {".hidden", "", ".hidden", ".hidden"},
      {"C:\\k\\bin\\..\\etc\\ovrad.conf", "C:\\k\\bin\\..\\etc\\", "ovrad.conf",
       "C:\\k\\bin\\..\\etc\\ovrad"},
      {"/k/bin\\..\\etc/kestrova/x.y", "/k/bin\\..\\etc/kestrova/", "x.y",
       "/k/bin\\..\\etc/kestrova/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ovrasupport::get_directory_from_path(c.path), c.directory);
    // Taking the folder of a folder changes nothing.
    EXPECT_EQ(ovrasupport::get_directory_from_path(c.directory), c.directory);
    EXPECT_EQ(ovrasupport::get_filename_from_path(c.path), c.filename);
    EXPECT_EQ(ovrasupport::filenameWithoutExtension(c.path), c.stem);
  }
}

// An empty affix matches at both ends of any text, and an affix longer than the text matches at
// neither end.
TEST(PathText, PrefixAndSuffixTests) {
  struct Case {
    std::string text, affix;
    bool starts, ends, ends_nocase;
  };
  const Case cases[] = {
      {"cam1.CONF", ".conf", false, false, true},
      {"cam1.conf", ".conf", false, true, true},
      {"https://x", "https://", true, false, false},
      {"ab", "abc", false, false, false},
      {"abc", "", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.affix);
    EXPECT_EQ(ovrasupport::startsWith(c.text, c.affix), c.starts);
    EXPECT_EQ(ovrasupport::hasEnding(c.text, c.affix), c.ends);
    EXPECT_EQ(ovrasupport::hasEndingInsensitive(c.text, c.affix), c.ends_nocase);
  }
  // This is minus (2^53 + 1), which a double cannot hold exactly, so the expected text fails if
  // the conversion rounds through floating point.
  EXPECT_EQ(ovrasupport::toString(-9007199254740993LL), "-9007199254740993");
}

TEST(PathText, MarkupEscapeReplacesEveryMarkupCharacter) {
  EXPECT_EQ(ovrasupport::markupEscape("a<b>&\"c\"'d'"), "a&lt;b&gt;&amp;&quot;c&quot;&#39;d&#39;");
  // Escaping is not idempotent: text escaped once is changed again, so it must be escaped exactly
  // once.
  EXPECT_EQ(ovrasupport::markupEscape("&amp;"), "&amp;amp;");
  // The length-5 constructor keeps the embedded NUL, and markupEscape passes it and the UTF-8
  // bytes through unchanged, unlike withoutControlCharacters below.
  EXPECT_EQ(ovrasupport::markupEscape(std::string("x\0y\xc3\xa9", 5)), std::string("x\0y\xc3\xa9", 5));
  EXPECT_EQ(ovrasupport::markupEscape(""), "");
}

// Every malformed UTF-8 sequence and every listed invisible or reordering code point is dropped.
// Printable ASCII after a removed escape byte stays, as "[2J" shows. The neighbour case pins the
// edges of each removed range.
TEST(PathText, ControlCharactersAndBrokenUtf8AreRemoved) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Main Stream 1", "Main Stream 1"},
      {"Main\n  - stream forged", "Main  - stream forged"},
      {"a\tb\rc\x1b[2Jd\x7f", "abc[2Jd"},
      {std::string("x\0y", 3), "xy"},
      {"csi\xc2\x9b" "31m", "csi31m"},                          // U+009B
      {"nel\xc2\x85" "x", "nelx"},                               // U+0085
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", "linesep"},           // U+2028, U+2029
      {"cam\xe2\x80\xaegnp.exe", "camgnp.exe"},                  // U+202E right-to-left override
      {"\xe2\x80\xaa" "a\xe2\x80\xab" "b\xe2\x80\xac" "c\xe2\x80\xad" "d", "abcd"},  // U+202A-U+202D
      {"\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9", "abc"},    // U+2066-U+2069
      {"edge\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0\xe2\x80\x8a\xc2\xac\xef\xbf\xbd",   // neighbours stay: U+202F,
       "edge\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0\xe2\x80\x8a\xc2\xac\xef\xbf\xbd"},  // U+2065, U+2070, U+200A, U+00AC, U+FFFD
      // Invisible format characters: zero width space, joiner and marks, word joiner,
      // deprecated format controls, byte order mark, soft hyphen, Arabic letter mark,
      // interlinear annotation, tag characters (spelling a hidden "ab").
      {"p\xe2\x80\x8b" "a\xe2\x80\x8cy\xe2\x80\x8dp\xe2\x80\x8e" "a\xe2\x80\x8fl", "paypal"},
      {"w\xe2\x81\xa0j\xe2\x81\xaa\xe2\x81\xafx", "wjx"},
      {"\xef\xbb\xbf" "bom\xc2\xad" "shy\xd8\x9c" "alm\xef\xbf\xb9" "ia", "bomshyalmia"},
      {"tag\xf3\xa0\x80\x81\xf3\xa0\x81\xa1\xf3\xa0\x81\xa2\xf3\xa0\x81\xbf" "end", "tagend"},
      {"caf\xc3\xa9 \xe6\x9d\xb1 \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe6\x9d\xb1 \xf0\x9f\x93\xb7"},
      {"raw\x9b" "x\xff\xc0\xaf", "rawx"},                     // stray bytes, overlong "/"
      {"cut\xe2\x80", "cut"},                                  // truncated sequence
      {"sur\xed\xa0\x80" "x", "surx"},                          // UTF-16 surrogate
      {"", ""},
  };
  // The raw input is streamed into the failure message, so a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(ovrasupport::withoutControlCharacters(c.in), c.out) << c.in;
}

// Compared with withoutControlCharacters, "\n" survives, a "\r" before it is dropped and a tab
// becomes a space. Every other removal matches.
TEST(PathText, TextOfSeveralLinesKeepsItsLineFeedsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"one\ntwo\n", "one\ntwo\n"},
      {"crlf\r\nend", "crlf\nend"},
      {"tab\tword\n\x1b]0;title\x07\x1b[2Jx", "tab word\n]0;title[2Jx"},
      {"\n\n", "\n\n"},
      {"csi\xc2\x9b" "31m\nsep\xe2\x80\xa8x\xff", "csi31m\nsepx"},
      {"caf\xc3\xa9\n\xe6\x9d\xb1", "caf\xc3\xa9\n\xe6\x9d\xb1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ovrasupport::linesWithoutControlCharacters(c.in), c.out) << c.in;
}

// The expected order is plain byte order: digits, then upper case, then lower case, so "10.conf"
// comes before "9.conf". A link to a regular file is listed, but the subfolder and the dangling
// link are not.
TEST(Files, ListingIsSortedPlainFilesOnly) {
  InstallTree tree;
  for (const char* name : {"b.conf", "a.conf", "B.conf", "10.conf", "9.conf"}) {
    tree.write_file(std::string("etc/kestrova/stream.d/") + name, "x");
  }
  tree.write_file("etc/kestrova/stream.d/sub/inner.conf", "x");
  ASSERT_EQ(symlink((tree.stream_dir() + "/a.conf").c_str(),
                    (tree.stream_dir() + "/link.conf").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (tree.stream_dir() + "/dangling").c_str()), 0);

  EXPECT_EQ(ovrasupport::getFilesInDir(tree.stream_dir()),
            (std::vector<std::string>{"10.conf", "9.conf", "B.conf", "a.conf", "b.conf",
                                      "link.conf"}));
  // A missing folder and a path naming a regular file both give an empty list rather than an
  // error.
  EXPECT_TRUE(ovrasupport::getFilesInDir(tree.root() + "/missing").empty());
  EXPECT_TRUE(ovrasupport::getFilesInDir(tree.stream_dir() + "/a.conf").empty());

  EXPECT_TRUE(ovrasupport::fileExists((tree.stream_dir() + "/a.conf").c_str()));
  // fileExists is false for a folder and for a link whose target is missing. DirectoryExists takes
  // nullptr and answers false.
  EXPECT_FALSE(ovrasupport::fileExists(tree.stream_dir().c_str()));
  EXPECT_FALSE(ovrasupport::fileExists((tree.stream_dir() + "/dangling").c_str()));
  EXPECT_TRUE(ovrasupport::DirectoryExists(tree.stream_dir().c_str()));
  EXPECT_FALSE(ovrasupport::DirectoryExists((tree.stream_dir() + "/a.conf").c_str()));
  EXPECT_FALSE(ovrasupport::DirectoryExists(nullptr));
}

// makePath creates every missing level and returns true when all of them exist at the end.
TEST(Files, MakePathCreatesNestedFoldersWithMode) {
  InstallTree tree;
  const std::string deep = tree.data_dir() + "/video/cam1/2025";
  EXPECT_TRUE(ovrasupport::makePath(deep.c_str(), 0750));
  EXPECT_TRUE(ovrasupport::DirectoryExists(deep.c_str()));
  struct stat st {};
  ASSERT_EQ(stat((tree.data_dir() + "/video").c_str(), &st), 0);
  // The intermediate folder "video" gets the requested 0750 as well: all owner bits are set and no
  // bits for others. Group bits are not checked.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_TRUE(ovrasupport::makePath(deep.c_str(), 0755));            // already there
  EXPECT_TRUE(ovrasupport::makePath((deep + "//x/").c_str(), 0755));  // doubled and final "/"

  tree.write_file("var/lib/kestrova/plain", "x");
  // A regular file in the way fails, whether it stands in the middle of the path or is its last
  // part. An empty path fails too.
  EXPECT_FALSE(ovrasupport::makePath((tree.data_dir() + "/plain/below").c_str(), 0755));
  EXPECT_FALSE(ovrasupport::makePath((tree.data_dir() + "/plain").c_str(), 0755));
  EXPECT_FALSE(ovrasupport::makePath("", 0755));
}

TEST(InstallFolders, DerivedFromTheExecutableFolder) {
  // A system install (programs in <root>/usr/bin, however they were reached) and a tree
  // with bin/ at its top (the build tree, staged trees) agree on every folder of the root.
  const struct {
    const char* exe_dir;
    const char* config;
    const char* share;
    const char* data;
    const char* log;
  } cases[] = {
      {"/usr/bin", "/etc/kestrova", "/usr/share/kestrova", "/var/lib/kestrova", "/var/log/kestrova"},
      {"/usr/bin/", "/etc/kestrova", "/usr/share/kestrova", "/var/lib/kestrova", "/var/log/kestrova"},
      {"/bin", "/etc/kestrova", "/usr/share/kestrova", "/var/lib/kestrova", "/var/log/kestrova"},
      {"/stage/usr/bin", "/stage/etc/kestrova", "/stage/usr/share/kestrova", "/stage/var/lib/kestrova",
       "/stage/var/log/kestrova"},
      {"/stage/usr/../usr/bin", "/stage/etc/kestrova", "/stage/usr/share/kestrova",
       "/stage/var/lib/kestrova", "/stage/var/log/kestrova"},
      {"/opt/k/bin/", "/opt/k/etc/kestrova", "/opt/k/usr/share/kestrova", "/opt/k/var/lib/kestrova",
       "/opt/k/var/log"},
      {"/opt/usr/k/bin", "/opt/usr/k/etc/kestrova", "/opt/usr/k/usr/share/kestrova",
       "/opt/usr/k/var/lib/kestrova", "/opt/usr/k/var/log"},
      {"/opt/k/sbin", "/opt/k/etc/kestrova", "/opt/k/usr/share/kestrova", "/opt/k/var/lib/kestrova",
       "/opt/k/var/log"},
  };
  using ovrasupport::InstallFolder;
  // Example: "/stage/usr/../usr/bin" folds ".." to "/stage/usr/bin", then drops "bin" and "usr",
  // leaving the root "/stage". The log folder is var/log/kestrova when the root is empty or the
  // layout had usr. When bin sits at the top of the tree, as in "/opt/k/bin", the log folder is
  // var/log, and an inner "usr" as in "/opt/usr/k" is not stripped.
  for (const auto& c : cases) {
    // The override replaces the real executable folder for every install_folder call until an
    // empty string resets it.
    ovrasupport::set_exe_dir_override(c.exe_dir);
    EXPECT_EQ(ovrasupport::install_folder(InstallFolder::Config), c.config) << c.exe_dir;
    EXPECT_EQ(ovrasupport::install_folder(InstallFolder::Share), c.share) << c.exe_dir;
    EXPECT_EQ(ovrasupport::install_folder(InstallFolder::Data), c.data) << c.exe_dir;
    EXPECT_EQ(ovrasupport::install_folder(InstallFolder::Log), c.log) << c.exe_dir;
  }
  ovrasupport::set_exe_dir_override("/opt/k/bin/");
  // A trailing slash given to the override is trimmed.
  EXPECT_EQ(ovrasupport::getExeDir(), "/opt/k/bin");
  ovrasupport::set_exe_dir_override("");
  // An empty override falls back to the real executable folder, which also never ends in '/'.
  EXPECT_EQ(ovrasupport::getExeDir(), kestrova_testing::real_exe_dir());
  EXPECT_NE(ovrasupport::getExeDir().back(), '/');
}

TEST(Host, NameAndServiceUser) {
  EXPECT_FALSE(ovrasupport::get_hostname().empty());
  // No open file: whatever the user database holds, handing it over cannot succeed.
  EXPECT_FALSE(ovrasupport::setOwnerKestrova(-1));
  // A real descriptor is tried only when no "kestrova" account exists: handing a file to a missing
  // user must fail.
  if (getpwnam("kestrova") == nullptr) {
    InstallTree tree;
    const int fd = ::open(tree.write_file("var/lib/kestrova/f", "x").c_str(), O_RDONLY);
    EXPECT_FALSE(ovrasupport::setOwnerKestrova(fd));
    ::close(fd);
  }
}
