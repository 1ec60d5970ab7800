// ovrad.conf documents that every writer of the file must keep, and the check that a
// write changed nothing but what it meant to, as the agent reads the file.
//
//   for (const auto& doc : kestrova_testing::ovradConfDocuments()) {
//     write doc.text as ovrad.conf; run the writer;
//     EXPECT_EQ(kestrova_testing::changedOnly(doc.text, after, {"company_id", ...}), "");
//   }
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/ovrad_conf.h"

namespace kestrova_testing {

struct OvradConfDocument {
  std::string name;
  std::string text;
};

// Multi-line blocks, values that look like markers, keys before the first section, other
// sections, comments, duplicate keys, CR LF and LF, a byte-order mark, no final line end.
const std::vector<OvradConfDocument>& ovradConfDocuments();

// Every value of every (section, key), names in lower case, as the agent reads `text`.
using IniValues = ::IniValues;
IniValues readAsAgent(const std::string& text);

// "" when `after` reads, through the agent's reader, exactly like `before` except for the
// keys `changed` (lower case) of section "daemon", and every line of `before` other than
// those keys' lines is still there in the same order; otherwise what differs.
std::string changedOnly(const std::string& before, const std::string& after,
                        const std::set<std::string>& changed);

// The value the agent reads for a key of section "daemon" ("<absent>" when none).
std::string daemonValue(const std::string& text, const std::string& key);

}  // namespace kestrova_testing
