// The one reader dialect and the one writer of the agent's ini files (ovrad.conf and
// the defaults file), shared by the agent, the link, the registration tool and the
// configuration program.
//
// Reading: bytes as they are; section and key names compared without ASCII letter case;
// blanks around names and values dropped; lines whose first non-blank character is ";"
// or "#" are comments; a key may occur several times and its first value counts. There
// is no multi-line form: a value is the rest of its key's line, so "<<<END_OF_TEXT" is
// ordinary text and the lines after it are lines of their own.
//
// Writing edits the file in place: only the lines of the keys a writer sets or removes
// change; keys before the first section, other sections, comments, blank lines, line
// ends and order stay as they were. A value that would not read back as given (a line
// break or other control character, blanks at either end) is refused with the reason.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <SimpleIni.h>

// An ini document in the agent's reading dialect.
class AgentIni : public CSimpleIniA {
public:
  AgentIni() : CSimpleIniA(false, true, false) {}
  // False when the file could not be opened or parsed (the document then holds what
  // could be read).
  // *status: the file's as it was read (who may have written what it says).
  // `maxBytes`: the most read (0: a configuration file's bound, a few MiB).
  bool loadFile(const std::string& path, struct stat* status = nullptr, size_t maxBytes = 0);
  bool loadText(const std::string& text);
};

// Every value of every (section, key), names in lower case, in the order the agent meets
// them; the first is the one the agent uses.
using IniValues = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;
IniValues readIniValues(const std::string& text);

struct IniChanges {
  std::string section = "daemon";
  // Set in this order; a name given twice gets its last value.
  std::vector<std::pair<std::string, std::string>> set;
  // Every line of these keys in the section goes.
  std::vector<std::string> remove;
};

// Why `value` cannot be written as the value of `key` so that it reads back unchanged;
// empty when it can.
std::string iniEntryProblem(const std::string& key, const std::string& value);

// Reads a whole ini file (at most a few MiB) as a shared file (no link followed, only a
// regular file with one link); a missing file gives the empty text. False, with `why`,
// when it exists but cannot be read. `status`, when given, receives the status of the
// file read (st_mode 0 when it was missing), for writeFileAtomically. `maxBytes`: the
// most read (0: a configuration file's bound).
bool readIniFileText(const std::string& path, std::string& text, std::string& why,
                     struct stat* status = nullptr, size_t maxBytes = 0);

// Applies the changes to the text of an ini file. False, with `why`, when a change is
// refused or the result would not read back as intended; `after` is then unspecified.
bool editIniText(const std::string& before, const IniChanges& changes, std::string& after,
                 std::string& why);

// Reads `path`, applies the changes and replaces the file atomically (a new file gets mode
// 0660 less the umask). An existing file whose text the changes leave as it is is not
// written at all (a full disk or a read-only file does not matter then). False, with
// `why`, when the changes could not be stored; `written`, when given, tells whether the
// file was rewritten.
bool editIniFile(const std::string& path, const IniChanges& changes, std::string& why, bool* written = nullptr);
