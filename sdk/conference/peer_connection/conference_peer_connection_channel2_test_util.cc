// The out-of-line parts of the one-connection channel's test support,
// compiled once for every test of the channel.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"

#include <algorithm>

namespace zuv::conference::onepc_test {

std::vector<OnePcRequest> OnePcSignalingChannel::requests(const std::string& event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<OnePcRequest> out;
  for (const auto& r : requests_) {
    if (r.event == event) out.push_back(r);
  }
  return out;
}

bool OnePcSignalingChannel::WaitFor(const std::string& event, size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t c = 0;
    for (const auto& r : requests_) c += r.event == event ? 1 : 0;
    return c >= n;
  });
}

OnePcRequest OnePcSignalingChannel::Get(const std::string& event, size_t index) const {
  auto list = requests(event);
  EXPECT_LT(index, list.size()) << event;
  return index < list.size() ? list[index] : OnePcRequest{};
}

void OnePcSignalingChannel::Answer(const std::string& event, sio::message::ptr answer, size_t index) {
  auto request = Get(event, index);
  OnSdk([&] {
    if (request.on_answer) request.on_answer(answer);
  });
}

void OnePcSignalingChannel::Refuse(const std::string& event, int32_t code, const std::string& text, size_t index) {
  auto request = Get(event, index);
  OnSdk([&] {
    if (request.on_failure) {
      request.on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
    }
  });
}

std::vector<std::string> OnePcSignalingChannel::allocated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocated_;
}

void OnePcSignalingChannel::SendCreatePCMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
  Add("create-peer-connection", m, std::move(ok), std::move(fail));
}

void OnePcSignalingChannel::SendBatchPublishMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
  Add("batch-publish", m, std::move(ok), std::move(fail));
}

void OnePcSignalingChannel::SendCollateMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
  Add("collate", m, std::move(ok), std::move(fail));
}

void OnePcSignalingChannel::AllocateStreamSession(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  allocated_.push_back(session_id);
}

void OnePcSignalingChannel::Add(const char* event, sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back({event, std::move(m), std::move(ok), std::move(fail)});
  changed_.notify_all();
}

TracksPublishedCallback BatchOutcome::streams() {
  return [state = state_](TrackSessionMap a, TrackSessionMap v) {
    state->Add({true, std::move(a), std::move(v), false, 0, "", zuv::base::SdkThread::IsCurrent()});
  };
}

TrackPublishedCallback BatchOutcome::tracks() {
  return [state = state_](TrackSessionMap a, TrackSessionMap v, bool grouped) {
    state->Add({true, std::move(a), std::move(v), grouped, 0, "", zuv::base::SdkThread::IsCurrent()});
  };
}

FailureCallback BatchOutcome::failure() {
  return [state = state_](ExceptionPtr e) {
    state->Add({false, {}, {}, false, e ? static_cast<int32_t>(e->Type()) : -1, e ? e->Message() : "<null>",
                zuv::base::SdkThread::IsCurrent()});
  };
}

std::vector<BatchOutcome::Entry> BatchOutcome::entries() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->entries;
}

std::vector<BatchOutcome::Entry> BatchOutcome::Settle(size_t n, int settle_ms, int timeout_ms) const {
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state_->entries.size() >= n; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  return entries();
}

void BatchOutcome::State::Add(Entry e) {
  std::lock_guard<std::mutex> lock(mutex);
  entries.push_back(std::move(e));
  changed.notify_all();
}

sio::message::ptr PublishAck(const std::vector<AckEntry>& entries) {
  auto ack = sio::object_message::create();
  ack->get_map()["globalStatus"] = sio::string_message::create("ok");
  auto list = sio::array_message::create();
  for (const AckEntry& e : entries) {
    auto entry = sio::object_message::create();
    entry->get_map()["id"] = sio::string_message::create(e.session_id);
    entry->get_map()["msg"] = sio::string_message::create(e.msg);
    entry->get_map()["code"] = sio::int_message::create(e.code);
    auto origin = sio::object_message::create();
    origin->get_map()["type"] = sio::string_message::create(e.type);
    origin->get_map()["id"] = sio::string_message::create(e.track_id);
    entry->get_map()["origin"] = origin;
    list->get_vector().push_back(entry);
  }
  ack->get_map()["detailStatus"] = list;
  return ack;
}

void OnePcChannelTest::SetUpTestSuite() { factory_ = zuv::base::pc_test::MakeFactory(nullptr, 440); }

void OnePcChannelTest::TearDownTestSuite() { zuv::base::pc_test::ReleaseSuiteFactory(factory_); }

void OnePcChannelTest::SetUp() {
  ASSERT_TRUE(factory_);
  OnSdk([&] { statistics_ = ConferenceStatistics::Create(std::make_shared<vela::media::MvxConfig>()); });
}

void OnePcChannelTest::TearDown() {
  OnSdk([&] {
    channels_.clear();
    answerers_.clear();
    statistics_.reset();
  });
  // A channel whose connection was still gathering may have been ended by
  // the signalling thread's callback (which held it) after the case let it
  // go; the SDK thread's Uninit must not meet that callback's post.
  zuv::base::pc_test::FlushChannelTeardowns(factory_);
  for (auto& source : sources_) source->Stop();
}

zuv::base::PeerConnectionChannelConfiguration OnePcChannelTest::Configuration() {
  zuv::base::PeerConnectionChannelConfiguration configuration;
  configuration.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  configuration.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  return configuration;
}

std::shared_ptr<OnePcChannelTest::Channel> OnePcChannelTest::MakeChannel(std::shared_ptr<vela::media::MvxConfig> config,
                                                                         Channel::Timing timing) {
  if (!config) config = std::make_shared<vela::media::MvxConfig>();
  auto holder = std::make_shared<zuv::base::MvxConfigHolder>(config);
  return OnSdk([&] {
    auto channel = Channel::Create(Configuration(), statistics_, signaling_, factory_, holder);
    if (channel) {
      channel->SetTimingForTesting(timing);
      channels_.push_back(channel);
    }
    return channel;
  });
}

void OnePcChannelTest::Forget(const std::shared_ptr<Channel>& channel) {
  OnSdk([&] { channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end()); });
}

bool OnePcChannelTest::OutlivesAReleaseDuringItsCall(std::shared_ptr<Channel>& channel,
                                                     const std::function<void(Channel&)>& call) {
  Forget(channel);
  return zuv::base::pc_test::OutlivesAReleaseDuringItsCall(factory_->signaling_thread(), channel, call);
}

std::shared_ptr<pc_test::TestLocalStream> OnePcChannelTest::MakeLocalStream(const std::string& id,
                                                                            bool audio,
                                                                            bool video,
                                                                            int32_t video_kind) {
  static std::atomic<int> serial{0};
  const std::string label = "media-" + std::to_string(++serial);
  auto media = factory_->CreateLocalMediaStream(label);
  if (audio) media->AddTrack(factory_->CreateLocalAudioTrack(label + "-audio", false));
  if (video) {
    auto source = vela::media::SyntheticVideoSource::Create(160, 120, 15);
    sources_.push_back(source);
    media->AddTrack(factory_->CreateLocalVideoTrack(label + "-video", source.get()));
    source->Start();
  }
  return std::make_shared<pc_test::TestLocalStream>(id, media, video_kind);
}

std::string OnePcChannelTest::PlanBAnswer(const std::string& offer) {
  struct Result {
    std::mutex mutex;
    std::string error;
    bool done = false;
    bool gathered = false;
  };
  auto result = std::make_shared<Result>();
  auto finish = [result](std::string error) {
    std::lock_guard<std::mutex> lock(result->mutex);
    result->error = std::move(error);
    result->done = true;
  };
  std::shared_ptr<zuv::base::pc_test::TestChannel> answerer;
  OnSdk([&] {
    auto configuration = Configuration();
    configuration.plan_b = true;
    answerer = zuv::base::pc_test::TestChannel::Create(configuration, factory_);
    answerers_.push_back(answerer);
    std::weak_ptr<zuv::base::pc_test::TestChannel> weak = answerer;
    answerer->on_candidate = [result](const std::string&, int, const std::string&) {
      std::lock_guard<std::mutex> lock(result->mutex);
      result->gathered = true;
    };
    answerer->on_created = [weak, finish](webrtc::SessionDescriptionInterface* description) {
      auto self = weak.lock();
      if (!self) return;
      self->SetLocalDescription(self->MakeSetSdpObserver(
                                    self, [finish] { finish(""); },
                                    [finish](const std::string& e) { finish("local: " + e); }),
                                description);
    };
    auto parsed = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer);
    if (!parsed) return finish("offer does not parse");
    answerer->SetRemoteDescription(
        answerer->MakeSetSdpObserver(
            answerer,
            [weak] {
              if (auto self = weak.lock()) self->CreateAnswer(self->MakeCreateSdpObserver(self));
            },
            [finish](const std::string& e) { finish("remote: " + e); }),
        parsed.get());
  });
  // As a media server's, the answer carries the answerer's candidates: the
  // channel sends its offer before its own are gathered, and nobody relays
  // what either side trickles, so without them neither side would check.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(result->mutex);
    return result->done && (result->gathered || !result->error.empty());
  }));
  {
    std::lock_guard<std::mutex> lock(result->mutex);
    EXPECT_EQ(result->error, "");
    if (!result->error.empty()) return "";
  }
  std::string text;
  EXPECT_TRUE(OnSdk([&] { return answerer->GetLocalDescriptionString(text); }));
  return text;
}

sio::message::ptr OnePcChannelTest::CreateAck(const std::string& connection_id, const std::string& answer) {
  auto ack = sio::object_message::create();
  ack->get_map()["connectionId"] = sio::string_message::create(connection_id);
  ack->get_map()["sdpAnswer"] = sio::string_message::create(answer);
  return ack;
}

std::string OnePcChannelTest::StartNegotiation(const std::shared_ptr<Channel>& channel, pc_test::Outcome& outcome,
                                               bool downlink, size_t index) {
  OnSdk([&] { channel->InitPeerConnection(downlink, outcome.success(), outcome.failure()); });
  EXPECT_TRUE(signaling_->WaitFor("create-peer-connection", index + 1));
  return StringAt(signaling_->Get("create-peer-connection", index).message, "sdpOffer");
}

void OnePcChannelTest::Negotiate(const std::shared_ptr<Channel>& channel, bool downlink) {
  pc_test::Outcome outcome;
  const size_t index = signaling_->count("create-peer-connection");
  const std::string offer = StartNegotiation(channel, outcome, downlink, index);
  signaling_->Answer("create-peer-connection", CreateAck(channel->GetConnectionId(), PlanBAnswer(offer)), index);
  channel->OnReadyMessage();
  auto entry = outcome.Only(50);
  EXPECT_TRUE(entry.success) << entry.code << " " << entry.message;
}

std::string OnePcChannelTest::LocalSdp(const std::shared_ptr<Channel>& channel) {
  return OnSdk([&] {
    std::string sdp;
    channel->GetLocalDescriptionString(sdp);
    return sdp;
  });
}

}  // namespace zuv::conference::onepc_test
