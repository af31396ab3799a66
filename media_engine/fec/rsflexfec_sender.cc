/*
 * Collects outgoing media packets into groups and turns each closed group into parity payloads,
 * which are later wrapped as RTP packets. AddPacketAndGenerateFec adds a member and decides
 * whether the group ends, Generate encodes the held group into fec_, and GetFecPackets empties
 * that queue into packets with their own sequence numbers. Protection parameters arrive under the
 * mutex and wait as pending values until the next media packet. The group state itself is not
 * locked, so adding packets and fetching FEC belong on the one sending sequence.
 */
#include "media_engine/fec/rsflexfec_sender.h"

#include <string.h>

#include <algorithm>

#include "media_engine/fec/cauchy_code.h"
#include "media_engine/fec/rsfec_format.h"
#include "media_engine/fec/rsfec_sender.h"
#include "media_engine/fec/rsflexfec_format.h"
#include "media_engine/rtc_base/log.h"
#include "modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace vela::fec {

namespace {

// The release's generator: a group may close before max_fec_frames when the
// FEC overhead exceeds the rate asked by less than this (Q8) ...
constexpr int kMaxExcessOverhead = 50;
// ... and it holds this many packets (plus one at two or more packets per
// frame) when the rate asked is above kHighProtectionThreshold, else one.
constexpr int kMinMediaPackets = 4;
constexpr int kHighProtectionThreshold = 80;

}  // namespace

// Members are initialized in their declared order, so random_ is ready for the timestamp offset
// and first number, and extensions_ for the size computed from it. A given rtp_state continues an
// earlier stream instead of drawing new values.
RsFlexfecSender::RsFlexfecSender(int payload_type, uint32_t ssrc, uint32_t protected_media_ssrc,
                                 absl::string_view mid, const std::vector<webrtc::RtpExtension>& extensions,
                                 rtc::ArrayView<const webrtc::RtpExtensionSize> extension_sizes,
                                 const webrtc::RtpState* rtp_state, webrtc::Clock* clock)
    : clock_(clock),
      random_(clock->TimeInMicroseconds()),
      payload_type_(payload_type),
      ssrc_(ssrc),
      protected_media_ssrc_(protected_media_ssrc),
      mid_(mid),
      timestamp_offset_(rtp_state ? rtp_state->start_timestamp : random_.Rand<uint32_t>()),
      seq_(rtp_state ? rtp_state->sequence_number : static_cast<uint16_t>(random_.Rand(1, 32767))),
      extensions_(FecHeaderExtensions(extensions, "RsFlexfecSender")),
      header_extensions_size_(webrtc::RtpHeaderExtensionSize(extension_sizes, extensions_)),
      fec_bitrate_(/*max_window_size_ms=*/1000, webrtc::RateStatistics::kBpsScale) {
  CauchyCodeInit(2);
  RTC_LOG(LS_INFO) << "Created RsFlexfecSender, ssrc:" << ssrc_ << ", media ssrc:" << protected_media_ssrc_;
}

RsFlexfecSender::~RsFlexfecSender() = default;

// Rounds k x fec_rate / 256 to the nearest count. For k = 4, rate 128 gives (512 + 128) >> 8 = 2,
// while rate 30 gives 248 >> 8 = 0, which is raised to 1.
int RsFlexfecSender::NumFecPackets(int k, int fec_rate) {
  int m = (k * fec_rate + (1 << 7)) >> 8;
  if (fec_rate > 0 && m == 0) m = 1;
  return m;
}

// Only stores the values, leaving the open group untouched. A second call before the next media
// packet replaces the first.
void RsFlexfecSender::SetProtectionParameters(const webrtc::FecProtectionParams& delta_params,
                                              const webrtc::FecProtectionParams& key_params) {
  webrtc::MutexLock lock(&mutex_);
  pending_set_ = true;
  pending_delta_ = delta_params;
  pending_key_ = key_params;
}

// base_ keeps its old value, which has no meaning until the next first member sets it.
void RsFlexfecSender::ResetGroup() {
  media_.clear();
  offsets_.clear();
  frames_ = 0;
  key_frame_ = false;
}

// Needs at least one member and one finished frame, as it divides by both counts. At rate 50 with
// 2 packets, one FEC packet is an overhead of 128, and 128 - 50 = 78 keeps the group open. With 4
// packets in 2 frames the overhead is 64, the excess 14, and 4 packets reach the minimum of 2, so
// it closes.
bool RsFlexfecSender::CloseAtFrameEnd() const {
  const webrtc::FecProtectionParams& p = key_frame_ ? key_ : delta_;
  if (frames_ >= p.max_fec_frames) return true;
  const int n = static_cast<int>(media_.size());
  const int overhead = (NumFecPackets(n, p.fec_rate) << 8) / n;
  if (overhead - p.fec_rate >= kMaxExcessOverhead) return false;
  const int min_packets = p.fec_rate > kHighProtectionThreshold ? kMinMediaPackets : 1;
  const float per_frame = static_cast<float>(n) / frames_;
  return n >= (per_frame < 2.0f ? min_packets : min_packets + 1);
}

void RsFlexfecSender::AddPacketAndGenerateFec(const webrtc::RtpPacketToSend& packet) {
  {
    webrtc::MutexLock lock(&mutex_);
    // New parameters take effect with this packet, also for a group that is already open.
    if (pending_set_) {
      delta_ = pending_delta_;
      key_ = pending_key_;
      pending_set_ = false;
    }
  }
  // A packet no receiver could rebuild joins no group (the next member then
  // leaves a gap in the mask).
  if (packet.size() < 12 || packet.size() > kRsFlexfecMaxMediaBytes) return;
  const uint16_t seq = packet.SequenceNumber();
  if (!media_.empty()) {
    // The cast makes a number before the base a large distance: 119 after base 120 gives 65535.
    // The one test below thus catches both directions.
    const int d = static_cast<uint16_t>(seq - base_);
    if (d <= offsets_.back() || d >= kRsFlexfecMaxSpan) {
      // Repeated, reordered or out of the mask's reach: protect what is
      // held and start over here.
      Generate();
      ResetGroup();
    }
  }
  if (media_.empty()) base_ = seq;
  // A single key-frame packet puts the whole group under the key parameters.
  if (packet.is_key_frame()) key_frame_ = true;
  media_.emplace_back(packet.data(), packet.data() + packet.size());
  offsets_.push_back(static_cast<uint16_t>(seq - base_));
  if (packet.Marker()) ++frames_;
  if (static_cast<int>(media_.size()) >= kRsFlexfecMaxMediaPackets || (packet.Marker() && CloseAtFrameEnd())) {
    Generate();
    ResetGroup();
  }
}

// Leaves the group in place on all paths; the callers reset it, also when no FEC came out.
void RsFlexfecSender::Generate() {
  if (media_.empty()) return;
  const int k = static_cast<int>(media_.size());
  const webrtc::FecProtectionParams& p = key_frame_ ? key_ : delta_;
  // Member rows and parity rows share a one-byte index, hence the limit of 256 on k + m.
  const int m = std::min(NumFecPackets(k, p.fec_rate), 256 - k);
  if (m < 1) return;
  RsFlexfecHeader header;
  header.k = static_cast<uint8_t>(k);
  header.m = static_cast<uint8_t>(m);
  header.protected_ssrc = protected_media_ssrc_;
  header.seq_base = base_;
  header.mask_size = RsFlexfecMaskSize(offsets_.back());
  for (uint16_t o : offsets_) header.SetMaskBit(o);
  // The longest member sets the block length. Packets of 100 and 1200 bytes give 1196, and the
  // shorter one leaves zeros at the end of its block.
  size_t block = 0;
  for (const auto& packet : media_) block = std::max(block, packet.size() - 4);
  const size_t header_size = header.header_size();
  const size_t payload_part = block - kRsFlexfecHeaderPart;
  if (header_size + payload_part > kRsFlexfecMaxPayloadBytes) return;

  std::vector<uint8_t> blocks(static_cast<size_t>(k) * block);
  std::vector<CauchyBlock> heads(k), payloads(k);
  for (int i = 0; i < k; ++i) {
    uint8_t* b = blocks.data() + i * block;
    RsFlexfecMediaBlock(media_[i].data(), media_[i].size(), b, block);
    heads[i] = {b, static_cast<uint8_t>(i)};
    payloads[i] = {b + kRsFlexfecHeaderPart, static_cast<uint8_t>(i)};
  }
  // Each payload is built in its final layout: header parity goes to the start, payload parity
  // behind the full header, and the stream fields are written between them after the encode.
  std::vector<std::vector<uint8_t>> out(m, std::vector<uint8_t>(header_size + payload_part, 0));
  std::vector<uint8_t*> head_out(m), payload_out(m);
  for (int j = 0; j < m; ++j) {
    head_out[j] = out[j].data();
    payload_out[j] = out[j].data() + header_size;
  }
  int result = CauchyEncode({k, m, static_cast<int>(kRsFlexfecHeaderPart)}, heads.data(), head_out.data());
  if (result == 0 && payload_part > 0)
    result = CauchyEncode({k, m, static_cast<int>(payload_part)}, payloads.data(), payload_out.data());
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "RsFlexfecSender: encode failed, k: " << k << ", m: " << m << ", result: " << result;
    return;
  }
  for (int j = 0; j < m; ++j) {
    header.fec_index = static_cast<uint8_t>(j);
    WriteRsFlexfecHeader(header, out[j].data());
    fec_.push_back(std::move(out[j]));
  }
}

// The queue is cleared, so a second call without new media returns nothing.
std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> RsFlexfecSender::GetFecPackets() {
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  size_t bytes = 0;
  for (const std::vector<uint8_t>& payload : fec_) {
    auto packet = std::make_unique<webrtc::RtpPacketToSend>(&extensions_, 12 + 64 + payload.size());
    packet->set_packet_type(webrtc::RtpPacketMediaType::kForwardErrorCorrection);
    packet->set_allow_retransmission(false);
    packet->SetMarker(false);
    packet->SetPayloadType(static_cast<uint8_t>(payload_type_));
    packet->SetSequenceNumber(seq_++);
    // 90 ticks per millisecond is the 90 kHz video clock: at 2000 ms, 180000 is added to the
    // offset. The sum wraps in 32 bits.
    packet->SetTimestamp(timestamp_offset_ + static_cast<uint32_t>(90 * now_ms));
    packet->set_capture_time(clock_->CurrentTime());
    packet->SetSsrc(ssrc_);
    packet->ReserveExtension<webrtc::AbsoluteSendTime>();
    packet->ReserveExtension<webrtc::TransmissionOffset>();
    packet->ReserveExtension<webrtc::TransportSequenceNumber>();
    // Extensions have to be set before AllocatePayload, because an RTP packet takes no new ones
    // once it has a payload.
    if (!mid_.empty()) packet->SetExtension<webrtc::RtpMid>(mid_);
    memcpy(packet->AllocatePayload(payload.size()), payload.data(), payload.size());
    bytes += packet->size();
    packets.push_back(std::move(packet));
  }
  fec_.clear();
  if (!packets.empty() && (last_generated_log_ms_ < 0 || now_ms - last_generated_log_ms_ > 10000)) {
    RTC_LOG(LS_VERBOSE) << "Generated " << packets.size() << " RS FlexFEC packets with payload type: "
                        << payload_type_ << " and SSRC: " << ssrc_ << ".";
    last_generated_log_ms_ = now_ms;
  }
  webrtc::MutexLock lock(&mutex_);
  // The rate covers whole RTP packets, headers included, and is updated with 0 bytes when nothing
  // was sent.
  fec_bitrate_.Update(bytes, now_ms);
  return packets;
}

size_t RsFlexfecSender::MaxPacketOverhead() const { return header_extensions_size_ + kRsFlexfecMaxHeaderSize; }

webrtc::DataRate RsFlexfecSender::CurrentFecRate() const {
  webrtc::MutexLock lock(&mutex_);
  return webrtc::DataRate::BitsPerSec(fec_bitrate_.Rate(clock_->TimeInMilliseconds()).value_or(0));
}

// Gives the next unused sequence number, so a sender built from this state goes on without a
// repeat.
absl::optional<webrtc::RtpState> RsFlexfecSender::GetRtpState() {
  webrtc::RtpState state;
  state.sequence_number = seq_;
  state.start_timestamp = timestamp_offset_;
  return state;
}

}  // namespace vela::fec
