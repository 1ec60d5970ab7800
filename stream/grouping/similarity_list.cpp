/*
 * Measures edit distance between short texts and stores texts in a BK-tree so a query can learn
 * whether any stored text lies within a given distance. SimilarityQuery prepares one text: for
 * ASCII texts fitting a machine word it builds per-byte bit masks that drive a bit-parallel
 * distance and a cheap lower bound, and it precomputes the distance to the sentinel text every
 * root holds. Tree nodes are malloc'd bk_node objects linked into their parent's child list and
 * keyed by distance to the parent; search visits only children whose keys the triangle inequality
 * allows. SimilarityList owns one root allocated with new, and its query adds one to the allowed
 * distance because the search accepts only distances strictly below its tolerance.
 */
#include <ovrastream/similarity_list.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ovra {

namespace {

// The classic table, two rows at a time; for texts longer than a machine word.
int table_distance(const char* a, unsigned len_a, const char* b, unsigned len_b) {
  // Row i holds the distances from the first i bytes of b to each prefix of a.
  std::vector<unsigned> rows(2 * (static_cast<size_t>(len_a) + 1));
  unsigned* previous = rows.data();
  unsigned* current = rows.data() + len_a + 1;
  for (unsigned j = 0; j <= len_a; ++j) {
    previous[j] = j;
  }
  for (unsigned i = 1; i <= len_b; ++i) {
    current[0] = i;
    for (unsigned j = 1; j <= len_a; ++j) {
      // E.g. "AB" against "AC" ends with 1: the last bytes differ, so the diagonal adds one to the
      // 0 above it.
      const unsigned substitute = previous[j - 1] + (b[i - 1] != a[j - 1] ? 1u : 0u);
      current[j] = std::min(std::min(previous[j] + 1, current[j - 1] + 1), substitute);
    }
    // After the final swap, previous holds row len_b; with len_b of 0 it is still the initial row,
    // giving len_a.
    std::swap(previous, current);
  }
  return static_cast<int>(previous[len_a]);
}

}  // namespace

// ---- SimilarityQuery ----------------------------------------------------------------

SimilarityQuery::SimilarityQuery(const char* text, unsigned length) : text_(text, length) {
  // Zeroed masks make bytes absent from the text match nowhere.
  std::memset(peq_, 0, sizeof(peq_));
  // Texts longer than a word, or holding a byte of kAscii or above, fall back to the table.
  bit_parallel_ = length <= kWordBits;
  for (unsigned i = 0; bit_parallel_ && i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= kAscii) {
      bit_parallel_ = false;   // the table covers ASCII; other texts take the classic way
    } else {
      // Bit i is set in the mask of byte c where text[i] is c, e.g. "ABA" gives 'A' the bits 101
      // and 'B' the bits 010.
      peq_[c] |= uint64_t{1} << i;
    }
  }
  // Every tree's root holds the same sentinel: measure once. A text sharing no byte
  // with it (every plate of capitals and digits) is max(length, 12) edits away.
  bool shares = false;
  for (unsigned i = 0; i < length && !shares; ++i) {
    // strchr would find a NUL byte at the sentinel's terminator, so NUL is excluded.
    shares = std::strchr(kBkRootText, text[i]) != nullptr && text[i] != '\0';
  }
  // 12 is the sentinel's length, as bk_tree_init_root sets it.
  root_distance_ = shares ? distance(kBkRootText, 12) : static_cast<int>(std::max(length, 12u));
}

SimilarityQuery::SimilarityQuery(const std::string& text)
    : SimilarityQuery(text.data(), static_cast<unsigned>(text.size())) {}

int SimilarityQuery::distance(const char* other, unsigned other_length) const {
  const unsigned length = static_cast<unsigned>(text_.size());
  if (!bit_parallel_) {
    return table_distance(text_.data(), length, other, other_length);
  }
  // An empty text is as many edits away as the other text is long.
  if (length == 0) {
    return static_cast<int>(other_length);
  }
  // One column of the edit table per step, the column held as bit vectors of its +1 and
  // -1 vertical differences.
  const uint64_t last = uint64_t{1} << (length - 1);
  // All +1 vertical differences: column 0 of the table counts 0, 1, 2 and so on down the rows.
  uint64_t vp = ~uint64_t{0};
  uint64_t vn = 0;
  // d starts at the cost against an empty other and moves by the bottom row's horizontal
  // difference in each column.
  int d = static_cast<int>(length);
  for (unsigned j = 0; j < other_length; ++j) {
    const unsigned char c = static_cast<unsigned char>(other[j]);
    // Bytes of kAscii or above match no position of the text.
    const uint64_t eq = c < kAscii ? peq_[c] : 0;
    const uint64_t d0 = (((eq & vp) + vp) ^ vp) | eq | vn;
    const uint64_t hp = vn | ~(d0 | vp);
    const uint64_t hn = vp & d0;
    if (hp & last) {
      ++d;
    } else if (hn & last) {
      --d;
    }
    // The shifted-in 1 stands for the top row of the table rising by one per column.
    const uint64_t x = (hp << 1) | 1;
    vn = d0 & x;
    vp = (hn << 1) | ~(d0 | x);
  }
  return d;
}

// Used by the search to pass over a node without computing its exact distance.
int SimilarityQuery::lower_bound(const char* other, unsigned other_length) const {
  const unsigned length = static_cast<unsigned>(text_.size());
  if (!bit_parallel_) {
    // Texts without masks get only the length difference as bound.
    return static_cast<int>(length > other_length ? length - other_length : other_length - length);
  }
  // Bytes the two texts have in common (as multisets); each edit mends at most one
  // difference of the two byte counts.
  uint64_t used = 0;
  unsigned common = 0;
  for (unsigned j = 0; j < other_length; ++j) {
    const unsigned char c = static_cast<unsigned char>(other[j]);
    const uint64_t free_positions = c < kAscii ? (peq_[c] & ~used) : 0;
    if (free_positions != 0) {
      // x & (~x + 1) keeps the lowest free position, so each text position is counted once, e.g.
      // "AA" against "A" counts one common byte.
      used |= free_positions & (~free_positions + 1);
      ++common;
    }
  }
  // E.g. "ABC" against "ABD" gives 3 - 2 = 1; "AB" against "BA" gives 0 though the distance is 2,
  // so this only bounds it.
  return static_cast<int>(std::max(length, other_length) - common);
}

int levenshtein_distance(const char* a, unsigned len_a, const char* b, unsigned len_b) {
  // The distance is symmetric: prepare the shorter text.
  if (len_b < len_a) {
    std::swap(a, b);
    std::swap(len_a, len_b);
  }
  // When even the shorter text exceeds a word, the table is used.
  if (len_a > SimilarityQuery::kWordBits) {
    return table_distance(a, len_a, b, len_b);
  }
  return SimilarityQuery(a, len_a).distance(b, len_b);
}

namespace {

// Compares all 13 bytes, the terminator included.
bool is_root(const bk_node* node) { return std::memcmp(node->text, kBkRootText, 13) == 0; }

// Pushes the child at the head; each prev_next points at the pointer that refers to its node, and
// last_next changes only when the list was empty.
void append_child_head(bk_node* parent, bk_node* child) {
  child->next = parent->first_child;
  if (child->next != nullptr) {
    child->next->prev_next = &child->next;
  } else {
    parent->last_next = &child->next;
  }
  parent->first_child = child;
  child->prev_next = &parent->first_child;
}

}  // namespace

void bk_tree_init_root(bk_node* node) {
  std::memset(node, 0, sizeof(*node));
  std::memcpy(node->text, kBkRootText, 13);
  node->length = 12;
  node->child_count = 0;
  node->distance = 0;
  node->next = nullptr;
  node->prev_next = nullptr;
  node->first_child = nullptr;
  // last_next aimed at its own first_child marks an empty child list.
  node->last_next = &node->first_child;
}

// Takes ownership of node: it ends up linked or freed, and 0 is returned either way.
int bk_tree_insert_node(bk_node* node, bk_node* parent) {
  for (;;) {
    const int d = levenshtein_distance(parent->text, static_cast<unsigned>(parent->length),
                                       node->text, static_cast<unsigned>(node->length));
    bk_node* same = nullptr;
    for (bk_node* child = parent->first_child; child != nullptr; child = child->next) {
      if (child->distance == d) {
        same = child;
        break;
      }
    }
    // At most one child per distance: a node meeting a taken distance descends into that child,
    // e.g. "ABE" is 1 from "ABC", goes to its child "ABD" at 1, and is attached under "ABD" at 1.
    if (same != nullptr) {
      parent = same;
      continue;
    }
    // A text equal to the parent's is a duplicate; the node is freed and the tree is unchanged.
    if (std::strcmp(parent->text, node->text) == 0) {
      std::free(node);
      return 0;
    }
    node->distance = d;
    append_child_head(parent, node);
    parent->child_count += 1;
    return 0;
  }
}

int bk_tree_insert(bk_node* root, const char* text) {
  if (root == nullptr || text == nullptr) {
    return -1;
  }
  const size_t length = std::strlen(text);
  // The capacity counts the terminator, so the longest accepted text is kBkTextCapacity - 1 bytes.
  if (length >= static_cast<size_t>(kBkTextCapacity)) {
    return -1;
  }
  // Allocated with malloc to match the std::free in bk_tree_free and bk_tree_insert_node.
  bk_node* node = static_cast<bk_node*>(std::malloc(sizeof(bk_node)));
  if (node == nullptr) {
    return -1;
  }
  std::memset(node, 0, sizeof(*node));
  std::memcpy(node->text, text, length + 1);
  node->length = static_cast<int>(length);
  node->last_next = &node->first_child;
  return bk_tree_insert_node(node, root);
}

namespace {

// Returns a distance below tolerance found at this node or in a reachable subtree, otherwise
// kBkNotFound.
int search_node(const bk_node* node, const SimilarityQuery& query, int tolerance) {
  int r;
  // The root is recognised by key 0 and the sentinel text and uses the query's precomputed
  // distance.
  if (node->distance == 0 && std::memcmp(node->text, kBkRootText, 13) == 0) {
    r = query.root_distance();
  } else {
    // A subtree that cannot answer is passed over without its exact distance: the node
    // is at least `bound` away, and every child's distance lies below the window.
    int farthest_child = -1;
    for (const bk_node* child = node->first_child; child != nullptr; child = child->next) {
      farthest_child = std::max(farthest_child, child->distance);
    }
    const int bound = query.lower_bound(node->text, static_cast<unsigned>(node->length));
    // E.g. tolerance 2, bound 6, farthest child 3: the node is at least 6 away and the lowest
    // child key worth visiting is 4, so the subtree is skipped.
    if (bound >= tolerance && bound - tolerance > farthest_child) {
      return kBkNotFound;
    }
    r = query.distance(node->text, static_cast<unsigned>(node->length));
  }
  // A close enough node returns at once and its children are not searched.
  if (r < tolerance) {
    return r;
  }
  int result = kBkNotFound;
  for (const bk_node* child = node->first_child; child != nullptr; child = child->next) {
    // By the triangle inequality a child keyed k can be near the query only if k lies within
    // tolerance of r, e.g. r 5 and tolerance 2 allow keys 3 to 7.
    if (child->distance >= r - tolerance && child->distance <= r + tolerance) {
      result = std::min(result, search_node(child, query, tolerance));
    }
  }
  return result;
}

}  // namespace

int bk_tree_search(bk_node* root, const SimilarityQuery& query, int tolerance) {
  if (root == nullptr) {
    return kBkNotFound;
  }
  return search_node(root, query, tolerance);
}

int bk_tree_search(bk_node* root, const char* text, int tolerance) {
  if (root == nullptr || text == nullptr) {
    return kBkNotFound;
  }
  return bk_tree_search(root, SimilarityQuery(text, static_cast<unsigned>(std::strlen(text))), tolerance);
}

// Children are copied before their parent and reinserted, so the destination's shape can differ;
// texts already there stay and duplicates are dropped.
void bk_tree_copy(const bk_node* source, bk_node* destination) {
  if (source == nullptr || destination == nullptr) {
    return;
  }
  if (source->child_count > 0) {
    for (const bk_node* child = source->first_child; child != nullptr; child = child->next) {
      bk_tree_copy(child, destination);
    }
  }
  if (!is_root(source)) {
    // A text that cannot be stored is skipped.
    (void)bk_tree_insert(destination, source->text);
  }
}

void bk_tree_free(bk_node* node) {
  if (node == nullptr) {
    return;
  }
  if (node->child_count > 0) {
    // Child pointers are gathered first because freeing a child destroys its next link.
    std::vector<bk_node*> children;
    children.reserve(static_cast<size_t>(node->child_count));
    for (bk_node* child = node->first_child; child != nullptr; child = child->next) {
      children.push_back(child);
    }
    for (bk_node* child : children) {
      bk_tree_free(child);
    }
  }
  // The root is not freed here; its child links point at freed nodes until bk_tree_init_root
  // resets them.
  if (!is_root(node)) {
    std::free(node);
  }
}

// The first child continues on the parent's line; each later child starts a new line behind the
// prefix, which widens by the child's length plus 3 connector columns.
void bk_tree_print_node(const bk_node* node, const std::string& prefix) {
  std::printf("%s", node->text);
  if (node->child_count == 0 || node->first_child == nullptr) {
    std::printf("\n");
    return;
  }
  const int n = node->child_count;
  int i = 0;
  for (const bk_node* child = node->first_child; child != nullptr; child = child->next, ++i) {
    const size_t length = static_cast<size_t>(child->length);
    std::string child_prefix;
    // Connector shapes: only child, first of several, last, and middle.
    if (i == 0 && n == 1) {
      std::printf("\u2500\u2500\u2500");
      child_prefix = prefix + std::string(length + 3, ' ');
    } else if (i == 0) {
      std::printf("\u2500\u252c\u2500");
      child_prefix = prefix + " \u2502 " + std::string(length, ' ');
    } else if (i == n - 1) {
      std::printf("%s \u2514\u2500", prefix.c_str());
      child_prefix = prefix + std::string(length + 3, ' ');
    } else {
      std::printf("%s \u251c\u2500", prefix.c_str());
      child_prefix = prefix + " \u2502 " + std::string(length, ' ');
    }
    bk_tree_print_node(child, child_prefix);
  }
}

void bk_tree_print(const bk_node* root) {
  std::printf("no_of_child %d\n", root->child_count);
  std::string prefix;
  if (root->child_count > 1) {
    prefix.assign(static_cast<size_t>(root->length), ' ');
  }
  bk_tree_print_node(root, prefix);
}

// ---- SimilarityList -----------------------------------------------------------------

SimilarityList::SimilarityList() : root(new bk_node) { bk_tree_init_root(root); }

// A fresh sentinel root is built first, then the other tree's texts are reinserted.
SimilarityList::SimilarityList(const SimilarityList& other) : SimilarityList() {
  bk_tree_copy(other.root, root);
}

SimilarityList& SimilarityList::operator=(const SimilarityList& other) {
  if (this != &other) {
    // Old nodes are freed and the root reset before copying, so no stale links remain.
    bk_tree_free(root);
    bk_tree_init_root(root);
    bk_tree_copy(other.root, root);
  }
  return *this;
}

SimilarityList::~SimilarityList() {
  // Children are freed first; the root itself was allocated with new and is deleted.
  bk_tree_free(root);
  delete root;
}

// Returns -1 for a text that is too long or cannot be allocated.
int SimilarityList::add(const std::string& text) { return bk_tree_insert(root, text.c_str()); }

int SimilarityList::query(const std::string& text, int max_distance) const {
  // One more than max_distance, e.g. max_distance 1 gives tolerance 2 and matches distances 0 and
  // 1.
  return bk_tree_search(root, text.c_str(), max_distance + 1);
}

int SimilarityList::query(const SimilarityQuery& text, int max_distance) const {
  return bk_tree_search(root, text, max_distance + 1);
}

void SimilarityList::copy_from(const SimilarityList& other) {
  // Texts are added without clearing; the guard keeps a tree from being walked while it is
  // inserted into.
  if (&other == this) {
    return;   // every text is already here
  }
  bk_tree_copy(other.root, root);
}

void SimilarityList::print() const { bk_tree_print(root); }

}  // namespace ovra
