// Reading and writing the XML of the bucket and listing model: the root test
// on the expected name's length, child texts only from elements that have
// text, numbers by the C conversions, flags by their first four characters.
#pragma once

#include <tinyxml2.h>

#include <cstdint>
#include <string>

#include "object_storage/http/http_types.h"

// The text and stream constructors of a result with a Parse; the stream's
// text is parsed only when it is within the bound XML answers keep.
#define VELA_YORB_XML_RESULT_READERS(Name)                                 \
  Name::Name(const std::string& text) { Parse(text); }                     \
  Name::Name(const IOStreamPtr& body) {                                    \
    std::string text;                                                      \
    if (::NimbusCloud::YORB::BucketXml::BodyText(body, text)) Parse(text); \
  }

namespace NimbusCloud::YORB {
class Owner;
}  // namespace NimbusCloud::YORB

namespace NimbusCloud::YORB::BucketXml {

// Parses `text` into `doc`; false when it is not well-formed XML.
bool Parse(tinyxml2::XMLDocument& doc, const std::string& text);
// The document's root when its name begins with `expected`, else null.
const tinyxml2::XMLElement* Root(const tinyxml2::XMLDocument& doc, const char* expected);
// Whether the document's root is an "Error" element: a store's failure, never
// a result, whatever the status said.
bool IsErrorRoot(const tinyxml2::XMLDocument& doc);
// Parses `text` into `doc` and gives its root as Root does; null for text
// that is no XML.
const tinyxml2::XMLElement* AcceptedRoot(tinyxml2::XMLDocument& doc, const std::string& text, const char* expected);
// Whether `name` begins with `prefix` (compared over the prefix only).
bool NameBegins(const char* name, const char* prefix);

// The text of the first child named `name`; null when the child is missing
// or has no text.
const char* ChildText(const tinyxml2::XMLElement* parent, const char* name);

// Keys are percent-decoded when the encoding type, lower-cased, begins "url".
bool DecodesKeys(const std::string& encodingType);

// Each reader leaves `out` unchanged and answers false when there is no text.
bool ReadText(const tinyxml2::XMLElement* parent, const char* name, std::string& out);
bool ReadInt64(const tinyxml2::XMLElement* parent, const char* name, int64_t& out);
// strtol's value, keeping its low 32 bits.
bool ReadInt32(const tinyxml2::XMLElement* parent, const char* name, int32_t& out);
// strtoul's value, keeping its low 32 bits ("-1" becomes 4294967295).
bool ReadUInt32(const tinyxml2::XMLElement* parent, const char* name, uint32_t& out);
// True when the text begins with "true", case-sensitively.
bool ReadFlag(const tinyxml2::XMLElement* parent, const char* name, bool& out);

// The "Owner" child of `parent` as a whole: texts it lacks are empty.
Owner ReadOwner(const tinyxml2::XMLElement* parent);

// The whole body from its read position; false (and `out` empty) when it is
// over the bound that XML answers keep.
bool BodyText(const IOStreamPtr& body, std::string& out);

// "<name>" + escaped value + "</name>", after `indent` spaces, ended by "\n".
std::string Line(int indent, const char* name, const std::string& value);
std::string Line(int indent, const char* name, int64_t value);
// A bare tag line such as "  <Rule>\n".
std::string Tag(int indent, const char* tag);

extern const char* const kDeclaration;  // the XML declaration line, with its "\n"

}  // namespace NimbusCloud::YORB::BucketXml
