// Whole-file rewrites written in pieces: nothing shows at the name until the commit, a
// write that fails leaves the earlier file whole, and nothing is left behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "kestrova_testing/temp_dir.h"
#include "ovrasupport/atomic_file.h"

namespace {

// Reads the whole file in binary mode so its bytes come back unchanged.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists the folder's entry names, so a leftover temporary file beside the target shows up as an
// extra name.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(AtomicFileWrite, APieceByPieceWriteShowsOnlyWhenCommitted) {
  kestrova_testing::TempDir dir;
  const std::string target = dir.write("out.csv", "earlier\n");
  {
    // Opened and written but destroyed without a commit: the destructor must discard the temporary
    // file and leave the target alone.
    ovrasupport::AtomicFileWrite dropped;
    ASSERT_TRUE(dropped.open(target, 0666).ok);
    EXPECT_TRUE(dropped.write("never shown\n"));
  }
  EXPECT_EQ(contentOf(target), "earlier\n");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.csv"}) << "a dropped write leaves no file";

  ovrasupport::AtomicFileWrite out;
  ASSERT_TRUE(out.open(target, 0666).ok);
  std::string whole;
  for (int piece = 0; piece < 100; ++piece) {
    const std::string row = "row " + std::to_string(piece) + "\n";
    ASSERT_TRUE(out.write(row.data(), row.size()));
    whole += row;
  }
  ASSERT_TRUE(out.finish().ok);
  // finish alone does not replace the target; only commit does.
  EXPECT_EQ(contentOf(target), "earlier\n");
  ASSERT_TRUE(out.commit().ok);
  EXPECT_EQ(contentOf(target), whole);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.csv"});
  EXPECT_FALSE(out.write("after the commit")) << "nothing is open any more";
}

TEST(AtomicFileWrite, AWriteThatFailsLeavesTheEarlierFileWhole) {
  kestrova_testing::TempDir dir;
  const std::string target = dir.write("out.csv", "earlier\n");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  void (*was)(int) = std::signal(SIGXFSZ, SIG_IGN);   // writes beyond the limit fail with EFBIG
  rlimit small = before;
  // A limit of 1024 bytes is reached long before 100 writes of 100 bytes end, so some write fails
  // and the loop stops at the first failure.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ovrasupport::AtomicFileWrite out;
  const bool opened = out.open(target, 0666).ok;
  bool written = true;
  for (int piece = 0; piece < 100 && written; ++piece) written = out.write(std::string(100, 'x'));
  // commit is still called after the failed write, to show it refuses and reports that write's
  // error rather than one of its own.
  const ovrasupport::AtomicWriteResult committed = out.commit();
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, was);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(written);
  EXPECT_FALSE(committed.ok);
  EXPECT_EQ(committed.step, "write");
  EXPECT_EQ(committed.error, EFBIG);
  EXPECT_EQ(contentOf(target), "earlier\n");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.csv"});
}

}  // namespace
