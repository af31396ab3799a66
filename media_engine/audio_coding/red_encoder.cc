/*
 * Sends each speech packet together with copies of earlier ones in the RFC 2198 format, and lets
 * feedback packets change how many copies go out, how far apart they lie and the speech bitrate.
 * RedRequestRouter finds a stream by its media SSRC and stores the parsed request in that stream's
 * slot. RedAudioEncoder reads the slot at the start of an encode, so a request takes effect with
 * the next audio frame, not on arrival. The slot holds one atomic word, so this handover needs no
 * lock; rate_mutex_ guards the values from which the speech encoder's target is computed.
 */
#include "media_engine/audio_coding/red_encoder.h"

#include <algorithm>
#include <utility>

#include "modules/rtp_rtcp/source/byte_io.h"
#include "rtc_base/checks.h"

namespace vela::media {

namespace {

// RFC 2198: a block's length has 10 bits, its timestamp offset 14.
constexpr size_t kMaxBlockBytes = 1 << 10;
// Both limits are exclusive: 1023 bytes and an offset of 16383 are the largest values the header
// fields can hold.
constexpr uint32_t kMaxTimestampOffset = 1 << 14;
constexpr size_t kBlockHeaderBytes = 4;
constexpr size_t kLastHeaderBytes = 1;
constexpr size_t kMaxRtpPacketBytes = 1200;

// Tells a stored request from an empty slot, even when the request's own fields are all zero.
constexpr uint32_t kSlotSet = 0x80000000u;

}  // namespace

// One word carries the whole request, so a reader can't see the number of one request with the
// bitrate of another. Two copies at distance 3 and 64 kbps become 0x82030040. A later call
// replaces the earlier request; nothing is queued.
void RedRequestSlot::Set(const RedRequest& r) {
  packed_.store(kSlotSet | static_cast<uint32_t>(r.number) << 24 | static_cast<uint32_t>(r.offset) << 16 |
                    static_cast<uint32_t>(r.bitrate_kbps & 0xFFFF),
                std::memory_order_release);
}

// Reading doesn't empty the slot, so the same request comes back until another replaces it.
std::optional<RedRequest> RedRequestSlot::Get() const {
  const uint32_t p = packed_.load(std::memory_order_acquire);
  if (!(p & kSlotSet)) return std::nullopt;
  return RedRequest{static_cast<int>((p >> 24) & 0x7F), static_cast<int>((p >> 16) & 0xFF),
                    static_cast<int>(p & 0xFFFF)};
}

// The distance is at least 1 because EncodeImpl counts back from the newest stored packet, which
// is one back; a copy count of 0 is valid and sends the primary alone.
RedAudioEncoder::RedAudioEncoder(Config config)
    : speech_encoder_(std::move(config.speech_encoder)),
      red_payload_type_(config.payload_type),
      requests_(std::move(config.requests)),
      max_packet_length_(kMaxRtpPacketBytes),
      number_(std::clamp(config.default_request.number, 0, kRedMaxCopies)),
      offset_(std::clamp(config.default_request.offset, 1, kRedMaxDistance)),
      primary_(0, kMaxRtpPacketBytes) {
  RTC_CHECK(speech_encoder_) << "RED without a speech encoder";
  // Reserving the space here spares EncodeImpl an allocation when it stores a payload of up to
  // 1200 bytes.
  for (Earlier& e : history_) e.payload.EnsureCapacity(kMaxRtpPacketBytes);
}

RedAudioEncoder::~RedAudioEncoder() = default;

// Callers hold rate_mutex_. With 32 kbps requested, 50 bytes of overhead and 20 ms packets (2
// frames), the overhead costs 50 * 8 * 100 / 2 = 20000 bps, so the target is 52000 bps. The
// minimum of one frame prevents a division by zero.
int RedAudioEncoder::PrimaryTarget() const {
  if (requested_kbps_ <= 0) return stream_target_bps_;
  // The stream's targets count the packets' overhead, which the speech
  // encoder takes off again: a request's bitrate is the payload's.
  const size_t frames = std::max<size_t>(speech_encoder_->Num10MsFramesInNextPacket(), 1);
  return requested_kbps_ * 1000 + static_cast<int>(overhead_bytes_ * 8 * 100 / frames);
}

void RedAudioEncoder::ApplyRequest() {
  if (!requests_) return;
  const std::optional<RedRequest> r = requests_->Get();
  if (!r) return;
  number_ = r->number;
  offset_ = r->offset;
  int target = 0;
  {
    webrtc::MutexLock lock(&rate_mutex_);
    // The slot returns the same request on each encode, so an unchanged bitrate must stop here or
    // the speech encoder would get a new target every time. A bitrate of 0 changes only the copies
    // and leaves the earlier bitrate in force.
    if (r->bitrate_kbps <= 0 || r->bitrate_kbps == requested_kbps_) return;
    requested_kbps_ = r->bitrate_kbps;
    target = PrimaryTarget();
  }
  speech_encoder_->OnReceivedUplinkBandwidth(target, absl::nullopt);
}

RedRequest RedAudioEncoder::request_in_force() const {
  webrtc::MutexLock lock(&rate_mutex_);
  return RedRequest{number_, offset_, requested_kbps_};
}

webrtc::AudioEncoder::EncodedInfo RedAudioEncoder::EncodeImpl(uint32_t rtp_timestamp,
                                                              rtc::ArrayView<const int16_t> audio,
                                                              rtc::Buffer* encoded) {
  ApplyRequest();
  primary_.Clear();
  EncodedInfo info = speech_encoder_->Encode(rtp_timestamp, audio, &primary_);
  RTC_CHECK(info.redundant.empty()) << "RED inside RED";
  // An empty result, as while a packet is still being gathered, adds nothing to the output or the
  // history. Distances therefore count packets that had a payload, not calls.
  if (info.encoded_bytes == 0) return info;

  // The copies that fit, newest first: copy k is the primary k x D packets back.
  size_t budget = max_packet_length_ > info.encoded_bytes + kLastHeaderBytes
                      ? max_packet_length_ - info.encoded_bytes - kLastHeaderBytes
                      : 0;
  std::array<const Earlier*, kRedMaxCopies> copies{};
  int count = 0;
  // The first copy that doesn't fit ends the search, so older ones aren't tried. With a 160-byte
  // primary and a limit of 1200, the budget is 1039 bytes, and each 160-byte copy takes 164 of it.
  for (int k = 1; k <= number_; ++k) {
    const int back = k * offset_;
    if (back > stored_) break;
    // The newest entry is one packet back, hence back - 1; adding kHistory keeps the index from
    // going negative when the ring wraps.
    const Earlier& e = history_[(newest_ - (back - 1) + kHistory) % kHistory];
    const size_t bytes = e.info.encoded_bytes;
    if (bytes == 0 || bytes >= kMaxBlockBytes || budget < kBlockHeaderBytes + bytes) break;
    // Unsigned subtraction stays right when the RTP timestamp wraps. After a long silence the
    // stored packets can be too old for the 14-bit field.
    if (info.encoded_timestamp - e.info.encoded_timestamp >= kMaxTimestampOffset) break;
    budget -= kBlockHeaderBytes + bytes;
    copies[count++] = &e;
  }

  const size_t header_bytes = count * kBlockHeaderBytes + kLastHeaderBytes;
  // The buffer may already hold data, so the size reported at the end counts only what is added
  // from here.
  const size_t start = encoded->size();
  encoded->AppendData(header_bytes, [&](rtc::ArrayView<uint8_t> header) {
    uint8_t* h = header.data();
    // Headers run from the oldest copy to the newest, and the payloads below must follow the same
    // order, since a receiver matches them by position. An offset of 960 and a length of 300 give
    // 960 << 2 | 1 = 0x0F01, then 0x2C.
    for (int i = count - 1; i >= 0; --i, h += kBlockHeaderBytes) {
      const EncodedInfoLeaf& c = copies[i]->info;
      const uint32_t offset = info.encoded_timestamp - c.encoded_timestamp;
      h[0] = static_cast<uint8_t>(0x80 | c.payload_type);
      // Byte by byte: h + 1 is odd, where rtc::SetBE16's 16-bit store is
      // misaligned.
      webrtc::ByteWriter<uint16_t>::WriteBigEndian(h + 1, static_cast<uint16_t>(offset << 2 | c.encoded_bytes >> 8));
      h[3] = static_cast<uint8_t>(c.encoded_bytes & 0xFF);
    }
    // The clear top bit marks the last header, which has no length or offset: the primary takes up
    // the rest of the packet.
    h[0] = static_cast<uint8_t>(info.payload_type & 0x7F);
    return header.size();
  });
  for (int i = count - 1; i >= 0; --i) {
    encoded->AppendData(copies[i]->payload);
    info.redundant.push_back(copies[i]->info);
  }
  // The primary goes last, matching its place in the packet. Without copies the list stays empty.
  if (count > 0) info.redundant.push_back(info);
  encoded->AppendData(primary_);

  // The history changes only after the copies are written, as the slot overwritten here may hold
  // the oldest of them. It also comes before info is rewritten for the whole packet, so the stored
  // entry keeps the speech payload type and the primary's own size.
  newest_ = (newest_ + 1) % kHistory;
  history_[newest_].info = info;
  history_[newest_].payload.SetData(primary_);
  stored_ = std::min(stored_ + 1, kHistory);

  info.payload_type = red_payload_type_;
  info.encoded_bytes = encoded->size() - start;
  return info;
}

int RedAudioEncoder::SampleRateHz() const { return speech_encoder_->SampleRateHz(); }
size_t RedAudioEncoder::NumChannels() const { return speech_encoder_->NumChannels(); }
int RedAudioEncoder::RtpTimestampRateHz() const { return speech_encoder_->RtpTimestampRateHz(); }
size_t RedAudioEncoder::Num10MsFramesInNextPacket() const { return speech_encoder_->Num10MsFramesInNextPacket(); }
size_t RedAudioEncoder::Max10MsFramesInAPacket() const { return speech_encoder_->Max10MsFramesInAPacket(); }
int RedAudioEncoder::GetTargetBitrate() const { return speech_encoder_->GetTargetBitrate(); }

void RedAudioEncoder::Reset() {
  speech_encoder_->Reset();
  // Old entries become unreachable through the count alone; newest_ can stay where it is, because
  // lookups are relative to it.
  stored_ = 0;
}

bool RedAudioEncoder::SetFec(bool enable) { return speech_encoder_->SetFec(enable); }
bool RedAudioEncoder::SetDtx(bool enable) { return speech_encoder_->SetDtx(enable); }
bool RedAudioEncoder::GetDtx() const { return speech_encoder_->GetDtx(); }
bool RedAudioEncoder::SetApplication(Application application) {
  return speech_encoder_->SetApplication(application);
}
void RedAudioEncoder::SetMaxPlaybackRate(int frequency_hz) { speech_encoder_->SetMaxPlaybackRate(frequency_hz); }
bool RedAudioEncoder::EnableAudioNetworkAdaptor(const std::string& config_string, webrtc::RtcEventLog* event_log) {
  return speech_encoder_->EnableAudioNetworkAdaptor(config_string, event_log);
}
void RedAudioEncoder::DisableAudioNetworkAdaptor() { speech_encoder_->DisableAudioNetworkAdaptor(); }
void RedAudioEncoder::OnReceivedUplinkPacketLossFraction(float fraction) {
  speech_encoder_->OnReceivedUplinkPacketLossFraction(fraction);
}

void RedAudioEncoder::OnReceivedUplinkBandwidth(int target_audio_bitrate_bps, absl::optional<int64_t> bwe_period_ms) {
  int target = 0;
  {
    webrtc::MutexLock lock(&rate_mutex_);
    // Recorded even while a requested bitrate overrides it; PrimaryTarget decides which of the two
    // applies.
    stream_target_bps_ = target_audio_bitrate_bps;
    target = PrimaryTarget();
  }
  speech_encoder_->OnReceivedUplinkBandwidth(target, bwe_period_ms);
}

void RedAudioEncoder::OnReceivedUplinkAllocation(webrtc::BitrateAllocationUpdate update) {
  {
    webrtc::MutexLock lock(&rate_mutex_);
    stream_target_bps_ = static_cast<int>(update.target_bitrate.bps());
    // Only the target is replaced; the rest of the allocation reaches the speech encoder as it
    // came.
    update.target_bitrate = webrtc::DataRate::BitsPerSec(PrimaryTarget());
  }
  speech_encoder_->OnReceivedUplinkAllocation(update);
}

void RedAudioEncoder::OnReceivedRtt(int rtt_ms) { speech_encoder_->OnReceivedRtt(rtt_ms); }

void RedAudioEncoder::OnReceivedOverhead(size_t overhead_bytes_per_packet) {
  // Capping the overhead keeps the unsigned subtraction from wrapping. At 1200 bytes or more the
  // limit becomes 0, and EncodeImpl then sends no copies.
  max_packet_length_ = kMaxRtpPacketBytes - std::min(overhead_bytes_per_packet, kMaxRtpPacketBytes);
  speech_encoder_->OnReceivedOverhead(overhead_bytes_per_packet);
  int target = 0;
  {
    webrtc::MutexLock lock(&rate_mutex_);
    overhead_bytes_ = overhead_bytes_per_packet;
    // The stream's own target doesn't depend on the overhead, so a new one is needed only while a
    // requested bitrate is in force.
    if (requested_kbps_ <= 0) return;
    target = PrimaryTarget();
  }
  speech_encoder_->OnReceivedUplinkBandwidth(target, absl::nullopt);
}

void RedAudioEncoder::SetReceiverFrameLengthRange(int min_frame_length_ms, int max_frame_length_ms) {
  speech_encoder_->SetReceiverFrameLengthRange(min_frame_length_ms, max_frame_length_ms);
}

webrtc::ANAStats RedAudioEncoder::GetANAStats() const { return speech_encoder_->GetANAStats(); }

absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> RedAudioEncoder::GetFrameLengthRange() const {
  return speech_encoder_->GetFrameLengthRange();
}

// The view covers the owning pointer itself, so the caller can move the speech encoder out. The
// forwarding methods dereference that pointer and must not be called afterwards.
rtc::ArrayView<std::unique_ptr<webrtc::AudioEncoder>> RedAudioEncoder::ReclaimContainedEncoders() {
  return rtc::ArrayView<std::unique_ptr<webrtc::AudioEncoder>>(&speech_encoder_, 1);
}

// Adding an SSRC again replaces its route. The weak pointer means a route doesn't keep the slot
// alive.
void RedRequestRouter::Add(uint32_t ssrc, std::weak_ptr<RedRequestSlot> slot, int max_ana_bitrate_bps) {
  webrtc::MutexLock lock(&mutex_);
  routes_[ssrc] = Route{std::move(slot), max_ana_bitrate_bps};
}

void RedRequestRouter::Remove(uint32_t ssrc) {
  webrtc::MutexLock lock(&mutex_);
  routes_.erase(ssrc);
}

// Returns true only when a request was stored; a packet that is rejected leaves the slot as it
// was. The size check must come before the SSRC is read at bytes 8 to 11.
bool RedRequestRouter::OnFeedback(rtc::ArrayView<const uint8_t> packet) {
  // The media SSRC first: the clamp is the route's.
  if (packet.size() != kRedFeedbackSize) return false;
  const uint32_t ssrc = webrtc::ByteReader<uint32_t>::ReadBigEndian(&packet[8]);
  std::shared_ptr<RedRequestSlot> slot;
  std::optional<ReceivedRedRequest> r;
  {
    webrtc::MutexLock lock(&mutex_);
    auto it = routes_.find(ssrc);
    if (it == routes_.end()) return false;
    // The shared pointer keeps the slot alive after the mutex is released, so Set can run outside
    // the lock. A route whose slot is gone is erased on the spot.
    slot = it->second.slot.lock();
    if (!slot) {
      routes_.erase(it);
      return false;
    }
    r = ReadRedRequest(packet, it->second.max_ana_bitrate_bps);
  }
  if (!r) return false;
  slot->Set(r->request);
  return true;
}

// Gives the last request stored, which the encoder may not have applied yet; request_in_force
// tells what it uses. An unknown SSRC, an expired slot and a slot without a request all give
// nullopt.
std::optional<RedRequest> RedRequestRouter::Requested(uint32_t ssrc) {
  webrtc::MutexLock lock(&mutex_);
  auto it = routes_.find(ssrc);
  if (it == routes_.end()) return std::nullopt;
  std::shared_ptr<RedRequestSlot> slot = it->second.slot.lock();
  return slot ? slot->Get() : std::nullopt;
}

}  // namespace vela::media
