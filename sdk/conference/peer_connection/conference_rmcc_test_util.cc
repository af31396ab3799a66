#include "sdk/conference/peer_connection/conference_rmcc_test_util.h"

#include <json/json.h>

#include <sstream>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::conference::rmcc_test {

using zuv::base::SdkThread;

void RecordingObserver::OnError(int32_t code, const std::string& description) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back({code, description});
}

void RecordingObserver::OnLocalCandidateReady() {
  ++candidate_ready_;
}

void RecordingObserver::OnSendLocalDescription(const std::string& remote_user_id,
                                               const std::string& type,
                                               const std::string& sdp) {
  RmccDescription description{remote_user_id, type, sdp};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    descriptions_.push_back(description);
  }
  if (on_description) on_description(description);
}

void RecordingObserver::OnLocalCandidatesUpdate(const std::string& candidates) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    candidate_messages_.push_back(candidates);
  }
  if (on_candidates) on_candidates(candidates);
}

void RecordingObserver::OnRemoteDataMessage(const std::string& remote_user_id,
                                            const uint8_t* data,
                                            size_t length,
                                            bool binary) {
  data_bytes_ += length;
  std::function<void(const std::string&, const uint8_t*, size_t, bool)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keep_data.load()) {
      data_.push_back({remote_user_id, std::string(reinterpret_cast<const char*>(data), length), binary});
    }
    hook = on_data_;
  }
  if (hook) hook(remote_user_id, data, length, binary);
}

void RecordingObserver::set_on_data(std::function<void(const std::string&, const uint8_t*, size_t, bool)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_data_ = std::move(hook);
}

std::vector<RmccError> RecordingObserver::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<RmccDescription> RecordingObserver::descriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return descriptions_;
}

std::vector<std::string> RecordingObserver::candidate_messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return candidate_messages_;
}

size_t RecordingObserver::data_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_.size();
}

std::vector<RmccData> RecordingObserver::data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

namespace {

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return Json::Value();
  return root;
}

}  // namespace

std::vector<std::string> CandidateLines(const std::string& message) {
  std::vector<std::string> lines;
  const Json::Value root = ParseJson(message);
  if (!root.isObject() || !root["candidates"].isArray()) return lines;
  for (const auto& entry : root["candidates"]) {
    if (entry.isObject() && entry["candidate"].isString()) lines.push_back(entry["candidate"].asString());
  }
  return lines;
}

std::string CandidateMessageType(const std::string& message) {
  const Json::Value root = ParseJson(message);
  if (!root.isObject() || !root["type"].isString()) return {};
  return root["type"].asString();
}

int CountCandidates(const std::string& sdp, const std::string& type) {
  std::istringstream in(sdp);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.rfind("a=candidate", 0) == 0 && line.find(" typ " + type) != std::string::npos) ++count;
  }
  return count;
}

std::vector<webrtc::PeerConnectionInterface::IceServer> TurnServers(const vela::testing::TurnServer& turn, bool tcp) {
  webrtc::PeerConnectionInterface::IceServer server;
  server.urls = {turn.url("udp")};
  if (tcp) server.urls.push_back(turn.url("tcp"));
  server.username = turn.username();
  server.password = turn.password();
  return {server};
}

std::shared_ptr<ConferenceRmccPeerConnectionChannel> MakeChannel(
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    zuv::base::PeerConnectionChannelConfiguration configuration,
    std::shared_ptr<vela::media::MvxConfig> config) {
  return OnSdk([&] {
    return MakeConferenceRmccPeerConnectionChannel(
        std::move(configuration), std::move(factory),
        std::make_shared<zuv::base::MvxConfigHolder>(config ? std::move(config) : vela::media::CreateNewMvxConfig()));
  });
}

bool DataChannelOpen(const std::shared_ptr<ConferenceRmccPeerConnectionChannel>& channel) {
  return OnSdk([&] {
    auto data_channel = channel ? channel->data_channel() : nullptr;
    return data_channel && data_channel->state() == webrtc::DataChannelInterface::kOpen;
  });
}

void RmccTest::SetUpTestSuite() {
  FactoryPairTest::SetUpTestSuite();
  turn_ = vela::testing::TurnServer::Start({}, &turn_error_);
}

void RmccTest::TearDownTestSuite() {
  turn_.reset();
  FactoryPairTest::TearDownTestSuite();
}

void RmccTest::SetUp() {
  FactoryPairTest::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(turn_) << "coturn did not start: " << turn_error_;
}

RmccCallOptions RmccTest::TurnOptions(bool tcp) const {
  RmccCallOptions options;
  options.caller_configuration.servers = TurnServers(*turn_, tcp);
  options.callee_configuration.servers = TurnServers(*turn_, tcp);
  return options;
}

std::vector<std::string> ChannelProblemLines(const vela::base::CapturingLogSink& log) {
  std::vector<std::string> lines;
  for (const auto& record : log.records()) {
    if (record.severity < rtc::LS_WARNING) continue;
    if (record.file.rfind("conference_rmcc_peer_connection_channel", 0) != 0) continue;
    lines.push_back(record.message);
  }
  return lines;
}

RmccCall::RmccCall(std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> caller_factory,
                   std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> callee_factory,
                   RmccCallOptions options)
    : caller_factory_(std::move(caller_factory)),
      callee_factory_(std::move(callee_factory)),
      options_(std::move(options)) {}

RmccCall::~RmccCall() {
  Stop();
}

void RmccCall::Wire() {
  // Each relay is a posted task holding the target weakly, as a signalling
  // round trip through the client would be.
  std::weak_ptr<ConferenceRmccPeerConnectionChannel> weak_caller = caller;
  std::weak_ptr<ConferenceRmccPeerConnectionChannel> weak_callee = callee;
  const std::string caller_id = options_.caller_id;
  const auto edit = options_.edit_sdp;
  const bool relay_candidates = options_.relay_candidates;
  caller_observer->on_description = [weak_callee, caller_id, edit](const RmccDescription& description) {
    if (description.type != "offer") return;
    std::string sdp = description.sdp;
    if (edit) edit(sdp);
    SdkThread::Post(RTC_FROM_HERE, [weak_callee, caller_id, sdp] {
      if (auto callee = weak_callee.lock()) callee->AcceptCall(caller_id, sdp);
    });
  };
  caller_observer->on_candidates = [weak_callee, relay_candidates](const std::string& message) {
    if (!relay_candidates) return;
    SdkThread::Post(RTC_FROM_HERE, [weak_callee, message] {
      if (auto callee = weak_callee.lock()) callee->UpdateRemoteCandidates(message);
    });
  };
  callee_observer->on_description = [this, weak_caller, edit](const RmccDescription& description) {
    if (description.type != "answer") return;
    std::string sdp = description.sdp;
    if (edit) edit(sdp);
    if (!options_.relay_answer) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_answer_ = sdp;
      return;
    }
    SdkThread::Post(RTC_FROM_HERE, [weak_caller, sdp] {
      if (auto caller = weak_caller.lock()) caller->ConfirmCall(sdp);
    });
  };
  callee_observer->on_candidates = [weak_caller, relay_candidates](const std::string& message) {
    if (!relay_candidates) return;
    SdkThread::Post(RTC_FROM_HERE, [weak_caller, message] {
      if (auto caller = weak_caller.lock()) caller->UpdateRemoteCandidates(message);
    });
  };
}

bool RmccCall::Start() {
  caller = MakeChannel(caller_factory_, options_.caller_configuration, options_.caller_config);
  callee = MakeChannel(callee_factory_, options_.callee_configuration, options_.callee_config);
  if (!caller || !callee) return false;
  Wire();
  OnSdk([&] {
    caller->SetObserver(caller_observer);
    callee->SetObserver(callee_observer);
    caller->SetCustomerInfo("info", "conference:rmcc:invite");
    callee->SetCustomerInfo("info", "conference:rmcc:accept");
    caller->MakeCall(options_.callee_id);
  });
  return true;
}

bool RmccCall::Redial() {
  OnSdk([&] {
    caller->CancelCall();
    callee->CancelCall();
    callee.reset();
  });
  callee = MakeChannel(callee_factory_, options_.callee_configuration, options_.callee_config);
  if (!callee) return false;
  caller_observer = std::make_shared<RecordingObserver>();
  callee_observer = std::make_shared<RecordingObserver>();
  Wire();
  OnSdk([&] {
    caller->SetObserver(caller_observer);
    callee->SetObserver(callee_observer);
    caller->MakeCall(options_.callee_id);
  });
  return true;
}

void RmccCall::RelayAnswer() {
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answer.swap(held_answer_);
  }
  OnSdk([&] { caller->ConfirmCall(answer); });
}

int32_t RmccCall::caller_state() const {
  return OnSdk([&] { return caller ? caller->session_state() : 0; });
}

int32_t RmccCall::callee_state() const {
  return OnSdk([&] { return callee ? callee->session_state() : 0; });
}

bool RmccCall::WaitConfirmed(int timeout_ms) {
  return WaitFor(
      [&] {
        return caller_state() == ConferenceRmccPeerConnectionChannel::kConfirmed &&
               callee_state() == ConferenceRmccPeerConnectionChannel::kConfirmed;
      },
      timeout_ms);
}

bool RmccCall::WaitDataChannelsOpen(int timeout_ms) {
  return WaitFor([&] { return DataChannelOpen(caller) && DataChannelOpen(callee); }, timeout_ms);
}

void RmccCall::Stop() {
  if (!caller && !callee) return;
  OnSdk([&] {
    if (caller) caller->CancelCall();
    if (callee) callee->CancelCall();
    caller.reset();
    callee.reset();
  });
}

}  // namespace zuv::conference::rmcc_test
