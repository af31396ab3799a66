// Test support for the remote-control channel: an observer that records
// every report, and a call between two channels in one process whose texts
// the test relays as the conference client does (offer -> AcceptCall,
// answer -> ConfirmCall, candidate messages -> UpdateRemoteCandidates), each
// relay posted to the SDK thread as a signalling round trip would be.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/conference/peer_connection/conference_rmcc_peer_connection_channel.h"
#include "testing/turn/turn_server.h"

namespace zuv::conference::rmcc_test {

using zuv::base::pc_test::OnSdk;
using zuv::base::pc_test::WaitFor;

struct RmccDescription {
  std::string remote_user_id;
  std::string type;
  std::string sdp;
};

struct RmccError {
  int32_t code = 0;
  std::string message;
};

struct RmccData {
  std::string remote_user_id;
  std::string bytes;
  bool binary = false;
};

// Records every report (any thread). The hooks run where the report comes:
// descriptions and candidate messages on the SDK thread, data on the
// delivering thread.
class RecordingObserver : public ConferenceRmccPeerConnectionChannelObserver {
 public:
  void OnError(int32_t code, const std::string& description) override;
  void OnLocalCandidateReady() override;
  void OnSendLocalDescription(const std::string& remote_user_id,
                              const std::string& type,
                              const std::string& sdp) override;
  void OnLocalCandidatesUpdate(const std::string& candidates) override;
  void OnRemoteDataMessage(const std::string& remote_user_id,
                           const uint8_t* data,
                           size_t length,
                           bool binary) override;

  std::vector<RmccError> errors() const;
  std::vector<RmccDescription> descriptions() const;
  std::vector<std::string> candidate_messages() const;
  std::vector<RmccData> data() const;
  // Data messages kept so far (cheap to poll).
  size_t data_count() const;
  int candidate_ready_count() const { return candidate_ready_.load(); }
  // Bytes received on the data channel (counted also when not kept).
  uint64_t data_bytes() const { return data_bytes_.load(); }
  // False: data messages are counted, not kept (throughput runs).
  std::atomic<bool> keep_data{true};

  std::function<void(const RmccDescription&)> on_description;
  std::function<void(const std::string&)> on_candidates;
  // Any thread; the data hook runs on the delivering thread.
  void set_on_data(std::function<void(const std::string&, const uint8_t*, size_t, bool)> hook);

 private:
  mutable std::mutex mutex_;
  std::vector<RmccError> errors_;
  std::vector<RmccDescription> descriptions_;
  std::vector<std::string> candidate_messages_;
  std::vector<RmccData> data_;
  std::atomic<int> candidate_ready_{0};
  std::atomic<uint64_t> data_bytes_{0};
  std::function<void(const std::string&, const uint8_t*, size_t, bool)> on_data_;  // guarded by mutex_
};

// "candidates" entries of one candidate message (its "candidate" texts).
std::vector<std::string> CandidateLines(const std::string& message);
std::string CandidateMessageType(const std::string& message);
// Lines of `sdp` that start with "a=candidate" and contain " typ <type>".
int CountCandidates(const std::string& sdp, const std::string& type);

// The ICE servers of a TURN server: UDP, and with `tcp` its TCP address too.
std::vector<webrtc::PeerConnectionInterface::IceServer> TurnServers(const vela::testing::TurnServer& turn,
                                                                     bool tcp = false);

struct RmccCallOptions {
  zuv::base::PeerConnectionChannelConfiguration caller_configuration{
      webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive};
  zuv::base::PeerConnectionChannelConfiguration callee_configuration{
      webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive};
  std::shared_ptr<vela::media::MvxConfig> caller_config;
  std::shared_ptr<vela::media::MvxConfig> callee_config;
  std::string caller_id = "caller-user";
  std::string callee_id = "callee-user";
  // False: the test relays the callee's answer itself (RelayAnswer).
  bool relay_answer = true;
  // False: candidate messages are recorded, not relayed.
  bool relay_candidates = true;
  // Applied to every relayed description text.
  std::function<void(std::string&)> edit_sdp;
};

// A caller and a callee channel; every step on the SDK thread. Construction,
// Start and destruction belong to the test thread.
class RmccCall {
 public:
  RmccCall(std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> caller_factory,
           std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> callee_factory,
           RmccCallOptions options = {});
  ~RmccCall();
  RmccCall(const RmccCall&) = delete;
  RmccCall& operator=(const RmccCall&) = delete;

  // Makes both channels (null channel: false) and calls MakeCall.
  bool Start();
  // Both channels in state 6.
  bool WaitConfirmed(int timeout_ms = 15000);
  // Both sides hold an open data channel.
  bool WaitDataChannelsOpen(int timeout_ms = 15000);
  // The held answer (relay_answer false) goes to the caller.
  void RelayAnswer();
  // CancelCall on both; a new callee (the client makes one per call) and
  // fresh observers; MakeCall again on the same caller.
  bool Redial();
  // CancelCall on both and release both channels (SDK thread).
  void Stop();

  int32_t caller_state() const;
  int32_t callee_state() const;

  const RmccCallOptions& options() const { return options_; }

  std::shared_ptr<ConferenceRmccPeerConnectionChannel> caller;
  std::shared_ptr<ConferenceRmccPeerConnectionChannel> callee;
  std::shared_ptr<RecordingObserver> caller_observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<RecordingObserver> callee_observer = std::make_shared<RecordingObserver>();

 private:
  void Wire();

  const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> caller_factory_;
  const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> callee_factory_;
  RmccCallOptions options_;
  std::mutex mutex_;
  std::string held_answer_;  // guarded by mutex_
};

// Suites of calls: the caller and callee factories and one coturn server,
// made once per suite, the SDK thread running for each case.
class RmccTest : public zuv::base::pc_test::FactoryPairTest<> {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // Both sides know the TURN server (UDP; with `tcp` also TCP).
  RmccCallOptions TurnOptions(bool tcp = false) const;

  static inline std::unique_ptr<vela::testing::TurnServer> turn_;
  static inline std::string turn_error_;
};

// Warning and error lines that the channel's own sources logged.
std::vector<std::string> ChannelProblemLines(const vela::base::CapturingLogSink& log);

// Makes a channel on the SDK thread.
std::shared_ptr<ConferenceRmccPeerConnectionChannel> MakeChannel(
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    zuv::base::PeerConnectionChannelConfiguration configuration = zuv::base::PeerConnectionChannelConfiguration(
        webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive),
    std::shared_ptr<vela::media::MvxConfig> config = nullptr);

// True when the channel's data channel is open (SDK thread inside).
bool DataChannelOpen(const std::shared_ptr<ConferenceRmccPeerConnectionChannel>& channel);

}  // namespace zuv::conference::rmcc_test
