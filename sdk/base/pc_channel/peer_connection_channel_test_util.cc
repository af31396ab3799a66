/*
 * Runs real peer connection channels inside a test process and reports what they did. A test makes
 * factories, lets a ChannelCall create one or two TestChannels on the SDK thread, and waits by
 * polling or on recorded events. Callbacks arriving on engine threads are written to a
 * mutex-guarded log in each channel, and steps that touch negotiation state are moved to the SDK
 * thread by a post. Stats are read on the delivering thread and copied out to the waiting one.
 * Release must happen while the SDK thread still runs, since both the drop and the teardown behind
 * it execute there.
 */
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"

#include <tuple>
#include <utility>

#include "api/make_ref_counted.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/units/time_delta.h"
#include "api/video/i420_buffer.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "rtc_base/event.h"
#include "rtc_base/time_utils.h"

namespace zuv::base::pc_test {

// The predicate runs before the deadline is looked at, so it is tried at least once even with a
// timeout of 0. It runs on the calling thread without any lock, so it must read its state through
// atomics or locked getters. A predicate that blocks can stretch the wait past `timeout_ms`.
bool WaitFor(const std::function<bool()>& pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void ReleaseChannel(std::shared_ptr<TestChannel>& channel) {
  if (!channel) return;
  std::weak_ptr<TestChannel> weak = channel;
  // The factory is copied out first because the channel can no longer be asked for it after the
  // reset, and the flush needs its threads.
  const auto factory = channel->factory();
  OnSdk([&] { channel.reset(); });
  // Other holders, such as a callback in progress, may outlast our reset, hence the wait on the
  // weak pointer. A failed ASSERT returns from this function only: the flush is skipped and the
  // calling test carries on.
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  FlushChannelTeardowns(factory);
}

void FlushChannelTeardowns(const std::shared_ptr<PeerConnectionDependencyFactory>& factory) {
  // The thread that dropped the last reference has finished the destructor
  // (and posted the teardown) once it runs a later task; the SDK thread runs
  // the teardown before a task posted after it.
  if (factory) {
    // An empty synchronous call returns only after the tasks queued before it on that thread have
    // run. The engine threads must come before the SDK post: they may still be about to post a
    // teardown, which would otherwise land behind the marker and be missed. With a null factory
    // only the SDK queue is drained.
    for (rtc::MessageThread* thread : {factory->signaling_thread(), factory->network_thread(), factory->worker_thread()})
      if (thread) thread->Invoke<void>(RTC_FROM_HERE, [] {});
  }
  std::atomic<bool> flushed{false};
  SdkThread::Post(RTC_FROM_HERE, [&flushed] { flushed = true; });
  ASSERT_TRUE(WaitFor([&] { return flushed.load(); }));
}

void ReleaseSuiteFactory(std::shared_ptr<PeerConnectionDependencyFactory>& factory) {
  if (!factory) return;
  // The weak pointer tells whether our reference was the last one without holding the factory
  // itself. ChannelCall keeps both factories until it is destroyed, so each call has to be gone
  // before this runs.
  std::weak_ptr<PeerConnectionDependencyFactory> weak = factory;
  factory.reset();
  EXPECT_TRUE(weak.expired()) << "the suite's factory is still held (by a channel teardown left to the engine's "
                                 "signalling thread?): it would be destroyed while the process exits";
}

std::shared_ptr<PeerConnectionDependencyFactory> MakeFactory(std::shared_ptr<vela::media::MvxConfig> config,
                                                             int tone_hz) {
  // A tone of 0 or below turns tone capture off, while the frequency field still gets 440. For
  // example, 0 gives tone_capture false and tone_hz 440, and 1000 gives true and 1000.
  PcFactoryEnvironment environment;
  environment.loopback_only = true;
  environment.audio_device = vela::media::AudioDeviceChoice::kTest;
  environment.tone_capture = tone_hz > 0;
  environment.tone_hz = tone_hz > 0 ? tone_hz : 440;
  auto factory = PeerConnectionDependencyFactory::Create(
      kAudioDevicePlatformDefault, false, config ? std::move(config) : vela::media::CreateNewMvxConfig(),
      std::move(environment));
  return std::shared_ptr<PeerConnectionDependencyFactory>(std::move(factory));
}

// ---- NoiseVideoSource -------------------------------------------------------------

NoiseVideoSource::NoiseVideoSource(int width, int height, int fps, bool screencast)
    : width_(width), height_(height), fps_(fps), screencast_(screencast) {}

NoiseVideoSource::~NoiseVideoSource() {
  // The thread calls into this object, and destroying a joinable std::thread ends the process, so
  // the join has to come before the members go.
  Stop();
}

void NoiseVideoSource::Start() {
  // The exchange lets one caller through: a second Start while running must not assign over a
  // joinable thread, which would terminate the process. After Stop the source can be started
  // again.
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { Run(); });
}

void NoiseVideoSource::Stop() {
  // The flag is seen once per frame, after the sleep, so the join can take about one frame
  // interval, some 33 ms at 30 fps. Calling Stop again, or without a Start, does nothing more.
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void NoiseVideoSource::Run() {
  // The seed is fixed, so each Start produces the same byte sequence. It must not be zero, because
  // the shifts and xors below would then yield zeros for ever. The state runs on across planes and
  // frames, so successive frames differ and leave an encoder little to predict from.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // At 30 fps this is 33333 microseconds. The max keeps an fps of 0 or less from dividing by zero
  // or going backwards and gives one frame per second instead.
  const auto interval = std::chrono::microseconds(1000000 / std::max(fps_, 1));
  auto next = std::chrono::steady_clock::now();
  while (running_) {
    auto buffer = webrtc::I420Buffer::Create(width_, height_);
    uint8_t* planes[3] = {buffer->MutableDataY(), buffer->MutableDataU(), buffer->MutableDataV()};
    // Sizes go by stride, so any row padding is filled too. At 320x240 the Y plane takes 76800
    // bytes and each chroma plane 160 x 120 = 19200.
    const size_t sizes[3] = {static_cast<size_t>(buffer->StrideY()) * height_,
                             static_cast<size_t>(buffer->StrideU()) * buffer->ChromaHeight(),
                             static_cast<size_t>(buffer->StrideV()) * buffer->ChromaHeight()};
    for (int p = 0; p < 3; ++p) {
      for (size_t i = 0; i < sizes[p]; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The last step of a plane may have fewer than 8 bytes left: a plane of 20 bytes is
        // written as 8, 8 and 4, so the copy never passes its end.
        const size_t n = std::min<size_t>(8, sizes[p] - i);
        memcpy(planes[p] + i, &state, n);
      }
    }
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_timestamp_us(rtc::TimeMicros())
                .build());
    // Advancing a fixed schedule, rather than sleeping one interval after each frame, keeps the
    // time spent making noise from lowering the rate. After a slow frame the sleep returns at once
    // until the schedule is caught up.
    next += interval;
    std::this_thread::sleep_until(next);
  }
}

// ---- TestChannel ---------------------------------------------------------------

std::atomic<int> TestChannel::destroyed{0};
// Both counters are shared by all channels in the process and are not reset by the code here, so a
// case should compare against a value it read earlier.
std::atomic<int> TestChannel::results{0};

std::shared_ptr<TestChannel> TestChannel::Create(PeerConnectionChannelConfiguration configuration,
                                                 std::shared_ptr<PeerConnectionDependencyFactory> factory,
                                                 std::shared_ptr<vela::media::MvxConfig> config) {
  // Without a given configuration each channel gets a fresh one of its own, so two channels made
  // this way share no settings through it. The object must be owned by a shared_ptr, because
  // OnDataChannel relies on weak_from_this.
  if (!config) config = vela::media::CreateNewMvxConfig();
  return std::make_shared<TestChannel>(std::move(configuration), std::move(factory),
                                       std::make_shared<MvxConfigHolder>(std::move(config)));
}

TestChannel::~TestChannel() {
  // This counts before the base class destructor runs, so a raised count does not yet mean that
  // the connection is closed. Use FlushChannelTeardowns to wait for that.
  ++destroyed;
}

void TestChannel::Record(std::string name) {
  // The label comes from the thread making the call, so anything on the SDK thread is recorded as
  // "other". If one thread served both roles, the later check would win and the label would be
  // "network".
  std::string thread = "other";
  if (factory() && factory()->signaling_thread()->IsCurrent()) thread = "signaling";
  if (factory() && factory()->network_thread()->IsCurrent()) thread = "network";
  std::lock_guard<std::mutex> lock(mutex_);
  // The time is taken under the lock, so the order of the list agrees with the stamps even when
  // two threads record at once.
  events_.push_back({std::move(name), std::move(thread), rtc::TimeMicros()});
  changed_.notify_all();
}

std::vector<ChannelEvent> TestChannel::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> TestChannel::event_names(const std::string& prefix) const {
  std::vector<std::string> names;
  for (const auto& event : events()) {
    // Searching backwards from position 0 can match only at the start of the name. "dtls:"
    // therefore picks "dtls:started" and "dtls:success", and an empty prefix picks every event.
    if (event.name.rfind(prefix, 0) == 0) names.push_back(event.name);
  }
  return names;
}

bool TestChannel::WaitForEvent(const std::string& name, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition looks through the whole log, so an event recorded before the call counts and no
  // notification can be missed. For the same reason this cannot wait for a second event of the
  // same name: the first one satisfies it at once.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& event : events_) {
      if (event.name == name) return true;
    }
    return false;
  });
}

webrtc::PeerConnectionInterface::PeerConnectionState TestChannel::connection_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::string TestChannel::create_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return create_error_;
}

std::vector<std::string> TestChannel::data_messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_messages_;
}

void TestChannel::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) {
  Record("signaling:" + std::string(webrtc::PeerConnectionInterface::AsString(new_state)));
  // The hook runs with no lock held, so it may call the getters of this channel. The event is
  // already in the log by then.
  if (on_signaling) on_signaling(new_state);
}

void TestChannel::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) {
  Record("data_channel");
  if (!adopt_data_channels) return;
  // The posted task holds the channel weakly, so a queued adoption neither keeps it alive nor
  // touches it once it is gone. The data channel itself is kept by its counted reference. The cast
  // is needed because weak_from_this yields the base type.
  std::weak_ptr<PeerConnectionChannel> weak = weak_from_this();
  SdkThread::Post(RTC_FROM_HERE, [weak, data_channel] {
    if (auto self = std::static_pointer_cast<TestChannel>(weak.lock())) self->AdoptDataChannel(data_channel);
  });
}

void TestChannel::OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) {
  Record("ice:" + std::string(webrtc::PeerConnectionInterface::AsString(new_state)));
}

void TestChannel::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState new_state) {
  {
    // The state is stored before the event is recorded, so a test woken by "connection:connected"
    // already reads the new connection_state(). The inner scope releases the mutex first, as
    // Record takes it again and it is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = new_state;
  }
  Record("connection:" + std::string(webrtc::PeerConnectionInterface::AsString(new_state)));
}

void TestChannel::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  std::string text;
  // A null candidate, or one that cannot be written as text, is dropped. Candidates are not put in
  // the event log; they reach a test only through the hook.
  if (!candidate || !candidate->ToString(&text)) return;
  if (on_candidate) on_candidate(candidate->sdp_mid(), candidate->sdp_mline_index(), text);
}

void TestChannel::OnIceConnectionDtlsHandShakeSuccess() {
  Record("dtls:success");
}

void TestChannel::OnIceConnectionDtlsHandShakeError() {
  Record("dtls:error");
}

void TestChannel::OnIceConnectionDtlsHandShakeStarted() {
  Record("dtls:started");
}

void TestChannel::OnCreateSessionDescriptionSuccess(webrtc::SessionDescriptionInterface* description) {
  // Successes and failures both count, so `results` tells how many create requests were answered,
  // whatever the outcome.
  ++results;
  Record("created:" + description->type());
  if (on_created) on_created(description);
}

void TestChannel::OnCreateSessionDescriptionFailure(const std::string& error) {
  ++results;
  {
    // The text is saved before "create_failed" is recorded, so whoever waits for that event finds
    // create_error() filled in.
    std::lock_guard<std::mutex> lock(mutex_);
    create_error_ = error;
  }
  Record("create_failed");
}

void TestChannel::OnDataChannelStateChange() {
  Record("dc_state");
}

void TestChannel::OnDataChannelMessage(const webrtc::DataBuffer& buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pointer and length are both passed, so a payload holding zero bytes is kept whole. Whether
    // the message was sent as text or binary is not kept.
    data_messages_.emplace_back(buffer.data.cdata<char>(), buffer.data.size());
  }
  Record("dc_message");
}

int32_t TestChannel::VideoContentHint(const webrtc::VideoTrackInterface&) const {
  // Every track gets the same answer. The value is atomic so that a test can change it while
  // another thread asks.
  return content_hint.load();
}

// ---- ChannelCall ---------------------------------------------------------------

// SDK thread only: one side's candidates that came before its remote
// description.
struct ChannelCall::Side {
  // Weak on purpose: each channel's candidate hook holds the other side's Side, so strong pointers
  // here would tie caller and callee into a cycle that never frees either.
  std::weak_ptr<TestChannel> channel;
  bool remote_set = false;
  // The mid, m-line index and text of each candidate, in order of arrival.
  std::vector<std::tuple<std::string, int, std::string>> pending;
};

namespace {

void AddCandidate(TestChannel& channel, const std::string& mid, int index, const std::string& text) {
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(mid, index, text, nullptr));
  // Text that does not parse gives a null candidate, which is skipped without failing the call.
  // The channel is lent a pointer that is valid only during this call.
  if (candidate) channel.SetRemoteIceCandidate(candidate.get());
}

void RemoteSet(ChannelCall::Side& side) {
  // From here on newly posted candidates go directly to the channel. They cannot overtake the
  // pending ones, because those posts run on the SDK thread as this function does, and therefore
  // only after the loop below. That shared thread is also why Side has no lock.
  side.remote_set = true;
  auto channel = side.channel.lock();
  if (!channel) return;
  for (const auto& [mid, index, text] : side.pending) AddCandidate(*channel, mid, index, text);
  side.pending.clear();
}

// `created` as `edit` leaves its text; null when the edited text does not
// parse. Without `edit`, a copy.
std::unique_ptr<webrtc::SessionDescriptionInterface> Edited(const webrtc::SessionDescriptionInterface& created,
                                                            const std::function<void(std::string&)>& edit) {
  // The copy gives the caller a description of its own in both branches, independent of how long
  // `created` lives.
  if (!edit) return created.Clone();
  std::string sdp;
  created.ToString(&sdp);
  edit(sdp);
  return webrtc::CreateSessionDescription(created.GetType(), sdp);
}

}  // namespace

ChannelCall::ChannelCall(std::shared_ptr<PeerConnectionDependencyFactory> caller_factory,
                         std::shared_ptr<PeerConnectionDependencyFactory> callee_factory,
                         CallOptions options)
    : caller_factory_(std::move(caller_factory)),
      callee_factory_(std::move(callee_factory)),
      options_(std::move(options)),
      caller_side_(std::make_shared<Side>()),
      callee_side_(std::make_shared<Side>()) {}

ChannelCall::~ChannelCall() {
  // A test that ends early still releases its channels here. The SDK thread must therefore outlive
  // the call, as it does for a local in a FactoryPairTest case, where the fixture owns the thread.
  Stop();
}

void ChannelCall::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first error is kept, since later ones are often just its consequences. The lock is needed
  // because errors are reported from negotiation callbacks while the test thread polls error().
  if (error_.empty()) error_ = what;
}

std::string ChannelCall::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool ChannelCall::Start() {
  // The whole set-up is one synchronous SDK task, so the posted candidates and other queued tasks
  // run only after it. True means that the offer was requested, not that anything connected; later
  // failures show up in error() and through WaitConnected.
  return OnSdk([&]() -> bool {
    caller = TestChannel::Create(options_.caller_configuration, caller_factory_, options_.caller_config);
    if (options_.negotiate) {
      callee = TestChannel::Create(options_.callee_configuration, callee_factory_, options_.callee_config);
    }
    // Without negotiation `callee` stays null, so it is checked only when one was wanted. Channels
    // already made are left in the members for Stop to release.
    if (caller->IsPeerConnectionNull() || (options_.negotiate && callee->IsPeerConnectionNull())) {
      Fail("no peer connection");
      return false;
    }
    caller_side_->channel = caller;
    if (callee) callee_side_->channel = callee;
    // The hooks below are stored in the channels themselves. Capturing strong pointers would make
    // a channel own itself, and its destructor would never run.
    std::weak_ptr<TestChannel> weak_caller = caller;
    std::weak_ptr<TestChannel> weak_callee = callee;
    auto caller_side = caller_side_;
    auto callee_side = callee_side_;
    auto fail = [this](const std::string& what) { Fail(what); };

    caller->on_candidate = [callee_side](const std::string& mid, int index, const std::string& text) {
      // The hook fires on the signalling thread, so the work is posted to the SDK thread, where
      // `remote_set` and `pending` are used without a lock. A candidate that arrives before the
      // offer is applied waits in `pending`; one that arrives later is added at once. Without a
      // callee the weak pointer is empty and the candidate is dropped.
      SdkThread::Post(RTC_FROM_HERE, [callee_side, mid, index, text] {
        auto channel = callee_side->channel.lock();
        if (!channel) return;
        if (!callee_side->remote_set) {
          callee_side->pending.emplace_back(mid, index, text);
          return;
        }
        AddCandidate(*channel, mid, index, text);
      });
    };
    if (callee) callee->on_candidate = [caller_side](const std::string& mid, int index, const std::string& text) {
      SdkThread::Post(RTC_FROM_HERE, [caller_side, mid, index, text] {
        auto channel = caller_side->channel.lock();
        if (!channel) return;
        if (!caller_side->remote_set) {
          caller_side->pending.emplace_back(mid, index, text);
          return;
        }
        AddCandidate(*channel, mid, index, text);
      });
    };

    if (options_.pipelined) {
      auto caller_side_for_answer = caller_side_;
      // One offer object serves as the caller's local and the callee's remote description within
      // this callback, with no text round trip, which is why the edit hooks have no effect here.
      // CreateAnswer is called without waiting for the remote description, so it depends on the
      // operations being carried out in call order.
      caller->on_created = [weak_caller, weak_callee, callee_side, fail](webrtc::SessionDescriptionInterface* offer) {
        auto c = weak_caller.lock();
        auto e = weak_callee.lock();
        if (!c || !e) return;
        c->SetLocalDescription(
            c->MakeSetSdpObserver(c, nullptr, [fail](const std::string& error) { fail("caller local: " + error); }),
            offer);
        e->SetRemoteDescription(e->MakeSetSdpObserver(
                                    e, [callee_side] { RemoteSet(*callee_side); },
                                    [fail](const std::string& error) { fail("callee remote: " + error); }),
                                offer);
        e->CreateAnswer(e->MakeCreateSdpObserver(e));
      };
      if (callee) {
        callee->on_created = [weak_caller, weak_callee, caller_side_for_answer,
                              fail](webrtc::SessionDescriptionInterface* answer) {
          auto c = weak_caller.lock();
          auto e = weak_callee.lock();
          if (!c || !e) return;
          e->SetLocalDescription(
              e->MakeSetSdpObserver(e, nullptr, [fail](const std::string& error) { fail("callee local: " + error); }),
              answer);
          // The caller's waiting candidates are released only when the answer was applied; on
          // failure they stay in `pending` and the error is recorded.
          c->SetRemoteDescription(
              c->MakeSetSdpObserver(
                  c, [caller_side_for_answer] { RemoteSet(*caller_side_for_answer); },
                  [fail](const std::string& error) { fail("caller remote: " + error); }),
              answer);
        };
      }
    } else {
      auto edit_offer = options_.edit_offer;
      auto edit_local_offer = options_.edit_local_offer;
      auto before_answer = options_.before_answer;
      // The steps are chained through success callbacks: edit and set the local offer, read it
      // back, set it on the callee, release its candidates, run `before_answer`, create the
      // answer. Each starts only after the one before succeeded, and a failed set ends the chain
      // with an error. The option hooks are captured by value because the chain goes on after
      // Start has returned.
      caller->on_created = [weak_caller, weak_callee, callee_side, edit_offer, edit_local_offer, before_answer,
                            fail](webrtc::SessionDescriptionInterface* created) {
        auto c = weak_caller.lock();
        if (!c) return;
        auto offer = Edited(*created, edit_local_offer);
        if (!offer) return fail("the edited local offer does not parse");
        c->SetLocalDescription(
            c->MakeSetSdpObserver(
                c,
                [weak_caller, weak_callee, callee_side, edit_offer, before_answer, fail] {
                  auto c = weak_caller.lock();
                  auto e = weak_callee.lock();
                  if (!c || !e) return;  // no callee: the offer stays local
                  std::string sdp;
                  // The text is read back from the caller, so a change by `edit_local_offer`
                  // reaches both sides, while `edit_offer` alters only what the callee is given.
                  // That lets a test make the two views of one offer differ.
                  if (!c->GetLocalDescriptionString(sdp)) return fail("no local offer");
                  if (edit_offer) edit_offer(sdp);
                  auto remote = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp);
                  e->SetRemoteDescription(e->MakeSetSdpObserver(
                                              e,
                                              [weak_callee, callee_side, before_answer] {
                                                // The candidates that came early are handed over
                                                // first, so `before_answer` sees a callee with the
                                                // offer applied, and whatever it changes can still
                                                // shape the answer.
                                                RemoteSet(*callee_side);
                                                auto e = weak_callee.lock();
                                                if (!e) return;
                                                if (before_answer) before_answer(*e);
                                                e->CreateAnswer(e->MakeCreateSdpObserver(e));
                                              },
                                              [fail](const std::string& error) { fail("callee remote: " + error); }),
                                          remote.get());
                },
                [fail](const std::string& error) { fail("caller local: " + error); }),
            offer.get());
      };
      auto edit_answer = options_.edit_answer;
      auto caller_side_for_answer = caller_side_;
      auto edit_local_answer = options_.edit_local_answer;
      // The same chain in the other direction: `edit_local_answer` affects both sides and
      // `edit_answer` only the caller's view. Setting the answer on the caller is the last step.
      if (callee) callee->on_created = [weak_caller, weak_callee, caller_side_for_answer, edit_answer,
                            edit_local_answer, fail](webrtc::SessionDescriptionInterface* created) {
        auto e = weak_callee.lock();
        if (!e) return;
        auto answer = Edited(*created, edit_local_answer);
        if (!answer) return fail("the edited local answer does not parse");
        e->SetLocalDescription(
            e->MakeSetSdpObserver(
                e,
                [weak_caller, weak_callee, caller_side_for_answer, edit_answer, fail] {
                  auto c = weak_caller.lock();
                  auto e = weak_callee.lock();
                  if (!c || !e) return;
                  std::string sdp;
                  if (!e->GetLocalDescriptionString(sdp)) return fail("no local answer");
                  if (edit_answer) edit_answer(sdp);
                  auto remote = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp);
                  c->SetRemoteDescription(
                      c->MakeSetSdpObserver(
                          c, [caller_side_for_answer] { RemoteSet(*caller_side_for_answer); },
                          [fail](const std::string& error) { fail("caller remote: " + error); }),
                      remote.get());
                },
                [fail](const std::string& error) { fail("callee local: " + error); }),
            answer.get());
      };
    }

    // The caller's media.
    stream = caller_factory_->CreateLocalMediaStream("vela-stream");
    if (options_.audio) stream->AddTrack(caller_factory_->CreateLocalAudioTrack("vela-audio", false));
    rtc::scoped_refptr<webrtc::VideoTrackInterface> video;
    if (options_.video) {
      rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source;
      // Noise and screen use the same source and differ only in what is_screencast() reports. The
      // source is also kept in a member so that it can be started below and stopped later.
      if (options_.video_kind == CallOptions::Video::kPattern) {
        pattern_source = vela::media::SyntheticVideoSource::Create(options_.width, options_.height, options_.fps);
        source = pattern_source;
      } else {
        noise_source = rtc::make_ref_counted<NoiseVideoSource>(options_.width, options_.height, options_.fps,
                                                               options_.video_kind == CallOptions::Video::kScreen);
        source = noise_source;
      }
      video = caller_factory_->CreateLocalVideoTrack("vela-video", source.get());
    }
    // With explicit encodings the video track is left out of the stream until after AddStream, so
    // that it is published once, by the transceiver that carries the encodings. The stream id in
    // `init` still groups it with the audio.
    if (video && options_.video_encodings.empty()) stream->AddTrack(video);
    caller->AddStream(stream);
    if (video && !options_.video_encodings.empty()) {
      webrtc::RtpTransceiverInit init;
      init.stream_ids = {stream->id()};
      init.send_encodings = options_.video_encodings;
      auto transceiver = caller->peer_connection()->AddTransceiver(video, init);
      if (!transceiver.ok()) {
        Fail("AddTransceiver: " + std::string(transceiver.error().message()));
        return false;
      }
      stream->AddTrack(video);
    }
    for (const auto& sender : caller->peer_connection()->GetSenders()) {
      // Without video this stays null. Should there be several video senders, the last one is
      // kept.
      if (sender->media_type() == cricket::MEDIA_TYPE_VIDEO) video_sender = sender;
    }
    // The data channel has to exist before the offer is created, or the offer would have no
    // section for it and a new negotiation would be needed.
    if (options_.data_channel) caller->CreateDataChannel("vela-data");
    if (options_.before_offer) options_.before_offer(*caller);
    if (pattern_source) pattern_source->Start();
    if (noise_source) noise_source->Start();
    // Everything that shapes the offer, including `before_offer`, comes before this line. The
    // result arrives later through `on_created`, which is why the hooks were installed first.
    caller->CreateOffer(caller->MakeCreateSdpObserver(caller));
    return true;
  });
}

bool ChannelCall::WaitConnected(int timeout_ms) {
  using State = webrtc::PeerConnectionInterface::PeerConnectionState;
  // A call started with `negotiate` false has no callee and can never connect, so the answer is
  // given at once instead of after the time-out.
  if (!caller || !callee) return false;
  return WaitFor(
      [&] {
        // An error ends the polling early by making the predicate true; the final check of error()
        // then turns the result into false. A broken negotiation thus fails quickly instead of
        // using up the whole time-out.
        if (!error().empty()) return true;
        if (caller->connection_state() != State::kConnected || callee->connection_state() != State::kConnected) {
          return false;
        }
        if (!options_.data_channel) return true;
        // Connected peers may still be opening the data channel, so its state is checked as well,
        // on the SDK thread where the channel is used.
        return OnSdk([&] {
          auto dc = caller->data_channel();
          return dc && dc->state() == webrtc::DataChannelInterface::kOpen;
        });
      },
      timeout_ms) &&
         error().empty();
}

void ChannelCall::Stop() {
  // The sources stop first, so no frames are being produced while the senders and channels go
  // away.
  if (pattern_source) pattern_source->Stop();
  if (noise_source) noise_source->Stop();
  // A second Stop, such as the destructor's after an explicit one, ends here and no longer needs
  // the SDK thread.
  if (!caller && !callee && !video_sender && !stream) return;
  OnSdk([&] {
    video_sender = nullptr;
    stream = nullptr;
    caller.reset();
    callee.reset();
  });
  // An engine notification that held a channel last (a failed connection's
  // report) posts its teardown to the SDK thread: left queued when the case
  // ends, it would keep the connection and the factory's threads running on
  // into the process's exit, where they meet the TLS library's clean-up.
  FlushChannelTeardowns(caller_factory_);
  // When both sides share one factory, the first flush has already covered its threads.
  if (callee_factory_ != caller_factory_) FlushChannelTeardowns(callee_factory_);
}

// Runs a reader over a delivered report on the delivering thread. The reader
// captures its caller's frame: once the caller stopped waiting, a report that
// comes late is dropped instead of read into a frame that is gone.
class StatsReading : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsReading(const std::function<void(const webrtc::RTCStatsReport&)>& read) : read_(read) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // The lock is held while the reader runs, so WaitOrGiveUp cannot return, and the caller's
    // frame cannot vanish, in the middle of a read.
    std::lock_guard<std::mutex> lock(mutex_);
    if (given_up_) return;
    // A null report still counts as done, but the reader is not called for it.
    if (report) read_(*report);
    read_done_ = true;
    done_.Set();
  }
  // Whether the report was read within `timeout_ms`; after false the reader
  // is never called.
  bool WaitOrGiveUp(int timeout_ms) {
    if (done_.Wait(webrtc::TimeDelta::Millis(timeout_ms))) return true;
    // At the time-out there are three cases. If no report has come, `given_up_` blocks a later one
    // and the result is false. If one is being read, this lock waits for the reader to finish and
    // the result is true. If it was read just after the wait ended, the result is true as well. So
    // `timeout_ms` limits the wait for delivery, not the time spent reading.
    std::lock_guard<std::mutex> lock(mutex_);
    given_up_ = true;
    return read_done_;
  }

 private:
  const std::function<void(const webrtc::RTCStatsReport&)> read_;
  rtc::Event done_;
  std::mutex mutex_;
  bool given_up_ = false;
  bool read_done_ = false;
};

bool ChannelCall::ReadStats(TestChannel& channel,
                            const std::function<void(const webrtc::RTCStatsReport&)>& read,
                            int timeout_ms) {
  // The peer connection reference stays on the SDK thread.
  auto reading = rtc::make_ref_counted<StatsReading>(read);
  // Only the request runs on the SDK thread; the waiting is done on the calling thread, which
  // leaves the SDK thread free meanwhile. The collector holds its own reference to `reading`, so a
  // late delivery finds a live object. Without a peer connection the result is false at once.
  const bool asked = OnSdk([&] {
    auto pc = channel.peer_connection();
    if (pc) pc->GetStats(reading.get());
    return pc != nullptr;
  });
  return asked && reading->WaitOrGiveUp(timeout_ms);
}

uint64_t ChannelCall::BytesSent(TestChannel& channel, const std::string& kind) {
  // The result of ReadStats is not passed on, so 0 can mean a time-out or no matching stream as
  // well as nothing sent. With simulcast the layers add up: streams of 1000 and 2500 bytes give
  // 3500.
  uint64_t bytes = 0;
  ReadStats(channel, [&](const webrtc::RTCStatsReport& report) {
    for (const auto* outbound : report.GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (outbound->kind.is_defined() && *outbound->kind == kind && outbound->bytes_sent.is_defined()) {
        bytes += *outbound->bytes_sent;
      }
    }
  });
  return bytes;
}

std::optional<webrtc::RTCOutboundRTPStreamStats> ChannelCall::Outbound(TestChannel& channel, const std::string& kind) {
  std::optional<webrtc::RTCOutboundRTPStreamStats> found;
  ReadStats(channel, [&](const webrtc::RTCStatsReport& report) {
    for (const auto* outbound : report.GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (outbound->kind.is_defined() && *outbound->kind == kind) {
        // The entry belongs to the report, so it is copied to outlive it. With simulcast this is
        // just one of the layers; BytesSent covers them all. Empty means a time-out or no such
        // stream.
        found.emplace(*outbound);
        return;
      }
    }
  });
  return found;
}

std::optional<webrtc::RTCInboundRTPStreamStats> ChannelCall::Inbound(TestChannel& channel, const std::string& kind) {
  std::optional<webrtc::RTCInboundRTPStreamStats> found;
  ReadStats(channel, [&](const webrtc::RTCStatsReport& report) {
    for (const auto* inbound : report.GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
      if (inbound->kind.is_defined() && *inbound->kind == kind) {
        // Copied for the same reason as in Outbound, and again the first match wins.
        found.emplace(*inbound);
        return;
      }
    }
  });
  return found;
}

std::string ChannelCall::SelectedPairTypes(TestChannel& channel) {
  std::string types;
  ReadStats(channel, [&](const webrtc::RTCStatsReport& report) {
    for (const auto* transport : report.GetStatsOfType<webrtc::RTCTransportStats>()) {
      if (!transport->selected_candidate_pair_id.is_defined()) continue;
      // The report links its entries by id: transport to selected pair, pair to its two
      // candidates. A missing link anywhere moves on to the next transport, and the first complete
      // one gives the answer: a local "host" and a remote "prflx" make "host/prflx".
      const auto* pair = report.GetAs<webrtc::RTCIceCandidatePairStats>(*transport->selected_candidate_pair_id);
      if (!pair || !pair->local_candidate_id.is_defined() || !pair->remote_candidate_id.is_defined()) continue;
      const auto* local = report.GetAs<webrtc::RTCLocalIceCandidateStats>(*pair->local_candidate_id);
      const auto* remote = report.GetAs<webrtc::RTCRemoteIceCandidateStats>(*pair->remote_candidate_id);
      if (!local || !remote || !local->candidate_type.is_defined() || !remote->candidate_type.is_defined()) continue;
      types = *local->candidate_type + "/" + *remote->candidate_type;
      return;
    }
  });
  return types;
}

bool ChannelCall::HasRelayPair(TestChannel& channel) {
  bool relay = false;
  ReadStats(channel, [&](const webrtc::RTCStatsReport& report) {
    for (const auto* pair : report.GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
      if (!pair->local_candidate_id.is_defined()) continue;
      const auto* local = report.GetAs<webrtc::RTCLocalIceCandidateStats>(*pair->local_candidate_id);
      // This looks at every pair in the report, not just the selected one, so it can be true while
      // SelectedPairTypes shows "host/host". A relay candidate on the remote side alone does not
      // count, and a time-out also gives false.
      if (local && local->candidate_type.is_defined() && *local->candidate_type == "relay") relay = true;
    }
  });
  return relay;
}

}  // namespace zuv::base::pc_test
