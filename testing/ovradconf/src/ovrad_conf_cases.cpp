/*
 * Builds the fixed ovrad.conf documents and judges a writer's output through the same reader the
 * agent uses. changedOnly first compares the parsed values of each (section, key) after dropping
 * the changed daemon keys from both sides. It then walks the raw lines of the file before the
 * write and needs each kept line to appear in the later file in the same order, though new lines
 * may sit between them. readAsAgent and daemonValue both go through readIniValues, so every check
 * sees a file exactly as that reader does.
 */
#include "kestrova_testing/ovrad_conf_cases.h"

#include <algorithm>
#include <cctype>

#include "agent/config/ovrad_conf.h"

namespace kestrova_testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Splits on CR and on LF alike and drops empty lines, so CR LF and LF files compare the same and
// blank lines need not survive; "a\r\n\r\nb" gives ["a", "b"].
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string show(const std::vector<std::string>& values) {
  std::string out = "[";
  for (const auto& v : values) out += "\"" + v + "\" ";
  return out + "]";
}

}  // namespace

const std::vector<OvradConfDocument>& ovradConfDocuments() {
  // Built once on first call; callers keep a reference to this static vector.
  static const std::vector<OvradConfDocument> documents = {
      {"a multi-line block (CR LF)",
       "[daemon]\r\nuser_data = <<<END_OF_TEXT\r\nfirst line\r\nsecond = line\r\nEND_OF_TEXT\r\n"
       "motion_detection = 1\r\nweb_server_port = 9000\r\ncompany_id = old-co\r\n"},
      {"values that look like markers (LF)",
       "[daemon]\nnote = <<<hello>>>\nopen = <<<\nEND_OF_TEXT = closed\nmotion_detection = 1\n"
       "upload_address = http://old.example/push/\n"},
      {"keys before the first section, other sections and comments",
       "; site configuration\r\nweb_server_port = 9100\r\ngps_latitude = 1.5\r\n\r\n[gps]\r\n"
       "latitude = 47.1\r\n# a comment\r\n[daemon]\r\n; where plates go\r\ncountry = de\r\n"
       "company_id = old-co\r\n\r\n[extra]\r\nz = 1\r\n"},
      {"duplicate keys",
       "[daemon]\r\nmotion_detection = 1\r\nmotion_detection = 0\r\ncompany_id = old-co\r\n"
       "company_id = second\r\nuser_data = a\r\nuser_data = b\r\n"},
      {"an empty file", ""},
      {"no daemon section, no final line end", "[gps]\nlatitude = 1\nlast = x"},
      {"letter case and blanks",
       "[Daemon]\r\n  Motion_Detection=1\r\nUPLOAD_DATA  =  0\r\n\tindented = tab\r\n"},
      {"a byte-order mark", "\xEF\xBB\xBF[daemon]\r\ncountry = us\r\nweb_server_debug = 1\r\n"},
      {"two daemon blocks",
       "[daemon]\r\na = 1\r\n[gps]\r\nb = 2\r\n[daemon]\r\nc = 3\r\nmotion_detection = 1\r\n"
       "company_id = old-co\r\n"},
  };
  return documents;
}

IniValues readAsAgent(const std::string& text) { return readIniValues(text); }

std::string changedOnly(const std::string& before, const std::string& after,
                        const std::set<std::string>& changed) {
  IniValues a = readAsAgent(before);
  IniValues b = readAsAgent(after);
  // Only the "daemon" entry of each changed key is dropped, so a key of the same name in another
  // section must still match.
  for (const std::string& key : changed) {
    a.erase({"daemon", key});
    b.erase({"daemon", key});
  }
  for (const auto& entry : a) {
    const auto it = b.find(entry.first);
    // A key gone from after compares as an empty list, which shows as "now []".
    const std::vector<std::string> now = it == b.end() ? std::vector<std::string>() : it->second;
    if (now != entry.second) {
      return "[" + entry.first.first + "] " + entry.first.second + " was " + show(entry.second) +
             ", now " + show(now);
    }
  }
  // Entries of a were all checked above, so this pass only finds keys that are new in after.
  for (const auto& entry : b) {
    if (a.count(entry.first) == 0) {
      return "[" + entry.first.first + "] " + entry.first.second + " appeared";
    }
  }

  // The lines the writer did not mean to change stay, in their order.
  const std::vector<std::string> old = linesOf(before);
  const std::vector<std::string> now = linesOf(after);
  std::string section;
  size_t next = 0;
  for (const std::string& line : old) {
    std::string t = trim(line);
    // The byte-order mark can only lead the first line; stripping it lets "\xEF\xBB\xBF[daemon]"
    // still open a section.
    if (&line == &old.front() && t.compare(0, 3, "\xEF\xBB\xBF") == 0) t = trim(t.substr(3));
    if (!t.empty() && t[0] == '[' && t.find(']') != std::string::npos) {
      section = lower(trim(t.substr(1, t.find(']') - 1)));
    } else if (section == "daemon" && !t.empty() && t[0] != ';' && t[0] != '#' &&
               t.find('=') != std::string::npos &&
               changed.count(lower(trim(t.substr(0, t.find('='))))) != 0) {
      continue;
    }
    while (next < now.size() && now[next] != line) ++next;
    if (next == now.size()) return "the line \"" + line + "\" is gone or moved";
    ++next;
  }
  return "";
}

std::string daemonValue(const std::string& text, const std::string& key) {
  const IniValues values = readAsAgent(text);
  const auto it = values.find({"daemon", lower(key)});
  // Takes the first stored value when a key repeats; an empty list also reads as "<absent>".
  return it == values.end() || it->second.empty() ? "<absent>" : it->second.front();
}

}  // namespace kestrova_testing
