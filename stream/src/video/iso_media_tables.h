// The sample tables of an ISO media file (MP4, MOV, 3GP), checked against the file before
// libavformat's demuxer reads them: it allocates each table, and its index of every
// sample, for the count the table states before it reads an entry.
#pragma once

namespace ovra {

// Whether every table in the boxes of the opened file `fd` states no more entries than its
// box holds (entries of no bytes of their own, such as samples of one size, at most 8 a
// byte of the file). Any file is read as boxes: one that is no ISO media holds no tables.
// Reads box headers only, at their own positions (the descriptor's offset is left alone).
bool iso_media_tables_fit(int fd);

constexpr const char* kIsoTablesRefusal =
    "Video file refused: a table of its index states more entries than the file holds";

}  // namespace ovra
