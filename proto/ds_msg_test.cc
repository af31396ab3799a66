// Wire-level checks of the data-sync messages (hxmsg around dsmsg). Every
// golden byte string below is written by hand from the field numbers and
// types of the schema, never captured from the encoder: a wrong number, type
// or packing shows up as a difference in one direction or the other.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"
#include "testing/common/hex_text.h"

namespace {

using vela::testing::Hex;
using vela::testing::ToHex;

// Normalised form of a hand-written hex text, for readable comparisons.
std::string Canon(const std::string& hex) { return ToHex(Hex(hex)); }

// Ten bytes: a negative int32 (or a full uint64) is a 64-bit varint.
const char kMinusOne[] = "ff ff ff ff ff ff ff ff ff 01";

// Returns the message even when the parse fails, since EXPECT_TRUE records the failure and carries
// on. ASSERT_TRUE could not be used here: it returns without a value, so it needs a void function.
// After a failure the caller goes on to check a partly filled message, so read the first reported
// error before the field mismatches that follow it.
template <typename T>
T MustParse(const std::string& hex) {
  T m;
  EXPECT_TRUE(m.ParseFromString(Hex(hex))) << m.GetTypeName() << " from " << hex;
  return m;
}

// Collects protobuf's error lines while alive.
class LogCapture {
 public:
  // The list of lines is shared by all instances, so it is emptied here; otherwise a count taken
  // in one test would include lines left by an earlier one. For the same reason, creating a second
  // capture while the first is alive wipes what the first has collected.
  LogCapture() {
    lines().clear();
    // SetLogHandler takes a plain function pointer, so the lambda can capture nothing and has to
    // reach its storage through the static lines(). It returns the handler that was active before,
    // which the destructor needs.
    old_ = google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel level, const char*, int, const std::string& message) {
          // The new handler replaces the old one entirely. Messages below LOGLEVEL_ERROR are
          // dropped rather than passed on, so nothing is printed while a capture is alive.
          if (level == google::protobuf::LOGLEVEL_ERROR) lines().push_back(message);
        });
  }
  // Puts back the saved handler, so tests that run later log as before. Nested captures must end
  // in reverse order of creation, which scoped locals do; otherwise an old handler would be
  // restored over a newer one.
  ~LogCapture() { google::protobuf::SetLogHandler(old_); }
  // A function-local static is built on first use and outlives the individual captures, so the
  // lines stay readable after a capture has gone, until the next constructor clears them.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }

 private:
  google::protobuf::LogHandler* old_;
};

// One row of an encoding table. The build function creates its own message and returns the
// serialised bytes, so rows share no state and can be added or reordered freely.
struct EncodeCase {
  const char* name;
  std::function<std::string()> build;
  // Expected bytes as spaced hex text. An empty text stands for a message that serialises to zero
  // bytes.
  const char* hex;
};

// Compares hex text with hex text, so a failure shows readable bytes. The expected side goes
// through Canon, which gives it the same spacing and letter case as ToHex output, so a golden may
// be split over several literals. A failing row does not stop the rows after it.
void ExpectEncodings(const std::vector<EncodeCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(c.build()), Canon(c.hex)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Connection level.

TEST(DsWireConnection, MessagesSerialiseToHandWrittenBytes) {
  // To read the goldens: a key is the field number times 8 plus the wire type, which is 0 for
  // varint, 1 for fixed64, 2 for length-delimited and 5 for fixed32. So 08 is field 1 as a varint
  // and 12 is field 2 with a length. Scalars at their default value are left out, which is why the
  // default envelope is empty.
  ExpectEncodings({
      {"default envelope", [] { return hxmsg::Message().SerializeAsString(); }, ""},
      {"kData with an empty data member still writes the member",
       [] {
         hxmsg::Message m;
         m.set_type(hxmsg::kData);
         // Calling the mutable getter is enough to select the oneof member, even though nothing is
         // set inside it. Field 64 with wire type 2 gives the key 64 * 8 + 2 = 514, which as a
         // varint is 82 04; the 00 after it is the length of the empty body.
         m.mutable_data();
         return m.SerializeAsString();
       },
       "08 40 82 04 00"},
      {"kData with priority 1",
       [] {
         hxmsg::Message m;
         m.set_type(hxmsg::kData);
         m.mutable_data()->set_priority(1);
         return m.SerializeAsString();
       },
       "08 40 82 04 02 08 01"},
      {"ping carries no body",
       [] {
         hxmsg::Message m;
         m.set_type(hxmsg::kPing);
         return m.SerializeAsString();
       },
       "08 06"},
      {"channels_created member, empty",
       [] {
         hxmsg::Message m;
         m.set_type(hxmsg::kChannelCreated);
         m.mutable_channels_created();
         return m.SerializeAsString();
       },
       "08 04 2a 00"},
      {"each connection-level member has its own tag",
       [] {
         std::string out;
         hxmsg::Message m;
         // Each mutable getter switches the oneof and drops the member chosen before it, so each
         // serialisation holds one key and a zero length. The keys 12, 1a, 22 and 32 are fields 2,
         // 3, 4 and 6; field 5 is the 2a of the case above. The type is left at its default and
         // adds no bytes.
         m.mutable_connect_req();
         out += m.SerializeAsString();
         m.mutable_connect_resp();
         out += m.SerializeAsString();
         m.mutable_disconnect();
         out += m.SerializeAsString();
         m.mutable_channels_closed();
         out += m.SerializeAsString();
         return out;
       },
       "12 00 1a 00 22 00 32 00"},
      {"Disconnect code -1 is ten bytes",
       [] {
         hxmsg::Disconnect m;
         // A negative int32 is sign-extended to 64 bits before it is written. Nine groups of seven
         // bits hold 63 bits and the last one needs a tenth byte, hence nine ff and a final 01.
         m.set_code(-1);
         return m.SerializeAsString();
       },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"node_list is packed fixed64",
       [] {
         hxmsg::Data m;
         // Key 3a is field 7 with wire type 2: one key and one length of 16 bytes (hex 10) cover
         // both eight-byte values.
         m.add_node_list(1);
         m.add_node_list(2);
         return m.SerializeAsString();
       },
       "3a 10 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"},
      {"Data with every flag: from/to are little-endian fixed64, false extra_flag not written",
       [] {
         hxmsg::Data m;
         m.set_priority(3);
         m.set_uniform(true);
         m.set_echo(true);
         // A plain bool has no presence, so setting it to false is the same as not setting it: the
         // golden has no key 20 between 18 01 and 29.
         m.set_extra_flag(false);
         // Fixed64 values go out lowest byte first, so 0x0000010140700903 becomes 03 09 70 40 01
         // 01 00 00. They take eight bytes whatever their size, as the small value in the next
         // field shows.
         m.set_from(0x0000010140700903ull);
         m.set_to(0x55);
         m.set_payload(std::string("\x08\x01", 2));
         return m.SerializeAsString();
       },
       "08 03 10 01 18 01 29 03 09 70 40 01 01 00 00 31 55 00 00 00 00 00 00 00 52 02 08 01"},
      {"extra_flag alone",
       [] {
         hxmsg::Data m;
         m.set_extra_flag(true);
         return m.SerializeAsString();
       },
       "20 01"},
      {"ServerAddress port 443 is a two-byte varint",
       [] {
         hxmsg::ServerAddress m;
         m.set_name("a");
         m.set_ip("1");
         // 443 is 3 * 128 + 59. The low group comes first with its continuation bit set (59 + 128
         // = 187, hex bb), then 03.
         m.set_port(443);
         return m.SerializeAsString();
       },
       "0a 01 61 12 01 31 18 bb 03"},
      {"ConnectReq: sub-message, fixed64 node id, negative int32, bytes",
       [] {
         hxmsg::ConnectReq m;
         // The nested address is created by the mutable getter and written as a body of its own:
         // key 0a, length 02, then 18 01 for the port.
         m.mutable_address1()->set_port(1);
         m.set_node_id(0x0000020000000000ull);
         m.set_param1(-2);
         m.set_param2(5);
         // This payload is a bytes field, so the lone ff is legal and no UTF-8 check applies. The
         // same octet in a string field would be refused by the parser.
         m.set_payload("\xff");
         return m.SerializeAsString();
       },
       "0a 02 18 01 19 00 00 00 00 00 02 00 00 20 fe ff ff ff ff ff ff ff ff 01 28 05 52 01 ff"},
      {"ConnectReq with an empty address2 writes it",
       [] {
         hxmsg::ConnectReq m;
         m.mutable_address2();
         return m.SerializeAsString();
       },
       "12 00"},
      {"ConnectResp: fixed64 ids in number order, channels element by element",
       [] {
         hxmsg::ConnectResp m;
         m.set_code(1);
         m.set_code2(-1);
         // The two ids are set in the opposite order to their numbers on purpose: the encoder
         // sorts by field number, so node_id2 (key 21, field 4) comes before node_id3 (key 29,
         // field 5). The order of setter calls has no effect on the bytes.
         m.set_node_id3(1);
         m.set_node_id2(0x0100000000000000ull);
         m.add_channels()->set_channel_id(2);
         // An element with no fields set still counts as an element and is written as 32 00.
         // Dropping it would change the size of the list on the reading side.
         m.add_channels();
         m.set_payload("z");
         return m.SerializeAsString();
       },
       "08 01 10 ff ff ff ff ff ff ff ff ff 01 21 00 00 00 00 00 00 00 01 "
       "29 01 00 00 00 00 00 00 00 32 02 08 02 32 00 52 01 7a"},
      {"ChannelsClosed with one full Channel",
       [] {
         hxmsg::ChannelsClosed m;
         m.set_code(3);
         // The pointer belongs to m, which frees the element; it must not be deleted or used after
         // m is gone. The body 08 01 10 02 18 03 is six bytes, which is the 06 after the key 12.
         auto* c = m.add_channels();
         c->set_channel_id(1);
         c->set_param1(2);
         c->set_param2(3);
         return m.SerializeAsString();
       },
       "08 03 12 06 08 01 10 02 18 03"},
      {"ChannelsCreated with one empty Channel",
       [] {
         hxmsg::ChannelsCreated m;
         m.add_channels();
         return m.SerializeAsString();
       },
       "0a 00"},
  });
}

TEST(DsWireConnection, HandWrittenBytesParseToTheirFields) {
  {
    SCOPED_TRACE("zero bytes: kUnknown, no body");
    // Zero bytes are a valid message in which the fields hold their defaults, so a successful
    // parse does not prove that the sender wrote anything.
    auto m = MustParse<hxmsg::Message>("");
    EXPECT_EQ(m.type(), hxmsg::kUnknown);
    EXPECT_EQ(m.body_case(), hxmsg::Message::BODY_NOT_SET);
  }
  {
    SCOPED_TRACE("kData with the data member");
    // Length 1c is 28: six bytes for the priority and two flags, nine each for from and to (key
    // plus eight bytes), and four for the payload. When a field is added to this golden, the
    // length has to be changed by hand.
    auto m = MustParse<hxmsg::Message>(
        "08 40 82 04 1c 08 03 10 01 18 01 29 03 09 70 40 01 01 00 00 31 55 00 00 00 00 00 00 00 52 02 08 01");
    EXPECT_EQ(m.type(), hxmsg::kData);
    // Presence is asserted first because data() on an absent member quietly returns defaults. A
    // failed ASSERT leaves the whole test function, so the blocks below would not run either.
    ASSERT_TRUE(m.has_data());
    // The u suffixes follow the signedness of the accessors. EXPECT_EQ compares its two arguments
    // in their own types, so mixing signed and unsigned ones draws a compiler warning.
    EXPECT_EQ(m.data().priority(), 3u);
    EXPECT_TRUE(m.data().uniform());
    EXPECT_TRUE(m.data().echo());
    EXPECT_FALSE(m.data().extra_flag());
    EXPECT_EQ(m.data().from(), 0x0000010140700903ull);
    EXPECT_EQ(m.data().to(), 0x55u);
    EXPECT_EQ(m.data().payload(), std::string("\x08\x01", 2));
  }
  {
    SCOPED_TRACE("kData without the member reads as an empty Data");
    auto m = MustParse<hxmsg::Message>("08 40");
    EXPECT_FALSE(m.has_data());
    // Comparing addresses shows that reading an absent member allocates nothing and does not
    // select it: the getter hands out the shared immutable default object.
    EXPECT_EQ(&m.data(), &hxmsg::Data::default_instance());
    EXPECT_EQ(m.data().to(), 0u);
  }
  {
    SCOPED_TRACE("bool fields take any varint, non-zero is true");
    // The value 80 01 is 128, whose low seven bits are zero. A decoder that looked at the first
    // byte's payload alone would read echo as false; the whole varint has to be tested against
    // zero.
    auto m = MustParse<hxmsg::Data>("10 02 18 80 01 20 00");
    EXPECT_TRUE(m.uniform());
    EXPECT_TRUE(m.echo());
    EXPECT_FALSE(m.extra_flag());
  }
  {
    SCOPED_TRACE("ConnectResp");
    auto m = MustParse<hxmsg::ConnectResp>(
        "08 01 10 ff ff ff ff ff ff ff ff ff 01 19 ff ff ff ff ff ff ff ff "
        "21 00 00 00 00 00 00 00 01 32 02 08 02 32 00 52 01 7a");
    EXPECT_EQ(m.code(), 1);
    EXPECT_EQ(m.code2(), -1);
    EXPECT_EQ(m.node_id(), UINT64_MAX);
    EXPECT_EQ(m.node_id2(), 0x0100000000000000ull);
    // The input has keys 19 and 21 but no 29, so the third id stays at zero. This also shows that
    // the parser tells the three neighbouring ids apart by number and not by position.
    EXPECT_EQ(m.node_id3(), 0u);
    ASSERT_EQ(m.channels_size(), 2);
    EXPECT_EQ(m.channels(0).channel_id(), 2u);
    EXPECT_EQ(m.channels(1).channel_id(), 0u);
    EXPECT_EQ(m.payload(), "z");
  }
  {
    SCOPED_TRACE("ConnectReq");
    auto m = MustParse<hxmsg::ConnectReq>(
        "0a 06 0a 01 61 18 bb 03 12 00 19 00 00 00 00 00 02 00 00 20 fe ff ff ff ff ff ff ff ff 01 28 05 52 01 ff");
    EXPECT_EQ(m.address1().name(), "a");
    EXPECT_EQ(m.address1().port(), 443u);
    // The input holds 12 00, an address with no content, and it still counts as present. In the
    // object this differs from an absent address in the has_ accessor alone, since the fields
    // inside read the same.
    EXPECT_TRUE(m.has_address2());
    EXPECT_EQ(m.node_id(), 0x0000020000000000ull);
    EXPECT_EQ(m.param1(), -2);
    EXPECT_EQ(m.param2(), 5);
    EXPECT_EQ(m.payload(), "\xff");
  }
  {
    SCOPED_TRACE("ChannelsClosed");
    auto m = MustParse<hxmsg::ChannelsClosed>("08 03 12 06 08 01 10 02 18 03 12 00");
    EXPECT_EQ(m.code(), 3);
    ASSERT_EQ(m.channels_size(), 2);
    EXPECT_EQ(m.channels(0).channel_id(), 1u);
    EXPECT_EQ(m.channels(0).param1(), 2u);
    EXPECT_EQ(m.channels(0).param2(), 3u);
  }
  {
    SCOPED_TRACE("a five-byte varint of -1 still reads as -1 in an int32");
    // The varint ff ff ff ff 0f is 0xffffffff. Parsing an int32 keeps the low 32 bits, which read
    // as -1. Writing it back sign-extends to the ten-byte form, so input and output differ in
    // bytes although the value is the same.
    auto m = MustParse<hxmsg::Disconnect>("08 ff ff ff ff 0f");
    EXPECT_EQ(m.code(), -1);
    EXPECT_EQ(ToHex(m.SerializeAsString()), Canon("08 ff ff ff ff ff ff ff ff ff 01"));
  }
}

TEST(DsWireConnection, NodeListAcceptsPackedAndSingleElements) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<uint64_t> want;
  };
  // Field 7 may arrive under key 3a (a packed run) or 39 (a single fixed64), and a parser has to
  // accept both, even mixed in one message. Values are appended in arrival order: a run with 3, a
  // single 1 and a run with the maximum give those three in that order. A run of length zero adds
  // nothing.
  const std::vector<Case> cases = {
      {"packed", "3a 10 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00", {1, 2}},
      {"two single elements under tag 39", "39 01 00 00 00 00 00 00 00 39 02 00 00 00 00 00 00 00", {1, 2}},
      {"packed, single, packed again: appended in order",
       "3a 08 03 00 00 00 00 00 00 00 39 01 00 00 00 00 00 00 00 3a 08 ff ff ff ff ff ff ff ff",
       {3, 1, UINT64_MAX}},
      {"scattered around other fields", "39 07 00 00 00 00 00 00 00 08 01 3a 08 08 00 00 00 00 00 00 00", {7, 8}},
      {"empty packed run", "3a 00", {}},
  };
  for (const auto& c : cases) {
    auto m = MustParse<hxmsg::Data>(c.hex);
    // Copied into a vector so that the whole list is compared at once, in order and length, and
    // printed in full on a mismatch.
    std::vector<uint64_t> got(m.node_list().begin(), m.node_list().end());
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Whatever the input form, output is one packed run.
  auto m = MustParse<hxmsg::Data>("39 01 00 00 00 00 00 00 00 39 02 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(m.SerializeAsString()), Canon("3a 10 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"));
}

TEST(DsWireConnection, LastOneofMemberInTheInputWins) {
  {
    SCOPED_TRACE("connect_req then data");
    // The connect_req body is read first and then thrown away when the data member selects the
    // oneof. It leaves no trace, not even as an unknown field, so the output below is shorter than
    // the input.
    auto m = MustParse<hxmsg::Message>("08 40 12 02 20 05 82 04 02 08 01");
    EXPECT_EQ(m.body_case(), hxmsg::Message::kData);
    EXPECT_FALSE(m.has_connect_req());
    EXPECT_EQ(m.data().priority(), 1u);
    EXPECT_EQ(ToHex(m.SerializeAsString()), Canon("08 40 82 04 02 08 01"));
  }
  {
    SCOPED_TRACE("data then disconnect");
    auto m = MustParse<hxmsg::Message>("82 04 02 08 01 22 02 08 07");
    EXPECT_EQ(m.body_case(), hxmsg::Message::kDisconnect);
    EXPECT_EQ(m.disconnect().code(), 7);
    // With another member active, data() returns the default object, so the priority read a moment
    // earlier as 1 is gone and shows as 0. No error reports this; callers have to look at
    // body_case() or has_data() first.
    EXPECT_EQ(m.data().priority(), 0u);
  }
  {
    SCOPED_TRACE("the same member twice merges");
    // Repeating one member differs from switching between two: the second body is merged into the
    // first. Priority 1 comes from the first occurrence and uniform from the second, and neither
    // erases the other.
    auto m = MustParse<hxmsg::Message>("82 04 02 08 01 82 04 02 10 01");
    EXPECT_EQ(m.data().priority(), 1u);
    EXPECT_TRUE(m.data().uniform());
  }
  {
    SCOPED_TRACE("clearing the oneof leaves it empty");
    auto m = MustParse<hxmsg::Message>("08 40 82 04 02 08 01");
    // Clearing the oneof touches the body and nothing else: the type field stays, so an envelope
    // can end up as kData with no data member, which the parse tests accept as valid.
    m.clear_body();
    EXPECT_EQ(m.body_case(), hxmsg::Message::BODY_NOT_SET);
    EXPECT_EQ(ToHex(m.SerializeAsString()), "08 40");
  }
}

// ---------------------------------------------------------------------------
// Session-level envelope: every member under its own number, paired with the
// type that names it.

struct MemberCase {
  // The type values and the body field numbers run in step but are not equal. In the table the
  // member is the type plus 2 up to type 34; types 35 and 34 share member 36, so from type 35 on
  // the member is the type plus 1.
  int type;               // dsmsg::MessageType value
  const char* type_name;  // its enumerator
  int member;             // body field number
  // Follows from the member number: member 15 gives 15 * 8 + 2 = 122, the single byte 7a, while
  // member 16 gives 130 and needs two bytes, 82 01. It is spelled out rather than computed so that
  // it checks the encoder independently.
  const char* tag;        // the member's tag bytes
  // Selects the member through its mutable getter without filling it. That is enough for the
  // encoder to write the key and a zero length.
  std::function<void(dsmsg::Message&)> set;
  // Asks for this row's own member, so a schema with two members swapped shows up even if both
  // bodies are empty.
  std::function<bool(const dsmsg::Message&)> has;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid and both envelope tests walk the same rows. A new message type needs a row here and
// a new expected size in the test below.
const std::vector<MemberCase>& MemberCases() {
  using M = dsmsg::Message;
  static const std::vector<MemberCase> cases = {
      {1, "TYPE_NODE_JOIN", 3, "1a", [](M& m) { m.mutable_node_join(); }, [](const M& m) { return m.has_node_join(); }},
      {2, "TYPE_NODE_JOIN_CONFIRM", 4, "22", [](M& m) { m.mutable_node_join_confirm(); },
       [](const M& m) { return m.has_node_join_confirm(); }},
      {3, "TYPE_NODE_LEFT", 5, "2a", [](M& m) { m.mutable_node_left(); }, [](const M& m) { return m.has_node_left(); }},
      {4, "TYPE_ATTACH_USER_CONFIRM", 6, "32", [](M& m) { m.mutable_attach_user_confirm(); },
       [](const M& m) { return m.has_attach_user_confirm(); }},
      {5, "TYPE_DETACH_USER_CONFIRM", 7, "3a", [](M& m) { m.mutable_detach_user_confirm(); },
       [](const M& m) { return m.has_detach_user_confirm(); }},
      {6, "TYPE_NODE_MAP_UPDATE", 8, "42", [](M& m) { m.mutable_node_map_update(); },
       [](const M& m) { return m.has_node_map_update(); }},
      {7, "TYPE_CREATE_SESSION", 9, "4a", [](M& m) { m.mutable_create_session(); },
       [](const M& m) { return m.has_create_session(); }},
      {8, "TYPE_CREATE_SESSION_CONFIRM", 10, "52", [](M& m) { m.mutable_create_session_confirm(); },
       [](const M& m) { return m.has_create_session_confirm(); }},
      {9, "TYPE_SESSION_CREATED", 11, "5a", [](M& m) { m.mutable_session_created(); },
       [](const M& m) { return m.has_session_created(); }},
      {10, "TYPE_JOIN_SESSION", 12, "62", [](M& m) { m.mutable_join_session(); },
       [](const M& m) { return m.has_join_session(); }},
      {11, "TYPE_JOIN_SESSION_CONFIRM", 13, "6a", [](M& m) { m.mutable_join_session_confirm(); },
       [](const M& m) { return m.has_join_session_confirm(); }},
      {12, "TYPE_LEAVE_SESSION", 14, "72", [](M& m) { m.mutable_leave_session(); },
       [](const M& m) { return m.has_leave_session(); }},
      {13, "TYPE_LEAVE_SESSION_CONFIRM", 15, "7a", [](M& m) { m.mutable_leave_session_confirm(); },
       [](const M& m) { return m.has_leave_session_confirm(); }},
      {14, "TYPE_CLOSE_SESSION", 16, "82 01", [](M& m) { m.mutable_close_session(); },
       [](const M& m) { return m.has_close_session(); }},
      {15, "TYPE_CLOSE_SESSION_CONFIRM", 17, "8a 01", [](M& m) { m.mutable_close_session_confirm(); },
       [](const M& m) { return m.has_close_session_confirm(); }},
      {16, "TYPE_SESSION_CLOSED", 18, "92 01", [](M& m) { m.mutable_session_closed(); },
       [](const M& m) { return m.has_session_closed(); }},
      {17, "TYPE_SESSION_CMD_DATA", 19, "9a 01", [](M& m) { m.mutable_session_cmd_data(); },
       [](const M& m) { return m.has_session_cmd_data(); }},
      {18, "TYPE_SESSION_CMD_DATA_CONFIRM", 20, "a2 01", [](M& m) { m.mutable_session_cmd_data_confirm(); },
       [](const M& m) { return m.has_session_cmd_data_confirm(); }},
      {19, "TYPE_SESSION_CMD_DATA_NOTIFICATION", 21, "aa 01", [](M& m) { m.mutable_session_cmd_data_noti(); },
       [](const M& m) { return m.has_session_cmd_data_noti(); }},
      {20, "TYPE_SESSION_DATA", 22, "b2 01", [](M& m) { m.mutable_session_common_data(); },
       [](const M& m) { return m.has_session_common_data(); }},
      {21, "TYPE_NODE_MAP_SNAPSHOT", 23, "ba 01", [](M& m) { m.mutable_node_map_snapshot(); },
       [](const M& m) { return m.has_node_map_snapshot(); }},
      {22, "TYPE_CLOSE_SWITCHER", 24, "c2 01", [](M& m) { m.mutable_close_switcher(); },
       [](const M& m) { return m.has_close_switcher(); }},
      {23, "TYPE_KICK_USER", 25, "ca 01", [](M& m) { m.mutable_kick_user(); },
       [](const M& m) { return m.has_kick_user(); }},
      {24, "TYPE_JOIN_GROUP", 26, "d2 01", [](M& m) { m.mutable_join_group(); },
       [](const M& m) { return m.has_join_group(); }},
      {25, "TYPE_JOIN_GROUP_CONFIRM", 27, "da 01", [](M& m) { m.mutable_join_group_confirm(); },
       [](const M& m) { return m.has_join_group_confirm(); }},
      {26, "TYPE_LEAVE_GROUP", 28, "e2 01", [](M& m) { m.mutable_leave_group(); },
       [](const M& m) { return m.has_leave_group(); }},
      {27, "TYPE_LEAVE_GROUP_CONFIRM", 29, "ea 01", [](M& m) { m.mutable_leave_group_confirm(); },
       [](const M& m) { return m.has_leave_group_confirm(); }},
      {28, "TYPE_GROUP_CREATED", 30, "f2 01", [](M& m) { m.mutable_group_created(); },
       [](const M& m) { return m.has_group_created(); }},
      {29, "TYPE_GROUP_DESTROYED", 31, "fa 01", [](M& m) { m.mutable_group_destroyed(); },
       [](const M& m) { return m.has_group_destroyed(); }},
      {30, "TYPE_GROUP_STATUS", 32, "82 02", [](M& m) { m.mutable_group_status(); },
       [](const M& m) { return m.has_group_status(); }},
      {31, "TYPE_SWITCHER_UPDATE", 33, "8a 02", [](M& m) { m.mutable_switcher_update(); },
       [](const M& m) { return m.has_switcher_update(); }},
      {32, "TYPE_SERVICE_STATUS", 34, "92 02", [](M& m) { m.mutable_service_status(); },
       [](const M& m) { return m.has_service_status(); }},
      {33, "TYPE_SESSION_SYNC_REQUEST", 35, "9a 02", [](M& m) { m.mutable_session_sync_request(); },
       [](const M& m) { return m.has_session_sync_request(); }},
      {34, "TYPE_SESSION_RSC_UPDATE", 36, "a2 02", [](M& m) { m.mutable_resource_update(); },
       [](const M& m) { return m.has_resource_update(); }},
      {35, "TYPE_SESSION_RSC_UPDATE_NOTIFY", 36, "a2 02", [](M& m) { m.mutable_resource_update(); },
       [](const M& m) { return m.has_resource_update(); }},
      {36, "TYPE_SESSION_RSC_UPDATE_CONFIRM", 37, "aa 02", [](M& m) { m.mutable_resource_update_confirm(); },
       [](const M& m) { return m.has_resource_update_confirm(); }},
      {37, "TYPE_SESSION_RSC_UPDATE_GROUP_NOTIFY", 38, "b2 02", [](M& m) { m.mutable_resource_update_group(); },
       [](const M& m) { return m.has_resource_update_group(); }},
      {38, "TYPE_SESSION_MQ_SUBSCRIBE", 39, "ba 02", [](M& m) { m.mutable_mq_subscribe(); },
       [](const M& m) { return m.has_mq_subscribe(); }},
      {39, "TYPE_SESSION_MQ_SUBSCRIBE_CONFIRM", 40, "c2 02", [](M& m) { m.mutable_mq_subscribe_confirm(); },
       [](const M& m) { return m.has_mq_subscribe_confirm(); }},
      {40, "TYPE_SESSION_MQ_MESSAGES_NOTIFY", 41, "ca 02", [](M& m) { m.mutable_mq_messages_notify(); },
       [](const M& m) { return m.has_mq_messages_notify(); }},
      {41, "TYPE_SESSION_MQ_PUBLISH_MESSAGE", 42, "d2 02", [](M& m) { m.mutable_mq_publish_message(); },
       [](const M& m) { return m.has_mq_publish_message(); }},
      {42, "TYPE_SESSION_MQ_PUBLISH_FAILED", 43, "da 02", [](M& m) { m.mutable_mq_publish_failed(); },
       [](const M& m) { return m.has_mq_publish_failed(); }},
      {43, "TYPE_SESSION_MQ_UPDATE_MAX_QUEUE_SIZE", 44, "e2 02", [](M& m) { m.mutable_mq_update_max_queue_size(); },
       [](const M& m) { return m.has_mq_update_max_queue_size(); }},
      {44, "TYPE_SESSION_MQ_UPDATE_MAX_QUEUE_SIZE_CONFIRM", 45, "ea 02",
       [](M& m) { m.mutable_mq_update_max_queue_size_confirm(); },
       [](const M& m) { return m.has_mq_update_max_queue_size_confirm(); }},
  };
  return cases;
}

// Gives the varint form of a type value as hex text. One byte is a complete varint just for 0 to
// 127, which covers the table's types 1 to 44; from 128 on a second byte would be needed and this
// helper could not be used.
std::string OneByteHex(int v) {
  std::string s;
  s.push_back(static_cast<char>(v));
  return ToHex(s);
}

TEST(DsWireEnvelope, EveryTypeWithItsEmptyMemberHasItsBytes) {
  // Guards the table itself: the loop below would pass just as well with a row missing, so the
  // number of rows is pinned first.
  ASSERT_EQ(MemberCases().size(), 44u);
  for (const auto& c : MemberCases()) {
    SCOPED_TRACE(c.type_name);
    dsmsg::Message m;
    // A non-zero version makes the field appear as 08 01. Left at zero it would be omitted and the
    // golden prefix would not match.
    m.set_version(1);
    m.set_type(static_cast<dsmsg::MessageType>(c.type));
    c.set(m);
    // Joins the fixed prefix, the type, the member's key and an empty body. For type 20 that gives
    // 08 01 10 14 b2 01 00: version 1, type 14 hex, member 22 and length 0.
    const std::string golden = Canon(std::string("08 01 10 ") + OneByteHex(c.type) + " " + c.tag + " 00");
    EXPECT_EQ(ToHex(m.SerializeAsString()), golden);

    // Parses the golden rather than the encoder's output, so that reading is checked on its own:
    // an encoder and a decoder with the same mistake would agree with each other but not with this
    // text.
    auto back = MustParse<dsmsg::Message>(golden);
    EXPECT_EQ(back.version(), 1);
    EXPECT_EQ(static_cast<int>(back.type()), c.type);
    // The generated body_case values are the field numbers of the members, so the case can be
    // compared directly with the number in the table.
    EXPECT_EQ(static_cast<int>(back.body_case()), c.member);
    EXPECT_TRUE(c.has(back));
  }
}

TEST(DsWireEnvelope, EnumNamesValuesAndValidity) {
  EXPECT_EQ(dsmsg::MessageType_Name(dsmsg::TYPE_UNKNOWN), "TYPE_UNKNOWN");
  for (const auto& c : MemberCases()) {
    EXPECT_EQ(dsmsg::MessageType_Name(static_cast<dsmsg::MessageType>(c.type)), c.type_name);
    dsmsg::MessageType parsed;
    // An ASSERT because parsed is left uninitialised when the lookup fails, and the next line
    // reads it.
    ASSERT_TRUE(dsmsg::MessageType_Parse(c.type_name, &parsed)) << c.type_name;
    EXPECT_EQ(static_cast<int>(parsed), c.type);
    EXPECT_TRUE(dsmsg::MessageType_IsValid(c.type));
  }
  // Takes the neighbours of the valid range, -1 and 45, and two values further out. 64 is a named
  // value in the hxmsg enum but not in this one, so the two enums must not be mixed up. An unnamed
  // number gives an empty name, not an error.
  for (int v : {-1, 45, 64, 1000}) {
    EXPECT_FALSE(dsmsg::MessageType_IsValid(v)) << v;
    EXPECT_EQ(dsmsg::MessageType_Name(static_cast<dsmsg::MessageType>(v)), "") << v;
  }
  dsmsg::MessageType unused;
  // Lookup by name is exact. The message type in this schema is spelled SessionSyncRequrst, while
  // the enumerator is spelled with REQUEST, so this checks that the message's spelling has not
  // crept into the enum.
  EXPECT_FALSE(dsmsg::MessageType_Parse("TYPE_SESSION_SYNC_REQURST", &unused));

  struct HxName {
    int value;
    const char* name;
  };
  // The hxmsg values are not contiguous: after 7 comes 64. This is why the check below tries 8 and
  // 63, the two ends of the gap, as well as 65 just past the last value.
  const std::vector<HxName> hx = {{0, "kUnknown"},    {1, "kConnectReq"},     {2, "kConnectResp"},
                                  {3, "kDisconnect"}, {4, "kChannelCreated"}, {5, "kChannelClosed"},
                                  {6, "kPing"},       {7, "kPong"},           {64, "kData"}};
  for (const auto& h : hx) {
    EXPECT_TRUE(hxmsg::MessageType_IsValid(h.value)) << h.name;
    EXPECT_EQ(hxmsg::MessageType_Name(static_cast<hxmsg::MessageType>(h.value)), h.name);
    hxmsg::MessageType parsed;
    ASSERT_TRUE(hxmsg::MessageType_Parse(h.name, &parsed)) << h.name;
    EXPECT_EQ(static_cast<int>(parsed), h.value);
  }
  for (int v : {8, 9, 63, 65, -1}) {
    EXPECT_FALSE(hxmsg::MessageType_IsValid(v)) << v;
    EXPECT_EQ(hxmsg::MessageType_Name(static_cast<hxmsg::MessageType>(v)), "") << v;
  }
}

// Open enums: any 32-bit value parses, is kept as a number and written back.
TEST(DsWireEnvelope, UnnamedEnumValuesAreKept) {
  struct Case {
    const char* name;
    const char* hex;
    int want;
  };
  // The three inputs cover different varint lengths: 2d is 45 in one byte, ac 02 is 44 + 2 * 128 =
  // 300 in two, and -1 takes ten, because enums are encoded like int32.
  const std::vector<Case> dscases = {
      {"type 45", "08 01 10 2d", 45},
      {"type 300", "10 ac 02", 300},
      {"type -1", "10 ff ff ff ff ff ff ff ff ff 01", -1},
  };
  for (const auto& c : dscases) {
    auto m = MustParse<dsmsg::Message>(c.hex);
    EXPECT_EQ(static_cast<int>(m.type()), c.want) << c.name;
    // Shows that a relay built with this schema can pass on a type it has no name for without
    // altering the bytes.
    EXPECT_EQ(ToHex(m.SerializeAsString()), Canon(c.hex)) << c.name;
  }
  auto hx = MustParse<hxmsg::Message>("08 09");
  EXPECT_EQ(static_cast<int>(hx.type()), 9);
  EXPECT_FALSE(hxmsg::MessageType_IsValid(hx.type()));
  // The empty name means that a log line built from the name alone would say nothing about such a
  // type; the number is still available from type().
  EXPECT_EQ(hxmsg::MessageType_Name(hx.type()), "");
  EXPECT_EQ(ToHex(hx.SerializeAsString()), "08 09");
}

TEST(DsWireEnvelope, TypeAndBodyAreNotTiedTogether) {
  {
    SCOPED_TRACE("TYPE_SESSION_CREATED without a body");
    auto m = MustParse<dsmsg::Message>("08 01 10 09");
    EXPECT_EQ(m.type(), dsmsg::TYPE_SESSION_CREATED);
    EXPECT_FALSE(m.has_session_created());
    // As on the connection level, reading the missing body gives the shared default object. Code
    // that dispatches on type therefore gets empty fields and no failure unless it also checks
    // presence.
    EXPECT_EQ(&m.session_created(), &dsmsg::SessionCreated::default_instance());
  }
  {
    SCOPED_TRACE("TYPE_JOIN_SESSION_CONFIRM carrying a session_closed");
    // 0b is type 11, whose own member in the table is 13, but the key 92 01 selects member 18. The
    // parser accepts the mismatch and reports both facts as sent, so type and body have to be
    // checked against each other by whoever reads the message.
    auto m = MustParse<dsmsg::Message>("08 01 10 0b 92 01 03 12 01 6b");
    EXPECT_EQ(m.type(), dsmsg::TYPE_JOIN_SESSION_CONFIRM);
    EXPECT_EQ(m.body_case(), dsmsg::Message::kSessionClosed);
    EXPECT_EQ(m.session_closed().session_key(), "k");
  }
  {
    SCOPED_TRACE("a default envelope is zero bytes and back");
    EXPECT_EQ(dsmsg::Message().SerializeAsString(), "");
    auto m = MustParse<dsmsg::Message>("");
    EXPECT_EQ(m.type(), dsmsg::TYPE_UNKNOWN);
    EXPECT_EQ(m.version(), 0);
    EXPECT_EQ(m.body_case(), dsmsg::Message::BODY_NOT_SET);
  }
  {
    SCOPED_TRACE("join_group then leave_group: the last member wins");
    // d2 01 is member 26 and e2 01 is member 28. The group id g1 from the first body does not leak
    // into the second, because a different member replaces the old one instead of merging with it.
    auto m = MustParse<dsmsg::Message>("d2 01 04 12 02 67 31 e2 01 03 12 01 68");
    EXPECT_EQ(m.body_case(), dsmsg::Message::kLeaveGroup);
    EXPECT_FALSE(m.has_join_group());
    EXPECT_EQ(m.leave_group().group_id(), "h");
    EXPECT_EQ(ToHex(m.SerializeAsString()), Canon("e2 01 03 12 01 68"));
  }
  {
    SCOPED_TRACE("switching members in code drops the old one");
    dsmsg::Message m;
    m.mutable_join_group()->set_group_id("g");
    // Selecting the new member destroys the old body, so a pointer kept from mutable_join_group()
    // would be dangling after this line.
    m.mutable_session_common_data()->set_data("x");
    EXPECT_FALSE(m.has_join_group());
    EXPECT_EQ(ToHex(m.SerializeAsString()), Canon("b2 01 03 0a 01 78"));
  }
}

// ---------------------------------------------------------------------------
// Session-level bodies.

TEST(DsWireBodies, NodeAndUserMessages) {
  ExpectEncodings({
      {"NodeMapSnapshot start only",
       [] {
         dsmsg::NodeMapSnapshot m;
         // The start and end marks are two separate flags, fields 1 and 2, so a snapshot part can
         // carry either, both or neither. An unset flag leaves no bytes, as the missing 10 shows.
         m.set_snapshot_start(true);
         return m.SerializeAsString();
       },
       "08 01"},
      {"NodeMapSnapshot start and end, no items",
       [] {
         dsmsg::NodeMapSnapshot m;
         m.set_snapshot_start(true);
         m.set_snapshot_end(true);
         return m.SerializeAsString();
       },
       "08 01 10 01"},
      {"NodeMapSnapshot end with two items, the empty one written too",
       [] {
         dsmsg::NodeMapSnapshot m;
         m.set_snapshot_end(true);
         m.add_items()->set_pid("a");
         // The second item is empty and still becomes 1a 00, so the number of items survives the
         // trip even when an item has nothing to say.
         m.add_items();
         return m.SerializeAsString();
       },
       "10 01 1a 03 0a 01 61 1a 00"},
      {"NodeMapUpdateItem pid, node id 256, action 1",
       [] {
         dsmsg::NodeMapUpdateItem m;
         m.set_pid("p1");
         // In the session-level messages node ids are plain varints, so 256 is 80 02. The
         // connection-level messages send ids as fixed64; the two forms have different wire types
         // and cannot be exchanged.
         m.set_node_id(256);
         m.set_action(1);
         return m.SerializeAsString();
       },
       "0a 02 70 31 10 80 02 18 01"},
      {"NodeMapUpdateItem uid and user_name",
       [] {
         dsmsg::NodeMapUpdateItem m;
         m.set_uid("u");
         m.set_user_name("n");
         return m.SerializeAsString();
       },
       "22 01 75 2a 01 6e"},
      {"NodeMapUpdate with one pid-only item",
       [] {
         dsmsg::NodeMapUpdate m;
         m.add_items()->set_pid("a");
         return m.SerializeAsString();
       },
       "0a 03 0a 01 61"},
      {"AttachUserConfirm result 0 writes nothing", [] { return dsmsg::AttachUserConfirm().SerializeAsString(); }, ""},
      {"AttachUserConfirm endpoint_id -1",
       [] {
         dsmsg::AttachUserConfirm m;
         m.set_endpoint_id(-1);
         return m.SerializeAsString();
       },
       "28 ff ff ff ff ff ff ff ff ff 01"},
      {"AttachUserConfirm attached, with a channel and a session",
       [] {
         dsmsg::AttachUserConfirm m;
         m.set_pid("p");
         m.set_node_id(0x400);
         // This value is 2 to the power 41. Five groups of seven bits cover bits 0 to 34, so bit
         // 41 is bit 6 of the sixth group: five bytes of 80 and then 40.
         m.set_switcher_node_id(0x0000020000000000ull);
         m.set_extra_id(1);
         m.set_endpoint_id(3);
         auto* ch = m.add_channels();
         // Repeated bodies are written after the lower-numbered scalars whatever the call order:
         // 3a is field 7 and 42 is field 8. The result was not set, so key 30 is missing between
         // 28 03 and 3a.
         ch->set_channel_id(5);
         ch->set_channel_type(1);
         auto* s = m.add_sessions();
         s->set_session_type(1);
         s->set_session_key("k");
         s->set_endpoint_id(2);
         return m.SerializeAsString();
       },
       "0a 01 70 10 80 08 18 80 80 80 80 80 40 20 01 28 03 3a 04 08 05 10 01 42 07 08 01 12 01 6b 18 02"},
      {"AttachUserConfirm failed with a reason",
       [] {
         dsmsg::AttachUserConfirm m;
         m.set_pid("p");
         m.set_result(7);
         m.set_reason(2);
         return m.SerializeAsString();
       },
       "0a 01 70 30 07 48 02"},
      {"AttachUserConfirm result and reason are uint32: the largest is five bytes",
       [] {
         dsmsg::AttachUserConfirm m;
         // Being unsigned, the largest value stops after 32 bits: four ff and 0f. Were the field
         // an int32, the same bit pattern would be -1 and take ten bytes, so the length of this
         // golden pins the signedness.
         m.set_result(4294967295u);
         m.set_reason(4294967295u);
         return m.SerializeAsString();
       },
       "30 ff ff ff ff 0f 48 ff ff ff ff 0f"},
      {"DetachUserConfirm result is uint32",
       [] {
         dsmsg::DetachUserConfirm m;
         m.set_result(4294967295u);
         return m.SerializeAsString();
       },
       "18 ff ff ff ff 0f"},
      {"DetachUserConfirm",
       [] {
         dsmsg::DetachUserConfirm m;
         m.set_pid("p");
         m.set_node_id(1);
         m.set_result(1);
         return m.SerializeAsString();
       },
       "0a 01 70 10 01 18 01"},
      {"NodeJoin",
       [] {
         dsmsg::NodeJoin m;
         m.set_node_name("n");
         m.set_code(2);
         return m.SerializeAsString();
       },
       "0a 01 6e 10 02"},
      {"NodeJoinConfirm with an empty config",
       [] {
         dsmsg::NodeJoinConfirm m;
         // A config with no fields set is written as 2a 00, while the next case, which does not
         // touch it, writes nothing. Calling the mutable getter merely to look at a config would
         // therefore change the bytes.
         m.mutable_config();
         return m.SerializeAsString();
       },
       "2a 00"},
      {"NodeJoinConfirm without config", [] { return dsmsg::NodeJoinConfirm().SerializeAsString(); }, ""},
      {"NodeJoinConfirm with every field",
       [] {
         dsmsg::NodeJoinConfirm m;
         m.set_node_name("n");
         m.add_channels();
         m.set_code(-1);
         m.add_sessions();
         m.mutable_config()->set_value(1);
         return m.SerializeAsString();
       },
       "0a 01 6e 12 00 18 ff ff ff ff ff ff ff ff ff 01 22 00 2a 02 08 01"},
      {"NodeLeft with the largest node id is a ten-byte varint",
       [] {
         dsmsg::NodeLeft m;
         // The value bytes are the same as those of an int32 of -1. The wire does not record
         // signedness, so the schema alone decides how a reader understands them.
         m.set_node_id(UINT64_MAX);
         return m.SerializeAsString();
       },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"Config value -1",
       [] {
         dsmsg::Config m;
         m.set_value(-1);
         return m.SerializeAsString();
       },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"DetachUser",
       [] {
         dsmsg::DetachUser m;
         m.set_pid("p");
         m.set_node_id(2);
         m.set_code(3);
         return m.SerializeAsString();
       },
       "0a 01 70 10 02 18 03"},
      {"NodeMapSnapshotItem",
       [] {
         dsmsg::NodeMapSnapshotItem m;
         m.set_pid("p");
         m.set_node_id(2);
         return m.SerializeAsString();
       },
       "0a 01 70 10 02"},
  });

  {
    SCOPED_TRACE("AttachUserConfirm from bytes");
    auto m = MustParse<dsmsg::AttachUserConfirm>(
        "0a 01 70 10 80 08 18 80 80 80 80 80 40 20 01 28 ff ff ff ff ff ff ff ff ff 01 30 07 "
        "3a 04 08 05 10 01 3a 00 42 07 08 01 12 01 6b 18 02 48 02");
    EXPECT_EQ(m.pid(), "p");
    EXPECT_EQ(m.node_id(), 0x400u);
    EXPECT_EQ(m.switcher_node_id(), 0x0000020000000000ull);
    EXPECT_EQ(m.extra_id(), 1u);
    EXPECT_EQ(m.endpoint_id(), -1);
    EXPECT_EQ(m.result(), 7u);
    ASSERT_EQ(m.channels_size(), 2);
    // The channel id is signed and the channel type is not, here and in the channels nested in
    // other bodies. The id can be negative, as the Channel case with -1 shows, and then takes ten
    // bytes.
    EXPECT_EQ(m.channels(0).channel_id(), 5);
    EXPECT_EQ(m.channels(0).channel_type(), 1u);
    // The second channel came in as 3a 00. It has an index of its own and reads as zeros, so a
    // zero type does not show whether the sender wrote a zero or left the field out.
    EXPECT_EQ(m.channels(1).channel_type(), 0u);
    ASSERT_EQ(m.sessions_size(), 1);
    EXPECT_EQ(m.sessions(0).session_type(), 1);
    EXPECT_EQ(m.sessions(0).session_key(), "k");
    EXPECT_EQ(m.sessions(0).endpoint_id(), 2);
    EXPECT_EQ(m.reason(), 2u);
  }
  {
    SCOPED_TRACE("NodeMapSnapshot: field 3 holds update items");
    // The end flag, 10 01, comes after the items although its number is lower. A parser has to
    // accept fields in any order, so both flags are reliable after the whole message has been read
    // and not at the point where the items appear.
    auto m = MustParse<dsmsg::NodeMapSnapshot>("08 01 1a 0b 0a 01 61 10 80 02 18 01 22 01 75 1a 03 2a 01 6e 10 01");
    EXPECT_TRUE(m.snapshot_start());
    EXPECT_TRUE(m.snapshot_end());
    ASSERT_EQ(m.items_size(), 2);
    EXPECT_EQ(m.items(0).pid(), "a");
    EXPECT_EQ(m.items(0).node_id(), 256u);
    EXPECT_EQ(m.items(0).action(), 1u);
    EXPECT_EQ(m.items(0).uid(), "u");
    EXPECT_EQ(m.items(1).user_name(), "n");
  }
  {
    SCOPED_TRACE("DetachUserConfirm and NodeJoinConfirm from bytes");
    auto d = MustParse<dsmsg::DetachUserConfirm>("0a 01 70 10 01 18 01");
    EXPECT_EQ(d.pid(), "p");
    EXPECT_EQ(d.node_id(), 1u);
    EXPECT_EQ(d.result(), 1u);
    auto j = MustParse<dsmsg::NodeJoinConfirm>("0a 01 6e 12 00 18 ff ff ff ff ff ff ff ff ff 01 22 00 2a 02 08 01");
    EXPECT_EQ(j.node_name(), "n");
    EXPECT_EQ(j.channels_size(), 1);
    EXPECT_EQ(j.code(), -1);
    EXPECT_EQ(j.sessions_size(), 1);
    // Presence is what separates a config holding zero from no config. The parse of empty input at
    // the end of this block is the counterpart: it succeeds and has_config() is false.
    ASSERT_TRUE(j.has_config());
    EXPECT_EQ(j.config().value(), 1);
    EXPECT_FALSE(MustParse<dsmsg::NodeJoinConfirm>("").has_config());
  }
}

TEST(DsWireBodies, SessionMessages) {
  ExpectEncodings({
      {"JoinSession without user data",
       [] {
         dsmsg::JoinSession m;
         m.set_session_type(1);
         m.set_session_key("k");
         m.set_pid("p");
         m.set_node_id(2);
         return m.SerializeAsString();
       },
       "08 01 12 01 6b 1a 01 70 20 02"},
      {"JoinSession with user data",
       [] {
         dsmsg::JoinSession m;
         m.set_session_type(1);
         m.set_session_key("k");
         m.set_pid("p");
         m.set_node_id(2);
         // The same message as in the case before, plus one field: the golden grows by 2a 01 75 at
         // the end and the earlier bytes do not move.
         m.set_custom_session_data("u");
         return m.SerializeAsString();
       },
       "08 01 12 01 6b 1a 01 70 20 02 2a 01 75"},
      {"JoinSessionConfirm with every field",
       [] {
         dsmsg::JoinSessionConfirm m;
         m.set_session_type(1);
         m.set_session_key("k");
         m.set_endpoint_id(4);
         m.set_pid("p");
         m.set_node_id(5);
         // Setting the result to 0 writes nothing: in the golden 28 05 is followed directly by 3a,
         // with no key 30. A reader cannot tell an explicit 0 from a result that was not set.
         m.set_result(0);
         auto* c = m.add_channels();
         c->set_channel_id(1);
         c->set_channel_type(1);
         m.set_custom_session_data("u");
         return m.SerializeAsString();
       },
       "08 01 12 01 6b 18 04 22 01 70 28 05 3a 04 08 01 10 01 42 01 75"},
      {"JoinSessionConfirm refused",
       [] {
         dsmsg::JoinSessionConfirm m;
         // A refusal may carry nothing but the result, 21 or hex 15. The session key, pid and node
         // id then read as empty or zero, so the result has to be looked at before the other
         // fields.
         m.set_result(21);
         return m.SerializeAsString();
       },
       "30 15"},
      {"LeaveSession",
       [] {
         dsmsg::LeaveSession m;
         m.set_session_type(1);
         m.set_session_key("k");
         // The node id is field 3 here (key 18), field 4 in JoinSession (key 20) and field 5 in
         // JoinSessionConfirm (key 28). Equal names do not mean equal numbers, so goldens cannot
         // be copied from one message to another.
         m.set_node_id(256);
         return m.SerializeAsString();
       },
       "08 01 12 01 6b 18 80 02"},
      {"CloseSession",
       [] {
         dsmsg::CloseSession m;
         m.set_session_type(1);
         m.set_session_key("k");
         // The bytes equal those of LeaveSession above. The body alone does not say which of the
         // two it is; the difference lies in the envelope's member, 14 or 16, and its type.
         m.set_node_id(256);
         return m.SerializeAsString();
       },
       "08 01 12 01 6b 18 80 02"},
      {"LeaveSessionConfirm",
       [] {
         dsmsg::LeaveSessionConfirm m;
         m.set_session_type(1);
         m.set_session_key("k");
         m.set_node_id(3);
         m.set_result(2);
         return m.SerializeAsString();
       },
       "08 01 12 01 6b 18 03 20 02"},
      {"CloseSessionConfirm",
       [] {
         dsmsg::CloseSessionConfirm m;
         m.set_session_type(1);
         m.set_session_key("k");
         // The result is field 3 in this message (key 18) but field 4 in LeaveSessionConfirm,
         // where key 18 is the node id. Reading one as the other would parse without error and
         // give wrong values.
         m.set_result(9);
         return m.SerializeAsString();
       },
       "08 01 12 01 6b 18 09"},
      {"SessionClosed type -1, empty key",
       [] {
         dsmsg::SessionClosed m;
         m.set_session_type(-1);
         return m.SerializeAsString();
       },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"SessionCmdData broadcast only",
       [] {
         dsmsg::SessionCmdData m;
         m.set_broadcast(true);
         return m.SerializeAsString();
       },
       "28 01"},
      {"SessionCmdData broadcast and node id 256",
       [] {
         dsmsg::SessionCmdData m;
         m.set_broadcast(true);
         m.set_node_id(256);
         return m.SerializeAsString();
       },
       "28 01 38 80 02"},
      {"SessionCmdData to one member, largest req_id",
       [] {
         dsmsg::SessionCmdData m;
         m.set_cmd_type(2);
         m.set_cmd("c");
         m.set_req_id(4294967295u);
         // A single NUL is real content, so the field is written as 22 01 00. The string is built
         // with a count because a plain literal holding just a NUL would convert to an empty
         // string, and the field would vanish.
         m.set_data(std::string(1, '\0'));
         m.set_node_id(256);
         // The sender's pid is field 8 in the command (key 42), while the confirmation and the
         // notification below carry it as field 5 (key 2a).
         m.set_from_pid("p");
         return m.SerializeAsString();
       },
       "08 02 12 01 63 18 ff ff ff ff 0f 22 01 00 38 80 02 42 01 70"},
      {"SessionCmdData broadcast_option",
       [] {
         dsmsg::SessionCmdData m;
         m.set_broadcast(true);
         m.set_broadcast_option(true);
         return m.SerializeAsString();
       },
       "28 01 30 01"},
      {"SessionCmdDataConfirm result 0 is not written",
       [] {
         dsmsg::SessionCmdDataConfirm m;
         // Just the command type and request id are set, so the golden has no key 20: a result of
         // 0 is signalled by its absence, and the reader gets the 0 back as the default.
         m.set_cmd_type(1);
         m.set_req_id(5);
         return m.SerializeAsString();
       },
       "08 01 18 05"},
      {"SessionCmdDataConfirm with result and from_pid",
       [] {
         dsmsg::SessionCmdDataConfirm m;
         m.set_cmd("c");
         m.set_result(50);
         m.set_from_pid("p");
         return m.SerializeAsString();
       },
       "12 01 63 20 32 2a 01 70"},
      {"SessionCmdDataNotification",
       [] {
         dsmsg::SessionCmdDataNotification m;
         m.set_cmd_type(1);
         m.set_cmd("c");
         m.set_req_id(2);
         m.set_data("d");
         m.set_from_pid("p");
         return m.SerializeAsString();
       },
       "08 01 12 01 63 18 02 22 01 64 2a 01 70"},
      {"SessionData of FF 00",
       [] {
         dsmsg::SessionData m;
         // The explicit length keeps the trailing NUL. Without it the constructor would stop at
         // the NUL and the body would be one byte long. The ff is accepted because this field
         // holds bytes.
         m.set_data(std::string("\xff\x00", 2));
         return m.SerializeAsString();
       },
       "0a 02 ff 00"},
      {"CreateSessionConfirm result 300",
       [] {
         dsmsg::CreateSessionConfirm m;
         // A result above 127 needs a second varint byte: 300 is 2 * 128 + 44, written as ac 02.
         m.set_result(300);
         return m.SerializeAsString();
       },
       "20 ac 02"},
      {"CreateSessionConfirm endpoint",
       [] {
         dsmsg::CreateSessionConfirm m;
         m.set_session_type(2);
         m.set_session_key("k");
         m.set_endpoint_id(7);
         return m.SerializeAsString();
       },
       "08 02 12 01 6b 18 07"},
      {"CreateSession",
       [] {
         dsmsg::CreateSession m;
         m.set_session_type(1);
         m.set_session_key("k");
         m.set_custom_session_data("u");
         return m.SerializeAsString();
       },
       "08 01 12 01 6b 1a 01 75"},
      {"SessionCreated with one empty Channel",
       [] {
         dsmsg::SessionCreated m;
         m.add_channels();
         return m.SerializeAsString();
       },
       "22 00"},
      {"SessionCreated with a channel and a group",
       [] {
         dsmsg::SessionCreated m;
         m.set_session_type(1);
         m.set_session_key("k");
         m.set_endpoint_id(3);
         auto* c = m.add_channels();
         c->set_channel_id(5);
         c->set_channel_type(1);
         m.set_custom_session_data("u");
         auto* g = m.add_groups();
         g->set_group_id("g");
         // Both calls to mutable_channel() return the same object, so the id and the type land in
         // one channel: 12 04 08 07 10 02. With the group id 0a 01 67 that makes nine bytes, the
         // 09 after key 32.
         g->mutable_channel()->set_channel_id(7);
         g->mutable_channel()->set_channel_type(2);
         return m.SerializeAsString();
       },
       "08 01 12 01 6b 18 03 22 04 08 05 10 01 2a 01 75 32 09 0a 01 67 12 04 08 07 10 02"},
      {"SessionSyncRequrst",
       [] {
         dsmsg::SessionSyncRequrst m;
         m.set_value(1);
         return m.SerializeAsString();
       },
       "08 01"},
  });

  {
    SCOPED_TRACE("SessionCreated from bytes, groups and channels scattered");
    // The two groups stand at the very beginning and the very end, with scalars and channels in
    // between. Elements of a repeated field need not be adjacent; they are collected in arrival
    // order, so the empty group is index 1.
    auto m = MustParse<dsmsg::SessionCreated>(
        "32 03 0a 01 61 08 ff ff ff ff ff ff ff ff ff 01 22 00 12 01 6b 18 03 22 04 08 05 10 01 2a 01 75 32 00");
    EXPECT_EQ(m.session_type(), -1);
    EXPECT_EQ(m.session_key(), "k");
    EXPECT_EQ(m.endpoint_id(), 3);
    ASSERT_EQ(m.channels_size(), 2);
    EXPECT_EQ(m.channels(1).channel_id(), 5);
    EXPECT_EQ(m.custom_session_data(), "u");
    ASSERT_EQ(m.groups_size(), 2);
    EXPECT_EQ(m.groups(0).group_id(), "a");
    EXPECT_FALSE(m.groups(0).has_channel());
    EXPECT_EQ(m.groups(1).group_id(), "");
  }
  {
    SCOPED_TRACE("JoinSessionConfirm from bytes");
    auto m =
        MustParse<dsmsg::JoinSessionConfirm>("08 01 12 01 6b 18 04 22 01 70 28 05 30 15 3a 04 08 01 10 01 42 01 75");
    EXPECT_EQ(m.session_type(), 1);
    EXPECT_EQ(m.session_key(), "k");
    EXPECT_EQ(m.endpoint_id(), 4);
    EXPECT_EQ(m.pid(), "p");
    EXPECT_EQ(m.node_id(), 5u);
    EXPECT_EQ(m.result(), 21u);
    ASSERT_EQ(m.channels_size(), 1);
    EXPECT_EQ(m.channels(0).channel_type(), 1u);
    EXPECT_EQ(m.custom_session_data(), "u");
  }
  {
    SCOPED_TRACE("SessionCmdData from bytes");
    auto m =
        MustParse<dsmsg::SessionCmdData>("08 02 12 01 63 18 ff ff ff ff 0f 22 01 00 28 01 30 01 38 80 02 42 01 70");
    EXPECT_EQ(m.cmd_type(), 2u);
    EXPECT_EQ(m.cmd(), "c");
    EXPECT_EQ(m.req_id(), 4294967295u);
    // Compared with a counted string, since comparing with a literal would stop at the NUL and ask
    // for empty data instead.
    EXPECT_EQ(m.data(), std::string(1, '\0'));
    EXPECT_TRUE(m.broadcast());
    EXPECT_TRUE(m.broadcast_option());
    EXPECT_EQ(m.node_id(), 256u);
    EXPECT_EQ(m.from_pid(), "p");
  }
  {
    SCOPED_TRACE("answers from bytes");
    auto c = MustParse<dsmsg::SessionCmdDataConfirm>("08 01 12 01 63 18 05 2a 01 70");
    // The input has no key 20, so this zero is the default and not something that was read. It
    // matches the encoding rule that a zero result is left out.
    EXPECT_EQ(c.result(), 0u);
    EXPECT_EQ(c.req_id(), 5u);
    EXPECT_EQ(c.from_pid(), "p");
    auto n = MustParse<dsmsg::SessionCmdDataNotification>("08 01 12 01 63 18 02 22 02 ff 00 2a 01 70");
    EXPECT_EQ(n.data(), std::string("\xff\x00", 2));
    EXPECT_EQ(n.from_pid(), "p");
    auto l = MustParse<dsmsg::LeaveSessionConfirm>("08 01 12 01 6b 18 03 20 02");
    EXPECT_EQ(l.node_id(), 3u);
    EXPECT_EQ(l.result(), 2u);
    auto cl = MustParse<dsmsg::CloseSessionConfirm>("08 01 12 01 6b 18 09");
    EXPECT_EQ(cl.result(), 9u);
    auto d = MustParse<dsmsg::SessionData>("0a 02 ff 00");
    EXPECT_EQ(d.data(), std::string("\xff\x00", 2));
  }
}

TEST(DsWireBodies, ChannelSwitcherAndServiceMessages) {
  ExpectEncodings({
      {"Channel (5, 1)",
       [] {
         dsmsg::Channel m;
         m.set_channel_id(5);
         m.set_channel_type(1);
         return m.SerializeAsString();
       },
       "08 05 10 01"},
      {"Channel id -1",
       [] {
         dsmsg::Channel m;
         m.set_channel_id(-1);
         return m.SerializeAsString();
       },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"SwitcherUpdate with one group channel",
       [] {
         dsmsg::SwitcherUpdate m;
         // The lengths nest: the channel body is four bytes, the update around it is 2 + 3 + 6 =
         // 11 (hex 0b), and the outer message adds its own key and length. Changing an inner
         // value's size means correcting the lengths around it too.
         auto* u = m.add_updates();
         u->set_endpoint_id(2);
         u->set_group_id("g");
         u->mutable_channel()->set_channel_id(5);
         u->mutable_channel()->set_channel_type(1);
         return m.SerializeAsString();
       },
       "0a 0b 08 02 12 01 67 1a 04 08 05 10 01"},
      {"SwitcherUpdate without entries", [] { return dsmsg::SwitcherUpdate().SerializeAsString(); }, ""},
      {"ChannelUpdate with an empty channel",
       [] {
         dsmsg::ChannelUpdate m;
         m.mutable_channel();
         return m.SerializeAsString();
       },
       "1a 00"},
      {"ServiceStatus zero and empty", [] { return dsmsg::ServiceStatus().SerializeAsString(); }, ""},
      {"ServiceStatus -2 with text",
       [] {
         dsmsg::ServiceStatus m;
         // The status is signed: -2 is written as fe, eight ff and 01. An unsigned field would not
         // sign-extend it to ten bytes.
         m.set_status(-2);
         m.set_data("x");
         return m.SerializeAsString();
       },
       "08 fe ff ff ff ff ff ff ff ff 01 12 01 78"},
      {"CloseSwitcher",
       [] {
         dsmsg::CloseSwitcher m;
         m.set_code(1);
         return m.SerializeAsString();
       },
       "08 01"},
      {"KickUser",
       [] {
         dsmsg::KickUser m;
         m.set_pid("p");
         m.set_node_id(256);
         m.set_code(1);
         return m.SerializeAsString();
       },
       "0a 01 70 10 80 02 18 01"},
  });

  {
    SCOPED_TRACE("channel present but empty, and absent");
    // Two inputs that differ by 1a 00. The channel's fields read as zero in both, so has_channel()
    // is the one thing that separates an empty channel from a missing one.
    auto with = MustParse<dsmsg::ChannelUpdate>("08 02 1a 00");
    EXPECT_EQ(with.endpoint_id(), 2);
    ASSERT_TRUE(with.has_channel());
    EXPECT_EQ(with.channel().channel_id(), 0);
    EXPECT_EQ(with.channel().channel_type(), 0u);
    auto without = MustParse<dsmsg::ChannelUpdate>("08 02");
    EXPECT_FALSE(without.has_channel());
    EXPECT_EQ(&without.channel(), &dsmsg::Channel::default_instance());
  }
  {
    SCOPED_TRACE("SwitcherUpdate from bytes");
    auto m = MustParse<dsmsg::SwitcherUpdate>("0a 0b 08 02 12 01 67 1a 04 08 05 10 01 0a 02 08 03");
    ASSERT_EQ(m.updates_size(), 2);
    EXPECT_EQ(m.updates(0).endpoint_id(), 2);
    EXPECT_EQ(m.updates(0).group_id(), "g");
    EXPECT_EQ(m.updates(0).channel().channel_id(), 5);
    EXPECT_EQ(m.updates(0).channel().channel_type(), 1u);
    EXPECT_EQ(m.updates(1).endpoint_id(), 3);
    // The second update holds just an endpoint id, so presence is decided per element: the channel
    // of the first update does not carry over to it.
    EXPECT_FALSE(m.updates(1).has_channel());
    EXPECT_EQ(MustParse<dsmsg::SwitcherUpdate>("").updates_size(), 0);
  }
  {
    SCOPED_TRACE("ServiceStatus and KickUser from bytes");
    auto s = MustParse<dsmsg::ServiceStatus>("08 fe ff ff ff ff ff ff ff ff 01 12 01 78");
    EXPECT_EQ(s.status(), -2);
    EXPECT_EQ(s.data(), "x");
    auto k = MustParse<dsmsg::KickUser>("0a 01 70 10 80 02 18 01");
    EXPECT_EQ(k.node_id(), 256u);
    EXPECT_EQ(k.code(), 1u);
  }
}

TEST(DsWireBodies, MessageGroupMessages) {
  ExpectEncodings({
      {"JoinGroup, zero request_id not written",
       [] {
         dsmsg::JoinGroup m;
         m.set_node_id(256);
         m.set_group_id("g");
         return m.SerializeAsString();
       },
       "08 80 02 12 01 67"},
      {"LeaveGroup serialises as JoinGroup does",
       [] {
         dsmsg::LeaveGroup m;
         m.set_node_id(256);
         m.set_group_id("g");
         return m.SerializeAsString();
       },
       "08 80 02 12 01 67"},
      {"JoinGroup with a marker/selector node id: eight-byte varint",
       [] {
         dsmsg::JoinGroup m;
         // The highest set bit is bit 54, which falls in the eighth group of seven (bits 49 to
         // 55), hence eight bytes. Bits 30 and 32 give 94 in the fifth byte, bit 41 gives c0 in
         // the sixth, and bit 54 gives the closing 20.
         m.set_node_id(0x0040020140000000ull);
         m.set_request_id(1);
         return m.SerializeAsString();
       },
       "08 80 80 80 80 94 c0 80 20 18 01"},
      {"JoinGroupConfirm refused, no channel",
       [] {
         dsmsg::JoinGroupConfirm m;
         m.set_node_id(256);
         m.set_group_id("g");
         m.set_result(5);
         return m.SerializeAsString();
       },
       "08 80 02 12 01 67 18 05"},
      {"JoinGroupConfirm refused, empty channel set",
       [] {
         dsmsg::JoinGroupConfirm m;
         m.set_node_id(256);
         m.set_group_id("g");
         m.set_result(5);
         // Adds 22 00 to a golden that is otherwise the same as the one before. The encoder does
         // not suppress an empty channel, so a sender that refuses a join has to leave it
         // untouched if its absence is meant to be seen.
         m.mutable_channel();
         return m.SerializeAsString();
       },
       "08 80 02 12 01 67 18 05 22 00"},
      {"JoinGroupConfirm joined with channel and request_id",
       [] {
         dsmsg::JoinGroupConfirm m;
         m.set_node_id(256);
         m.set_group_id("g");
         m.mutable_channel()->set_channel_id(7);
         m.mutable_channel()->set_channel_type(2);
         // The request id has a different number in each of these messages: 3 in JoinGroup, 5 here
         // and 4 in LeaveGroupConfirm. Its keys are therefore 18, 28 and 20.
         m.set_request_id(1);
         return m.SerializeAsString();
       },
       "08 80 02 12 01 67 22 04 08 07 10 02 28 01"},
      {"LeaveGroupConfirm",
       [] {
         dsmsg::LeaveGroupConfirm m;
         m.set_node_id(256);
         m.set_group_id("g");
         m.set_result(3);
         m.set_request_id(4);
         return m.SerializeAsString();
       },
       "08 80 02 12 01 67 18 03 20 04"},
      {"GroupCreated (7, 2)",
       [] {
         dsmsg::GroupCreated m;
         m.set_group_id("g");
         m.mutable_channel()->set_channel_id(7);
         m.mutable_channel()->set_channel_type(2);
         return m.SerializeAsString();
       },
       "0a 01 67 12 04 08 07 10 02"},
      {"GroupCreated code -1",
       [] {
         dsmsg::GroupCreated m;
         m.set_code(-1);
         return m.SerializeAsString();
       },
       "18 ff ff ff ff ff ff ff ff ff 01"},
      {"GroupDestroyed",
       [] {
         dsmsg::GroupDestroyed m;
         m.set_group_id("g");
         return m.SerializeAsString();
       },
       "0a 01 67"},
      {"GroupStatus",
       [] {
         dsmsg::GroupStatus m;
         m.set_group_id("g");
         m.set_status(2);
         return m.SerializeAsString();
       },
       "0a 01 67 10 02"},
  });

  {
    SCOPED_TRACE("JoinGroupConfirm: channel presence is what the reader tests");
    auto without = MustParse<dsmsg::JoinGroupConfirm>("08 80 02 12 01 67 18 05");
    EXPECT_EQ(without.node_id(), 256u);
    EXPECT_EQ(without.group_id(), "g");
    EXPECT_EQ(without.result(), 5u);
    EXPECT_FALSE(without.has_channel());
    auto with = MustParse<dsmsg::JoinGroupConfirm>("08 80 02 12 01 67 18 05 22 00");
    // Presence holds although the result is 5 and the channel is empty, so a reader that takes a
    // present channel as proof of a join would be misled by this input; the result is a separate
    // field.
    EXPECT_TRUE(with.has_channel());
    EXPECT_EQ(with.channel().channel_id(), 0);
    auto full = MustParse<dsmsg::JoinGroupConfirm>("08 80 80 80 80 94 c0 80 20 22 04 08 07 10 02 28 01");
    EXPECT_EQ(full.node_id(), 0x0040020140000000ull);
    EXPECT_EQ(full.channel().channel_id(), 7);
    EXPECT_EQ(full.channel().channel_type(), 2u);
    EXPECT_EQ(full.request_id(), 1u);
  }
  {
    SCOPED_TRACE("LeaveGroupConfirm, GroupCreated from bytes");
    auto l = MustParse<dsmsg::LeaveGroupConfirm>("08 80 02 12 01 67 18 03 20 04");
    EXPECT_EQ(l.result(), 3u);
    EXPECT_EQ(l.request_id(), 4u);
    auto g = MustParse<dsmsg::GroupCreated>("0a 01 67 12 04 08 07 10 02 18 ff ff ff ff ff ff ff ff ff 01");
    EXPECT_EQ(g.group_id(), "g");
    EXPECT_TRUE(g.has_channel());
    EXPECT_EQ(g.code(), -1);
  }
}

TEST(DsWireBodies, ResourceAndQueueMessages) {
  ExpectEncodings({
      {"resource removal carries no data",
       [] {
         dsmsg::ResourceUpdate m;
         // A removal leaves the data field unset, so no key 22 appears. Empty data would give the
         // same bytes, so the action is what marks a removal.
         m.set_action(2);
         m.set_request_id(7);
         m.set_resource_id("k");
         return m.SerializeAsString();
       },
       "08 02 10 07 1a 01 6b"},
      {"resource set with data",
       [] {
         dsmsg::ResourceUpdate m;
         m.set_action(1);
         m.set_request_id(7);
         m.set_resource_id("k");
         m.set_data("v");
         return m.SerializeAsString();
       },
       "08 01 10 07 1a 01 6b 22 01 76"},
      {"ResourceUpdateGroup of the two, in order",
       [] {
         dsmsg::ResourceUpdateGroup m;
         // The order of the additions is the order on the wire. Both updates use the same resource
         // id, so a reader that applied them in reverse would end with the value set instead of
         // removed. The inner lengths are ten bytes (0a) and seven (07).
         auto* a = m.add_updates();
         a->set_action(1);
         a->set_request_id(7);
         a->set_resource_id("k");
         a->set_data("v");
         auto* b = m.add_updates();
         b->set_action(2);
         b->set_request_id(7);
         b->set_resource_id("k");
         return m.SerializeAsString();
       },
       "0a 0a 08 01 10 07 1a 01 6b 22 01 76 0a 07 08 02 10 07 1a 01 6b"},
      {"ResourceUpdateConfirm result -3",
       [] {
         dsmsg::ResourceUpdateConfirm m;
         m.set_request_id(7);
         m.set_resource_id("k");
         m.set_result(-3);
         return m.SerializeAsString();
       },
       "08 07 12 01 6b 18 fd ff ff ff ff ff ff ff ff 01"},
      {"MQSubscribe subscribing from 0",
       [] {
         dsmsg::MQSubscribe m;
         m.set_request_id(3);
         m.set_pid("p");
         // Starting from sequence 0 writes no key 18, so on the wire it cannot be told from a
         // sender that gave no start at all.
         m.set_from_seq(0);
         m.set_subject("s");
         m.set_subscribe(true);
         return m.SerializeAsString();
       },
       "08 03 12 01 70 22 01 73 28 01"},
      {"MQSubscribe unsubscribing from 10",
       [] {
         dsmsg::MQSubscribe m;
         m.set_request_id(3);
         m.set_pid("p");
         m.set_from_seq(10);
         m.set_subject("s");
         // Unsubscribing is expressed by a missing field: false is the default, so key 28 does not
         // appear. A message from a sender that forgot the flag therefore reads as an unsubscribe.
         m.set_subscribe(false);
         return m.SerializeAsString();
       },
       "08 03 12 01 70 18 0a 22 01 73"},
      {"MQSubscribeConfirm",
       [] {
         dsmsg::MQSubscribeConfirm m;
         m.set_request_id(3);
         m.set_subject("s");
         m.set_subscribe(true);
         m.set_result(-1);
         return m.SerializeAsString();
       },
       "08 03 12 01 73 18 01 20 ff ff ff ff ff ff ff ff ff 01"},
      {"publish",
       [] {
         dsmsg::MQMessage m;
         m.set_request_id(9);
         m.set_pid("p");
         m.set_subject("s");
         // The leading NUL makes the length argument necessary: without it the string would be
         // empty and the whole data field would be missing from the output.
         m.set_data(std::string("\x00\x01", 2));
         return m.SerializeAsString();
       },
       "08 09 12 01 70 2a 01 73 32 02 00 01"},
      {"MQUpdateMaxQueueSize -1: subject before pid",
       [] {
         dsmsg::MQUpdateMaxQueueSize m;
         m.set_request_id(4);
         // Here the subject is field 2 and the pid field 3, while in MQSubscribe the pid is field
         // 2 and the subject field 4. Both are strings, so swapping them would parse cleanly and
         // go unnoticed without a golden such as this one.
         m.set_subject("s");
         m.set_pid("p");
         m.set_max_queue_size(-1);
         return m.SerializeAsString();
       },
       "08 04 12 01 73 1a 01 70 20 ff ff ff ff ff ff ff ff ff 01"},
      {"MQUpdateMaxQueueSizeConfirm",
       [] {
         dsmsg::MQUpdateMaxQueueSizeConfirm m;
         m.set_request_id(4);
         m.set_subject("s");
         m.set_max_queue_size(100);
         m.set_result(2);
         return m.SerializeAsString();
       },
       "08 04 12 01 73 18 64 20 02"},
      {"MQPublishFailed",
       [] {
         dsmsg::MQPublishFailed m;
         m.set_request_id(9);
         m.set_subject("s");
         m.set_result(2);
         return m.SerializeAsString();
       },
       "08 09 12 01 73 18 02"},
      {"MQMessageGroup with no messages",
       [] {
         dsmsg::MQMessageGroup m;
         m.set_subject("s");
         return m.SerializeAsString();
       },
       "0a 01 73"},
      {"MQMessageGroup with one delivered message",
       [] {
         dsmsg::MQMessageGroup m;
         m.set_subject("s");
         m.set_max_queue_size(100);
         auto* e = m.add_messages();
         // The elements use the same numbers as the publish case above (pid 2, subject 5, data 6).
         // Here the node id and sequence number, fields 3 and 4, are filled in, and the request id
         // stays unset and unwritten. The body adds up to 14 bytes, hex 0e.
         e->set_pid("p");
         e->set_node_id(256);
         e->set_seq(12);
         e->set_subject("s");
         e->set_data("x");
         return m.SerializeAsString();
       },
       "0a 01 73 10 64 1a 0e 12 01 70 18 80 02 20 0c 2a 01 73 32 01 78"},
  });

  {
    SCOPED_TRACE("ResourceUpdateGroup from bytes keeps the order");
    auto m = MustParse<dsmsg::ResourceUpdateGroup>("0a 0a 08 01 10 07 1a 01 6b 22 01 76 0a 07 08 02 10 07 1a 01 6b");
    ASSERT_EQ(m.updates_size(), 2);
    EXPECT_EQ(m.updates(0).action(), 1);
    EXPECT_EQ(m.updates(0).data(), "v");
    EXPECT_EQ(m.updates(1).action(), 2);
    EXPECT_EQ(m.updates(1).request_id(), 7u);
    EXPECT_EQ(m.updates(1).resource_id(), "k");
    // The removal came without key 22, so its data reads as empty. The first update's v is not
    // inherited, because each element is a message of its own.
    EXPECT_EQ(m.updates(1).data(), "");
  }
  {
    SCOPED_TRACE("MQMessageGroup from bytes");
    auto m = MustParse<dsmsg::MQMessageGroup>("0a 01 73 10 64 1a 0e 12 01 70 18 80 02 20 0c 2a 01 73 32 01 78 1a 00");
    EXPECT_EQ(m.subject(), "s");
    EXPECT_EQ(m.max_queue_size(), 100);
    ASSERT_EQ(m.messages_size(), 2);
    EXPECT_EQ(m.messages(0).pid(), "p");
    EXPECT_EQ(m.messages(0).node_id(), 256u);
    EXPECT_EQ(m.messages(0).seq(), 12u);
    EXPECT_EQ(m.messages(0).subject(), "s");
    EXPECT_EQ(m.messages(0).data(), "x");
    // A sequence number of zero here comes from an empty element, 1a 00, and not from a value that
    // was sent.
    EXPECT_EQ(m.messages(1).seq(), 0u);
    EXPECT_EQ(MustParse<dsmsg::MQMessageGroup>("0a 01 73").messages_size(), 0);
  }
  {
    SCOPED_TRACE("answers from bytes");
    auto r = MustParse<dsmsg::ResourceUpdateConfirm>("08 07 12 01 6b 18 fd ff ff ff ff ff ff ff ff 01");
    EXPECT_EQ(r.request_id(), 7u);
    EXPECT_EQ(r.resource_id(), "k");
    EXPECT_EQ(r.result(), -3);
    auto s = MustParse<dsmsg::MQSubscribeConfirm>("08 03 12 01 73 18 01 20 ff ff ff ff ff ff ff ff ff 01");
    EXPECT_TRUE(s.subscribe());
    EXPECT_EQ(s.result(), -1);
    auto u = MustParse<dsmsg::MQUpdateMaxQueueSizeConfirm>("08 04 12 01 73 18 64 20 02");
    EXPECT_EQ(u.max_queue_size(), 100);
    EXPECT_EQ(u.result(), 2);
    auto f = MustParse<dsmsg::MQPublishFailed>("08 09 12 01 73 18 02");
    EXPECT_EQ(f.request_id(), 9u);
    EXPECT_EQ(f.result(), 2);
    auto q = MustParse<dsmsg::MQUpdateMaxQueueSize>("08 04 12 01 73 1a 01 70 20 ff ff ff ff ff ff ff ff ff 01");
    EXPECT_EQ(q.subject(), "s");
    EXPECT_EQ(q.pid(), "p");
    EXPECT_EQ(q.max_queue_size(), -1);
    auto sub = MustParse<dsmsg::MQSubscribe>("08 03 12 01 70 18 0a 22 01 73");
    EXPECT_EQ(sub.from_seq(), 10u);
    // There is no key 28 in the input, and the flag reads as false: the reading side of the
    // unsubscribe encoding checked above.
    EXPECT_FALSE(sub.subscribe());
  }
}

// ---------------------------------------------------------------------------
// Both layers together, and the generic rules.

TEST(DsWireNested, JoinSessionInsideData) {
  // The inner message travels as opaque bytes in the payload of the outer one, so it has to be
  // complete before it is serialised. The two layers know nothing of each other: the outer parse
  // neither reads nor checks the inner message.
  dsmsg::Message inner;
  inner.set_version(1);
  inner.set_type(dsmsg::TYPE_JOIN_SESSION);
  auto* j = inner.mutable_join_session();
  j->set_session_type(1);
  j->set_session_key("k");
  j->set_pid("p");
  j->set_node_id(2);

  hxmsg::Message outer;
  outer.set_type(hxmsg::kData);
  auto* d = outer.mutable_data();
  d->set_from(0x0000010140700903ull);
  d->set_to(0x0000020000000000ull);
  // This stores a finished copy of the bytes. Changing inner after this line would have no effect
  // on what outer sends.
  d->set_payload(inner.SerializeAsString());

  // The lengths from the inside out: the join body is 10 bytes (0a); with version, type, key and
  // length the inner message is 16 (hex 10); with two fixed64 fields of nine bytes each and the
  // payload's key and length the data member is 36 (hex 24).
  const char* golden =
      "08 40 82 04 24 "
      "29 03 09 70 40 01 01 00 00 "
      "31 00 00 00 00 00 02 00 00 "
      "52 10 08 01 10 0a 62 0a 08 01 12 01 6b 1a 01 70 20 02";
  EXPECT_EQ(ToHex(outer.SerializeAsString()), Canon(golden));

  auto back = MustParse<hxmsg::Message>(golden);
  ASSERT_TRUE(back.has_data());
  EXPECT_EQ(back.data().from(), 0x0000010140700903ull);
  EXPECT_EQ(back.data().to(), 0x0000020000000000ull);
  dsmsg::Message body;
  // A second, separate parse is needed, with its own result to check. The outer parse can succeed
  // on a payload that is no valid inner message.
  ASSERT_TRUE(body.ParseFromString(back.data().payload()));
  EXPECT_EQ(body.type(), dsmsg::TYPE_JOIN_SESSION);
  ASSERT_TRUE(body.has_join_session());
  EXPECT_EQ(body.join_session().session_key(), "k");
  EXPECT_EQ(body.join_session().pid(), "p");
  EXPECT_EQ(body.join_session().node_id(), 2u);
}

// Unknown fields are kept as raw bytes and written after the known ones; a
// known number with another wire type is unknown too and leaves the field at
// its default.
TEST(DsWireRules, UnknownFieldsAreKeptAndWrittenAfterKnownOnes) {
  // One row runs an input through two independent paths: the round trip checks which bytes come
  // out, and the probe checks that a known field is still read correctly next to the unknown one.
  struct Case {
    const char* name;
    // The bytes are the return value, so the outcome of the parse is handed back through the bool
    // pointer.
    std::function<std::string(const std::string&, bool*)> roundtrip;
    const char* in;
    const char* out;
    std::function<std::string(const std::string&)> probe;  // a known field, as text
    const char* probe_want;
  };
  // Turns a message type into a round-trip function. The argument serves just to name the type, so
  // that each table row can pass a temporary. The returned lambda creates a fresh message per call
  // and keeps no state between rows.
  auto via = [](auto prototype) {
    return [](const std::string& bytes, bool* ok) {
      // Using the outer parameter inside decltype does not evaluate it, so the inner lambda needs
      // no capture and holds no reference to an argument that is gone by the time it runs.
      decltype(prototype) m;
      *ok = m.ParseFromString(bytes);
      return m.SerializeAsString();
    };
  };
  const std::vector<Case> cases = {
      {"Data: varint field 9 after payload", via(hxmsg::Data()), "08 01 52 01 78 48 05", "08 01 52 01 78 48 05",
       [](const std::string& b) {
         hxmsg::Data m;
         // The result of the parse is ignored in the probes because the round trip has already
         // parsed the same bytes and the loop checks that outcome.
         m.ParseFromString(b);
         return m.payload();
       },
       "x"},
      {"Data: unknown field 9 before the known ones moves after them", via(hxmsg::Data()), "48 05 08 01", "08 01 48 05",
       [](const std::string& b) {
         hxmsg::Data m;
         m.ParseFromString(b);
         return std::to_string(m.priority());
       },
       "1"},
      {"NodeMapSnapshot: field 4 after field 3", via(dsmsg::NodeMapSnapshot()), "08 01 22 01 7a 1a 03 0a 01 61",
       "08 01 1a 03 0a 01 61 22 01 7a",
       [](const std::string& b) {
         dsmsg::NodeMapSnapshot m;
         m.ParseFromString(b);
         return m.items(0).pid();
       },
       "a"},
      {"ChannelUpdate: varint 9 survives", via(dsmsg::ChannelUpdate()), "48 01 08 02 1a 02 08 05",
       "08 02 1a 02 08 05 48 01",
       [](const std::string& b) {
         dsmsg::ChannelUpdate m;
         m.ParseFromString(b);
         return std::to_string(m.channel().channel_id());
       },
       "5"},
      {"Channel: field 1 as bytes is unknown, channel_id stays 0", via(dsmsg::Channel()), "0a 01 41 10 01",
       "10 01 0a 01 41",
       [](const std::string& b) {
         // 0a is field 1 with wire type 2, while channel_id is a varint. The parser does not try
         // to convert: the three bytes are stored as unknown and written after the type, and the
         // id stays 0.
         dsmsg::Channel m;
         m.ParseFromString(b);
         return std::to_string(m.channel_id());
       },
       "0"},
      {"Data: from as a varint is unknown, from stays 0", via(hxmsg::Data()), "28 07", "28 07",
       [](const std::string& b) {
         // 28 is field 5 as a varint, but from is a fixed64 with key 29. Declaring this field as a
         // varint would turn the probe into 7.
         hxmsg::Data m;
         m.ParseFromString(b);
         return std::to_string(m.from());
       },
       "0"},
      {"hxmsg.Message: fixed32 field 99 kept", via(hxmsg::Message()), "9d 06 01 02 03 04 08 40",
       "08 40 9d 06 01 02 03 04",
       [](const std::string& b) {
         // Field 99 with wire type 5 gives 99 * 8 + 5 = 797, written as 9d 06, and four bytes
         // follow. It stands before the type in the input and after it in the output.
         hxmsg::Message m;
         m.ParseFromString(b);
         return std::to_string(m.type());
       },
       "64"},
      {"dsmsg.Message: field 46 kept, body too", via(dsmsg::Message()), "f2 02 01 61 08 01 b2 01 00",
       "08 01 b2 01 00 f2 02 01 61",
       [](const std::string& b) {
         // f2 02 is field 46 with wire type 2, one past the last member of the table. A body added
         // later under such a number would pass through this build as unknown bytes, and here it
         // does not disturb the member already selected.
         dsmsg::Message m;
         m.ParseFromString(b);
         return std::to_string(m.body_case());
       },
       "22"},
      {"unknown field inside a body inside the envelope", via(dsmsg::Message()), "62 04 48 07 08 01",
       "62 04 08 01 48 07",
       [](const std::string& b) {
         // The reordering happens inside the nested body: 48 07 moves behind 08 01, while the
         // length 04 stays the same because no byte is lost.
         dsmsg::Message m;
         m.ParseFromString(b);
         return std::to_string(m.join_session().session_type());
       },
       "1"},
  };
  for (const auto& c : cases) {
    bool ok = false;
    // Parses and serialises once. The comparison below is with c.out and not with the input, since
    // moving the unknown fields to the end changes the order of the bytes.
    const std::string out = c.roundtrip(Hex(c.in), &ok);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(ToHex(out), Canon(c.out)) << c.name;
    EXPECT_EQ(c.probe(Hex(c.in)), c.probe_want) << c.name;
  }
}

// Invalid UTF-8 in any string field, at any depth, fails the parse; bytes
// fields carry any octets.
TEST(DsWireRules, InvalidUtf8InStringsFailsTheParseBytesAreNotChecked) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> parse;
    const char* hex;
    bool want_ok;
  };
  // Like the helper in the test above, but it returns just the parse result, which is the one
  // thing these rows look at.
  auto as = [](auto prototype) {
    return [](const std::string& bytes) {
      decltype(prototype) m;
      return m.ParseFromString(bytes);
    };
  };
  // The malformed samples fail in different ways: ff cannot occur in UTF-8, c0 af spells the
  // one-byte character 2f in two bytes, ed a0 80 is the surrogate D800, and e2 announces three
  // bytes but stands alone. c3 a9 is a correct two-byte character and shows that non-ASCII text
  // passes. The last row holds the bad string inside a bytes payload, so nothing is refused until
  // that payload is parsed itself.
  const std::vector<Case> cases = {
      {"ServerAddress.name FF", as(hxmsg::ServerAddress()), "0a 01 ff", false},
      {"ServerAddress.ip FF", as(hxmsg::ServerAddress()), "12 01 ff", false},
      {"ServerAddress nested in ConnectReq in Message", as(hxmsg::Message()), "12 05 12 03 0a 01 ff", false},
      {"ServerAddress.name valid two-byte UTF-8", as(hxmsg::ServerAddress()), "0a 02 c3 a9", true},
      {"ServerAddress.name overlong encoding of '/'", as(hxmsg::ServerAddress()), "0a 02 c0 af", false},
      {"ServerAddress.name lone surrogate", as(hxmsg::ServerAddress()), "0a 03 ed a0 80", false},
      {"ServerAddress.name truncated sequence", as(hxmsg::ServerAddress()), "0a 01 e2", false},
      {"Data.payload FF is bytes", as(hxmsg::Data()), "52 01 ff", true},
      {"ConnectReq.payload FF is bytes", as(hxmsg::ConnectReq()), "52 01 ff", true},
      {"NodeMapUpdate with item uid FF", as(dsmsg::NodeMapUpdate()), "0a 03 22 01 ff", false},
      {"NodeMapUpdateItem user_name FF", as(dsmsg::NodeMapUpdateItem()), "2a 01 ff", false},
      {"AttachUserConfirm.pid FF", as(dsmsg::AttachUserConfirm()), "0a 01 ff", false},
      {"AttachUserConfirm session with key FF", as(dsmsg::AttachUserConfirm()), "42 03 12 01 ff", false},
      {"JoinSessionConfirm.session_key FF", as(dsmsg::JoinSessionConfirm()), "12 01 ff", false},
      {"SessionCreated group with id FF", as(dsmsg::SessionCreated()), "32 03 0a 01 ff", false},
      {"SessionCmdData.cmd FF", as(dsmsg::SessionCmdData()), "12 01 ff", false},
      {"SessionCmdData.data FF is bytes", as(dsmsg::SessionCmdData()), "22 01 ff", true},
      {"SessionCmdDataNotification.from_pid FF", as(dsmsg::SessionCmdDataNotification()), "2a 01 ff", false},
      {"SessionData.data FF is bytes", as(dsmsg::SessionData()), "0a 01 ff", true},
      {"ChannelUpdate.group_id FF", as(dsmsg::ChannelUpdate()), "12 01 ff", false},
      {"ServiceStatus.data FF", as(dsmsg::ServiceStatus()), "12 01 ff", false},
      {"ResourceUpdate.resource_id FF", as(dsmsg::ResourceUpdate()), "1a 01 ff", false},
      {"ResourceUpdate.data FF is bytes", as(dsmsg::ResourceUpdate()), "22 01 ff", true},
      {"MQSubscribe.subject FF", as(dsmsg::MQSubscribe()), "22 01 ff", false},
      {"MQMessage.pid FF", as(dsmsg::MQMessage()), "12 01 ff", false},
      {"MQMessage.data FF is bytes", as(dsmsg::MQMessage()), "32 01 ff", true},
      {"MQUpdateMaxQueueSize.pid FF", as(dsmsg::MQUpdateMaxQueueSize()), "1a 01 ff", false},
      {"envelope: join_group_confirm group_id FF", as(dsmsg::Message()), "08 01 10 19 da 01 03 12 01 ff", false},
      {"envelope: mq_messages_notify element subject FF", as(dsmsg::Message()), "ca 02 05 1a 03 2a 01 ff", false},
      {"hxmsg carrying a bad dsmsg payload still parses", as(hxmsg::Message()), "82 04 05 52 03 0a 01 ff", true},
  };
  LogCapture quiet;  // the runtime reports each refusal; keep stderr clean
  for (const auto& c : cases) {
    EXPECT_EQ(c.parse(Hex(c.hex)), c.want_ok) << c.name;
  }
}

TEST(DsWireRules, InvalidUtf8IsStillWrittenAndNamedInTheLog) {
  // Has to exist before the first serialisation, since the error is logged at that moment. It
  // stays active for the whole test, so the parse further down is captured too.
  LogCapture capture;
  dsmsg::JoinSession m;
  // Neither the setter nor the encoder refuses the value: the bytes go out unchanged with an error
  // in the log, and the failure appears when the receiver parses them. The sending code gets no
  // return value that tells it.
  m.set_custom_session_data("\xff");
  const std::string bytes = m.SerializeAsString();
  EXPECT_EQ(ToHex(bytes), "2a 01 ff");
  // Asserted because the next line reads element 0. The exact count also shows that one bad field
  // gives one line when it is written.
  ASSERT_EQ(LogCapture::lines().size(), 1u);
  // The log names the field in full, as package, message and field, so a bad string can be traced
  // to its source. Just this name is searched for, which leaves the rest of the wording free to
  // differ.
  EXPECT_NE(LogCapture::lines()[0].find("dsmsg.JoinSession.custom_session_data"), std::string::npos)
      << LogCapture::lines()[0];
  dsmsg::JoinSession back;
  EXPECT_FALSE(back.ParseFromString(bytes));

  // The failed parse above is reported to the same list, so it is emptied before the second half;
  // otherwise the count of one below would include lines that belong to the first message.
  LogCapture::lines().clear();
  hxmsg::ServerAddress a;
  // Repeats the check with a message of the other package, so both schemas are shown to name their
  // fields. Like ff, the octet fe cannot occur in UTF-8.
  a.set_ip("\xfe");
  EXPECT_EQ(ToHex(a.SerializeAsString()), "12 01 fe");
  ASSERT_EQ(LogCapture::lines().size(), 1u);
  EXPECT_NE(LogCapture::lines()[0].find("hxmsg.ServerAddress.ip"), std::string::npos) << LogCapture::lines()[0];
}

TEST(DsWireRules, MalformedInputYieldsNoMessage) {
  // No expected result is stored, since the loop demands a failed parse from every row.
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> parse;
    const char* hex;
  };
  auto as = [](auto prototype) {
    return [](const std::string& bytes) {
      decltype(prototype) m;
      return m.ParseFromString(bytes);
    };
  };
  // The rows break the format at different levels. 08 is a key without its value, 00 names field
  // number 0, which is not allowed, and 0c closes a group that was not opened. In b2 01 03 0a 05
  // 01 the outer length of 3 fits the input, but the inner one claims 5 bytes with 1 left, so
  // lengths must be checked against the enclosing body. The packed list announces 16 bytes and has
  // 8.
  const std::vector<Case> cases = {
      {"truncated varint", as(hxmsg::Data()), "08"},
      {"varint longer than ten bytes", as(hxmsg::Data()), "08 ff ff ff ff ff ff ff ff ff ff 01"},
      {"truncated fixed64", as(hxmsg::Data()), "29 01 02 03"},
      {"length beyond the input", as(hxmsg::Data()), "52 05 01 02"},
      {"field number 0", as(hxmsg::Data()), "00 01"},
      {"end-group without a start", as(hxmsg::Data()), "0c"},
      {"member length beyond the input", as(hxmsg::Message()), "82 04 05 08 01"},
      {"nested length beyond the body", as(dsmsg::Message()), "b2 01 03 0a 05 01"},
      {"truncated packed node_list", as(hxmsg::Data()), "3a 10 01 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.parse(Hex(c.hex))) << c.name;
  }
}

TEST(DsWireRules, TypeNamesCarryThePackage) {
  struct Case {
    std::string got;
    const char* want;
  };
  // Both packages have a Message and a Channel, so the short name would be ambiguous. The prefix
  // is what keeps them apart wherever the type name is used as text, such as in the failure output
  // of MustParse.
  const std::vector<Case> cases = {
      {hxmsg::Message().GetTypeName(), "hxmsg.Message"},
      {hxmsg::ServerAddress().GetTypeName(), "hxmsg.ServerAddress"},
      {hxmsg::Channel().GetTypeName(), "hxmsg.Channel"},
      {hxmsg::ConnectReq().GetTypeName(), "hxmsg.ConnectReq"},
      {hxmsg::ConnectResp().GetTypeName(), "hxmsg.ConnectResp"},
      {hxmsg::Disconnect().GetTypeName(), "hxmsg.Disconnect"},
      {hxmsg::ChannelsCreated().GetTypeName(), "hxmsg.ChannelsCreated"},
      {hxmsg::ChannelsClosed().GetTypeName(), "hxmsg.ChannelsClosed"},
      {hxmsg::Data().GetTypeName(), "hxmsg.Data"},
      {dsmsg::Message().GetTypeName(), "dsmsg.Message"},
      {dsmsg::SessionSyncRequrst().GetTypeName(), "dsmsg.SessionSyncRequrst"},
      {dsmsg::SessionCmdDataNotification().GetTypeName(), "dsmsg.SessionCmdDataNotification"},
      {dsmsg::MQMessageGroup().GetTypeName(), "dsmsg.MQMessageGroup"},
      {dsmsg::Channel().GetTypeName(), "dsmsg.Channel"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
