/*
 * Provides typed readers over SimpleIni documents. The getConfig* functions look in the main
 * document's named section, then in its unnamed top section, then in the defaults document's named
 * section, and fall back to the caller's default only when all three lack the key. The getIni*
 * functions read one section of one document. Integers are read in base 10 and clamped to int.
 * Floats are read with "." as the decimal point whatever the process locale, then clamped to the
 * float range. A boolean is true for any non-zero integer.
 */
#include "agent/config/ini_lookup.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace {

// One "C" numeric locale for the whole process: strtod_l reads "." as the decimal point
// without touching the process locale, which other threads may be using.
locale_t cNumericLocale() {
  // Created once and never freed; it lives as long as the process.
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

const char* rawValue(const CSimpleIniA* ini, const std::string& section, const std::string& key) {
  // A null document counts as a missing key, so either document may be absent.
  if (ini == nullptr) return nullptr;
  return ini->GetValue(section.c_str(), key.c_str(), nullptr);
}

// The first present value of the two-document lookup order, or null.
const char* lookup(const CSimpleIniA* mainIni, const CSimpleIniA* defaultsIni,
                   const std::string& section, const std::string& key) {
  if (const char* v = rawValue(mainIni, section, key)) return v;
  // With an empty section the top-level lookup would repeat the first one. The defaults document
  // gets no top-section fallback.
  if (!section.empty()) {
    if (const char* v = rawValue(mainIni, "", key)) return v;
  }
  return rawValue(defaultsIni, section, key);
}

}  // namespace

int parseIniInt(const char* text) {
  if (text == nullptr) return 0;
  // strtoll stops at the first non-digit, so "12abc" gives 12 and "abc" gives 0. Overflow
  // saturates to LLONG_MAX or LLONG_MIN, so "3000000000" ends up as INT_MAX after the clamp below.
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

double parseCDouble(const char* text) {
  if (text == nullptr) return 0.0;
  // Text that is not a number gives 0.0, as a null pointer does.
  return strtod_l(text, nullptr, cNumericLocale());
}

float parseIniFloat(const char* text) {
  const double v = parseCDouble(text);
  // Narrowing a finite double beyond the float range is undefined; clamp it instead.
  if (std::isfinite(v)) {
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
  }
  return static_cast<float>(v);
}

int getConfigInt(const CSimpleIniA* mainIni, const CSimpleIniA* defaultsIni,
                 const std::string& section, const std::string& key, int defaultValue) {
  const char* v = lookup(mainIni, defaultsIni, section, key);
  return v ? parseIniInt(v) : defaultValue;
}

float getConfigFloat(const CSimpleIniA* mainIni, const CSimpleIniA* defaultsIni,
                     const std::string& section, const std::string& key, float defaultValue) {
  const char* v = lookup(mainIni, defaultsIni, section, key);
  return v ? parseIniFloat(v) : defaultValue;
}

std::string getConfigString(const CSimpleIniA* mainIni, const CSimpleIniA* defaultsIni,
                            const std::string& section, const std::string& key,
                            const std::string& defaultValue) {
  const char* v = lookup(mainIni, defaultsIni, section, key);
  return v ? std::string(v) : defaultValue;
}

bool getConfigBool(const CSimpleIniA* mainIni, const CSimpleIniA* defaultsIni,
                   const std::string& section, const std::string& key, bool defaultValue) {
  const char* v = lookup(mainIni, defaultsIni, section, key);
  // Only integers count, so "1" and "-1" read true, while "0", "true" and "yes" read false.
  return v ? parseIniInt(v) != 0 : defaultValue;
}

int getIniInt(const CSimpleIniA* ini, const std::string& section, const std::string& key,
              int defaultValue) {
  const char* v = rawValue(ini, section, key);
  return v ? parseIniInt(v) : defaultValue;
}

float getIniFloat(const CSimpleIniA* ini, const std::string& section, const std::string& key,
                  float defaultValue) {
  const char* v = rawValue(ini, section, key);
  return v ? parseIniFloat(v) : defaultValue;
}

std::string getIniString(const CSimpleIniA* ini, const std::string& section,
                         const std::string& key, const std::string& defaultValue) {
  const char* v = rawValue(ini, section, key);
  return v ? std::string(v) : defaultValue;
}

bool getIniBool(const CSimpleIniA* ini, const std::string& section, const std::string& key,
                bool defaultValue) {
  const char* v = rawValue(ini, section, key);
  return v ? parseIniInt(v) != 0 : defaultValue;
}

bool iniHasValue(const CSimpleIniA& ini, const std::string& section, const std::string& key) {
  // A key that is present with an empty value still counts.
  return rawValue(&ini, section, key) != nullptr;
}

std::vector<float> getConfigFloatList(const CSimpleIniA& ini, const std::string& section,
                                      const std::string& key) {
  std::vector<float> out;
  CSimpleIniA::TNamesDepend values;
  // Several values appear only when the document keeps multiple values per key; a missing key
  // gives an empty list. Any entry that does not parse becomes 0.
  if (!ini.GetAllValues(section.c_str(), key.c_str(), values)) return out;
  // File order is the entries' load order.
  values.sort(CSimpleIniA::Entry::LoadOrder());
  for (const auto& entry : values) out.push_back(parseIniFloat(entry.pItem));
  return out;
}
