// The out-of-line parts of the stream controls' test support.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_controls_test_util.h"

#include <algorithm>

#include "sdk/base/statistics/conference_statistics.h"

namespace zuv::conference::onepc_test {

std::vector<ControlRequest> ControlSignalingChannel::controls() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return controls_;
}

ControlRequest ControlSignalingChannel::Control(size_t index) const {
  auto list = controls();
  EXPECT_LT(index, list.size());
  return index < list.size() ? list[index] : ControlRequest{};
}

void ControlSignalingChannel::Succeed(size_t index) {
  auto request = Control(index);
  OnSdk([&] {
    if (request.on_success) request.on_success();
  });
}

void ControlSignalingChannel::Fail(size_t index, int32_t code, const std::string& text) {
  auto request = Control(index);
  OnSdk([&] {
    if (request.on_failure) {
      request.on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
    }
  });
}

size_t ControlSignalingChannel::subscribe_count() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return subscribes_.size();
}

void ControlSignalingChannel::AnswerSubscribe(size_t index, sio::message::ptr answer) {
  OnePcRequest request;
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (index < subscribes_.size()) request = subscribes_[index];
  }
  OnSdk([&] {
    if (request.on_answer) request.on_answer(answer);
  });
}

void ControlSignalingChannel::SendBatchSubscribeMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  subscribes_.push_back({"batch-subscribe", std::move(m), std::move(ok), std::move(fail)});
}

void ControlSignalingChannel::SendStreamControlMessage(const std::string& session_id, const std::string& action,
                                                       const std::string& operation, SuccessCallback ok,
                                                       FailureCallback fail, const void* extra) {
  ControlRequest request{"stream-control", session_id, action, operation, extra != nullptr, {}, std::move(ok),
                         std::move(fail)};
  // The plan is the caller's local: copied before the call returns.
  if (extra) request.plan = *static_cast<const zuv::signal::ClientTransactionOptions*>(extra);
  AddControl(std::move(request));
}

void ControlSignalingChannel::SendSubscriptionControlMessage(const std::string& session_id, const std::string& action,
                                                             const std::string& operation, SuccessCallback ok,
                                                             FailureCallback fail) {
  AddControl({"subscription-control", session_id, action, operation, false, {}, std::move(ok), std::move(fail)});
}

void ControlSignalingChannel::SendStreamSettingMessage(const std::string& session_id, const std::string& name,
                                                       const std::string& value, SuccessCallback ok,
                                                       FailureCallback fail) {
  AddControl({"stream-setting", session_id, name, value, false, {}, std::move(ok), std::move(fail)});
}

void ControlSignalingChannel::AddControl(ControlRequest request) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  controls_.push_back(std::move(request));
}

std::shared_ptr<vela::media::MvxConfig> Config(const std::string& json) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->UpdateConfig(json);
  return config;
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

std::shared_ptr<OnePcControlsTest::Channel> OnePcControlsTest::Uplink(std::shared_ptr<vela::media::MvxConfig> config) {
  auto channel = MakeChannel(std::move(config));
  Negotiate(channel);
  return channel;
}

std::shared_ptr<OnePcControlsTest::Channel> OnePcControlsTest::Downlink(
    std::shared_ptr<vela::media::MvxConfig> config) {
  auto channel = MakeChannel(std::move(config));
  Negotiate(channel, /*downlink=*/true);
  return channel;
}

void OnePcControlsTest::PublishAcked(const std::shared_ptr<Channel>& channel,
                                     const std::shared_ptr<pc_test::TestLocalStream>& stream,
                                     const std::string& audio_session, const std::string& video_session) {
  BatchOutcome outcome;
  const size_t index = signaling_->count("batch-publish");
  OnSdk([&] {
    std::vector<StreamPublishItem> items(1);
    items[0].stream = stream;
    items[0].parameters.timeout_ms = 120000;
    items[0].on_success = outcome.streams();
    items[0].on_failure = outcome.failure();
    items[0].request_id = static_cast<uint32_t>(index + 1);
    channel->BatchPublish(items);
  });
  ASSERT_TRUE(signaling_->WaitFor("batch-publish", index + 1));
  signaling_->Answer("batch-publish", PublishAck(AckEntries(*stream, audio_session, video_session)), index);
  auto entries = outcome.Settle(1, 0);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].success) << entries[0].code << " " << entries[0].message;
}

void OnePcControlsTest::PublishTracksAcked(const std::shared_ptr<Channel>& channel,
                                           const std::shared_ptr<pc_test::TestLocalStream>& stream,
                                           const std::string& audio_session, const std::string& video_session) {
  BatchOutcome outcome;
  const size_t index = signaling_->count("batch-publish");
  auto media = stream->MediaStream();
  OnSdk([&] {
    std::vector<TrackPublishItem> items;
    for (const auto& track : media->GetVideoTracks()) items.push_back({stream, track->id(), 2});
    for (const auto& track : media->GetAudioTracks()) items.push_back({stream, track->id(), 1});
    for (auto& item : items) {
      item.parameters.timeout_ms = 120000;
      item.on_success = outcome.tracks();
      item.on_failure = outcome.failure();
      item.request_id = static_cast<uint32_t>(index + 1);
    }
    channel->BatchPublishTrack(items);
  });
  ASSERT_TRUE(signaling_->WaitFor("batch-publish", index + 1));
  signaling_->Answer("batch-publish", PublishAck(AckEntries(*stream, audio_session, video_session)), index);
  const size_t tracks = media->GetVideoTracks().size() + media->GetAudioTracks().size();
  auto entries = outcome.Settle(tracks, 0);
  ASSERT_EQ(entries.size(), tracks);
  for (const auto& entry : entries) ASSERT_TRUE(entry.success) << entry.code << " " << entry.message;
}

std::vector<AckEntry> OnePcControlsTest::AckEntries(const pc_test::TestLocalStream& stream,
                                                    const std::string& audio_session,
                                                    const std::string& video_session) {
  std::vector<AckEntry> entries;
  auto media = stream.MediaStream();
  if (!media->GetAudioTracks().empty()) entries.push_back({"audio", media->GetAudioTracks()[0]->id(), audio_session});
  if (!media->GetVideoTracks().empty()) entries.push_back({"video", media->GetVideoTracks()[0]->id(), video_session});
  return entries;
}

std::shared_ptr<QueryRemoteStream> OnePcControlsTest::Remote(const std::string& id) {
  return std::make_shared<QueryRemoteStream>(id, factory_->CreateLocalMediaStream(id + "-media"));
}

void OnePcControlsTest::Subscribed(const std::shared_ptr<Channel>& channel,
                                   const std::shared_ptr<QueryRemoteStream>& stream,
                                   const std::string& audio_session, const std::string& video_session,
                                   const std::function<void(SubscriptionRecord&)>& adjust) {
  SubscriptionRecord record;
  record.stream = stream;
  record.has_audio = stream->has_audio;
  record.has_video = stream->has_video;
  if (!audio_session.empty()) record.audio_sessions[stream->AudioTrackLabel()] = audio_session;
  if (!video_session.empty()) record.video_sessions[stream->VideoTrackLabel()] = video_session;
  if (adjust) adjust(record);
  OnSdk([&] {
    if (!statistics_->HasChannel(stream->Id())) {
      statistics_->OnChannelStart("subscribe", stream->Id(), stream->Id(), stream->UserId(), stream->OwnerId(), "",
                                  false);
    }
    channel->InsertSubscriptionForTesting(stream->Id(), std::move(record));
  });
}

std::vector<std::string> OnePcControlsTest::ControlEvents(const std::string& stream_id) {
  return OnSdk([&] {
    std::vector<std::string> out;
    auto channel = statistics_->FindChannel(stream_id);
    if (!channel) return out;
    for (const auto& event : channel->events.heap()) {
      if (event.event != "stream_control" && event.event != "subscribe_control") continue;
      out.push_back(event.event + " " + event.attributes["attr_info"].asString());
    }
    std::sort(out.begin(), out.end());
    return out;
  });
}

bool OnePcControlsTest::AudioPaused(const std::shared_ptr<Channel>& channel, const std::string& id) {
  return OnSdk([&] { return ControlsTestAccess::AudioPaused(*channel, id); });
}

bool OnePcControlsTest::VideoPaused(const std::shared_ptr<Channel>& channel, const std::string& id) {
  return OnSdk([&] { return ControlsTestAccess::VideoPaused(*channel, id); });
}

size_t OnePcControlsTest::PendingControls(const std::shared_ptr<Channel>& channel) {
  return OnSdk([&] { return ControlsTestAccess::PendingControls(*channel); });
}

size_t OnePcControlsTest::FinishedHalves(const std::shared_ptr<Channel>& channel) {
  return OnSdk([&] { return ControlsTestAccess::FinishedHalves(*channel); });
}

void OnePcControlsTest::ExpectRequest(const ControlRequest& request, const std::string& event,
                                      const std::string& session, const std::string& action,
                                      const std::string& operation) {
  EXPECT_EQ(request.event, event);
  EXPECT_EQ(request.session_id, session);
  EXPECT_EQ(request.action, action);
  EXPECT_EQ(request.operation, operation);
}

void OnePcControlsTest::Control(Channel& channel, bool video, bool pause, const std::string& id,
                                pc_test::Outcome& outcome, const SignalingRequestOptions& options) {
  if (video) {
    pause ? channel.PauseVideo(id, outcome.success(), outcome.failure(), options)
          : channel.PlayVideo(id, outcome.success(), outcome.failure(), options);
  } else {
    pause ? channel.PauseAudio(id, outcome.success(), outcome.failure(), options)
          : channel.PlayAudio(id, outcome.success(), outcome.failure(), options);
  }
}

}  // namespace zuv::conference::onepc_test
