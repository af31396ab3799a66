// The byte relay of the signalling proxy: ProxySocket is a non-blocking TCP
// stream socket with a bounded output buffer and a read switch, and
// ProxyChannel joins a local (internal) socket with the matching outside
// (external) one. What the local side sends while the outside connection is
// being set up waits in the external socket's buffer. Neither direction reads
// more than the other side can take: a full output buffer pauses reading on
// the opposite socket, so TCP slows the sender instead of bytes being lost.
// When either side ends, the channel delivers what the other side still
// holds, then reports once, in a later task, to its observer.
//
// Threads: everything (sockets, channel, observer calls) runs on the one
// socket-server thread current when the channel is created.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/async_packet_socket.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

namespace zuv::base {
class ThreadProxy;
}  // namespace zuv::base

namespace zuv::signal {

enum ProxySocketType : int32_t { kUnknownSocket = 0, kListenSocket = 1, kLocalSocket = 2, kRemoteSocket = 3 };

// Name printed for a socket kind; "unknown_socket" for any value out of range.
const char* ProxySocketTypeName(int32_t type);

// Decides, once per process, how bulk bytes cross the relay: kernel to
// kernel by splice, or read into a buffer and written. Where the kernel's
// socket splice moves pages it saves the relay both copies; on others it
// costs as much as the copies or more (Linux 7.3: a splice between two
// loopback connections costs 1.1-1.3 of a read and a write). The relay's
// own bulk moves decide: until then they alternate between the two ways in
// blocks of kBlockBytes, and a block's cost is all the CPU time its thread
// spent from the block's first move to its last (so bytes that a move left
// for a later flush are paid in the block too). Splice is chosen only when
// the median of its blocks' cost per byte is at most kSpliceWorth of the
// copies' median; copies otherwise.
//
// Threads: any; the state is under a mutex, and a block counts the moves of
// the thread that began it.
class RelayWayJudge {
 public:
  enum class Way { kSplice, kCopy };
  static constexpr size_t kBlockBytes = 8 << 20;
  static constexpr int kBlocksEach = 5;
  static constexpr double kSpliceWorth = 0.8;
  // Moves below this size (messages, a stream's tail) do not count.
  static constexpr size_t kCountedMove = 64 << 10;

  // The judge every socket uses unless told otherwise.
  static RelayWayJudge& Process();

  RelayWayJudge() = default;
  // Decided from the start (tests).
  explicit RelayWayJudge(Way decided) : decided_(true), way_(decided) {}
  RelayWayJudge(const RelayWayJudge&) = delete;
  RelayWayJudge& operator=(const RelayWayJudge&) = delete;

  // The way for the next move that could splice.
  Way Next() const;
  bool decided() const;
  // A move of `bytes` made the way Next() gave, ending when the calling
  // thread's CPU clock read `thread_cpu_seconds`. Moves made another way (the
  // trial turned meanwhile) are ignored.
  void Moved(Way way, size_t bytes, double thread_cpu_seconds);
  // Median CPU seconds per MiB of each way's blocks so far (0: none).
  double MedianSecondsPerMiB(Way way) const;

 private:
  mutable std::mutex mutex_;
  bool decided_ = false;
  Way way_ = Way::kSplice;  // the decision, or the current block's way
  bool in_block_ = false;
  std::thread::id block_thread_;
  double block_start_ = 0;  // CPU clock at the end of the block's first move
  size_t block_bytes_ = 0;  // moved since then
  std::vector<double> blocks_[2];  // seconds per byte, by way
};

class ProxySocket : public rtc::AsyncPacketSocket {
 public:
  // Most bytes the output buffer holds: two reads' worth.
  static constexpr size_t kBufferLimit = 2 << 20;
  // Most bytes handed on by one SignalReadPacket. Bulk data crosses the relay
  // in moves this large: on Linux 7.3 a loopback write of 1 MiB costs its
  // writer 0.29-0.38 ms of CPU per MiB, writes of 256 KiB 0.37-0.46.
  static constexpr size_t kReadChunk = 1 << 20;

  // Takes `socket`, connected (accepted) or connecting.
  explicit ProxySocket(rtc::Socket* socket);
  ~ProxySocket() override;
  ProxySocket(const ProxySocket&) = delete;
  ProxySocket& operator=(const ProxySocket&) = delete;

  // Binds and starts connecting; null (socket deleted) when either step fails.
  static ProxySocket* Create(rtc::Socket* socket, const rtc::SocketAddress& bind_address,
                             const rtc::SocketAddress& remote_address);

  // Whole or nothing: the bytes go to the kernel or wait in the output buffer
  // (until connected, or until the kernel takes them) and `size` is returned.
  // -1 with EMSGSIZE when `size` is above kBufferLimit, with EWOULDBLOCK when
  // the buffer has not that much room, with the socket's error when closed.
  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override;
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& address,
             const rtc::PacketOptions& options) override;
  int Close() override;
  State GetState() const override;
  rtc::SocketAddress GetLocalAddress() const override;
  rtc::SocketAddress GetRemoteAddress() const override;
  int GetOption(rtc::Socket::Option option, int* value) override;
  int SetOption(rtc::Socket::Option option, int value) override;
  int GetError() const override;
  void SetError(int error) override;

  // Keeps the bytes for a later flush; false (nothing kept) when they do not fit.
  bool AppendToOutBuffer(const void* data, size_t size);
  // Hands buffered bytes to the kernel while it takes them; nothing to do
  // when the buffer is empty or the socket is not connected. Bytes sent, or
  // -1 on an error other than a full kernel buffer.
  int FlushOutBuffer();
  size_t out_buffered() const { return outbuf_.size() - out_pos_; }
  size_t out_free() const { return kBufferLimit - out_buffered(); }
  // Highest out_buffered() seen.
  size_t peak_out_buffered() const { return peak_out_; }

  // While paused nothing is read: unread bytes stay in the kernel and TCP
  // holds the peer back. Resuming reads what is waiting at once.
  void PauseReading() { read_paused_ = true; }
  void ResumeReading();
  bool reading_paused() const { return read_paused_; }

  // Where read bytes may go kernel to kernel (through a pipe, no copy in
  // this process) while `target` is connected and has nothing buffered, and
  // the way judge picks splice;
  // null (the default) hands every read to SignalReadPacket. Spliced bytes
  // are announced by SignalSpliced; what the target's kernel does not take
  // lands in its output buffer.
  void SetSpliceTarget(ProxySocket* target) { splice_target_ = target; }
  sigslot::signal2<ProxySocket*, size_t> SignalSpliced;
  // Whether a move that could splice does (RelayWayJudge::Process() unless set).
  void set_way_judge(RelayWayJudge* judge) { judge_ = judge; }

  std::string id;
  int32_t type = kUnknownSocket;

 private:
  void OnConnectEvent(rtc::Socket* socket);
  void OnReadEvent(rtc::Socket* socket);
  void OnWriteEvent(rtc::Socket* socket);
  void OnCloseEvent(rtc::Socket* socket, int error);
  void ReadAvailable();
  bool CanSplice() const;
  // One splice into the target (at most its buffer limit, so a rest fits its
  // empty buffer): bytes moved, 0 at the end of the stream, -1 when nothing
  // was there (or on an error).
  ssize_t SpliceOnce();

  std::unique_ptr<rtc::Socket> socket_;
  int fd_ = -1;  // the descriptor when the socket server exposes it
  int pipe_[2] = {-1, -1};
  ProxySocket* splice_target_ = nullptr;
  RelayWayJudge* judge_;
  std::vector<char> outbuf_;
  size_t out_pos_ = 0;  // first unsent byte of outbuf_
  size_t peak_out_ = 0;
  bool read_paused_ = false;
  // kReadChunk bytes, left untouched (no pages) until a read needs them.
  std::unique_ptr<char[]> inbuf_;
};

class ProxyChannel;

class ProxyChannelObserver {
 public:
  // Called once per channel, in a task of the channel's thread.
  virtual void OnProxyChannelClosed(std::weak_ptr<ProxyChannel> channel) = 0;

 protected:
  virtual ~ProxyChannelObserver() = default;
};

class ProxyChannel : public sigslot::has_slots<>, public std::enable_shared_from_this<ProxyChannel> {
 public:
  // How long a closing channel waits for the surviving side to take what is
  // still buffered for it before it reports the end anyway.
  static constexpr int kDefaultDrainTimeoutMs = 10000;

  virtual ~ProxyChannel();

  // Closes both sockets at once; buffered bytes are dropped. Neither marks
  // the channel closed nor tells the observer.
  void Close();
  void set_drain_timeout_ms(int ms) { drain_timeout_ms_ = ms; }
  bool closed() const { return closed_; }
  // Highest output-buffer fill of either socket.
  size_t PeakBuffered() const;

  void OnInternalSocketRead(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                            const rtc::SocketAddress& remote, const int64_t& packet_time_us);
  void OnExternalSocketRead(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                            const rtc::SocketAddress& remote, const int64_t& packet_time_us);
  void OnExternalSocketConnected(rtc::AsyncPacketSocket* socket);
  void OnInternalSocketClosed(rtc::AsyncPacketSocket* socket, int error);
  void OnExternalSocketClosed(rtc::AsyncPacketSocket* socket, int error);
  // Room again in a socket's output buffer.
  void OnInternalSocketReadyToSend(rtc::AsyncPacketSocket* socket);
  void OnExternalSocketReadyToSend(rtc::AsyncPacketSocket* socket);
  void OnInternalSocketSpliced(ProxySocket* socket, size_t size);
  void OnExternalSocketSpliced(ProxySocket* socket, size_t size);
  // Zero-copy relay on (the default) or off.
  void set_zero_copy(bool on);

 private:
  friend std::shared_ptr<ProxyChannel> CreateProxyChannel(ProxySocket*, ProxySocket*, ProxyChannelObserver*);
  ProxyChannel(ProxySocket* internal_socket, ProxySocket* external_socket, ProxyChannelObserver* observer);

  // Sends `data` on `to`; the readers are paused before `to` runs out of room.
  void Relay(ProxySocket* from, ProxySocket* to, const char* data, size_t size);
  // Resumes the reader of `to` once its buffer has half room again.
  void Writable(ProxySocket* to, ProxySocket* reader);
  void SideClosed(ProxySocket* survivor, const char* location);
  // True while survivor_ may still deliver buffered bytes.
  bool Draining() const;
  void ReportClosed();

  std::shared_ptr<zuv::base::ThreadProxy> thread_proxy_;
  std::unique_ptr<ProxySocket> internal_socket_;
  std::unique_ptr<ProxySocket> external_socket_;
  ProxyChannelObserver* observer_;
  bool closed_;
  // The side still open when the other ended, until it has taken its bytes.
  ProxySocket* survivor_ = nullptr;
  const char* close_location_ = nullptr;
  bool reported_ = false;
  int drain_timeout_ms_ = kDefaultDrainTimeoutMs;
};

// Takes both sockets (`external_socket` may be null: nothing is relayed then).
std::shared_ptr<ProxyChannel> CreateProxyChannel(ProxySocket* internal_socket, ProxySocket* external_socket,
                                                 ProxyChannelObserver* observer);

}  // namespace zuv::signal
