// Branding of the configuration program: product name, icons, logo, About texts and the
// documentation address, from "ovradconfig.conf" in the configuration folder, then
// "ovradconfig.defaults.conf" in the share folder's config folder, then built-in values.
// Keys are read outside any section and match in any letter case.
#pragma once

#include <string>

// The built-in icon and logo (resources of the program), used when none is named or the
// file named cannot be used.
constexpr const char* kBuiltInFavicon = ":/images/kestrova-agent.ico";
constexpr const char* kBuiltInLogo = ":/images/logo.png";

class OvradGuiConfig {
public:
  // Loads both files afresh; a missing branding file logs a warning and falls back.
  OvradGuiConfig();
  virtual ~OvradGuiConfig();

  std::string path;   // the branding file
  std::string favicon;
  std::string logo;
  std::string product_name;
  std::string company_name;
  std::string documentation_link;
  std::string about_text;
  std::string copyright_text;
};
