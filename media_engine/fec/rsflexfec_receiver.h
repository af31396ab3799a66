// RsFlexfecReceiver: rebuilds lost media packets of one protected SSRC from
// Reed-Solomon FlexFEC packets (rsflexfec_format.h), in the place of the
// release's FlexfecReceiver. It keeps the media packets and FEC packets it
// sees, files the FEC packets into groups, and when a packet makes a group
// decodable decodes it once and hands each rebuilt packet to the
// recovered-packet receiver.
//
// Everything read from the network is checked before use: a header must be
// valid (rsflexfec_format.h) and name the protected SSRC; a group is its
// header and its block length, takes at most m records with distinct
// indexes; a member longer than the group's block makes the group
// undecodable. A rebuilt packet must be an RTP packet of version 2, 12 bytes
// up to the block and at most 1488 bytes, that parses. Held state is
// bounded: 576 media packets, 48 groups, 2 MB of FEC payloads. A failed
// decode of a valid group (or a rebuilt packet that fails its checks) resets
// both lists. Rebuilt packets are filed as media before they are delivered,
// from a local list, so one fed back by the receiver (or marked recovered)
// is ignored. Called from one packet-delivery sequence; no lock.
#pragma once

#include <stdint.h>

#include <list>
#include <memory>
#include <vector>

#include "media_engine/fec/rsflexfec_format.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "system_wrappers/include/clock.h"

namespace vela::fec {

class RsFlexfecReceiver {
 public:
  static constexpr size_t kMaxMediaPackets = 576;
  static constexpr size_t kMaxGroups = 48;
  static constexpr size_t kMaxFecBytes = 2 << 20;
  // A media or FEC sequence number this far from the newest resets the lists.
  static constexpr int kMaxSeqGap = 1024;

  struct Counters {
    int64_t packets = 0;
    int64_t fec_packets = 0;
    int64_t recovered = 0;
  };

  RsFlexfecReceiver(webrtc::Clock* clock, uint32_t ssrc, uint32_t protected_media_ssrc,
                    webrtc::RecoveredPacketReceiver* sink);
  ~RsFlexfecReceiver();
  RsFlexfecReceiver(const RsFlexfecReceiver&) = delete;
  RsFlexfecReceiver& operator=(const RsFlexfecReceiver&) = delete;

  void OnRtpPacket(const webrtc::RtpPacketReceived& packet);

  Counters counters() const { return counters_; }
  // What is held now (tests).
  size_t media_count() const { return media_.size(); }
  size_t group_count() const { return groups_.size(); }
  size_t fec_bytes() const { return fec_bytes_; }

 private:
  struct Media {
    uint16_t seq;
    std::shared_ptr<const std::vector<uint8_t>> packet;  // the whole RTP packet
  };
  struct FecRecord {
    uint16_t seq;
    uint8_t fec_index;
    std::vector<uint8_t> head;     // header-part parity, 8 bytes
    std::vector<uint8_t> payload;  // payload-part parity, block - 8 bytes
  };
  struct Group {
    RsFlexfecHeader header;  // of the first record
    size_t block;            // A: protection length + 8
    std::vector<uint16_t> offsets;  // the members' offsets from the base, in order
    bool used = false;
    bool broken = false;     // a member is longer than the block
    std::vector<FecRecord> records;  // sorted by sequence number
  };
  struct Recovered {
    uint16_t seq;
    std::vector<uint8_t> packet;
  };

  bool InsertMedia(uint16_t seq, const uint8_t* data, size_t size);
  bool InsertFec(uint16_t seq, const uint8_t* payload, size_t size, std::list<Group>::iterator* group);
  // Row (0..k-1) of seq in the group, or -1.
  int Row(const Group& group, uint16_t seq) const;
  // Decodes one group into recovered_; false when it is not (or no longer)
  // decodable. A decode that fails resets the state.
  bool Recover(Group& group);
  bool Rebuild(const uint8_t* block, size_t block_size, uint16_t seq, Recovered* out) const;
  void Deliver();
  void DropFrontGroup();
  void ResetState();

  webrtc::Clock* const clock_;
  const uint32_t ssrc_;
  const uint32_t protected_media_ssrc_;
  webrtc::RecoveredPacketReceiver* const sink_;
  int64_t last_recovery_log_ms_ = -1;
  Counters counters_;

  std::list<Media> media_;   // sorted by sequence number
  std::list<Group> groups_;  // by the sequence number of their first record
  size_t fec_bytes_ = 0;
  std::vector<Recovered> recovered_;
};

}  // namespace vela::fec
