// Readers shared by the multipart results, the plain ones taken from
// BucketXml: a field changes only when its element exists and has text;
// numbers follow strtol and friends (leading digits, the limit when out of
// range, a 32-bit field keeps the low bits).
#pragma once

#include <tinyxml2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "object_storage/model/bucket_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB::multipart_xml {

using BucketXml::ChildText;
using BucketXml::DecodesKeys;
using BucketXml::ReadText;
using BucketXml::ReadUInt32;
using BucketXml::Root;

inline void ReadKey(const tinyxml2::XMLElement* parent, const char* name, bool decode, std::string& out) {
  if (const char* t = ChildText(parent, name)) out = decode ? UrlDecode(t) : std::string(t);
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
  if (const char* t = ChildText(parent, name)) out = BoolValue(t);
}

}  // namespace NimbusCloud::YORB::multipart_xml
