#include "object_storage/model/bucket_xml.h"

#include <cstdlib>
#include <cstring>

#include "object_storage/model/list_buckets.h"
#include "object_storage/model/yorb_result.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB::BucketXml {

const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

bool Parse(tinyxml2::XMLDocument& doc, const std::string& text) {
  return doc.Parse(text.c_str(), text.size()) == tinyxml2::XML_SUCCESS;
}

bool NameBegins(const char* name, const char* prefix) {
  return name && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

const tinyxml2::XMLElement* Root(const tinyxml2::XMLDocument& doc, const char* expected) {
  const tinyxml2::XMLElement* root = doc.FirstChildElement();
  return root && NameBegins(root->Name(), expected) ? root : nullptr;
}

bool IsErrorRoot(const tinyxml2::XMLDocument& doc) {
  const tinyxml2::XMLElement* root = doc.FirstChildElement();
  return root && std::strcmp(root->Name(), "Error") == 0;
}

const tinyxml2::XMLElement* AcceptedRoot(tinyxml2::XMLDocument& doc, const std::string& text, const char* expected) {
  return Parse(doc, text) ? Root(doc, expected) : nullptr;
}

const char* ChildText(const tinyxml2::XMLElement* parent, const char* name) {
  const tinyxml2::XMLElement* e = parent ? parent->FirstChildElement(name) : nullptr;
  return e ? e->GetText() : nullptr;
}

bool DecodesKeys(const std::string& encodingType) {
  return ToLower(encodingType.c_str()).compare(0, 3, "url") == 0;
}

bool ReadText(const tinyxml2::XMLElement* parent, const char* name, std::string& out) {
  const char* text = ChildText(parent, name);
  if (!text) return false;
  out = text;
  return true;
}

bool ReadInt64(const tinyxml2::XMLElement* parent, const char* name, int64_t& out) {
  const char* text = ChildText(parent, name);
  if (!text) return false;
  out = std::strtoll(text, nullptr, 10);
  return true;
}

bool ReadInt32(const tinyxml2::XMLElement* parent, const char* name, int32_t& out) {
  const char* text = ChildText(parent, name);
  if (!text) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(std::strtol(text, nullptr, 10)));
  return true;
}

bool ReadUInt32(const tinyxml2::XMLElement* parent, const char* name, uint32_t& out) {
  const char* text = ChildText(parent, name);
  if (!text) return false;
  out = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  return true;
}

bool ReadFlag(const tinyxml2::XMLElement* parent, const char* name, bool& out) {
  const char* text = ChildText(parent, name);
  if (!text) return false;
  out = std::strncmp(text, "true", 4) == 0;
  return true;
}

Owner ReadOwner(const tinyxml2::XMLElement* parent) {
  Owner owner;
  if (const tinyxml2::XMLElement* o = parent ? parent->FirstChildElement("Owner") : nullptr) {
    if (const char* v = ChildText(o, "ID")) owner.setId(v);
    if (const char* v = ChildText(o, "DisplayName")) owner.setDisplayName(v);
  }
  return owner;
}

bool BodyText(const IOStreamPtr& body, std::string& out) { return ReadStreamText(body, out); }

std::string Line(int indent, const char* name, const std::string& value) {
  std::string s(static_cast<size_t>(indent), ' ');
  s += '<';
  s += name;
  s += '>';
  s += XmlEscape(value);
  s += "</";
  s += name;
  s += ">\n";
  return s;
}

std::string Line(int indent, const char* name, int64_t value) { return Line(indent, name, std::to_string(value)); }

std::string Tag(int indent, const char* tag) {
  std::string s(static_cast<size_t>(indent), ' ');
  s += tag;
  s += '\n';
  return s;
}

}  // namespace NimbusCloud::YORB::BucketXml
