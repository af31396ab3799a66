// FecRegistry: which video streams our Reed-Solomon FEC protects, in which
// call, and how. The engine meets it through two patched members: the RTP
// video sender asks it for each simulcast stream's FEC generator
// (vela_video_fec_generator, patch 0039) and each FlexFEC receive stream for
// a receiver to use instead of the release's (vela_video_fec_receiver,
// 0040). What is registered is what both ends negotiated; a stream nobody
// registered keeps the release's FlexFEC or ULPFEC.
//
// Send entries are keyed by the call's send transport controller
// (ConnectionSendTransport, media_engine/pc/sent_key_frame.h) and the media
// SSRC, as two engines of one process may send one SSRC; receive entries by
// the engine's worker thread, on which its calls make their receive
// streams, and the protected media SSRC, with the FEC SSRC the stream must
// have (its payload type is the wire's for the sender; a receive stream
// made from a remote offer holds the engine's own until the answer, and
// routing goes by SSRC). An entry is read when the engine makes the stream:
// set it before the description that makes it is applied.
//
// Threads: any; one lock. Generators and receivers made from entries live
// as long as their streams, whatever later happens to the entries.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "call/rtp_config.h"
#include "media_engine/fec/rsfec_generator.h"
#include "media_engine/fec/rsfec_sender.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/rtp_rtcp/source/video_fec_generator.h"
#include "rtc_base/thread.h"

namespace vela::media {
class MvxConfig;
}

namespace vela::fec {

enum class FecCode {
  kRsfec,      // an RsFEC stream beside the media ("reed-solomon-fec")
  kRsFlexfec,  // Reed-Solomon parity in FlexFEC framing ("flexfec-rs-01")
};

struct FecStreamEntry {
  FecCode code = FecCode::kRsfec;
  uint32_t fec_ssrc = 0;
  int payload_type = -1;
  // RsFEC: the engine's configuration, whose "fecType" picks the code (null:
  // the process-wide one); the protection until the controller sets other
  // values (a level below 0: none).
  std::shared_ptr<media::MvxConfig> config;
  RsfecProtectionParams delta{0, 0, 0, -1, 0, 0};
  RsfecProtectionParams key{0, 0, 0, -1, 0, 0};
  // RsFEC: the stream's (simulcast layer's) encoding range in bps, for its
  // own protection controller; a maximum of 0: none known.
  uint32_t min_bitrate_bps = 0;
  uint32_t max_bitrate_bps = 0;
};

class FecRegistry {
 public:
  struct ReceiveCounters {
    int receivers = 0;  // live receivers of ours for the stream
    int64_t packets = 0;
    int64_t fec_packets = 0;
    int64_t recovered = 0;
    int64_t failed_verifications = 0;  // RsFEC decodes refused (ends on different codes)
  };

  // The process's registry; the hooks are filled while the library loads.
  static FecRegistry& Get();

  // Replace the entry of `media_ssrc`; false (and nothing kept) unless the
  // payload type is 0..127 and the FEC SSRC is neither 0 nor the media's.
  bool SetSend(const void* transport, uint32_t media_ssrc, const FecStreamEntry& entry);
  bool SetReceive(const rtc::Thread* worker, uint32_t media_ssrc, const FecStreamEntry& entry);
  // The call whose send transport controller is `transport` negotiated
  // RsFEC: a sender of it whose streams have no entry is told so.
  void SetNegotiated(const void* transport);
  // Forget every entry of a call (and its negotiation), or of an engine.
  void ClearSend(const void* transport);
  void ClearReceive(const rtc::Thread* worker);

  // New RsFEC values for a sent stream: kept for the generators made from
  // now on and handed to the live ones. False without an entry.
  bool SetProtection(const void* transport, uint32_t media_ssrc, const RsfecProtectionParams& delta,
                     const RsfecProtectionParams& key);

  // The entry of a sent stream; false without one.
  bool SendEntry(const void* transport, uint32_t media_ssrc, FecStreamEntry* entry) const;
  // Live generators of ours for a sent stream.
  int LiveGenerators(const void* transport, uint32_t media_ssrc) const;
  // Whether a live generator of ours sends under `fec_ssrc` (any call).
  bool SendsFecSsrc(uint32_t fec_ssrc) const;
  // Summed over the live receivers of ours for a received stream.
  ReceiveCounters Receivers(const rtc::Thread* worker, uint32_t media_ssrc) const;
  // Summed over every live receiver of ours in the process, and the number
  // of live generators of ours: what the process's calls run of our FEC.
  ReceiveCounters AllReceivers() const;
  int AllGenerators() const;

  // The hooks' work (see media_engine/hooks/engine_hooks.h): null when no
  // entry names the stream.
  std::unique_ptr<webrtc::VideoFecGenerator> MakeGenerator(const void* transport, uint32_t media_ssrc,
                                                           const webrtc::RtpConfig& rtp,
                                                           const std::map<uint32_t, webrtc::RtpState>& suspended,
                                                           webrtc::Clock* clock);
  class Receiver;
  std::unique_ptr<Receiver> MakeReceiver(const rtc::Thread* worker, uint32_t fec_ssrc, uint32_t media_ssrc,
                                         int payload_type, webrtc::RecoveredPacketReceiver* recovered,
                                         webrtc::Clock* clock);

 private:
  template <class Base>
  class Tracked;
  template <class R>
  class ReceiverOf;
  using SendKey = std::pair<const void*, uint32_t>;
  using ReceiveKey = std::pair<const rtc::Thread*, uint32_t>;
  struct LiveGenerator {
    SendKey key;
    webrtc::VideoFecGenerator* generator;
    RsfecGenerator* rsfec;  // null for RS FlexFEC
  };

  FecRegistry() = default;
  void Forget(const webrtc::VideoFecGenerator* generator);
  void Forget(const Receiver* receiver);

  mutable std::mutex mutex_;
  std::map<SendKey, FecStreamEntry> send_;
  std::set<const void*> negotiated_;
  std::map<ReceiveKey, FecStreamEntry> receive_;
  std::map<const webrtc::VideoFecGenerator*, LiveGenerator> generators_;
  std::set<const Receiver*> receivers_;
};

// A receiver of ours in a FlexFEC receive stream: takes every packet the
// stream gets, on the stream's sequence; its counters may be read on any
// thread.
class FecRegistry::Receiver {
 public:
  virtual ~Receiver();
  virtual void OnRtpPacket(const webrtc::RtpPacketReceived& packet) = 0;

  const rtc::Thread* worker() const { return worker_; }
  uint32_t media_ssrc() const { return media_ssrc_; }
  ReceiveCounters counters() const;

 protected:
  Receiver(const rtc::Thread* worker, uint32_t media_ssrc) : worker_(worker), media_ssrc_(media_ssrc) {}
  void Count(int64_t packets, int64_t fec_packets, int64_t recovered, int64_t failed_verifications);

 private:
  const rtc::Thread* const worker_;
  const uint32_t media_ssrc_;
  std::atomic<int64_t> packets_{0}, fec_packets_{0}, recovered_{0}, failed_verifications_{0};
};

}  // namespace vela::fec
