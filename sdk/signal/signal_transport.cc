#include "sdk/signal/signal_transport.h"

#include <cstdio>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/proxy_post.h"

namespace zuv::signal {

namespace {

constexpr char kMask[] = "******";

// Keys whose values never reach a log line: tokens, tickets, SDP texts, passwords, credentials.
bool IsMaskedKey(const std::string& key) {
  return key == "token" || key == "reconnectionTicket" || key == "ticket" || key == "sdp" || key == "sdpOffer" ||
         key == "sdpAnswer" || key == "password" || key == "credential" || key == "credentials" ||
         key == "securityToken" || key == "accessKeySecret";
}

void AppendEscaped(std::string* out, const std::string& text) {
  out->push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out->append(buf);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

void Render(std::string* out, const sio::message::ptr& m) {
  if (!m) {
    out->append("null");
    return;
  }
  switch (m->get_flag()) {
    case sio::message::flag_integer:
      out->append(std::to_string(m->get_int()));
      break;
    case sio::message::flag_double: {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%.17g", m->get_double());
      out->append(buf);
      break;
    }
    case sio::message::flag_string:
      AppendEscaped(out, m->get_string());
      break;
    case sio::message::flag_binary: {
      const auto& data = m->get_binary();
      out->append("\"<binary ");
      out->append(std::to_string(data ? data->size() : 0));
      out->append(" bytes>\"");
      break;
    }
    case sio::message::flag_array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : m->get_vector()) {
        if (!first) out->push_back(',');
        first = false;
        Render(out, e);
      }
      out->push_back(']');
      break;
    }
    case sio::message::flag_object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, value] : m->get_map()) {
        if (!first) out->push_back(',');
        first = false;
        AppendEscaped(out, key);
        out->push_back(':');
        if (IsMaskedKey(key))
          AppendEscaped(out, kMask);
        else
          Render(out, value);
      }
      out->push_back('}');
      break;
    }
    case sio::message::flag_boolean:
      out->append(m->get_bool() ? "true" : "false");
      break;
    case sio::message::flag_null:
      out->append("null");
      break;
  }
}

bool IsObject(const sio::message::ptr& m) { return m && m->get_flag() == sio::message::flag_object; }

sio::message::ptr Member(const sio::message::ptr& object, const std::string& key) {
  if (!IsObject(object)) return nullptr;
  const auto& map = object->get_map();
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

const char* TransportTypeName(int32_t type) {
  switch (type) {
    case kTransportSocketIO: return "socketio";
    case kTransportQuic: return "quic";
    case kTransportWebSocket: return "websocket";
    default: return "unknown";
  }
}

std::string TransportInfoText(const TransportInfo& info, int64_t now_ms) {
  auto since = [now_ms](int64_t t) { return t < 1 ? std::string("-1") : std::to_string(now_ms - t); };
  return "from now:[status=" + std::to_string(info.status) + ", session_id=" + info.session_id +
         ", connect=" + since(info.connect_ms) + ", connected=" + since(info.connected_ms) +
         ", last_send=" + since(info.last_send_ms) + ", last_recv_ack=" + since(info.last_recv_ack_ms) +
         ", last_recv_noti=" + since(info.last_recv_notification_ms) +
         ", netinterface[handle=" + std::to_string(info.net_interface.handle) +
         ", name=" + info.net_interface.name + "]]";
}

sio::message::list BuildEnvelope(const std::string& tid, const sio::message::list& args) {
  auto envelope = sio::object_message::create();
  auto& map = envelope->get_map();
  for (const auto& arg : args) {
    if (!IsObject(arg)) continue;
    if (auto trace = Member(arg, "trace-id")) {
      map["trace-id"] = sio::string_message::create(
          trace->get_flag() == sio::message::flag_string ? trace->get_string() : std::string());
      map["tid"] = sio::string_message::create(tid);
    }
    auto it = arg->get_map().find("data");
    if (it != arg->get_map().end()) {
      map["data"] = it->second ? it->second : sio::null_message::create();
      break;
    }
  }
  if (map.empty()) map["tid"] = sio::string_message::create(tid);
  return sio::message::list{envelope};
}

sio::message::list WrapArgsWithTraceId(const sio::message::list& args, const std::string& trace_id) {
  sio::message::list out;
  if (args.empty()) {
    auto object = sio::object_message::create();
    object->get_map()["trace-id"] = sio::string_message::create(trace_id);
    out.push_back(object);
    return out;
  }
  for (const auto& arg : args) {
    if (IsObject(arg) && arg->get_map().count("trace-id")) {
      arg->get_map()["trace-id"] = sio::string_message::create(trace_id);
      out.push_back(arg);
    } else {
      auto object = sio::object_message::create();
      object->get_map()["trace-id"] = sio::string_message::create(trace_id);
      object->get_map()["data"] = arg ? arg : sio::null_message::create();
      out.push_back(object);
    }
  }
  return out;
}

sio::message::list ConvertAck(const sio::message::list& server_ack,
                              std::string* received_tid,
                              const std::string& log_id) {
  if (server_ack.size() < 3) return server_ack;
  sio::message::list out;
  if (server_ack[0]) out.push_back(server_ack[0]);
  const auto& payload = server_ack[1];
  if (payload) {
    auto flag = payload->get_flag();
    if (flag == sio::message::flag_object ||
        (flag == sio::message::flag_string && !payload->get_string().empty())) {
      out.push_back(payload);
    } else if (flag != sio::message::flag_null && flag != sio::message::flag_string) {
      VELA_LOG(ERROR) << "the flag of ack message is not expected, flag=" << static_cast<int>(flag)
                      << ", transport id:" << log_id;
    }
  }
  if (received_tid) {
    auto tid = Member(server_ack[2], "tid");
    *received_tid = tid && tid->get_flag() == sio::message::flag_string ? tid->get_string() : std::string();
  }
  return out;
}

sio::message::list MakeEventAck(const std::string& tid) {
  auto object = sio::object_message::create();
  object->get_map()["tid"] = sio::string_message::create(tid);
  return sio::message::list{sio::string_message::create("ok"), object};
}

std::string EventTid(const sio::message::ptr& data) {
  auto tid = Member(data, "tid");
  return tid && tid->get_flag() == sio::message::flag_string ? tid->get_string() : std::string();
}

sio::message::list MakeErrorAck(const std::string& reason) {
  return sio::message::list{sio::string_message::create("error"), sio::string_message::create(reason)};
}

SignalMessage MakeLocalErrorAck(const std::string& tid, const std::string& event, const std::string& reason) {
  SignalMessage ack{tid, event, MakeErrorAck(reason)};
  ack.local = true;
  return ack;
}

std::string RenderMessage(const sio::message::ptr& message) {
  std::string out;
  Render(&out, message);
  return out;
}

std::string RenderArgs(const std::string& event, const sio::message::list& args, bool is_ack) {
  const bool relogin = event == "relogin";
  const bool ticket_ack = is_ack && (relogin || event == "refreshReconnectionTicket");
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.append(", ");
    const auto& arg = args[i];
    if (ticket_ack && i == 1 && arg && arg->get_flag() == sio::message::flag_string) {
      AppendEscaped(&out, kMask);
    } else if (relogin && !is_ack && IsObject(arg) && arg->get_map().count("data")) {
      // The relogin data is the reconnection ticket itself.
      auto copy = sio::object_message::create();
      for (const auto& [key, value] : arg->get_map())
        copy->get_map()[key] = key == "data" ? sio::string_message::create(kMask) : value;
      Render(&out, copy);
    } else {
      Render(&out, arg);
    }
  }
  out.push_back(']');
  return out;
}

SignalAckCallback ThreadBoundAckCallback(const rtc::Location& location,
                                         std::weak_ptr<zuv::base::ThreadProxy> proxy,
                                         SignalAckCallback callback) {
  auto held = std::make_shared<SignalAckCallback>(std::move(callback));
  return [location, proxy = std::move(proxy), held](const SignalMessage& message) {
    auto p = proxy.lock();
    if (!p || !*held) return;
    SignalAckCallback cb = std::move(*held);
    *held = nullptr;
    zuv::base::PostHoldingProxy(p, location, [cb = std::move(cb), copy = message]() { cb(copy); });
  };
}

SignalAckCallback ThreadAffineAckCallback(const rtc::Location& location,
                                          std::weak_ptr<zuv::base::ThreadProxy> proxy,
                                          SignalAckCallback callback) {
  auto held = std::make_shared<SignalAckCallback>(std::move(callback));
  return [location, proxy = std::move(proxy), held](const SignalMessage& message) {
    auto p = proxy.lock();
    if (!p || !*held) return;
    if (p->IsCurrentThread()) {
      (*held)(message);
      return;
    }
    SignalAckCallback cb = std::move(*held);
    *held = nullptr;
    zuv::base::PostHoldingProxy(p, location, [cb = std::move(cb), copy = message]() { cb(copy); });
  };
}

ExceptionPtr MakeException(int32_t type, const std::string& text) {
  return std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{type}, text);
}

void AddTransportListener(SignalTransportListeners& listeners, std::weak_ptr<SignalTransportListener> listener) {
  auto locked = listener.lock();
  if (!locked) return;
  for (const auto& l : listeners)
    if (l.lock() == locked) return;
  listeners.push_back(std::move(listener));
}

void RemoveTransportListener(SignalTransportListeners& listeners,
                             const std::weak_ptr<SignalTransportListener>& listener) {
  std::erase_if(listeners, [&](const std::weak_ptr<SignalTransportListener>& l) {
    return !l.owner_before(listener) && !listener.owner_before(l);
  });
}

}  // namespace zuv::signal
