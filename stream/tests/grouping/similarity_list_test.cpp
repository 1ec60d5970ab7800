// Text similarity of a plate group: the edit distance, the BK-tree's answers against a
// brute-force search, its shape, printing, copying, and texts too long to store.
#include <random>
#include <set>

#include <gtest/gtest.h>

#include <ovrastream/similarity_list.h>

namespace {

using ovra::SimilarityList;
using ovra::kBkNotFound;

// The sizes are cast to unsigned, which is what levenshtein_distance takes.
int distance(const std::string& a, const std::string& b) {
  return ovra::levenshtein_distance(a.data(), static_cast<unsigned>(a.size()), b.data(),
                                    static_cast<unsigned>(b.size()));
}

// Reference: the full (n+1) x (m+1) table.
int reference_distance(const std::string& a, const std::string& b) {
  // Rows follow b and columns follow a. Row 0 and column 0 hold the costs of building from an
  // empty text.
  std::vector<std::vector<int>> d(b.size() + 1, std::vector<int>(a.size() + 1));
  for (size_t j = 0; j <= a.size(); ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 0; i <= b.size(); ++i) d[i][0] = static_cast<int>(i);
  for (size_t i = 1; i <= b.size(); ++i) {
    for (size_t j = 1; j <= a.size(); ++j) {
      // The bool comparison turns into a substitution cost of 0 or 1.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (b[i - 1] != a[j - 1])});
    }
  }
  return d[b.size()][a.size()];
}

TEST(SimilarityList, EditDistance) {
  const struct {
    const char* a;
    const char* b;
    int d;
  } cases[] = {
      {"ABCD", "ACBD", 2},   // a swap costs two substitutions
      {"", "ABC", 3},
      {"ABC123", "ABC123", 0},
      {"ABC123", "ABC124", 1},
      {"ABC123", "AB123", 1},
      {"KITTEN", "SITTING", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distance(c.a, c.b), c.d) << c.a << " / " << c.b;
    EXPECT_EQ(distance(c.b, c.a), c.d) << c.b << " / " << c.a;
  }
  // Texts longer than the stack rows agree with the full table.
  const std::string long_a(100, 'A');
  const std::string long_b = std::string(50, 'A') + std::string(30, 'B');
  // The expected distance is 50: 30 substitutions of B for A plus 20 deletions.
  EXPECT_EQ(distance(long_a, long_b), reference_distance(long_a, long_b));
}

TEST(SimilarityList, FastDistancesAgreeWithTheFullTable) {
  // A fixed seed makes any failing pair reproducible.
  std::mt19937 rng(5150);
  // Plate-like bytes, bytes above 127, and the root's own characters; lengths past 64.
  const std::string alphabet = "AB01_bk\xc3\xa9";
  auto random_text = [&](int max_length) {
    std::string t(static_cast<size_t>(rng() % static_cast<unsigned>(max_length + 1)), ' ');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    return t;
  };
  for (int i = 0; i < 20000; ++i) {
    // Every 50th pair may reach 80 characters. The rest stay at up to 10.
    const int max_length = i % 50 == 0 ? 80 : 10;
    const std::string a = random_text(max_length);
    const std::string b = random_text(max_length);
    const int expected = reference_distance(a, b);
    ASSERT_EQ(distance(a, b), expected) << a << " / " << b;
    // The query is built once from a and then checked against b in three ways.
    const ovra::SimilarityQuery query(a);
    ASSERT_EQ(query.distance(b.data(), static_cast<unsigned>(b.size())), expected) << a << " / " << b;
    // The lower bound may be smaller than the true distance but never larger.
    ASSERT_LE(query.lower_bound(b.data(), static_cast<unsigned>(b.size())), expected) << a << " / " << b;
    ASSERT_EQ(query.root_distance(), reference_distance(a, ovra::kBkRootText)) << a;
  }
}

TEST(SimilarityList, Queries) {
  SimilarityList empty;
  EXPECT_EQ(empty.query("ABC123", 0), kBkNotFound);
  EXPECT_EQ(empty.query("ABC123", 1), kBkNotFound);

  SimilarityList list;
  // add returns 0 on success.
  EXPECT_EQ(list.add("ABC123"), 0);
  EXPECT_EQ(list.add("ABC123"), 0) << "a duplicate is no error";
  // The tree root holds one child, so the second ABC123 adds no node.
  EXPECT_EQ(list.root->child_count, 1);
  EXPECT_EQ(list.root->first_child->child_count, 0) << "stored once";
  const struct {
    const char* text;
    int max;
    int expected;
  } cases[] = {
      {"ABC123", 0, 0}, {"ABC124", 1, 1}, {"ABC124", 0, kBkNotFound}, {"ABD124", 1, kBkNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list.query(c.text, c.max), c.expected) << c.text << " within " << c.max;
  }
}

TEST(SimilarityList, MatchesABruteForceSearchOnRandomTexts) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "ABCDEF0123";   // small, so near neighbours are common
  auto random_text = [&] {
    std::uniform_int_distribution<int> length(4, 8);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(alphabet.size()) - 1);
    std::string t(static_cast<size_t>(length(rng)), ' ');
    for (char& c : t) c = alphabet[static_cast<size_t>(pick(rng))];
    return t;
  };
  for (int round = 0; round < 20; ++round) {
    SimilarityList list;
    std::set<std::string> stored;
    for (int i = 0; i < 60; ++i) {
      const std::string t = random_text();
      // Random duplicates are allowed, and each add still returns 0.
      ASSERT_EQ(list.add(t), 0);
      stored.insert(t);
    }
    for (int q = 0; q < 200; ++q) {
      const std::string text = random_text();
      // The starting value is larger than any distance between these short texts.
      int nearest = 1 << 30;
      std::set<int> distances;
      for (const std::string& s : stored) {
        const int d = reference_distance(s, text);
        nearest = std::min(nearest, d);
        distances.insert(d);
      }
      for (int max = 0; max <= 2; ++max) {
        const int found = list.query(text, max);
        if (nearest <= max) {
          ASSERT_LE(found, max) << text << " within " << max;
          // The answer may be any stored text within the limit, not necessarily the nearest one.
          EXPECT_TRUE(distances.count(found)) << "the distance of a stored text";
        } else {
          ASSERT_EQ(found, kBkNotFound) << text << " within " << max;
        }
      }
    }
    // A copy holds the same texts and lives on its own.
    SimilarityList* copy = new SimilarityList(list);
    SimilarityList merged;
    merged.copy_from(*copy);
    delete copy;
    for (const std::string& s : stored) EXPECT_EQ(merged.query(s, 0), 0);
  }
}

TEST(SimilarityList, TreeShape) {
  // Both at distance 12 from the root text, 6 from each other: parent and child.
  SimilarityList list;
  list.add("AAAAAA");
  // ZZZZZZ's distance to the root text equals AAAAAA's edge of 12, so it goes below AAAAAA with
  // edge 6.
  list.add("ZZZZZZ");
  ASSERT_EQ(list.root->child_count, 1);
  const ovra::bk_node* first = list.root->first_child;
  EXPECT_STREQ(first->text, "AAAAAA");
  EXPECT_EQ(first->distance, 12);
  ASSERT_EQ(first->child_count, 1);
  EXPECT_STREQ(first->first_child->text, "ZZZZZZ");
  EXPECT_EQ(first->first_child->distance, 6);

  // Copying a list into itself adds nothing.
  list.copy_from(list);
  EXPECT_EQ(list.root->child_count, 1);
  EXPECT_EQ(first->child_count, 1);
}

TEST(SimilarityList, Print) {
  SimilarityList empty;
  testing::internal::CaptureStdout();
  empty.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no_of_child 0\n_bkrootnode_\n");

  SimilarityList list;
  list.add("AB1");
  list.add("AB12");
  // AB12 (one edit) and XY9 (three edits) both hang under AB1, the root's only child.
  list.add("XY9");
  testing::internal::CaptureStdout();
  list.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "no_of_child 1\n"
            "_bkrootnode_\u2500\u2500\u2500AB1\u2500\u252c\u2500XY9\n"
            "       \u2514\u2500AB12\n");
}

TEST(SimilarityList, TextsThatDoNotFitAreRefused) {
  SimilarityList list;
  const std::string fits(39, 'A');
  const std::string too_long(40, 'A');
  // 39 characters are stored; at 40, add returns -1.
  EXPECT_EQ(list.add(fits), 0);
  EXPECT_EQ(list.add(too_long), -1);
  EXPECT_EQ(list.add(std::string(4000, 'B')), -1);
  EXPECT_EQ(list.query(fits, 0), 0);
  EXPECT_EQ(list.query(too_long, 0), kBkNotFound);
  // The 40-character text is one deletion from the stored 39, so a limit of 1 finds it.
  EXPECT_EQ(list.query(too_long, 1), 1) << "a long text can still be compared";
  // A null text is refused with -1.
  EXPECT_EQ(ovra::bk_tree_insert(list.root, nullptr), -1);
}

}  // namespace
