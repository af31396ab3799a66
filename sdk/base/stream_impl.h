// The SDK's stream objects: StreamBase, the core every stream holds (id,
// source kinds, attributes, the attached WebRTC media stream, observers and
// their events); LocalStreamImpl, a stream captured here and published; and
// RemoteStreamImpl, a stream of another participant as the conference client
// records it and as a subscription's peer connection delivers its media.
//
// Threads:
// - Field accessors (ids, kinds, attributes, the remote stream's record, the
//   media stream pointer) may be called from any thread; each object guards
//   its fields with its own mutex.
// - The observer list and every Trigger* belong to the SDK thread
//   "zuv-sdk-main" (a trigger elsewhere fails the check
//   "sdk_thread::IsCurrent()"); AddObserver and RemoveObserver run their change
//   there synchronously. Observers are called on the application-observer
//   queue "zuv-sdk-app-observer-queue", one task per observer and event, in
//   raising order; an observer gone by then is skipped.
// - AttachMediaStream and the local stream's constructor run on the SDK
//   thread only.
// - A remote or local stream dropped off the SDK thread hands its core to
//   the SDK thread to be released there, without waiting.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "sdk/base/media_stream_faces.h"
#include "sdk/conference/client/conference_remote_stream.h"

namespace zuv::base {

class ConfigHolder;
class PeerConnectionDependencyFactory;

// Audio kind first, video kind second: 1 microphone / camera, 2 screen
// share, 3 file, 4 mixed, 5 unset.
using StreamSourceInfo = std::pair<int32_t, int32_t>;
inline constexpr int32_t kStreamSourceUnset = 5;

// What a stream tells its observers. Every operation has an empty body, so
// an observer overrides only what it needs. Called on the
// application-observer queue.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  virtual void OnStreamEnded() {}
  virtual void OnStreamUpdated() {}
  // `kind` 1 audio, 2 video; `status` "active" or "inactive".
  virtual void OnStreamMuteOrUnmute(std::string stream_id, int32_t kind, std::string status) {}
  // The encoder of the published stream now produces width x height.
  virtual void OnStreamEncVideoResolutionChange(std::string stream_id, int32_t width, int32_t height) {}
  // `kind` 1 audio, 2 video.
  virtual void OnFirstPacketSent(int32_t kind) {}
  virtual void OnFirstPacketReceived(int32_t kind) {}
  virtual void OnFirstRtpVideoFrameReceived() {}
};

// The core of a stream. Always owned by a shared pointer (posted work holds
// weak references to it).
class StreamBase : public Stream, public std::enable_shared_from_this<StreamBase> {
 public:
  using Attributes = std::unordered_map<std::string, std::string>;

  StreamBase();
  explicit StreamBase(std::string id);
  // SDK thread: attaches `media_stream` (not a screen share, not a local
  // capture) and takes `source`.
  StreamBase(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream, StreamSourceInfo source);
  ~StreamBase() override;
  StreamBase(const StreamBase&) = delete;
  StreamBase& operator=(const StreamBase&) = delete;

  // ---- Stream -----------------------------------------------------------------
  std::string Id() const override;
  StreamSourceInfo Source() const override;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override;
  void TriggerOnStreamFirstPacketReceived(int32_t kind) override;
  void TriggerOnStreamFirstPacketSent(int32_t kind) override;
  void TriggerOnStreamFirstVideoFrameReceived() override;

  // ---- Fields -----------------------------------------------------------------
  void SetId(const std::string& id);
  void SetAudioSourceInfo(int32_t kind);
  void SetVideoSourceInfo(int32_t kind);
  Attributes GetAttributes() const;
  void SetAttributes(const Attributes& attributes);
  bool ended() const;
  bool is_screen_share_remote() const;
  bool is_local_capture() const;

  // SDK thread. Replaces (and detaches) an earlier media stream; a null one
  // changes nothing.
  void AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                         bool is_screen_share_remote,
                         bool is_local_capture);

  // ---- Observers and events ----------------------------------------------------
  // Any thread; the change runs on the SDK thread (nothing when it does not
  // run). An observer is held at most once; expired entries never match.
  void AddObserver(std::weak_ptr<StreamObserver> observer);
  void RemoveObserver(std::weak_ptr<StreamObserver> observer);
  // SDK thread.
  void TriggerOnStreamEnded();
  void TriggerOnStreamUpdated();
  void TriggerOnStreamMuteOrUnmute(const std::string& stream_id, int32_t kind, const std::string& status);
  void TriggerOnStreamEncVideoResolutionChange(const std::string& stream_id, int32_t width, int32_t height);
  // SDK thread: what the conference channel reports of the published
  // stream's encoder.
  void OnVideoEncodeResolutionChange(const std::string& stream_id, int32_t width, int32_t height);

 private:
  // SDK thread: one task per registered observer on the application queue.
  void Deliver(const char* location, std::function<void(StreamObserver&)> call);

  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream_;  // guarded by mutex_
  Attributes attributes_;                                          // guarded by mutex_
  StreamSourceInfo source_{kStreamSourceUnset, kStreamSourceUnset};  // guarded by mutex_
  std::string id_;                                                 // guarded by mutex_
  bool ended_ = false;                                             // guarded by mutex_
  bool is_screen_share_remote_ = false;                            // guarded by mutex_
  bool is_local_capture_ = false;                                  // guarded by mutex_
  // SDK thread only.
  std::vector<std::weak_ptr<StreamObserver>> observers_;
};

// The Stream face of a stream object, forwarded to the object's core.
template <class Face>
class StreamCoreForwarder : public Face {
 public:
  std::string Id() const override { return stream_->Id(); }
  StreamSourceInfo Source() const override { return stream_->Source(); }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return stream_->MediaStream(); }
  void TriggerOnStreamFirstPacketReceived(int32_t kind) override { stream_->TriggerOnStreamFirstPacketReceived(kind); }
  void TriggerOnStreamFirstPacketSent(int32_t kind) override { stream_->TriggerOnStreamFirstPacketSent(kind); }
  void TriggerOnStreamFirstVideoFrameReceived() override { stream_->TriggerOnStreamFirstVideoFrameReceived(); }

  void AddObserver(std::weak_ptr<StreamObserver> observer) { stream_->AddObserver(std::move(observer)); }
  void RemoveObserver(std::weak_ptr<StreamObserver> observer) { stream_->RemoveObserver(std::move(observer)); }
  const std::shared_ptr<StreamBase>& core() const { return stream_; }

 protected:
  StreamCoreForwarder() = default;
  explicit StreamCoreForwarder(std::shared_ptr<StreamBase> core) : stream_(std::move(core)) {}

  std::shared_ptr<StreamBase> stream_;
};

// The source parameters of a customized (application-fed) source.
struct CustomizedStreamParameters {
  bool video_enabled = false;
  bool audio_enabled = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t max_pixel_count = 0;
  int32_t fps = 0;
  uint32_t bitrate_kbps = 0;
  int32_t video_source_kind = kStreamSourceUnset;
  bool reserved = false;
};

// The source parameters of a screen or window source.
struct DesktopStreamParameters {
  bool video_enabled = false;
  bool audio_enabled = false;
  int32_t fps = 0;
  int32_t capture_type = 1;  // 1 the whole screen, else a window
  int32_t width = 0;
  int32_t height = 0;
};

// A stream captured here: the media stream the application built, with its
// source kinds, source parameters and publish settings.
class LocalStreamImpl : public StreamCoreForwarder<LocalStream>,
                        public std::enable_shared_from_this<LocalStreamImpl> {
 public:
  // SDK thread (inline when called there): a local stream around an existing
  // media stream with the given source kinds; its id is the media stream's.
  // Empty when the SDK thread does not run or `media_stream` is null.
  static std::shared_ptr<LocalStreamImpl> Create(const CustomizedStreamParameters& parameters,
                                                 rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                                 StreamSourceInfo source,
                                                 std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                 std::shared_ptr<ConfigHolder> config_holder);
  ~LocalStreamImpl() override;
  LocalStreamImpl(const LocalStreamImpl&) = delete;
  LocalStreamImpl& operator=(const LocalStreamImpl&) = delete;

  int32_t DegradationPreference() const override;
  void SetDegradationPreference(int32_t preference) override;

  StreamBase::Attributes Attributes() const;
  void SetAttributes(const StreamBase::Attributes& attributes);

  void EnableAudioAutoMix(bool enable);
  bool IsAudioAutoMix() const;
  // Any thread; read on the SDK thread. Empty when the stream has none or
  // the SDK thread does not run.
  std::shared_ptr<CustomizedStreamParameters> LocalCustomizedParameters() const;
  std::shared_ptr<DesktopStreamParameters> LocalDesktopParameters() const;

 private:
  LocalStreamImpl(const CustomizedStreamParameters& parameters,
                  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                  StreamSourceInfo source,
                  std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                  std::shared_ptr<ConfigHolder> config_holder);

  // Read and written on the SDK thread. The media-stream form keeps a copy
  // of the customized parameters and no desktop parameters.
  std::shared_ptr<CustomizedStreamParameters> customized_parameters_;
  std::shared_ptr<DesktopStreamParameters> desktop_parameters_;
  const std::shared_ptr<PeerConnectionDependencyFactory> pc_factory_;
  const std::shared_ptr<ConfigHolder> config_holder_;
  mutable std::mutex mutex_;
  bool audio_auto_mix_ = false;         // guarded by mutex_
  int32_t degradation_preference_ = 0;  // guarded by mutex_
};

// A stream of another participant: the conference client's record of it
// (identity, media formats, source kinds, track states, SSRCs) and, once
// subscribed, the media stream its peer connection receives.
class RemoteStreamImpl : public zuv::conference::RemoteStream, public StreamCoreForwarder<Stream> {
 public:
  using Options = zuv::conference::SubscribableMediaOptions;
  using Settings = zuv::conference::PublishedMediaSettings;

  // A stream the conference announced: no media stream until a
  // subscription attaches one. `source_kind`: 0 camera, 1 screen share,
  // 2 file, 3 other. Made on the SDK thread (inline there); empty when it
  // does not run.
  static std::shared_ptr<RemoteStreamImpl> Create(const std::string& id,
                                                  std::string owner_id,
                                                  const Options& capabilities,
                                                  const Settings& settings,
                                                  int32_t source_kind,
                                                  int64_t version,
                                                  std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                  std::shared_ptr<ConfigHolder> config_holder);
  // A stream around an arriving media stream (not null): its id is the
  // media stream's, the has-audio and has-video flags follow its tracks.
  // Empty when the SDK thread does not run or `media_stream` is null.
  static std::shared_ptr<RemoteStreamImpl> Create(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                                  int32_t source_kind,
                                                  std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                  std::shared_ptr<ConfigHolder> config_holder);
  ~RemoteStreamImpl() override;
  RemoteStreamImpl(const RemoteStreamImpl&) = delete;
  RemoteStreamImpl& operator=(const RemoteStreamImpl&) = delete;

  // SDK thread: attaches the subscription's media stream, replacing an
  // earlier one.
  void AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream);

  // ---- The conference's record ---------------------------------------------------
  // Both faces declare these two.
  std::string Id() const override { return StreamCoreForwarder::Id(); }
  StreamSourceInfo Source() const override { return StreamCoreForwarder::Source(); }
  int64_t CreationVersion() const override;

  std::string OwnerId() const override;
  std::string UserId() const override;
  void SetUserId(const std::string& user_id) override;
  Attributes GetAttributes() const override;
  void SetAttributes(const Attributes& attributes) override;
  void SetAudioSourceInfo(int32_t kind) override;
  void SetVideoSourceInfo(int32_t kind) override;
  void SetTrackStatus(int32_t track, const std::string& status) override;
  std::string GetAudioStatus() const override;
  std::string GetVideoStatus() const override;
  void SetSsrcs(const std::vector<uint32_t>& audio, const std::vector<uint32_t>& video) override;
  std::vector<uint32_t> AudioSsrcs() const override;
  std::vector<uint32_t> VideoSsrcs() const override;
  bool HasAudioSsrc(uint32_t ssrc) const;
  bool HasVideoSsrc(uint32_t ssrc) const;
  Options GetSubscribableMediaOptions() const override;
  void SetSubscribableMediaOptions(const Options& options) override;
  // The video part of the subscription capabilities the stream was
  // announced with (later updates leave it).
  Options InitialVideoCapabilities() const;
  Settings GetPublishedMediaSettings() const override;
  void SetPublishedMediaSettings(const Settings& settings) override;
  bool HasAudio() const override;
  bool HasVideo() const override;
  void SetHasAudio(bool has_audio) override;
  void SetHasVideo(bool has_video) override;
  // 0 camera, 1 screen share, 2 file, 3 other.
  int32_t SourceKind() const;

  void TriggerOnStreamUpdated() override;
  void TriggerOnStreamMuteOrUnmute(const std::string& stream_id, int32_t kind, const std::string& status) override;
  void TriggerOnStreamEnded() override;

 protected:
  // The stream-information form of Create, for classes that add the views
  // other modules take of a remote stream. Any thread.
  RemoteStreamImpl(const std::string& id,
                   std::string owner_id,
                   const Options& capabilities,
                   const Settings& settings,
                   int32_t source_kind,
                   int64_t version,
                   std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                   std::shared_ptr<ConfigHolder> config_holder);

 private:
  RemoteStreamImpl(std::shared_ptr<StreamBase> core,
                   std::string owner_id,
                   int32_t source_kind,
                   int64_t version,
                   std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                   std::shared_ptr<ConfigHolder> config_holder);

  const std::shared_ptr<PeerConnectionDependencyFactory> pc_factory_;
  const std::shared_ptr<ConfigHolder> config_holder_;
  const std::string owner_id_;
  const int32_t source_kind_;
  const int64_t version_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::string user_id_;
  std::string audio_status_;
  std::string video_status_;
  bool has_audio_ = true;
  bool has_video_ = true;
  Options capabilities_;
  Options initial_video_capabilities_;
  Settings settings_;
  std::vector<uint32_t> audio_ssrcs_;
  std::vector<uint32_t> video_ssrcs_;
};

// The core of a stream made here (LocalStreamImpl, RemoteStreamImpl, or a
// bare StreamBase); empty for any other stream.
std::shared_ptr<StreamBase> StreamCoreOf(const std::shared_ptr<Stream>& stream);
std::shared_ptr<StreamBase> StreamCoreOf(const std::shared_ptr<zuv::conference::RemoteStream>& stream);

}  // namespace zuv::base
