#include "sdk/signal/sio_message_json.h"

#include <json/writer.h>

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::conference {
namespace {

constexpr char kMaskedText[] = "******";

struct Rendering {
  bool mask = false;
  bool limit_arrays = false;
  int array_limit = 0;
};

Rendering LogRendering() {
  Rendering r;
  r.mask = true;
  vela::media::SdkTrialConfig trial = vela::media::GetMvxConfig()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig);
  r.limit_arrays = trial.optimize_siomessage_log;
  r.array_limit = trial.max_siomessage_array_size;
  return r;
}

// Stores |value| into the target member |key| of |parent|.
void Store(Json::Value& parent, const std::string& key, bool append, Json::Value value) {
  Json::Value& target = parent[key];
  if (append) {
    target.append(std::move(value));
  } else {
    target = std::move(value);
  }
}

void Convert(Json::Value& parent, const std::string& key, bool append, const sio::message::ptr& message,
             const Rendering& r);

void ConvertArray(Json::Value& parent, const std::string& key, bool append, const sio::message& array,
                  const Rendering& r) {
  const std::vector<sio::message::ptr>& elements = array.get_vector();
  if (!r.mask) {
    // Faithful form: one JSON array per node, nesting kept.
    Json::Value holder(Json::objectValue);
    Json::Value& items = holder[""];
    items = Json::Value(Json::arrayValue);
    for (const sio::message::ptr& element : elements) Convert(holder, "", true, element, r);
    Store(parent, key, append, std::move(items));
    return;
  }
  // Log form: the elements go one by one into the same target, so nested
  // arrays are flattened into it.
  if (elements.empty()) {
    // An empty nested array adds nothing to the array it is part of.
    if (!append) Store(parent, key, false, Json::Value(Json::arrayValue));
    return;
  }
  size_t count = elements.size();
  if (r.limit_arrays) {
    if (r.array_limit <= 0) return;
    count = std::min(count, static_cast<size_t>(r.array_limit));
  }
  if (!append) Store(parent, key, false, Json::Value(Json::arrayValue));
  for (size_t i = 0; i < count; ++i) Convert(parent, key, true, elements[i], r);
}

void Convert(Json::Value& parent, const std::string& key, bool append, const sio::message::ptr& message,
             const Rendering& r) {
  if (!message) return;
  const sio::message::flag kind = message->get_flag();
  if (r.mask && kind != sio::message::flag_array && kind != sio::message::flag_object &&
      kind != sio::message::flag_null && kind != sio::message::flag_binary && IsMaskedSioKey(key)) {
    Store(parent, key, append, Json::Value(kMaskedText));
    return;
  }
  switch (kind) {
    case sio::message::flag_integer:
      Store(parent, key, append, Json::Value(static_cast<Json::Int64>(message->get_int())));
      return;
    case sio::message::flag_double:
      Store(parent, key, append, Json::Value(message->get_double()));
      return;
    case sio::message::flag_boolean:
      Store(parent, key, append, Json::Value(message->get_bool()));
      return;
    case sio::message::flag_null:
      Store(parent, key, append, Json::Value(Json::nullValue));
      return;
    case sio::message::flag_string:
      Store(parent, key, append, Json::Value(message->get_string()));
      return;
    case sio::message::flag_binary:
      return;
    case sio::message::flag_array:
      ConvertArray(parent, key, append, *message, r);
      return;
    case sio::message::flag_object: {
      Json::Value object(Json::objectValue);
      for (const auto& [name, member] : std::as_const(*message).get_map()) {
        if (member) Convert(object, name, false, member, r);
      }
      if (key.empty() && !append) {
        parent = std::move(object);
      } else {
        Store(parent, key, append, std::move(object));
      }
      return;
    }
  }
}

std::string Render(const sio::message::ptr& message, const Rendering& r) {
  if (!message) return "null";
  Json::Value root;
  Convert(root, "", false, message, r);
  return JsonToCompactText(root);
}

}  // namespace

std::string JsonToCompactText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
#pragma GCC diagnostic pop
  std::string text = writer.write(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool IsMaskedSioKey(std::string_view key) {
  return key == "token" || key == "reconnectionTicket" || key == "ticket" || key == "sdp" ||
         key == "sdpOffer" || key == "sdpAnswer" || key == "password" || key == "credential" ||
         key == "credentials" || key == "securityToken" || key == "accessKeySecret";
}

void SioMessageToJson(Json::Value& parent,
                      const std::string& key,
                      bool append,
                      const sio::message::ptr& message,
                      bool mask) {
  Convert(parent, key, append, message, mask ? LogRendering() : Rendering{});
}

std::string SioMessageToString(const sio::message::ptr& message) {
  if (!message) return "null";
  return Render(message, LogRendering());
}

std::string SioMessageToWireString(const sio::message::ptr& message) {
  return Render(message, Rendering{});
}

int64_t SioObjectGetField(const sio::message::ptr& object, const std::string& key, int default_value) {
  return SioInt(object, key, default_value);
}

const sio::message::ptr* SioFind(const sio::message::ptr& object, std::string_view key) {
  if (!object || object->get_flag() != sio::message::flag_object) return nullptr;
  const std::map<std::string, sio::message::ptr>& members = std::as_const(*object).get_map();
  auto it = members.find(std::string(key));
  if (it == members.end() || !it->second) return nullptr;
  return &it->second;
}

bool SioHas(const sio::message::ptr& object, std::string_view key) {
  return SioFind(object, key) != nullptr;
}

bool SioIs(const sio::message::ptr& object, std::string_view key, sio::message::flag kind) {
  const sio::message::ptr* member = SioFind(object, key);
  return member && (*member)->get_flag() == kind;
}

sio::message::ptr SioMember(const sio::message::ptr& object, std::string_view key) {
  const sio::message::ptr* member = SioFind(object, key);
  return member ? *member : nullptr;
}

std::string SioText(const sio::message::ptr& object, std::string_view key) {
  const sio::message::ptr* member = SioFind(object, key);
  if (!member || (*member)->get_flag() != sio::message::flag_string) return std::string();
  return (*member)->get_string();
}

int64_t SioInt(const sio::message::ptr& object, std::string_view key, int64_t default_value) {
  const sio::message::ptr* member = SioFind(object, key);
  if (!member || (*member)->get_flag() != sio::message::flag_integer) return default_value;
  return (*member)->get_int();
}

bool SioBool(const sio::message::ptr& object, std::string_view key) {
  const sio::message::ptr* member = SioFind(object, key);
  return member && (*member)->get_flag() == sio::message::flag_boolean && (*member)->get_bool();
}

bool SioIsObject(const sio::message::ptr& node) {
  return node && node->get_flag() == sio::message::flag_object;
}

const std::vector<sio::message::ptr>& SioElements(const sio::message::ptr& node) {
  static const std::vector<sio::message::ptr> kEmpty;
  return node && node->get_flag() == sio::message::flag_array ? node->get_vector() : kEmpty;
}

SioStreamEvent ReadSioStreamEvent(const sio::message::ptr& event) {
  if (!SioIs(event, "status", sio::message::flag_string) || !SioIs(event, "id", sio::message::flag_string)) {
    VELA_LOG(ERROR) << "stream event without a text \"id\" and \"status\": ignored";
    return SioStreamEvent::kInvalid;
  }
  const std::string status = SioText(event, "status");
  if (status == "update") return SioStreamEvent::kUpdate;
  if (status == "remove") return SioStreamEvent::kRemove;
  if (status == "add") {
    if (SioIs(event, "data", sio::message::flag_object)) return SioStreamEvent::kAdd;
    VELA_LOG(ERROR) << "stream add event without an object \"data\": ignored, id:" << SioText(event, "id");
    return SioStreamEvent::kInvalid;
  }
  VELA_LOG(ERROR) << "stream event with unknown status \"" << status << "\": ignored, id:" << SioText(event, "id");
  return SioStreamEvent::kInvalid;
}

}  // namespace zuv::conference
