/*
 * Wraps a webrtc::NetEq so that packets and playout frames are counted on their way through it,
 * and turns the engine's running totals into figures for the time since the previous report. A
 * router shared by the process maps an SSRC to its statistics sources. The wrapper caches that
 * route, attaches itself to the sources, and renews the cache when the router's generation moves.
 * Packet and playout calls feed counters under stats_lock_, and a network report reads and resets
 * them. The factory puts this wrapper around the engines it creates.
 */
#include "media_engine/stats/stats_neteq.h"

#include <algorithm>
#include <chrono>

#include "api/audio/audio_frame.h"
#include "media_engine/api/mvx_config.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"

namespace vela::media {

namespace {

// Freeze stamps kept between reports; a registry that stops reporting must
// not grow them for ever.
constexpr size_t kMaxEpisodes = 100;
// Frames of one ratio window (10 ms each).
constexpr int kRatioWindowFrames = 100;

// The clock used when the constructor is given none. It is wall time, so it can jump when the
// system time is adjusted.
int64_t WallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A share in fixed point, where 16384 stands for 1.0: 5 of 100 gives 81920 / 100 = 819. An empty
// whole gives 0, and the cap keeps the result at 1.0 when the part exceeds the whole, as lost plus
// discarded packets can.
uint16_t Q14(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<uint16_t>(std::min<uint64_t>(16384, part * 16384 / whole));
}

// Growth of a counter, with 0 instead of a huge unsigned value should the counter have gone
// backwards.
uint64_t Since(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

AudioRecvPacketHeader HeaderOf(const webrtc::RTPHeader& h) {
  AudioRecvPacketHeader out;
  out.sequence_number = h.sequenceNumber;
  out.timestamp = h.timestamp;
  out.ssrc = h.ssrc;
  out.csrc_count = h.numCSRCs;
  out.has_audio_level = h.extension.hasAudioLevel;
  out.voice_activity = h.extension.voiceActivity;
  out.audio_level = h.extension.audioLevel;
  return out;
}

}  // namespace

// The router is allocated once and never destroyed, so wrappers torn down during process exit can
// still call it.
AudioRecvStatsRouter& AudioRecvStatsRouter::Instance() {
  static AudioRecvStatsRouter* const router = new AudioRecvStatsRouter();
  return *router;
}

// Replaces any earlier route of the SSRC. A notifier request that came before the route existed is
// picked up here and passed to the new source.
void AudioRecvStatsRouter::Add(uint32_t ssrc, const std::shared_ptr<AudioRecvStreamStatsSource>& stream,
                               const std::shared_ptr<AudioNetEQStatsSource>& neteq) {
  std::string session;
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    routes_[ssrc] = Route{stream, neteq};
    // Raised after the route is stored, so that wrappers comparing generations look the SSRC up
    // again.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    if (auto it = vad_notifiers_.find(ssrc); it != vad_notifiers_.end()) {
      session = it->second;
      notify = true;
    }
  }
  // Called after the router's lock is released, so the source's code never runs under it.
  if (notify && neteq) neteq->EnableVadNotifier(session, true);
}

// The request is remembered even if the SSRC has no route yet; Add applies it later. It also
// outlives Remove, so a stream that returns under the same SSRC gets its notifier back.
void AudioRecvStatsRouter::SetVadNotifier(uint32_t ssrc, const std::string& session_id, bool enabled) {
  std::shared_ptr<AudioNetEQStatsSource> neteq;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (enabled) {
      vad_notifiers_[ssrc] = session_id;
    } else {
      vad_notifiers_.erase(ssrc);
    }
    if (auto it = routes_.find(ssrc); it != routes_.end()) neteq = it->second.neteq.lock();
  }
  if (neteq) neteq->EnableVadNotifier(session_id, enabled);
}

// Drops the route only if it still belongs to `stream` or its stream has expired. When a new
// stream has already taken over the SSRC, the late removal of the old one must leave the new route
// in place.
void AudioRecvStatsRouter::Remove(uint32_t ssrc, const AudioRecvStreamStatsSource* stream) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = routes_.find(ssrc);
  if (it == routes_.end()) return;
  std::shared_ptr<AudioRecvStreamStatsSource> current = it->second.stream.lock();
  if (current && current.get() != stream) return;
  routes_.erase(it);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// The routes hold weak references, locked here one by one, so either source of the result can be
// null while the other is set.
AudioRecvStatsRouter::Sources AudioRecvStatsRouter::Find(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = routes_.find(ssrc);
  if (it == routes_.end()) return {};
  return Sources{it->second.stream.lock(), it->second.neteq.lock()};
}

// Counts routes whose sources have already expired too, since an entry stays until Remove or a
// replacing Add.
size_t AudioRecvStatsRouter::RouteCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return routes_.size();
}

// Only builds the pair; packets and frames reach it once it is registered with Add.
AudioRecvStatsRouter::Sources AudioRecvStatsRouter::Sources::Make(WebrtcStatistics* statistics) {
  Sources sources;
  sources.stream = std::make_shared<AudioRecvStreamStatsSource>(statistics, GetMvxConfig());
  sources.neteq = std::make_shared<AudioNetEQStatsSource>(statistics, GetMvxConfig());
  return sources;
}

StatsNetEq::StatsNetEq(std::unique_ptr<webrtc::NetEq> inner, AudioRecvStatsRouter* router,
                       std::function<int32_t()> playout_delay_ms, WallClock wall_clock)
    : inner_(std::move(inner)),
      router_(router),
      playout_delay_ms_(std::move(playout_delay_ms)),
      wall_clock_(wall_clock ? std::move(wall_clock) : WallClock(&WallNowNs)) {
  // Taking the engine's present totals as baselines makes the first report and the first ratio
  // window start at zero, even if the engine has already run. `inner` must not be null.
  last_lifetime_ = inner_->GetLifetimeStatistics();
  last_operations_ = inner_->GetOperationsAndState();
  interruptions_seen_ = last_lifetime_.interruption_count;
  interruption_ms_seen_ = last_lifetime_.total_interruption_duration_ms;
  second_output_base_ = last_lifetime_.total_samples_received;
  second_accelerate_base_ = last_lifetime_.removed_samples_for_acceleration;
  second_preemptive_base_ = last_lifetime_.inserted_samples_for_deceleration;
}

StatsNetEq::~StatsNetEq() { Detach(); }

// The sources hold a plain pointer to this wrapper, so the destructor has to come through here
// before any member goes away.
void StatsNetEq::Detach() {
  std::lock_guard<std::mutex> lock(route_lock_);
  // Waits for a report reading this wrapper: the source's lock is held
  // around its reads.
  if (route_.stream) route_.stream->DetachChannel(this);
  if (route_.neteq) route_.neteq->DetachChannel(this);
  route_ = {};
}

// Call with route_lock_ held, and use the returned reference only while holding it, since the next
// call may replace the route. SSRC 0 means that no packet has set one yet.
const AudioRecvStatsRouter::Sources& StatsNetEq::CurrentSources(uint32_t ssrc) {
  static const AudioRecvStatsRouter::Sources kNone;
  if (!router_ || ssrc == 0) return kNone;
  // Read before Find: if the router changes between the two, the cache keeps the older number and
  // the next call looks again. Reading it afterwards could mark an outdated route as current.
  const uint64_t generation = router_->generation();
  if (ssrc != route_ssrc_ || generation != route_generation_) {
    // The route changed: the cache is renewed; it holds its sources only
    // until the router's next change.
    AudioRecvStatsRouter::Sources found = router_->Find(ssrc);
    // Only a source that really changed is detached or attached; one that appears in both the old
    // and new route keeps its attachment undisturbed.
    if (route_.stream && route_.stream != found.stream) route_.stream->DetachChannel(this);
    if (route_.neteq && route_.neteq != found.neteq) route_.neteq->DetachChannel(this);
    if (found.stream && found.stream != route_.stream) found.stream->AttachChannel(this);
    if (found.neteq && found.neteq != route_.neteq) found.neteq->AttachChannel(this);
    route_ = std::move(found);
    route_ssrc_ = ssrc;
    route_generation_ = generation;
  }
  return route_;
}

// Derives loss from gaps in the sequence numbers; call with stats_lock_ held. After 10, packet 13
// gives a step of 3: three more expected, two missing, and a gap of 2. A late packet does not take
// back the loss already counted for it.
void StatsNetEq::CountSequence(uint16_t seq) {
  if (!seq_started_) {
    seq_started_ = true;
    highest_seq_ = seq;
    expected_ = 1;
    return;
  }
  // The 16-bit cast carries the difference over the wrap: from 65535 to 1 is a step of 2, with
  // packet 0 missing. Steps from 0x8000 up are read as backward.
  const uint16_t step = static_cast<uint16_t>(seq - highest_seq_);
  // Duplicates, late packets and backward jumps leave the count.
  if (step == 0 || step >= 0x8000) return;
  expected_ += step;
  missing_ += step - 1u;
  longest_gap_ = std::max<uint16_t>(longest_gap_, static_cast<uint16_t>(step - 1));
  highest_seq_ = seq;
}

// The packet is counted whatever the engine's result. stats_lock_ is released before a source is
// called, because a report holds the source's lock when it asks for stats_lock_; nesting them the
// other way round could deadlock.
int StatsNetEq::InsertPacket(const webrtc::RTPHeader& rtp_header, rtc::ArrayView<const uint8_t> payload) {
  const int result = inner_->InsertPacket(rtp_header, payload);
  // Tells the playout side, which sees no packet headers, whose source to feed.
  ssrc_.store(rtp_header.ssrc, std::memory_order_relaxed);
  int32_t rate = 0;
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    auto it = clock_rates_.find(rtp_header.payloadType);
    // A payload type that was never registered leaves the rate at 0.
    if (it != clock_rates_.end()) rate = it->second;
    CountSequence(rtp_header.sequenceNumber);
  }
  std::lock_guard<std::mutex> route(route_lock_);
  if (AudioRecvStreamStatsSource* stream = CurrentSources(rtp_header.ssrc).stream.get()) {
    const uint64_t length = rtp_header.headerLength + payload.size() + rtp_header.paddingLength;
    // The release has no audio retransmission.
    stream->OnReceivedPacket(HeaderOf(rtp_header), static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)),
                             false, false, rate);
  }
  return result;
}

void StatsNetEq::InsertEmptyPacket(const webrtc::RTPHeader& rtp_header) {
  inner_->InsertEmptyPacket(rtp_header);
  std::lock_guard<std::mutex> lock(stats_lock_);
  // Empty packets use up sequence numbers too; without this the next audio packet would show them
  // as lost.
  CountSequence(rtp_header.sequenceNumber);
}

int StatsNetEq::GetAudio(webrtc::AudioFrame* audio_frame, bool* muted, int* current_sample_rate_hz,
                         absl::optional<Operation> action_override) {
  const int result = inner_->GetAudio(audio_frame, muted, current_sample_rate_hz, action_override);
  // A failed call leaves the counters and the window untouched.
  if (result != kOK || !audio_frame || !muted) return result;
  // An interruption is counted when concealment ends, and the ratios once a
  // window: normal playout needs the lifetime counters only once a second.
  const bool normal = !*muted && audio_frame->speech_type_ == webrtc::AudioFrame::kNormalSpeech;
  ++second_output_;
  // The totals are read on any frame that is not normal speech, on the first normal frame after
  // one, where a finished interruption shows up, and at the end of the window.
  const bool read_lifetime = !normal || !previous_normal_ || second_output_ >= kRatioWindowFrames;
  previous_normal_ = normal;
  // Read before the lock, so that one lock covers the frame's figures.
  webrtc::NetEqLifetimeStatistics life;
  if (read_lifetime) life = inner_->GetLifetimeStatistics();
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    decoding_.OnFrame(audio_frame->speech_type_, VoiceCodeOf(*audio_frame), *muted);
    if (*muted) zero_samples_ += audio_frame->samples_per_channel_;
    if (normal) ++decoded_frames_;
    // A changed count means an interruption has ended. If the total went from 400 to 620 ms, the
    // episode lasts 220 ms and its stamp lies 220 ms before now, in nanoseconds. Interruptions
    // that end between two reads merge into one episode.
    if (read_lifetime && life.interruption_count != interruptions_seen_) {
      const int32_t duration = life.total_interruption_duration_ms - interruption_ms_seen_;
      if (life.interruption_count > interruptions_seen_ && duration > 0 && episodes_.size() < kMaxEpisodes) {
        episodes_.push_back(
            {wall_clock_() - static_cast<int64_t>(duration) * 1000000, static_cast<uint32_t>(duration)});
      }
      // Moved forward even when the list is full, so that a dropped episode's time is not added to
      // the next one.
      interruptions_seen_ = life.interruption_count;
      interruption_ms_seen_ = life.total_interruption_duration_ms;
    }
    // This condition is also part of read_lifetime, so `life` is always filled here.
    if (second_output_ >= kRatioWindowFrames) {
      const uint64_t out = Since(life.total_samples_received, second_output_base_);
      const uint64_t removed = Since(life.removed_samples_for_acceleration, second_accelerate_base_);
      const uint64_t inserted = Since(life.inserted_samples_for_deceleration, second_preemptive_base_);
      if (out > 0) {
        // Audio consumed per audio played: with 48000 samples out and 2400 removed the ratio is
        // 50400 / 48000 = 1.05. The highest window since the last report is kept, and 0 means that
        // none has been measured.
        max_accelerate_ratio_ =
            std::max(max_accelerate_ratio_, static_cast<float>(out + removed) / static_cast<float>(out));
        // Guards the divisor against zero and unsigned wrap. With 48000 out and 2400 inserted the
        // ratio is 48000 / 45600, about 1.053.
        if (out > inserted) {
          max_preemptive_ratio_ =
              std::max(max_preemptive_ratio_, static_cast<float>(out) / static_cast<float>(out - inserted));
        }
      }
      second_output_ = 0;
      second_output_base_ = life.total_samples_received;
      second_accelerate_base_ = life.removed_samples_for_acceleration;
      second_preemptive_base_ = life.inserted_samples_for_deceleration;
    }
  }
  // Outside stats_lock_, for the same lock order as in InsertPacket.
  if (AudioNetEQStatsSource* neteq = PlayoutSource()) neteq->OnPlayoutFrame(*audio_frame, *muted);
  return result;
}

// The playout side keeps its own reference, so route_lock_ is taken only when the SSRC or the
// generation has changed, not on every frame. That reference keeps the returned pointer valid
// until the next call.
AudioNetEQStatsSource* StatsNetEq::PlayoutSource() {
  const uint32_t ssrc = ssrc_.load(std::memory_order_relaxed);
  if (!router_ || ssrc == 0) return nullptr;
  if (ssrc != playout_ssrc_ || router_->generation() != playout_generation_) {
    std::lock_guard<std::mutex> route(route_lock_);
    playout_neteq_ = CurrentSources(ssrc).neteq;
    // Copied from the route under its lock, so source, SSRC and generation belong together.
    playout_ssrc_ = route_ssrc_;
    playout_generation_ = route_generation_;
  }
  return playout_neteq_.get();
}

void StatsNetEq::SetCodecs(const std::map<int, webrtc::SdpAudioFormat>& codecs) {
  inner_->SetCodecs(codecs);
  std::lock_guard<std::mutex> lock(stats_lock_);
  // The new codecs replace the whole set, so rates of types no longer listed must go as well.
  clock_rates_.clear();
  for (const auto& [type, format] : codecs) clock_rates_[type] = format.clockrate_hz;
}

bool StatsNetEq::RegisterPayloadType(int rtp_payload_type, const webrtc::SdpAudioFormat& audio_format) {
  const bool ok = inner_->RegisterPayloadType(rtp_payload_type, audio_format);
  // Mirrored only when the engine accepts the type, so that InsertPacket does not report a rate
  // for a refused one.
  if (ok) {
    std::lock_guard<std::mutex> lock(stats_lock_);
    clock_rates_[rtp_payload_type] = audio_format.clockrate_hz;
  }
  return ok;
}

int StatsNetEq::RemovePayloadType(uint8_t rtp_payload_type) {
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    clock_rates_.erase(rtp_payload_type);
  }
  return inner_->RemovePayloadType(rtp_payload_type);
}

void StatsNetEq::RemoveAllPayloadTypes() {
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    clock_rates_.clear();
  }
  inner_->RemoveAllPayloadTypes();
}

// The calls from here to SyncBufferSizeMs go straight to the engine and touch no statistics.
bool StatsNetEq::SetMinimumDelay(int delay_ms) { return inner_->SetMinimumDelay(delay_ms); }
bool StatsNetEq::SetMaximumDelay(int delay_ms) { return inner_->SetMaximumDelay(delay_ms); }
bool StatsNetEq::SetBaseMinimumDelayMs(int delay_ms) { return inner_->SetBaseMinimumDelayMs(delay_ms); }
int StatsNetEq::GetBaseMinimumDelayMs() const { return inner_->GetBaseMinimumDelayMs(); }
int StatsNetEq::TargetDelayMs() const { return inner_->TargetDelayMs(); }
int StatsNetEq::FilteredCurrentDelayMs() const { return inner_->FilteredCurrentDelayMs(); }
int StatsNetEq::NetworkStatistics(webrtc::NetEqNetworkStatistics* stats) { return inner_->NetworkStatistics(stats); }
webrtc::NetEqNetworkStatistics StatsNetEq::CurrentNetworkStatistics() const {
  return inner_->CurrentNetworkStatistics();
}
webrtc::NetEqLifetimeStatistics StatsNetEq::GetLifetimeStatistics() const { return inner_->GetLifetimeStatistics(); }
webrtc::NetEqOperationsAndState StatsNetEq::GetOperationsAndState() const {
  return inner_->GetOperationsAndState();
}
void StatsNetEq::EnableVad() { inner_->EnableVad(); }
void StatsNetEq::DisableVad() { inner_->DisableVad(); }
absl::optional<uint32_t> StatsNetEq::GetPlayoutTimestamp() const { return inner_->GetPlayoutTimestamp(); }
int StatsNetEq::last_output_sample_rate_hz() const { return inner_->last_output_sample_rate_hz(); }
absl::optional<webrtc::NetEq::DecoderFormat> StatsNetEq::GetDecoderFormat(int payload_type) const {
  return inner_->GetDecoderFormat(payload_type);
}
void StatsNetEq::FlushBuffers() { inner_->FlushBuffers(); }
void StatsNetEq::EnableNack(size_t max_nack_list_size) { inner_->EnableNack(max_nack_list_size); }
void StatsNetEq::DisableNack() { inner_->DisableNack(); }
std::vector<uint16_t> StatsNetEq::GetNackList(int64_t round_trip_time_ms) const {
  return inner_->GetNackList(round_trip_time_ms);
}
int StatsNetEq::SyncBufferSizeMs() const { return inner_->SyncBufferSizeMs(); }

// Buffer delay plus device delay: 80 ms buffered and 40 ms in the device give 120. Without a delay
// function the device part is 0.
int32_t StatsNetEq::GetDelayEstimate() {
  return inner_->FilteredCurrentDelayMs() + (playout_delay_ms_ ? playout_delay_ms_() : 0);
}

// Each call closes an interval, so a second caller would split the figures between the two. It
// runs under the source's lock and must not take route_lock_, which Detach holds while waiting for
// that same lock.
void StatsNetEq::GetNetworkStatistics(AudioNetworkStatistics* out) {
  // The engine is read before stats_lock_ is taken, so packet and playout calls do not wait on
  // that lock during these reads.
  const webrtc::NetEqLifetimeStatistics life = inner_->GetLifetimeStatistics();
  const webrtc::NetEqOperationsAndState ops = inner_->GetOperationsAndState();
  const webrtc::NetEqNetworkStatistics current = inner_->CurrentNetworkStatistics();
  std::lock_guard<std::mutex> lock(stats_lock_);
  const webrtc::NetEqLifetimeStatistics& was = last_lifetime_;
  const uint64_t samples = Since(life.total_samples_received, was.total_samples_received);
  const uint64_t concealed = Since(life.concealed_samples, was.concealed_samples);
  const uint64_t silent = Since(life.silent_concealed_samples, was.silent_concealed_samples);
  out->current_buffersize_ms = current.current_buffer_size_ms;
  out->preferred_buffersize_ms = current.preferred_buffer_size_ms;
  out->jitter_peaks_found = current.jitter_peaks_found != 0;
  // These four stay running totals, unlike the rates below.
  out->lifetime_counters[0] = life.total_samples_received;
  out->lifetime_counters[1] = life.concealed_samples;
  out->lifetime_counters[2] = life.concealment_events;
  out->lifetime_counters[3] = life.packets_discarded;
  const uint64_t discarded = Since(life.packets_discarded, was.packets_discarded);
  // With 100 expected, 2 missing and 3 discarded, the sequence loss is 327 and the packet loss,
  // which adds discards, 819.
  out->packet_seq_lossrate = Q14(missing_, expected_);
  out->packet_lossrate = Q14(missing_ + discarded, expected_);
  out->max_continue_loss_packets = longest_gap_;
  out->expand_rate = Q14(concealed, samples);
  // Concealment that was pure silence is left out, and the comparison keeps the subtraction from
  // wrapping.
  out->speech_expand_rate = Q14(concealed > silent ? concealed - silent : 0, samples);
  out->preemptive_rate =
      Q14(Since(life.inserted_samples_for_deceleration, was.inserted_samples_for_deceleration), samples);
  out->accelerate_rate =
      Q14(Since(life.removed_samples_for_acceleration, was.removed_samples_for_acceleration), samples);
  // The release tells no speech from silence in time stretching: the active
  // rates are the whole stream's.
  out->active_preemptive_rate = out->preemptive_rate;
  out->active_accelerate_rate = out->accelerate_rate;
  out->secondary_decoded_rate = current.secondary_decoded_rate;
  out->secondary_discard_rate = current.secondary_discarded_rate;
  out->average_waiting_time = current.mean_waiting_time_ms;
  out->mid_waiting_time = current.median_waiting_time_ms;
  out->min_waiting_time = current.min_waiting_time_ms;
  out->max_waiting_time = current.max_waiting_time_ms;
  out->add_zero_samples = zero_samples_;
  // The total is signed, so the difference is taken in 64 bits and floored at 0 before it becomes
  // unsigned.
  out->frozen_time = static_cast<uint32_t>(
      std::max<int64_t>(0, static_cast<int64_t>(life.total_interruption_duration_ms) -
                               was.total_interruption_duration_ms));
  out->flushed_packets = static_cast<int64_t>(Since(ops.packet_buffer_flushes, last_operations_.packet_buffer_flushes));
  out->activity_counter = decoded_frames_;
  out->max_accelerate_ratio = max_accelerate_ratio_;
  out->max_preemptive_ratio = max_preemptive_ratio_;
  out->deep_expand_enabled = false;
  out->frozen_episodes = std::move(episodes_);
  // A moved-from vector has unspecified contents; clearing it gives the next interval an empty
  // list.
  episodes_.clear();

  // `was` refers to last_lifetime_, so every difference has to be computed before this assignment.
  last_lifetime_ = life;
  last_operations_ = ops;
  // The highest sequence number is kept, so a gap across two reports still counts in the later
  // one. The ratio window also runs on across reports.
  expected_ = missing_ = 0;
  longest_gap_ = 0;
  zero_samples_ = 0;
  decoded_frames_ = 0;
  max_accelerate_ratio_ = max_preemptive_ratio_ = 0;
}

// Shares stats_lock_ with GetAudio, which feeds decoding_ from the playout side.
void StatsNetEq::GetDecodingStatistics(AudioDecodingStatistics* out) {
  std::lock_guard<std::mutex> lock(stats_lock_);
  *out = decoding_.Take();
}

// A null `inner` selects WebRTC's default factory. `owner` is only held, keeping the object behind
// it alive as long as this factory; `router` is a plain pointer and must outlive the wrappers.
StatsNetEqFactory::StatsNetEqFactory(std::unique_ptr<webrtc::NetEqFactory> inner, AudioRecvStatsRouter* router,
                                     std::function<int32_t()> playout_delay_ms, std::shared_ptr<const void> owner)
    : inner_(inner ? std::move(inner) : std::make_unique<webrtc::DefaultNetEqFactory>()),
      router_(router),
      playout_delay_ms_(std::move(playout_delay_ms)),
      owner_(std::move(owner)) {}

StatsNetEqFactory::~StatsNetEqFactory() = default;

std::unique_ptr<webrtc::NetEq> StatsNetEqFactory::CreateNetEq(
    const webrtc::NetEq::Config& config, const rtc::scoped_refptr<webrtc::AudioDecoderFactory>& decoder_factory,
    webrtc::Clock* clock) const {
  std::unique_ptr<webrtc::NetEq> inner = inner_->CreateNetEq(config, decoder_factory, clock);
  // The wrapper reads the engine in its constructor, so a failed creation is passed on as null.
  if (!inner) return nullptr;
  return std::make_unique<StatsNetEq>(std::move(inner), router_, playout_delay_ms_);
}

// The function captures the plain pointer, so the device module must outlive every copy of it,
// including those kept by wrappers. A null module gives an empty function, which GetDelayEstimate
// counts as 0, as is a failed delay query.
std::function<int32_t()> DevicePlayoutDelay(webrtc::AudioDeviceModule* adm) {
  if (!adm) return {};
  return [adm]() -> int32_t {
    uint16_t delay_ms = 0;
    return adm->PlayoutDelay(&delay_ms) == 0 ? delay_ms : 0;
  };
}

}  // namespace vela::media
