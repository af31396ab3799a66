/*
 * Checks how a Socket.IO message tree becomes JSON text, in a masked and shortened form for logs
 * and in full for the wire, and how single fields are read back out of such a tree. Most trees are
 * parsed from JSON text by Tree; the small builders below make the ones that JSON text cannot
 * express, such as binary members or empty pointers. The rendering table sends one tree through
 * both conversions, so a log rule that leaks into the wire text fails a row. The remaining tests
 * cover array limits, appending, typed reads with fallbacks, and the sorting of stream events into
 * kinds.
 */
#include "sdk/signal/sio_message_json.h"

#include <json/writer.h>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/conference/client/conference_client_test_util.h"

namespace zuv::conference {
namespace {

using vela::media::testing::ScopedSioLogLimit;

using test::Tree;

sio::message::ptr Binary() {
  return sio::binary_message::create(std::make_shared<const std::string>("\x01\x02"));
}

// Stores each pointer as given, so {"e", nullptr} leaves a key with an empty pointer behind, the
// same state that a map lookup with [] leaves for a missing key. A repeated key keeps its last
// value.
sio::message::ptr Object(std::initializer_list<std::pair<const std::string, sio::message::ptr>> members) {
  sio::message::ptr object = sio::object_message::create();
  for (const auto& [k, v] : members) object->get_map()[k] = v;
  return object;
}

// Elements keep their order and may be arrays themselves; Array({}) gives an empty array.
sio::message::ptr Array(std::initializer_list<sio::message::ptr> elements) {
  sio::message::ptr array = sio::array_message::create();
  for (const auto& e : elements) array->get_vector().push_back(e);
  return array;
}

sio::message::ptr Int(int64_t v) {
  return sio::int_message::create(v);
}

// The tree is a function so that it is built inside the loop, under the row's trace. Expected
// texts list members in key order, whatever order the tree was written in.
struct RenderCase {
  const char* name;
  std::function<sio::message::ptr()> tree;
  // The mask is six asterisks whatever the value's length or type: the number 9 under "ticket"
  // also becomes a string of asterisks.
  const char* log_text;   // SioMessageToString
  // Binary members and empty pointers are absent here too, while an explicit null message stays as
  // null.
  const char* wire_text;  // faithful conversion
};

// Masking goes by key: "token":["a","b"] masks both elements, while "turnAuth" keeps its object
// and loses just the password inside. Logs flatten arrays within arrays, so [1,[2,3],{"a":4}]
// reads [1,2,3,{"a":4}], and an empty inner array vanishes.
TEST(SioMessageJsonTest, RendersTreesForLogsAndForTheWire) {
  const RenderCase cases[] = {
      {"empty pointer", [] { return sio::message::ptr(); }, "null", "null"},
      {"root integer", [] { return Int(5); }, R"({"":5})", R"({"":5})"},
      {"root array", [] { return Tree(R"([1,"a"])"); }, R"({"":[1,"a"]})", R"({"":[1,"a"]})"},
      {"secrets masked in logs only",
       [] { return Tree(R"({"token":"t0k","sdp":"v=0","name":"n"})"); },
       R"({"name":"n","sdp":"******","token":"******"})", R"({"name":"n","sdp":"v=0","token":"t0k"})"},
      {"every masked key",
       [] {
         return Tree(R"({"reconnectionTicket":"r","sdpOffer":"o","sdpAnswer":"a","password":"p",)"
                     R"("credential":"c","ticket":9})");
       },
       R"({"credential":"******","password":"******","reconnectionTicket":"******","sdpAnswer":"******",)"
       R"("sdpOffer":"******","ticket":"******"})",
       R"({"credential":"c","password":"p","reconnectionTicket":"r","sdpAnswer":"a","sdpOffer":"o","ticket":9})"},
      {"masked nested object member",
       [] { return Tree(R"({"turnAuth":{"username":"u","password":"p"}})"); },
       R"({"turnAuth":{"password":"******","username":"u"}})", R"({"turnAuth":{"password":"p","username":"u"}})"},
      {"array under a masked key", [] { return Tree(R"({"token":["a","b"]})"); },
       R"({"token":["******","******"]})", R"({"token":["a","b"]})"},
      {"nested arrays flattened in logs, kept on the wire",
       [] { return Object({{"x", Array({Int(1), Array({Int(2), Int(3)}), Tree(R"({"a":4})")})}}); },
       R"({"x":[1,2,3,{"a":4}]})", R"({"x":[1,[2,3],{"a":4}]})"},
      {"empty nested array", [] { return Object({{"x", Array({Int(1), Array({}), Int(2)})}}); },
       R"({"x":[1,2]})", R"({"x":[1,[],2]})"},
      {"empty array member", [] { return Tree(R"({"x":[]})"); }, R"({"x":[]})", R"({"x":[]})"},
      {"binary and looked-up members left out, null kept",
       [] { return Object({{"b", Binary()}, {"e", nullptr}, {"n", sio::null_message::create()}}); },
       R"({"n":null})", R"({"n":null})"},
      {"double and boolean", [] { return Tree(R"({"d":2.5,"t":true})"); }, R"({"d":2.5,"t":true})",
       R"({"d":2.5,"t":true})"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    sio::message::ptr tree = c.tree();
    // The log text comes first, from the same tree: masking done in place would then show up in
    // the wire text.
    EXPECT_EQ(SioMessageToString(tree), c.log_text);
    EXPECT_EQ(SioMessageToWireString(tree), c.wire_text);
  }
}

TEST(SioMessageJsonTest, ArrayLimitAppliesToLogRenderingOnly) {
  sio::message::ptr tree = Tree(R"({"x":[1,2,3,4,5],"y":{"z":[6,7,8]}})");
  {
    // The limit counts per array and also reaches nested ones: five elements become [1,2], and the
    // three under "y" become [6,7].
    ScopedSioLogLimit limit(true, 2);
    EXPECT_EQ(SioMessageToString(tree), R"({"x":[1,2],"y":{"z":[6,7]}})");
    EXPECT_EQ(SioMessageToWireString(tree), R"({"x":[1,2,3,4,5],"y":{"z":[6,7,8]}})");
    Json::Value wire;
    // The direct conversion with a false last argument ignores the limit as well, so all five
    // elements arrive.
    SioMessageToJson(wire, "", false, tree, false);
    EXPECT_EQ(wire["x"].size(), 5u);
  }
  {
    // At zero an array member disappears altogether instead of showing as [], while the object
    // that held one stays as {}.
    ScopedSioLogLimit limit(true, 0);
    EXPECT_EQ(SioMessageToString(tree), R"({"y":{}})");
  }
  {
    // With the first argument false the 2 has no effect.
    ScopedSioLogLimit limit(false, 2);
    EXPECT_EQ(SioMessageToString(tree), R"({"x":[1,2,3,4,5],"y":{"z":[6,7,8]}})");
  }
}

// With the third argument true, values collect in an array under the key, which the first call
// creates; with false the value becomes the member itself.
TEST(SioMessageJsonTest, ConvertsIntoAMemberOrAppends) {
  Json::Value parent(Json::objectValue);
  SioMessageToJson(parent, "list", true, Int(1), false);
  SioMessageToJson(parent, "list", true, Tree(R"({"a":"b"})"), false);
  SioMessageToJson(parent, "one", false, sio::string_message::create("s"), false);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  EXPECT_EQ(Json::writeString(builder, parent), R"({"list":[1,{"a":"b"}],"one":"s"})");
}

TEST(SioMessageJsonTest, GetFieldReadsIntegersOnly) {
  sio::message::ptr object = Object({{"n", Int(12)},
                                     {"d", sio::double_message::create(2.5)},
                                     {"s", sio::string_message::create("12")},
                                     {"e", nullptr}});
  // No member holds 7, so reading 7 proves the fallback was used: 2.5 is not cut to 2 and the text
  // "12" is not parsed. A null, array or integer root falls back too.
  struct Case {
    sio::message::ptr object;
    const char* key;
    int64_t expected;
  } cases[] = {
      {object, "n", 12}, {object, "d", 7}, {object, "s", 7}, {object, "e", 7}, {object, "missing", 7},
      {Tree("[1,2]"), "n", 7}, {nullptr, "n", 7}, {Int(3), "n", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(SioObjectGetField(c.object, c.key, 7), c.expected);
  }
}

TEST(SioMessageJsonTest, ReadersNeverAddMembers) {
  sio::message::ptr object = Tree(R"({"a":"x","i":3,"b":true,"o":{}})");
  // Counted before the lookups, since reading a missing key through the map's [] would insert an
  // empty entry and change the tree for later readers.
  const size_t members = object->get_map().size();
  EXPECT_EQ(SioText(object, "missing"), "");
  EXPECT_EQ(SioInt(object, "missing", 9), 9);
  EXPECT_FALSE(SioBool(object, "missing"));
  EXPECT_FALSE(SioHas(object, "missing"));
  EXPECT_EQ(SioMember(object, "missing"), nullptr);
  EXPECT_EQ(SioObjectGetField(object, "missing", 1), 1);
  EXPECT_EQ(object->get_map().size(), members);
  // Kinds are checked: a member of another kind reads as the neutral value.
  EXPECT_EQ(SioText(object, "i"), "");
  EXPECT_EQ(SioInt(object, "a"), 0);
  // The integer 3 does not count as true.
  EXPECT_FALSE(SioBool(object, "i"));
  EXPECT_TRUE(SioIs(object, "o", sio::message::flag_object));
  EXPECT_TRUE(SioBool(object, "b"));
  EXPECT_EQ(SioText(object, "a"), "x");
}

// Server stream events: the kind, and one error line for each event that is
// ignored.
TEST(SioMessageJsonTest, StreamEventKinds) {
  struct Case {
    const char* event;
    SioStreamEvent kind;
    // Matched as a substring, so a row may give just part of the line.
    const char* error;  // the error line, or null
  } cases[] = {
      {R"({"id":"s","status":"add","data":{}})", SioStreamEvent::kAdd, nullptr},
      {R"({"id":"s","status":"update","data":{"field":"x"}})", SioStreamEvent::kUpdate, nullptr},
      {R"({"id":"s","status":"remove"})", SioStreamEvent::kRemove, nullptr},
      {R"({"id":"s","status":"add"})", SioStreamEvent::kInvalid, "stream add event without an object \"data\""},
      {R"({"id":"s","status":"add","data":[]})", SioStreamEvent::kInvalid, "without an object \"data\""},
      {R"({"id":"s","status":"moved"})", SioStreamEvent::kInvalid, "unknown status \"moved\""},
      {R"({"status":"add","data":{}})", SioStreamEvent::kInvalid, "without a text \"id\" and \"status\""},
      {R"({"id":7,"status":"add","data":{}})", SioStreamEvent::kInvalid, "without a text \"id\""},
      {R"({"id":"s","status":1})", SioStreamEvent::kInvalid, "without a text \"id\""},
      {R"([1])", SioStreamEvent::kInvalid, "without a text \"id\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // A fresh sink per row keeps an earlier row's error from satisfying this one. It is declared
    // before the scope that uses it, so it is destroyed after that scope ends.
    vela::base::CapturingLogSink sink;
    vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kWarning);
    EXPECT_EQ(ReadSioStreamEvent(Tree(c.event)), c.kind);
    if (c.error)
      EXPECT_TRUE(sink.Contains(c.error));
    else
      EXPECT_FALSE(sink.Contains("stream"));
  }
  EXPECT_EQ(ReadSioStreamEvent(nullptr), SioStreamEvent::kInvalid);
}

}  // namespace
}  // namespace zuv::conference
