/*
 * Wraps libxml2 for reading device answers: parse turns a text into an owned Doc or null, and the
 * other functions walk the tree by element local name, ignoring prefixes. find and findAll search
 * depth first, child looks one level down only, and childText chains child steps before text
 * gathers and trims the direct text and CDATA children. Every walker takes a null node and then
 * gives null, an empty string or nothing, so a chain of lookups on a missing element ends in ""
 * instead of a crash.
 */
#include "onvifxml.h"

#include "onvif/onvifclient.h"

#include <libxml/parser.h>

#include <cstring>
#include <mutex>

namespace onvif {
namespace xml {

Doc parse(const std::string& text) {
  static std::once_flag once;
  // std::call_once runs xmlInitParser a single time, even when several threads parse their first
  // answer at the same moment.
  std::call_once(once, [] { xmlInitParser(); });
  // An empty text, or one longer than kMaxAnswerBytes, is refused before libxml2 sees it.
  if (text.empty() || text.size() > kMaxAnswerBytes) return nullptr;
  // No XML_PARSE_NOENT and no XML_PARSE_DTDLOAD: entities stay references and nothing
  // outside the document is read.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // From here Doc owns the tree, so each early return below frees it through DocFree.
  Doc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "answer.xml", nullptr, options));
  if (!doc) return nullptr;
  // A document with any internal or external DTD subset is refused, even when it is well-formed.
  if (doc->intSubset || doc->extSubset) return nullptr;
  if (!xmlDocGetRootElement(doc.get())) return nullptr;
  return doc;
}

// libxml2 keeps the namespace prefix apart from name, so an element written s:Body matches "Body".
bool isNamed(const xmlNode* node, const char* localName) {
  return node && node->type == XML_ELEMENT_NODE && node->name &&
         std::strcmp(reinterpret_cast<const char*>(node->name), localName) == 0;
}

xmlNode* find(xmlNode* node, const char* localName) {
  if (!node) return nullptr;
  if (isNamed(node, localName)) return node;
  for (xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (xmlNode* found = find(c, localName)) return found;
  }
  return nullptr;
}

void findAll(xmlNode* node, const char* localName, std::vector<xmlNode*>& out) {
  if (!node) return;
  // Nothing inside a match is searched, so only the outermost of two nested elements with the same
  // name is collected.
  if (isNamed(node, localName)) {
    out.push_back(node);
    return;
  }
  for (xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) findAll(c, localName, out);
  }
}

xmlNode* child(xmlNode* node, const char* localName) {
  if (!node) return nullptr;
  for (xmlNode* c = node->children; c; c = c->next) {
    if (isNamed(c, localName)) return c;
  }
  return nullptr;
}

static std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Only direct children count: text inside a child element is skipped, so <a>x<b>y</b>z</a> gives
// "xz".
std::string text(const xmlNode* node) {
  std::string out;
  if (!node) return out;
  for (const xmlNode* c = node->children; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return trim(out);
}

std::string attribute(const xmlNode* node, const char* name) {
  if (!node) return std::string();
  // The first attribute with that name wins, and only its text children are joined, so an entity
  // reference in the value adds nothing.
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    if (a->name && std::strcmp(reinterpret_cast<const char*>(a->name), name) == 0) {
      std::string out;
      for (const xmlNode* c = a->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE && c->content) out += reinterpret_cast<const char*>(c->content);
      }
      return trim(out);
    }
  }
  return std::string();
}

// Each step takes the first direct child of that name, so {"a","b"} reads the b under the first a.
// An empty path returns text(node) itself.
std::string childText(xmlNode* node, std::initializer_list<const char*> path) {
  for (const char* step : path) {
    node = child(node, step);
    if (!node) return std::string();
  }
  return text(node);
}

}  // namespace xml
}  // namespace onvif
