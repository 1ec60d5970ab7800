// Branding of the configuration program: product name, icons, logo, About texts and the
// documentation address, from "ovradconfig.conf" in the configuration folder, then
// "ovradconfig.defaults.conf" in the share folder's config folder, then built-in values.
// Keys are read outside any section and match in any letter case.
#pragma once

#include <sys/stat.h>

#include <string>

// The built-in icon and logo (resources of the program), used when none is named or the
// file named cannot be used.
constexpr const char* kBuiltInFavicon = ":/images/kestrova-agent.ico";
constexpr const char* kBuiltInLogo = ":/images/logo.png";

class OvradGuiConfig {
public:
  // Loads both files afresh (the branding file is the group's: never on a window's
  // thread); a missing branding file falls back silently, a refused one is logged.
  OvradGuiConfig();
  virtual ~OvradGuiConfig();
  // The built-in values alone, nothing read: what a program shows until its load came back.
  static OvradGuiConfig builtIn();

  std::string path;   // the branding file
  std::string favicon;
  std::string logo;
  std::string product_name;
  std::string company_name;
  std::string documentation_link;
  std::string about_text;
  std::string copyright_text;
  // The status of the file that named favicon and logo (the branding file as it was
  // read; all zero, root's own choice, for the defaults file and the built-in pictures).
  struct stat favicon_named_in {};
  struct stat logo_named_in {};

private:
  explicit OvradGuiConfig(bool read);
};
