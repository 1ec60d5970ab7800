/*
 * Edits ini text in place while leaving the rest of the file as written. Lines are split and
 * classified the way the reader does. Requested keys of one section are removed or rewritten in
 * their existing lines, and new keys go after the section's first block of text. The result is
 * accepted only if the library reads both texts alike apart from the intended keys. editIniFile
 * wraps this with a bounded read and a write through writeFileAtomically, and skips the write when
 * an existing file's text did not change.
 */
#include "agent/config/ovrad_conf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "agent/config/atomic_file.h"
#include "agent/config/safe_names.h"
#include "ini_text.h"
#include "ovrasupport/shared_file.h"

namespace {

// Only space and tab count as blanks.
bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& s, size_t from, size_t to) {
  while (from < to && blank(s[from])) ++from;
  while (to > from && blank(s[to - 1])) --to;
  return s.substr(from, to - from);
}

// One physical line: Other covers comments, blank lines and anything unrecognised. equals is an
// index into content.
struct Line {
  enum Kind { Other, Section, Key };
  std::string content;   // without its line end
  std::string end;       // "\r\n", "\n", "\r" or "" (a last line without one)
  Kind kind = Other;
  std::string name;      // section or key name
  std::string section;   // the section a key line belongs to
  size_t equals = 0;     // position of "=" in a key line
};

// Splits and classifies lines as the reader does (CR LF, LF and a lone CR end a line).
std::vector<Line> parse(const std::string& text) {
  std::vector<Line> lines;
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t stop = pos;
    while (stop < text.size() && text[stop] != '\n' && text[stop] != '\r') ++stop;
    Line line;
    line.content = text.substr(pos, stop - pos);
    if (stop < text.size()) {
      // "\r\n" is one line end of width 2; a lone "\r" or "\n" has width 1. So "a\rb" gives two
      // lines.
      const size_t width = (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ? 2 : 1;
      line.end = text.substr(stop, width);
      stop += width;
    }
    pos = stop;

    const std::string& s = line.content;
    size_t i = 0;
    // A byte-order mark is skipped only on the first line.
    if (lines.empty() && s.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;   // byte-order mark
    while (i < s.size() && blank(s[i])) ++i;
    // A "[" with no "]" after it leaves the line as Other, and anything after the "]" is ignored.
    if (i < s.size() && s[i] == '[') {
      const size_t close = s.find(']', i + 1);
      if (close != std::string::npos) {
        line.kind = Line::Section;
        line.name = trimmed(s, i + 1, close);
        section = line.name;
      }
    } else if (i < s.size() && s[i] != ';' && s[i] != '#') {
      const size_t eq = s.find('=', i);
      if (eq != std::string::npos) {
        const std::string key = trimmed(s, i, eq);
        // A line such as "=x" has an empty name and stays Other. Key lines before any header
        // belong to the section "".
        if (!key.empty()) {
          line.kind = Line::Key;
          line.name = key;
          line.section = section;
          line.equals = eq;
        }
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool isKeyOf(const Line& line, const std::string& section, const std::string& key) {
  return line.kind == Line::Key && agentini::equalNoCase(line.section, section) &&
         agentini::equalNoCase(line.name, key);
}

std::string join(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& line : lines) text += line.content + line.end;
  return text;
}

// Uses the first line end found in the file; text with no line ends gets CR LF.
std::string lineEndOf(const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    if (!line.end.empty()) return line.end;
  }
  return "\r\n";
}

// The first matching line keeps its place and takes the new value, and later copies in the section
// are dropped. Without a match, a new "key = value" line is inserted.
void setValue(std::vector<Line>& lines, const std::string& section, const std::string& key,
              const std::string& value, const std::string& eol) {
  size_t first = lines.size();
  // i is not advanced after an erase because the following line has moved into slot i.
  for (size_t i = 0; i < lines.size();) {
    if (!isKeyOf(lines[i], section, key)) {
      ++i;
    } else if (first == lines.size()) {
      first = i++;
    } else {
      lines.erase(lines.begin() + static_cast<long>(i));   // later copies would only mislead
    }
  }
  if (first < lines.size()) {
    // The key keeps its spelling and the blanks around "=".
    Line& line = lines[first];
    size_t valueStart = line.equals + 1;
    while (valueStart < line.content.size() && blank(line.content[valueStart])) ++valueStart;
    std::string head = line.content.substr(0, valueStart);
    // For "k =1", '=' is at 2 and the value starts at 3 right after it, with a blank before '=',
    // so setting 5 gives "k = 5". "k=1" gives "k=5". An empty value never gets the added blank.
    if (valueStart == line.equals + 1 && !value.empty() && line.equals > 0 &&
        blank(line.content[line.equals - 1])) {
      head += ' ';
    }
    line.content = head + value;
    return;
  }

  Line added;
  added.kind = Line::Key;
  added.name = key;
  added.section = section;
  added.content = key + " = " + value;
  // In "key = v" the '=' sits at key.size() + 1.
  added.equals = key.size() + 1;
  added.end = eol;

  // After the last line of text of the section's first block (not inside text that a
  // person may have written as a block of lines), or right after its header; blank lines
  // and comments at the block's end stay with what follows.
  size_t at = lines.size();
  bool inBlock = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == Line::Section) {
      // The next header after the matching section ends the search, so only the section's first
      // block is used. For "[daemon]\na=1\n\n; c\n[x]" the new key goes right after "a=1".
      if (inBlock) break;
      if (agentini::equalNoCase(lines[i].name, section)) {
        inBlock = true;
        at = i + 1;
      }
    } else if (inBlock) {
      const std::string& c = lines[i].content;
      const size_t first = c.find_first_not_of(" \t");
      if (first != std::string::npos && c[first] != ';' && c[first] != '#') at = i + 1;
    }
  }
  // New lines end like the line before them.
  if (!inBlock) {
    // A last line without an end gets one so the new header starts on a line of its own.
    if (!lines.empty() && lines.back().end.empty()) lines.back().end = eol;
    Line header;
    header.kind = Line::Section;
    header.name = section;
    header.content = "[" + section + "]";
    header.end = lines.empty() ? eol : lines.back().end;
    added.end = header.end;
    lines.push_back(header);
    lines.push_back(added);
    return;
  }
  // The insertion point's line gets an end for the same reason, and the new line copies that end.
  if (lines[at - 1].end.empty()) lines[at - 1].end = eol;
  added.end = lines[at - 1].end;
  lines.insert(lines.begin() + static_cast<long>(at), added);
}

std::string folded(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = agentini::lower(c);
  return out;
}

}  // namespace

// Reads the text with the library and maps each folded section and key pair to its values in file
// order. Names that differ only in letter case share one entry, filled from only one of the
// spellings.
IniValues readIniValues(const std::string& text) {
  AgentIni ini;
  ini.loadText(text);
  IniValues out;
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto& section : sections) {
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(section.pItem, keys);
    for (const auto& key : keys) {
      auto& list = out[{folded(section.pItem), folded(key.pItem)}];
      // A list already filled means another spelling of this name was read first.
      if (!list.empty()) continue;
      CSimpleIniA::TNamesDepend values;
      ini.GetAllValues(section.pItem, key.pItem, values);
      values.sort(CSimpleIniA::Entry::LoadOrder());
      for (const auto& v : values) list.push_back(v.pItem);
    }
  }
  return out;
}

bool AgentIni::loadFile(const std::string& path, struct stat* status, size_t maxBytes) {
  return agentini::loadIniFile(*this, path, status, maxBytes);
}

bool AgentIni::loadText(const std::string& text) { return LoadData(text) >= 0; }

// Returns an empty string when the pair can be written, or otherwise the first problem found as a
// sentence. Leading or trailing blanks in a value are refused because reading trims them, so the
// value would not read back as written.
std::string iniEntryProblem(const std::string& key, const std::string& value) {
  if (key.empty() || blank(key.front()) || blank(key.back())) {
    return "the name \"" + key + "\" is empty or starts or ends with a blank";
  }
  if (!isSafeIniKey(key)) {
    return "the name \"" + key + "\" holds a line break, a control character, \"=\", \"[\" or \"]\"";
  }
  if (!isSafeIniValue(value)) {
    return "the value of \"" + key +
           "\" holds a line break or control character (a value is the rest of its key's line)";
  }
  if (!value.empty() && (blank(value.front()) || blank(value.back()))) {
    return "the value of \"" + key + "\" starts or ends with a blank, which reading drops";
  }
  return std::string();
}

bool readIniFileText(const std::string& path, std::string& text, std::string& why, struct stat* status,
                     size_t maxBytes) {
  struct stat st {};
  const int error = ovrasupport::readSharedFile(path, text, maxBytes > 0 ? maxBytes : agentini::kMaxIniBytes, &st);
  // A missing file counts as success with a zeroed status, which lets editIniFile create the file.
  if (error == ENOENT) st = {};
  if (status != nullptr) *status = st;
  if (error == 0 || error == ENOENT) return true;
  const size_t most = maxBytes > 0 ? maxBytes : agentini::kMaxIniBytes;
  // The default 8 MiB limit prints as "8 MiB"; a 524288-byte limit is below 1 MiB and prints as
  // "512 KiB".
  const std::string bound = most >= (1u << 20) ? std::to_string(most >> 20) + " MiB" : std::to_string(most >> 10) + " KiB";
  why = error == EFBIG ? path + " is larger than a configuration file of its kind can be (" + bound + ")"
                       : ovrasupport::sharedFileReadError(path, error);
  return false;
}

// Checks the section and pairs first, then removes keys, then sets values, then checks the result
// by reading it. On false, after may already hold edited text and must not be used.
bool editIniText(const std::string& before, const IniChanges& changes, std::string& after,
                 std::string& why) {
  if (!isSafeIniKey(changes.section)) {
    why = "the section name \"" + changes.section + "\" cannot be written";
    return false;
  }
  for (const auto& kv : changes.set) {
    why = iniEntryProblem(kv.first, kv.second);
    if (!why.empty()) return false;
  }
  // A NUL byte is refused because the reader stops there, so the check below would miss anything
  // after it.
  if (before.find('\0') != std::string::npos) {
    why = "the file holds a NUL byte; the agent reads nothing after it";
    return false;
  }

  std::vector<Line> lines = parse(before);
  const std::string eol = lineEndOf(lines);
  std::map<std::string, std::string> intended;   // folded name -> value
  // When names repeat without regard to case, the last pair's value is the one intended.
  for (const auto& kv : changes.set) intended[folded(kv.first)] = kv.second;

  const std::vector<std::string>& removed = changes.remove;
  for (const std::string& key : removed) {
    // A key that is both removed and set ends up set.
    if (intended.count(folded(key)) != 0) continue;
    for (size_t i = 0; i < lines.size();) {
      if (isKeyOf(lines[i], changes.section, key)) {
        lines.erase(lines.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  for (const auto& kv : changes.set) {
    if (intended[folded(kv.first)] != kv.second) continue;   // a later pair of the same name wins
    setValue(lines, changes.section, kv.first, kv.second, eol);
  }
  after = join(lines);

  // The reader is the judge: only the keys meant to change may read differently.
  IniValues expected = readIniValues(before);
  const std::string section = folded(changes.section);
  for (const std::string& key : removed) expected.erase({section, folded(key)});
  // Each key that is set should read back as exactly one value in the edited section.
  for (const auto& kv : intended) expected[{section, kv.first}] = {kv.second};
  // Any other difference fails the whole edit, for example a change to another section's keys or a
  // value the simple parser could not find.
  if (readIniValues(after) != expected) {
    why = "the file's layout is not one this writer can change safely";
    return false;
  }
  return true;
}

bool editIniFile(const std::string& path, const IniChanges& changes, std::string& why, bool* written) {
  // written is true only when a file was actually written.
  if (written) *written = false;
  std::string before;
  std::string after;
  struct stat readFrom {};
  if (!readIniFileText(path, before, why, &readFrom)) return false;
  if (!editIniText(before, changes, after, why)) return false;
  // st_mode is zero only when the file was missing. A missing file is therefore always created,
  // even when the edit left the text as it was.
  if (readFrom.st_mode != 0 && after == before) return true;
  const AtomicWriteResult r = writeFileAtomically(path, after, 0660, &readFrom);
  if (!r.ok) {
    why = "cannot write " + path + " (" + r.step + ": " + std::strerror(r.error) + ")";
    return false;
  }
  if (written) *written = true;
  return true;
}
