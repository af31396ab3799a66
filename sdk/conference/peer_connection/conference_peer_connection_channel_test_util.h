// Test support for the conference channel: a signalling channel that records
// every request with its message tree and lets the test answer it, a
// recorder of each operation's outcomes, a counting channel observer, test
// streams (a local stream with real tracks, a remote stream with its
// capabilities) and a fixture with the SDK thread and one factory.
//
// Threads: the recorders are locked and may be read from any thread; the
// answers to requests run the channel's continuations on the SDK thread, as
// a signalling channel does.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/jsep.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/conference/client/conference_client_quiet_fakes.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/signal/conference_signaling_channel_interface.h"

namespace zuv::conference::pc_test {

using zuv::base::pc_test::OnSdk;
using zuv::base::pc_test::WaitFor;

// ---- Message trees ------------------------------------------------------------------

// The member at a "/"-separated path ("media/video/parameters"), or null.
inline sio::message::ptr At(const sio::message::ptr& root, const std::string& path) {
  // Walks down one key per round. For "media/video" the first round takes characters 0 to 4 as
  // "media" and sets start to 6; the second finds no further slash, takes "video" and stops.
  sio::message::ptr node = root;
  size_t start = 0;
  while (node && start <= path.size()) {
    const size_t end = path.find('/', start);
    const std::string key = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A path that leads through a string, number or array ends in null here, before the node is
    // read as a map.
    if (node->get_flag() != sio::message::flag_object) return nullptr;
    const auto& map = node->get_map();
    auto it = map.find(key);
    // A missing key leaves node null, which ends the loop even if more of the path remains.
    node = it == map.end() ? nullptr : it->second;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return node;
}
inline std::string StringAt(const sio::message::ptr& root, const std::string& path) {
  auto node = At(root, path);
  return node && node->get_flag() == sio::message::flag_string ? node->get_string() : "<none>";
}
inline std::optional<int64_t> IntAt(const sio::message::ptr& root, const std::string& path) {
  auto node = At(root, path);
  // The type has to match exactly: a number sent as a double or as text gives nullopt, so a test
  // also notices a changed wire type.
  if (!node || node->get_flag() != sio::message::flag_integer) return std::nullopt;
  return node->get_int();
}
inline std::optional<bool> BoolAt(const sio::message::ptr& root, const std::string& path) {
  auto node = At(root, path);
  if (!node || node->get_flag() != sio::message::flag_boolean) return std::nullopt;
  return node->get_bool();
}
inline std::vector<std::string> Keys(const sio::message::ptr& node) {
  std::vector<std::string> keys;
  // Null and non-object nodes give an empty list. Names come in the order of the map, which sorts
  // them, not in the order they were added.
  if (node && node->get_flag() == sio::message::flag_object) {
    for (const auto& [key, value] : node->get_map()) keys.push_back(key);
  }
  return keys;
}

// ---- Recording signalling channel ---------------------------------------------------

// One request the channel sent.
struct SignalingRequest {
  // "publish", "subscribe", "soac", "unpublish", "unsubscribe", "stream-control",
  // "subscription-control", "stream-setting", "stream-properties".
  std::string kind;
  // Filled for publish, subscribe and soac; stays null for the other kinds, whose content is in
  // id, operation and data.
  sio::message::ptr message;
  // The session id of id-addressed requests; the setting or operation and its
  // data of control requests.
  std::string id;
  // For stream-setting this is the name of the setting, with its value in data. For the two
  // control kinds data holds the action. stream-properties leaves it empty.
  std::string operation;
  std::string data;
  // The extra pointer of a stream-control request, null for the other kinds. It is kept for
  // comparison and not followed, so the record does not keep its target alive.
  const void* context = nullptr;
  // Set for publish and subscribe, whose success carries a session id. The other kinds use
  // on_success, so Accept has no effect on them.
  SessionCallback on_session;
  SuccessCallback on_success;
  FailureCallback on_failure;
};

// Each send override turns its call into one SignalingRequest, callbacks included, and passes it
// to Add. The request then stays open until the test answers through Accept, Refuse or the stored
// callbacks, except for the two groups acknowledged at once. Callbacks are called without holding
// the lock, since a continuation may send the next request and so come back into Add.
class RecordingSignalingChannel : public zuv::conference::test::QuietSignalingChannel {
 public:
  // Answers given at once, on the SDK thread in the sending call: "soac"
  // acknowledged (true by default) and the stream events acknowledged.
  std::atomic<bool> auto_ack_sdp{true};
  // Applies to SendStreamEvent alone. Setting, properties and control requests are not answered
  // automatically, whatever this flag says.
  std::atomic<bool> auto_ack_stream_events{true};

  std::vector<SignalingRequest> requests() const {
    // Returns a copy, so callers can go through it and run its callbacks while other threads add
    // requests. The copy does not follow later additions.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<SignalingRequest> requests(const std::string& kind) const {
    std::vector<SignalingRequest> out;
    for (auto& r : requests()) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }
  size_t count(const std::string& kind) const { return requests(kind).size(); }
  // Waits until `n` requests of `kind` were sent.
  bool WaitFor(const std::string& kind, size_t n = 1, int timeout_ms = 10000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      // Counts in place instead of calling count(), which would lock the same non-recursive mutex
      // again. More than n requests also satisfy the wait, so exact numbers need a separate check.
      size_t c = 0;
      for (const auto& r : requests_) c += r.kind == kind ? 1 : 0;
      return c >= n;
    });
  }
  // The `index`-th request of `kind` (it must exist).
  SignalingRequest Get(const std::string& kind, size_t index = 0) const {
    auto list = requests(kind);
    EXPECT_LT(index, list.size()) << kind;
    // EXPECT_LT records the failure but does not stop the test, so a bad index yields an empty
    // request. Its callbacks are empty too, and Accept and Refuse then do nothing.
    return index < list.size() ? list[index] : SignalingRequest{};
  }
  // The server's acceptance of the `index`-th "publish" / "subscribe",
  // delivered on the SDK thread.
  void Accept(const std::string& kind, const std::string& session_id, size_t index = 0) {
    // Copied out before the callback runs, so mutex_ is free when the continuation sends the next
    // message, such as the offer after an accepted publish.
    auto request = Get(kind, index);
    OnSdk([&] {
      if (request.on_session) request.on_session(session_id);
    });
  }
  // The server's refusal of the `index`-th request of `kind`.
  void Refuse(const std::string& kind, int32_t code, const std::string& text, size_t index = 0) {
    auto request = Get(kind, index);
    OnSdk([&] {
      if (request.on_failure) {
        // A new exception for each refusal; its ownership passes to the callback.
        request.on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
      }
    });
  }
  // The last offer's SDP text ("" without one).
  std::string LastOfferSdp() const {
    auto list = requests("soac");
    return list.empty() ? std::string() : StringAt(list.back().message, "signaling/sdp");
  }

  // ---- ConferenceSignalingChannelInterface ----------------------------------------
  void SendInitializationMessage(sio::message::ptr options,
                                 const std::string& publish_stream_label,
                                 const std::string& subscribe_stream_label,
                                 SessionCallback on_success,
                                 FailureCallback on_failure) override {
    SignalingRequest r;
    // The label that is filled in decides the kind, the publish label first. With "" and "r1" the
    // request is a "subscribe" with id "r1"; two empty labels give "?".
    r.kind = !publish_stream_label.empty() ? "publish" : !subscribe_stream_label.empty() ? "subscribe" : "?";
    r.message = options;
    // No session exists yet at this point, so the id is the stream label here and not a session
    // id.
    r.id = !publish_stream_label.empty() ? publish_stream_label : subscribe_stream_label;
    r.on_session = std::move(on_success);
    r.on_failure = std::move(on_failure);
    Add(std::move(r));
  }
  void SendSdp(sio::message::ptr message, SuccessCallback on_success, FailureCallback on_failure, bool) override {
    SignalingRequest r;
    r.kind = "soac";
    r.message = message;
    r.id = StringAt(message, "id");
    // Copied, not moved, because the same callback may be called below after the request has been
    // stored.
    r.on_success = on_success;
    r.on_failure = std::move(on_failure);
    Add(std::move(r));
    // Comes after Add, so the offer is already on record, and the lock released, when the channel
    // continues from the acknowledgement.
    if (auto_ack_sdp && on_success) on_success();
  }
  void SendStreamEvent(const std::string& event,
                       const std::string& session_id,
                       SuccessCallback on_success,
                       FailureCallback on_failure) override {
    SignalingRequest r;
    // The event name itself becomes the kind, so an "unpublish" event is found under "unpublish".
    r.kind = event;
    r.id = session_id;
    r.on_success = on_success;
    r.on_failure = std::move(on_failure);
    Add(std::move(r));
    if (auto_ack_stream_events && on_success) on_success();
  }
  void SendStreamSettingMessage(const std::string& session_id,
                                const std::string& name,
                                const std::string& value,
                                SuccessCallback on_success,
                                FailureCallback on_failure) override {
    // The setting's name goes to operation and its value to data; there is no context.
    AddControl("stream-setting", session_id, name, value, nullptr, std::move(on_success), std::move(on_failure));
  }
  void SendStreamPropertiesMessage(const std::string& id,
                                   const std::string& properties,
                                   SuccessCallback on_success,
                                   FailureCallback on_failure) override {
    AddControl("stream-properties", id, "", properties, nullptr, std::move(on_success), std::move(on_failure));
  }
  void SendStreamControlMessage(const std::string& session_id,
                                const std::string& action,
                                const std::string& operation,
                                SuccessCallback on_success,
                                FailureCallback on_failure,
                                const void* extra) override {
    // The interface passes action before operation, while AddControl takes operation first, so the
    // two change places here. The subscription variant does the same.
    AddControl("stream-control", session_id, operation, action, extra, std::move(on_success), std::move(on_failure));
  }
  void SendSubscriptionControlMessage(const std::string& session_id,
                                      const std::string& action,
                                      const std::string& operation,
                                      SuccessCallback on_success,
                                      FailureCallback on_failure) override {
    AddControl("subscription-control", session_id, operation, action, nullptr, std::move(on_success),
               std::move(on_failure));
  }

 private:
  void AddControl(const char* kind,
                  const std::string& id,
                  const std::string& operation,
                  const std::string& data,
                  const void* context,
                  SuccessCallback on_success,
                  FailureCallback on_failure) {
    // Stores the callbacks without calling them, so a control request stays open until the test
    // uses them.
    SignalingRequest r;
    r.kind = kind;
    r.id = id;
    r.operation = operation;
    r.data = data;
    r.context = context;
    r.on_success = std::move(on_success);
    r.on_failure = std::move(on_failure);
    Add(std::move(r));
  }
  void Add(SignalingRequest r) {
    // The one place that changes requests_. The request is complete when it is added, so a woken
    // waiter does not see a half-filled one.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(r));
    changed_.notify_all();
  }

  // Mutable because the const readers have to lock it and wait on the condition.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SignalingRequest> requests_;
};

// ---- Outcomes -------------------------------------------------------------------------

// What one operation ended in: every success and failure, in order, each
// with whether it ran on the SDK thread.
class Outcome {
 public:
  // A success fills session_id if its callback carries one and leaves code at 0. A failure fills
  // code and message and leaves session_id empty.
  struct Entry {
    bool success = false;
    std::string session_id;
    int32_t code = 0;
    std::string message;
    bool on_sdk_thread = false;
  };

  SessionCallback session_success() {
    // Captures the shared state and not the Outcome, so a callback that arrives after the Outcome
    // is gone still has a place to write to.
    return [state = state_](const std::string& id) { state->Add({true, id, 0, "", zuv::base::SdkThread::IsCurrent()}); };
  }
  SuccessCallback success() {
    return [state = state_] { state->Add({true, "", 0, "", zuv::base::SdkThread::IsCurrent()}); };
  }
  FailureCallback failure() {
    return [state = state_](ExceptionPtr e) {
      // A null exception is recorded as code -1 with "<null>", so the test reports it instead of
      // dereferencing it.
      state->Add({false, "", e ? static_cast<int32_t>(e->Type()) : -1, e ? e->Message() : "<null>",
                  zuv::base::SdkThread::IsCurrent()});
    };
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->entries;
  }
  size_t size() const { return entries().size(); }
  // Waits for the first outcome.
  bool Wait(int timeout_ms = 10000) const {
    // Returns at once if an outcome is already there, and false if none arrives in time.
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return !state_->entries.empty(); });
  }
  // The one outcome after waiting for it and for `settle_ms` more (a second
  // one would be a fault).
  Entry Only(int settle_ms = 150, int timeout_ms = 10000) const {
    EXPECT_TRUE(Wait(timeout_ms)) << "no outcome";
    // Runs even when an outcome is already present, since a repeated one could arrive shortly
    // after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    auto list = entries();
    EXPECT_EQ(list.size(), 1u) << "outcomes: " << list.size();
    // Without an outcome the caller gets code -2, distinct from the -1 of a null exception, and
    // can go on comparing fields.
    return list.empty() ? Entry{false, "", -2, "<none>", false} : list.front();
  }

 private:
  struct State {
    void Add(Entry e) {
      std::lock_guard<std::mutex> lock(mutex);
      entries.push_back(std::move(e));
      changed.notify_all();
    }
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
  };
  // Shared with the callbacks handed out, so copies of one Outcome also read and write the same
  // record.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ---- Observer -------------------------------------------------------------------------

class CountingObserver : public ConferencePeerConnectionChannelObserver {
 public:
  void OnStreamError(std::shared_ptr<zuv::base::Stream> stream,
                     std::shared_ptr<zuv::base::Exception> exception) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null exception is kept as code 0 with an empty message. The stream pointer is stored, so
    // the observer keeps a reported stream alive.
    errors_.push_back({stream, exception ? exception->Message() : "", exception ? int32_t(exception->Type()) : 0});
  }
  struct Error {
    std::shared_ptr<zuv::base::Stream> stream;
    std::string message;
    int32_t code = 0;
  };
  std::vector<Error> errors() const {
    // Hands out a copy, so the test can poll while the channel reports from another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Error> errors_;
};

// ---- Streams ----------------------------------------------------------------------------

class TestLocalStream : public zuv::base::LocalStream {
 public:
  TestLocalStream(std::string id, rtc::scoped_refptr<webrtc::MediaStreamInterface> media, int32_t video_kind = 1)
      : id_(std::move(id)), media_(std::move(media)), video_kind_(video_kind) {}
  std::string Id() const override { return id_; }
  // The audio kind can be changed through the public field; the video kind is fixed at
  // construction.
  std::pair<int32_t, int32_t> Source() const override { return {audio_kind, video_kind_}; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return media_; }
  int32_t DegradationPreference() const override { return 0; }
  void SetDegradationPreference(int32_t) override {}
  // Rebuilt from the test's map on each call, so an edit to attributes shows at the next read.
  zuv::base::StreamAttributes Attributes() const override { return {attributes.begin(), attributes.end()}; }
  bool IsAudioAutoMix() const override { return auto_mix; }
  std::shared_ptr<zuv::base::CustomizedStreamParameters> LocalCustomizedParameters() const override {
    if (!customized) return nullptr;
    // A new object per call, so a change made by the reader does not reach the test's values. The
    // source's frame_rate becomes fps here.
    auto p = std::make_shared<zuv::base::CustomizedStreamParameters>();
    p->width = customized->width;
    p->height = customized->height;
    p->fps = customized->frame_rate;
    return p;
  }
  std::shared_ptr<zuv::base::DesktopStreamParameters> LocalDesktopParameters() const override {
    // Independent of customized: both are unset by default, and a test fills in the one its video
    // kind calls for.
    if (!desktop) return nullptr;
    auto p = std::make_shared<zuv::base::DesktopStreamParameters>();
    p->width = desktop->width;
    p->height = desktop->height;
    p->fps = desktop->frame_rate;
    return p;
  }

  // The public fields have no lock, so set them before the stream is handed to a channel that
  // reads them on the SDK thread.
  int32_t audio_kind = 1;
  std::unordered_map<std::string, std::string> attributes;
  bool auto_mix = false;
  std::optional<StreamSourceParameters> customized;
  std::optional<StreamSourceParameters> desktop;

 private:
  const std::string id_;
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> media_;
  const int32_t video_kind_;
};

// Stands in for a remote stream that can also receive media: the channel passes the received
// stream to AttachMediaStream and the test reads it back. Most setters do nothing; capabilities
// and the attached media are what it really keeps.
class TestRemoteStream : public RemoteStream, public RemoteMediaAttachable {
 public:
  explicit TestRemoteStream(std::string id, bool audio = true, bool video = true, int32_t video_kind = 1)
      : id_(std::move(id)), audio_(audio), video_(video), video_kind_(video_kind) {}
  std::string Id() const override { return id_; }
  int64_t CreationVersion() const override { return 0; }
  std::string OwnerId() const override { return "owner-1"; }
  std::string UserId() const override { return "user-1"; }
  void SetUserId(const std::string&) override {}
  StreamAttributes Attributes() const override { return {}; }
  void SetAttributes(const StreamAttributes&) override {}
  std::pair<int32_t, int32_t> Source() const override { return {1, video_kind_}; }
  void SetAudioSourceInfo(int32_t) override {}
  void SetVideoSourceInfo(int32_t) override {}
  void SetTrackStatus(int32_t, const std::string&) override {}
  std::string AudioStatus() const override { return {}; }
  std::string VideoStatus() const override { return {}; }
  void SetSsrcs(const std::vector<uint32_t>&, const std::vector<uint32_t>&) override {}
  std::vector<uint32_t> AudioSsrcs() const override { return {}; }
  std::vector<uint32_t> VideoSsrcs() const override { return {}; }
  SubscribableMediaOptions Capabilities() const override { return capabilities; }
  void SetCapabilities(const SubscribableMediaOptions& o) override { capabilities = o; }
  PublishedMediaSettings Settings() const override { return {}; }
  void SetSettings(const PublishedMediaSettings&) override {}
  bool HasAudio() const override { return audio_; }
  bool HasVideo() const override { return video_; }
  // Ignored: whether the stream has audio or video is decided by the constructor arguments.
  void SetHasAudio(bool) override {}
  void SetHasVideo(bool) override {}
  void TriggerOnStreamUpdated() override {}
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return media_;
  }
  void AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) override {
    // Attaching may happen on another thread than the test's reads, so media_ and the counter
    // change together under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    media_ = std::move(media_stream);
    // Counts each call, a null stream included, so a test can tell a repeated attachment from a
    // single one.
    ++attached_;
  }
  int attached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
  }

  SubscribableMediaOptions capabilities;

 private:
  const std::string id_;
  const bool audio_, video_;
  const int32_t video_kind_;
  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_;
  int attached_ = 0;
};

// ---- Statistics ------------------------------------------------------------------------

// The connection steps recorded for `stream_id`, in the order recorded (SDK
// thread).
inline std::vector<std::string> RecordedSteps(ConferenceStatistics* statistics, const std::string& stream_id) {
  std::vector<std::string> steps;
  auto channel = statistics ? statistics->FindChannel(stream_id) : nullptr;
  // Null statistics or an unknown stream id give an empty list, not a failure.
  if (!channel) return steps;
  // A copy, because the heap's storage order is not the time order and sorting in place would
  // disturb the statistics.
  std::vector<vela::media::StatsEvent> events = channel->events.heap();
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    // Orders by time_ms first and uses create_time for events of the same millisecond. std::sort
    // does not promise an order for events equal in both.
    return std::tie(a.time_ms, a.create_time) < std::tie(b.time_ms, b.create_time);
  });
  for (const auto& event : events) {
    // Other events are left out, so a test can compare the list with the exact sequence of
    // connection steps.
    if (event.event == "send_offer" || event.event == "recv_answer" || event.event == "ready") {
      steps.push_back(event.event);
    }
  }
  return steps;
}

// ---- Fixture ----------------------------------------------------------------------------

// Unified plan, one bundled transport.
inline zuv::base::PeerConnectionChannelConfiguration TestConfiguration() {
  zuv::base::PeerConnectionChannelConfiguration configuration;
  configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  configuration.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  configuration.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  return configuration;
}

// One factory for the suite, the SDK thread per case, channels made and
// released on the SDK thread.
class ConferenceChannelTest : public ::testing::Test {
 protected:
  // Built once and shared by the cases of a suite, then released when the suite ends; a case must
  // not leave it in a changed state.
  static void SetUpTestSuite() { factory_ = zuv::base::pc_test::MakeFactory(nullptr, 440); }
  static void TearDownTestSuite() { zuv::base::pc_test::ReleaseSuiteFactory(factory_); }
  void SetUp() override {
    // ASSERT stops the case here when the factory could not be made, before code that uses it.
    ASSERT_TRUE(factory_);
    OnSdk([&] { statistics_ = ConferenceStatistics::Create(std::make_shared<vela::media::MvxConfig>()); });
  }
  void TearDown() override {
    OnSdk([&] {
      // Channels go before the statistics they were created with, and on the SDK thread.
      channels_.clear();
      answerers_.clear();
      statistics_.reset();
    });
    // A channel the case released off the SDK thread posted its teardown
    // there: it runs before the SDK thread's Uninit, which would drop it.
    zuv::base::pc_test::FlushChannelTeardowns(factory_);
    // Stopped last, after the channels and answerers that may still take frames from them have
    // been released.
    for (auto& source : sources_) source->Stop();
  }

  // Static, so that MakeChannel can use it as a default argument.
  static zuv::base::PeerConnectionChannelConfiguration Configuration() { return TestConfiguration(); }

  // A channel on `signaling` (the fixture's own by default), kept until the
  // case ends. Short watchdogs unless given.
  std::shared_ptr<ConferencePeerConnectionChannel> MakeChannel(
      zuv::base::PeerConnectionChannelConfiguration configuration = Configuration(),
      std::shared_ptr<vela::media::MvxConfig> config = nullptr,
      ConferencePeerConnectionChannel::Timing timing = {38000, 38000}) {
    if (!config) config = std::make_shared<vela::media::MvxConfig>();
    auto holder = std::make_shared<zuv::base::MvxConfigHolder>(config);
    return OnSdk([&] {
      // Takes signaling_ as it is at this moment; replacing it later does not move an existing
      // channel to the new recorder.
      auto channel = ConferencePeerConnectionChannel::Create(configuration, statistics_, signaling_, factory_, holder);
      if (channel) {
        // Set in the same SDK task as the creation, so no operation can start with other watchdog
        // times.
        channel->SetTimingForTesting(timing);
        // This reference keeps the channel alive after the case has dropped its own, so a case
        // about destruction has to clear the list. A failed creation is returned as null and not
        // stored.
        channels_.push_back(channel);
      }
      return channel;
    });
  }

  // A local stream with an audio track and / or a video track of the counter
  // pattern.
  std::shared_ptr<TestLocalStream> MakeLocalStream(const std::string& id,
                                                   bool audio = true,
                                                   bool video = true,
                                                   int32_t video_kind = 1) {
    // Shared by the cases in the process, so media and track labels stay unique even when one
    // factory serves many streams.
    static std::atomic<int> serial{0};
    const std::string label = "media-" + std::to_string(++serial);
    auto media = factory_->CreateLocalMediaStream(label);
    if (audio) media->AddTrack(factory_->CreateLocalAudioTrack(label + "-audio", false));
    if (video) {
      auto source = vela::media::SyntheticVideoSource::Create(320, 240, 30);
      // Kept so that TearDown can stop it; the started source runs on after the test stream is
      // gone.
      sources_.push_back(source);
      media->AddTrack(factory_->CreateLocalVideoTrack(label + "-video", source.get()));
      source->Start();
    }
    // The id given by the caller and the media label differ. Statistics are looked up by the media
    // stream's id, so tests need media->id() there.
    return std::make_shared<TestLocalStream>(id, media, video_kind);
  }

  // The answer of a plain peer connection to `offer` (test thread); with
  // `send`, the answering side sends that stream's tracks.
  std::string Answer(const std::string& offer, rtc::scoped_refptr<webrtc::MediaStreamInterface> send = nullptr) {
    // Held by shared_ptr, because the callbacks may still run after the wait below has given up
    // and this function has returned.
    struct Result {
      std::mutex mutex;
      std::string text;
      std::string error;
      bool done = false;
    };
    auto result = std::make_shared<Result>();
    // The common end of the success path and the error paths. An empty error means the text is a
    // usable answer.
    auto finish = [result](std::string text, std::string error) {
      std::lock_guard<std::mutex> lock(result->mutex);
      result->text = std::move(text);
      result->error = std::move(error);
      result->done = true;
    };
    OnSdk([&] {
      auto answerer = zuv::base::pc_test::TestChannel::Create(Configuration(), factory_);
      // Keeps the answerer alive for its asynchronous steps, which hold it weakly, and afterwards
      // until TearDown.
      answerers_.push_back(answerer);
      // Tracks added before the offer is applied take its m-lines.
      if (send) answerer->AddStream(send);
      // on_created is stored in the answerer itself, so a strong pointer inside it would form a
      // cycle and the answerer would not be freed.
      std::weak_ptr<zuv::base::pc_test::TestChannel> weak = answerer;
      // Third step of the chain: the remote offer is applied, CreateAnswer runs, this receives the
      // answer, and finish is called once the answer is set as the local description.
      answerer->on_created = [weak, finish](webrtc::SessionDescriptionInterface* description) {
        auto self = weak.lock();
        if (!self) return;
        std::string text;
        // The text is taken before the description is handed on, and reported after it has been
        // applied.
        description->ToString(&text);
        self->SetLocalDescription(self->MakeSetSdpObserver(
                                      self, [finish, text] { finish(text, ""); },
                                      [finish](const std::string& e) { finish("", "local: " + e); }),
                                  description);
      };
      auto parsed = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer);
      // Offer text that does not parse ends the chain at once, so the wait below does not run into
      // its timeout.
      if (!parsed) return finish("", "offer does not parse");
      answerer->SetRemoteDescription(
          answerer->MakeSetSdpObserver(
              answerer, [weak] {
                if (auto self = weak.lock()) self->CreateAnswer(self->MakeCreateSdpObserver(self));
              },
              [finish](const std::string& e) { finish("", "remote: " + e); }),
          parsed.get());
    });
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(result->mutex);
      return result->done;
    }));
    std::lock_guard<std::mutex> lock(result->mutex);
    // A failed step shows its name and reason here, such as "remote: ..." for a rejected offer,
    // and the function returns an empty text.
    EXPECT_EQ(result->error, "");
    return result->text;
  }

  // The description text the statistics channel of `stream_id` was started
  // with ("<none>" without one).
  std::string StatsDescription(const std::string& stream_id) {
    // Looked up on the SDK thread, where the statistics are created and released.
    return OnSdk([&] {
      auto channel = statistics_ ? statistics_->FindChannel(stream_id) : nullptr;
      return channel ? channel->options : std::string("<none>");
    });
  }
  // The connection steps recorded for `stream_id`, in the order recorded.
  std::vector<std::string> StatsSteps(const std::string& stream_id) {
    return OnSdk([&] { return RecordedSteps(statistics_.get(), stream_id); });
  }

  // The answer object of a per-session "soac" notification.
  static sio::message::ptr AnswerMessage(const std::string& sdp) {
    // The text is not checked, so the same helper also builds unusable answers such as "broken".
    auto message = sio::object_message::create();
    message->get_map()["type"] = sio::string_message::create("answer");
    message->get_map()["sdp"] = sio::string_message::create(sdp);
    return message;
  }

  // Publish of `stream` accepted under `session_id`, its offer answered
  // (test thread). Returns the offer text.
  std::string PublishAndAnswer(const std::shared_ptr<ConferencePeerConnectionChannel>& channel,
                               const std::shared_ptr<TestLocalStream>& stream,
                               Outcome& outcome,
                               const std::string& session_id = "pub-1") {
    // The counts taken first make the helper work again on the same recorder. After one earlier
    // publish it waits for 2 and accepts index 1, the new request.
    const size_t publishes = signaling_->count("publish");
    const size_t offers = signaling_->count("soac");
    OnSdk([&] { channel->Publish(stream, outcome.session_success(), outcome.failure()); });
    EXPECT_TRUE(signaling_->WaitFor("publish", publishes + 1));
    signaling_->Accept("publish", session_id, publishes);
    EXPECT_TRUE(signaling_->WaitFor("soac", offers + 1));
    const std::string offer = signaling_->LastOfferSdp();
    // Stops after the answer: the ready and success messages are left to the caller, who decides
    // how the publish ends.
    channel->OnSignalingMessage(AnswerMessage(Answer(offer)));
    return offer;
  }

  static inline std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory_;
  // Declared before the other instance members and therefore destroyed after them, so the SDK
  // thread is still running while they are released.
  zuv::base::pc_test::SdkThreadRunning sdk_;
  // A case may replace it to start from empty counts; channels made earlier keep the recorder they
  // were given.
  std::shared_ptr<RecordingSignalingChannel> signaling_ = std::make_shared<RecordingSignalingChannel>();
  std::shared_ptr<ConferenceStatistics> statistics_;
  std::vector<std::shared_ptr<ConferencePeerConnectionChannel>> channels_;
  std::vector<std::shared_ptr<zuv::base::pc_test::TestChannel>> answerers_;
  std::vector<rtc::scoped_refptr<vela::media::SyntheticVideoSource>> sources_;
};

}  // namespace zuv::conference::pc_test
