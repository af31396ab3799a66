// ConferenceSocketSignalingChannel: creation, Connect with the token and the
// portal choice, login, reconnection with its ticket, Disconnect and release.
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/sdp_utils/sys_info.h"
#include "sdk/conference/signaling/conference_signaling_message_text.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_internal.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_util.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// Milliseconds from the NTP epoch of 1900 to the Unix epoch of 1970: 25567 days of 86400 seconds.
// It is added to the wall clock because the times exchanged at login are NTP times.
constexpr int64_t kNtpUnixOffsetMs = 2208988800000LL;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Yields the six-bit value of a character. DecodeBase64Strict has checked the characters by the
// time it asks, so it does not meet the -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A text that parses but is not an object, such as a bare number, is refused, so callers may look
// up members by name.
bool ParseJsonObject(const std::string& text, Json::Value* out) {
  if (!vela::base::ReadJsonText(text, out)) return false;
  return out->isObject();
}

// "notAfter" as a number or a text of decimal digits.
bool ReadNotAfter(const Json::Value& ticket, int64_t* out) {
  const Json::Value& v = ticket["notAfter"];
  if (v.isInt64() || v.isUInt64()) {
    *out = v.asInt64();
    return true;
  }
  if (v.isDouble()) {
    *out = static_cast<int64_t>(v.asDouble());
    return true;
  }
  if (v.isString()) {
    const std::string s = v.asString();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Steps over one optional sign. A digit must follow, because strtoll would turn text without
    // digits into 0, which would pass for a ticket that ran out long ago.
    size_t digits = i + (i < s.size() && (s[i] == '-' || s[i] == '+'));
    if (digits >= s.size() || s[digits] < '0' || s[digits] > '9') return false;
    *out = std::strtoll(s.c_str() + i, nullptr, 10);
    return true;
  }
  return false;
}

sio::message::ptr UserAgent() {
  const zuv::base::SysInfo info = zuv::base::GetSysInfo();
  // Builds an object with two text members; the sdk entry names its first member "type" where the
  // others use "name".
  auto pair = [](const std::string& a_key, const std::string& a, const std::string& b_key, const std::string& b) {
    sio::message::ptr o = sio::object_message::create();
    o->get_map()[a_key] = sio::string_message::create(a);
    o->get_map()[b_key] = sio::string_message::create(b);
    return o;
  };
  sio::message::ptr agent = sio::object_message::create();
  agent->get_map()["sdk"] = pair("type", info.sdk.first, "version", info.sdk.second);
  agent->get_map()["os"] = pair("name", info.os.first, "version", info.os.second);
  agent->get_map()["runtime"] = pair("name", info.runtime.first, "version", info.runtime.second);
  return agent;
}

}  // namespace

namespace channel_internal {

void ReleaseSioClient(std::shared_ptr<sio::client> client, int delay_ms, const SocketSignalingChannelTiming& timing) {
  if (!client) return;
  // Listeners go first so that closing reports nothing back to a channel that may be on its way
  // out.
  client->clear_con_listeners();
  client->clear_socket_listeners();
  client->close();
  // Runs (or, when the SDK thread takes no work, is dropped) on the SDK
  // thread's side; either way the last reference goes there and the client
  // ends with its I/O thread joined.
  timing.post_delayed(RTC_FROM_HERE_WITH_FUNCTION("ReleaseSioClient"), [client = std::move(client)]() mutable {
    client.reset();
  }, delay_ms);
}

}  // namespace channel_internal

// ---- Free helpers ------------------------------------------------------------------

bool DecodeBase64Strict(const std::string& text, std::string* out) {
  // Returns false for anything but canonical base64. The output may then hold the bytes decoded so
  // far, so callers must look at the result first. Empty text is accepted and gives empty output.
  out->clear();
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  // At most two closing "=" count as padding. One anywhere earlier lies within the body and is
  // refused by the character check.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const size_t body = text.size() - pad;
  for (size_t i = 0; i < body; ++i) {
    if (!IsBase64Char(text[i])) return false;
  }
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int n = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding contributes zero bits, and n counts the real characters: four give three bytes,
      // three give two and two give one.
      v[k] = (i + k < body) ? Base64Value(text[i + k]) : 0;
      if (i + k < body) ++n;
    }
    uint32_t triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>((triple >> 16) & 0xff));
    if (n > 2) out->push_back(static_cast<char>((triple >> 8) & 0xff));
    if (n > 3) out->push_back(static_cast<char>(triple & 0xff));
    // Bits below the last character must be zero in strict form.
    if (n == 2 && (v[1] & 0x0f)) return false;
    // "TWE=" decodes to "Ma" because its last value, 4, has its two low bits clear. "TWF=" ends in
    // 5 and is refused, although a lenient decoder would read the same two bytes from it.
    if (n == 3 && (v[2] & 0x03)) return false;
  }
  return true;
}

namespace {
// Function-local statics are created on first use, so the sink can be set during static
// initialisation of another source file.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
EndToEndJoinResponseSink& Sink() {
  static EndToEndJoinResponseSink sink;
  return sink;
}
}  // namespace

void SetEndToEndJoinResponseSink(EndToEndJoinResponseSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void ForwardJoinResponse(const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats, sio::message::ptr answer) {
  if (!stats) return;
  EndToEndJoinResponseSink sink;
  {
    // The sink is copied under the lock and called after it is released, so a sink may itself call
    // SetEndToEndJoinResponseSink without a deadlock.
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) sink(stats, std::move(answer));
}

// ---- Object ------------------------------------------------------------------------

std::shared_ptr<ConferenceSocketSignalingChannel> ConferenceSocketSignalingChannel::Create(
    std::shared_ptr<ConferenceStatistics> statistics,
    bool downgrade_ssl,
    std::shared_ptr<vela::media::MvxConfig> config,
    SocketSignalingChannelTiming timing) {
  RTC_LOG(LS_INFO) << "ConferenceSocketSignalingChannel::Create, downgrade_ssl:" << downgrade_ssl;
  std::shared_ptr<ConferenceSocketSignalingChannel> channel;
  // The constructor insists on the SDK thread, so it runs through Invoke. If the closure does not
  // run, the caller gets an empty pointer.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Create"), [&] {
    channel.reset(new ConferenceSocketSignalingChannel(std::move(statistics), downgrade_ssl, std::move(config),
                                                       std::move(timing)));
    // self_ is a weak reference that callbacks copy. It can be set no earlier than here, once a
    // shared pointer owns the object.
    channel->self_ = channel;
  });
  return channel;
}

ConferenceSocketSignalingChannel::ConferenceSocketSignalingChannel(std::shared_ptr<ConferenceStatistics> statistics,
                                                                   bool downgrade_ssl,
                                                                   std::shared_ptr<vela::media::MvxConfig> config,
                                                                   SocketSignalingChannelTiming timing)
    : config_(std::move(config)), statistics_(std::move(statistics)), timing_(std::move(timing)) {
  (void)downgrade_ssl;
  // Gaps in the timing are filled with the real clock and the SDK thread's delayed posting; a
  // caller that supplies its own keeps control of time.
  if (!timing_.wall_now_ms) timing_.wall_now_ms = [] { return rtc::TimeUTCMillis(); };
  if (!timing_.post_delayed) {
    timing_.post_delayed = [](const rtc::Location& from, absl::AnyInvocable<void()> task, int delay_ms) {
      SdkThread::PostDelayed(from, std::move(task), delay_ms);
    };
  }
  std::shared_ptr<vela::media::MvxConfig> c = Config();
  const int log_level = c->WithLock([](const vela::media::MvxConfig& m) { return m.kSignalTrialConfig.sio_wspp_log_level; });
  socket_client_ = std::make_unique<sio::client>(false, log_level);
  // Read once: a later change of the configuration does not switch the forwarding in Connect for
  // this channel.
  end_to_end_delay_enabled_ = c->GetEndToEndDelayConfig().enable;
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::ctor");
  retransmit_delays_ms_ = timing_.retransmit_delays_ms;
}

ConferenceSocketSignalingChannel::~ConferenceSocketSignalingChannel() {
  SignalingTrace trace("SignalingChannel::dtor");
  const int release_delay = Config()->GetSwitchValue("socketIOReleaseDelay", false) ? timing_.long_release_delay_ms
                                                                                      : timing_.release_delay_ms;
  // Ownership becomes shared so that the delayed release task can hold the client after this
  // object is gone.
  std::shared_ptr<sio::client> client(std::move(socket_client_));
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("~ConferenceSocketSignalingChannel"), [&] {
    statistics_.reset();
    observers_.clear();
    queued_messages_.clear();
    channel_internal::ReleaseSioClient(std::move(client), release_delay, timing_);
  });
  // Without an SDK thread the client ends here, with its I/O thread.
  if (client) {
    client->clear_con_listeners();
    client->clear_socket_listeners();
    client.reset();
  }
}

std::shared_ptr<vela::media::MvxConfig> ConferenceSocketSignalingChannel::Config() const {
  return config_ ? config_ : vela::media::GetMvxConfig();
}

bool ConferenceSocketSignalingChannel::SocketOpened() const { return socket_client_ && socket_client_->opened(); }

void ConferenceSocketSignalingChannel::RecordConnectionEvent(const std::string& name) {
  if (statistics_) statistics_->RecordConferenceEvent(name);
}

void ConferenceSocketSignalingChannel::SetEndToEndDelayStats(
    const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) {
  end_to_end_delay_stats_ = stats;
}

// ---- Observers ---------------------------------------------------------------------

namespace {
bool SameLive(const std::weak_ptr<ConferenceSocketSignalingChannelObserver>& a,
              const std::weak_ptr<ConferenceSocketSignalingChannelObserver>& b) {
  // Two expired references both lock to null and would compare equal, so the first must be alive
  // to count as a match.
  auto sa = a.lock();
  return sa && sa == b.lock();
}
}  // namespace

void ConferenceSocketSignalingChannel::AddObserver(ObserverRef observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Adding an observer twice has no effect, so it hears each event once.
  for (const ObserverRef& o : observers_) {
    if (SameLive(o, observer)) return;
  }
  observers_.push_back(std::move(observer));
}

void ConferenceSocketSignalingChannel::RemoveObserver(ObserverRef observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [&](const ObserverRef& o) { return SameLive(o, observer); }),
                   observers_.end());
}

void ConferenceSocketSignalingChannel::TriggerOnServerDisconnected(const std::string& reason) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Marked before any callback runs, so a close or failure event that arrives later does not
  // report the same loss again.
  disconnection_reported_ = true;
  // The connection is over: nothing queued can complete any more.
  DropQueuedMessages();
  if (disconnect_complete_) {
    // The callback is taken out of the member before it is called: it runs once, and what it does
    // to the channel finds no disconnect pending.
    SuccessCallback complete = std::move(disconnect_complete_);
    disconnect_complete_ = nullptr;
    complete();
  }
  DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnServerDisconnected(reason); });
}

// ---- Connect -----------------------------------------------------------------------

void ConferenceSocketSignalingChannel::Connect(const std::string& token,
                                               AnswerCallback on_success,
                                               FailureCallback on_failure,
                                               const SignalingLoginOptions& options) {
  (void)options;
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::Connect");
  if (end_to_end_delay_enabled_) {
    // The application gets the answer first, then the delay statistics. The statistics object is
    // the one set at this moment; a later SetEndToEndDelayStats does not affect a Connect under
    // way.
    on_success = [app = std::move(on_success), stats = end_to_end_delay_stats_](sio::message::ptr answer) {
      if (app) app(answer);
      ForwardJoinResponse(stats, answer);
    };
  }
  // Shared by everything that can end this Connect: the time limit, the portal probes, the login
  // acknowledgement and Disconnect.
  auto outcome = std::make_shared<ConnectOutcome>();
  outcome->on_success = WrapPostOnce(VELA_WRAPPED_SUCCESS("SignalingChannel::Connect"), std::move(on_success));
  outcome->on_failure = WrapPostOnce(VELA_WRAPPED_FAILURE("SignalingChannel::Connect"), std::move(on_failure));

  if (!zuv::base::IsBase64String(token)) {
    outcome->Fail(MakeChannelException(3005, "Invalid token."));
    return;
  }
  std::string decoded;
  if (!DecodeBase64Strict(token, &decoded)) {
    outcome->Fail(MakeChannelException(3005, "Invalid token."));
    return;
  }
  // From here on the previous session is forgotten. Raising the generation disarms a refresh timer
  // still pending for the old ticket, whose task compares its own number with the current one.
  reconnection_ticket_.clear();
  relogin_ = false;
  ++ticket_generation_;
  Json::Value json;
  if (!ParseJsonObject(decoded, &json)) {
    RTC_LOG(LS_ERROR) << "Parsing token failed.";
    outcome->Fail(MakeChannelException(3005, "Invalid token."));
    return;
  }
  auto request = std::make_shared<ConnectRequest>();
  request->channel = self_;
  request->token = token;
  // Each member's type is checked before conversion, so one of the wrong type reads as empty or
  // false instead of failing in the JSON library.
  request->token_id = json["tokenId"].isString() ? json["tokenId"].asString() : std::string();
  request->secure = json["secure"].isBool() && json["secure"].asBool();
  request->outcome = outcome;
  if (json["host"].isString()) host_ = json["host"].asString();

  // Remembered so that Disconnect can fail a Connect still waiting, and so that the time limit can
  // tell whether a newer Connect has taken over.
  connect_outcome_ = outcome;
  reconnection_attempts_ = 0;
  disconnection_reported_ = false;
  disconnect_complete_ = nullptr;

  std::vector<std::string> alternates;
  int detect_timeout_ms = 5000;
  bool abort_if_fail = false;
  // With the switch off the alternates stay empty, so the connection goes straight to the token's
  // own host.
  if (Config()->GetSwitchValue("multiple_portal_connectivity_detect_enable", true)) {
    const Json::Value& hosts = json["alternateHosts"];
    if (hosts.isArray()) {
      for (const Json::Value& h : hosts) {
        if (h.isString()) alternates.push_back(h.asString());
      }
    }
    if (json["connectivityDetectTimeout"].isIntegral()) detect_timeout_ms = json["connectivityDetectTimeout"].asInt();
    abort_if_fail = json["abortConnectIfDetectFail"].isBool() && json["abortConnectIfDetectFail"].asBool();
  }
  if (alternates.empty() && host_.empty()) {
    // Nothing to connect to: fail now rather than wait for a connection
    // that cannot be made.
    RTC_LOG(LS_ERROR) << "Token names no portal host.";
    outcome->Fail(MakeChannelException(3005, "Invalid token."));
    return;
  }

  // The whole connection, probing included, has a time limit.
  timing_.post_delayed(
      RTC_FROM_HERE_WITH_FUNCTION("ConnectTimeout"),
      [weak = self_, outcome] {
        auto self = weak.lock();
        // The limit covers the time until the socket opens. Once it has opened, waiting for the
        // login answer is not subject to this timer.
        if (!self || outcome->opened || outcome->Settled()) return;
        RTC_LOG(LS_ERROR) << "Socket.IO did not connect to the portal in time.";
        // A later Connect replaces connect_outcome_; the old timer must then leave the shared
        // socket alone and fail just its own outcome.
        if (self->connect_outcome_ == outcome) self->CloseSocket();
        outcome->Fail(MakeChannelException(3006, "Socket.IO failed to connect."));
      },
      timing_.connect_timeout_ms);

  if (alternates.empty()) {
    ConnectToHost(request, host_);
  } else if (alternates.size() == 1) {
    // A single alternate leaves nothing to choose, so it is used without a probe and in place of
    // the token's host. Two or more are probed against each other.
    ConnectToHost(request, alternates.front());
  } else {
    PickAvailablePortalHost(request, alternates, detect_timeout_ms, abort_if_fail);
  }
}

void ConferenceSocketSignalingChannel::CloseSocket() {
  // Setting the attempts to 0 before closing keeps the client from starting another reconnection.
  // ConnectToHost sets the configured number again for a new connection.
  socket_client_->set_reconnect_attempts(0);
  socket_client_->close();
}

void ConferenceSocketSignalingChannel::ConnectToHost(const std::shared_ptr<ConnectRequest>& request,
                                                     const std::string& host) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (statistics_) statistics_->RecordSocketIoConnect(request->token_id, request->secure, host);
  socket_client_->socket("");
  socket_client_->set_reconnect_attempts(timing_.reconnect_attempts);
  socket_client_->set_reconnect_delay(timing_.reconnect_delay_ms);
  // The client's listeners run on its I/O thread, so each one posts to the SDK thread, which the
  // handlers check for. They hold a weak reference because the channel owns the client: a strong
  // one would keep the channel alive through its own member.
  std::weak_ptr<ConferenceSocketSignalingChannel> weak = self_;
  socket_client_->set_socket_close_listener([weak](const std::string&) {
    RTC_LOG(LS_INFO) << "Socket.IO disconnected.";
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnSocketClosed"), [weak] {
      if (auto self = weak.lock()) self->OnSocketClosed();
    });
  });
  socket_client_->set_fail_listener([weak] {
    RTC_LOG(LS_ERROR) << "Socket.IO connection failed.";
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnSocketFailed"), [weak] {
      if (auto self = weak.lock()) self->OnSocketFailed();
    });
  });
  socket_client_->set_reconnecting_listener([weak] {
    RTC_LOG(LS_INFO) << "Socket.IO reconnecting.";
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnSocketReconnecting"), [weak] {
      if (auto self = weak.lock()) self->OnSocketReconnecting();
    });
  });
  // This fires at every opening, reconnections included, and each time with the same request;
  // OnSocketOpened sorts out which kind it is.
  socket_client_->set_open_listener([weak, request] {
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnSocketOpened"), [weak, request] {
      if (auto self = weak.lock()) self->OnSocketOpened(request);
    });
  });
  // Server events and listeners are in place before connect starts, so an early opening or message
  // is not missed.
  RegisterServerEvents();
  socket_client_->connect("http://" + host);
}

void ConferenceSocketSignalingChannel::OnSocketOpened(const std::shared_ptr<ConnectRequest>& request) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Set by OnSocketReconnecting when a ticket was held. The session is then resumed with the
  // ticket, and the token is not sent again.
  if (relogin_) {
    Relogin();
    return;
  }
  RecordConnectionEvent("socketio_connected");
  // The Connect callbacks travel with the first opening only.
  std::shared_ptr<ConnectOutcome> outcome;
  // A later opening without a ticket logs in with a null outcome, since the application has
  // already had its answer from the first one.
  if (request->outcome && !request->outcome->opened) {
    outcome = request->outcome;
    outcome->opened = true;
  }
  SendLogin(request->token, outcome);
  relogin_ = false;
  reconnection_attempts_ = 0;
  disconnection_reported_ = false;
}

void ConferenceSocketSignalingChannel::SendLogin(const std::string& token,
                                                 const std::shared_ptr<ConnectOutcome>& outcome) {
  sio::message::ptr login = sio::object_message::create();
  auto& m = login->get_map();
  // The token travels as given to Connect (base64).
  m["token"] = sio::string_message::create(token);
  m["userAgent"] = UserAgent();
  m["protocol"] = sio::string_message::create("1.0");
  sio::message::ptr config = sio::object_message::create();
  const bool sub_logic = Config()->WithLock([](const vela::media::MvxConfig& c) { return c.kSignalConfig.subscribe_logic_stream; });
  config->get_map()["subLogicStream"] = sio::bool_message::create(sub_logic);
  m["config"] = config;
  // Kept for the acknowledgement handler as well, which needs it to work out the server's clock
  // offset.
  const int64_t client_send_ntp = timing_.wall_now_ms() + kNtpUnixOffsetMs;
  m["clientSendTime"] = sio::int_message::create(client_send_ntp);

  std::weak_ptr<ConferenceSocketSignalingChannel> weak = self_;
  AckHandler on_ack = [weak, outcome, client_send_ntp](const sio::message::list& ack) {
    RTC_CHECK(sdk_thread::IsCurrent());
    if (auto self = weak.lock()) self->OnLoginAck(outcome, client_send_ntp, ack);
  };
  FailureCallback on_failure = [outcome](ExceptionPtr e) {
    // A login after a reconnection has no outcome, and its failure is then reported to nobody.
    if (outcome) outcome->Fail(std::move(e));
  };
  Emit("login", {login}, std::move(on_ack), std::move(on_failure), false);
}

void ConferenceSocketSignalingChannel::OnLoginAck(const std::shared_ptr<ConnectOutcome>& outcome,
                                                  int64_t client_send_ntp_ms,
                                                  const sio::message::list& ack) {
  // Every refusal passes through here, so the missing outcome of a repeated login is handled in
  // one place.
  auto fail = [&](int32_t type, const char* text) {
    if (outcome) outcome->Fail(MakeChannelException(type, text));
  };
  // A usable acknowledgement is a status text followed by the answer object, as in ["ok", {...}].
  if (ack.size() < 2) {
    RTC_LOG(LS_ERROR) << "Received unknown message while sending token.";
    fail(3003, "Received unknown message from server - CreateLoginAckEventListener");
    return;
  }
  // A status that is not a string becomes empty text and ends as an unknown message further down.
  const std::string status =
      ack[0] && ack[0]->get_flag() == sio::message::flag_string ? ack[0]->get_string() : std::string();
  if (status == "error" || status == "timeout") {
    RTC_LOG(LS_ERROR) << "Server returns " << status << " while joining a conference.";
    fail(3003, "Received error message from server.");
    return;
  }
  if (status != "ok" && status != "success") {
    RTC_LOG(LS_ERROR) << "Received unknown message while sending token.";
    fail(3003, "Received unknown message from server - CreateLoginAckEventListener");
    return;
  }
  const sio::message::ptr& answer = ack[1];
  // Server clock offset from the answer's NTP times, for the ticket's validity.
  if (SioIs(answer, "serverReceivedTime", sio::message::flag_integer) &&
      SioIs(answer, "serverSendTime", sio::message::flag_integer)) {
    const int64_t client_receive = timing_.wall_now_ms() + kNtpUnixOffsetMs;
    // Averaging both directions cancels a delay that is equal each way. With the client sending at
    // 1000, the server receiving at 1500 and sending at 1520, and the client receiving at 1040,
    // the offset is (500 + 480) / 2 = 490 ms: the server is ahead.
    server_time_offset_ms_ = ((SioInt(answer, "serverReceivedTime") - client_send_ntp_ms) +
                              (SioInt(answer, "serverSendTime") - client_receive)) /
                             2;
  }
  // This has to follow the offset calculation, because the ticket's remaining time is measured
  // with server_time_offset_ms_.
  if (SioHas(answer, "reconnectionTicket")) OnReconnectionTicket(SioText(answer, "reconnectionTicket"));
  if (SioHas(answer, "id")) participant_id_ = SioText(answer, "id");
  // Succeeds last, when the ticket and the participant id are already stored for whatever the
  // application does next.
  if (outcome) outcome->Succeed(answer);
}

// ---- Portal choice -----------------------------------------------------------------

void ConferenceSocketSignalingChannel::PickAvailablePortalHost(const std::shared_ptr<ConnectRequest>& request,
                                                               const std::vector<std::string>& hosts,
                                                               int timeout_ms,
                                                               bool abort_if_fail) {
  // Opens a trial connection to every host at once and settles on the first that opens. The trial
  // clients serve for nothing else: the session is then made by socket_client_ in ConnectToHost.
  // If all fail or time runs out, abort_if_fail decides between an error and the token's own host.
  RTC_CHECK(sdk_thread::IsCurrent());
  if (statistics_) statistics_->RecordPortalDetect(hosts, timeout_ms, abort_if_fail);
  // State shared by the listeners and the timer. Pending holds the hosts without a result yet.
  auto context = std::make_shared<ProbeContext>();
  context->pending.insert(hosts.begin(), hosts.end());
  context->start = std::chrono::system_clock::now();
  context->request = request;
  context->abort_if_fail = abort_if_fail;
  context->fallback_host = host_;

  std::weak_ptr<ConferenceSocketSignalingChannel> weak = self_;
  // Copied, so that the probes can still be released after the channel itself is gone.
  const SocketSignalingChannelTiming timing = timing_;
  // Called from the probes' listeners as well as from the timer, hence the post to the SDK thread,
  // where the statistics are used.
  auto record = [weak, context](const std::string& host, const char* result) {
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("PickAvailablePortalHost"), [weak, context, host, result] {
      auto self = weak.lock();
      if (self && self->statistics_) self->statistics_->RecordPortalDetectResult(host, result, context->start);
    });
  };
  // Ends every probe: the choice is made.
  auto stop_probes = [context, timing] {
    // The context owns the probes, and their listeners own the context. Moving the probes out and
    // clearing their listeners on release breaks that cycle, so whoever makes the choice must call
    // this.
    std::vector<std::shared_ptr<sio::client>> probes = std::move(context->probes);
    context->probes.clear();
    for (auto& p : probes) channel_internal::ReleaseSioClient(std::move(p), timing.probe_release_delay_ms, timing);
  };
  auto all_failed = [context] {
    auto self = context->request->channel.lock();
    // Without the abort flag a failed detection is not an error: the token's own host gets its
    // chance, and that connection reports the outcome.
    if (!context->abort_if_fail) {
      if (self) self->ConnectToHost(context->request, context->fallback_host);
      return;
    }
    if (context->request->outcome) {
      context->request->outcome->Fail(MakeChannelException(3009, "Socket.IO failed to connect any alternate host"));
    }
  };

  const int log_level = Config()->WithLock([](const vela::media::MvxConfig& m) { return m.kSignalTrialConfig.sio_wspp_log_level; });
  for (const std::string& host : hosts) {
    auto probe = std::make_shared<sio::client>(false, log_level);
    // A listener that held its own probe strongly would keep the probe alive for good.
    std::weak_ptr<sio::client> weak_probe = probe;
    probe->set_open_listener([host, record, context, weak_probe, weak, stop_probes] {
      RTC_LOG(LS_INFO) << "PickAvailablePortalHost, host:" << host << " connect success";
      record(host, "success");
      SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("PickAvailablePortalHost"),
                      [host, context, weak_probe, weak, stop_probes] {
                        context->pending.erase(host);
                        // Several hosts may open, and the timer may fire as well; the one that
                        // gets true from TryPick makes the choice.
                        if (context->TryPick()) {
                          RTC_LOG(LS_INFO) << "PickAvailablePortalHost, host:" << host << " has picked";
                          // Posted instead of called, so the probes are stopped before the real
                          // connection begins.
                          SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("PickAvailablePortalHost"), [weak, context, host] {
                            if (auto self = weak.lock()) self->ConnectToHost(context->request, host);
                          });
                          stop_probes();
                        }
                        // An opened probe has done its work and is closed whether or not its host
                        // was picked.
                        if (auto p = weak_probe.lock()) p->close();
                      });
    });
    probe->set_fail_listener([host, record, context, all_failed, stop_probes] {
      RTC_LOG(LS_INFO) << "PickAvailablePortalHost, host:" << host << " connect fail";
      record(host, "failure");
      SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("PickAvailablePortalHost"), [host, context, all_failed, stop_probes] {
        context->pending.erase(host);
        // One failure decides nothing while other hosts are still open. The last host to leave the
        // set goes on to the choice, which TryPick refuses if another host opened earlier.
        if (!context->pending.empty()) return;
        if (context->TryPick()) {
          RTC_LOG(LS_INFO) << "PickAvailablePortalHost, all alternate host connect fail";
          stop_probes();
          SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("PickAvailablePortalHost"), all_failed);
        }
      });
    });
    probe->set_close_listener([host](sio::client::close_reason) {
      RTC_LOG(LS_INFO) << "PickAvailablePortalHost, host:" << host << " disconnected";
    });
    // A probe gives up after one failed attempt.
    probe->set_reconnect_attempts(0);
    // The context must hold the probe before the loop moves on, since the local pointer ends with
    // each pass.
    context->probes.push_back(probe);
    probe->connect("http://" + host);
  }
  timing_.post_delayed(
      RTC_FROM_HERE_WITH_FUNCTION("PickAvailablePortalHost"),
      [context, record, all_failed, stop_probes] {
        // Hosts still in the set are recorded as timed out even if another was picked earlier:
        // stopping a probe clears its listeners, so its host never leaves the set.
        for (const std::string& host : context->pending) record(host, "timeout");
        if (context->TryPick()) {
          RTC_LOG(LS_INFO) << "PickAvailablePortalHost, timeout";
          stop_probes();
          SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("PickAvailablePortalHost"), all_failed);
        }
      },
      timeout_ms);
}

// ---- Connection state --------------------------------------------------------------

void ConferenceSocketSignalingChannel::OnSocketReconnecting() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (reconnection_ticket_.empty()) {
    // The next opening logs in afresh: what was in flight cannot complete.
    DropQueuedMessages();
    return;
  }
  // The handlers for a closed and a failed socket treat a count above 9 as final. Disconnect and a
  // refused relogin write 10 directly to get the same effect.
  ++reconnection_attempts_;
  relogin_ = true;
  RecordConnectionEvent("socketio_reconnecting");
}

void ConferenceSocketSignalingChannel::OnSocketClosed() {
  RTC_CHECK(sdk_thread::IsCurrent());
  // A Disconnect is waiting for this close, so it completes here and the observers hear
  // "signal_disconnected", whatever the attempt count.
  if (disconnect_complete_) {
    TriggerOnServerDisconnected("signal_disconnected");
    return;
  }
  if (reconnection_attempts_ > 9) {
    if (!disconnection_reported_) TriggerOnServerDisconnected("signal_error");
    return;
  }
  // With a ticket the queued messages are kept, because a successful relogin sends them on through
  // DrainQueuedMessages.
  if (reconnection_ticket_.empty()) DropQueuedMessages();
  RecordConnectionEvent("socketio_disconnected");
}

void ConferenceSocketSignalingChannel::OnSocketFailed() {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Unlike a mere close, a failure drops the queue even when a ticket is held.
  DropQueuedMessages();
  if (reconnection_attempts_ > 9) {
    if (!disconnection_reported_) TriggerOnServerDisconnected("signal_error");
    return;
  }
  RecordConnectionEvent("socketio_error");
}

// ---- Reconnection ticket -----------------------------------------------------------

void ConferenceSocketSignalingChannel::OnReconnectionTicket(const std::string& ticket) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_LOG(LS_VERBOSE) << "On reconnection ticket: " << kMasked;
  // Stored before parsing: a ticket that cannot be read here can still be sent back to the server
  // in a relogin, and merely gets no refresh timer.
  reconnection_ticket_ = ticket;
  // Raised at once, so the timer of the previous ticket is void even if this one turns out to be
  // unreadable.
  const uint64_t generation = ++ticket_generation_;
  std::string decoded;
  Json::Value json;
  if (!DecodeBase64Strict(ticket, &decoded) || !ParseJsonObject(decoded, &json)) {
    RTC_LOG(LS_WARNING) << "Cannot parse reconnection ticket.";
    return;
  }
  int64_t not_after = 0;
  if (!ReadNotAfter(json, &not_after)) return;
  // Validity on the server's clock: local wall clock plus the measured offset.
  const int64_t remaining = not_after - (timing_.wall_now_ms() + server_time_offset_ms_);
  int64_t delay;
  if (remaining <= 0) {
    // An expired ticket is refreshed after a set delay instead of at once, so a server that keeps
    // sending expired ones, or a wrong clock offset, does not cause a tight loop of requests.
    delay = timing_.expired_ticket_refresh_delay_ms;
    RTC_LOG(LS_WARNING) << "Reconnection ticket expiration time is earlier than now.";
  } else {
    // Refreshes ahead of expiry by a fifth of the remaining time, up to the configured maximum.
    // With 100000 ms left the fifth is 20000, so the refresh comes after 80000 ms, or later if the
    // maximum margin is smaller. The cap at INT_MAX keeps the cast to int below from overflowing.
    const int64_t margin = std::min<int64_t>(remaining / 5, timing_.max_ticket_refresh_margin_ms);
    delay = std::min<int64_t>(remaining - margin, INT_MAX);
  }
  RTC_LOG(LS_VERBOSE) << "Reconnection ticket will expire in: " << std::max<int64_t>(remaining, 0) / 1000
                      << "seconds";
  timing_.post_delayed(
      RTC_FROM_HERE_WITH_FUNCTION("OnReconnectionTicket"),
      [weak = self_, generation] {
        auto self = weak.lock();
        // Only the newest ticket's chain refreshes.
        if (self && self->ticket_generation_ == generation) self->RefreshReconnectionTicket();
      },
      static_cast<int>(delay));
}

void ConferenceSocketSignalingChannel::RefreshReconnectionTicket() {
  RTC_CHECK(sdk_thread::IsCurrent());
  DirectEmit("refreshReconnectionTicket", nullptr, false, true,
             [](ConferenceSocketSignalingChannel& self, const sio::message::list& ack) {
               if (ack.size() != 2) {
                 RTC_LOG(LS_WARNING) << "Wired ack for refreshing reconnection ticket.";
                 return;
               }
               // Anything but a string reads as empty text, so an odd acknowledgement ends as a
               // failed refresh.
               auto text = [](const sio::message::ptr& m) {
                 return m && m->get_flag() == sio::message::flag_string ? m->get_string() : std::string();
               };
               const std::string status = text(ack[0]);
               if (status == "success" || status == "ok") {
                 // Stores the new ticket and starts the timer for the next refresh, which keeps
                 // the chain going.
                 self.OnReconnectionTicket(text(ack[1]));
               } else {
                 RTC_LOG(LS_WARNING) << "Refresh reconnection ticket failed. Error: " << text(ack[1]);
               }
             });
}

void ConferenceSocketSignalingChannel::Relogin() {
  RTC_CHECK(sdk_thread::IsCurrent());
  RecordConnectionEvent("relogin");
  DirectEmit("relogin", sio::string_message::create(reconnection_ticket_), true, true,
             [](ConferenceSocketSignalingChannel& self, const sio::message::list& ack) { self.OnReloginAck(ack); });
}

void ConferenceSocketSignalingChannel::OnReloginAck(const sio::message::list& ack) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto failed = [this] {
    // The count is raised before closing, so the close event that follows is taken as final and
    // reported to the observers as "signal_error" instead of as a passing loss.
    reconnection_attempts_ = 10;
    RecordConnectionEvent("relogin_failure");
    CloseSocket();
  };
  if (ack.size() < 2) {
    RTC_LOG(LS_WARNING) << "Received unknown message while reconnection ticket.";
    failed();
    return;
  }
  const std::string status =
      ack[0] && ack[0]->get_flag() == sio::message::flag_string ? ack[0]->get_string() : std::string();
  if (status != "ok" && status != "success") {
    RTC_LOG(LS_WARNING) << "Server returns " << status << " when relogin. Maybe an invalid reconnection ticket.";
    failed();
    return;
  }
  // A new ticket is optional here; without one the current ticket and its refresh timer stay in
  // force.
  if (ack[1] && ack[1]->get_flag() == sio::message::flag_string) OnReconnectionTicket(ack[1]->get_string());
  RTC_LOG(LS_VERBOSE) << "Reconnection success";
  // Back in the conference: the next loss starts a fresh count.
  reconnection_attempts_ = 0;
  RecordConnectionEvent("relogin_success");
  // Comes last, when the server has accepted the session again and messages held back during the
  // loss can be answered.
  DrainQueuedMessages();
}

// ---- Disconnect --------------------------------------------------------------------

void ConferenceSocketSignalingChannel::Disconnect(SuccessCallback on_success, FailureCallback on_failure) {
  // Takes one of three ways. Without a connection it fails; during a reconnection it closes and
  // reports by itself; on an open socket it sends a logout and closes on the acknowledgement or
  // after a time limit.
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::Disconnect");
  // The completion runs on the SDK thread from the close handling, right
  // before the observers hear of the disconnection.
  SuccessCallback success = std::move(on_success);
  FailureCallback failure = WrapPostOnce(VELA_WRAPPED_FAILURE("SignalingChannel::Disconnect"), std::move(on_failure));
  const bool opened = socket_client_->opened();
  // A Connect still waiting for its outcome ends here.
  if (connect_outcome_ && !connect_outcome_->Settled() && !opened) {
    connect_outcome_->Fail(MakeChannelException(3006, "Socket.IO is not connected."));
  }
  // An attempt count of 0 means that no reconnection is under way, so there is no session to end.
  if (!opened && reconnection_attempts_ == 0) {
    failure(MakeChannelException(3006, "Socket.IO is not connected."));
    // Nothing more will be reported for this disconnection; stop any
    // connection attempt still running.
    reconnection_attempts_ = 10;
    disconnection_reported_ = true;
    DropQueuedMessages();
    CloseSocket();
    return;
  }
  reconnection_attempts_ = 10;
  // A set callback also marks a disconnect in progress, so an empty one from the caller is
  // replaced by one that does nothing.
  disconnect_complete_ = success ? std::move(success) : SuccessCallback([] {});
  // Ties the time limit below to this call: the timer of an earlier Disconnect must not cut short
  // a later one.
  const uint64_t generation = ++disconnect_generation_;
  if (!opened) {
    // Reconnecting: close now and report without waiting for a close event
    // that may never come.
    CloseSocket();
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("Disconnect"), [weak = self_] {
      auto self = weak.lock();
      // Checked again because a close event may have arrived first and completed the disconnect.
      if (self && self->disconnect_complete_) self->TriggerOnServerDisconnected("signal_disconnected");
    });
    return;
  }
  DirectEmit("logout", nullptr, false, false,
             [](ConferenceSocketSignalingChannel& self, const sio::message::list&) { self.OnLogoutAck(); });
  // The logout acknowledgement is awaited for a bounded time only.
  timing_.post_delayed(
      RTC_FROM_HERE_WITH_FUNCTION("Disconnect"),
      [weak = self_, generation] {
        auto self = weak.lock();
        // Nothing to do if the channel is gone, a newer Disconnect has begun, or the close event
        // has already completed this one.
        if (!self || self->disconnect_generation_ != generation || !self->disconnect_complete_) return;
        RTC_LOG(LS_WARNING) << "Logout not acknowledged in time; closing the connection.";
        self->DropQueuedMessages();
        self->CloseSocket();
        if (self->disconnect_complete_) self->TriggerOnServerDisconnected("signal_disconnected");
      },
      timing_.logout_ack_timeout_ms);
}

void ConferenceSocketSignalingChannel::OnLogoutAck() {
  // Does not report the end itself: closing the socket brings the close event, and OnSocketClosed
  // then runs the completion and tells the observers.
  DropQueuedMessages();
  CloseSocket();
}

}  // namespace zuv::conference
