#include "testing/media_server/udp_mux.h"

#include <algorithm>
#include <utility>

#include "p2p/base/basic_packet_socket_factory.h"
#include "rtc_base/time_utils.h"

namespace vela::media_server {

std::optional<std::string> StunUserName(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 20;
  constexpr uint32_t kMagicCookie = 0x2112A442;
  constexpr uint16_t kUserName = 0x0006;
  // The size test comes first so that the header reads below stay in bounds. RTP starts with 0x80
  // or above and stops here; DTLS records start with 20 to 63, pass the bit test and are turned
  // away by the cookie.
  if (size < kHeader || (data[0] & 0xC0) != 0) return std::nullopt;
  const size_t length = (size_t{data[2]} << 8) | data[3];
  const uint32_t cookie = (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) | (uint32_t{data[6]} << 8) | data[7];
  // The length field leaves out the 20-byte header, and padded attributes make it a multiple of 4.
  // Bytes after the stated length are tolerated and not parsed.
  if (cookie != kMagicCookie || length % 4 != 0 || kHeader + length > size) return std::nullopt;
  size_t at = kHeader;
  const size_t end = kHeader + length;
  while (at + 4 <= end) {
    const uint16_t type = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
    const size_t value_size = (size_t{data[at + 2]} << 8) | data[at + 3];
    at += 4;
    if (at + value_size > end) return std::nullopt;
    if (type == kUserName) return std::string(reinterpret_cast<const char*>(data + at), value_size);
    // The size field does not count the padding: a 5-byte value moves `at` by 8.
    at += (value_size + 3) & ~size_t{3};
  }
  return std::nullopt;
}

// A port allocator's view of the shared socket: sends go out through the
// shared socket, reads arrive when the mux hands them over.
class MuxedUdpSocket : public rtc::AsyncPacketSocket {
 public:
  MuxedUdpSocket(std::shared_ptr<UdpMux> mux, int owner) : mux_(std::move(mux)), owner_(owner) {}
  ~MuxedUdpSocket() override { Close(); }

  int owner() const { return owner_; }
  bool open() const { return open_; }

  rtc::SocketAddress GetLocalAddress() const override {
    return rtc::SocketAddress("127.0.0.1", mux_->port());
  }
  rtc::SocketAddress GetRemoteAddress() const override { return rtc::SocketAddress(); }
  int Send(const void*, size_t, const rtc::PacketOptions&) override {
    error_ = ENOTCONN;
    return -1;
  }
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& to,
             const rtc::PacketOptions& options) override {
    if (!open_) {
      error_ = EBADF;
      return -1;
    }
    rtc::SentPacket sent(options.packet_id, rtc::TimeMillis(), options.info_signaled_after_sent);
    rtc::CopySocketInformationToPacketInfo(size, *this, true, &sent.info);
    const int result = mux_->SendTo(data, size, to, options);
    if (result < 0) error_ = EWOULDBLOCK;
    // The congestion controller learns of every packet handed to the socket.
    SignalSentPacket(this, sent);
    return result;
  }
  int Close() override {
    // An explicit Close followed by the destructor reaches Forget once.
    if (!open_) return 0;
    open_ = false;
    mux_->Forget(this);
    return 0;
  }
  State GetState() const override { return open_ ? STATE_BOUND : STATE_CLOSED; }
  int GetOption(rtc::Socket::Option, int* value) override {
    *value = 0;
    return 0;
  }
  // Accepted but not applied, so one allocator's options do not alter the socket the others share.
  int SetOption(rtc::Socket::Option, int) override { return 0; }
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }

  void Deliver(const char* data, size_t size, const rtc::SocketAddress& from, int64_t packet_time_us) {
    SignalReadPacket(this, data, size, from, packet_time_us);
  }

 private:
  const std::shared_ptr<UdpMux> mux_;
  const int owner_;
  bool open_ = true;
  int error_ = 0;
};

class UdpMux::Factory : public rtc::PacketSocketFactory {
 public:
  Factory(std::shared_ptr<UdpMux> mux, int owner) : mux_(std::move(mux)), owner_(owner) {}

  // The requested address and port range are ignored: the new socket reports the mux's own port.
  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress&, uint16_t, uint16_t) override {
    return mux_->NewSocket(owner_);
  }
  rtc::AsyncListenSocket* CreateServerTcpSocket(const rtc::SocketAddress&, uint16_t, uint16_t, int) override {
    return nullptr;
  }
  rtc::AsyncPacketSocket* CreateClientTcpSocket(const rtc::SocketAddress&, const rtc::SocketAddress&,
                                                const rtc::ProxyInfo&, const std::string&,
                                                const rtc::PacketSocketTcpOptions&) override {
    return nullptr;
  }
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAsyncDnsResolver() override {
    return mux_->real_factory_->CreateAsyncDnsResolver();
  }

 private:
  const std::shared_ptr<UdpMux> mux_;
  const int owner_;
};

std::shared_ptr<UdpMux> UdpMux::Create(rtc::Thread* network_thread, uint16_t port) {
  std::shared_ptr<UdpMux> mux(new UdpMux(network_thread));
  const bool bound = network_thread->BlockingCall([&] {
    mux->real_factory_ = std::make_unique<rtc::BasicPacketSocketFactory>(network_thread->socketserver());
    // The same minimum and maximum port asks for exactly that port. With 0 the system chooses, so
    // the port is read back from the bound socket.
    mux->socket_.reset(mux->real_factory_->CreateUdpSocket(rtc::SocketAddress("127.0.0.1", 0), port, port));
    if (!mux->socket_) return false;
    mux->port_ = mux->socket_->GetLocalAddress().port();
    mux->socket_->SignalReadPacket.connect(mux.get(), &UdpMux::OnReadPacket);
    return true;
  });
  return bound ? mux : nullptr;
}

UdpMux::~UdpMux() {
  // The last reference may be dropped on any thread, but the socket must be disconnected and
  // destroyed on the network thread.
  auto release = [this] {
    if (socket_) socket_->SignalReadPacket.disconnect(this);
    socket_.reset();
    real_factory_.reset();
  };
  if (network_thread_->IsCurrent()) {
    release();
  } else {
    network_thread_->BlockingCall(release);
  }
}

void UdpMux::RegisterUfrag(const std::string& ufrag, int owner) {
  std::lock_guard<std::mutex> lock(ufrag_mutex_);
  owner_by_ufrag_[ufrag] = owner;
}

std::unique_ptr<rtc::PacketSocketFactory> UdpMux::MakeFactory(int owner) {
  // The factories and their sockets keep the mux, and its real socket, alive.
  return std::make_unique<Factory>(shared_from_this(), owner);
}

MuxedUdpSocket* UdpMux::NewSocket(int owner) {
  auto* socket = new MuxedUdpSocket(shared_from_this(), owner);
  // The caller owns the socket. Appending keeps the list oldest first, which the reverse search in
  // OnReadPacket depends on.
  sockets_.push_back(socket);
  return socket;
}

void UdpMux::Forget(MuxedUdpSocket* socket) {
  sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), socket), sockets_.end());
  for (auto it = by_source_.begin(); it != by_source_.end();) {
    // Erasing yields the next iterator, so the walk stays valid. Sources bound to this socket have
    // no target until another check binds them.
    it = it->second == socket ? by_source_.erase(it) : std::next(it);
  }
}

int UdpMux::SendTo(const void* data, size_t size, const rtc::SocketAddress& to, const rtc::PacketOptions& options) {
  return socket_ ? socket_->SendTo(data, size, to, options) : -1;
}

void UdpMux::OnReadPacket(rtc::AsyncPacketSocket*,
                          const char* data,
                          size_t size,
                          const rtc::SocketAddress& from,
                          const int64_t& packet_time_us) {
  MuxedUdpSocket* target = nullptr;
  // A check names the peer connection it is meant for; it also (re)binds
  // its source address, so a later check after an ICE restart moves it.
  if (auto user = StunUserName(reinterpret_cast<const uint8_t*>(data), size)) {
    // "abcd:wxyz" gives "abcd"; without a colon, find returns npos and the whole name is used.
    const std::string ufrag = user->substr(0, user->find(':'));
    std::optional<int> owner;
    {
      // The lock covers the lookup alone, so no socket callback runs while it is held.
      std::lock_guard<std::mutex> lock(ufrag_mutex_);
      auto it = owner_by_ufrag_.find(ufrag);
      if (it != owner_by_ufrag_.end()) owner = it->second;
    }
    if (owner) {
      for (auto it = sockets_.rbegin(); it != sockets_.rend() && !target; ++it) {
        if ((*it)->owner() == *owner) target = *it;
      }
      if (target) by_source_[from] = target;
    }
  }
  // Media, and checks whose ufrag or owner has no open socket, fall back to the address binding. A
  // datagram from an unbound source is dropped.
  if (!target) {
    auto it = by_source_.find(from);
    if (it != by_source_.end()) target = it->second;
  }
  if (target) target->Deliver(data, size, from, packet_time_us);
}

}  // namespace vela::media_server
