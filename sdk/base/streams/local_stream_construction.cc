// LocalStreamImpl construction: the eight creation forms. Each runs on the
// SDK thread; a form that cannot complete refuses with an error line and
// yields an empty pointer (the half-built object is dropped right there).
#include <algorithm>
#include <cstdio>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/stream_labels.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/streams/stream_thread_helpers.h"

namespace zuv::base {
namespace {

std::string Decimal(int32_t value) {
  // The longest value, -2147483648, takes 11 characters and a terminator, so 16 bytes are enough.
  char text[16];
  std::snprintf(text, sizeof(text), "%d", value);
  return text;
}

// The parameter line of forms 4, 5, 7 and 8 (form 4 without the pixel count).
std::string ParameterLine(const CustomizedStreamParameters& p, bool with_pixel_count) {
  // The two flags are turned into int so that they print as 0 or 1.
  std::string line = "parameters={video_enabled=" + std::to_string(int{p.video_enabled}) +
                     ", audio_enabled=" + std::to_string(int{p.audio_enabled}) + ", width=" + Decimal(p.width) +
                     ", height=" + Decimal(p.height);
  if (with_pixel_count) line += ", max_pixel_count=" + Decimal(p.max_pixel_count);
  line += ", fps=" + Decimal(p.fps) + ", bitrate_kbps=" + std::to_string(p.bitrate_kbps);
  return line;
}

// Runs `build` on the SDK thread (inline there); its stream, or empty when
// it refused or the SDK thread does not run. A refused stream is dropped
// there, on the SDK thread. A built stream marks the renderers its core puts
// on its own sources as previews (they get the captured size, not the
// encoder's); the marker holds the stream weakly.
template <class Build>
std::shared_ptr<LocalStreamImpl> BuildOnSdkThread(Build build) {
  return stream_internal::MakeOnSdkThread<LocalStreamImpl>(
      RTC_FROM_HERE_WITH_FUNCTION("Create"), [&]() -> std::shared_ptr<LocalStreamImpl> {
        std::shared_ptr<LocalStreamImpl> stream = build();
        if (!stream) return nullptr;
        // Installed only once the build has succeeded. The stream owns its core and the core owns
        // this marker, so a strong pointer here would close a cycle and the stream would never be
        // freed. After the stream is gone the marker answers false.
        stream->core()->SetPreviewMarker(
            [weak = std::weak_ptr<LocalStreamImpl>(stream)](
                webrtc::VideoTrackInterface&, rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview) {
              const std::shared_ptr<LocalStreamImpl> self = weak.lock();
              if (!self) return false;
              self->MarkPreviewSink(sink, preview);
              return true;
            });
        return stream;
      });
}

}  // namespace

// ---- Common steps ----------------------------------------------------------------------

LocalStreamImpl::LocalStreamImpl(std::shared_ptr<StreamBase> core,
                                 std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                 std::shared_ptr<ConfigHolder> config_holder)
    : pc_factory_(std::move(pc_factory)), config_holder_(std::move(config_holder)) {
  // The body reads the members pc_factory_ and config_holder_ because the parameters were moved
  // from above. Only form 1 brings its own core; the other forms pass null and get a new one.
  stream_ = core ? std::move(core) : std::make_shared<StreamBase>(pc_factory_, config_holder_);
  constraints_ = std::make_unique<StreamMediaConstraints>();
  config_ = vela::media::GetMvxConfig(config_holder_ ? config_holder_->config() : nullptr);
  // Construction is tied to the SDK thread, which is why the creation forms go through
  // BuildOnSdkThread.
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "LocalStreamImpl::ctor";
}

// Takes the label style from the configuration at the time of the call and records each label in
// labels_, including one whose track then fails to be made.
std::string LocalStreamImpl::CreateLabel(int32_t kind) {
  const bool short_form =
      config_->Snapshot(&vela::media::MvxConfig::kSignalBigConferenceOptimizeConfig).optimize_msid_for_big_conference;
  std::string label = CreateStreamLabel(kind, short_form);
  labels_.push_back(label);
  return label;
}

// Must succeed before a track is added: AddAudioTrack and AddVideoTrack use building_ without
// testing it. The same label names both the stream core and the media stream.
bool LocalStreamImpl::StartMediaStream() {
  const std::string label = CreateLabel(kLabelMediaStream);
  stream_->SetId(label);
  building_ = pc_factory_->CreateLocalMediaStream(label);
  if (!building_) VELA_LOG_T(ERROR) << "LocalStreamImpl: no media stream was made";
  return building_ != nullptr;
}

// The track goes into building_, not into the core, so it stays unpublished until
// FinishMediaStream.
bool LocalStreamImpl::AddAudioTrack() {
  rtc::scoped_refptr<webrtc::AudioTrackInterface> track =
      pc_factory_->CreateLocalAudioTrack(CreateLabel(kLabelAudioTrack), true);
  if (!track) {
    VELA_LOG_T(ERROR) << "LocalStreamImpl: no audio track was made";
    return false;
  }
  building_->AddTrack(track);
  return true;
}

rtc::scoped_refptr<webrtc::VideoTrackInterface> LocalStreamImpl::AddVideoTrack(
    rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source) {
  // This also catches a failed CreateCapturerVideoSource, since AddCapturerTrack passes its proxy
  // here untested.
  if (!source) {
    VELA_LOG_T(ERROR) << "LocalStreamImpl: no video source was made";
    return nullptr;
  }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track =
      pc_factory_->CreateLocalVideoTrack(CreateLabel(kLabelVideoTrack), source.get());
  if (!track) {
    VELA_LOG_T(ERROR) << "LocalStreamImpl: no video track was made";
    return nullptr;
  }
  building_->AddTrack(track);
  return track;
}

// Asks the capturer for the format closest to the wish and fixes the source constraints to it. It
// returns false, leaving the constraints unchanged, when the capturer offers nothing.
bool LocalStreamImpl::NegotiateFormat(VideoCapturerBase& capturer, int32_t width, int32_t height, int32_t fps) {
  // The format holds a frame interval in nanoseconds, not a rate: 30 fps becomes 33333333.
  // FOURCC_ANY leaves the pixel format to the capturer.
  const cricket::VideoFormat desired(width, height, cricket::VideoFormat::FpsToInterval(fps), cricket::FOURCC_ANY);
  cricket::VideoFormat best;
  bool found = false;
  // The capturer's format list belongs to the worker thread's side of the
  // capture; the SDK thread waits.
  pc_factory_->worker_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("LocalStreamImpl"),
                                             [&] { found = capturer.GetBestCaptureFormat(desired, &best); });
  if (!found) {
    VELA_LOG_T(ERROR) << "LocalStreamImpl: the capturer has no capture format for " << width << "x" << height;
    return false;
  }
  // Maximum and minimum get the same value, which pins the source to the size found, not the size
  // asked for. If 1280x720 is wanted and the best match is 1280x960, both height limits become
  // 960.
  constraints_->SetMandatory("maxWidth", Decimal(best.width));
  constraints_->SetMandatory("maxHeight", Decimal(best.height));
  constraints_->SetMandatory("minWidth", Decimal(best.width));
  constraints_->SetMandatory("minHeight", Decimal(best.height));
  return true;
}

// Turns a capturer into a source, a track and an entry in own_sources_. With negotiate false, the
// size and rate are ignored and the source gets no constraints; the encoded-frames and desktop
// forms use it that way.
rtc::scoped_refptr<webrtc::VideoTrackInterface> LocalStreamImpl::AddCapturerTrack(
    std::unique_ptr<VideoCapturerBase> capturer,
    bool negotiate,
    int32_t width,
    int32_t height,
    int32_t fps) {
  if (!capturer) return nullptr;
  // On failure the capturer is still owned here and is destroyed on return, so callers have
  // nothing to clean up.
  if (negotiate && !NegotiateFormat(*capturer, width, height, fps)) return nullptr;
  const webrtc::MediaConstraints constraints = constraints_->ToMediaConstraints();
  // Ownership moves to a pointer of the type that CreateCapturerVideoSource expects. From here on
  // the caller's raw pointers into the capturer rely on the source keeping it.
  std::unique_ptr<VideoCapturer> handed(capturer.release());
  CapturerVideoSource made = CreateCapturerVideoSource(*pc_factory_, handed, negotiate ? &constraints : nullptr);
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track = AddVideoTrack(made.proxy);
  // The source is remembered only together with its track. The id stored here is what
  // RequestOutputFormat later uses to find the source of a track.
  if (track) {
    made.track_id = track->id();
    own_sources_.push_back(std::move(made));
  }
  return track;
}

// The last step of a build, called once the tracks are in building_. Attaching comes first because
// RegisterLevelSink looks for the audio track through the core's media stream. Resetting building_
// ends the build phase.
void LocalStreamImpl::FinishMediaStream() {
  stream_->AttachMediaStream(building_, false, true);
  RegisterLevelSink();
  building_ = nullptr;
}

void LocalStreamImpl::RegisterLevelSink() {
  // Made even for a stream without audio, so that GetAudioLevel has a sink to ask.
  audio_level_sink_ = std::make_shared<AudioLevelSink>();
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = stream_->MediaStream();
  if (!media_stream) return;
  const auto audio = media_stream->GetAudioTracks();
  // The first audio track only decides whether a sink is registered; the track itself is not
  // connected to it.
  if (audio.empty() || !audio.front()) return;
  // The release's local audio source ignores track sinks: the capture stage
  // of the factory's audio processing hands the captured blocks to the sink
  // instead (a stage installed process-wide stands in for it).
  level_stage_ = GetAudioCaptureStage();
  // The process-wide stage wins, and the factory's is the fallback. The factory is tested because
  // form 1, unlike the forms that use BuildNew, does not refuse an empty one.
  if (!level_stage_ && pc_factory_) level_stage_ = pc_factory_->capture_stage();
  // The stage receives a bare pointer, so this call needs its counterpart in UnregisterLevelSink.
  if (level_stage_) level_stage_->AddLevelSink(audio_level_sink_.get());
}

void LocalStreamImpl::SetContentHint(webrtc::VideoTrackInterface& track, int32_t hint) {
  {
    // The lock guards the map against ContentHint, which may be called from another thread. It is
    // released before the track is touched.
    std::lock_guard<std::mutex> lock(capture_mutex_);
    // The exact hint is stored because the track cannot give it back: flowed and weak flowed both
    // become kFluid below. A later hint for the same track replaces the earlier one.
    content_hints_[track.id()] = hint;
  }
  // 3 is detailed; 4 and 5 differ only in the capturer's flowed byte.
  track.set_content_hint(hint == kContentHintNormalScreen ? webrtc::VideoTrackInterface::ContentHint::kDetailed
                                                          : webrtc::VideoTrackInterface::ContentHint::kFluid);
}

// Returns 0 for a track that was never given a hint, which differs from the hint values that
// SetContentHint receives in this class.
int32_t LocalStreamImpl::ContentHint(const std::string& track_id) const {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  auto it = content_hints_.find(track_id);
  return it == content_hints_.end() ? 0 : it->second;
}

// Stricter than the later format requests: building a stream needs a rate above 0, while
// RequestOutputFormat lets fps 0 through.
bool LocalStreamImpl::CheckVideoSize(int32_t width, int32_t height, int32_t fps) {
  if (width > 0 && height > 0 && fps > 0) return true;
  VELA_LOG_T(ERROR) << "LocalStreamImpl: refused video parameters, width=" << width << ", height=" << height
                    << ", fps=" << fps;
  return false;
}

// The frame for every form except the first: it refuses an empty factory before any thread change,
// constructs the stream and lets `fill` complete it. When `fill` returns false, the local pointer
// is the last owner and the half-built stream goes away.
std::shared_ptr<LocalStreamImpl> LocalStreamImpl::BuildNew(std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                           std::shared_ptr<ConfigHolder> config_holder,
                                                           const std::function<bool(LocalStreamImpl&)>& fill) {
  if (!pc_factory) return nullptr;
  return BuildOnSdkThread([&]() -> std::shared_ptr<LocalStreamImpl> {
    // The shared pointer takes ownership before `fill` runs, so weak pointers to the stream can
    // already be made during the build. The arguments are moved out, so this lambda may run only
    // once.
    std::shared_ptr<LocalStreamImpl> stream(new LocalStreamImpl(nullptr, std::move(pc_factory), std::move(config_holder)));
    return fill(*stream) ? stream : nullptr;
  });
}

// ---- Form 1: an existing media stream -----------------------------------------------------

std::shared_ptr<LocalStreamImpl> LocalStreamImpl::Create(const CustomizedStreamParameters& parameters,
                                                         rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                                         StreamSourceInfo source,
                                                         std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                         std::shared_ptr<ConfigHolder> config_holder) {
  if (!media_stream) {
    VELA_LOG(ERROR) << "LocalStreamImpl::Create: no media stream";
    return nullptr;
  }
  return BuildOnSdkThread([&]() -> std::shared_ptr<LocalStreamImpl> {
    // The core gets copies of the factory and the holder, because the next statement moves both
    // into the stream.
    auto core = std::make_shared<StreamBase>(media_stream, source, pc_factory, config_holder);
    std::shared_ptr<LocalStreamImpl> stream(
        new LocalStreamImpl(std::move(core), std::move(pc_factory), std::move(config_holder)));
    // This form stores a copy of the parameters. Forms that receive a shared pointer keep the
    // caller's own record, so there a new rate from UpdateVideoOutputFormat shows up in the
    // caller's object too.
    stream->customized_parameters_ = std::make_shared<CustomizedStreamParameters>(parameters);
    // The id comes from the media stream passed in; no label is created for it.
    stream->stream_->SetId(media_stream->id());
    // The core was constructed with its media stream, so nothing is left to attach and
    // FinishMediaStream is not needed.
    stream->RegisterLevelSink();
    return stream;
  });
}

// ---- Form 2: camera parameters --------------------------------------------------------------

std::shared_ptr<LocalStreamImpl> LocalStreamImpl::Create(const CameraStreamParameters& parameters,
                                                         int32_t& error_code,
                                                         std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                         std::shared_ptr<ConfigHolder> config_holder) {
  // BuildCamera reports an int32_t code, and 0 is the value that lets BuildNew keep the stream.
  return BuildNew(std::move(pc_factory), std::move(config_holder), [&](LocalStreamImpl& stream) {
    error_code = stream.BuildCamera(parameters);
    return error_code == 0;
  });
}

// Unlike the generator, encoder and desktop forms, which only warn, a request without audio and
// video is refused here. Every later failure returns the same kErrorCameraNotOpened, so the log is
// needed to tell them apart.
int32_t LocalStreamImpl::BuildCamera(const CameraStreamParameters& p) {
  if (!p.audio_enabled && !p.video_enabled) {
    VELA_LOG_T(ERROR) << "Cannot create a LocalCameraStream without audio and video.";
    return kErrorNoMedia;
  }
  auto cannot_open = [&] {
    VELA_LOG_T(ERROR) << "Cannot open video capturer " << p.camera_id << ". "
                      << "Please make sure camera ID is correct and it is not in use.";
    return kErrorCameraNotOpened;
  };
  // The size is tested only when video is wanted; an audio-only request may leave width, height
  // and fps at 0.
  if (p.video_enabled && !CheckVideoSize(p.width, p.height, p.fps)) return cannot_open();
  if (!StartMediaStream()) return cannot_open();
  if (p.audio_enabled && !AddAudioTrack()) return cannot_open();
  if (p.video_enabled) {
    // Only an id the enumeration lists is opened; it never becomes a path.
    std::shared_ptr<LocalCapturerFactory> factory = GetLocalCapturerFactory();
    if (p.camera_id.empty() || !factory) return cannot_open();
    const std::vector<std::string> ids = factory->CameraIds();
    if (std::find(ids.begin(), ids.end(), p.camera_id) == ids.end()) return cannot_open();
    std::unique_ptr<VideoCapturerBase> capturer = factory->OpenCamera(p.camera_id, config_);
    if (!capturer) return cannot_open();
    // Set before AddCapturerTrack, which asks the capturer for its best format.
    capturer->SetTargetResolution(p.width, p.height);
    if (!AddCapturerTrack(std::move(capturer), true, p.width, p.height, p.fps)) return cannot_open();
  }
  stream_->SetVideoSourceInfo(kLocalSourceCamera);
  stream_->SetAudioSourceInfo(kLocalSourceCamera);
  // The camera settings are copied into the common record so that GetCaptureFrameRate and
  // UpdateVideoOutputFormat work for this form as well. Fields not assigned here keep their
  // defaults.
  auto customized = std::make_shared<CustomizedStreamParameters>();
  customized->video_enabled = p.video_enabled;
  customized->audio_enabled = p.audio_enabled;
  customized->width = p.width;
  customized->height = p.height;
  customized->fps = p.fps;
  customized->video_source_kind = kLocalSourceCamera;
  customized_parameters_ = std::move(customized);
  // Comes after the source kinds and the parameters are set, so the media stream is attached to a
  // core that is already described.
  FinishMediaStream();
  return 0;
}

// ---- Form 3: an application video source -------------------------------------------------------

std::shared_ptr<LocalStreamImpl> LocalStreamImpl::Create(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                         webrtc::VideoTrackSourceInterface* video_source,
                                                         int32_t& error_code,
                                                         std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                         std::shared_ptr<ConfigHolder> config_holder) {
  // Takes a reference before the thread change, so the source stays alive until the track has been
  // built from it.
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source(video_source);
  return BuildNew(std::move(pc_factory), std::move(config_holder), [&](LocalStreamImpl& stream) {
    error_code = 0;
    if (!source) {
      VELA_LOG(ERROR) << vela::base::AddressText(&stream) << ": LocalStreamImpl: no video source";
      return false;
    }
    // The parameters may be empty in this form: the stream then gets a video track, no audio
    // track, and no recorded frame rate.
    stream.customized_parameters_ = parameters;
    const bool audio = parameters && parameters->audio_enabled;
    if (!stream.StartMediaStream()) return false;
    if (audio && !stream.AddAudioTrack()) return false;
    // The track is made whatever video_enabled says.
    if (!stream.AddVideoTrack(source)) return false;
    stream.FinishMediaStream();
    return true;
  });
}

// ---- Form 4: a frame generator ---------------------------------------------------------------

std::shared_ptr<LocalStreamImpl> LocalStreamImpl::Create(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                         std::unique_ptr<FrameGenerator> frame_generator,
                                                         std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                         std::shared_ptr<ConfigHolder> config_holder) {
  return BuildNew(std::move(pc_factory), std::move(config_holder), [&](LocalStreamImpl& stream) {
    return stream.BuildFromGenerator(std::move(parameters), frame_generator);
  });
}

// The generator comes by reference and is moved out only when a capturer is made from it. After an
// earlier refusal it still belongs to Create's parameter and ends with that call.
bool LocalStreamImpl::BuildFromGenerator(std::shared_ptr<CustomizedStreamParameters> parameters,
                                         std::unique_ptr<FrameGenerator>& generator) {
  if (!parameters) {
    VELA_LOG_T(ERROR) << "LocalStreamImpl: no parameters";
    return false;
  }
  const CustomizedStreamParameters& p = *parameters;
  // Only a warning: the build goes on and ends with a media stream that has no tracks.
  if (!p.video_enabled && !p.audio_enabled) VELA_LOG_T(WARNING) << "Create Local Camera Stream without video and audio.";
  VELA_LOG_T(INFO) << ParameterLine(p, false);
  customized_parameters_ = parameters;
  // Tested before StartMediaStream, so a refused request creates no label and no media stream. The
  // generator is required only when video is on.
  if (p.video_enabled && (!generator || !CheckVideoSize(p.width, p.height, p.fps))) {
    if (!generator) VELA_LOG_T(ERROR) << "LocalStreamImpl: no frame generator";
    return false;
  }
  if (!StartMediaStream()) return false;
  if (p.video_enabled) {
    std::shared_ptr<LocalCapturerFactory> factory = GetLocalCapturerFactory();
    std::unique_ptr<VideoCapturerBase> capturer =
        factory ? factory->CreateFramesCapturer(std::move(generator), config_) : nullptr;
    if (!capturer) {
      VELA_LOG_T(ERROR) << "LocalStreamImpl: no frames capturer was made";
      return false;
    }
    if (!AddCapturerTrack(std::move(capturer), true, p.width, p.height, p.fps)) return false;
  }
  if (p.audio_enabled && !AddAudioTrack()) return false;
  // The kind comes from the caller. With kLocalSourceScreen, the screen-share mode switches will
  // act on this stream; with another kind they return at once.
  stream_->SetVideoSourceInfo(p.video_source_kind);
  FinishMediaStream();
  return true;
}

// ---- Form 5: encoded frames ----------------------------------------------------------------

std::shared_ptr<LocalStreamImpl> LocalStreamImpl::Create(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                         ExternalVideoEncoder* encoder,
                                                         std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                         std::shared_ptr<ConfigHolder> config_holder) {
  return BuildNew(std::move(pc_factory), std::move(config_holder), [&](LocalStreamImpl& stream) {
    if (!parameters) {
      VELA_LOG(ERROR) << vela::base::AddressText(&stream) << ": LocalStreamImpl: no parameters";
      return false;
    }
    const CustomizedStreamParameters& p = *parameters;
    if (!p.video_enabled && !p.audio_enabled)
      VELA_LOG(WARNING) << vela::base::AddressText(&stream) << ": Create LocalStream without video and audio.";
    VELA_LOG(INFO) << vela::base::AddressText(&stream) << ": " << ParameterLine(p, true);
    stream.customized_parameters_ = parameters;
    // An audio-only request needs neither an encoder nor a valid size.
    if (p.video_enabled && (!encoder || !stream.CheckVideoSize(p.width, p.height, p.fps))) {
      if (!encoder) VELA_LOG(ERROR) << vela::base::AddressText(&stream) << ": LocalStreamImpl: no encoder";
      return false;
    }
    if (!stream.StartMediaStream()) return false;
    if (p.video_enabled) {
      std::shared_ptr<LocalCapturerFactory> factory = GetLocalCapturerFactory();
      std::unique_ptr<VideoCapturerBase> capturer =
          factory ? factory->CreateEncodedFramesCapturer(p.width, p.height, p.fps,
                                                         static_cast<int32_t>(p.bitrate_kbps), encoder, stream.config_)
                  : nullptr;
      if (!capturer) {
        VELA_LOG(ERROR) << vela::base::AddressText(&stream) << ": LocalStreamImpl: no encoded-frames capturer";
        return false;
      }
      // No negotiation: the capturer was already created with its size, rate and bitrate, so the
      // zeros are placeholders that AddCapturerTrack does not read.
      if (!stream.AddCapturerTrack(std::move(capturer), false, 0, 0, 0)) return false;
    }
    if (p.audio_enabled && !stream.AddAudioTrack()) return false;
    stream.FinishMediaStream();
    return true;
  });
}

// ---- Form 6: a screen or a window --------------------------------------------------------------

std::shared_ptr<LocalStreamImpl> LocalStreamImpl::Create(std::shared_ptr<DesktopStreamParameters> parameters,
                                                         std::unique_ptr<WindowCaptureObserver> observer,
                                                         std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                         std::shared_ptr<ConfigHolder> config_holder) {
  return BuildNew(std::move(pc_factory), std::move(config_holder), [&](LocalStreamImpl& stream) {
    if (!parameters) {
      VELA_LOG(ERROR) << vela::base::AddressText(&stream) << ": LocalStreamImpl: no parameters";
      return false;
    }
    const DesktopStreamParameters& p = *parameters;
    if (!p.video_enabled && !p.audio_enabled)
      VELA_LOG(WARNING) << vela::base::AddressText(&stream) << ": Create LocalScreenStream without video and audio.";
    // Kept in desktop_parameters_, with customized_parameters_ left empty. GetCaptureFrameRate
    // therefore reads the rate from here, and UpdateVideoOutputFormat changes the source's format
    // but not this record.
    stream.desktop_parameters_ = parameters;
    if (!stream.StartMediaStream()) return false;
    if (p.video_enabled) {
      std::shared_ptr<LocalCapturerFactory> factory = GetLocalCapturerFactory();
      // The comparison yields a bool: a capture_type of 1 passes true and every other value passes
      // false.
      std::unique_ptr<VideoCapturerBase> capturer =
          factory ? factory->CreateDesktopCapturer(p.capture_type == 1, observer, stream.config_) : nullptr;
      if (!capturer) {
        VELA_LOG(ERROR) << vela::base::AddressText(&stream) << ": LocalStreamImpl: no desktop capturer";
        return false;
      }
      if (!stream.AddCapturerTrack(std::move(capturer), false, 0, 0, 0)) return false;
    }
    if (p.audio_enabled && !stream.AddAudioTrack()) return false;
    // This mark is what makes the screen-share mode switches act on the stream. screen_capturer_
    // is not set in this form, so they change the hints and the output format but no capturer
    // options.
    stream.stream_->SetVideoSourceInfo(kLocalSourceScreen);
    stream.stream_->SetAudioSourceInfo(kLocalSourceCamera);
    stream.FinishMediaStream();
    return true;
  });
}

// ---- Forms 7 and 8: an engine capturer, an adaptable video source --------------------------------

std::shared_ptr<LocalStreamImpl> LocalStreamImpl::Create(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                         EngineVideoCapturer* capturer,
                                                         std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                         std::shared_ptr<ConfigHolder> config_holder) {
  return BuildNew(std::move(pc_factory), std::move(config_holder), [&](LocalStreamImpl& stream) {
    return stream.BuildFromEngineCapturer(std::move(parameters), capturer);
  });
}

std::shared_ptr<LocalStreamImpl> LocalStreamImpl::CreateOverVideoSource(
    std::shared_ptr<CustomizedStreamParameters> parameters,
    EngineVideoCapturer* video_source,
    std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
    std::shared_ptr<ConfigHolder> config_holder) {
  // Same inputs as form 7, but the build places one adapted capturer over the source whatever the
  // pipeline configuration says.
  return BuildNew(std::move(pc_factory), std::move(config_holder), [&](LocalStreamImpl& stream) {
    return stream.BuildOverVideoSource(std::move(parameters), video_source);
  });
}

// The common entry check of forms 7 and 8. The capturer comes as a void pointer because it is only
// compared with null.
bool LocalStreamImpl::CheckCapturerParameters(const std::shared_ptr<CustomizedStreamParameters>& parameters,
                                              const void* capturer) {
  if (!parameters) {
    VELA_LOG_T(ERROR) << "LocalStreamImpl: no parameters";
    return false;
  }
  CustomizedStreamParameters& p = *parameters;
  if (!p.video_enabled && !p.audio_enabled) VELA_LOG_T(WARNING) << "Create Local Camera Stream without video and audio.";
  VELA_LOG_T(INFO) << ParameterLine(p, true);
  customized_parameters_ = parameters;
  // Audio-only streams stop here, so a null capturer is accepted for them. The builders must
  // therefore touch the capturer only inside their video_enabled branch.
  if (!p.video_enabled) return true;
  if (!capturer) {
    VELA_LOG_T(ERROR) << "LocalStreamImpl: video asked for without a capturer";
    return false;
  }
  if (!CheckVideoSize(p.width, p.height, p.fps)) return false;
  // Negative limits are refused, zero is let through, and values that are too large are reduced
  // later in InitAdapted.
  if (p.max_pixel_count < 0) {
    VELA_LOG_T(ERROR) << "LocalStreamImpl: refused max_pixel_count " << p.max_pixel_count;
    return false;
  }
  return true;
}

bool LocalStreamImpl::InitAdapted(AdaptedCapturer& adapted, const CustomizedStreamParameters& p) {
  // Works on a local copy, so the stored parameters keep the value the caller asked for, even when
  // the capturer gets the clamped one.
  int32_t max_pixel_count = p.max_pixel_count;
  if (max_pixel_count > kMaxCapturePixelCount) {
    VELA_LOG_T(WARNING) << "LocalStreamImpl: max_pixel_count " << max_pixel_count << " clamped to "
                        << kMaxCapturePixelCount;
    max_pixel_count = kMaxCapturePixelCount;
  }
  adapted.InitProxy(p.width, p.height, p.fps, max_pixel_count);
  adapted.set_enable_video_adapter(true);
  return true;
}

// Builds one of three capture pipelines over the engine's capturer: directly over it, through a
// wrapper, or through a frame queue. The last two also keep a pointer in this object, through
// which OnFrame delivers the captured frames.
bool LocalStreamImpl::BuildFromEngineCapturer(std::shared_ptr<CustomizedStreamParameters> parameters,
                                              EngineVideoCapturer* capturer) {
  if (!CheckCapturerParameters(parameters, capturer)) return false;
  const CustomizedStreamParameters& p = *parameters;
  if (!StartMediaStream()) return false;
  if (p.video_enabled) {
    std::shared_ptr<LocalCapturerFactory> factory = GetLocalCapturerFactory();
    if (!factory) {
      VELA_LOG_T(ERROR) << "LocalStreamImpl: no capturer factory installed";
      return false;
    }
    // This switch is used three times below: for the direct path, for the queue capacity and for
    // the source kind.
    const bool mf = config_->GetSwitchValue("camera_mediafoundation_cap_enable", false);
    const bool multi_camera = config_->GetSwitchValue("enable_multi_camera_mac", false);
    const vela::media::VideoCapturerConfig capture_config = config_->GetVideoCapturerConfig();
    const int32_t type = capturer->CaptureType();
    const bool screen = type == kCaptureTypeScreen || type == kCaptureTypeWindow;
    // Screen and window capturers take the direct path whatever the configuration says. Another
    // capturer joins them when the caller declares its video a screen and the mf switch is on.
    const bool direct = screen || (p.video_source_kind == kLocalSourceScreen && mf);

    std::unique_ptr<VideoCapturerBase> handed;
    AdaptedCapturer* adapted = nullptr;
    std::shared_ptr<AdaptedCapturer> kept_adapted;
    std::shared_ptr<CaptureFrameQueue> kept_queue;
    // The wrapper wins when both options are set. For a camera capturer declared as a camera:
    // neither option gives the direct path, use_wrapper gives the wrapper, and use_frame_queue
    // alone gives the queue.
    if (direct || (!capture_config.use_wrapper && !capture_config.use_frame_queue)) {
      std::unique_ptr<AdaptedCapturer> over = factory->CreateAdaptedOver(capturer, type, config_);
      // The raw pointer is taken before the move, which leaves `over` empty.
      adapted = over.get();
      handed = std::move(over);
    } else if (capture_config.use_wrapper) {
      // Held as a shared pointer because it has two users: the wrapper that goes to the video
      // source, and OnFrame through adapted_capturer_.
      kept_adapted = factory->CreateAdapted(type, config_);
      adapted = kept_adapted.get();
      if (kept_adapted) handed = factory->CreateWrapper(type, kept_adapted, config_);
    } else {
      // The queue is shared as well: OnFrame pushes into it and the capturer created next takes it
      // as its input.
      kept_queue = std::make_shared<CaptureFrameQueue>(mf ? kFrameQueueCapacityMf : kFrameQueueCapacity);
      std::unique_ptr<AdaptedCapturer> from_queue = factory->CreateAdaptedFromQueue(type, kept_queue, config_);
      adapted = from_queue.get();
      handed = std::move(from_queue);
    }
    // One test for all three branches. In the wrapper branch a missing adapted capturer leaves
    // `handed` empty too.
    if (!handed || !adapted) {
      VELA_LOG_T(ERROR) << "LocalStreamImpl: the capturer factory made no capturer for type " << type;
      return false;
    }
    // Must precede AddCapturerTrack. In the direct and queue branches `adapted` points into the
    // object `handed` owns, which is given away there, and the format negotiation should meet a
    // configured capturer.
    InitAdapted(*adapted, p);
    // Saved because `handed` is empty after the move; the address is only printed later, not
    // followed.
    VideoCapturerBase* handed_address = handed.get();
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track =
        AddCapturerTrack(std::move(handed), true, p.width, p.height, p.fps);
    if (!track) return false;
    {
      // Published only after the track exists, so OnFrame drops frames that arrive earlier. The
      // lock is needed because the capture thread may be reading both pointers. The direct path
      // stores two empty ones.
      std::lock_guard<std::mutex> lock(capture_mutex_);
      adapted_capturer_ = kept_adapted;
      frame_queue_ = kept_queue;
    }
    if (screen) {
      const absl::optional<ScreenCaptureOptions> options = capturer->GetCaptureOptions();
      // A capturer already in flowed mode gives its track the matching hint from the start,
      // without waiting for a mode switch.
      if (options && options->flowed) SetContentHint(*track, kContentHintFlowed);
      // Kept so that ScreencastFlowed can later change the capturer's options.
      screen_capturer_ = capturer;
    }
    VELA_LOG_T(INFO) << "Create Local stream with video, captyrer type:" << type
                     << ", video source:" << p.video_source_kind
                     << ", capturer:" << vela::base::AddressText(handed_address);
    int32_t kind = 0;
    // With either switch on, the caller's declaration counts too: a camera capturer declared as
    // kLocalSourceScreen is recorded as a screen. With both off, the capturer type decides alone
    // and the same stream is recorded as a camera.
    if (mf || multi_camera) {
      kind = type == kCaptureTypeCamera && p.video_source_kind != kLocalSourceScreen ? kLocalSourceCamera : kLocalSourceScreen;
    } else {
      kind = type == kCaptureTypeCamera ? kLocalSourceCamera : kLocalSourceScreen;
    }
    stream_->SetVideoSourceInfo(kind);
  }
  if (p.audio_enabled) {
    // A failure here refuses the whole stream, although its video part is already built.
    if (!AddAudioTrack()) return false;
    stream_->SetAudioSourceInfo(kLocalSourceCamera);
  }
  FinishMediaStream();
  return true;
}

// Leaves adapted_capturer_ and frame_queue_ empty, so OnFrame, OnNativeFrame and
// SetVideoResolutionAdaptMode have no effect on a stream of this form.
bool LocalStreamImpl::BuildOverVideoSource(std::shared_ptr<CustomizedStreamParameters> parameters,
                                           EngineVideoCapturer* video_source) {
  if (!CheckCapturerParameters(parameters, video_source)) return false;
  const CustomizedStreamParameters& p = *parameters;
  if (!StartMediaStream()) return false;
  if (p.video_enabled) {
    std::shared_ptr<LocalCapturerFactory> factory = GetLocalCapturerFactory();
    // CheckCapturerParameters has already refused a null source when video is on, so it can be
    // used here without a test.
    const int32_t type = video_source->CaptureType();
    std::unique_ptr<AdaptedCapturer> adapted = factory ? factory->CreateAdaptedOver(video_source, type, config_) : nullptr;
    if (!adapted) {
      VELA_LOG_T(ERROR) << "LocalStreamImpl: the capturer factory made no capturer over the video source";
      return false;
    }
    // Configured before the move below gives the capturer away.
    InitAdapted(*adapted, p);
    if (!AddCapturerTrack(std::move(adapted), true, p.width, p.height, p.fps)) return false;
    // Only the capturer type counts here; the caller's video_source_kind is not consulted, and
    // every type other than camera is recorded as a screen.
    stream_->SetVideoSourceInfo(type == kCaptureTypeCamera ? kLocalSourceCamera : kLocalSourceScreen);
  }
  if (p.audio_enabled) {
    if (!AddAudioTrack()) return false;
    stream_->SetAudioSourceInfo(kLocalSourceCamera);
  }
  // Reached only when every requested track was made, so a refused build never attaches a partly
  // filled media stream to the core.
  FinishMediaStream();
  return true;
}

}  // namespace zuv::base
