// The DTLS transports' additions: per transport, the flight cache of its
// stream channel (every packet the channel writes before the handshake
// completes, as the current flight and the one before, which can be sent
// again on the ICE transport), the log of the DTLS record headers it writes,
// receives and reads, and the transport's RTP cache streams
// (rtp_cache_manager.h). The engine's DTLS transports reach them through the
// hooks InstallDtlsTransportHooks fills (patch 0061); a caller finds a
// transport's object by its DtlsTransportInterface or by transport name.
// Nothing in the engine rotates or resends: the DTLS stack retransmits its
// flights itself, and these are offered to a caller that wants its own.
//
// Threads: the channel's steps run on the transport's network thread; the
// operations are for any thread (a resend runs on the network thread and
// waits for it), but not while the transport's factory is being destroyed.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/pc/rtp_cache_manager.h"
#include "rtc_base/buffer.h"

namespace rtc {
class Thread;
}
namespace webrtc {
class DtlsTransportInterface;
}

namespace vela::media {

class MvxConfig;

// What the record-header line says after its tag: " type:22, epoch:0,
// seq:5, mtype:1, mseq:0" (mtype and mseq -1 below 19 bytes); below 13 bytes
// " len: " and the length.
std::string DtlsRecordHeaderText(const uint8_t* data, size_t size);

class DtlsTransportCache {
 public:
  // Where the channel's packets go: written (to the ICE transport), received
  // from it, read by the DTLS stream.
  enum Tag : int { kWrite = 0, kRecv = 1, kRead = 2 };
  using Flight = std::vector<std::shared_ptr<rtc::Buffer>>;
  // Sends one packet on the ICE transport (the network thread).
  using Sender = std::function<void(const uint8_t* data, size_t size)>;
  struct Options {
    bool log_records = true;  // the connection section's "dtlsInfo"
    // Application-data records (type 23) are logged at most once per this
    // interval and tag, the others always.
    int64_t application_data_log_interval_ms = 1000;
    std::function<int64_t()> now_ms;  // rtc::TimeMillis when unset
  };

  // `network_thread` null: the operations run on their caller's thread.
  DtlsTransportCache(std::string transport_name, int component, Options options, Sender send,
                     rtc::Thread* network_thread);
  ~DtlsTransportCache();
  DtlsTransportCache(const DtlsTransportCache&) = delete;
  DtlsTransportCache& operator=(const DtlsTransportCache&) = delete;

  const std::string& transport_name() const { return transport_name_; }
  int component() const { return component_; }

  // The transport's RTP cache streams: the manager is made on the first
  // SetRtpCacheStream; -1 from MarkRtpCacheStream before it.
  int32_t SetRtpCacheStream(const std::string& stream_id, const std::vector<uint32_t>& ssrcs);
  int32_t MarkRtpCacheStream(const std::string& stream_id);
  std::shared_ptr<RtpCacheManager> rtp_cache_manager() const;

  // These three run on the network thread (waiting for it); once the
  // transport is gone a rotation and a resend do nothing.
  // When the current flight holds packets (logged "Update dtls buffer, ..."),
  // it becomes the previous flight and a new one starts empty.
  void RotateFlights();
  // Sends every packet of the previous flight again, in order; the number
  // sent (0 once the transport is gone).
  size_t ResendPreviousFlight();
  // Releases both flights.
  void ClearFlights();

  Flight current_flight() const;
  Flight previous_flight() const;
  bool caching_stopped() const;
  // False once the transport is gone.
  bool live() const;

  // The channel's steps (the hooks; the network thread). A packet written
  // while caching is on joins the current flight; every packet is logged
  // (`channel` names the line) while the options say so.
  void OnChannelPacket(const void* channel, Tag tag, const uint8_t* data, size_t size);
  // A new stream channel: both flights released, caching on again.
  void OnChannelMade();
  void OnHandshakeComplete();
  // The transport is gone: the RTP cache streams are cleared and released,
  // nothing is sent any more.
  void OnTransportGone();

 private:
  // Runs `step` on the network thread (here without one), unless gone.
  void OnNetworkThread(std::function<void()> step);
  void LogRecord(const void* channel, Tag tag, const uint8_t* data, size_t size);

  const std::string transport_name_;
  const int component_;
  const Options options_;
  RtpCacheStreams rtp_streams_;

  mutable std::mutex mutex_;  // guards what follows
  Sender send_;
  rtc::Thread* network_thread_;
  bool live_ = true;
  bool caching_stopped_ = false;
  Flight current_;
  Flight previous_;
  int64_t last_application_data_log_ms_[3] = {0, 0, 0};
  bool application_data_logged_[3] = {false, false, false};
};

// Fills the DTLS transports' hooks; idempotent, any thread.
void InstallDtlsTransportHooks();

// The live object of a connection's DTLS transport (a sender's or
// LookupDtlsTransportByMid's), or null before its stream channel is made.
std::shared_ptr<DtlsTransportCache> DtlsTransportCacheOf(webrtc::DtlsTransportInterface* transport);
// The live objects of the transports named `name`, in the order they were
// made (a process may hold several connections with one transport name).
std::vector<std::shared_ptr<DtlsTransportCache>> DtlsTransportCachesNamed(const std::string& name);

}  // namespace vela::media
