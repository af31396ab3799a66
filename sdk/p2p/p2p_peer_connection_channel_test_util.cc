/*
 * Runs a caller and a callee channel against each other in one process and records what they
 * report. ChannelPair creates both on the SDK thread and wires their LoopDialogs, so that an
 * offer, answer, acknowledgement or candidate sent by one side becomes a call on the other.
 * Outcome, RecordingObserver and ItemRecorder store results under a mutex and wake waiters, so a
 * test thread can wait for work done elsewhere. Create comes before MakeCall or Connect, and Stop
 * takes the wiring down again.
 */
#include "sdk/p2p/p2p_peer_connection_channel_test_util.h"

#include <algorithm>
#include <chrono>

#include <json/reader.h>
#include <json/value.h>

#include "api/jsep.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::p2p::channel_test {

using zuv::base::SdkThread;
using zuv::base::pc_test::OnSdk;

// ---- Outcome ------------------------------------------------------------------------

void Outcome::Set(bool success, int32_t code, std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first answer decides the result; later ones only raise the count. A test can thus see that
  // a callback ran twice without losing what it said first.
  if (count_++ == 0) {
    success_ = success;
    // The code stays unset on success, so code() tells "no failure" from a failure with code zero.
    if (!success) code_ = code;
    message_ = std::move(message);
  }
  changed_.notify_all();
}

// The callback holds the Outcome itself, so it may fire after the test has dropped its own
// pointer. This needs an Outcome owned by a shared_ptr; shared_from_this throws otherwise.
P2pPeerConnectionChannel::SuccessCallback Outcome::Success() {
  return [self = shared_from_this()] { self->Set(true, 0, {}); };
}

P2pPeerConnectionChannel::FailureCallback Outcome::Failure() {
  return [self = shared_from_this()](int32_t code, const std::string& message) { self->Set(false, code, message); };
}

P2pPeerConnectionChannel::RecordSuccessCallback Outcome::RecordSuccess() {
  // The record text is stored in the message field, which text() reads back.
  return [self = shared_from_this()](const std::string& text) { self->Set(true, 0, text); };
}

// True means an answer came, good or bad; callers check succeeded() as well. An answer given
// before the wait counts, because the predicate is tested first.
bool Outcome::Wait(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return count_ > 0; });
}

int Outcome::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

// False both before any answer and after a failure, so it says something definite only after Wait
// has returned true.
bool Outcome::succeeded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_ > 0 && success_;
}

std::optional<int32_t> Outcome::code() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return code_;
}

std::string Outcome::message() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return message_;
}

std::string Outcome::text() const {
  return message();
}

// ---- LoopDialogs ----------------------------------------------------------------------

void LoopDialogs::FailNext(const std::string& op, int32_t code, std::string message) {
  // Failures are queued by operation name. Each is used by one request of that name, in the order
  // they were added; requests of other names pass it by.
  failures_.push_back({op, {code, std::move(message)}});
}

std::vector<DialogRequest> LoopDialogs::requests(const std::string& op) const {
  std::vector<DialogRequest> result;
  for (const auto& request : requests_) {
    if (request.op == op) result.push_back(request);
  }
  return result;
}

// The common path of the dialog operations: record the request, then answer it in a later SDK
// task, as a real signalling round trip would. The `then` step, which passes the message to the
// other side, runs only on success.
void LoopDialogs::Answer(DialogRequest request,
                         SuccessCallback on_success,
                         FailureCallback on_failure,
                         std::function<void()> then) {
  std::optional<std::pair<int32_t, std::string>> failure;
  auto it = std::find_if(failures_.begin(), failures_.end(),
                         [&](const auto& entry) { return entry.first == request.op; });
  if (it != failures_.end()) {
    // Copied before the erase, which destroys the entry the iterator points to.
    failure = it->second;
    failures_.erase(it);
  }
  // Recorded at once and not when answered, so a test sees the request even if its answer never
  // comes. The failure lookup above still needs the name, so the move has to come after it.
  requests_.push_back(std::move(request));
  // `then` reaches this object's hand-offs: it runs only while the pair
  // still holds it.
  SdkThread::Post(RTC_FROM_HERE, [alive = weak_from_this(), failure, on_success = std::move(on_success),
                                  on_failure = std::move(on_failure), then = std::move(then)] {
    const std::shared_ptr<LoopDialogs> self = alive.lock();
    // With the dialogs gone, neither callback runs and the request stays unanswered.
    if (!self) return;
    if (failure) {
      if (on_failure) on_failure(failure->first, failure->second);
      return;
    }
    // The sender learns of its success before the peer gets the message, so its state has moved on
    // by the time the peer's reaction comes back.
    if (on_success) on_success();
    if (then) then();
  });
}

void LoopDialogs::MakeCall(const std::string&,
                           const Party&,
                           const std::string&,
                           const std::string&,
                           const std::string& sdp,
                           const std::string&,
                           const MuteFlags& mute,
                           SuccessCallback on_success,
                           FailureCallback on_failure) {
  // Capturing this is enough, because Answer locks a shared pointer to the object around the call.
  // The hook is read when the task runs, so one that Stop has set to null is skipped.
  Answer({"MakeCall", sdp, mute}, std::move(on_success), std::move(on_failure), [this, sdp, mute] {
    if (on_offer) on_offer(sdp, mute);
  });
}

void LoopDialogs::AcceptCall(const std::string&,
                             const std::string& sdp,
                             const MuteFlags& mute,
                             SuccessCallback on_success,
                             FailureCallback on_failure) {
  Answer({"AcceptCall", sdp, mute}, std::move(on_success), std::move(on_failure), [this, sdp, mute] {
    if (on_answer) on_answer(sdp, mute);
  });
}

void LoopDialogs::ConfirmCall(const std::string&, SuccessCallback on_success, FailureCallback on_failure) {
  // Records the request and answers nothing: neither callback runs and the callee isn't told. This
  // holds the call in the state before the acknowledgement for as long as a test wants.
  if (hold_ack) {
    requests_.push_back({"ConfirmCall"});
    return;
  }
  Answer({"ConfirmCall"}, std::move(on_success), std::move(on_failure), [this] {
    if (on_ack) on_ack();
  });
}

void LoopDialogs::UpdateSession(const std::string&,
                                uint8_t action,
                                const std::string& payload,
                                SuccessCallback on_success,
                                FailureCallback on_failure) {
  // Built by field because the action and payload have to be in the record too; they are copied
  // again for the hand-off to the peer.
  DialogRequest request{"UpdateSession"};
  request.action = action;
  request.payload = payload;
  Answer(std::move(request), std::move(on_success), std::move(on_failure), [this, action, payload] {
    if (on_update) on_update(action, payload);
  });
}

void LoopDialogs::UpdateSessionStatus(const std::string&,
                                      const MuteFlags& mute,
                                      SuccessCallback on_success,
                                      FailureCallback on_failure) {
  // No hand-off: the sender gets its answer, but the new flags aren't carried to the other
  // channel. A test reads them from the recorded request.
  Answer({"UpdateSessionStatus", "", mute}, std::move(on_success), std::move(on_failure), nullptr);
}

// ---- RecordingObserver ------------------------------------------------------------------

void RecordingObserver::Record(const std::string& name, const std::string& call_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The two vectors grow together, so the same index gives an event and its call id.
  events_.push_back(name);
  call_ids_.push_back(call_id);
  changed_.notify_all();
}

// Records the first-packet kinds a stream tells its observers (on the
// application-observer queue).
class RecordingObserver::FirstPacketWatch : public zuv::base::StreamObserver {
 public:
  void OnFirstPacketReceived(int32_t kind) override {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.push_back(kind);
  }
  // Returns a copy, so the caller can look through it while packets are still being reported.
  std::vector<int32_t> kinds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kinds_;
  }

 private:
  // Separate from the observer's mutex: the stream may report here while a test is reading the
  // recorded events.
  mutable std::mutex mutex_;
  std::vector<int32_t> kinds_;
};

void RecordingObserver::OnRemoteStreamPrepared(const std::string& call_id,
                                               std::shared_ptr<zuv::base::RemoteStream> stream) {
  // On the SDK thread, in the channel's task: the first packet, reported by
  // a later task, cannot come before the watch.
  auto watch = std::make_shared<FirstPacketWatch>();
  // Has to come before the move below, after which the parameter is empty.
  if (stream) stream->AddObserver(watch);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_stream_ = std::move(stream);
    stream_watch_ = std::move(watch);
  }
  // Outside the block above, because Record locks the same mutex and std::mutex can't be taken
  // twice. Coming last, it also means that a test woken by this event finds the remote stream
  // already stored.
  Record("OnRemoteStreamPrepared", call_id);
}

void RecordingObserver::OnIceConnectionDtlsHandShakeSuccess(const std::string& call_id) {
  Record("OnIceConnectionDtlsHandShakeSuccess", call_id);
}

void RecordingObserver::OnIceConnectionDtlsHandShakeError(const std::string& call_id) {
  Record("OnIceConnectionDtlsHandShakeError", call_id);
}

void RecordingObserver::OnIceConnectionDtlsHandShakeStarted(const std::string& call_id) {
  Record("OnIceConnectionDtlsHandShakeStarted", call_id);
}

void RecordingObserver::OnAllocate(const std::string& call_id) {
  Record("OnAllocate", call_id);
}

void RecordingObserver::OnLocalStreamReady(const std::string& call_id) {
  Record("OnLocalStreamReady", call_id);
}

void RecordingObserver::OnDataChannelReady(const std::string& call_id) {
  Record("OnDataChannelReady", call_id);
}

void RecordingObserver::OnDataChannelRecvData(const std::string& call_id, std::unique_ptr<webrtc::DataBuffer> buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Message message;
    // A null buffer still adds a message, an empty one, so the number of messages matches the
    // number of callbacks.
    if (buffer) {
      message.data.assign(buffer->data.cdata<char>(), buffer->data.size());
      message.binary = buffer->binary;
    }
    messages_.push_back(std::move(message));
  }
  // Follows the store for the same reason as with the remote stream: whoever waits for the event
  // by name can then read the message.
  Record("OnDataChannelRecvData", call_id);
}

std::vector<std::string> RecordingObserver::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

int RecordingObserver::Count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count(events_.begin(), events_.end(), name));
}

// Waits for at least count events of that name, counted from the start. To wait for one more, pass
// the present count plus one.
bool RecordingObserver::WaitFor(const std::string& name, int count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return std::count(events_.begin(), events_.end(), name) >= count;
  });
}

std::vector<RecordingObserver::Message> RecordingObserver::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Counts the messages of the whole run, earlier ones included.
bool RecordingObserver::WaitForMessages(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return messages_.size() >= count; });
}

std::shared_ptr<zuv::base::RemoteStream> RecordingObserver::remote_stream() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remote_stream_;
}

// The watch pointer is copied under this mutex and asked after its release, so the two mutexes are
// never held together here. Before a remote stream has come the list is empty.
std::vector<int32_t> RecordingObserver::first_packet_kinds() const {
  std::shared_ptr<FirstPacketWatch> watch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watch = stream_watch_;
  }
  return watch ? watch->kinds() : std::vector<int32_t>();
}

// True as well when nothing was recorded, so it says something only next to a check that events
// came.
bool RecordingObserver::AllFor(const std::string& call_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::all_of(call_ids_.begin(), call_ids_.end(), [&](const std::string& id) { return id == call_id; });
}

// ---- ItemRecorder -----------------------------------------------------------------------

void ItemRecorder::OnMvxEvent(const vela::media::StatsItem& item) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(item);
  changed_.notify_all();
}

std::vector<vela::media::StatsItem> ItemRecorder::items() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_;
}

// Looks through all items so far, so an event reported before the call ends the wait at once.
bool ItemRecorder::WaitForCode(int32_t code, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return std::any_of(items_.begin(), items_.end(), [&](const auto& item) { return item.code == code; });
  });
}

// ---- Helpers ----------------------------------------------------------------------------

rtc::scoped_refptr<webrtc::MediaStreamInterface> MakeMediaStream(
    zuv::base::PeerConnectionDependencyFactory& factory,
    const std::string& label,
    bool audio,
    bool video,
    rtc::scoped_refptr<vela::media::SyntheticVideoSource>* source) {
  auto stream = factory.CreateLocalMediaStream(label);
  if (audio) stream->AddTrack(factory.CreateLocalAudioTrack(label + "-audio", false));
  if (video) {
    // A generated picture replaces a camera, so video flows on machines that have none.
    auto pattern = vela::media::SyntheticVideoSource::Create(320, 240, 15);
    // Started here but not stopped here: a caller that wants to end it must pass source and call
    // Stop on it, as ChannelPair does.
    pattern->Start();
    stream->AddTrack(factory.CreateLocalVideoTrack(label + "-video", pattern.get()));
    if (source) *source = pattern;
  }
  return stream;
}

// Returns null when the text can't be parsed. The parse error is dropped, so callers test the
// pointer.
std::unique_ptr<webrtc::SessionDescriptionInterface> ParseSdp(webrtc::SdpType type, const std::string& sdp) {
  webrtc::SdpParseError error;
  return webrtc::CreateSessionDescription(type, sdp, &error);
}

std::shared_ptr<zuv::base::MvxConfigHolder> MakeConfig(const std::string& json) {
  auto config = vela::media::CreateNewMvxConfig();
  // With an empty text the configuration keeps its defaults and no update is made.
  if (!json.empty()) config->UpdateConfig(json);
  return std::make_shared<zuv::base::MvxConfigHolder>(std::move(config));
}

std::vector<std::string> Milestones(const P2pStatistics& statistics, const std::string& call_id,
                                    const std::string& phase) {
  std::vector<std::string> result;
  const P2pStatsChannel* channel = statistics.FindChannel(call_id);
  if (!channel) return result;
  // PopFront consumes the list, so a copy is emptied and the statistics keep their events for
  // later calls.
  vela::media::StatsEventList copy = channel->event_queue;
  while (!copy.empty()) {
    vela::media::StatsEvent event = copy.PopFront();
    // Keeps the order of the queue, takes the events of one phase and leaves out "initialize",
    // which isn't a step of the call's progress.
    if (event.module == phase && event.event != "initialize") result.push_back(event.event);
  }
  return result;
}

// Takes the caller's pointer by reference and empties it, so a second call does nothing more to
// the channel. Close and the reset run on the SDK thread, where the channel's other work is done.
void Release(std::shared_ptr<P2pPeerConnectionChannel>& channel) {
  OnSdk([&] {
    if (channel) channel->Close();
    channel.reset();
  });
  // What the channel posted on its way out runs before the case goes on.
  for (int i = 0; i < 3; ++i) OnSdk([] {});
}

// ---- ChannelPair ------------------------------------------------------------------------

ChannelPair::ChannelPair(std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> caller_factory,
                         std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> callee_factory,
                         PairOptions pair_options)
    : options(std::move(pair_options)),
      caller_factory_(std::move(caller_factory)),
      callee_factory_(std::move(callee_factory)) {}

// Covers tests that leave early. Stop may already have run: empty pointers are skipped and hooks
// that are null are set to null again.
ChannelPair::~ChannelPair() {
  Stop();
}

// Builds the pair without starting a call: configurations, registries, streams, channels,
// settings, then the wiring. False means that a channel or the statistics couldn't be made; what
// exists by then is left to Stop.
bool ChannelPair::Create() {
  caller_config = MakeConfig(options.caller_config_json);
  callee_config = MakeConfig(options.callee_config_json);
  auto caller_registry_impl = std::make_shared<vela::media::WebrtcStatistics>();
  auto callee_registry_impl = std::make_shared<vela::media::WebrtcStatistics>();
  // The registry gets a plain pointer to a member of this pair, so Stop has to take it off again
  // before the member goes.
  caller_registry_impl->SetEventObserver(&caller_items);
  callee_registry_impl->SetEventObserver(&callee_items);
  caller_registry = caller_registry_impl;
  callee_registry = callee_registry_impl;
  return OnSdk([&]() -> bool {
    statistics = P2pStatistics::Create(caller_config);
    caller_stream = std::make_shared<FakeLocalStream>(
        MakeMediaStream(*caller_factory_, "caller", true, options.caller_video, &caller_video_source));
    callee_stream = std::make_shared<FakeLocalStream>(
        MakeMediaStream(*callee_factory_, "callee", true, options.callee_video, &callee_video_source));
    caller = P2pPeerConnectionChannel::Create(options.call_id, P2pPeerConnectionChannel::kRoleCaller,
                                              options.caller_configuration, statistics, caller_dialogs,
                                              caller_factory_, caller_config);
    callee = P2pPeerConnectionChannel::Create(options.call_id, P2pPeerConnectionChannel::kRoleCallee,
                                              options.callee_configuration, statistics, callee_dialogs,
                                              callee_factory_, callee_config);
    // Checked before the settings below, which use both channels without testing them.
    if (!caller || !callee || !statistics) return false;
    // Both sides get the same settings from one loop, so they can't drift apart; what differs is
    // the observer and the registry.
    for (auto& [channel, observer, registry] :
         {std::tuple{caller, caller_observer, caller_registry}, std::tuple{callee, callee_observer, callee_registry}}) {
      channel->EnableWaitRelayCandidate(options.wait_relay);
      channel->EnableVideoCall(options.video_call);
      channel->UpdateMuteStatus(false, false);
      channel->SetCustomerInfo("roomid", options.call_id);
      channel->SetCustomerInfo("info", "p2p");
      channel->EnableDataChannel(options.data_channel);
      channel->SetObserver(observer);
      channel->SetStatisticsRegistry(registry);
    }
    // Runs after the common settings, so a test can override them, and before the wiring, while no
    // message can pass yet.
    if (options.setup_caller) options.setup_caller(*caller);
    if (options.setup_callee) options.setup_callee(*callee);
    Wire();
    return true;
  });
}

// The receiving end of a session update. The payload is JSON; action 0 carries an ICE candidate
// with its mid, line index and text, and other actions are dropped after parsing.
void ChannelPair::Deliver(const std::weak_ptr<P2pPeerConnectionChannel>& to,
                          uint8_t action,
                          const std::string& payload) {
  auto channel = to.lock();
  if (!channel) return;
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &value, &errors)) return;
  if (action == 0) {
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
        value["sdpMid"].asString(), value["sdpMLineIndex"].asInt(), value["candidate"].asString(), &error));
    // A candidate that can't be parsed is left out without failing the test here; the call then
    // has to connect through the others.
    if (candidate) channel->AddRemoteCandidate(std::move(candidate));
  }
}

void ChannelPair::Wire() {
  // The hooks take weak pointers. Shared ones would keep a channel alive after Release has reset
  // the pair's own pointer, for as long as the dialogs keep the hook.
  std::weak_ptr<P2pPeerConnectionChannel> weak_caller = caller;
  std::weak_ptr<P2pPeerConnectionChannel> weak_callee = callee;
  caller_dialogs->on_offer = [this, weak_callee](const std::string& sdp, const MuteFlags& mute) {
    offer_text = sdp;
    offer_mute = mute;
    // Kept as a member because the channel gets a raw pointer to it, and because the accept that
    // follows a prepared answer uses it in a later callback.
    offer = ParseSdp(webrtc::SdpType::kOffer, sdp);
    auto channel = weak_callee.lock();
    if (!channel || !offer) return;
    if (options.callee_mode == CalleeMode::kAcceptCall) {
      channel->AcceptCall(options.call_id, callee_stream, offer.get(), accept->Success(), accept->Failure());
    } else if (options.callee_mode == CalleeMode::kPrepareThenAccept) {
      // Copies of the shared pointers, so the callback reports to the outcomes that were current
      // when the offer came.
      auto prepared = prepare;
      auto accepted = accept;
      channel->PrepareAnswer(
          options.call_id, callee_stream, offer.get(),
          [this, weak_callee, prepared, accepted] {
            // The first call makes the callback and the second runs it. The preparation is
            // recorded as done before the accept is sent off.
            prepared->Success()();
            if (auto callee_channel = weak_callee.lock()) {
              callee_channel->AcceptCall(options.call_id, callee_stream, offer.get(), accepted->Success(),
                                         accepted->Failure());
            }
          },
          prepared->Failure());
    } else if (options.callee_mode == CalleeMode::kPrepareAndAcceptAtOnce) {
      // The accept doesn't wait for the preparation to finish, so the channel has to cope with
      // both being under way. Each has an outcome of its own.
      channel->PrepareAnswer(options.call_id, callee_stream, offer.get(), prepare->Success(), prepare->Failure());
      channel->AcceptCall(options.call_id, callee_stream, offer.get(), accept->Success(), accept->Failure());
    }
  };
  callee_dialogs->on_answer = [this, weak_caller](const std::string& sdp, const MuteFlags& mute) {
    answer_text = sdp;
    answer_mute = mute;
    answer = ParseSdp(webrtc::SdpType::kAnswer, sdp);
    auto channel = weak_caller.lock();
    if (!channel || !answer) return;
    // The ring comes first, as in a real call, where the callee rings before its answer is
    // confirmed.
    channel->OnCalleeRing();
    channel->ConfirmCall(options.call_id, answer.get(), confirm->Success(), confirm->Failure());
  };
  caller_dialogs->on_ack = [weak_callee] {
    if (auto channel = weak_callee.lock()) channel->OnCallerConfirmCall();
  };
  // Updates cross over: what the caller sends is delivered to the callee, and the hook below does
  // the reverse.
  caller_dialogs->on_update = [weak_callee](uint8_t action, const std::string& payload) {
    Deliver(weak_callee, action, payload);
  };
  callee_dialogs->on_update = [weak_caller](uint8_t action, const std::string& payload) {
    Deliver(weak_caller, action, payload);
  };
}

// Starts the call and returns without waiting for its outcome; the later steps follow from the
// hooks. Create must have succeeded, since the caller is used without a check.
void ChannelPair::MakeCall() {
  OnSdk([&] {
    caller->MakeCall(options.call_id, Party{"bob", "test", "", "bob-1", ""}, "biz", caller_stream, "attachment",
                     make_call->Success(), make_call->Failure());
  });
}

// Makes the call and waits through each stage in the order it is reached. The timeout applies to
// each wait by itself, so the whole may take several times as long. It needs a callee mode that
// accepts, otherwise the second wait runs out.
bool ChannelPair::Connect(int timeout_ms) {
  MakeCall();
  if (!make_call->Wait(timeout_ms) || !make_call->succeeded()) return false;
  if (!accept->Wait(timeout_ms) || !accept->succeeded()) return false;
  if (!confirm->Wait(timeout_ms) || !confirm->succeeded()) return false;
  if (!caller_observer->WaitFor("OnIceConnectionDtlsHandShakeSuccess", 1, timeout_ms)) return false;
  if (!callee_observer->WaitFor("OnIceConnectionDtlsHandShakeSuccess", 1, timeout_ms)) return false;
  // Both handshakes can succeed before the callee has the caller's acknowledgement, so the states
  // are polled as well. They are read on the SDK thread, where the channels change them.
  return zuv::base::pc_test::WaitFor(
      [&] {
        return OnSdk([&] {
          return caller->session_state() == P2pPeerConnectionChannel::kSessionConfirmed &&
                 callee->session_state() == P2pPeerConnectionChannel::kSessionConfirmed;
        });
      },
      timeout_ms);
}

// Takes things down in the order of use: channels first, then the statistics they were given, then
// hooks, video sources and registry observers. It works after a failed Create, since what wasn't
// made is skipped.
void ChannelPair::Stop() {
  Release(caller);
  Release(callee);
  OnSdk([&] {
    if (statistics) statistics->Shutdown();
    statistics.reset();
    // The hooks capture this pair, and the dialogs may be held by others for longer. They are
    // cleared on the SDK thread because Answer's tasks read them there.
    caller_dialogs->on_offer = nullptr;
    caller_dialogs->on_update = nullptr;
    caller_dialogs->on_ack = nullptr;
    callee_dialogs->on_answer = nullptr;
    callee_dialogs->on_update = nullptr;
  });
  if (caller_video_source) caller_video_source->Stop();
  if (callee_video_source) callee_video_source->Stop();
  // The member has the interface type, while the observer is set on the concrete class, hence the
  // cast. After this the registry no longer points to the pair's recorder, even if something else
  // still holds the registry.
  if (auto registry = std::dynamic_pointer_cast<vela::media::WebrtcStatistics>(caller_registry)) {
    registry->SetEventObserver(nullptr);
  }
  if (auto registry = std::dynamic_pointer_cast<vela::media::WebrtcStatistics>(callee_registry)) {
    registry->SetEventObserver(nullptr);
  }
}

}  // namespace zuv::p2p::channel_test
