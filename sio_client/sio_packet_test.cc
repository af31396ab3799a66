/*
 * Exercises the codec in both directions with literal payloads, then with round trips. Encode
 * collects what a manager sends through an override callback, and Receiver records what a manager
 * delivers, so most checks run through packet_manager and not on the packet alone. Decoded trees
 * are compared as text from Dump, where an empty pointer and a null node look different.
 */
#include "sio_client/sio_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "sio_client/sio_test_util.h"

namespace sio {
namespace {

using test::Arr;
using test::Bin;
using test::Dump;
using test::Int;
using test::Obj;
using test::Str;

// One packet's output: the text frame, and the attachments in sending order with their leading
// 0x04 still in place.
struct Encoded {
  std::string text;
  std::vector<std::string> attachments;
};

// Takes the packet by value, since encoding changes its type. The callback runs before encode
// returns, so capturing locals by reference works.
Encoded Encode(packet p) {
  packet_manager m;
  Encoded e;
  bool text_seen = false;
  m.encode(p, [&](bool binary, const buffer_ptr& payload) {
    if (binary) {
      e.attachments.push_back(*payload);
    } else {
      EXPECT_FALSE(text_seen) << "one text frame per packet";
      text_seen = true;
      e.text = *payload;
    }
  });
  return e;
}

// make builds a fresh packet per case; some cases capture the shared event tree, which encoding
// only reads.
struct EncodeCase {
  const char* name;
  std::function<packet()> make;
  std::string text;
  std::vector<std::string> attachments;
};

// Payloads read left to right: 461-/x,9[...] is frame 4, type 6, one attachment, namespace /x, ack
// id 9, then the JSON. Root and empty namespaces give the same text. Comparison is by bytes, so
// changes in escaping, number format or member order show up here.
TEST(SioPacketEncode, ExamplesAreByteExact) {
  auto event = Arr({Str("hello"), Int(1)});
  const EncodeCase cases[] = {
      {"connect default", [] { return packet(packet::type_connect, "/"); }, "40", {}},
      {"connect empty nsp", [] { return packet(packet::type_connect, ""); }, "40", {}},
      {"connect /chat", [] { return packet(packet::type_connect, "/chat"); }, "40/chat", {}},
      {"disconnect /chat", [] { return packet(packet::type_disconnect, "/chat"); }, "41/chat", {}},
      {"ping", [] { return packet(packet::frame_ping); }, "2", {}},
      {"close", [] { return packet(packet::frame_close); }, "1", {}},
      {"event ack 7", [&] { return packet("/", event, 7); }, "427[\"hello\",1]", {}},
      {"event /chat ack 7", [&] { return packet("/chat", event, 7); }, "42/chat,7[\"hello\",1]", {}},
      {"event no ack", [&] { return packet("/", event); }, "42[\"hello\",1]", {}},
      {"event /chat no ack", [&] { return packet("/chat", event); }, "42/chat,[\"hello\",1]", {}},
      {"ack", [] { return packet("/", Arr({}), 3, true); }, "433[]", {}},
      {"ack no message /chat", [] { return packet("/chat", message::ptr(), 5, true); }, "43/chat,5", {}},
      {"binary event", [] { return packet("/", Arr({Str("up"), Bin("ab")})); },
       "451-[\"up\",{\"_placeholder\":true,\"num\":0}]", {std::string("\x04" "ab")}},
      {"binary ack", [] { return packet("/x", Arr({Bin("")}), 9, true); },
       "461-/x,9[{\"_placeholder\":true,\"num\":0}]", {std::string("\x04")}},
      {"three placeholders, members in key order",
       [] {
         // b goes in first, yet a gets number 1 and b number 2, because members are walked in key
         // order; the leading binary element has 0.
         auto o = object_message::create();
         o->get_map()["b"] = Bin("B");
         o->get_map()["a"] = Bin("A");
         return packet("/", Arr({Bin("0"), o}));
       },
       "453-[{\"_placeholder\":true,\"num\":0},{\"a\":{\"_placeholder\":true,\"num\":1},"
       "\"b\":{\"_placeholder\":true,\"num\":2}}]",
       {"\x04" "0", "\x04" "A", "\x04" "B"}},
      {"doubles keep a fraction", [] { return packet("/", Arr({double_message::create(1.0), double_message::create(0.1),
                                                                  double_message::create(-2.5e300)})); },
       "42[1.0,0.1,-2.5e300]", {}},
      {"escapes", [] { return packet("/", Arr({Str("q\"b\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9/")})); },
       "42[\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001F\x7f\xc3\xa9/\"]", {}},
      {"int64 extremes", [] { return packet("/", Arr({Int(std::numeric_limits<int64_t>::min()),
                                                     Int(std::numeric_limits<int64_t>::max())})); },
       "42[-9223372036854775808,9223372036854775807]", {}},
      {"empty child, non-finite double, bool, null",
       [] {
         // Empty pointers, NaN and infinity all go out as null, and so cannot be told apart after
         // decoding.
         return packet("/", Arr({message::ptr(), double_message::create(NAN), double_message::create(INFINITY),
                                 bool_message::create(false), null_message::create(), Obj({{"k", message::ptr()}})}));
       },
       "42[null,null,null,false,null,{\"k\":null}]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = Encode(c.make());
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.attachments, c.attachments);
  }
}

TEST(SioPacketEncode, TypeIsResolvedAndKeptByThePacket) {
  packet plain("/", Arr({Str("e")}), 1);
  // 2 | 0x10, that is 18, until encode reduces it to 2.
  EXPECT_EQ(plain.get_type(), packet::type_event | packet::type_undetermined);
  std::string text;
  std::vector<buffer_ptr> buffers;
  // No binary node, so buffers stays empty and can serve the second packet; a leftover entry would
  // make that one count as binary in any case.
  EXPECT_FALSE(plain.encode(text, buffers));
  EXPECT_EQ(plain.get_type(), packet::type_event);

  packet bin("/", Arr({Bin("x")}), -1, true);
  EXPECT_EQ(bin.get_type(), packet::type_ack | packet::type_undetermined);
  text.clear();
  EXPECT_TRUE(bin.encode(text, buffers));
  // type_ack is 3 and turns into 6 because one attachment was produced.
  EXPECT_EQ(bin.get_type(), packet::type_binary_ack);
}

TEST(SioPacketEncode, NoCallbackSendsNothingAndOverrideWins) {
  packet_manager m;
  packet p(packet::frame_ping);
  m.encode(p);  // no callback at all: must simply do nothing
  int manager_calls = 0, override_calls = 0;
  m.set_encode_callback([&](bool, const buffer_ptr&) { ++manager_calls; });
  m.encode(p, [&](bool, const buffer_ptr&) { ++override_calls; });
  EXPECT_EQ(manager_calls, 0);
  EXPECT_EQ(override_calls, 1);
  m.encode(p);
  EXPECT_EQ(manager_calls, 1);
}

// Feeds payloads into a manager and records the delivered packets.
struct Receiver {
  struct Got {
    int frame, type, pack_id;
    std::string nsp, message;
  };
  packet_manager manager;
  std::vector<Got> got;
  // The callback holds this, so a Receiver must stay where it was constructed.
  Receiver() {
    manager.set_decode_callback([this](const packet& p) {
      // Copies the fields out, because the packet is gone soon after the callback returns.
      got.push_back({p.get_frame(), p.get_type(), p.get_pack_id(), p.get_nsp(), Dump(p.get_message())});
    });
  }
  bool Put(const std::string& payload) { return manager.put_payload(payload); }
};

struct DecodeCase {
  std::string payload;
  int frame, type, pack_id;
  std::string nsp, message;
};

// Every payload here completes by itself, so each gives one delivery. 4312["a",1] reads as frame
// 4, type 3, ack id 12.
TEST(SioPacketDecode, TextPayloads) {
  // Frames other than 4 carry no type digit, so their type stays at this value.
  const int u = packet::type_undetermined;
  const DecodeCase cases[] = {
      {"4312[\"a\",1]", 4, 3, 12, "/", "[\"a\",1]"},
      {"43/chat,12[\"a\"]", 4, 3, 12, "/chat", "[\"a\"]"},
      {"42[\"ev\",{\"b\":true,\"a\":null}]", 4, 2, -1, "/", "[\"ev\",{a:null,b:true}]"},
      {"42/chat,[\"ev\"]", 4, 2, -1, "/chat", "[\"ev\"]"},
      {"40", 4, 0, -1, "/", "<empty>"},
      {"40/chat", 4, 0, -1, "/chat", "<empty>"},
      {"41/chat,", 4, 1, -1, "/chat", "<empty>"},
      {"44\"Invalid namespace\"", 4, 4, -1, "/", "\"Invalid namespace\""},
      {"2", 2, u, -1, "/", "<empty>"},
      {"3", 3, u, -1, "/", "<empty>"},
      {"0{\"sid\":\"abc\",\"pingInterval\":25000}", 0, u, -1, "/", "{pingInterval:25000,sid:\"abc\"}"},
      // Numbers: the kind follows the text.
      {"42[1.0,1,-9223372036854775808,18446744073709551615,9223372036854775808,1e2,-18446744073709551616]", 4, 2,
       -1, "/", "[d:1,1,-9223372036854775808,<empty>,<empty>,d:100,d:-1.84467e+19]"},
      {"42[\"a\\u0000b\\u00e9\"]", 4, 2, -1, "/", std::string("[\"a\0b\xc3\xa9\"]", 9)},
      // A key that occurs twice keeps its last value.
      {"42[{\"k\":1,\"k\":2}]", 4, 2, -1, "/", "[{k:2}]"},
      // Placeholders in a text-only packet, or not true: no attachment to name.
      {"42[{\"_placeholder\":true,\"num\":0},{\"_placeholder\":false,\"num\":0}]", 4, 2, -1, "/",
       "[<empty>,{_placeholder:false,num:0}]"},
      // Malformed JSON leaves a null node, not an empty pointer.
      {"42[\"unterminated", 4, 2, -1, "/", "null"},
      {"42[1] x", 4, 2, -1, "/", "null"},
      {"42[1]  ", 4, 2, -1, "/", "[1]"},
      // A type digit outside 0..6: frame 4, that type, no message, no namespace.
      {"49[\"x\"]", 4, 9, -1, "", "<empty>"},
      {"4", 4, -1, -1, "", "<empty>"},
      // An ack id and no message after a namespace: neither is kept.
      {"43/chat,5", 4, 3, -1, "/chat", "<empty>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Receiver r;
    EXPECT_TRUE(r.Put(c.payload));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].frame, c.frame);
    EXPECT_EQ(r.got[0].type, c.type);
    EXPECT_EQ(r.got[0].pack_id, c.pack_id);
    EXPECT_EQ(r.got[0].nsp, c.nsp);
    EXPECT_EQ(r.got[0].message, c.message);
  }
}

// put_payload reports false, and neither the callback nor the partial slot is reached. 451025-
// holds the first count past kMaxAttachments (1024), and 422147483648 holds type 2 and the id
// 2147483648.
TEST(SioPacketDecode, RefusedHeadersDeliverNothing) {
  const std::string refused[] = {
      "",                     // nothing at all
      "42abc[1]",             // ack id not a number
      "4299999999999[1]",     // ack id out of 32-bit range
      "422147483648[1]",      // just above INT32_MAX
      "45x-[1]",              // attachment count not a number
      "45-[1]",               // empty attachment count
      "45[1]",                // no "-" at all
      "45-1-[1]",             // a sign is not a count
      "454294967296-[1]",     // above 32 bits
      "451025-[1]",           // more attachments than the decoder holds
      "0x{\"sid\":\"a\"}",    // garbage before the JSON of another frame
  };
  for (const auto& payload : refused) {
    SCOPED_TRACE(payload);
    Receiver r;
    EXPECT_FALSE(r.Put(payload));
    EXPECT_TRUE(r.got.empty());
    EXPECT_FALSE(r.manager.has_partial());
  }
  Receiver r;
  EXPECT_TRUE(r.Put("42-5[1]"));  // a negative id is a signed 32-bit number
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].pack_id, -5);
}

// 452-7 announces two attachments and ack id 7. The text is held after the first Put, and the
// packet is delivered by the Put that brings the second attachment.
TEST(SioPacketDecode, BinaryEventWaitsForItsAttachments) {
  Receiver r;
  ASSERT_TRUE(r.Put("452-7[\"up\",{\"_placeholder\":true,\"num\":1},{\"_placeholder\":true,\"num\":0},"
                    "{\"_placeholder\":true,\"num\":2},{\"_placeholder\":true,\"num\":-1}]"));
  EXPECT_TRUE(r.got.empty());
  EXPECT_TRUE(r.manager.has_partial());
  // Becomes buffer 0 without its first byte, so it shows up as 0102 where num is 0.
  ASSERT_TRUE(r.Put(std::string("\x04\x01\x02", 3)));
  EXPECT_TRUE(r.got.empty());
  ASSERT_TRUE(r.Put(std::string("\x04\xff", 2)));
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_FALSE(r.manager.has_partial());
  EXPECT_EQ(r.got[0].type, packet::type_binary_event);
  EXPECT_EQ(r.got[0].pack_id, 7);
  // num 0 is the first payload received; out-of-range indexes stay empty.
  EXPECT_EQ(r.got[0].message, "[\"up\",bin:ff,bin:0102,<empty>,<empty>]");

  // With no partial packet a binary payload is ignored without report.
  EXPECT_TRUE(r.Put(std::string("\x04zz", 3)));
  EXPECT_EQ(r.got.size(), 1u);
}

TEST(SioPacketDecode, BinaryAckOnNamespaceAndEmptyAttachment) {
  Receiver r;
  ASSERT_TRUE(r.Put("461-/chat,3[{\"_placeholder\":true,\"num\":0}]"));
  // The marker alone is an attachment of zero bytes: it counts towards the announced number and
  // gives a binary node with an empty buffer, not an empty pointer.
  ASSERT_TRUE(r.Put(std::string("\x04", 1)));
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].type, packet::type_binary_ack);
  EXPECT_EQ(r.got[0].nsp, "/chat");
  EXPECT_EQ(r.got[0].pack_id, 3);
  EXPECT_EQ(r.got[0].message, "[bin:]");
}

TEST(SioPacketDecode, NewAnnouncementDiscardsThePartialPacket) {
  Receiver r;
  ASSERT_TRUE(r.Put("452-[\"first\",{\"_placeholder\":true,\"num\":0}]"));
  ASSERT_TRUE(r.Put(std::string("\x04" "a", 2)));
  ASSERT_TRUE(r.Put("451-[\"second\",{\"_placeholder\":true,\"num\":0}]"));
  // Had the first packet survived, this would have been its second attachment and completed it;
  // instead it is buffer 0 of the second packet ('b' is 0x62).
  ASSERT_TRUE(r.Put(std::string("\x04" "b", 2)));
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].message, "[\"second\",bin:62]");

  // reset() drops a partial packet too.
  ASSERT_TRUE(r.Put("451-[\"third\",{\"_placeholder\":true,\"num\":0}]"));
  r.manager.reset();
  // Accepted and ignored, as nothing is waiting for it after the reset.
  ASSERT_TRUE(r.Put(std::string("\x04" "c", 2)));
  EXPECT_EQ(r.got.size(), 1u);
}

TEST(SioPacketDecode, MalformedHeldJsonGivesNullAndZeroCountCompletesAtOnce) {
  Receiver r;
  ASSERT_TRUE(r.Put("451-[{\"_placeholder\":true"));
  // The broken JSON goes unnoticed at the announcement, because it is parsed only once the last
  // attachment is in.
  ASSERT_TRUE(r.Put(std::string("\x04" "x", 2)));
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].message, "null");

  // With a count of 0 the held JSON is parsed within decode, and no partial packet is stored.
  ASSERT_TRUE(r.Put("450-[\"none\"]"));
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[1].message, "[\"none\"]");
  EXPECT_FALSE(r.manager.has_partial());
}

TEST(SioPacketDecode, AttachmentBytesAreBounded) {
  Receiver r;
  // Three are announced, so the packet is still waiting when the second one arrives.
  ASSERT_TRUE(r.Put("453-[1]"));
  // Exactly 32 MiB with the marker, which counts towards the bound. The second payload is two
  // bytes longer and takes the total to 64 MiB + 2.
  std::string chunk(kMaxAttachmentBytes / 2, 'x');
  chunk[0] = '\x04';
  ASSERT_TRUE(r.Put(chunk));
  EXPECT_FALSE(r.Put(chunk + "yy"));  // would pass the bound: the packet is dropped
  EXPECT_FALSE(r.manager.has_partial());
  EXPECT_TRUE(r.got.empty());
}

// Too deep a text does not make put_payload return false: the packet is delivered, with a null
// node as its message. 512 levels is the deepest text that still gives a tree.
TEST(SioPacketDecode, DeepNestingIsRefusedAsMalformed) {
  Receiver r;
  std::string ok = "42" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  std::string deep = "42" + std::string(100000, '[') + std::string(100000, ']');
  // Brackets inside strings do not count.
  std::string in_string = "42[\"" + std::string(100000, '[') + "\"]";
  ASSERT_TRUE(r.Put(ok));
  ASSERT_TRUE(r.Put(deep));
  ASSERT_TRUE(r.Put(in_string));
  ASSERT_EQ(r.got.size(), 3u);
  EXPECT_EQ(r.got[0].message.substr(0, 3), "[[[");
  EXPECT_EQ(r.got[1].message, "null");
  // The 100000 brackets plus the two array brackets and two quotes that Dump writes.
  EXPECT_EQ(r.got[2].message.size(), 100000u + 4);
}

// The trees include attachment data that itself contains 0x04, an empty key, and an object whose
// _placeholder is 1 rather than true and so stays an object.
TEST(SioPacketRoundTrip, TreesSurviveEncodeAndDecode) {
  const message::ptr trees[] = {
      Arr({Str("ev"), Obj({{"z", Int(-1)}, {"a", Arr({Bin(std::string("\0\x04", 2)), Str("")})}})}),
      Arr({Str("ev"), double_message::create(3.25), bool_message::create(true), null_message::create(),
           Bin(std::string(70000, '\xab'))}),
      Arr({Str("\xe4\xbd\xa0\xe5\xa5\xbd"), Obj({{"", Obj({})}, {"_placeholder", Int(1)}})}),
  };
  for (const auto& tree : trees) {
    SCOPED_TRACE(Dump(tree));
    // The first tree goes out as 451-/room,41 followed by its JSON, with one attachment.
    Encoded e = Encode(packet("/room", tree, 41));
    Receiver r;
    EXPECT_TRUE(r.Put(e.text));
    // Runs zero times for the tree without binary data, which is complete after its text.
    for (const auto& a : e.attachments) EXPECT_TRUE(r.Put(a));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].nsp, "/room");
    EXPECT_EQ(r.got[0].pack_id, 41);
    EXPECT_EQ(r.got[0].message, Dump(tree));
  }
}

}  // namespace
}  // namespace sio
