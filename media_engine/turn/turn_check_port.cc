/*
 * Pings a set of STUN servers over one UDP socket, then signals the first answer and the point
 * where the whole set has failed. StartPing sends to literal addresses directly and takes host
 * names through ResolveAndSend; both paths meet in SendBinding, which hands a BindingRequest to
 * the request manager. Incoming packets find their request through pending_, and its handlers
 * record the result and queue the next ping. Init must have succeeded before a request can be
 * built, so ports are made through Create.
 */
#include "media_engine/turn/turn_check_port.h"

#include <algorithm>
#include <sstream>

#include "api/transport/stun.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/byte_buffer.h"
#include "rtc_base/time_utils.h"

namespace vela::media {

// One Binding request to one server; `server` is the address as given (it may
// hold a host name), `destination` the resolved one the packet goes to.
class TurnCheckPort::BindingRequest : public cricket::StunRequest {
 public:
  // Retransmissions reuse this request and its transaction id, so an answer to an earlier or a
  // later copy finds the same entry. The manager must already exist, as the base constructor takes
  // a reference to it.
  BindingRequest(TurnCheckPort* port, const rtc::SocketAddress& server, const rtc::SocketAddress& destination)
      : cricket::StunRequest(*port->requests_, std::make_unique<cricket::StunMessage>(cricket::STUN_BINDING_REQUEST)),
        port_(port),
        server_(server),
        destination_(destination) {
    port_->pending_[id()] = this;
  }
  // Runs when the manager drops the request, whether answered, timed out or torn down with the
  // port, so pending_ keeps no pointer to a deleted request.
  ~BindingRequest() override { port_->pending_.erase(id()); }

  const rtc::SocketAddress& destination() const { return destination_; }

  // An answer to this request: handled, then the request is dropped.
  void Answer(cricket::StunMessage* response) {
    if (response->type() == cricket::GetStunSuccessResponseType(cricket::STUN_BINDING_REQUEST)) {
      OnResponse(response);
    } else {
      OnErrorResponse(response);
    }
  }

 protected:
  void OnResponse(cricket::StunMessage* response) override {
    const cricket::StunAddressAttribute* mapped = response->GetAddress(cricket::STUN_ATTR_XOR_MAPPED_ADDRESS);
    // Servers that send no XOR form are still understood. With neither attribute the answer counts
    // as a success and an empty address is logged.
    if (mapped == nullptr) mapped = response->GetAddress(cricket::STUN_ATTR_MAPPED_ADDRESS);
    const rtc::SocketAddress reflected = mapped ? mapped->GetAddress() : rtc::SocketAddress();
    port_->OnBindingSuccess(Elapsed(), server_, reflected);
    port_->SendBinding(server_, port_->keepalive_ms_);
  }
  void OnErrorResponse(cricket::StunMessage*) override {
    port_->OnBindingFailed(server_);
    port_->SendBinding(server_, port_->keepalive_ms_);
  }
  // Unlike an answer or a refusal, a time-out queues no further ping: a server silent through the
  // whole schedule is not asked again.
  void OnTimeout() override { port_->OnBindingFailed(server_); }
  void OnSent() override {
    cricket::StunRequest::OnSent();
    ++sends_;
  }
  // The engine's doubling from the first delay up to 32 times it.
  int resend_delay() override {
    if (sends_ == 0) return 0;
    const int64_t first = port_->timing_.resend_delay_ms;
    // With 250 ms the delays are 250, 500, 1000, 2000 and 4000, then 8000 from the sixth send on,
    // because the shift stops at 5. That is 7750 plus four times 8000, or 39750 ms until the
    // time-out.
    return static_cast<int>(std::min(first << std::min(sends_ - 1, 5), first * 32));
  }

 private:
  TurnCheckPort* const port_;
  const rtc::SocketAddress server_;
  const rtc::SocketAddress destination_;
  int sends_ = 0;
};

std::unique_ptr<TurnCheckPort> TurnCheckPort::Create(rtc::Thread* network_thread, rtc::PacketSocketFactory* factory,
                                                     const rtc::Network* network,
                                                     const cricket::ServerAddresses& servers, int keepalive_ms,
                                                     MvxConfig* config, Timing timing) {
  if (network_thread == nullptr || factory == nullptr || network == nullptr) return nullptr;
  // Only a negative keep-alive takes the default; 0 is kept and makes SendBinding repeat without a
  // delay.
  std::unique_ptr<TurnCheckPort> port(new TurnCheckPort(network_thread, factory, network, servers,
                                                        keepalive_ms < 0 ? kDefaultKeepAliveMs : keepalive_ms,
                                                        config, timing));
  if (!port->Init()) return nullptr;
  return port;
}

TurnCheckPort::TurnCheckPort(rtc::Thread* network_thread, rtc::PacketSocketFactory* factory,
                             const rtc::Network* network, const cricket::ServerAddresses& servers, int keepalive_ms,
                             MvxConfig* config, Timing timing)
    : network_thread_(network_thread),
      factory_(factory),
      network_(network),
      servers_(servers),
      keepalive_ms_(keepalive_ms),
      config_(config),
      timing_(timing) {
  VELA_LOG(INFO) << this << ": TurnCheckPort, ctor";
}

// Receivers are disconnected first, so teardown cannot call them. Requests erase themselves from
// pending_ when deleted and must go while that map exists; left to member destruction, pending_
// would be gone before requests_. Clearing the resolvers drops callbacks that hold a raw pointer
// to this port.
TurnCheckPort::~TurnCheckPort() {
  VELA_LOG(INFO) << this << ": TurnCheckPort, dtor";
  succeeded_servers_.clear();
  failed_servers_.clear();
  SignalFirstPingSuccessed.disconnect_all();
  SignalAllPingsFailed.disconnect_all();
  // Pending requests first: they refer to the socket through this port.
  requests_.reset();
  resolvers_.clear();
  socket_.reset();
}

bool TurnCheckPort::Init() {
  RTC_DCHECK_RUN_ON(network_thread_);
  socket_.reset(factory_->CreateUdpSocket(rtc::SocketAddress(network_->GetBestIP(), 0), 0, 0));
  if (!socket_) {
    VELA_LOG(ERROR) << this << ": TurnCheckPort, cannot create a socket on " << network_->GetBestIP().ToString();
    return false;
  }
  socket_->SignalReadPacket.connect(this, &TurnCheckPort::OnReadPacket);
  requests_ = std::make_unique<cricket::StunRequestManager>(
      network_thread_,
      [this](const void* data, size_t size, cricket::StunRequest* request) { SendPacket(data, size, request); });
  return true;
}

std::string TurnCheckPort::ToString() const {
  std::ostringstream out;
  out << "Port[" << this << "::1:stun:" << network_->ToString() << ":"
      << (socket_ ? socket_->GetLocalAddress().ToSensitiveString() : std::string("-")) << "]";
  return out.str();
}

rtc::SocketAddress TurnCheckPort::local_address() const {
  return socket_ ? socket_->GetLocalAddress() : rtc::SocketAddress();
}

void TurnCheckPort::StartPing() {
  RTC_DCHECK_RUN_ON(network_thread_);
  if (start_time_ms_ == 0) start_time_ms_ = rtc::TimeMillis();
  if (servers_.empty()) {
    // Nothing could ever answer: report now rather than hold the socket.
    VELA_LOG(WARNING) << this << ": TurnCheckPort, no server to ping";
    // Raised inside this call, so receivers have to connect before StartPing.
    SignalAllPingsFailed(this);
    return;
  }
  for (const auto& server : servers_) {
    if (server.IsUnresolvedIP()) {
      ResolveAndSend(server);
    } else {
      SendBinding(server, 0);
    }
  }
}

void TurnCheckPort::SendBinding(const rtc::SocketAddress& server, int delay_ms) {
  rtc::SocketAddress destination = server;
  if (server.IsUnresolvedIP()) {
    // Finished resolvers stay in the map, so a keep-alive repeat for a host name reuses the
    // address and needs no second lookup.
    auto it = resolvers_.find(server);
    rtc::SocketAddress resolved;
    if (it == resolvers_.end() || !it->second->result().GetResolvedAddress(network_->GetBestIP().family(), &resolved)) {
      return;
    }
    destination = resolved;
  }
  // Results are booked under the address as given, not the resolved one, so failed_servers_ can be
  // compared with servers_.
  auto* request = new BindingRequest(this, server, destination);
  if (delay_ms > 0) {
    requests_->SendDelayed(request, delay_ms);
  } else {
    requests_->Send(request);
  }
}

void TurnCheckPort::ResolveAndSend(const rtc::SocketAddress& server) {
  if (resolvers_.count(server)) return;
  auto resolver = factory_->CreateAsyncDnsResolver();
  if (!resolver) {
    OnBindingFailed(server);
    return;
  }
  auto* raw = resolver.get();
  resolvers_[server] = std::move(resolver);
  const int family = network_->GetBestIP().family();
  raw->Start(server, family, [this, server, raw, family] {
    rtc::SocketAddress resolved;
    // A lookup without an address of the local IP's family is a failure too, and it is not
    // retried.
    if (raw->result().GetError() != 0 || !raw->result().GetResolvedAddress(family, &resolved)) {
      OnBindingFailed(server);
      return;
    }
    SendBinding(server, 0);
  });
}

void TurnCheckPort::SendPacket(const void* data, size_t size, cricket::StunRequest* request) {
  auto* binding = static_cast<BindingRequest*>(request);
  rtc::PacketOptions options;
  // A failed send is only logged: the request stays on its schedule, so a later copy may get
  // through or the time-out reports the failure.
  if (socket_->SendTo(data, size, binding->destination(), options) < 0) {
    VELA_LOG(WARNING) << this << ": TurnCheckPort, send to " << binding->destination().ToString()
                      << " failed, error: " << socket_->GetError();
  }
}

void TurnCheckPort::OnReadPacket(rtc::AsyncPacketSocket*, const char* data, size_t size,
                                 const rtc::SocketAddress&, const int64_t&) {
  // Matched here rather than by the request manager, which expects integrity
  // on every request and logs an error for each answer to one without.
  cricket::StunMessage response;
  rtc::ByteBufferReader buffer(data, size);
  if (!response.Read(&buffer)) return;
  if (response.type() != cricket::GetStunSuccessResponseType(cricket::STUN_BINDING_REQUEST) &&
      response.type() != cricket::GetStunErrorResponseType(cricket::STUN_BINDING_REQUEST)) {
    return;
  }
  // Duplicate and late answers end here, since their request has already been removed together
  // with its entry.
  auto it = pending_.find(response.transaction_id());
  if (it == pending_.end()) return;
  // Answer may raise a signal, and both the request and requests_ are used after it returns; a
  // receiver that deleted the port there would leave them dangling.
  BindingRequest* request = it->second;
  request->Answer(&response);
  // Removes the answered request (and its retransmission) from the manager.
  requests_->OnRequestTimedOut(request);
}

void TurnCheckPort::OnBindingSuccess(int rtt_ms, const rtc::SocketAddress& server,
                                     const rtc::SocketAddress& reflected) {
  VELA_LOG(INFO) << this << ": Ping turn successed, rtt: " << rtt_ms << ", server addr: " << server.ToString()
                 << ", reflected addr: " << reflected.ToString();
  // Keep-alive answers insert nothing. If B answers, then C, then B again, the set sizes are 1, 2
  // and 2, and only the first raises the signal.
  if (!succeeded_servers_.insert(server).second) return;
  if (succeeded_servers_.size() == 1) SignalFirstPingSuccessed(this, server);
}

void TurnCheckPort::OnBindingFailed(const rtc::SocketAddress& server) {
  VELA_LOG(INFO) << this << ": Ping turn failed, server addr: " << server.ToString();
  // Counts servers, not failures: of two servers, one that refuses ten times leaves the size at 1
  // until the other fails. A server that answered earlier can still be added, as the two sets are
  // independent.
  if (!failed_servers_.insert(server).second) return;
  if (failed_servers_.size() == servers_.size()) SignalAllPingsFailed(this);
}

}  // namespace vela::media
