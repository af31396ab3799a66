// Readers shared by the multipart results: a field changes only when its
// element exists and has text; numbers follow strtol and friends (leading
// digits, the limit when out of range, a 32-bit field keeps the low bits).
#pragma once

#include <tinyxml2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "object_storage/utils.h"

namespace NimbusCloud::YORB::multipart_xml {

inline const char* Text(const tinyxml2::XMLElement* parent, const char* name) {
  const tinyxml2::XMLElement* e = parent->FirstChildElement(name);
  return e ? e->GetText() : nullptr;
}

inline void ReadText(const tinyxml2::XMLElement* parent, const char* name, std::string& out) {
  if (const char* t = Text(parent, name)) out = t;
}

inline void ReadKey(const tinyxml2::XMLElement* parent, const char* name, bool decode, std::string& out) {
  if (const char* t = Text(parent, name)) out = decode ? UrlDecode(t) : std::string(t);
}

inline void ReadU32(const tinyxml2::XMLElement* parent, const char* name, uint32_t& out) {
  if (const char* t = Text(parent, name)) out = static_cast<uint32_t>(std::strtoul(t, nullptr, 10));
}

// tinyxml2's rule as the service's documents use it: a leading decimal
// integer counts by its value, else only "true" and "false" exactly (the
// library's later versions also take "True" and "TRUE").
inline bool BoolValue(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
  if (*digits >= '0' && *digits <= '9') return std::strtol(p, nullptr, 10) != 0;
  return std::strcmp(text, "true") == 0;
}

inline void ReadBool(const tinyxml2::XMLElement* parent, const char* name, bool& out) {
  if (const char* t = Text(parent, name)) out = BoolValue(t);
}

// Keys are percent-decoded when the encoding type, lower-cased, begins "url".
inline bool DecodesKeys(const std::string& encodingType) {
  return ToLower(encodingType.c_str()).compare(0, 3, "url") == 0;
}

// The document's root when its name begins with `expected`; null otherwise.
inline const tinyxml2::XMLElement* Root(const tinyxml2::XMLDocument& doc, const char* expected) {
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root || std::strncmp(root->Name(), expected, std::strlen(expected)) != 0) return nullptr;
  return root;
}

}  // namespace NimbusCloud::YORB::multipart_xml
