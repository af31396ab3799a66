// RsfecReceiver: rebuilds lost media packets of one protected video stream
// from its RsFEC stream (rsfec_format.h). It keeps the media packets and the
// RsFEC packets it sees in sorted lists, files the RsFEC packets into groups,
// and when a packet makes a group decodable decodes it once and hands each
// rebuilt media packet to the recovered-packet receiver.
//
// Everything read from the network is checked before use: a header must be
// valid (rsfec_format.h), a group is its header and its block size B, takes
// at most m records with distinct indexes, and B plus the largest header
// fits a 1500-byte packet; media packets over 1500 bytes are not filed; a
// rebuilt packet must be 12..B bytes long and carry the protected SSRC and
// its own sequence number; a failed verification is logged at most once per
// 10 s (ends on different codes fail every decode, and the stream goes
// unprotected). Held state is bounded: 1024 media packets, 32 groups and 2 MB
// of RsFEC payloads. A failed decode of a valid group resets both lists.
// Rebuilt packets are filed as used media before they are delivered, so one
// fed back by the receiver (or marked recovered) is ignored.
// Called from one packet-delivery sequence; no lock.
#pragma once

#include <stdint.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/fec/rsfec_format.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {
class MvxConfig;
}

namespace vela::fec {

class RsfecReceiver {
 public:
  static constexpr size_t kMaxMediaPackets = 1024;
  static constexpr size_t kMaxGroups = 32;
  static constexpr size_t kMaxFecBytes = 2 << 20;
  static constexpr int kMaxSeqGap = 1024;
  static constexpr int kMaxGroupDistance = 2048;

  struct Counters {
    int64_t packets = 0;
    int64_t fec_packets = 0;
    int64_t recovered = 0;
    int64_t failed_verifications = 0;  // decodes whose rebuilt packets were refused
  };
  static constexpr int64_t kVerifyLogIntervalMs = 10000;

  RsfecReceiver(webrtc::Clock* clock, uint32_t ssrc, uint32_t protected_media_ssrc,
                webrtc::RecoveredPacketReceiver* sink, std::shared_ptr<media::MvxConfig> config = nullptr);
  ~RsfecReceiver();
  RsfecReceiver(const RsfecReceiver&) = delete;
  RsfecReceiver& operator=(const RsfecReceiver&) = delete;

  void OnRtpPacket(const webrtc::RtpPacketReceived& packet);

  Counters counters() const { return counters_; }
  bool use_cm256() const { return use_cm256_; }
  // What is held now (tests).
  size_t media_count() const { return media_.size(); }
  size_t group_count() const { return groups_.size(); }
  size_t fec_bytes() const { return fec_bytes_; }

 private:
  struct Media {
    uint16_t seq;
    bool used;
    std::shared_ptr<const std::vector<uint8_t>> packet;  // the whole RTP packet
  };
  struct FecRecord {
    uint16_t seq;
    RsfecHeader header;
    std::vector<uint8_t> block;  // the parity block (B bytes)
  };
  struct Group {
    RsfecHeader header;  // of the first record
    size_t block_size;
    uint16_t end;
    std::vector<int16_t> rank;  // with a mask: the position of each offset, -1 for none
    bool used = false;
    std::vector<FecRecord> records;  // sorted by sequence number
  };
  struct Recovered {
    uint16_t seq;
    uint64_t length;              // as rebuilt
    std::vector<uint8_t> packet;  // at most the block
  };

  bool InsertMedia(uint16_t seq, const uint8_t* data, size_t size);
  bool InsertFec(uint16_t seq, const uint8_t* payload, size_t size, std::list<Group>::iterator* group);
  void AttemptMediaRecovery(uint16_t seq);
  // Decodes one group into recovered_; false when it is not (or no longer)
  // decodable. A decode that fails resets the state.
  bool Recover(Group& group);
  bool DecodeCauchy(Group& group, const std::vector<Media*>& members, const std::vector<int>& rows);
  bool DecodeVandermonde(Group& group, const std::vector<Media*>& members, const std::vector<int>& rows);
  // False with the first violation's log line in `why`.
  bool Verify(const Group& group, std::string* why) const;
  void ReportFailedVerification(const std::string& why);
  void Deliver();
  void DiscardOldMediaPackets();
  void DiscardDistantGroups(uint16_t seq);
  void DropFrontGroup();
  void ResetState();
  // Position (0..k-1) of sequence number seq in the group, or -1.
  int Position(const Group& group, uint16_t seq) const;

  webrtc::Clock* const clock_;
  const uint32_t ssrc_;
  const uint32_t protected_media_ssrc_;
  webrtc::RecoveredPacketReceiver* const sink_;
  bool use_cm256_;
  int64_t last_recovery_log_ms_ = -1;
  int64_t last_verify_log_ms_ = -1;
  int64_t unlogged_verifications_ = 0;
  Counters counters_;

  std::list<Media> media_;   // sorted by sequence number
  std::list<Group> groups_;  // by the sequence number of their first record
  size_t fec_bytes_ = 0;
  std::vector<Recovered> recovered_;
};

}  // namespace vela::fec
