// Media objects the dependency factory hands out: video sources over an
// application capturer, local audio sources with the SDK's audio options,
// and the audio data observer hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/types/optional.h"
#include "api/audio_options.h"
#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "api/peer_connection_interface.h"
#include "api/video/video_frame.h"
#include "api/video/video_source_interface.h"
#include "pc/video_track_source.h"
#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/factory/video_capturer_base.h"
#include "sdk/base/runtime/shared_constants.h"
#include "sdk/media_constraints.h"

namespace zuv::base {

// A source of camera (or other) frames that a video track source takes over.
using VideoCapturer = rtc::VideoSourceInterface<webrtc::VideoFrame>;

// The engine's audio options plus the send format of local audio. The
// release's cricket::AudioOptions has no fields for the send sample rate and
// channel count, so they travel beside it; the engine's sender never sees
// them. The sending opus encoder takes the same process-wide format when it
// is made (audio_encoder_profile.h).
struct SdkAudioOptions {
  cricket::AudioOptions options;
  absl::optional<int32_t> audio_send_samplerate;  // Hz
  absl::optional<int32_t> audio_send_channel;

  // The engine's printable form with the two send fields after its own.
  std::string ToString() const;
  bool operator==(const SdkAudioOptions&) const = default;
};

// Options of a local audio source for the capture format: the send fields are
// set when the sample rate and the channel count are both above 0.
SdkAudioOptions LocalAudioOptions(const AudioCaptureFormat& format);

// How CreateLocalAudioTrack gets its source.
enum class LocalAudioSourceChoice {
  kNone,           // general audio optimisation off: no source, nothing logged
  kRefused,        // on, but the caller asked for none: "CreateAudioSource null"
  kCreate,         // on and asked for: "CreateAudioSource"
};
LocalAudioSourceChoice ChooseLocalAudioSource(bool enable_general_audio_opt,
                                              bool create_audio_track_source);

// A local audio source: the engine reads options(); the SDK's send format is
// kept with it.
class SdkAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  static rtc::scoped_refptr<SdkAudioSource> Create(const SdkAudioOptions& options);

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  const cricket::AudioOptions options() const override { return options_.options; }
  const SdkAudioOptions& sdk_options() const { return options_; }

 protected:
  explicit SdkAudioSource(const SdkAudioOptions& options) : options_(options) {}

 private:
  const SdkAudioOptions options_;
};

// A video track source that owns the capturer feeding it. The optional
// constraint "googNoiseReduction" ("true"/"false") sets needs_denoising.
//
// A capturer built on VideoCapturerBase is started here, at its best format
// for the size the mandatory constraints pin ("maxWidth"/"maxHeight", else
// "minWidth"/"minHeight"; without a pin its first format), and stopped when
// the source goes; one without any supported format gives no source. Such a
// source also takes output-format requests and preview marks for its
// capturer. Any thread.
class CapturerTrackSource : public webrtc::VideoTrackSource {
 public:
  static rtc::scoped_refptr<CapturerTrackSource> Create(std::unique_ptr<VideoCapturer> capturer,
                                                        const webrtc::MediaConstraints* constraints);
  ~CapturerTrackSource() override;

  absl::optional<bool> needs_denoising() const override { return needs_denoising_; }
  // The capturer's answer when it is built on VideoCapturerBase.
  bool is_screencast() const override { return capturer_base_ && capturer_base_->IsScreencast(); }

  // Frames for the encoder at most width x height and fps (0: any rate);
  // nothing for a capturer not built on VideoCapturerBase.
  void OnOutputFormatRequest(int32_t width, int32_t height, int32_t fps);
  // See VideoCapturerBase::MarkPreviewSink.
  void MarkPreviewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview);
  // The capturer when it is built on VideoCapturerBase, else null.
  VideoCapturerBase* capturer_base() const { return capturer_base_; }

 protected:
  CapturerTrackSource(std::unique_ptr<VideoCapturer> capturer, absl::optional<bool> denoising);
  rtc::VideoSourceInterface<webrtc::VideoFrame>* source() override { return capturer_.get(); }

 private:
  const std::unique_ptr<VideoCapturer> capturer_;
  VideoCapturerBase* const capturer_base_;
  const absl::optional<bool> needs_denoising_;
};

class PeerConnectionDependencyFactory;

// What CreateVideoSource makes: the proxied source the tracks take, and the
// source itself (for output-format requests and preview marks).
struct CapturerVideoSource {
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> proxy;
  rtc::scoped_refptr<CapturerTrackSource> source;
  // The track made on it, set by the track's maker (the track wraps the
  // source again, so the track's GetSource() is not `proxy`).
  std::string track_id;
};
// PeerConnectionDependencyFactory::CreateVideoSource with the unproxied
// source as well. Takes the capturer out of `capturer` whatever the result;
// both members empty when no source was made.
CapturerVideoSource CreateCapturerVideoSource(PeerConnectionDependencyFactory& factory,
                                              std::unique_ptr<VideoCapturer>& capturer,
                                              const webrtc::MediaConstraints* constraints);

// The audio data observer (sdk/base/audio_transport/audio_data_observer.h). A maker installed
// here takes the place of the dependency factory's own AudioDataObserverImpl
// (tests).
using AudioDataObserverMaker = std::function<std::shared_ptr<AudioDataObserver>(
    webrtc::PeerConnectionFactoryInterface* factory, rtc::Thread* worker_thread)>;
void SetAudioDataObserverMaker(AudioDataObserverMaker maker);

}  // namespace zuv::base
