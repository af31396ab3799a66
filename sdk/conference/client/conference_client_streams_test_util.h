// Test doubles of the publication, subscription and stream-event tests: a
// local stream over a real media stream, a recording peer connection channel
// whose continuations the test calls, the media engine's audio transport on
// a worker thread of its own, statistics that record the stream records, a
// recording stream observer, and a fixture that joins a client over them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/make_ref_counted.h"
#include "pc/audio_track.h"
#include "pc/media_stream.h"
#include "rtc_base/thread.h"
#include "sdk/conference/client/conference_client_test_util.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/publication.h"
#include "sdk/conference/protector/subscription.h"
#include "sdk/signal/signal_types.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference::test {

// ---- Streams ---------------------------------------------------------------------------

class FakeLocalStream : public zuv::base::LocalStream {
 public:
  // `audio_tracks` audio tracks; `media` false: no media stream at all.
  FakeLocalStream(std::string id, int audio_tracks, int32_t video_kind = 1, bool media = true)
      : id_(std::move(id)), video_kind_(video_kind) {
    // Without media the track count is ignored and MediaStream() returns null, which lets a test
    // cover a stream that has nothing to send.
    if (!media) return;
    media_ = webrtc::MediaStream::Create(id_);
    for (int i = 0; i < audio_tracks; ++i) {
      // Track ids are built from the stream id: "s1" with two tracks gives "s1-audio0" and
      // "s1-audio1". The tracks have no audio source behind them. No video track is added,
      // whatever `video_kind` says.
      media_->AddTrack(rtc::scoped_refptr<webrtc::AudioTrackInterface>(
          webrtc::AudioTrack::Create(id_ + "-audio" + std::to_string(i), nullptr)));
    }
  }
  std::string Id() const override { return id_; }
  // The first value is fixed at 1; the constructor's `video_kind` changes just the second one, and
  // has no effect on the media stream's tracks.
  std::pair<int32_t, int32_t> Source() const override { return {1, video_kind_}; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return media_; }
  int32_t DegradationPreference() const override { return preference_.load(); }
  void SetDegradationPreference(int32_t preference) override { preference_.store(preference); }

 private:
  std::string id_;
  int32_t video_kind_;
  rtc::scoped_refptr<webrtc::MediaStream> media_;
  // Atomic, so that one thread can set the preference while another reads it without a lock.
  std::atomic<int32_t> preference_{0};
};

// A remote stream that records the stream operations of the client.
class RecordingRemoteStream : public FakeRemoteStream {
 public:
  // The log is borrowed, so it must outlive the stream. The overrides below write an entry in
  // place of the base behaviour, which they do not call.
  RecordingRemoteStream(const RemoteStreamParams& p, CallLog* log) : FakeRemoteStream(p), log_(log) {}
  void TriggerOnStreamMuteOrUnmute(const std::string& id, int32_t kind, const std::string& status) override {
    log_->Add("stream.MuteOrUnmute " + id + " " + std::to_string(kind) + " " + status);
  }
  void TriggerOnStreamEnded() override { log_->Add("stream.Ended " + Id()); }
  void DetachAllVideoRenderer() override { log_->Add("stream.DetachAllVideoRenderer " + Id()); }
  void SetStreamMirror(bool mirror, bool second) override {
    // The two flags are written without a space between them: mirror true and second false on
    // stream "s1" gives "stream.SetStreamMirror s1 10".
    log_->Add("stream.SetStreamMirror " + Id() + " " + std::to_string(mirror) + std::to_string(second));
  }

 private:
  CallLog* log_;
};

// The mixed-stream counterpart of RecordingRemoteStream. Its mute entries start with "mixed."
// instead of "stream.", so a test can tell from the shared log which kind of stream was called.
class RecordingMixedStream : public FakeStream<RemoteMixedStream> {
 public:
  RecordingMixedStream(const RemoteStreamParams& p, CallLog* log) : FakeStream<RemoteMixedStream>(p), log_(log) {}
  std::string View() const override { return params.label; }
  void TriggerOnStreamMuteOrUnmute(const std::string& id, int32_t kind, const std::string& status) override {
    log_->Add("mixed.MuteOrUnmute " + id + " " + std::to_string(kind) + " " + status);
  }
  void OnVideoLayoutChanged() override { log_->Add("mixed.OnVideoLayoutChanged " + Id()); }
  void OnActiveAudioInputChange(const std::vector<std::string>& ids) override {
    std::string text = "mixed.OnActiveAudioInputChange " + Id() + " [";
    // The comma goes before every id except the first: "a" and "b" give "[a,b]", and an empty list
    // gives "[]".
    for (size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + ids[i];
    log_->Add(text + "]");
  }

 private:
  CallLog* log_;
};

// ---- Channels --------------------------------------------------------------------------

// Records every call into the log ("pc<n>.Operation ...") and keeps the
// continuations for the test to call on the SDK thread.
class FakeConferenceChannel : public NullPcChannel {
 public:
  FakeConferenceChannel(int number, PeerConnectionChannelConfiguration configuration, CallLog* log)
      : number(number), configuration(std::move(configuration)), log_(log) {}

  std::string GetSessionId() const override { return session_id; }
  // A subscribed stream takes precedence. Until Subscribe has set `remote`, the answer is
  // `remote_stream_id`, which a test can fill in by hand.
  std::string GetSubStreamId() const override { return remote ? remote->Id() : remote_stream_id; }
  bool SubscribesStreamWithAudio() const override { return remote && remote->HasAudio(); }
  void AddSSRCGroups(const zuv::base::SsrcGroupMap&) override { Add("AddSSRCGroups"); }
  std::string GetStreamId() const override { return stream_id; }
  uint32_t GetAudioSsrc() const override { return audio_ssrc; }
  std::shared_ptr<zuv::base::LocalStream> GetLocalStream() const override { return local; }
  std::shared_ptr<RemoteStream> GetRemoteStream() const override { return remote; }
  bool IsConnected() const override { return connected; }
  void AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver> observer) override {
    Add("AddObserver");
    // Held weakly, so the channel does not keep its observers alive; a test must lock an entry and
    // check it before calling it.
    observers.push_back(observer);
  }
  // Not written to the log: tests look in `customer_info`, where a later value for the same key
  // replaces the earlier one.
  void SetCustomerInfo(const std::string& key, const std::string& value) override { customer_info[key] = value; }
  void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>&) override {
    Add("SetEndToEndDelayStats");
  }
  void SetSupportAudioSelective(bool value) override {
    selective = value;
    Add("SetSupportAudioSelective " + std::to_string(value));
  }
  bool IsSupportAudioSelective() const override { return selective; }
  void SetSupportExtLossRate(bool value) override { Add("SetSupportExtLossRate " + std::to_string(value)); }
  void SetSsrcGroups(const zuv::base::SsrcGroupMap& groups) override {
    ssrc_groups = groups;
    // The log shows just the number of groups; their content is kept in `ssrc_groups`.
    Add("SetSsrcGroups " + std::to_string(groups.size()));
  }
  void Publish(std::shared_ptr<zuv::base::LocalStream> stream, SessionCallback s, FailureCallback f) override {
    // Publishing only stores and logs. The operation stays pending until the test calls
    // `on_session` or `on_failure`. `stream` must not be null, since its id is read right away.
    local = stream;
    stream_id = stream->Id();
    Add("Publish " + stream_id);
    on_session = std::move(s);
    on_failure = std::move(f);
  }
  void Subscribe(std::shared_ptr<RemoteStream> stream, const SubscribeOptions& options, SessionCallback s,
                 FailureCallback f) override {
    remote = stream;
    // After this, GetStreamId and GetSubStreamId both give the remote stream's id. As with
    // Publish, the outcome is left to the test.
    stream_id = stream->Id();
    subscribe_options = options;
    Add("Subscribe " + stream_id + " selective:" + std::to_string(options.selective));
    on_session = std::move(s);
    on_failure = std::move(f);
  }
  void Unpublish(const std::string& id, SuccessCallback s, FailureCallback f) override {
    Add("Unpublish " + id);
    // `on_failure` is a single slot, so this replaces the failure continuation left by Publish or
    // Subscribe, while `on_session` stays as it was. A test that still needs the old one must copy
    // it first.
    on_done = std::move(s);
    on_failure = std::move(f);
  }
  void Unsubscribe(const std::string& id, SuccessCallback s, FailureCallback f) override {
    Add("Unsubscribe " + id);
    on_done = std::move(s);
    on_failure = std::move(f);
  }
  void PauseAudio(SuccessCallback s, FailureCallback f, const void* context) override {
    // The six pause and play operations share Control, which logs the name and keeps the
    // continuations and the retransmission plan. They don't change any playing state in this fake.
    Control("PauseAudio", std::move(s), std::move(f), context);
  }
  void PauseVideo(SuccessCallback s, FailureCallback f, const void* context) override {
    Control("PauseVideo", std::move(s), std::move(f), context);
  }
  void PauseAudioVideo(SuccessCallback s, FailureCallback f, const void* context) override {
    Control("PauseAudioVideo", std::move(s), std::move(f), context);
  }
  void PlayAudio(SuccessCallback s, FailureCallback f, const void* context) override {
    Control("PlayAudio", std::move(s), std::move(f), context);
  }
  void PlayVideo(SuccessCallback s, FailureCallback f, const void* context) override {
    Control("PlayVideo", std::move(s), std::move(f), context);
  }
  void PlayAudioVideo(SuccessCallback s, FailureCallback f, const void* context) override {
    Control("PlayAudioVideo", std::move(s), std::move(f), context);
  }
  void SetAudioStreamRole(int32_t role, SuccessCallback s, FailureCallback f) override {
    // No context is passed, so this operation adds nothing to `control_plans`.
    Control("SetAudioStreamRole " + std::to_string(role), std::move(s), std::move(f));
  }
  void SetVideoRuntimeMaxBitrate(const int32_t* bitrates, int32_t count) override {
    std::string text = "SetVideoRuntimeMaxBitrate";
    // Values are appended in order: 300 and 800 with a count of 2 give "SetVideoRuntimeMaxBitrate
    // 300 800". With a count of 0 the pointer is not read and the bare name is logged.
    for (int32_t i = 0; i < count; ++i) text += " " + std::to_string(bitrates[i]);
    Add(text);
  }
  void SetConfig(const std::string& key, bool enable) override {
    Add("SetConfig " + key + " " + std::to_string(enable));
  }
  void SetDegradationPreference(int32_t preference, const std::string& id, bool on_publish) override {
    Add("SetDegradationPreference " + std::to_string(preference) + " " + id + " " + std::to_string(on_publish));
  }
  void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> media,
                               zuv::base::EncodedFrameObserver*) override {
    // A null stream is accepted; the entry then ends in the space after the name, which an exact
    // comparison has to include. RequestKeyFrame does the same.
    Add("SetEncodedFrameObserver " + (media ? media->id() : std::string()));
  }
  void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> media) override {
    Add("RequestKeyFrame " + (media ? media->id() : std::string()));
  }
  void SetVideoSuperResolutionConfig(const SuperResolutionSettings& settings) override {
    // Kept as values in call order, not logged, so tests check the vector and not the call log.
    super_resolution.push_back(settings);
  }
  void SetSelectiveOutputVolume(uint32_t ssrc, double gain) override {
    // std::to_string writes six decimals, so a gain of 0.5 appears as "0.500000". The last field
    // is 1 only when the call runs on the worker thread; a channel without a worker gives 0.
    Add("SetSelectiveOutputVolume " + std::to_string(ssrc) + " " + std::to_string(gain) + " worker:" +
        std::to_string(worker != nullptr && worker->IsCurrent()));
  }
  void UpdateSubscriptionResolution(const VideoResolution& resolution) override {
    Add("UpdateSubscriptionResolution " + std::to_string(resolution.width) + "x" + std::to_string(resolution.height));
  }
  void RemoveRemoteReceiverObserver() override { Add("RemoveRemoteReceiverObserver"); }

  // `context`, when set, is the client's retransmission plan of the
  // stream-control request; a copy is kept (it lives only for the call).
  void Control(const std::string& name, SuccessCallback s, FailureCallback f, const void* context = nullptr) {
    Add(name);
    // The cast relies on the caller passing exactly this type behind the untyped pointer. Calls
    // without a context add no entry, so positions in `control_plans` need not match the order of
    // the logged operations.
    if (context) control_plans.push_back(*static_cast<const zuv::signal::ClientTransactionOptions*>(context));
    // One slot serves all these operations: a second request issued before the first is answered
    // overwrites its continuations.
    on_done = std::move(s);
    on_failure = std::move(f);
  }
  // The number tells channels apart in the shared log: publishing "s1" on the second channel gives
  // "pc2.Publish s1".
  void Add(const std::string& entry) { log_->Add("pc" + std::to_string(number) + "." + entry); }

  // SDK thread only.
  const int number;
  const PeerConnectionChannelConfiguration configuration;
  std::string session_id;
  std::string stream_id;
  std::string remote_stream_id;
  // Nothing in this class sets the SSRC, the session id or `connected`. A test assigns them to
  // stage the state that the getters report.
  uint32_t audio_ssrc = 0;
  bool connected = false;
  bool selective = false;
  // Borrowed from the audio transport, which owns the thread and has to outlive the use of this
  // channel.
  rtc::Thread* worker = nullptr;
  std::shared_ptr<zuv::base::LocalStream> local;
  std::shared_ptr<RemoteStream> remote;
  SubscribeOptions subscribe_options;
  std::map<std::string, std::string> customer_info;
  zuv::base::SsrcGroupMap ssrc_groups;
  std::vector<SuperResolutionSettings> super_resolution;
  std::vector<zuv::signal::ClientTransactionOptions> control_plans;
  std::vector<std::weak_ptr<ConferencePeerConnectionChannelObserver>> observers;
  SessionCallback on_session;
  SuccessCallback on_done;
  FailureCallback on_failure;

 private:
  CallLog* log_;
};

// ---- Audio transport on a worker thread ---------------------------------------------------

class FakeAudioStream : public AudioStreamControl {
 public:
  FakeAudioStream(rtc::Thread* worker, CallLog* log) : worker_(worker), log_(log) {}
  void SetVolumeGain(uint32_t ssrc, float gain) override {
    // Reports the thread along with the values, so that a test can check that the gain was applied
    // on the worker: a gain of 1 on SSRC 7 gives "audio.SetVolumeGain 7 1.000000 worker:1" there.
    log_->Add("audio.SetVolumeGain " + std::to_string(ssrc) + " " + std::to_string(gain) +
              " worker:" + std::to_string(worker_->IsCurrent()));
  }
  void EnableVadChangedNotifier(const std::string& session_id, bool enable) override {
    log_->Add("audio.EnableVadChangedNotifier " + session_id + " " + std::to_string(enable) +
              " worker:" + std::to_string(worker_->IsCurrent()));
  }

 private:
  rtc::Thread* worker_;
  CallLog* log_;
};

class FakeAudioTransport : public AudioTransportLookup {
 public:
  explicit FakeAudioTransport(CallLog* log) : worker_(rtc::Thread::Create()), log_(log) {
    worker_->SetName("fake_worker", nullptr);
    // The thread must be running before anyone gets it from WorkerThread(), or work handed to it
    // would wait for a start that does not come.
    worker_->Start();
  }
  // Members are destroyed in reverse order, `streams_` and `mutex_` before `worker_`. Stopping the
  // thread first keeps a lookup that is still running from touching them after they are gone.
  ~FakeAudioTransport() override { worker_->Stop(); }
  rtc::Thread* WorkerThread() override { return worker_.get(); }
  AudioStreamControl* FindSendingStream(uint32_t ssrc) override {
    log_->Add("audio.FindSendingStream " + std::to_string(ssrc) + " worker:" + std::to_string(worker_->IsCurrent()));
    // The lock lets a test add streams from its own thread while a lookup runs on the worker.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(ssrc);
    // An unknown SSRC gives null. The pointer is borrowed from the map and stays valid until the
    // entry is replaced or the transport is destroyed.
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void AddStream(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding an SSRC that is already present replaces its stream and destroys the old one, so
    // pointers returned earlier by FindSendingStream become invalid.
    streams_[ssrc] = std::make_unique<FakeAudioStream>(worker_.get(), log_);
  }

 private:
  std::unique_ptr<rtc::Thread> worker_;
  CallLog* log_;
  std::mutex mutex_;
  std::map<uint32_t, std::unique_ptr<FakeAudioStream>> streams_;
};

// ---- Statistics and observers -------------------------------------------------------------

class StreamStatistics : public FakeStatistics {
 public:
  // Overrides the records that concern streams, mutes and leaving; other calls keep the behaviour
  // of FakeStatistics. Its entries go to the same log as those of the channels, so a test can
  // check the order between them.
  explicit StreamStatistics(CallLog* log) : FakeStatistics(log), log_(log) {}
  void RecordParticipantLeave(const std::string& id) override { log_->Add("stats.RecordParticipantLeave " + id); }
  void RecordStreamEnded(const std::string& id) override { log_->Add("stats.RecordStreamEnded " + id); }
  void RecordMuteEvent(const std::string& id, int32_t kind, bool muted) override {
    log_->Add("stats.RecordMuteEvent " + id + " " + std::to_string(kind) + " " + std::to_string(muted));
  }
  void OnStreamActiveChange(const std::string& id, int32_t kind, bool muted) override {
    log_->Add("stats.OnStreamActiveChange " + id + " " + std::to_string(kind) + " " + std::to_string(muted));
  }
  void OnSourceMuteOrUnmute(const std::string& source, int32_t kind, bool muted) override {
    log_->Add("stats.OnSourceMuteOrUnmute " + source + " " + std::to_string(kind) + " " + std::to_string(muted));
  }
  void OnChannelStop(const std::string& id) override { log_->Add("stats.OnChannelStop " + id); }

 private:
  CallLog* log_;
};

// The name starts each entry, so several observers can share one log and still be told apart.
class RecordingStreamObserver : public ConferenceStreamObserver {
 public:
  explicit RecordingStreamObserver(CallLog* log, std::string name = "observer") : log_(log), name_(std::move(name)) {}
  void OnStreamMuteOrUnmute(const std::string& id, TrackKind kind, bool muted) override {
    log_->Add(name_ + ".OnStreamMuteOrUnmute " + id + " " + std::to_string(static_cast<int>(kind)) + " " +
              std::to_string(muted));
  }
  void OnStreamRemoved(const std::string& id) override { log_->Add(name_ + ".OnStreamRemoved " + id); }

 private:
  CallLog* log_;
  std::string name_;
};

// ---- Signalling channel and protector --------------------------------------------------------

class StreamSignalingChannel : public FakeSignalingChannel {
 public:
  explicit StreamSignalingChannel(CallLog* log) : FakeSignalingChannel(log), log_(log) {}
  void SendSubscriptionUpdateMessage(sio::message::ptr message, SuccessCallback s, FailureCallback f) override {
    // The message is turned into text at once, so the entry shows what was sent even if the
    // message object changes later.
    log_->Add("channel.SendSubscriptionUpdateMessage " + SioMessageToWireString(message));
    // The update stays unanswered until the test calls one of these. A second update overwrites
    // the pair, so answer the first one before that or copy its continuations.
    update_success = std::move(s);
    update_failure = std::move(f);
  }
  SuccessCallback update_success;
  FailureCallback update_failure;

 private:
  CallLog* log_;
};

// Records each hand-over ("protect.<op> <task name> [ids] stale:<0|1>") and
// runs the task at once when `pass_through`, else keeps it.
class RecordingProtector : public FakeProtector {
 public:
  RecordingProtector(CallLog* log, ConsistencyProtectorArgs args) : FakeProtector(log, std::move(args)), log_(log) {}
  void ProtectForParticipantEvent(Callback c, const std::string& n, sio::message::ptr, const Ids& ids) override {
    // Participant events have no stale callback, so null is passed and the entry ends in
    // "stale:0". The signalling message is ignored by all four operations.
    Take("Participant", std::move(c), n, ids, nullptr);
  }
  void ProtectForParticipantEvent2(Callback c, const std::string& n, sio::message::ptr, const Ids& ids) override {
    Take("Participant2", std::move(c), n, ids, nullptr);
  }
  void ProtectForStreamEvent(Callback c, const std::string& n, sio::message::ptr, const Ids& ids,
                             Callback stale) override {
    Take("Stream", std::move(c), n, ids, std::move(stale));
  }
  void ProtectForStreamEvent2(Callback c, const std::string& n, sio::message::ptr, const Ids& ids,
                              Callback stale) override {
    Take("Stream2", std::move(c), n, ids, std::move(stale));
  }

  // Atomic because a test can flip these switches from its own thread while the SDK thread hands
  // over a task.
  std::atomic<bool> pass_through{true};
  std::atomic<bool> record{true};
  // Kept when not passed through (SDK thread).
  std::vector<Callback> tasks;
  // Runs parallel to `tasks`: entry i belongs to task i. It can be null, so check it before
  // calling.
  std::vector<Callback> stale_tasks;

 private:
  void Take(const char* op, Callback c, const std::string& name, const Ids& ids, Callback stale) {
    if (record) {
      // A stream task named "add" for ids "s1" and "s2" with a stale callback is logged as
      // "protect.Stream add [s1,s2] stale:1". The entry is written before the task runs, so it
      // comes ahead of whatever the task logs itself.
      std::string text = std::string("protect.") + op + " " + name + " [";
      for (size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + ids[i];
      log_->Add(text + "] stale:" + (stale ? "1" : "0"));
    }
    if (pass_through) {
      // Runs inside the caller's own call, before the hand-over returns. The stale callback is
      // dropped unused in this mode.
      c();
      return;
    }
    // Both lists grow together, with a null stale callback stored as well; skipping it would shift
    // the later entries against their tasks.
    tasks.push_back(std::move(c));
    stale_tasks.push_back(std::move(stale));
  }
  CallLog* log_;
};

// ---- Fixture ----------------------------------------------------------------------------

class StreamsTestBase : public ConferenceClientTestBase {
 protected:
  void SetUp() override {
    ConferenceClientTestBase::SetUp();
    // The sink is made before the scoped object that points to it. Verbose is the threshold, so
    // that Logged() can find low-severity lines too.
    sink_ = std::make_unique<vela::base::CapturingLogSink>();
    scoped_sink_ = std::make_unique<vela::base::ScopedLogSink>(sink_.get(), vela::base::LogSeverity::kVerbose);
    transport_ = std::make_shared<FakeAudioTransport>(&log_);
  }
  void TearDown() override {
    // The base goes first, while the log sink and the channels still exist, so that lines written
    // during its tear-down are still captured and no channel disappears under it.
    ConferenceClientTestBase::TearDown();
    channels_.clear();
    scoped_sink_.reset();
  }

  // Starts from the base fixture's services and replaces the makers that the stream tests need to
  // observe. The lambdas capture `this`, so the fixture must outlive any client made from them.
  ConferenceClientServices StreamServices() {
    ConferenceClientServices s = FakeServices();
    s.make_statistics = [this](const MvxConfigPtr&) {
      statistics_ = std::make_shared<StreamStatistics>(&log_);
      return statistics_;
    };
    s.make_signaling_channel = [this](bool, const std::shared_ptr<ConferenceClientStatistics>&, bool,
                                      const MvxConfigPtr&) {
      stream_channel_ = std::make_shared<StreamSignalingChannel>(&log_);
      // The same object is held under two types: `channel_` serves the base fixture's helpers,
      // `stream_channel_` gives tests the update continuations. Setting just one would leave the
      // other helpers on a different or null channel. The protector below is kept in the same way.
      channel_ = stream_channel_;
      return channel_;
    };
    s.make_consistency_protector = [this](ConsistencyProtectorArgs args) {
      recording_protector_ = std::make_shared<RecordingProtector>(&log_, std::move(args));
      protector_ = recording_protector_;
      return protector_;
    };
    s.make_remote_stream = [this](const RemoteStreamParams& p) {
      return std::make_shared<RecordingRemoteStream>(p, &log_);
    };
    s.make_mixed_stream = [this](const RemoteStreamParams& p) {
      return std::make_shared<RecordingMixedStream>(p, &log_);
    };
    auto streams = std::make_shared<ConferenceStreamServices>();
    streams->make_channel = [this](const PeerConnectionChannelConfiguration& c,
                                   const std::shared_ptr<ConferenceClientStatistics>&,
                                   const std::shared_ptr<ConferenceSignalingChannelInterface>& signaling,
                                   const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                                   const MvxConfigPtr&) {
      // Checks for every channel made that the client hands over its own signalling channel. It is
      // an EXPECT, so a mismatch is reported and the test goes on.
      EXPECT_EQ(signaling, channel_);
      if (refuse_channels_) {
        log_.Add("make_channel refused");
        // The type is spelled out because both returns of the lambda must have the same one. A
        // refused channel is not stored and so uses up no number.
        return std::shared_ptr<FakeConferenceChannel>();
      }
      // Numbers start at 1 and indexes at 0: the first channel logs as "pc1" and is Channel(0).
      // Entries stay in the list until TearDown, so a number is not reused when the client drops a
      // channel.
      auto channel = std::make_shared<FakeConferenceChannel>(static_cast<int>(channels_.size()) + 1, c, &log_);
      // Lets SetSelectiveOutputVolume report whether it was called on the transport's worker
      // thread.
      channel->worker = transport_->WorkerThread();
      channels_.push_back(channel);
      return channel;
    };
    streams->audio_transport = [this](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&) {
      return transport_;
    };
    streams->enable_sfu_audio_mixer = [this](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&) {
      log_.Add("enable_sfu_audio_mixer");
    };
    s.streams = streams;
    s.operation_timeout_ms = 200;
    return s;
  }

  // Makes the client and joins with `answer` (local participant "me").
  void Join(const std::string& answer = R"({"id":"me","user":"u-me","role":"presenter","room":{"id":"room-1"}})",
            ConferenceClientConfiguration configuration = {}) {
    // The services are built anew for each call, so a second Join replaces the client and the
    // fakes that its makers create, but `channels_` keeps growing.
    client_ = MakeClient(StreamServices(), std::move(configuration));
    observer_ = std::make_shared<RecordingObserver>();
    // Added before the join is answered, so the observer is in place for events raised during the
    // join. The fixture's own pointer keeps it alive.
    client_->AddObserver(observer_);
    Outcome outcome;
    JoinAndAnswer(answer, &outcome);
    // A failed ASSERT returns from Join only; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_EQ(outcome.successes, 1);
  }
  void EnableAudioSfu() {
    // Sets both switches in one go, so tests that use this helper run with the audio SFU and
    // send-side bandwidth estimation together.
    WithConfig([](vela::media::MvxConfig& c) {
      c.audio_sfu_config_.enable = true;
      c.audio_transport_config_.send_side_bwe = true;
    });
  }
  // Adds a forwarded stream through the record parser.
  void AddStream(const std::string& id, const std::string& owner, const std::string& video_source = "camera") {
    // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes. The stream has both media active, opus audio from "mic" and vp8 video from
    // `video_source`: passing "screen-cast" there changes just the video source.
    sio::message::ptr record = Tree(R"({"id":")" + id + R"(","type":"forward","info":{"owner":")" + owner +
                                    R"("},"media":{"audio":{"status":"active","source":"mic","format":{"codec":"opus"}},)"
                                    R"("video":{"status":"active","source":")" + video_source +
                                    R"(","format":{"codec":"vp8"}}}})");
    // Goes through the client's own parser on the SDK thread, so the stream is created by
    // make_remote_stream, as one announced by the server would be.
    OnSdk([&] { client_->ParseStreamInfo(record, true); });
  }
  std::shared_ptr<RemoteStream> Remote(const std::string& id) {
    std::shared_ptr<RemoteStream> stream;
    OnSdk([&] {
      // The lookup runs on the SDK thread, where the client's map is used, and the shared pointer
      // is copied out. An unknown id leaves it null.
      auto it = client_->remote_streams().find(id);
      if (it != client_->remote_streams().end()) stream = it->second;
    });
    return stream;
  }
  std::shared_ptr<FakeConferenceChannel> Channel(size_t index) {
    // Takes an index from 0 in order of creation and gives null past the end, so a test can assert
    // that no further channel was made.
    return index < channels_.size() ? channels_[index] : nullptr;
  }
  size_t PublishCount() {
    size_t n = 0;
    // The size is read on the SDK thread and copied out. It is a momentary value: work queued
    // there afterwards can change it.
    OnSdk([&] { n = client_->publish_pcs().size(); });
    return n;
  }
  size_t SubscribeCount() {
    size_t n = 0;
    OnSdk([&] { n = client_->subscribe_pcs().size(); });
    return n;
  }
  size_t ClosingCount() {
    size_t n = 0;
    // Counts the channels that the client has moved to its closing list, apart from the publish
    // and subscribe counts above.
    OnSdk([&] { n = client_->closing_pcs().size(); });
    return n;
  }
  bool Logged(const std::string& text) { return sink_->Contains(text); }

  // Declared before `scoped_sink_`, which points to it: members are destroyed in reverse order, so
  // the sink goes last even if TearDown did not run.
  std::unique_ptr<vela::base::CapturingLogSink> sink_;
  std::unique_ptr<vela::base::ScopedLogSink> scoped_sink_;
  std::shared_ptr<FakeAudioTransport> transport_;
  std::shared_ptr<StreamSignalingChannel> stream_channel_;
  std::shared_ptr<RecordingProtector> recording_protector_;
  // Shared with the client, so a channel stays readable, and its continuations callable, after the
  // client has let go of it.
  std::vector<std::shared_ptr<FakeConferenceChannel>> channels_;
  // The channel maker answers null (the engine made no peer connection).
  std::atomic<bool> refuse_channels_{false};
  std::shared_ptr<RecordingObserver> observer_;
};

// Result of a publish or subscribe.
struct ObjectOutcome : Outcome {
  // Null until the matching callback has run; a failure leaves both null.
  std::shared_ptr<ConferencePublication> publication;
  std::shared_ptr<ConferenceSubscription> subscription;
  PublishSuccessCallback Published() {
    // Captures `this`, so the outcome must live until the callback can no longer run. The lock is
    // there because the callback may run on another thread than the test that reads the result.
    return [this](std::shared_ptr<ConferencePublication> p) {
      std::lock_guard<std::mutex> lock(mutex);
      // Counted, not flagged, so a callback that runs twice shows up as 2; the object kept is then
      // the later one.
      ++successes;
      publication = std::move(p);
    };
  }
  SubscribeSuccessCallback Subscribed() {
    // The subscribing twin of Published(), with the same lifetime rule. Both add to the one
    // `successes` counter, so use a separate outcome for each operation.
    return [this](std::shared_ptr<ConferenceSubscription> s) {
      std::lock_guard<std::mutex> lock(mutex);
      ++successes;
      subscription = std::move(s);
    };
  }
};

}  // namespace zuv::conference::test
