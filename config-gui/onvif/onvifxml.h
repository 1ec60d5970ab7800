// libxml2 reading for the ONVIF client: documents from devices are parsed without network
// access, without loading or expanding entities, and a document carrying a DTD is refused
// (SOAP forbids one). Elements are found by local name, whatever prefix a device uses.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

namespace onvif {
namespace xml {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Null when the text is not well-formed XML or declares a document type.
Doc parse(const std::string& text);

bool isNamed(const xmlNode* node, const char* localName);
// First element of that local name below `node` (depth first, `node` itself included).
xmlNode* find(xmlNode* node, const char* localName);
void findAll(xmlNode* node, const char* localName, std::vector<xmlNode*>& out);
// First direct child element of that local name.
xmlNode* child(xmlNode* node, const char* localName);
// The element's own text and CDATA, trimmed; entity references contribute nothing.
std::string text(const xmlNode* node);
std::string attribute(const xmlNode* node, const char* name);
// Text of the child path a/b/c below `node`, "" when any step is missing.
std::string childText(xmlNode* node, std::initializer_list<const char*> path);

}  // namespace xml
}  // namespace onvif
