// The out-of-line parts of the removal tests' support: the removal-recording
// signalling channel, the removal acknowledgements and the removal fixture.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_removal_test_util.h"

#include <chrono>
#include <thread>

#include "media_engine/pc/track_batch_layer.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_removal_test_fixture.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_test_util.h"

namespace zuv::conference::onepc_test {

using test::RemoteSpec;
using test::TestRemoteStream;

// Sets the automatic answer for one event and replaces an earlier one for the same event. Record
// looks it up as requests arrive, so requests already stored still wait for AnswerRemoval or
// RefuseRemoval.
void RemovalSignalingChannel::AnswerAlways(const std::string& event, AutoAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto_answers_[event] = std::move(answer);
}

// The probe is called by Record at the start of a send, on the sending thread and with mutex_
// released.
void RemovalSignalingChannel::ProbeSends(SendProbe probe) {
  std::lock_guard<std::mutex> lock(mutex_);
  probe_ = std::move(probe);
}

// With false, session allocations are not passed on to the base channel and deallocations are not
// recorded. What was recorded before the switch stays.
void RemovalSignalingChannel::KeepSessions(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_sessions_ = keep;
}

// Returns copies in arrival order, so the caller can use them after the lock is gone. Positions
// count within the one event: for stored events A, B, A, the second A has index 1.
std::vector<OnePcRequest> RemovalSignalingChannel::removals(const std::string& event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<OnePcRequest> out;
  for (const auto& r : requests_) {
    if (r.event == event) out.push_back(r);
  }
  return out;
}

bool RemovalSignalingChannel::WaitForRemoval(const std::string& event, size_t n, int timeout_ms) const {
  return zuv::base::pc_test::WaitFor([&] { return removal_count(event) >= n; }, timeout_ms);
}

// The index counts from zero, so index 2 waits for three requests. The result of the wait is
// dropped because the size check below reports a timeout. A blank request is then returned, which
// is why the answering methods test the callback before calling it.
OnePcRequest RemovalSignalingChannel::GetRemoval(const std::string& event, size_t index) const {
  WaitForRemoval(event, index + 1);
  auto list = removals(event);
  EXPECT_LT(index, list.size()) << event;
  return index < list.size() ? list[index] : OnePcRequest{};
}

// The request is fetched on the calling thread before the switch to the SDK thread, so the wait
// doesn't hold up the thread that drives the channel. The request stays in the list after its
// answer, so later indexes don't shift.
void RemovalSignalingChannel::AnswerRemoval(const std::string& event, sio::message::ptr answer, size_t index) {
  auto request = GetRemoval(event, index);
  OnSdk([&] {
    if (request.on_answer) request.on_answer(answer);
  });
}

// The counterpart of AnswerRemoval for a failure: the code and text reach the failure callback as
// an Exception.
void RemovalSignalingChannel::RefuseRemoval(const std::string& event, int32_t code, const std::string& text,
                                            size_t index) {
  auto request = GetRemoval(event, index);
  OnSdk([&] {
    if (request.on_failure) {
      request.on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
    }
  });
}

std::vector<std::string> RemovalSignalingChannel::deallocated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deallocated_;
}

void RemovalSignalingChannel::SendBatchUnpublishMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
  Record("batch-unpublish", std::move(m), std::move(ok), std::move(fail));
}

void RemovalSignalingChannel::SendBatchUnsubscribeMessage(sio::message::ptr m, AnswerCallback ok,
                                                          FailureCallback fail) {
  Record("batch-unsubscribe", std::move(m), std::move(ok), std::move(fail));
}

// Subscribe batches are stored here as well, so tests reach them through removal_count and
// GetRemoval, just like the removals.
void RemovalSignalingChannel::SendBatchSubscribeMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
  Record("batch-subscribe", std::move(m), std::move(ok), std::move(fail));
}

void RemovalSignalingChannel::DeallocateStreamSession(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (keep_sessions_) deallocated_.push_back(session_id);
}

void RemovalSignalingChannel::AllocateStreamSession(const std::string& session_id) {
  bool keep;
  {
    // The lock covers just the read of the flag, so the base call below runs without mutex_ held
    // by this method.
    std::lock_guard<std::mutex> lock(mutex_);
    keep = keep_sessions_;
  }
  if (keep) OnePcSignalingChannel::AllocateStreamSession(session_id);
}

// Common path of the three batch sends. The probe runs first, then an automatic answer is looked
// for, and a request without one is stored for the test to answer by hand.
void RemovalSignalingChannel::Record(const char* event, sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The probe is copied and the lock released so that it can call methods of this channel that
  // take mutex_, which isn't recursive. The current request isn't stored yet, so removals() called
  // from the probe doesn't show it.
  if (SendProbe probe = probe_) {
    lock.unlock();
    probe(event);
    lock.lock();
  }
  // The lookup comes after the probe, so an answer installed by the probe already applies to this
  // request.
  auto automatic = auto_answers_.find(event);
  if (automatic != auto_answers_.end()) {
    // Copied while the lock is held, since a concurrent AnswerAlways could replace the map's entry
    // once it is released.
    AutoAnswer answer = automatic->second;
    lock.unlock();
    zuv::base::SdkThread::Post(rtc::Location("RemovalSignalingChannel", __FILE__),
                               [answer, m, ok = std::move(ok)] { ok(answer(m)); });
    // A request answered automatically is never stored, so waiting for it with WaitForRemoval
    // doesn't work.
    return;
  }
  requests_.push_back({event, std::move(m), std::move(ok), std::move(fail)});
}

// Builds the acknowledgement in the publish format. The kind and track id stay empty, so an entry
// is identified by its session id alone.
sio::message::ptr RemovalAck(const std::vector<RemovalEntry>& entries) {
  std::vector<AckEntry> list;
  for (const RemovalEntry& e : entries) list.push_back({"", "", e.session_id, e.code, e.msg});
  return PublishAck(list);
}

std::vector<std::string> StringsAt(const sio::message::ptr& message, const std::string& key) {
  std::vector<std::string> out;
  auto value = At(message, key);
  // A missing key and a value that isn't an array both give an empty list, so a request with just
  // one kind of media needs no special case.
  if (!value || value->get_flag() != sio::message::flag_array) return out;
  for (const auto& element : value->get_vector()) out.push_back(element->get_string());
  return out;
}

std::shared_ptr<vela::media::MvxConfig> Config(const Switches& switches) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([&](vela::media::MvxConfig& c) {
    c.kSignalTrialConfig.resend_unpub_unsub = switches.resend;
    c.kSdkTrialConfig.dont_remove_used_ssrcs_if_unsub_fail = switches.keep_on_fail;
    c.one_pc_config_v1_.track_pub_api = switches.track_pub_api;
  });
  return config;
}

// The code and message are compared for failures alone; on success the expected ones are ignored.
// The thread is checked either way.
void ExpectOutcome(const pc_test::Outcome& outcome, const Expect& expect, const char* name) {
  SCOPED_TRACE(name);
  const pc_test::Outcome::Entry entry = outcome.Only(0);
  EXPECT_EQ(entry.success, expect.success) << entry.code << " " << entry.message;
  EXPECT_TRUE(entry.on_sdk_thread);
  if (!expect.success) {
    EXPECT_EQ(entry.code, expect.code);
    EXPECT_EQ(entry.message, expect.message);
  }
}

std::shared_ptr<OnePcRemovalTest::Channel> OnePcRemovalTest::Collating(const Switches& switches, bool negotiate,
                                                                       bool downlink, Channel::RemovalTiming timing) {
  auto channel = MakeChannel(Config(switches), {38000, 50});
  // The collation, timing and pool settings are in place before the negotiation below starts.
  // Without negotiation, downlink has no effect.
  OnSdk([&] {
    channel->SetCollateConfig(true, 0);
    channel->SetRemovalTimingForTesting(timing);
    channel->SetSubSsrcPool(kPoolBase, 255);
  });
  if (negotiate) Negotiate(channel, downlink);
  return channel;
}

void OnePcRemovalTest::PublishStream(const std::shared_ptr<Channel>& channel,
                                     const std::shared_ptr<pc_test::TestLocalStream>& stream,
                                     const std::string& audio_session, const std::string& video_session) {
  BatchOutcome outcome;
  // Read before publishing, so the answer goes to this call's request even after earlier ones:
  // with two already sent, it waits for a third and answers index 2.
  const size_t index = removals_->count("batch-publish");
  OnSdk([&] {
    std::vector<StreamPublishItem> items(1);
    items[0].stream = stream;
    items[0].on_success = outcome.streams();
    items[0].on_failure = outcome.failure();
    items[0].request_id = 1;
    channel->BatchPublish(items);
  });
  ASSERT_TRUE(removals_->WaitFor("batch-publish", index + 1));
  removals_->Answer("batch-publish",
                    PublishAck({{"audio", AudioId(*stream), audio_session}, {"video", VideoId(*stream), video_session}}),
                    index);
  // Waits for the outcome before the local object that collects it goes out of scope. A failed
  // ASSERT leaves this helper, not the calling test.
  auto entries = outcome.Settle(1, 0);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].success) << entries[0].message;
}

std::vector<StreamRemovalRequest> OnePcRemovalTest::Requests(const std::vector<std::string>& ids,
                                                             std::vector<pc_test::Outcome>& outcomes,
                                                             uint32_t request_id) {
  // Sized once before callbacks are taken from the elements. Outcome i belongs to ids[i], and the
  // whole batch shares one request_id.
  outcomes.resize(ids.size());
  std::vector<StreamRemovalRequest> requests(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    requests[i].stream_id = ids[i];
    requests[i].on_success = outcomes[i].success();
    requests[i].on_failure = outcomes[i].failure();
    requests[i].request_id = request_id;
  }
  return requests;
}

// Builds the record by hand without taking ssrcs from a channel's pool. With ssrc 0x80010000 the
// video group is {0x80010000, 0x80010001, 0} and the audio ssrc is 0x80010064. Audio sessions are
// keyed by track id, video sessions and groups by track label.
SubscriptionRecord OnePcRemovalTest::Subscription(const std::string& id, uint32_t ssrc, bool sessions) {
  RemoteSpec spec;
  spec.id = id;
  spec.msid = id + "-msid";
  spec.audio_groups = {{ssrc + 100, 0, 0}};
  SubscriptionRecord record;
  record.stream = std::make_shared<TestRemoteStream>(spec);
  record.has_audio = true;
  record.has_video = true;
  if (sessions) {
    record.audio_sessions = {{record.stream->AudioTrackId(), id + "-a"}};
    record.video_sessions = {{record.stream->VideoTrackLabel(), id + "-v"}};
  }
  if (ssrc) record.ssrc_groups = {{record.stream->VideoTrackLabel(), {ssrc, ssrc + 1, 0}}};
  return record;
}

size_t OnePcRemovalTest::InUse(const std::shared_ptr<Channel>& channel) {
  return OnSdk([&] { return channel->sub_ssrc_pool().InUseCount(); });
}

// Read `before` ahead of the action under test. The positive case ends at the first new collation,
// while the negative one sleeps the full 300 ms, well past the 50 ms delay set in Collating.
void OnePcRemovalTest::ExpectCollation(size_t before, bool expected) {
  if (expected) {
    EXPECT_TRUE(removals_->WaitFor("collate", before + 1, 1000)) << "no collation";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(removals_->count("collate"), before) << "unexpected collation";
  }
}

// Takes the first audio track, so the stream must have one.
std::string OnePcRemovalTest::AudioId(const pc_test::TestLocalStream& stream) {
  return stream.MediaStream()->GetAudioTracks()[0]->id();
}

std::string OnePcRemovalTest::VideoId(const pc_test::TestLocalStream& stream) {
  return stream.MediaStream()->GetVideoTracks()[0]->id();
}

size_t OnePcRemovalTest::SentTracks(const std::shared_ptr<Channel>& channel) {
  return OnSdk([&] { return channel->track_batch_layer()->SendParams().size(); });
}

size_t OnePcRemovalTest::ReceivedTracks(const std::shared_ptr<Channel>& channel) {
  return OnSdk([&] { return channel->track_batch_layer()->ReceiveParams().size(); });
}

std::shared_ptr<RemoteStream> OnePcRemovalTest::Remote(const std::string& id, uint32_t audio_ssrc) {
  RemoteSpec spec;
  spec.id = id;
  spec.msid = id + "-msid";
  // An audio ssrc of 0 makes a stream without audio.
  if (audio_ssrc) {
    spec.audio_groups = {{audio_ssrc, 0, 0}};
  } else {
    spec.has_audio = false;
  }
  return std::make_shared<TestRemoteStream>(spec);
}

// The streams share one outcome, unlike Requests, where each id has its own. Request ids count up
// from 1.
std::vector<SubscribeRequest> OnePcRemovalTest::SubscribeRequests(
    const std::vector<std::shared_ptr<RemoteStream>>& streams, BatchOutcome& outcome) {
  std::vector<SubscribeRequest> requests(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    requests[i].stream = streams[i];
    requests[i].on_success = outcome.streams();
    requests[i].on_failure = outcome.failure();
    requests[i].request_id = static_cast<uint32_t>(i + 1);
  }
  return requests;
}

sio::message::ptr OnePcRemovalTest::AcceptEverySubscription(const sio::message::ptr& request) {
  std::vector<AckEntry> entries;
  for (const char* kind : {"audio", "video"}) {
    // A kind that the request doesn't contain is skipped.
    auto list = At(request, std::string("media/") + kind);
    if (!list) continue;
    for (const auto& element : list->get_vector()) {
      const std::string from = element->get_map()["from"]->get_string();
      // The stream id in "from" serves as the entry's id too. For "s1" the sessions are "s1-a" and
      // "s1-v", the names that Subscription also uses.
      entries.push_back({kind, from, from + (kind[0] == 'a' ? "-a" : "-v")});
    }
  }
  return PublishAck(entries);
}

sio::message::ptr OnePcRemovalTest::AcceptEveryRemoval(const sio::message::ptr& request) {
  std::vector<RemovalEntry> entries;
  for (const char* kind : {"audio", "video"}) {
    // Sessions are read from the arrays "audio" and "video" at the top of the request, not under
    // "media" as in a subscribe request. Code and message keep their defaults.
    for (const std::string& session : StringsAt(request, kind)) entries.push_back({session});
  }
  return RemovalAck(entries);
}

// Sends the ids as one batch and expects one request for them. No automatic answer may be set for
// "batch-subscribe", or the wait below finds nothing. Three ids get the audio ssrcs 5000, 5001 and
// 5002.
void OnePcRemovalTest::SubscribeAll(const std::shared_ptr<Channel>& channel, const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<RemoteStream>> streams;
  for (size_t i = 0; i < ids.size(); ++i) streams.push_back(Remote(ids[i], 5000 + static_cast<uint32_t>(i)));
  BatchOutcome outcome;
  const size_t index = removals_->removal_count("batch-subscribe");
  OnSdk([&] {
    auto requests = SubscribeRequests(streams, outcome);
    channel->BatchSubscribe(requests);
  });
  ASSERT_TRUE(removals_->WaitForRemoval("batch-subscribe", index + 1));
  removals_->AnswerRemoval("batch-subscribe",
                           AcceptEverySubscription(removals_->GetRemoval("batch-subscribe", index).message), index);
  const auto entries = outcome.Settle(ids.size(), 0);
  ASSERT_EQ(entries.size(), ids.size());
  for (const auto& entry : entries) ASSERT_TRUE(entry.success) << entry.message;
}

}  // namespace zuv::conference::onepc_test
