// Test support for the one-connection channel: a signalling channel that
// records the one-connection requests and lets the test answer each (or
// refuse it, or leave it unanswered), recorders of the batch outcomes, and a
// fixture with the SDK thread, one loopback factory, and a raw Plan B peer
// connection that answers the channel's offers on 127.0.0.1.
//
// Threads: the recorders are locked and may be read from any thread; the
// answers run the channel's continuations on the SDK thread, as a signalling
// channel does.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/client/conference_client_quiet_fakes.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_test_util.h"

namespace zuv::conference::onepc_test {

using pc_test::At;
using pc_test::StringAt;
using zuv::base::pc_test::OnSdk;
using zuv::base::pc_test::WaitFor;

// One request the channel sent.
struct OnePcRequest {
  // "create-peer-connection", "batch-publish", "collate".
  std::string event;
  sio::message::ptr message;
  AnswerCallback on_answer;
  FailureCallback on_failure;
};

class OnePcSignalingChannel : public zuv::conference::test::QuietSignalingChannel {
 public:
  std::vector<OnePcRequest> requests(const std::string& event) const;
  size_t count(const std::string& event) const { return requests(event).size(); }
  bool WaitFor(const std::string& event, size_t n = 1, int timeout_ms = 10000) const;
  OnePcRequest Get(const std::string& event, size_t index = 0) const;
  // The server's acknowledgement of the `index`-th request, on the SDK thread.
  void Answer(const std::string& event, sio::message::ptr answer, size_t index = 0);
  void Refuse(const std::string& event, int32_t code, const std::string& text, size_t index = 0);
  std::vector<std::string> allocated() const;

  void SendCreatePCMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override;
  void SendBatchPublishMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override;
  void SendCollateMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override;
  void AllocateStreamSession(const std::string& session_id) override;

 private:
  void Add(const char* event, sio::message::ptr m, AnswerCallback ok, FailureCallback fail);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<OnePcRequest> requests_;
  std::vector<std::string> allocated_;
};

// The outcomes of the items of a batch: successes with their maps, failures
// with their codes, each with whether it ran on the SDK thread.
class BatchOutcome {
 public:
  struct Entry {
    bool success = false;
    TrackSessionMap audio;
    TrackSessionMap video;
    bool grouped = false;
    int32_t code = 0;
    std::string message;
    bool on_sdk_thread = false;
  };
  TracksPublishedCallback streams();
  TrackPublishedCallback tracks();
  FailureCallback failure();
  std::vector<Entry> entries() const;
  // The outcomes after waiting for `n` of them and `settle_ms` more (a
  // further one would be a fault).
  std::vector<Entry> Settle(size_t n = 1, int settle_ms = 150, int timeout_ms = 10000) const;

 private:
  struct State {
    void Add(Entry e);
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One "detailStatus" entry of an acknowledgement.
struct AckEntry {
  std::string type;  // "audio" or "video"
  std::string track_id;
  std::string session_id;
  int64_t code = 0;
  std::string msg = "ok";
};

sio::message::ptr PublishAck(const std::vector<AckEntry>& entries);

// One factory for the suite, the SDK thread and a fresh signalling channel
// and statistics per case; channels made and released on the SDK thread.
class OnePcChannelTest : public ::testing::Test {
 protected:
  using Channel = ConferencePeerConnectionChannel2;

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static zuv::base::PeerConnectionChannelConfiguration Configuration();

  // A channel kept until the case ends; short waits unless given.
  std::shared_ptr<Channel> MakeChannel(std::shared_ptr<vela::media::MvxConfig> config = nullptr,
                                       Channel::Timing timing = {38000, 10000});

  // Drops the fixture's hold on `channel` (on the SDK thread).
  void Forget(const std::shared_ptr<Channel>& channel);

  // The shared check of a release served while `call` waits on the
  // signalling thread, with the fixture's hold dropped first.
  bool OutlivesAReleaseDuringItsCall(std::shared_ptr<Channel>& channel, const std::function<void(Channel&)>& call);

  // A local stream with an audio track and / or a video track of the counter
  // pattern.
  std::shared_ptr<pc_test::TestLocalStream> MakeLocalStream(const std::string& id,
                                                            bool audio = true,
                                                            bool video = true,
                                                            int32_t video_kind = 1);

  // The answer of a raw Plan B peer connection to `offer` (test thread).
  std::string PlanBAnswer(const std::string& offer);

  // The create request's acknowledgement as the server sends it.
  static sio::message::ptr CreateAck(const std::string& connection_id, const std::string& answer);

  // Starts a negotiation on `channel` and waits for its create request (the
  // `index`-th); its offer text.
  std::string StartNegotiation(const std::shared_ptr<Channel>& channel, pc_test::Outcome& outcome,
                               bool downlink = false, size_t index = 0);

  // A negotiation answered by the Plan B peer and followed by "ready"; the
  // success is awaited.
  void Negotiate(const std::shared_ptr<Channel>& channel, bool downlink = false);

  // The channel's current local description text.
  static std::string LocalSdp(const std::shared_ptr<Channel>& channel);

  static inline std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory_;
  zuv::base::pc_test::SdkThreadRunning sdk_;
  std::shared_ptr<OnePcSignalingChannel> signaling_ = std::make_shared<OnePcSignalingChannel>();
  std::shared_ptr<ConferenceStatistics> statistics_;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::vector<std::shared_ptr<zuv::base::pc_test::TestChannel>> answerers_;
  std::vector<rtc::scoped_refptr<vela::media::SyntheticVideoSource>> sources_;
};

}  // namespace zuv::conference::onepc_test
