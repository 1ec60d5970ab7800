// Reads the characters inside one bright plate interior by template matching against
// the glyph set, and verifies the whole string by re-rendering it.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace ovra {
namespace engine {

// Up to three glyphs per character position, best first (index into kAlphabet).
struct CharChoice {
  int count = 0;
  int glyph[3] = {0, 0, 0};
  double score[3] = {-1, -1, -1};   // normalised correlation, -1..1
};

struct PlateRead {
  std::string text;                 // best glyph per position
  std::vector<CharChoice> chars;    // one per character of `text`
  double min_score = 0;             // weakest best-glyph score
  double verify = 0;                // score of the re-rendered whole string
  int thickness = 0;                // glyph set that fitted better (2 or 3)
};

enum class ReadStatus {
  NotText,      // no row of dark characters in the region
  Rejected,     // looks like text but no confident, verified read
  Read
};

// `grey` is the plate interior (8-bit grey). Ink is what is darker than
// ink_factor x the Otsu level (1.0 first; a darker retry helps against encoder ghosts).
ReadStatus readPlate(const cv::Mat& grey, double ink_factor, PlateRead& out);

}  // namespace engine
}  // namespace ovra
