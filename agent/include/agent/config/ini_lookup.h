// Typed lookups of single values in SimpleIni documents, with fallbacks.
//
// Two-document lookups search, for section S and key K: the main document's S/K, then
// (S not empty) the main document's keys before any section, then the defaults
// document's S/K, then the built-in default. A present value is used even when it does
// not parse (it then gives 0, 0.0 or false). Documents may be null (they hold nothing).
//
// Parsing: integers read like atoi (leading blanks, sign, digits, stop at the first other
// character) but clamp to the int range instead of overflowing; booleans are integers
// that are non-zero; floats read like atof with "." as decimal point whatever the process
// locale is (the locale is never switched) and clamp to the float range.
#pragma once

#include <string>
#include <vector>

#include <SimpleIni.h>

int getConfigInt(const CSimpleIniA* mainIni, const CSimpleIniA* defaultsIni,
                 const std::string& section, const std::string& key, int defaultValue);
float getConfigFloat(const CSimpleIniA* mainIni, const CSimpleIniA* defaultsIni,
                     const std::string& section, const std::string& key, float defaultValue);
std::string getConfigString(const CSimpleIniA* mainIni, const CSimpleIniA* defaultsIni,
                            const std::string& section, const std::string& key,
                            const std::string& defaultValue);
bool getConfigBool(const CSimpleIniA* mainIni, const CSimpleIniA* defaultsIni,
                   const std::string& section, const std::string& key, bool defaultValue);

// One-document lookups: the given section only, else the default.
int getIniInt(const CSimpleIniA* ini, const std::string& section, const std::string& key,
              int defaultValue);
float getIniFloat(const CSimpleIniA* ini, const std::string& section, const std::string& key,
                  float defaultValue);
std::string getIniString(const CSimpleIniA* ini, const std::string& section,
                         const std::string& key, const std::string& defaultValue);
bool getIniBool(const CSimpleIniA* ini, const std::string& section, const std::string& key,
                bool defaultValue);
// The document must be given.
bool iniHasValue(const CSimpleIniA& ini, const std::string& section, const std::string& key);
// Every value of the key in the section, in file order (multi-key documents keep them all).
std::vector<float> getConfigFloatList(const CSimpleIniA& ini, const std::string& section,
                                      const std::string& key);

// The number rules on their own, for other readers of the same files.
int parseIniInt(const char* text);
float parseIniFloat(const char* text);
double parseCDouble(const char* text);   // strtod in the "C" locale, no range clamp
