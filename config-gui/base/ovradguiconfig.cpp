#include "ovradguiconfig.h"

#include <SimpleIni.h>

#include <cerrno>
#include <utility>

#include "agent/config/ini_lookup.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"
#include "ovrasupport/terminal_text.h"

namespace {

using ovrasupport::InstallFolder;

std::string lookup(const CSimpleIniA& branding, const CSimpleIniA& defaults, const char* key,
                   const std::string& builtIn) {
  return getConfigString(&branding, &defaults, "", key, builtIn);
}

}  // namespace

OvradGuiConfig::OvradGuiConfig() : OvradGuiConfig(true) {}

OvradGuiConfig OvradGuiConfig::builtIn() { return OvradGuiConfig(false); }

OvradGuiConfig::OvradGuiConfig(bool read) {
  path = ovrasupport::install_folder(InstallFolder::Config) + "/ovradconfig.conf";
  const std::string defaultsPath =
      ovrasupport::install_folder(InstallFolder::Share) + "/config/ovradconfig.defaults.conf";
  // The branding file is optional: without it the defaults below hold, and nothing is said.
  CSimpleIniA branding(true, false, true);
  CSimpleIniA defaults(true, false, true);
  // A missing or refused file (a link, a pipe: the folder is the group's) leaves the
  // document empty; a refused one is named with the reason.
  struct stat brandingStatus {};
  for (const auto& file : {std::make_pair(&branding, path), std::make_pair(&defaults, defaultsPath)}) {
    if (!read) break;
    std::string text;
    struct stat st {};
    const int error = ovrasupport::readSharedFile(file.second, text, 1u << 20, &st);
    if (error == 0) {
      file.first->LoadData(text);
      if (file.first == &branding) brandingStatus = st;
    } else if (error != ENOENT) {
      ovra::OvraLogEntry().warn() << ovrasupport::terminal_text(ovrasupport::sharedFileReadError(file.second, error));
    }
  }

  favicon = lookup(branding, defaults, "favicon", kBuiltInFavicon);
  logo = lookup(branding, defaults, "logo", kBuiltInLogo);
  // The branding file lies in the group's folder: who may write it named its pictures.
  if (branding.GetValue("", "favicon", nullptr) != nullptr) favicon_named_in = brandingStatus;
  if (branding.GetValue("", "logo", nullptr) != nullptr) logo_named_in = brandingStatus;
  // Texts from the group's file, shown in window titles and the About window: through the
  // one filter for outside text.
  product_name = ovrasupport::withoutControlCharacters(lookup(branding, defaults, "product_name", "Kestrova"));
  company_name = ovrasupport::withoutControlCharacters(lookup(branding, defaults, "company_name", "Zandrel Vantor"));
  documentation_link =
      lookup(branding, defaults, "documentation_link", "https://docs.kestrova.com/");
  about_text = ovrasupport::withoutControlCharacters(
      lookup(branding, defaults, "about_text",
             "Kestrova reads licence plates from camera streams and video files and "
             "delivers every plate to the destination you choose."));
  copyright_text = ovrasupport::withoutControlCharacters(lookup(branding, defaults, "copyright_text", ""));
}

OvradGuiConfig::~OvradGuiConfig() = default;
