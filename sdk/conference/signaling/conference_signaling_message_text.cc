/*
 * Turns socket.io message trees into text for logs and statistics, hiding secrets by the member
 * name a value hangs under. Two recursive walkers do the work: ToJson builds a JSON value and
 * PlainText writes a looser form by itself, and both pass the current key down so that array
 * elements are judged by the name of their array. JsonForm picks between them from the
 * configuration, while LogText goes through the shared log rendering instead. A value without a
 * member name cannot be recognised as secret, so callers replace such list elements with
 * MaskListElements before rendering. Nothing here changes the trees it is given.
 */
#include "sdk/conference/signaling/conference_signaling_message_text.h"

#include <json/value.h>
#include <json/writer.h>

#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {
namespace {

// These names are matched exactly, including case. A match sends the string through MaskSdpSecrets
// instead of replacing it as a whole.
bool IsSdpKey(std::string_view key) { return key == "sdp" || key == "sdpOffer" || key == "sdpAnswer"; }

// Secret members: the log rendering's masked keys, except the SDP texts,
// which keep their body and lose only their secrets.
bool IsSecretKey(std::string_view key) { return !IsSdpKey(key) && IsMaskedSioKey(key); }

// Shows the size and never the content: ten bytes give "#10 bytes#", and a missing buffer counts
// as 0.
std::string BinaryText(const sio::message& m) {
  const std::shared_ptr<const std::string>& data = m.get_binary();
  return "#" + std::to_string(data ? data->size() : 0) + " bytes#";
}

// `key` is the member name the node hangs under (inherited by array elements).
Json::Value ToJson(const sio::message::ptr& m, std::string_view key) {
  if (!m) return Json::Value(Json::nullValue);
  switch (m->get_flag()) {
    case sio::message::flag_integer:
      return IsSecretKey(key) ? Json::Value(kMasked) : Json::Value(static_cast<Json::Int64>(m->get_int()));
    case sio::message::flag_double:
      return IsSecretKey(key) ? Json::Value(kMasked) : Json::Value(m->get_double());
    case sio::message::flag_boolean:
      return Json::Value(m->get_bool());
    case sio::message::flag_null:
      return Json::Value(Json::nullValue);
    case sio::message::flag_string:
      if (IsSecretKey(key)) return Json::Value(kMasked);
      if (IsSdpKey(key)) return Json::Value(MaskSdpSecrets(m->get_string()));
      return Json::Value(m->get_string());
    case sio::message::flag_binary:
      return Json::Value(BinaryText(*m));
    case sio::message::flag_array: {
      Json::Value array(Json::arrayValue);
      // Elements inherit the array's key, so {"token": ["A", "B"]} has both strings masked.
      for (const sio::message::ptr& e : std::as_const(*m).get_vector()) array.append(ToJson(e, key));
      return array;
    }
    case sio::message::flag_object: {
      Json::Value object(Json::objectValue);
      // Each member is judged by its own name, which is how a "token" is found at any depth.
      for (const auto& [name, member] : std::as_const(*m).get_map()) object[name] = ToJson(member, name);
      return object;
    }
  }
  return Json::Value(Json::nullValue);
}

// Writes six significant digits without trailing zeros, much like printf's %g, but 0.00001 still
// comes out as a decimal: the exponent form starts below 1e-05, not below 1e-04.
std::string DoubleText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Negative zero compares equal to 0 as well, so it loses its sign here.
  if (v == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.5e", v);
  // The exponent is read back from the rounded text, so rounding that adds a digit is counted:
  // 999999.7 prints as 1.00000e+06, has exponent 6 and ends as "1e+06".
  int exponent = std::atoi(std::strchr(buf, 'e') + 1);
  std::string text;
  if (exponent < -5 || exponent >= 6) {
    std::string s(buf);
    size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    if (mantissa.find('.') != std::string::npos) {
      while (mantissa.back() == '0') mantissa.pop_back();
      if (mantissa.back() == '.') mantissa.pop_back();
    }
    char exp[16];
    std::snprintf(exp, sizeof(exp), "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return mantissa + exp;
  }
  // 5 - exponent decimals make six significant digits: 0.5 has exponent -1, prints as "0.500000"
  // and is trimmed to "0.5".
  std::snprintf(buf, sizeof(buf), "%.*f", 5 - exponent, v);
  text = buf;
  // With exponent 5 there are no decimals and no point. Without this check 100000 would lose its
  // zeros and become "1".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

// Strings are put between quotes without escaping, so the result is meant for reading and need not
// parse as JSON.
std::string PlainText(const sio::message::ptr& m, std::string_view key) {
  if (!m) return "null";
  switch (m->get_flag()) {
    case sio::message::flag_integer:
      return IsSecretKey(key) ? std::string("\"") + kMasked + "\"" : std::to_string(m->get_int());
    case sio::message::flag_double:
      return IsSecretKey(key) ? std::string("\"") + kMasked + "\"" : DoubleText(m->get_double());
    case sio::message::flag_string:
      if (IsSecretKey(key)) return std::string("\"") + kMasked + "\"";
      if (IsSdpKey(key)) return "\"" + MaskSdpSecrets(m->get_string()) + "\"";
      return "\"" + m->get_string() + "\"";
    case sio::message::flag_binary:
      return BinaryText(*m);
    case sio::message::flag_array: {
      std::string text = "[";
      bool first = true;
      for (const sio::message::ptr& e : std::as_const(*m).get_vector()) {
        if (!first) text += ", ";
        first = false;
        text += PlainText(e, key);
      }
      return text + "]";
    }
    case sio::message::flag_object:
      // The recursion goes through SioObjectMemberToText, which comes back here with the member's
      // name as the key.
      return SioObjectToText(*m);
    case sio::message::flag_boolean:
      return m->get_bool() ? "true" : "false";
    case sio::message::flag_null:
      return "null";
  }
  // Reached when the flag matches none of the cases above.
  return "unknown";
}

bool JsonForm(const std::shared_ptr<vela::media::MvxConfig>& config) {
  // The switch is read under the configuration's lock at the time of each call, so a change shows
  // in the next rendering.
  std::shared_ptr<vela::media::MvxConfig> c = config ? config : vela::media::GetMvxConfig();
  return c->WithLock([](const vela::media::MvxConfig& m) { return m.kSignalConfig.enable_sio_message_to_string; });
}

// The root has no name, hence the empty key: a bare string at the top is written as it is.
std::string Text(const sio::message::ptr& message, bool json) {
  if (!message) return "null";
  return json ? JsonToCompactText(ToJson(message, {})) : PlainText(message, {});
}

// Log rendering of one element: objects through SioMessageToString; other
// roots as their own JSON value under the same masking rules.
std::string LogText(const sio::message::ptr& message) {
  if (!message) return "null";
  if (message->get_flag() == sio::message::flag_object) return SioMessageToString(message);
  // SioMessageToJson writes into a member of an object, so a root of another kind is stored in a
  // holder and taken out again; if nothing was stored, the text is null.
  Json::Value holder(Json::objectValue);
  SioMessageToJson(holder, "", false, message, true);
  return JsonToCompactText(holder.isMember("") ? holder[""] : Json::Value(Json::nullValue));
}

}  // namespace

std::string JoinStrings(const sio::message::list& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text += ", ";
    text += LogText(list[i]);
  }
  return text + "]";
}

std::string SioMessageToText(const sio::message::ptr& message, const std::shared_ptr<vela::media::MvxConfig>& config) {
  if (!message) return "null";
  return Text(message, JsonForm(config));
}

std::string SioMessageListToText(const sio::message::list& list,
                                 const std::shared_ptr<vela::media::MvxConfig>& config) {
  // Read once for the whole list, so its elements share one form even if the configuration changes
  // meanwhile.
  const bool json = JsonForm(config);
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text += ", ";
    text += Text(list[i], json);
  }
  return text + "]";
}

std::string SioMessageToPlainText(const sio::message::ptr& message) { return PlainText(message, {}); }

std::string SioArrayToText(const sio::message& array) {
  std::string text = "[";
  bool first = true;
  for (const sio::message::ptr& e : array.get_vector()) {
    if (!first) text += ", ";
    first = false;
    // Elements get no key here, unlike those of an array that PlainText reaches through a member.
    text += PlainText(e, {});
  }
  return text + "]";
}

std::string SioObjectToText(const sio::message& object) {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : object.get_map()) {
    if (!first) text += ", ";
    first = false;
    text += SioObjectMemberToText(key, value);
  }
  return text + "}";
}

std::string SioObjectMemberToText(const std::string& key, const sio::message::ptr& value) {
  return "\"" + key + "\": " + PlainText(value, key);
}

std::string SummarizeSignalingRequest(const std::string& name,
                                      const sio::message::list& list,
                                      const std::shared_ptr<vela::media::MvxConfig>& config) {
  if (name == "soac" && list.size() == 1) {
    const sio::message::ptr& request = list[0];
    sio::message::ptr signaling = SioMember(request, "signaling");
    // The type checks come before anything is shortened: a numeric id or type falls through to the
    // full rendering.
    if (signaling && signaling->get_flag() == sio::message::flag_object &&
        SioIs(signaling, "type", sio::message::flag_string) && SioIs(request, "id", sio::message::flag_string)) {
      // The frame is fixed text and the id a quoted string in either form, so both forms give
      // [{"id":"sess-1","signaling": {"type":"offer"}}].
      return "[{\"id\":" + SioMessageToText(SioMember(request, "id"), config) + ",\"signaling\": {\"type\":\"" +
             SioText(signaling, "type") + "\"}}]";
    }
  }
  return SioMessageListToText(list, config);
}

sio::message::list MaskListElements(const sio::message::list& list, std::initializer_list<size_t> positions) {
  // The copy shares its message nodes with the original. Replacing an element swaps a pointer in
  // the copy and leaves the caller's list alone.
  sio::message::list copy = list;
  for (size_t p : positions) {
    // Positions past the end are skipped, so a short acknowledgement needs no check by the caller.
    if (p < copy.size()) copy[p] = sio::string_message::create(kMasked);
  }
  return copy;
}

}  // namespace zuv::conference
