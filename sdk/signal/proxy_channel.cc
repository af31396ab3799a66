#include "sdk/signal/proxy_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::signal {
namespace {

// Reads handed on per read event before the loop gives other sockets a turn.
constexpr int kReadsPerEvent = 16;
// Most bytes one splice moves: what is left over when the target's kernel is
// full must fit its (then empty) output buffer.
constexpr size_t kSpliceChunk = ProxySocket::kBufferLimit;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string SocketText(const ProxySocket* socket) {
  if (!socket) return "id=, type=unknown_socket";
  return "id=" + socket->id + ", type=" + ProxySocketTypeName(socket->type);
}

}  // namespace

const char* ProxySocketTypeName(int32_t type) {
  switch (type) {
    case kListenSocket:
      return "listen_socket";
    case kLocalSocket:
      return "local_socket";
    case kRemoteSocket:
      return "remote_socket";
    default:
      return "unknown_socket";
  }
}

// ---- RelayWayJudge ----------------------------------------------------------

RelayWayJudge& RelayWayJudge::Process() {
  static RelayWayJudge* judge = new RelayWayJudge();
  return *judge;
}

RelayWayJudge::Way RelayWayJudge::Next() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return way_;
}

bool RelayWayJudge::decided() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decided_;
}

void RelayWayJudge::Moved(Way way, size_t bytes, double thread_cpu_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (decided_ || way != way_ || bytes < kCountedMove) return;
  if (!in_block_) {
    in_block_ = true;
    block_thread_ = std::this_thread::get_id();
    block_start_ = thread_cpu_seconds;
    block_bytes_ = 0;
    return;
  }
  if (std::this_thread::get_id() != block_thread_) return;
  block_bytes_ += bytes;
  if (block_bytes_ < kBlockBytes) return;
  std::vector<double>& blocks = blocks_[static_cast<int>(way)];
  blocks.push_back((thread_cpu_seconds - block_start_) / static_cast<double>(block_bytes_));
  in_block_ = false;
  // Alternating blocks: a stretch of load from outside weighs on both ways.
  way_ = way == Way::kSplice ? Way::kCopy : Way::kSplice;
  const std::vector<double>& splice = blocks_[static_cast<int>(Way::kSplice)];
  const std::vector<double>& copy = blocks_[static_cast<int>(Way::kCopy)];
  if (static_cast<int>(splice.size()) < kBlocksEach || static_cast<int>(copy.size()) < kBlocksEach) return;
  decided_ = true;
  way_ = Median(splice) <= kSpliceWorth * Median(copy) ? Way::kSplice : Way::kCopy;
  VELA_LOG(INFO) << "relay way: " << (way_ == Way::kSplice ? "splice" : "copies") << ", CPU ms per MiB splice "
                 << Median(splice) * 1e3 * (1 << 20) << ", copies " << Median(copy) * 1e3 * (1 << 20);
}

double RelayWayJudge::MedianSecondsPerMiB(Way way) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Median(blocks_[static_cast<int>(way)]) * (1 << 20);
}

// ---- ProxySocket -------------------------------------------------------------

ProxySocket::ProxySocket(rtc::Socket* socket)
    : socket_(socket), judge_(&RelayWayJudge::Process()), inbuf_(new char[kReadChunk]) {
  socket_->SignalConnectEvent.connect(this, &ProxySocket::OnConnectEvent);
  socket_->SignalReadEvent.connect(this, &ProxySocket::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &ProxySocket::OnWriteEvent);
  socket_->SignalCloseEvent.connect(this, &ProxySocket::OnCloseEvent);
  if (auto* dispatcher = dynamic_cast<rtc::SocketDispatcher*>(socket_.get())) fd_ = dispatcher->GetDescriptor();
  VELA_LOG_T(INFO) << "ProxySocket::ctor, remote address=" << socket_->GetRemoteAddress().ToString();
}

ProxySocket::~ProxySocket() {
  VELA_LOG_T(INFO) << "ProxySocket::~dtor, id=" << id << ", type=" << ProxySocketTypeName(type);
  for (int fd : pipe_) {
    if (fd >= 0) close(fd);
  }
}

ProxySocket* ProxySocket::Create(rtc::Socket* socket, const rtc::SocketAddress& bind_address,
                                 const rtc::SocketAddress& remote_address) {
  std::unique_ptr<rtc::Socket> owned(socket);
  if (owned->Bind(bind_address) < 0) {
    VELA_LOG(WARNING) << "ProxySocket bind " << bind_address.ToString() << " failed, error=" << owned->GetError();
    return nullptr;
  }
  if (owned->Connect(remote_address) < 0 && !rtc::IsBlockingError(owned->GetError())) {
    VELA_LOG(WARNING) << "ProxySocket connect " << remote_address.ToString() << " failed, error=" << owned->GetError();
    return nullptr;
  }
  return new ProxySocket(owned.release());
}

int ProxySocket::Send(const void* data, size_t size, const rtc::PacketOptions&) {
  if (size > kBufferLimit) {
    SetError(EMSGSIZE);
    VELA_LOG_T(INFO) << "send failed, msg is too big";
    return -1;
  }
  const State state = GetState();
  if (state != STATE_CONNECTED && state != STATE_CONNECTING) {
    SetError(ENOTCONN);
    return -1;
  }
  if (size > out_free()) {
    SetError(EWOULDBLOCK);
    return -1;
  }
  size_t sent = 0;
  if (state == STATE_CONNECTED && out_buffered() == 0) {
    // Nothing queued ahead: straight to the kernel, only the rest is kept.
    const int n = socket_->Send(data, size);
    if (n < 0 && !rtc::IsBlockingError(socket_->GetError())) return -1;
    sent = n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (sent < size) {
    AppendToOutBuffer(static_cast<const char*>(data) + sent, size - sent);
    if (state == STATE_CONNECTED && sent == 0 && FlushOutBuffer() < 0) return -1;
  }
  return static_cast<int>(size);
}

int ProxySocket::SendTo(const void* data, size_t size, const rtc::SocketAddress&, const rtc::PacketOptions& options) {
  return Send(data, size, options);
}

int ProxySocket::Close() { return socket_->Close(); }

rtc::AsyncPacketSocket::State ProxySocket::GetState() const {
  switch (socket_->GetState()) {
    case rtc::Socket::CS_CONNECTING:
      return STATE_CONNECTING;
    case rtc::Socket::CS_CONNECTED:
      return STATE_CONNECTED;
    default:
      return STATE_CLOSED;
  }
}

rtc::SocketAddress ProxySocket::GetLocalAddress() const { return socket_->GetLocalAddress(); }

rtc::SocketAddress ProxySocket::GetRemoteAddress() const { return socket_->GetRemoteAddress(); }

int ProxySocket::GetOption(rtc::Socket::Option option, int* value) { return socket_->GetOption(option, value); }

int ProxySocket::SetOption(rtc::Socket::Option option, int value) { return socket_->SetOption(option, value); }

int ProxySocket::GetError() const { return socket_->GetError(); }

void ProxySocket::SetError(int error) { socket_->SetError(error); }

bool ProxySocket::AppendToOutBuffer(const void* data, size_t size) {
  if (size > out_free()) return false;
  if (size == 0) return true;
  if (out_pos_ > 0) {
    // Sent bytes go before the buffer grows.
    outbuf_.erase(outbuf_.begin(), outbuf_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
    out_pos_ = 0;
  }
  const char* bytes = static_cast<const char*>(data);
  outbuf_.insert(outbuf_.end(), bytes, bytes + size);
  if (outbuf_.size() > peak_out_) peak_out_ = outbuf_.size();
  return true;
}

int ProxySocket::FlushOutBuffer() {
  if (out_buffered() == 0 || socket_->GetState() != rtc::Socket::CS_CONNECTED) return 0;
  int total = 0;
  while (out_buffered() > 0) {
    const size_t want = out_buffered();
    const int n = socket_->Send(outbuf_.data() + out_pos_, want);
    if (n < 0) {
      if (rtc::IsBlockingError(socket_->GetError())) break;  // the write event resumes
      return -1;
    }
    out_pos_ += static_cast<size_t>(n);
    total += n;
    if (static_cast<size_t>(n) < want) break;
  }
  if (out_pos_ == outbuf_.size()) {
    outbuf_.clear();
    out_pos_ = 0;
  }
  return total;
}

void ProxySocket::ResumeReading() {
  if (!read_paused_) return;
  read_paused_ = false;
  // The read event stays off until the next receive: look now.
  if (socket_->GetState() == rtc::Socket::CS_CONNECTED) ReadAvailable();
}

void ProxySocket::OnConnectEvent(rtc::Socket*) { SignalConnect(this); }

void ProxySocket::OnReadEvent(rtc::Socket*) {
  // Paused: leaving the bytes unread keeps the read event off.
  if (read_paused_) return;
  ReadAvailable();
}

bool ProxySocket::CanSplice() const {
  // Both open: a closed socket's descriptor number may already be reused.
  return fd_ >= 0 && socket_->GetState() == rtc::Socket::CS_CONNECTED && splice_target_ && splice_target_->fd_ >= 0 &&
         splice_target_->socket_->GetState() == rtc::Socket::CS_CONNECTED && splice_target_->out_buffered() == 0;
}

ssize_t ProxySocket::SpliceOnce() {
  if (pipe_[0] < 0) {
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fd_ = -1;  // copies from now on
      return -1;
    }
    fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  }
  const ssize_t n = splice(fd_, nullptr, pipe_[1], nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n <= 0) return n == 0 ? 0 : -1;
  size_t left = static_cast<size_t>(n);
  while (left > 0) {
    const ssize_t m = splice(pipe_[0], nullptr, splice_target_->fd_, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m <= 0) break;
    left -= static_cast<size_t>(m);
  }
  if (left > 0) {
    // The target's kernel buffer is full: the rest waits in its output buffer
    // (the pipe is always left empty), and the flush arms its write event.
    ProxySocket* to = splice_target_;
    if (to->out_pos_ > 0) {
      to->outbuf_.erase(to->outbuf_.begin(), to->outbuf_.begin() + static_cast<std::ptrdiff_t>(to->out_pos_));
      to->out_pos_ = 0;
    }
    const size_t start = to->outbuf_.size();
    to->outbuf_.resize(start + left);
    size_t got = 0;
    while (got < left) {
      const ssize_t r = read(pipe_[0], to->outbuf_.data() + start + got, left - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    to->outbuf_.resize(start + got);
    if (to->outbuf_.size() > to->peak_out_) to->peak_out_ = to->outbuf_.size();
    to->FlushOutBuffer();
  }
  return n;
}

void ProxySocket::ReadAvailable() {
  rtc::SocketAddress remote;  // looked up once a copied read needs it
  bool spliced = false;
  for (int i = 0; i < kReadsPerEvent && !read_paused_; ++i) {
    // Either way could move these bytes: the judge says which, and is told
    // of the move while it has not decided.
    const bool either = CanSplice();
    const RelayWayJudge::Way way = either ? judge_->Next() : RelayWayJudge::Way::kCopy;
    auto record = [&](size_t moved) {
      if (either && moved >= RelayWayJudge::kCountedMove && !judge_->decided()) {
        judge_->Moved(way, moved, ThreadCpuSeconds());
      }
    };
    if (way == RelayWayJudge::Way::kSplice) {
      spliced = true;
      const ssize_t n = SpliceOnce();
      if (n <= 0) break;
      SignalSpliced(this, static_cast<size_t>(n));
      record(static_cast<size_t>(n));
      if (static_cast<size_t>(n) < kSpliceChunk) break;
      continue;
    }
    const int n = socket_->Recv(inbuf_.get(), kReadChunk, nullptr);
    // Errors and the end of the stream come as the close event.
    if (n <= 0) break;
    if (remote.IsNil()) remote = socket_->GetRemoteAddress();
    SignalReadPacket(this, inbuf_.get(), static_cast<size_t>(n), remote, rtc::TimeMicros());
    record(static_cast<size_t>(n));
    if (static_cast<size_t>(n) < kReadChunk) break;
  }
  // Splicing bypasses the socket's receive, which is what arms the next read
  // event: an empty receive does that.
  if (spliced) {
    char none;
    socket_->Recv(&none, 0, nullptr);
  }
}

void ProxySocket::OnWriteEvent(rtc::Socket*) {
  FlushOutBuffer();
  SignalReadyToSend(this);
}

void ProxySocket::OnCloseEvent(rtc::Socket*, int error) { SignalClose(this, error); }

// ---- ProxyChannel ------------------------------------------------------------

std::shared_ptr<ProxyChannel> CreateProxyChannel(ProxySocket* internal_socket, ProxySocket* external_socket,
                                                 ProxyChannelObserver* observer) {
  return std::shared_ptr<ProxyChannel>(new ProxyChannel(internal_socket, external_socket, observer));
}

ProxyChannel::ProxyChannel(ProxySocket* internal_socket, ProxySocket* external_socket, ProxyChannelObserver* observer)
    : thread_proxy_(std::make_shared<zuv::base::ThreadProxy>(rtc::Location("ProxyChannel", __FILE__),
                                                             rtc::MessageThread::Current())),
      internal_socket_(internal_socket),
      external_socket_(external_socket),
      observer_(observer),
      closed_(false) {
  VELA_LOG_T(INFO) << "ProxyChannel::ctor";
  internal_socket_->SignalReadPacket.connect(this, &ProxyChannel::OnInternalSocketRead);
  internal_socket_->SignalReadyToSend.connect(this, &ProxyChannel::OnInternalSocketReadyToSend);
  internal_socket_->SubscribeClose(this,
                                   [this](rtc::AsyncPacketSocket* s, int error) { OnInternalSocketClosed(s, error); });
  if (external_socket_) {
    external_socket_->SignalConnect.connect(this, &ProxyChannel::OnExternalSocketConnected);
    external_socket_->SignalReadPacket.connect(this, &ProxyChannel::OnExternalSocketRead);
    external_socket_->SignalReadyToSend.connect(this, &ProxyChannel::OnExternalSocketReadyToSend);
    external_socket_->SubscribeClose(
        this, [this](rtc::AsyncPacketSocket* s, int error) { OnExternalSocketClosed(s, error); });
    internal_socket_->SignalSpliced.connect(this, &ProxyChannel::OnInternalSocketSpliced);
    external_socket_->SignalSpliced.connect(this, &ProxyChannel::OnExternalSocketSpliced);
    set_zero_copy(true);
  }
}

void ProxyChannel::set_zero_copy(bool on) {
  if (!external_socket_) return;
  const bool relay = on && !closed_;
  internal_socket_->SetSpliceTarget(relay ? external_socket_.get() : nullptr);
  external_socket_->SetSpliceTarget(relay ? internal_socket_.get() : nullptr);
}

void ProxyChannel::OnInternalSocketSpliced(ProxySocket*, size_t size) {
  VELA_LOG_T(INFO) << "OnInternalSocketRead, " << SocketText(internal_socket_.get()) << ", size=" << size;
  if (external_socket_->out_free() < ProxySocket::kReadChunk) internal_socket_->PauseReading();
}

void ProxyChannel::OnExternalSocketSpliced(ProxySocket*, size_t size) {
  VELA_LOG_T(INFO) << "OnExternalSocketRead, " << SocketText(external_socket_.get()) << ", size=" << size;
  if (internal_socket_->out_free() < ProxySocket::kReadChunk) external_socket_->PauseReading();
}

ProxyChannel::~ProxyChannel() {
  VELA_LOG_T(INFO) << "ProxyChannel::~dtor";
  thread_proxy_->ClearAll();
  Close();
  set_zero_copy(false);
  internal_socket_->SignalReadPacket.disconnect(this);
  internal_socket_->SignalSpliced.disconnect(this);
  internal_socket_->SignalReadyToSend.disconnect(this);
  internal_socket_->UnsubscribeClose(this);
  internal_socket_.reset();
  if (external_socket_) {
    external_socket_->SignalConnect.disconnect(this);
    external_socket_->SignalReadPacket.disconnect(this);
    external_socket_->SignalSpliced.disconnect(this);
    external_socket_->SignalReadyToSend.disconnect(this);
    external_socket_->UnsubscribeClose(this);
    external_socket_.reset();
  }
  thread_proxy_.reset();
}

void ProxyChannel::Close() {
  for (ProxySocket* socket : {internal_socket_.get(), external_socket_.get()}) {
    if (socket && socket->GetState() != rtc::AsyncPacketSocket::STATE_CLOSED) socket->Close();
  }
}

size_t ProxyChannel::PeakBuffered() const {
  size_t peak = internal_socket_->peak_out_buffered();
  if (external_socket_ && external_socket_->peak_out_buffered() > peak) peak = external_socket_->peak_out_buffered();
  return peak;
}

void ProxyChannel::OnInternalSocketRead(rtc::AsyncPacketSocket*, const char* data, size_t size,
                                        const rtc::SocketAddress&, const int64_t&) {
  VELA_LOG_T(INFO) << "OnInternalSocketRead, " << SocketText(internal_socket_.get()) << ", size=" << size;
  if (!external_socket_ || closed_) {
    VELA_LOG_T(INFO) << "OnInternalSocketRead, " << SocketText(internal_socket_.get())
                     << ", external_socket is null or channel closed";
    return;
  }
  switch (external_socket_->GetState()) {
    case rtc::AsyncPacketSocket::STATE_CONNECTING:
      // Waits for the connection; the pause below keeps it within the limit.
      if (!external_socket_->AppendToOutBuffer(data, size))
        VELA_LOG_T(WARNING) << "OnInternalSocketRead, " << SocketText(external_socket_.get()) << ", buffer full";
      break;
    case rtc::AsyncPacketSocket::STATE_CONNECTED:
      Relay(internal_socket_.get(), external_socket_.get(), data, size);
      break;
    default:
      break;
  }
  if (external_socket_->out_free() < ProxySocket::kReadChunk) internal_socket_->PauseReading();
}

void ProxyChannel::OnExternalSocketRead(rtc::AsyncPacketSocket*, const char* data, size_t size,
                                        const rtc::SocketAddress&, const int64_t&) {
  VELA_LOG_T(INFO) << "OnExternalSocketRead, " << SocketText(external_socket_.get()) << ", size=" << size;
  if (!internal_socket_ || closed_) {
    VELA_LOG_T(INFO) << "OnExternalSocketRead, " << SocketText(external_socket_.get())
                     << ", internal_socket is null or channel closed";
    return;
  }
  // This direction holds nothing back beyond what the local side is slow to take.
  if (internal_socket_->GetState() == rtc::AsyncPacketSocket::STATE_CONNECTED)
    Relay(external_socket_.get(), internal_socket_.get(), data, size);
  if (internal_socket_->out_free() < ProxySocket::kReadChunk) external_socket_->PauseReading();
}

void ProxyChannel::Relay(ProxySocket* from, ProxySocket* to, const char* data, size_t size) {
  // The reader is paused before `to` runs out of room, so this fits.
  if (to->Send(data, size, rtc::PacketOptions()) < 0)
    VELA_LOG_T(WARNING) << "relay from " << SocketText(from) << " failed, error=" << to->GetError();
}

void ProxyChannel::OnExternalSocketConnected(rtc::AsyncPacketSocket*) {
  VELA_LOG_T(INFO) << "external connected, " << SocketText(external_socket_.get())
                   << ", remote address=" << external_socket_->GetRemoteAddress().ToString();
  // What the local side sent while connecting goes out first.
  if (external_socket_->out_buffered() > 0) external_socket_->FlushOutBuffer();
  Writable(external_socket_.get(), internal_socket_.get());
}

void ProxyChannel::OnInternalSocketReadyToSend(rtc::AsyncPacketSocket*) {
  Writable(internal_socket_.get(), external_socket_.get());
}

void ProxyChannel::OnExternalSocketReadyToSend(rtc::AsyncPacketSocket*) {
  Writable(external_socket_.get(), internal_socket_.get());
}

void ProxyChannel::Writable(ProxySocket* to, ProxySocket* reader) {
  if (closed_) {
    if (survivor_ == to && !Draining()) ReportClosed();
    return;
  }
  if (reader && reader->reading_paused() && to->out_buffered() <= ProxySocket::kBufferLimit / 2)
    reader->ResumeReading();
}

void ProxyChannel::OnInternalSocketClosed(rtc::AsyncPacketSocket*, int error) {
  VELA_LOG_T(INFO) << "internal socket closed, " << SocketText(internal_socket_.get()) << ", error=" << error;
  if (closed_) {
    if (survivor_ == internal_socket_.get()) ReportClosed();
    return;
  }
  SideClosed(external_socket_.get(), "OnInternalSocketClosed");
}

void ProxyChannel::OnExternalSocketClosed(rtc::AsyncPacketSocket*, int error) {
  VELA_LOG_T(INFO) << "external socket closed, " << SocketText(external_socket_.get()) << ", error=" << error;
  if (closed_) {
    if (survivor_ == external_socket_.get()) ReportClosed();
    return;
  }
  SideClosed(internal_socket_.get(), "OnExternalSocketClosed");
}

bool ProxyChannel::Draining() const {
  if (!survivor_) return false;
  switch (survivor_->GetState()) {
    case rtc::AsyncPacketSocket::STATE_CONNECTING:
      return true;
    case rtc::AsyncPacketSocket::STATE_CONNECTED:
      return survivor_->out_buffered() > 0;
    default:
      return false;
  }
}

void ProxyChannel::SideClosed(ProxySocket* survivor, const char* location) {
  closed_ = true;
  set_zero_copy(false);  // from now on reads are dropped, not relayed
  close_location_ = location;
  survivor_ = survivor;
  if (!Draining()) {
    ReportClosed();
    return;
  }
  // The tail the ended side sent still goes out. Meanwhile the survivor's
  // input is read and dropped, so closing it later does not reset the
  // connection under the bytes in flight.
  VELA_LOG_T(INFO) << "draining " << survivor->out_buffered() << " bytes to " << SocketText(survivor);
  std::weak_ptr<ProxyChannel> weak = weak_from_this();
  thread_proxy_->PostClosure(
      rtc::Location(location, __FILE__),
      [weak]() {
        if (auto self = weak.lock()) {
          if (!self->reported_) VELA_LOG(INFO) << "ProxyChannel drain timed out";
          self->ReportClosed();
        }
      },
      drain_timeout_ms_);
  survivor->ResumeReading();
}

void ProxyChannel::ReportClosed() {
  if (reported_) return;
  reported_ = true;
  survivor_ = nullptr;
  std::weak_ptr<ProxyChannel> weak = weak_from_this();
  ProxyChannelObserver* observer = observer_;
  thread_proxy_->PostClosure(rtc::Location(close_location_, __FILE__), [weak, observer]() {
    if (weak.expired() || !observer) return;
    observer->OnProxyChannelClosed(weak);
  });
}

}  // namespace zuv::signal
