/*
 * Checks the text renderings of message trees against exact strings, in both the plain and the
 * JSON form. Small builders put the trees together, and a configuration made for each form selects
 * it, so the results do not hang on the process-wide settings. The remaining tests cover what must
 * not show up in the output, namely SDP secrets and bare tickets, and when a request is shortened
 * to its id and type.
 */
#include "sdk/conference/signaling/conference_signaling_message_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "media_engine/api/mvx_config.h"

namespace zuv::conference {
namespace {

using sio::message;

message::ptr Str(const std::string& s) { return sio::string_message::create(s); }
message::ptr Int(int64_t v) { return sio::int_message::create(v); }
// Members go into the object's map by name, so the order given here is not kept and a repeated
// name would keep its last value.
message::ptr Obj(std::initializer_list<std::pair<const char*, message::ptr>> members) {
  message::ptr o = sio::object_message::create();
  for (auto& [k, v] : members) o->get_map()[k] = v;
  return o;
}
message::ptr Arr(std::initializer_list<message::ptr> elements) {
  message::ptr a = sio::array_message::create();
  for (auto& e : elements) a->get_vector().push_back(e);
  return a;
}

// Sets the one switch that JsonForm reads, on a configuration no other test shares.
std::shared_ptr<vela::media::MvxConfig> ConfigWithJsonForm(bool json) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([json](vela::media::MvxConfig& c) { c.kSignalConfig.enable_sio_message_to_string = json; });
  return config;
}

// Holds two lines with secrets among lines without, so a test can tell masking from dropping the
// whole text.
const char kSdp[] =
    "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:SECRETPWD123\r\na=fingerprint:sha-256 AA:BB:CC\r\na=setup:actpass\r\n";

// One table: each tree in both forms.
TEST(SignalingMessageText, PlainAndJsonForms) {
  struct Case {
    const char* what;
    message::ptr tree;
    std::string plain;
    std::string json;
  };
  auto binary = sio::binary_message::create(std::make_shared<const std::string>(10, 'x'));
  // The double rows show the difference in precision: the plain form has six significant digits,
  // while the JSON writer prints enough to restore the value, as in 1.0000000000000001e-05, and
  // marks whole numbers with ".0". The last rows place secrets directly, inside nested containers
  // and in an array under a secret key.
  const Case cases[] = {
      {"null pointer", nullptr, "null", "null"},
      {"negative integer", Int(-42), "-42", "-42"},
      {"double 0.5", sio::double_message::create(0.5), "0.5", "0.5"},
      {"double 0.00001 stays decimal", sio::double_message::create(0.00001), "0.00001", "1.0000000000000001e-05"},
      {"double 0.000001 in exponent form", sio::double_message::create(0.000001), "1e-06", "9.9999999999999995e-07"},
      {"double 1234567", sio::double_message::create(1234567.0), "1.23457e+06", "1234567.0"},
      {"double 100000", sio::double_message::create(100000.0), "100000", "100000.0"},
      {"string", Str("hi"), "\"hi\"", "\"hi\""},
      {"binary", binary, "#10 bytes#", "\"#10 bytes#\""},
      {"boolean", sio::bool_message::create(true), "true", "true"},
      {"null node", sio::null_message::create(), "null", "null"},
      {"object keys ascending", Obj({{"b", Int(2)}, {"a", Int(1)}}), "{\"a\": 1, \"b\": 2}", "{\"a\":1,\"b\":2}"},
      {"array", Arr({Int(1), Str("x"), Arr({})}), "[1, \"x\", []]", "[1,\"x\",[]]"},
      {"token masked", Obj({{"token", Str("T0KEN")}}), "{\"token\": \"******\"}", "{\"token\":\"******\"}"},
      {"ticket masked at depth",
       Obj({{"a", Arr({Obj({{"reconnectionTicket", Str("TICKET")}})})}}),
       "{\"a\": [{\"reconnectionTicket\": \"******\"}]}", "{\"a\":[{\"reconnectionTicket\":\"******\"}]}"},
      {"array under a secret key masked", Obj({{"token", Arr({Str("A"), Str("B")})}}),
       "{\"token\": [\"******\", \"******\"]}", "{\"token\":[\"******\",\"******\"]}"},
  };
  auto plain = ConfigWithJsonForm(false);
  auto json = ConfigWithJsonForm(true);
  for (const Case& c : cases) {
    EXPECT_EQ(SioMessageToText(c.tree, plain), c.plain) << c.what;
    EXPECT_EQ(SioMessageToText(c.tree, json), c.json) << c.what;
  }
}

TEST(SignalingMessageText, SdpKeepsItsBodyButNotItsSecrets) {
  message::ptr soac = Obj({{"sdp", Str(kSdp)}});
  for (bool json : {false, true}) {
    const std::string text = SioMessageToText(soac, ConfigWithJsonForm(json));
    // The ufrag has to survive, which shows that the body is still there and just the password and
    // the fingerprint are replaced.
    EXPECT_NE(text.find("a=ice-ufrag:abcd"), std::string::npos) << text;
    EXPECT_NE(text.find("a=ice-pwd:******"), std::string::npos) << text;
    EXPECT_NE(text.find("a=fingerprint:******"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRETPWD123"), std::string::npos) << text;
    EXPECT_EQ(text.find("AA:BB:CC"), std::string::npos) << text;
  }
  // Masking stops at the end of the line and keeps the line break; the next call shows that a last
  // line without a break is masked too.
  EXPECT_EQ(MaskSdpSecrets("a=ice-pwd:x\r\na=other\n"), "a=ice-pwd:******\r\na=other\n");
  EXPECT_EQ(MaskSdpSecrets("a=fingerprint:y"), "a=fingerprint:******");
}

TEST(SignalingMessageText, JoinStringsUsesTheLogRendering) {
  EXPECT_EQ(JoinStrings({}), "[]");
  EXPECT_EQ(JoinStrings({nullptr}), "[null]");
  // Objects are compact inside while the list itself is joined with a comma and a space, because
  // each element is rendered separately.
  EXPECT_EQ(JoinStrings({Str("ok"), Obj({{"id", Str("p1")}, {"token", Str("T")}}), Int(3)}),
            "[\"ok\", {\"id\":\"p1\",\"token\":\"******\"}, 3]");
  EXPECT_EQ(SioMessageListToText({}, ConfigWithJsonForm(true)), "[]");
  EXPECT_EQ(SioMessageListToText({Str("a"), Int(1)}, ConfigWithJsonForm(false)), "[\"a\", 1]");
}

TEST(SignalingMessageText, BareTicketElementsAreMaskedByPosition) {
  // The shape of an acknowledgement with a ticket: a status followed by the bare ticket. The
  // ticket has no member name, so masking by key could not find it.
  const message::list ack = {Str("success"), Str("TICKETTEXT")};
  const message::list masked = MaskListElements(ack, {1});
  EXPECT_EQ(JoinStrings(masked), "[\"success\", \"******\"]");
  EXPECT_EQ(ack[1]->get_string(), "TICKETTEXT");  // the original list is left alone
  // Position 5 lies beyond the two elements and must neither fail nor lengthen the copy.
  EXPECT_EQ(MaskListElements(ack, {5}).size(), 2u);
}

TEST(SignalingMessageText, SoacSummary) {
  auto json = ConfigWithJsonForm(true);
  // Contains an SDP on purpose: the summaries expected below have no trace of it.
  message::ptr offer = Obj({{"id", Str("sess-1")}, {"signaling", Obj({{"type", Str("offer")}, {"sdp", Str(kSdp)}})}});
  EXPECT_EQ(SummarizeSignalingRequest("soac", {offer}, json),
            "[{\"id\":\"sess-1\",\"signaling\": {\"type\":\"offer\"}}]");
  // The configured form must make no difference to a summary.
  EXPECT_EQ(SummarizeSignalingRequest("soac", {offer}, ConfigWithJsonForm(false)),
            "[{\"id\":\"sess-1\",\"signaling\": {\"type\":\"offer\"}}]");

  struct Unsummarised {
    const char* what;
    std::string name;
    message::list list;
  };
  // Each row breaks one condition for shortening: the argument count, the signaling member, the
  // type of the id, the type of the signalling type, or the event name.
  const Unsummarised cases[] = {
      {"two arguments", "soac", {offer, Int(1)}},
      {"no signaling", "soac", {Obj({{"id", Str("s")}, {"sdp", Str(kSdp)}})}},
      {"numeric id", "soac", {Obj({{"id", Int(7)}, {"signaling", Obj({{"type", Str("offer")}, {"sdp", Str(kSdp)}})}})}},
      {"type not text", "soac", {Obj({{"id", Str("s")}, {"signaling", Obj({{"type", Int(1)}, {"sdp", Str(kSdp)}})}})}},
      {"other event", "publish", {offer}},
  };
  for (const Unsummarised& c : cases) {
    const std::string text = SummarizeSignalingRequest(c.name, c.list, json);
    // Comparing with the list rendering proves that the fallback was taken, without spelling out
    // the long text.
    EXPECT_EQ(text, SioMessageListToText(c.list, json)) << c.what;
    // Rendered in full, but never with the ICE password or fingerprint.
    EXPECT_EQ(text.find("SECRETPWD123"), std::string::npos) << c.what;
    EXPECT_EQ(text.find("AA:BB:CC"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace zuv::conference
