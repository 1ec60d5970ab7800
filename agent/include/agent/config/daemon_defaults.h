// The keys of section "daemon" that the agent reads, with their built-in defaults. The
// agent's configuration takes its defaults from this table, and the shipped
// ovrad.defaults.conf is generated from it at build time, so the two cannot drift.
#pragma once

#include <string>
#include <vector>

struct DaemonDefault {
  enum Source {
    Anywhere,       // ovrad.conf, then ovrad.defaults.conf, then the built-in default
    MainFileOnly,   // only ovrad.conf counts; the defaults file names it in a comment
    Installation,   // the default is a folder of the installation; named in a comment
  };
  std::string key;
  std::string value;   // as the file holds it; for Installation, what the default is
  Source source = Anywhere;
};

const std::vector<DaemonDefault>& daemonDefaults();

// The built-in default of a key of the table; std::logic_error for any other key.
const std::string& daemonDefault(const std::string& key);

// The whole text of ovrad.defaults.conf (CR LF line ends).
std::string daemonDefaultsFileText();
