/*
 * Collects outgoing media packets into groups and turns a finished group into Reed-Solomon parity
 * packets on a separate RTP stream. Packets enter through AddRtpPacketAndGenerateFec, which copies
 * them and calls Generate once a group limit is reached. Generate leaves finished payloads in fec_
 * and their number in generated_, and GetFecPackets wraps them in RTP. The next group reuses those
 * buffers, so a caller has to collect the packets before another group closes. The Cauchy or
 * Vandermonde coder is picked at construction, while a process-wide cap on the FEC share applies
 * to all senders.
 */
#include "media_engine/fec/rsfec_sender.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "media_engine/api/mvx_config.h"
#include "media_engine/fec/cauchy_code.h"
#include "media_engine/fec/rsfec_format.h"
#include "media_engine/fec/rsfec_tables.h"
#include "media_engine/fec/vandermonde_code.h"
#include "media_engine/rtc_base/log.h"
#include "modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace vela::fec {

// Builds the map that decides which extensions the FEC packets can carry: with a URI left out of
// the map, the matching SetExtension or ReserveExtension call in GetFecPackets has no effect. The
// owner string only labels the log line.
webrtc::RtpHeaderExtensionMap FecHeaderExtensions(const std::vector<webrtc::RtpExtension>& extensions,
                                                  const char* owner) {
  webrtc::RtpHeaderExtensionMap map;
  for (const webrtc::RtpExtension& e : extensions) {
    if (e.uri == webrtc::TransmissionOffset::Uri()) {
      map.Register<webrtc::TransmissionOffset>(e.id);
    } else if (e.uri == webrtc::AbsoluteSendTime::Uri()) {
      map.Register<webrtc::AbsoluteSendTime>(e.id);
    } else if (e.uri == webrtc::TransportSequenceNumber::Uri()) {
      map.Register<webrtc::TransportSequenceNumber>(e.id);
    } else if (e.uri == webrtc::RtpMid::Uri()) {
      map.Register<webrtc::RtpMid>(e.id);
    } else {
      RTC_LOG(LS_INFO) << owner << " only supports RTP header extensions for "
                       << "BWE and MID, so the extension " << e.ToString() << " will not be used.";
    }
  }
  return map;
}

namespace {

// A percentage of the group's media packets, or negative for no cap.
std::atomic<int> g_held_fec_share{-1};

// Little-endian over eight bytes: 1000 (0x3E8) becomes E8 03 followed by six zeros. Generate
// relies on this order when it puts the low two parity bytes into the header.
void PutLength(uint64_t length, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
}

}  // namespace

// A given rtp_state continues an earlier stream's numbering; otherwise the sequence number starts
// at random within 1..32767. extensions_ has to be declared before header_extensions_size_ in the
// class, because members are initialized in declaration order and the size is computed from the
// map.
RsfecSender::RsfecSender(const Config& config)
    : clock_(config.clock),
      random_(config.clock->TimeInMicroseconds()),
      payload_type_(config.payload_type),
      ssrc_(config.ssrc),
      protected_media_ssrc_(config.protected_media_ssrc),
      mid_(config.mid),
      extensions_(FecHeaderExtensions(config.extensions, "RsfecSender")),
      header_extensions_size_(webrtc::RtpHeaderExtensionSize(config.extension_sizes, extensions_)) {
  if (config.rtp_state) {
    timestamp_offset_ = config.rtp_state->start_timestamp;
    seq_ = config.rtp_state->sequence_number;
  } else {
    timestamp_offset_ = random_.Rand<uint32_t>();
    seq_ = static_cast<uint16_t>(random_.Rand(1, 32767));
  }
  use_cm256_ = media::GetMvxConfig(config.config)->GetVideoFecConfigV2().fec_type == 1;
  if (use_cm256_)
    CauchyCodeInit(2);
  else
    AcquireRsModels();
  ResetState();
  RTC_LOG(LS_INFO) << "Created RsfecSender, ssrc:" << ssrc_ << ", media ssrc:" << protected_media_ssrc_
                   << ", use cm256 encode:" << use_cm256_;
}

RsfecSender::~RsfecSender() {
  // Balances the AcquireRsModels call in the constructor, so use_cm256_ must keep its value for
  // the sender's lifetime.
  if (!use_cm256_) ReleaseRsModels();
}

// Drops the open group only; payloads already generated, held_remainder_ and seq_ survive. The
// mask has to be zeroed because packets are ORed into it, whereas base_ and current_ are
// overwritten by the next group's first packet.
void RsfecSender::ResetState() {
  media_.clear();
  memset(mask_, 0, sizeof(mask_));
  frames_ = 0;
  contiguous_ = true;
}

// New parameters wait in pending_ until a group opens, so a group is not re-planned halfway. A key
// frame discards the open group without parity and limits the following groups to one frame, until
// the next call replaces pending_.
void RsfecSender::SetFecParameters(const RsfecProtectionParams& params, bool key_frame) {
  pending_ = params;
  if (key_frame) {
    ResetState();
    pending_.max_fec_frames = 1;
  }
}

bool RsfecSender::AddRtpPacketAndGenerateFec(const webrtc::RtpPacket& packet) {
  // A packet the group's blocks cannot hold is no member; the next one then
  // leaves a gap.
  if (packet.size() > kRsfecMaxPacketBytes || packet.size() < 12) return false;
  const uint16_t seq = packet.SequenceNumber();
  if (media_.empty()) {
    current_ = pending_;
    base_ = seq;
    mask_[0] = 0x80;
  } else {
    // The 16-bit difference survives wraparound: base 65534 and seq 1 give d = 3. A packet older
    // than the base gives a huge d and lands in the limit branch, which drops the group and this
    // packet too.
    const int d = static_cast<uint16_t>(seq - base_);
    if (d >= kRsfecMaxSpan || media_.size() > 255) {
      RTC_LOG(LS_ERROR) << "Media packets out of limit. Group media packets = " << d
                        << ", media packets size = " << media_.size();
      ResetState();
      return false;
    }
    if (contiguous_ && seq != static_cast<uint16_t>(last_ + 1)) contiguous_ = false;
    // The first packet of the group is the top bit of byte 0; offset 10 sets 0x20 in byte 1.
    mask_[d >> 3] |= static_cast<uint8_t>(0x80 >> (d & 7));
  }
  // With FEC off nothing is stored, so media_ stays empty and the next packet reads pending_
  // again; a new level therefore takes effect at once.
  if (current_.fec_level < 0) return true;
  last_ = seq;
  if (packet.Marker()) ++frames_;
  media_.emplace_back(packet.data(), packet.data() + packet.size());

  const int size = static_cast<int>(media_.size());
  // The hard size limit applies regardless, while a source-packet or frame limit below 1 is
  // ignored. Frames are counted by marker bits.
  const bool closes = size >= kRsfecMaxGroupPackets ||
                      (current_.max_source_packets >= 1 && size >= current_.max_source_packets) ||
                      (current_.max_fec_frames >= 1 && frames_ >= current_.max_fec_frames);
  if (!closes) return true;
  int m = GetRsFecNumber(current_.fec_level, size);
  const int held = g_held_fec_share.load(std::memory_order_relaxed);
  if (held >= 0) {
    // In hundredths of a packet: this group's share and what the groups
    // before left of theirs, at most 0.99 of a packet carried on.
    const int allowed = held_remainder_ + size * held;
    // With a 20 % cap and 16 packets, allowed is 320: at most 3 parity packets, and 20 is carried
    // on. Small groups may get none until enough carry builds up, e.g. 4 packets give 80, then 160
    // and one packet.
    m = std::min(m, allowed / 100);
    held_remainder_ = std::min(allowed - 100 * m, 99);
  } else {
    held_remainder_ = 0;
  }
  bool ok = true;
  if (m >= 1) ok = Generate(m);
  // Runs even when Generate failed, so one bad group does not block the next.
  ResetState();
  return ok;
}

void RsfecSender::HoldFecShare(int percent) { g_held_fec_share.store(percent); }

// Encodes media_ into m payloads, each a header followed by a parity block as long as the largest
// media packet. Returns true without producing anything when that block is too large, and false
// when a model or an encode step fails; generated_ is set only at the very end.
bool RsfecSender::Generate(int m) {
  const int k = static_cast<int>(media_.size());
  const char* method = use_cm256_ ? "GenerateFecWithCm256" : "GenerateFecWithDefault";
  // Data and parity rows together may not exceed 256.
  m = std::min(m, 256 - k);
  std::shared_ptr<const RsModel> model;
  if (!use_cm256_) {
    model = GetRsModel(k, k + m);
    if (!model) {
      RTC_LOG(LS_ERROR) << method << ": " << "Get rs model fail, media_number: " << k << ", fec_number: " << m;
      return false;
    }
  }
  // A group without gaps needs no mask, as base and count describe it. Otherwise there is one
  // 32-bit word per started 32 offsets: a last offset of 31 gives 1 word, 40 gives 2.
  const int words = contiguous_ ? 0 : (static_cast<uint16_t>(last_ - base_) + 32) / 32;
  const size_t header_size = kRsfecMinHeaderSize + 4u * words;
  size_t block = 0;
  for (const auto& p : media_) block = std::max(block, p.size());
  // The group goes unprotected when its largest RsFEC payload would not fit.
  if (kRsfecMaxHeaderSize + block > kRsfecMaxPacketBytes) return true;

  if (fec_.size() < static_cast<size_t>(m)) fec_.resize(m);
  std::vector<uint8_t*> parity(m);
  std::vector<uint8_t> length_parity(static_cast<size_t>(m) * 8, 0);
  std::vector<uint8_t*> length_out(m);
  for (int j = 0; j < m; ++j) {
    fec_[j].assign(header_size + block, 0);
    // The encoder writes straight into the payload behind the space kept for the header, which
    // saves a copy.
    parity[j] = fec_[j].data() + header_size;
    length_out[j] = length_parity.data() + 8 * j;
  }
  std::vector<uint8_t> lengths(static_cast<size_t>(k) * 8);
  for (int i = 0; i < k; ++i) PutLength(media_[i].size(), lengths.data() + 8 * i);

  bool packets_ok, lengths_ok;
  if (use_cm256_) {
    // This coder takes equal-sized blocks, so shorter packets are copied into zero-padded slots;
    // the other coder gets the real sizes and reads media_ directly.
    scratch_.assign(static_cast<size_t>(k) * block, 0);
    std::vector<CauchyBlock> data(k), length_blocks(k);
    for (int i = 0; i < k; ++i) {
      uint8_t* b = scratch_.data() + i * block;
      memcpy(b, media_[i].data(), media_[i].size());
      data[i] = {b, static_cast<uint8_t>(i)};
      length_blocks[i] = {lengths.data() + 8 * i, static_cast<uint8_t>(i)};
    }
    packets_ok = CauchyEncode({k, m, static_cast<int>(block)}, data.data(), parity.data()) == 0;
    // The lengths are coded as a second set of 8-byte blocks with the same k and m, since padding
    // hides where a rebuilt packet ends.
    lengths_ok = packets_ok && CauchyEncode({k, m, 8}, length_blocks.data(), length_out.data()) == 0;
  } else {
    std::vector<const uint8_t*> data(k), length_blocks(k);
    std::vector<size_t> sizes(k);
    for (int i = 0; i < k; ++i) {
      data[i] = media_[i].data();
      sizes[i] = media_[i].size();
      length_blocks[i] = lengths.data() + 8 * i;
    }
    packets_ok = EncodeProtectionPackets(*model, data.data(), sizes.data(), parity.data()) == 0;
    lengths_ok = packets_ok && EncodeProtectionLengths(*model, length_blocks.data(), 8, length_out.data()) == 0;
  }
  if (!packets_ok) {
    RTC_LOG(LS_ERROR) << method << ": "
                      << (use_cm256_ ? "Encode cm256 fec protection packets fail, media_number: "
                                     : "Encode fec protection packets fail, media_number: ")
                      << k << ", fec_number: " << m;
    return false;
  }
  if (!lengths_ok) {
    RTC_LOG(LS_ERROR) << method << ": "
                      << (use_cm256_ ? "Encode cm256 fec protection lengths fail, media_number: "
                                     : "Encode fec protection lengths fail, media_number: ")
                      << k << ", fec_number: " << m;
    return false;
  }
  RsfecHeader header;
  header.fec_number = static_cast<uint8_t>(m);
  header.base_media_seq_num = base_;
  header.media_number = static_cast<uint8_t>(k);
  header.mask_words = static_cast<uint8_t>(words);
  memcpy(header.mask, mask_, header.mask_bytes());
  for (int j = 0; j < m; ++j) {
    header.fec_index = static_cast<uint8_t>(j);
    // Two bytes are enough because packet sizes are capped at kRsfecMaxPacketBytes, leaving the
    // upper length bytes zero.
    header.protection_length = static_cast<uint16_t>(length_out[j][0] | (length_out[j][1] << 8));
    WriteRsfecHeader(header, fec_[j].data());
  }
  generated_ = m;
  return true;
}

// Hands out the last group's payloads once: generated_ is cleared at the end, so a second call
// returns an empty list. Sequence numbers are consumed here, not in Generate.
std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> RsfecSender::GetFecPackets() {
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  for (int j = 0; j < generated_; ++j) {
    // Room for the header, the extensions set below and the payload.
    auto packet = std::make_unique<webrtc::RtpPacketToSend>(&extensions_, 12 + 64 + fec_[j].size());
    packet->set_packet_type(webrtc::RtpPacketMediaType::kForwardErrorCorrection);
    packet->set_allow_retransmission(false);
    packet->SetMarker(false);
    packet->SetPayloadType(static_cast<uint8_t>(payload_type_));
    packet->SetSequenceNumber(seq_++);
    // 90 ticks per millisecond is the 90 kHz video clock; the sum wraps at 32 bits.
    packet->SetTimestamp(timestamp_offset_ + static_cast<uint32_t>(90 * now_ms));
    packet->set_capture_time(webrtc::Timestamp::Millis(now_ms));
    packet->SetSsrc(ssrc_);
    // Extensions have to come before AllocatePayload, because an RTP packet accepts no new ones
    // once its payload is set.
    packet->ReserveExtension<webrtc::AbsoluteSendTime>();
    packet->ReserveExtension<webrtc::TransmissionOffset>();
    packet->SetExtension<webrtc::TransportSequenceNumber>(0);
    // A one-byte-header extension holds at most 16 bytes, so a longer MID is left out.
    if (!mid_.empty() && mid_.size() <= 16) packet->SetExtension<webrtc::RtpMid>(mid_);
    uint8_t* payload = packet->AllocatePayload(fec_[j].size());
    memcpy(payload, fec_[j].data(), fec_[j].size());
    packets.push_back(std::move(packet));
  }
  if (!packets.empty() && (last_generated_log_ms_ < 0 || now_ms - last_generated_log_ms_ > 10000)) {
    RTC_LOG(LS_VERBOSE) << "Generated " << packets.size() << " RsFEC packets with payload type: " << payload_type_
                        << " and SSRC: " << ssrc_ << ".";
    last_generated_log_ms_ = now_ms;
  }
  generated_ = 0;
  return packets;
}

// Counts the largest possible header, not the current mask size, so the bound holds for groups
// with gaps.
size_t RsfecSender::MaxPacketOverhead() const { return header_extensions_size_ + kRsfecMaxHeaderSize; }

// seq_ is the next unused number; passing this state to a new sender continues the stream without
// a repeat or a jump.
webrtc::RtpState RsfecSender::GetRtpState() const {
  webrtc::RtpState state;
  state.sequence_number = seq_;
  state.start_timestamp = timestamp_offset_;
  return state;
}

}  // namespace vela::fec
