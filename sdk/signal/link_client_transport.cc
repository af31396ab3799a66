#include "sdk/signal/link_client_transport.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/proxy_post.h"
#include "sdk/signal/protobuf_message_helper.h"
#include "sdk/signal/signal_uri.h"

namespace zuv::signal {

std::string LinkDisconnectReasonText(int32_t reason) {
  switch (reason) {
    case mvx::kLinkReliableBroken: return "reliable broken";
    case mvx::kLinkChannelBindFailed: return "channel bind failed";
    case mvx::kLinkAuthFailed: return "auth failed";
    default: return std::string();
  }
}

std::shared_ptr<LinkClientTransport> LinkClientTransport::Create(
    int32_t kind, const std::shared_ptr<vela::media::MvxConfig>& config,
    const std::shared_ptr<mvx::LinkClient>& link_client, uint32_t index) {
  return std::shared_ptr<LinkClientTransport>(new LinkClientTransport(kind, config, link_client, index));
}

LinkClientTransport::LinkClientTransport(int32_t kind, const std::shared_ptr<vela::media::MvxConfig>& config,
                                         const std::shared_ptr<mvx::LinkClient>& link_client, uint32_t index)
    : config_(config),
      link_client_(link_client),
      kind_(kind),
      transport_id_((kind == kTransportQuic ? "quic-" : "ws-") + std::to_string(index)) {
  thread_ = rtc::MessageThread::Current();
  RTC_CHECK(thread_) << "a link-client transport is created on a message thread";
  thread_proxy_ = std::make_shared<zuv::base::ThreadProxy>(RTC_FROM_HERE, thread_);
  callback_token_ = std::make_shared<bool>(true);
  token_weak_ = callback_token_;
}

LinkClientTransport::~LinkClientTransport() {
  VELA_LOG(INFO) << "LinkClientTransport::~dtor, transport id: " << transport_id_ << ", status: " << status_.load();
  if (channel_) channel_->SetListener(nullptr);
  if (thread_->IsCurrent())
    CleanUp();
  else
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { CleanUp(); });
}

void LinkClientTransport::CleanUp() {
  if (status_ != kDisconnected && status_ != kDisconnecting) Disconnect();
  if (channel_) channel_->UnregisterAllEvents();
  listeners_.clear();
  sending_contexts_.clear();
}

std::shared_ptr<vela::media::MvxConfig> LinkClientTransport::Config() const {
  return config_ ? config_ : vela::media::GetMvxConfig();
}

std::string LinkClientTransport::GetTransportId() {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  return transport_id_;
}

std::string LinkClientTransport::GetUri() {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  return uri_;
}

const TransportInfo& LinkClientTransport::GetTransportInfo() {
  info_.status = status_.load();
  return info_;
}

void LinkClientTransport::AddListener(std::weak_ptr<SignalTransportListener> listener) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  AddTransportListener(listeners_, std::move(listener));
}

void LinkClientTransport::RemoveListener(std::weak_ptr<SignalTransportListener> listener) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  RemoveTransportListener(listeners_, listener);
}

int32_t LinkClientTransport::Connect(const std::string& uri, const NetInterfaceInfo& net,
                                     ConnectedCallback on_connected, FailedCallback on_failed) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  if (channel_) {
    VELA_LOG(INFO) << "Uri " << uri << "has already been connected";
    return 0;
  }
  uri_ = uri;
  info_.net_interface = net;
  std::weak_ptr<zuv::base::ThreadProxy> proxy = thread_proxy_;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    on_connected_ = [proxy, cb = std::move(on_connected)] {
      zuv::base::PostHoldingProxy(proxy, RTC_FROM_HERE, [cb] {
        if (cb) cb();
      });
    };
    auto failed = std::make_shared<FailedCallback>(std::move(on_failed));
    on_failed_ = [proxy, failed](ExceptionPtr e) {
      auto shared_e = std::shared_ptr<zuv::base::Exception>(e.release());
      zuv::base::PostHoldingProxy(proxy, RTC_FROM_HERE, [failed, shared_e] {
        if (*failed) (*failed)(std::make_unique<zuv::base::Exception>(*shared_e));
      });
    };
  }

  std::string host;
  uint16_t port = 0;
  bool is_ipv6 = false;
  ParseUri(uri, &host, &port, &is_ipv6);
  mvx::SignalChannelOptions options;
  options.connection_type = kind_ == kTransportQuic ? mvx::kSignalConnectionQuic : mvx::kSignalConnectionWebSocket;
  options.address = host;
  options.is_ipv6 = is_ipv6;
  options.port = port;
  options.migrating = migrating_;
  options.transport_option = transport_option_;
  channel_ = link_client_ ? link_client_->CreateSignalChannel(options) : nullptr;
  VELA_LOG(INFO) << "transport is connecting, uri=" << uri << ", transport id:" << transport_id_
                 << ", address : " << host << ", port : " << port << ", is_ipv6 : " << (is_ipv6 ? 1 : 0);
  if (!channel_) {
    VELA_LOG(ERROR) << "rpc service init failed, ret: " << -1;
    status_ = kDisconnected;
    std::function<void(ExceptionPtr)> failed;
    {
      std::lock_guard<std::mutex> lock(callbacks_mutex_);
      failed = std::move(on_failed_);
      on_failed_ = nullptr;
    }
    if (failed) failed(MakeException(3009, "rpc service init failed"));
    return -1;
  }
  channel_->SetListener(this);
  for (const auto& [event, handler] : event_handlers_) channel_->RegisterEvent(event, MakeReceiveClosure(event));

  const int32_t r = channel_->Init();
  if (r != 0) {
    VELA_LOG(ERROR) << "rpc service init failed, ret: " << r;
    status_ = kDisconnected;
    std::function<void(ExceptionPtr)> failed;
    {
      std::lock_guard<std::mutex> lock(callbacks_mutex_);
      failed = std::move(on_failed_);
      on_failed_ = nullptr;
    }
    if (failed) failed(MakeException(3009, "rpc service init failed"));
    return -1;
  }
  status_ = kConnecting;
  info_.connect_ms = rtc::TimeMillis();
  return 0;
}

void LinkClientTransport::OnConnected() {
  if (!token_weak_.lock()) {
    VELA_LOG(ERROR) << "SioOpenListener: callback is disabled";
    return;
  }
  std::weak_ptr<LinkClientTransport> weak = weak_from_this();
  if (weak.expired()) return;
  std::function<void()> connected;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    connected = std::move(on_connected_);
    on_connected_ = nullptr;
  }
  zuv::base::PostHoldingProxy(thread_proxy_, RTC_FROM_HERE, [weak, connected] {
    auto self = weak.lock();
    if (!self) return;
    self->status_ = kConnected;
    self->info_.connected_ms = rtc::TimeMillis();
    VELA_LOG(INFO) << "transport connect success! uri: " << self->uri_ << ", transport id:" << self->transport_id_
                   << ", elapse:" << (self->info_.connected_ms - self->info_.connect_ms);
    if (connected) connected();
  });
}

void LinkClientTransport::OnDisConnect(int32_t reason) {
  if (!token_weak_.lock()) {
    VELA_LOG(ERROR) << "OnDisConnect transport id:" << transport_id_ << ", callback is disabled";
    return;
  }
  std::weak_ptr<LinkClientTransport> weak = weak_from_this();
  if (weak.expired()) return;
  std::function<void(ExceptionPtr)> failed;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    failed = std::move(on_failed_);
    on_failed_ = nullptr;
  }
  const std::string id = transport_id_;
  zuv::base::PostHoldingProxy(thread_proxy_, RTC_FROM_HERE, [weak, failed, reason, id] {
    auto self = weak.lock();
    if (!self || self->status_ == kDisconnected) return;
    const int32_t status = self->status_;
    VELA_LOG(INFO) << "transport " << id << " is disconnected, uri: " << self->uri_ << ", reason: " << reason
                   << ", last status is: " << status;
    self->status_ = kDisconnected;
    if (status == kConnected || status == kDisconnecting) {
      const std::string text = LinkDisconnectReasonText(reason);
      auto listeners = self->listeners_;
      for (const auto& l : listeners)
        if (auto locked = l.lock()) locked->OnDisconnected(id, "disconnect", text);
    } else if (status == kConnecting) {
      if (failed) failed(MakeException(3009, "linkclient connect failed"));
    }
  });
}

void LinkClientTransport::OnKeepaliveAnswered() {
  if (!token_weak_.lock()) return;
  std::weak_ptr<LinkClientTransport> weak = weak_from_this();
  if (weak.expired()) return;
  zuv::base::PostHoldingProxy(thread_proxy_, RTC_FROM_HERE, [weak] {
    auto self = weak.lock();
    if (self && self->status_ == kConnected) self->info_.last_keepalive_ms = rtc::TimeMillis();
  });
}

int32_t LinkClientTransport::Send(const SignalMessage& message, SignalAckCallback ack) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  if (!channel_) {
    VELA_LOG(ERROR) << "transport id:" << transport_id_ << ", Failed to send event(" << message.event
                    << "), empty rpc service";
    return -1;
  }
  if (status_ != kConnected) {
    VELA_LOG(ERROR) << "transport id:" << transport_id_ << ", Failed to send event(" << message.event
                    << "), status : " << status_.load();
    return -1;
  }
  for (const auto& c : sending_contexts_) {
    if (c->tid == message.tid) {
      VELA_LOG(INFO) << "transport id:" << transport_id_ << ", send(" << message.event
                     << ") is abort, because it's already in sending context, tid:" << message.tid;
      return 0;
    }
  }
  info_.last_send_ms = rtc::TimeMillis();
  auto envelope = BuildEnvelope(message.tid, message.args);
  VELA_LOG(INFO) << "transport id:" << transport_id_ << ", send(" << message.event << "), tid:" << message.tid
                 << ", " << RenderArgs(message.event, envelope);

  std::weak_ptr<LinkClientTransport> weak = weak_from_this();
  const std::string id = transport_id_;
  auto listeners = listeners_;
  const std::string tid = message.tid;
  const std::string event = message.event;
  SignalAckCallback completion = ThreadBoundAckCallback(
      RTC_FROM_HERE, thread_proxy_, [weak, ack, listeners, id](const SignalMessage& answer) {
        if (auto self = weak.lock()) {
          self->info_.last_recv_ack_ms = rtc::TimeMillis();
          self->RemoveSendingContexts(answer.tid);
        } else {
          VELA_LOG(WARNING) << "transport : " << id << " has already been disconnected.";
        }
        if (ack) ack(answer);
        for (const auto& l : listeners)
          if (auto locked = l.lock()) locked->OnReceiveAckOrEvent(id, answer.tid, answer.event);
      });
  sending_contexts_.push_back(std::make_shared<SendingContext>(SendingContext{tid, event, message.args, ack}));

  const std::string payload = EncodeRequest(event, envelope);
  std::weak_ptr<bool> token = token_weak_;
  const int64_t start = rtc::TimeMillis();
  const int32_t r = channel_->Emit(
      event, payload, [token, weak, id, tid, event, completion, start](const std::string& method, const std::string& body) {
        if (!token.lock()) {
          VELA_LOG(ERROR) << "transport id:" << id << ", EmitAck: callback is disabled";
          return;
        }
        if (weak.expired()) return;
        auto list = DecodeAck(method.empty() ? event : method, body);
        VELA_LOG(INFO) << "transport id:" << id << ", ack(" << event << "), tid:" << tid
                       << ", elapse:" << (rtc::TimeMillis() - start) << ", " << RenderArgs(event, list, true);
        completion(SignalMessage{tid, event, list});
      });
  if (r != 0) {
    VELA_LOG(INFO) << "transport id: " << transport_id_ << ", send msg error: " << r;
    // The request never left: its tid may be sent again.
    RemoveSendingContexts(tid);
    if (ack) ack(MakeLocalErrorAck(tid, event, "link server error"));
    return r;
  }
  return 0;
}

void LinkClientTransport::RemoveSendingContexts(const std::string& tid) {
  std::erase_if(sending_contexts_, [&](const std::shared_ptr<SendingContext>& c) { return c->tid == tid; });
}

mvx::SignalChannel::EventHandler LinkClientTransport::MakeReceiveClosure(const std::string& event) {
  std::weak_ptr<LinkClientTransport> weak = weak_from_this();
  std::weak_ptr<bool> token = token_weak_;
  std::weak_ptr<zuv::base::ThreadProxy> proxy = thread_proxy_;
  const std::string id = transport_id_;
  return [weak, token, proxy, id, event](const std::shared_ptr<mvx::IEvent>& request) {
    if (weak.expired()) return;
    auto message = DecodeNotification(event, request->GetPayload());
    const std::string tid = EventTid(message);
    if (request->NeedResponse()) {
      if (tid.empty()) VELA_LOG(ERROR) << "parse event(" << event << ") error, need ack without tid.";
      request->SetResponse(EncodeRequest(event, MakeEventAck(tid)));
    }
    if (!token.lock()) {
      VELA_LOG(ERROR) << "transport id:" << id << ", receive(" << event << "), tid:" << tid << ", callback is disabled";
      return;
    }
    zuv::base::PostHoldingProxy(proxy, RTC_FROM_HERE, [weak, id, event, tid, message] {
      auto self = weak.lock();
      if (!self) return;
      VELA_LOG(INFO) << "transport id:" << id << ", receive(" << event << "), tid:" << tid << ", msg : "
                     << RenderMessage(message);
      self->info_.last_recv_notification_ms = rtc::TimeMillis();
      auto it = self->event_handlers_.find(event);
      if (it != self->event_handlers_.end() && it->second) it->second(SignalMessage{tid, event, {message}});
      auto listeners = self->listeners_;
      for (const auto& l : listeners)
        if (auto locked = l.lock()) locked->OnReceiveAckOrEvent(id, tid, event);
    });
  };
}

int32_t LinkClientTransport::Disconnect() {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  if (status_ == kDisconnected || status_ == kDisconnecting) return 0;
  status_ = kDisconnecting;
  VELA_LOG(INFO) << "transport is disconnecting, uri: " << uri_ << ", transport id:" << transport_id_;
  if (channel_) channel_->Disconnect();
  return 0;
}

void LinkClientTransport::RegistReceivedEvent(const std::string& event, SignalEventHandler handler) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  event_handlers_[event] = std::move(handler);
}

void LinkClientTransport::DisableEventCallback() {
  VELA_LOG(WARNING) << "transport id:" << transport_id_ << ", disable event callback";
  callback_token_.reset();
}

int32_t LinkClientTransport::Stop() {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  VELA_LOG(INFO) << "Stop linkclient transport: " << transport_id_;
  if (status_ == kDisconnected) return 0;
  if (status_ == kDisconnecting &&
      !Config()->Snapshot(&vela::media::MvxConfig::kSignalTrialConfig).support_signaling_migration)
    return 0;
  if (channel_) {
    channel_->SetListener(nullptr);
    channel_->UnregisterAllEvents();
  }
  Disconnect();
  return 0;
}

}  // namespace zuv::signal
