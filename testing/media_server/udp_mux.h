// One UDP port for every peer connection of the media server, so that a relay
// in front of the server (testing/udp_relay) reaches all of them. The port
// allocators of the peer connections get sockets that share the one real
// socket; arriving datagrams are handed to the right peer connection by the
// ICE user name of their STUN checks (the server's own ufrag comes first) and
// afterwards by their source address.
//
// Threads: sockets are created, used and closed on the network thread (the
// port allocator's); RegisterUfrag may be called from any thread.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/packet_socket_factory.h"
#include "rtc_base/async_packet_socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"

namespace vela::media_server {

// The USERNAME attribute of a STUN message (RFC 5389 framing with the magic
// cookie); nullopt when `data` is not such a message or has no user name.
std::optional<std::string> StunUserName(const uint8_t* data, size_t size);

class MuxedUdpSocket;

class UdpMux : public sigslot::has_slots<>, public std::enable_shared_from_this<UdpMux> {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) on `network_thread`. Null when
  // the port cannot be bound.
  static std::shared_ptr<UdpMux> Create(rtc::Thread* network_thread, uint16_t port);
  ~UdpMux() override;

  uint16_t port() const { return port_; }
  // Datagrams whose STUN user name starts with `ufrag` go to the sockets made
  // by the factory of `owner` (the newest open one).
  void RegisterUfrag(const std::string& ufrag, int owner);
  // A packet-socket factory for one peer connection's port allocator.
  std::unique_ptr<rtc::PacketSocketFactory> MakeFactory(int owner);

 private:
  friend class MuxedUdpSocket;
  class Factory;

  explicit UdpMux(rtc::Thread* network_thread) : network_thread_(network_thread) {}
  MuxedUdpSocket* NewSocket(int owner);
  void Forget(MuxedUdpSocket* socket);
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& to, const rtc::PacketOptions& options);
  void OnReadPacket(rtc::AsyncPacketSocket* socket,
                    const char* data,
                    size_t size,
                    const rtc::SocketAddress& from,
                    const int64_t& packet_time_us);

  rtc::Thread* const network_thread_;
  std::unique_ptr<rtc::PacketSocketFactory> real_factory_;
  std::unique_ptr<rtc::AsyncPacketSocket> socket_;
  uint16_t port_ = 0;

  std::mutex ufrag_mutex_;
  std::map<std::string, int> owner_by_ufrag_;

  // Network thread only.
  std::vector<MuxedUdpSocket*> sockets_;
  std::map<rtc::SocketAddress, MuxedUdpSocket*> by_source_;
};

}  // namespace vela::media_server
