// Candidate texts of one plate group, kept in a BK-tree (a metric tree over the
// Levenshtein edit distance) so that "is this text within n edits of a text of the
// group?" costs a few distance computations instead of one per stored text.
//
// The tree is a root node plus malloc'd nodes hung below it by their distance to their
// parent. The root holds the sentinel text "_bkrootnode_" and is owned by its
// SimilarityList; every other node is freed by bk_tree_free. No locking: a list is used
// by one plate group under the grouping's lock.
#pragma once

#include <cstdint>
#include <string>

namespace ovra {

// Longest text a node can hold; longer texts are refused (never cut or overrun).
constexpr int kBkTextCapacity = 40;
constexpr int kBkNotFound = 100000;
constexpr const char* kBkRootText = "_bkrootnode_";

struct bk_node {
  int child_count;
  int distance;                    // edit distance to the parent's text; 0 for the root
  char text[kBkTextCapacity];      // zero-terminated, at most 39 characters
  int length;
  // Place in the parent's child list (new children go to the head).
  bk_node* next;
  bk_node** prev_next;
  // The node's children, a tail queue: first child and the last next pointer.
  bk_node* first_child;
  bk_node** last_next;
};

// Unit-cost insert/delete/substitute distance between two byte strings. Bit-parallel and
// without heap memory when the shorter text has at most 64 bytes.
int levenshtein_distance(const char* a, unsigned len_a, const char* b, unsigned len_b);

// A text prepared once to be compared with many stored texts (a read's candidate is
// looked up in the tree of every open group): distances are computed a table column per
// few machine operations, and its distance to the roots' sentinel is known in advance.
class SimilarityQuery {
public:
  static constexpr unsigned kWordBits = 64;

  SimilarityQuery(const char* text, unsigned length);
  explicit SimilarityQuery(const std::string& text);

  const std::string& text() const { return text_; }
  int root_distance() const { return root_distance_; }
  // Exact edit distance to `other`.
  int distance(const char* other, unsigned other_length) const;
  // A cheap lower bound of distance(): the texts' byte counts differ by at least this.
  int lower_bound(const char* other, unsigned other_length) const;

private:
  static constexpr unsigned kAscii = 128;
  std::string text_;
  bool bit_parallel_ = false;   // at most 64 bytes, all ASCII
  int root_distance_ = 0;
  uint64_t peq_[kAscii];        // per byte value, the positions where it occurs
};

void bk_tree_init_root(bk_node* node);
// 0 when stored or already present; -1 for a null text, a text of 40 bytes or more, or a
// failed allocation (the tree is then unchanged).
int bk_tree_insert(bk_node* root, const char* text);
// Places an allocated node below `parent`, or frees it when its text is already stored.
int bk_tree_insert_node(bk_node* node, bk_node* parent);
// The distance of a stored text found below `tolerance` (not necessarily the smallest),
// else kBkNotFound.
int bk_tree_search(bk_node* root, const char* text, int tolerance);
int bk_tree_search(bk_node* root, const SimilarityQuery& query, int tolerance);
// Inserts the texts of `source` and everything below it into the tree of `destination`.
void bk_tree_copy(const bk_node* source, bk_node* destination);
// Frees every node below `node`, and `node` itself unless it is a root.
void bk_tree_free(bk_node* node);
// Writes the tree sideways to standard output.
void bk_tree_print(const bk_node* root);
void bk_tree_print_node(const bk_node* node, const std::string& prefix);

class SimilarityList {
public:
  SimilarityList();
  SimilarityList(const SimilarityList& other);
  SimilarityList& operator=(const SimilarityList& other);
  virtual ~SimilarityList();

  int add(const std::string& text);
  // Distance of a stored text within max_distance, else kBkNotFound.
  int query(const std::string& text, int max_distance) const;
  int query(const SimilarityQuery& text, int max_distance) const;
  void copy_from(const SimilarityList& other);
  void print() const;

  bk_node* root;
};

}  // namespace ovra
