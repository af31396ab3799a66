// PeerConnectionChannel: sender bitrate, encoding, degradation and activity
// settings, the audio role, and the settings kept for the media engine.
//
// Every change reads the sender's parameters, changes fields and writes them
// back; a write the engine refuses is logged and leaves the sender as it was.
// Values are checked before they reach the engine (its debug checks abort):
// caps and minimums are positive, the minimum never exceeds the cap, temporal
// layers stay within 1-4.
#include <algorithm>
#include <limits>
#include <utility>

#include "api/media_stream_interface.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/pc/track_batch_layer.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"

namespace zuv::base {

namespace pc_channel_detail {

// Starting minimum of a simulcast layer, 30 kbps. ApplySenderBitrate lowers it where the layer's
// cap or the full-HD screen minimum is smaller.
constexpr int64_t kLayerMinBitrateBps = 30000;
constexpr double kLayerMaxFramerate = 30;
// A product of 2073600, so a portrait 1080x1920 layer counts as full HD just like 1920x1080.
constexpr int64_t kFullHdPixels = 1920 * 1080;
// The drift is taken modulo this span minus the layer count, so with 3 layers it lies in 0-12.
constexpr size_t kFailoverDriftSpan = 16;
// The engine's limit of temporal layers (webrtc::kMaxTemporalStreams).
constexpr int32_t kMaxTemporalLayers = 4;

// The engine's bitrate fields are int, while the products are computed in 64 bits. Negative input
// becomes 0 and anything above the int maximum saturates instead of wrapping.
int ClampBps(int64_t bps) {
  return static_cast<int>(std::clamp<int64_t>(bps, 0, std::numeric_limits<int>::max()));
}

bool IsVideo(const webrtc::MediaStreamTrackInterface& track) {
  return track.kind() == webrtc::MediaStreamTrackInterface::kVideoKind;
}

// Matches the word anywhere in the track id. The bitrate settings skip such tracks; the activity
// and degradation setters do not ask.
bool IsDummy(const webrtc::MediaStreamTrackInterface& track) {
  return track.id().find("dummy") != std::string::npos;
}

bool HasId(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The parameters must come from a GetParameters call on the same sender, because the engine
// matches a write to the preceding read. Failure is only logged, so callers cannot tell a refused
// write from an accepted one.
void WriteParameters(webrtc::RtpSenderInterface& sender, const webrtc::RtpParameters& parameters) {
  const webrtc::RTCError result = sender.SetParameters(parameters);
  if (!result.ok()) {
    VELA_LOG(WARNING) << "SetParameters failed, sender:" << sender.id() << ", " << result.message();
  }
}

// For log lines only: an unset value and a real 0 both print as 0.
std::string OrZero(const absl::optional<int>& value) {
  return std::to_string(value.value_or(0));
}

}  // namespace pc_channel_detail

// Returns a number that is cast straight to webrtc::DegradationPreference: 0 disabled, 1 maintain
// framerate, 2 maintain resolution, 3 balanced. A preference stored by SetDegradationPreference
// wins; otherwise the result follows from screen, hint and simulcast.
int32_t PeerConnectionChannel::DegradationFor(const std::vector<std::string>& stream_ids,
                                              bool screen,
                                              int32_t hint,
                                              bool simulcast) {
  {
    std::lock_guard<std::recursive_mutex> lock(degradation_mutex_);
    // The first stream id with a stored entry decides. If that entry is -1, the loop stops and
    // later ids are not consulted, even if they hold a usable preference.
    for (const auto& id : stream_ids) {
      auto it = degradation_preferences_.find(id);
      if (it == degradation_preferences_.end()) continue;
      if (it->second >= 0 && it->second <= 3) return it->second;
      break;  // automatic (-1) or out of range: computed below
    }
  }
  // Screen content with hint 4 or 5 favours framerate; other screen content favours resolution.
  // The value has no effect on camera tracks.
  const int32_t screen_preference = (hint == 4 || hint == 5) ? 1 : 2;
  // With simulcast the screen preference applies without asking the configuration. Without
  // simulcast a screen track needs one of the two flags below, or it ends up balanced like a
  // camera.
  if (simulcast) return screen ? screen_preference : 3;
  if (screen) {
    const auto mvx = config();
    if (mvx->GetBweConfig().enable_p2p_proj_bps_config || mvx->GetDegradationConfig().fixScreen) {
      return screen_preference;
    }
  }
  return 3;
}

// Does one read-change-write for one sender. Audio gets only a cap and leaves early; video takes
// either the simulcast branch, driven by the configured layers, or the single-encoding branch,
// driven by the codec list. Both video branches end in the same degradation choice and write. It
// runs on the sdk thread for the channel-wide settings and on the signaling thread for per-track
// settings, where the sdk thread waits meanwhile.
void PeerConnectionChannel::ApplySenderBitrate(const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender,
                                               const std::vector<AudioCodecPreference>& audio,
                                               const std::vector<VideoCodecPreference>& video) {
  using namespace pc_channel_detail;
  auto track = sender->track();
  if (!track || IsDummy(*track)) return;
  webrtc::RtpParameters parameters = sender->GetParameters();

  if (!IsVideo(*track)) {
    // A zero bitrate in the first entry means no cap is requested, and then nothing is written for
    // the audio sender.
    if (!parameters.encodings.empty() && !audio.empty() && audio.front().max_bitrate != 0) {
      // Limited before multiplying: the largest value is 2097151, and 2097151 * 1024 = 2147482624
      // still fits an int. A setting of 64 becomes 65536 bps.
      const uint64_t kbps = std::min<uint64_t>(audio.front().max_bitrate, std::numeric_limits<int>::max() / 1024);
      parameters.encodings.front().max_bitrate_bps = ClampBps(static_cast<int64_t>(kbps) * 1024);
      WriteParameters(*sender, parameters);
    }
    return;
  }

  // The downcast relies on the IsVideo check above having sent other tracks away.
  auto* video_track = static_cast<webrtc::VideoTrackInterface*>(track.get());
  auto source = video_track->GetSource();
  // A track without a source is treated as camera content.
  const bool screen = source && source->is_screencast();
  const int32_t hint = VideoContentHint(*video_track);
  const auto mvx = config();
  const vela::media::SimulcastConfig simulcast_config = mvx->GetSimulcastConfig();
  // The reference points into the local simulcast_config, which therefore has to stay alive until
  // the function ends.
  const std::vector<vela::media::SimulcastLayer>& layers =
      screen ? simulcast_config.screen_active_layers : simulcast_config.camera_active_layers;
  const int32_t base_drift = simulcast_config.failover_base_drift;
  VELA_LOG(INFO) << "PeerConnectionChannel::ApplyBitrateSettings, size:" << layers.size() << "|"
                 << parameters.encodings.size() << ", screen:" << screen << ", content:" << hint
                 << ", failover: " << ice_restart_count;

  // The engine has no field for the drift: it is computed and logged.
  const std::string sender_id = sender->id();
  // Once a sender has a drift it is recomputed even when the restart count is back at 0, so a
  // stale value is replaced by 0. Before that, a count of 0 leaves the sender without an entry.
  const bool has_drift = failover_drift_.count(sender_id) > 0;
  if (base_drift > 0 && (has_drift || ice_restart_count > 0)) {
    // With 16 or more layers the modulus below would be zero or wrap around as an unsigned
    // difference, so no drift is computed.
    if (layers.size() >= kFailoverDriftSpan) {
      VELA_LOG(WARNING) << "PeerConnectionChannel::ApplyBitrateSettings, no failover drift for "
                        << layers.size() << " layers";
    } else {
      const int64_t modulus = static_cast<int64_t>(kFailoverDriftSpan - layers.size());
      // The product is formed in 64 bits to avoid overflow. Example: 3 layers give modulus 13; 5
      // restarts with a base of 3 give 15 % 13 = 2.
      const int32_t drift = static_cast<int32_t>((int64_t{ice_restart_count} * base_drift) % modulus);
      failover_drift_[sender_id] = drift;
      VELA_LOG(INFO) << "PeerConnectionChannel::ApplyBitrateSettings, failover drift:" << drift;
    }
  }

  // The layer list is usable only when it pairs one to one with the encodings negotiated for the
  // sender. One layer with one encoding also takes this branch.
  const bool simulcast = !layers.empty() && layers.size() == parameters.encodings.size();
  if (simulcast) {
    const vela::media::ScreenShareConfig screen_share = mvx->GetScreenShareConfig();
    // Layers start in their configured activity once; later applications
    // leave what the channel or the application switched.
    const bool first_application = bitrate_applied_.insert(sender_id).second;
    for (size_t i = 0; i < layers.size(); ++i) {
      // Pairing is by position, so the configured layers must be in the same order as the sender's
      // encodings.
      const vela::media::SimulcastLayer& layer = layers[i];
      webrtc::RtpEncodingParameters& encoding = parameters.encodings[i];
      int64_t max_bps = int64_t{layer.max_bitrate_kpbs} * 1000;
      int64_t min_bps = kLayerMinBitrateBps;
      const int64_t pixels = int64_t{layer.width} * layer.height;
      // For large screen layers with these hints the full-HD limits can only lower the values.
      // With a layer cap of 4000 kbps and a full-HD maximum of 2500, the cap is 2500000 bps; with
      // a maximum of 6000 it stays 4000000.
      if (screen && (hint == 4 || hint == 5) && pixels >= kFullHdPixels) {
        min_bps = std::min<int64_t>(min_bps, int64_t{screen_share.fhd_min_bitrate} * 1000);
        max_bps = std::min<int64_t>(max_bps, int64_t{screen_share.fhd_max_bitrate} * 1000);
      }
      // A cap of zero or less leaves the encoding's present maximum in place. Otherwise the
      // minimum follows the cap down: a 20 kbps layer gets 20000 for both instead of a minimum of
      // 30000.
      if (max_bps > 0) {
        encoding.max_bitrate_bps = ClampBps(max_bps);
        min_bps = std::min(min_bps, max_bps);
      }
      // A full-HD minimum configured as 0 brings min_bps to 0, and the encoding's present minimum
      // is then kept.
      if (min_bps > 0) encoding.min_bitrate_bps = ClampBps(min_bps);
      if (layer.width > 0 && layer.height > 0) {
        // The engine refuses a scale factor beside a requested resolution.
        encoding.scale_resolution_down_by.reset();
        encoding.requested_resolution = webrtc::Resolution{layer.width, layer.height};
      }
      encoding.max_framerate = kLayerMaxFramerate;
      // A count outside the range leaves the encoding's present number of temporal layers.
      if (layer.num_temporal_layers >= 1 && layer.num_temporal_layers <= kMaxTemporalLayers) {
        encoding.num_temporal_layers = layer.num_temporal_layers;
      }
      // LayersStartActive() overrides the per-layer flag: when it returns true, a layer not marked
      // start_at_beginning starts active as well.
      if (first_application) encoding.active = layer.start_at_beginning || LayersStartActive();
      VELA_LOG(INFO) << "PeerConnectionChannel::ApplyBitrateSettings for index:" << i
                     << ", br:" << OrZero(encoding.min_bitrate_bps) << "~" << OrZero(encoding.max_bitrate_bps)
                     << ", size:" << layer.width << "x" << layer.height << ", fps:0-"
                     << static_cast<int>(encoding.max_framerate.value_or(0))
                     << ", tl:" << OrZero(encoding.num_temporal_layers) << ", active:" << encoding.active;
    }
  } else {
    if (!layers.empty()) {
      VELA_LOG(WARNING) << "PeerConnectionChannel::ApplyBitrateSettings, warning: list size mismatch. Treat as "
                           "non-simulcast.";
    }
    // A zero in the first entry leaves the encoding as it is; the degradation preference is still
    // written below.
    if (!parameters.encodings.empty() && !video.empty() && video.front().max_bitrate != 0) {
      uint64_t kbps = 0;
      // A nonzero H264 cap is preferred over the first entry's. With several H264 entries the last
      // one counts, and if it is 0 the first entry's value is used. Example: a first entry of 1500
      // and H264 with 2000 give 2000000 bps.
      for (const auto& entry : video) {
        if (entry.codec.name == VideoCodecType::H264) kbps = entry.max_bitrate;
      }
      if (kbps == 0) kbps = video.front().max_bitrate;
      // 2147483 is the largest value whose product with 1000 fits an int.
      kbps = std::min<uint64_t>(kbps, std::numeric_limits<int>::max() / 1000);
      webrtc::RtpEncodingParameters& encoding = parameters.encodings.front();
      encoding.max_bitrate_bps = ClampBps(static_cast<int64_t>(kbps) * 1000);
      // A minimum left from an earlier write could exceed the new cap, so it is pulled down to it.
      if (encoding.min_bitrate_bps && *encoding.min_bitrate_bps > *encoding.max_bitrate_bps) {
        encoding.min_bitrate_bps = encoding.max_bitrate_bps;
      }
      const vela::media::GeneralSimulcastConfig general = mvx->GetGeneralSimulcastConfig();
      const int32_t layers_wanted = screen ? general.tLayerNumScreen : general.tLayerNum;
      if (layers_wanted >= 1 && layers_wanted <= kMaxTemporalLayers) encoding.num_temporal_layers = layers_wanted;
      VELA_LOG(INFO) << "PeerConnectionChannel::ApplyBitrateSettings, max br:" << *encoding.max_bitrate_bps
                     << ", tl: " << layers_wanted << ", screen:" << screen;
    }
  }

  // The cast is valid because DegradationFor returns only 0-3. The preference belongs to the
  // sender, not to an encoding, so it is set once after either branch.
  parameters.degradation_preference =
      static_cast<webrtc::DegradationPreference>(DegradationFor(sender->stream_ids(), screen, hint, simulcast));
  WriteParameters(*sender, parameters);
}

// Applies the channel's own configuration to the present senders. Senders added later need another
// call.
void PeerConnectionChannel::ApplyBitrateSettings() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "ApplyBitrateSettings abort, peerconnection is null";
    return;
  }
  const auto senders = peer_connection_->GetSenders();
  if (senders.empty()) {
    VELA_LOG(WARNING) << "Cannot set max bitrate without stream added.";
    return;
  }
  for (const auto& sender : senders) ApplySenderBitrate(sender, configuration_.audio, configuration_.video);
}

// Applies settings to the tracks they name. A track without an entry keeps its parameters, and
// entries naming no present track have no effect.
void PeerConnectionChannel::ApplyBitrateSettings(const std::vector<TrackBitrateSettings>& settings) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "ApplyBitrateSettings abort, peerconnection is null";
    return;
  }
  // Invoke blocks until the lambda has run, which is what makes capturing the arguments by
  // reference valid here and in the other setters.
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("ApplyBitrateSettings"), [&] {
    for (const auto& sender : peer_connection_->GetSenders()) {
      auto track = sender->track();
      if (!track || pc_channel_detail::IsDummy(*track)) continue;
      for (const auto& entry : settings) {
        if (entry.track_id != track->id()) continue;
        ApplySenderBitrate(sender, entry.audio, entry.video);
        // The first entry for a track wins; a duplicate further down the list is ignored.
        break;
      }
    }
  });
}

// max_kbps must point to at least count values, ordered like the sender's encodings. A null
// stream_id addresses every video sender.
void PeerConnectionChannel::SetRuntimeMaxBitrate(const int32_t* max_kbps,
                                                 int32_t count,
                                                 const std::string* stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "SetVideoRuntimeMaxBitrate abort, peerconnection is null";
    return;
  }
  if (count > 0 && !max_kbps) {
    VELA_LOG(WARNING) << "SetVideoRuntimeMaxBitrate abort, no bitrates";
    return;
  }
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("SetVideoRuntimeMaxBitrate"), [&] {
    const auto senders = peer_connection_->GetSenders();
    if (senders.empty()) {
      VELA_LOG(WARNING) << "Cannot set max bitrate without stream added.";
      return;
    }
    for (const auto& sender : senders) {
      auto track = sender->track();
      if (!track || !pc_channel_detail::IsVideo(*track)) continue;
      if (stream_id && !pc_channel_detail::HasId(sender->stream_ids(), *stream_id)) continue;
      webrtc::RtpParameters parameters = sender->GetParameters();
      // A negative count becomes 0, and values beyond the number of encodings are ignored: three
      // values for a sender with one encoding use only the first. Encodings beyond count keep
      // their caps.
      const size_t n = std::min<size_t>(std::max<int32_t>(count, 0), parameters.encodings.size());
      for (size_t i = 0; i < n; ++i) {
        // A value of zero or less skips its layer but keeps its position: {0, 500} changes only
        // the second encoding.
        if (max_kbps[i] <= 0) continue;
        auto& encoding = parameters.encodings[i];
        // Runtime caps count 1024 bps per unit, unlike the 1000 used for video in
        // ApplySenderBitrate: 500 becomes 512000 here and 500000 there.
        encoding.max_bitrate_bps = pc_channel_detail::ClampBps(int64_t{max_kbps[i]} * 1024);
        // A cap below the layer's minimum would make the engine drop the write.
        if (encoding.min_bitrate_bps && *encoding.min_bitrate_bps > *encoding.max_bitrate_bps) {
          encoding.min_bitrate_bps = encoding.max_bitrate_bps;
        }
        VELA_LOG(INFO) << "PeerConnectionChannel::SetVideoRuntimeMaxBitrate, max br:" << *encoding.max_bitrate_bps
                       << " for layer:" << i;
      }
      pc_channel_detail::WriteParameters(*sender, parameters);
    }
  });
}

void PeerConnectionChannel::SetVideoRuntimeMaxBitrate(const int32_t* max_kbps, int32_t count) {
  SetRuntimeMaxBitrate(max_kbps, count, nullptr);
}

void PeerConnectionChannel::SetVideoRuntimeMaxBitrate(const int32_t* max_kbps,
                                                      int32_t count,
                                                      const std::string& stream_id) {
  SetRuntimeMaxBitrate(max_kbps, count, &stream_id);
}

void PeerConnectionChannel::UpdateVideoStramBitratePriority(const std::string& stream_id, double priority) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "UpdateVideoStramBitratePriority abort, peerconnection is null";
    return;
  }
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("UpdateVideoStramBitratePriority"), [&] {
    for (const auto& sender : peer_connection_->GetSenders()) {
      auto track = sender->track();
      if (!track || !pc_channel_detail::IsVideo(*track)) continue;
      if (!pc_channel_detail::HasId(sender->stream_ids(), stream_id)) continue;
      webrtc::RtpParameters parameters = sender->GetParameters();
      // front() below needs at least one encoding.
      if (parameters.encodings.empty()) continue;
      // The engine keeps one priority per sender, on the first encoding, and
      // refuses the whole write when a later encoding carries one.
      parameters.encodings.front().bitrate_priority = priority;
      pc_channel_detail::WriteParameters(*sender, parameters);
    }
  });
}

// Stores the preference first, so that DegradationFor finds it whenever bitrates are applied
// later, then writes it to the stream's video senders unless store_only is set. Storing works
// without a peer connection.
void PeerConnectionChannel::SetDegradationPreference(int32_t preference,
                                                     const std::string& stream_id,
                                                     bool store_only) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "PeerConnectionChannel::SetDegradationPreference, " << preference << ", id: " << stream_id;
  {
    // The lock ends with this block, so it is not held while waiting for the signaling thread,
    // where DegradationFor can take the same mutex.
    std::lock_guard<std::recursive_mutex> lock(degradation_mutex_);
    degradation_preferences_[stream_id] = preference;
  }
  // -1 means automatic: it is stored, but present senders keep their preference until the next
  // bitrate application computes one.
  if (store_only || preference == -1) return;
  // Values outside 0-2 are written as 3, balanced. The map keeps the raw number, so a stored 7 is
  // written as 3 here, while DegradationFor later treats it as automatic.
  const int32_t mapped = (preference >= 0 && preference <= 2) ? preference : 3;
  if (!peer_connection_ || !factory_) {
    VELA_LOG(WARNING) << "UpdateDegradationPrefernce abort, peerconnection is null";
    return;
  }
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("SetDegradationPreference"), [&] {
    const auto wanted = static_cast<webrtc::DegradationPreference>(mapped);
    for (const auto& sender : peer_connection_->GetSenders()) {
      auto track = sender->track();
      if (!track || !pc_channel_detail::IsVideo(*track)) continue;
      if (!pc_channel_detail::HasId(sender->stream_ids(), stream_id)) continue;
      webrtc::RtpParameters parameters = sender->GetParameters();
      // Skips the write when the sender already has the wanted preference.
      if (parameters.degradation_preference == wanted) continue;
      VELA_LOG(INFO) << "SetParameters, degradation: " << mapped << ", id: " << stream_id;
      parameters.degradation_preference = wanted;
      pc_channel_detail::WriteParameters(*sender, parameters);
    }
  });
}

// Common path of the activity switches. A null stream_id addresses all streams, and video_only
// leaves audio senders alone. The name must outlive the call's use of it, since rtc::Location
// keeps the pointer; the callers pass literals.
void PeerConnectionChannel::SetActive(bool active, bool video_only, const std::string* stream_id, const char* name) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << name << " abort, peerconnection is null";
    return;
  }
  factory_->signaling_thread()->Invoke<void>(rtc::Location(name, __FILE__), [&] {
    for (const auto& sender : peer_connection_->GetSenders()) {
      auto track = sender->track();
      if (!track) continue;
      if (video_only && !pc_channel_detail::IsVideo(*track)) continue;
      if (stream_id && !pc_channel_detail::HasId(sender->stream_ids(), *stream_id)) continue;
      webrtc::RtpParameters parameters = sender->GetParameters();
      // Switches every encoding of the sender alike, including simulcast layers that were
      // configured to start inactive.
      for (auto& encoding : parameters.encodings) encoding.active = active;
      pc_channel_detail::WriteParameters(*sender, parameters);
    }
  });
}

void PeerConnectionChannel::ActiveVideoStream(bool active) {
  SetActive(active, true, nullptr, "ActiveVideoStream");
}

void PeerConnectionChannel::ActiveVideoStream(const std::string& stream_id, bool active) {
  SetActive(active, true, &stream_id, "ActiveVideoStream");
}

// Unlike the video switches this also covers the stream's audio senders.
void PeerConnectionChannel::ActiveLocalStream(const std::string& stream_id, bool active) {
  SetActive(active, false, &stream_id, "ActiveLocalStream");
}

// Only track kinds 2 and 3 act on video; for other kinds the call does nothing.
void PeerConnectionChannel::SuspendVideo(int32_t track_kind) {
  if (track_kind == 2 || track_kind == 3) ActiveVideoStream(false);
}

// Suspending keeps no record of which layers were active, so resuming turns on all encodings of
// the video senders.
void PeerConnectionChannel::ResumeVideo(int32_t track_kind) {
  if (track_kind == 2 || track_kind == 3) ActiveVideoStream(true);
}

void PeerConnectionChannel::SuspendVideo(const std::string& stream_id, int32_t track_kind) {
  if (track_kind == 2 || track_kind == 3) ActiveVideoStream(stream_id, false);
}

void PeerConnectionChannel::ResumeVideo(const std::string& stream_id, int32_t track_kind) {
  if (track_kind == 2 || track_kind == 3) ActiveVideoStream(stream_id, true);
}

// Role 1 selects the multimedia application and any other value selects communication. The role is
// not stored here, so a sender whose encoder does not exist yet is only logged.
void PeerConnectionChannel::ApplyAudioStreamRole(int32_t role) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "ApplyAudioRole abort, peerconnection is null";
    return;
  }
  const bool multimedia = role == 1;
  // The sdk thread waits for the signaling thread, which in turn waits for the worker thread for
  // each sender that can be set. Work on the worker thread must not wait for either of them
  // meanwhile.
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("ApplyAudioStreamRole"), [&] {
    bool any = false;
    for (const auto& sender : peer_connection_->GetSenders()) {
      auto track = sender->track();
      if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) continue;
      any = true;
      // The engine reports 0 while a sender has no ssrc yet; there is no encoder to address then.
      const uint32_t ssrc = sender->ssrc();
      // Taken into a local so that the null test and the later call use the same pointer.
      auto set_application = vela_audio_set_encoder_application;
      // The encoder belongs to the worker thread.
      const bool applied = set_application && ssrc != 0 &&
                           factory_->worker_thread()->Invoke<bool>(
                               RTC_FROM_HERE_WITH_FUNCTION("ApplyAudioStreamRole"),
                               [&] { return set_application(ssrc, multimedia ? 1 : 0) != 0; });
      VELA_LOG(INFO) << "ApplyAudioStreamRole, ssrc:" << ssrc
                     << ", application:" << (multimedia ? "multimedia" : "communication")
                     << (applied ? "" : " (no encoder yet)");
    }
    if (!any) VELA_LOG(WARNING) << "ApplyAudioStreamRole, no audio sender";
  });
}

// ---- Settings kept for the media engine -------------------------------------------

void PeerConnectionChannel::AddSSRCGroups(const SsrcGroupMap& groups) {
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "AddSSRCGroups abort, peerconnection is null";
    return;
  }
  const bool fix_failover_ssrc = config()->GetAudioSfuConfig().fix_sfu_failover_ssrc;
  VELA_LOG(INFO) << "AddSSRCGroups, streams:" << groups.size() << ", fix failover ssrc:" << fix_failover_ssrc;
  // Plan B: each announced audio ssrc the layer has not booked becomes a
  // receive stream (a connection made anew after a failover books them again).
  std::vector<vela::media::TrackBatchEntry> entries;
  std::optional<double> volume;
  {
    // The kept groups, the volume and the list of booked tracks are read under one lock; the layer
    // receives the new entries only after it is released.
    std::lock_guard<std::mutex> lock(switches_mutex_);
    volume = audio_group_volume_;
    for (const auto& [stream_id, entries_of_stream] : groups) {
      auto& kept = ssrc_groups_[stream_id];
      const std::vector<std::string> booked =
          track_layer_ ? track_layer_->TracksOfStream(stream_id) : std::vector<std::string>();
      for (const auto& [ssrc, rtx] : entries_of_stream) {
        // Announcing a known ssrc again replaces its rtx value without booking a second stream.
        kept[ssrc] = rtx;
        // Without a layer the groups are only remembered. Entries can therefore be non-empty only
        // if track_layer_ is set, which the calls after the early return rely on.
        if (!track_layer_) continue;
        vela::media::TrackBatchEntry entry = vela::media::TrackBatchLayer::AudioGroupEntry(stream_id, ssrc);
        if (std::find(booked.begin(), booked.end(), entry.params.id) == booked.end()) entries.push_back(std::move(entry));
      }
    }
  }
  if (entries.empty()) return;
  // The kept volume reaches the new streams (also on a layer made anew).
  if (volume) track_layer_->SetAudioGroupVolume(*volume);
  track_layer_->Submit(vela::media::TrackBatchKind::kAdd, std::move(entries));
}

void PeerConnectionChannel::RemoveSSRCGroups(const SsrcGroupMap& groups) {
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "RemoveSSRCGroups abort, peerconnection is null";
    return;
  }
  const bool fix_failover_ssrc = config()->GetAudioSfuConfig().fix_sfu_failover_ssrc;
  VELA_LOG(INFO) << "RemoveSSRCGroups, streams:" << groups.size() << ", fix failover ssrc:" << fix_failover_ssrc;
  std::vector<vela::media::TrackBatchEntry> entries;
  {
    std::lock_guard<std::mutex> lock(switches_mutex_);
    for (const auto& [stream_id, entries_of_stream] : groups) {
      auto it = ssrc_groups_.find(stream_id);
      if (it == ssrc_groups_.end()) continue;
      for (const auto& [ssrc, rtx] : entries_of_stream) {
        // Only an ssrc that was still kept leads to a removal, so repeated or unknown ones are
        // ignored.
        if (it->second.erase(ssrc) && track_layer_) {
          // Built by the same function as in AddSSRCGroups, so both derive the entry from the same
          // stream id and ssrc.
          entries.push_back(vela::media::TrackBatchLayer::AudioGroupEntry(stream_id, ssrc));
        }
      }
      // A stream leaves the map with its last ssrc. The iterator is invalid afterwards and is not
      // used again.
      if (it->second.empty()) ssrc_groups_.erase(it);
    }
  }
  if (!entries.empty()) track_layer_->Submit(vela::media::TrackBatchKind::kRemove, std::move(entries));
}

// Returns a copy made under the lock, so the caller can iterate while groups are added or removed.
SsrcGroupMap PeerConnectionChannel::ssrc_groups() const {
  std::lock_guard<std::mutex> lock(switches_mutex_);
  return ssrc_groups_;
}

void PeerConnectionChannel::SetVideoSuperResolutionConfig(const SuperResolutionConfig& config) {
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "SetVideoSuperResolutionConfig abort, peerconnection is null";
    return;
  }
  std::lock_guard<std::mutex> lock(switches_mutex_);
  // Calls without an id share this one slot, and the latest replaces the previous one.
  super_resolution_[std::string()] = config;
}

void PeerConnectionChannel::SetVideoSuperResolutionConfig(const SuperResolutionConfig& config,
                                                          const std::string& id,
                                                          int32_t extra) {
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "SetVideoSuperResolutionConfig abort, peerconnection is null";
    return;
  }
  VELA_LOG(INFO) << "SetVideoSuperResolutionConfig, id:" << id << ", extra:" << extra;
  std::lock_guard<std::mutex> lock(switches_mutex_);
  super_resolution_[id] = config;
}

// Looks for exactly this id and does not fall back to the configuration set without one. An id
// that was not configured gives nullopt.
std::optional<SuperResolutionConfig> PeerConnectionChannel::video_super_resolution_config(
    const std::string& id) const {
  std::lock_guard<std::mutex> lock(switches_mutex_);
  auto it = super_resolution_.find(id);
  if (it == super_resolution_.end()) return std::nullopt;
  return it->second;
}

// nullopt means that no drift was computed for the sender, which differs from a computed drift of
// 0.
std::optional<int32_t> PeerConnectionChannel::failover_drift(const std::string& sender_id) const {
  auto it = failover_drift_.find(sender_id);
  if (it == failover_drift_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zuv::base
