// TurnCheckPort: finds which TURN servers answer from one local network. A
// UDP socket on the network's IP sends a plain STUN Binding request (no user
// name, no integrity) to every server address, with the engine's STUN
// retransmission, and reports the first server that answers and the moment
// every server has failed. It makes no candidates and takes no part in ICE.
// Lives on the network thread: created, started, signalled and deleted there;
// receivers must not delete the port inside its signals.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "api/async_dns_resolver.h"
#include "api/packet_socket_factory.h"
#include "p2p/base/port.h"
#include "p2p/base/stun_request.h"
#include "rtc_base/network.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"

namespace vela::media {

class MvxConfig;

// The engine's STUN schedule: a request is sent again after 250 ms, doubling
// up to 8 s, nine sends in all (39.75 s). Shorter only in tests.
struct TurnCheckTiming {
  int resend_delay_ms = 250;  // first retransmission; the cap is 32 times it
};

class TurnCheckPort : public ::sigslot::has_slots<> {
 public:
  using Timing = TurnCheckTiming;
  // The Binding request of a server repeats after this while the port lives.
  static constexpr int kDefaultKeepAliveMs = 10000;

  // Null when the socket cannot be made on `network`. `keepalive_ms` < 0
  // takes the default.
  static std::unique_ptr<TurnCheckPort> Create(::rtc::Thread* network_thread, ::rtc::PacketSocketFactory* factory,
                                               const ::rtc::Network* network, const ::cricket::ServerAddresses& servers,
                                               int keepalive_ms = -1, MvxConfig* config = nullptr,
                                               Timing timing = Timing());
  ~TurnCheckPort() override;

  // Sends one Binding request to every server. With no server at all, every
  // server has failed at once.
  void StartPing();

  const ::rtc::Network* Network() const { return network_; }
  const ::cricket::ServerAddresses& server_addresses() const { return servers_; }
  std::string ToString() const;
  ::rtc::SocketAddress local_address() const;

  ::sigslot::signal2<TurnCheckPort*, const ::rtc::SocketAddress&> SignalFirstPingSuccessed;
  ::sigslot::signal1<TurnCheckPort*> SignalAllPingsFailed;

 private:
  class BindingRequest;
  TurnCheckPort(::rtc::Thread* network_thread, ::rtc::PacketSocketFactory* factory, const ::rtc::Network* network,
                const ::cricket::ServerAddresses& servers, int keepalive_ms, MvxConfig* config, Timing timing);
  bool Init();
  void SendBinding(const ::rtc::SocketAddress& server, int delay_ms);
  void ResolveAndSend(const ::rtc::SocketAddress& server);
  void OnReadPacket(::rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                    const ::rtc::SocketAddress& remote, const int64_t& packet_time_us);
  void SendPacket(const void* data, size_t size, ::cricket::StunRequest* request);
  void OnBindingSuccess(int rtt_ms, const ::rtc::SocketAddress& server, const ::rtc::SocketAddress& reflected);
  void OnBindingFailed(const ::rtc::SocketAddress& server);

  ::rtc::Thread* const network_thread_;
  ::rtc::PacketSocketFactory* const factory_;
  const ::rtc::Network* const network_;
  const ::cricket::ServerAddresses servers_;
  const int keepalive_ms_;
  MvxConfig* const config_;
  const Timing timing_;
  std::unique_ptr<::rtc::AsyncPacketSocket> socket_;
  std::unique_ptr<::cricket::StunRequestManager> requests_;
  std::map<::rtc::SocketAddress, std::unique_ptr<::webrtc::AsyncDnsResolverInterface>> resolvers_;
  std::map<std::string, BindingRequest*> pending_;  // by transaction id, owned by `requests_`
  int64_t start_time_ms_ = 0;
  std::set<::rtc::SocketAddress> succeeded_servers_;
  std::set<::rtc::SocketAddress> failed_servers_;
};

}  // namespace vela::media
