// ConferenceClientImpl2: creation, configuration, Leave, DestroyClient,
// the destructor, the resets and the small overrides.
#include "sdk/conference/client/conference_client_impl2.h"

#include <json/value.h>
#include <json/writer.h>

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/client/conference_client_internal.h"

namespace zuv::conference {

using zuv::base::SdkThread;

// ---- Records ---------------------------------------------------------------------------

std::string PublishOp::StreamKey() const {
  // A request made with a stream object takes that object's id, even if stream_id is set too. Only
  // an operation built from a bare session id falls back to stream_id.
  return stream ? stream->Id() : stream_id;
}

// Subscribing with a stream object and unsubscribing by session id land in the same queue when
// that id equals the stream's Id(), which is what keeps the two in order.
std::string SubscribeOp::Key() const {
  return stream ? stream->Id() : stream_id;
}

// For type 5008 and message "Operation Cancelled." the result is
// {"err_code":5008,"err_msg":"Operation Cancelled."}. Quotes and control characters in the message
// are escaped by the JSON writer, so any text can be passed in.
std::string OperationFailureDetail(int32_t type, const std::string& message) {
  Json::Value detail(Json::objectValue);
  detail["err_code"] = type;
  detail["err_msg"] = message;
  Json::StreamWriterBuilder writer;
  // An empty indentation makes jsoncpp write without line breaks or padding; its default would
  // spread the object over several lines.
  writer["indentation"] = "";
  return Json::writeString(writer, detail);
}

// ---- Switches held per living client ---------------------------------------------------

namespace {

// How many living clients currently want each switch on, for one configuration object. A switch is
// on while its count is above zero.
struct SwitchHolders {
  int onepc = 0;
  int bbr = 0;
};

// Guards the Holders() map and the counts in it. Being a function-local static, it is built on
// first use, and C++ makes that initialisation thread-safe.
std::mutex& HoldersMutex() {
  static std::mutex mutex;
  return mutex;
}

// Keyed by address and owning nothing. An entry with a nonzero count belongs to at least one
// client whose switch_config_ keeps the object alive, and the entry is erased at zero, so a later
// configuration at the same address does not inherit old counts.
std::map<const vela::media::MvxConfig*, SwitchHolders>& Holders() {
  static std::map<const vela::media::MvxConfig*, SwitchHolders> holders;
  return holders;
}

}  // namespace

// Uses find() rather than operator[], so that merely asking about a configuration leaves no empty
// entry behind.
int ConferenceClientImpl2::OnePcSwitchHolders(const vela::media::MvxConfig* config) {
  std::lock_guard<std::mutex> lock(HoldersMutex());
  auto it = Holders().find(config);
  return it == Holders().end() ? 0 : it->second.onepc;
}

// Moves this client's share of the counts to the given state and writes the resulting switches.
// Example: two clients sharing one configuration both hold one-PC, so the count is 2; when the
// first goes it drops to 1 and the switch stays on, and when the second goes it reaches 0 and the
// switch is written as off.
void ConferenceClientImpl2::HoldOnePcSwitches(bool onepc, bool bbr) {
  // Fixed at the first call and kept: the release in the destructor must lower the counts of the
  // same object that was raised, whatever Config() returns by then.
  if (!switch_config_) switch_config_ = Config();
  std::lock_guard<std::mutex> lock(HoldersMutex());
  SwitchHolders& holders = Holders()[switch_config_.get()];
  // Only a change of this client's own state moves a count, so calling again with the same values
  // does not count the client twice.
  if (onepc != holds_onepc_switch_) holders.onepc += onepc ? 1 : -1;
  if (bbr != holds_bbr_flag_) holders.bbr += bbr ? 1 : -1;
  holds_onepc_switch_ = onepc;
  holds_bbr_flag_ = bbr;
  // Another living client may keep a switch on.
  switch_config_->UpdateGrayConfig("enable_one_pc_webrtc", holders.onepc > 0);
  // The switches are written while HoldersMutex() is still held; otherwise two clients could write
  // in the opposite order to their counting and leave a switch at an outdated value.
  const bool bbr_on = holders.bbr > 0;
  switch_config_->WithLock([bbr_on](vela::media::MvxConfig& c) { c.bbr_config_.enable_bbr_webrtc = bbr_on; });
  // Must stay last: erasing the entry invalidates the `holders` reference.
  if (holders.onepc == 0 && holders.bbr == 0) Holders().erase(switch_config_.get());
}

// ---- Creation and teardown -------------------------------------------------------------

std::shared_ptr<ConferenceClient> ConferenceClient2::Create(
    ConferenceClientConfiguration configuration,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
    std::shared_ptr<vela::media::MvxConfig> mvx_config,
    LogItemSink log_item_sink) {
  return ConferenceClientImpl2::CreateWithServices(std::move(configuration), std::move(pc_dependency_factory),
                                                   std::move(mvx_config), std::move(log_item_sink),
                                                   GetConferenceClientServices());
}

std::shared_ptr<ConferenceClientImpl2> ConferenceClientImpl2::CreateWithServices(
    ConferenceClientConfiguration configuration,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
    std::shared_ptr<vela::media::MvxConfig> mvx_config,
    LogItemSink log_item_sink,
    ConferenceClientServices services) {
  // The cast needs no runtime check because the lambda creates exactly this type. The lambda
  // captures the parameters by reference and moves them out, so it may run only once and only
  // before this call returns.
  return std::static_pointer_cast<ConferenceClientImpl2>(CreateOnSdkThread("ConferenceClient2::Create", services, [&] {
    return std::make_shared<ConferenceClientImpl2>(std::move(configuration), std::move(pc_dependency_factory),
                                                   std::move(mvx_config), std::move(log_item_sink),
                                                   std::move(services));
  }));
}

// The factory is handed to the base as a copy, not moved: the base is initialised first, and the
// member initialiser after it still needs the pointer.
ConferenceClientImpl2::ConferenceClientImpl2(
    ConferenceClientConfiguration configuration,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
    std::shared_ptr<vela::media::MvxConfig> mvx_config,
    LogItemSink log_item_sink,
    ConferenceClientServices services)
    : ConferenceClientImpl(std::move(configuration), pc_dependency_factory, std::move(mvx_config),
                           std::move(log_item_sink), std::move(services)),
      pc_dependency_factory_(std::move(pc_dependency_factory)) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::ctor", this);
}

ConferenceClientImpl2::~ConferenceClientImpl2() {
  VELA_CONF_TRACE("ConferenceClientImpl2::dtor", this);
  // The teardown (and its cancellations) runs here while this class's
  // hooks are still in place; the base destructor then skips it.
  if (!destroyed()) DestroyClient();
  // Without this release the counts would keep the switches on after the last client is gone.
  // shared_from_this() throws while a destructor runs, so this step, like anything else reached
  // from here, cannot go through WeakSelf() or PostGuarded().
  if (holds_onepc_switch_ || holds_bbr_flag_) HoldOnePcSwitches(false, false);
}

// Locks first, then tests the destroyed flag. With "fix_66073597" off, a destroyed client that is
// still referenced is returned and its tasks still run. The returned pointer keeps the client
// alive for the whole task, so the last reference may be dropped, and the destructor run, when
// that task ends.
std::shared_ptr<ConferenceClientImpl2> ConferenceClientImpl2::Alive(const std::weak_ptr<ConferenceClientImpl2>& weak) {
  std::shared_ptr<ConferenceClientImpl2> self = weak.lock();
  if (!self) return nullptr;
  if (self->destroyed() && self->Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).fix_66073597) {
    return nullptr;
  }
  return self;
}

// Callable from any thread. Posts one pass for the queue unless one is already waiting to start.
void ConferenceClientImpl2::PostPass(PassQueue queue, const char* location) {
  // Set after the caller's queue change: a pass that clears it has that
  // change to take, or a new pass is posted.
  const int index = static_cast<int>(queue);
  // Test and set are one atomic step, so of several threads arriving together only one posts; the
  // others rely on that pass to pick up their operations.
  if (pass_marks_->posted[index].exchange(true)) return;
  // Clears the mark when the task goes without running (a stopping SDK
  // thread drops it, a destroyed client skips it), so that later work posts
  // again.
  struct Ticket {
    Ticket(std::shared_ptr<PassMarks> marks, int index) : marks(std::move(marks)), index(index) {}
    // A copy would carry its own `ran` and could clear the mark on destruction while the real task
    // is still waiting.
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (!ran) marks->posted[index].store(false);
    }
    const std::shared_ptr<PassMarks> marks;
    const int index;
    bool ran = false;
  };
  // Shared so that every copy of the task refers to the same ticket; its destructor runs once,
  // when the last copy is gone.
  auto ticket = std::make_shared<Ticket>(pass_marks_, index);
  PostGuarded(location, [queue, ticket](ConferenceClientImpl2* self) {
    // From here the mark belongs to StartPass(). If the ticket cleared it as well, it could wipe
    // the mark of a newer pass posted while this one was running.
    ticket->ran = true;
    switch (queue) {
      case PassQueue::kPublish:
        self->ProcessPublishOps();
        return;
      case PassQueue::kTrackPublish:
        self->ProcessPublishOps2();
        return;
      case PassQueue::kSubscribe:
        self->ProcessSubscribeOps();
        return;
    }
  });
}

bool ConferenceClientImpl2::TrackPublishApi() {
  return Config()->GetOnePcConfig().track_pub_api;
}

// The trial switch counts only while the track publish API is on. Both are read from the
// configuration at each call, not cached.
bool ConferenceClientImpl2::ResetTrackQueue() {
  return TrackPublishApi() && Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).bugfix_250728;
}

void ConferenceClientImpl2::Leave(SuccessCallback on_success, FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl2::Leave", this);
  std::weak_ptr<ConferenceClientImpl2> weak = WeakSelf();
  bool ran = false;
  // Invoke blocks until the lambda is done, which is what allows the captures by reference and the
  // reading of `ran` below.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Leave"), [&] {
    std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
    if (!self) return;
    ran = true;
    // The base leave resets the channels before its logout (BeforeLogoutHook);
    // this reset covers a leave that stopped before it (signalling offline).
    self->ConferenceClientImpl::Leave(on_success, on_failure);
    self->ResetPCChannels();
    // The by-user audio records belong to the conference left.
    if (self->Config()->GetArcRTCSdkConfig().enableAudioRSApi) {
      // Cleared here and in the media context together, so that a user id met again in the next
      // conference does not start with the old mute or gain.
      self->remote_audio_source_records_.clear();
      if (self->zuv_context_) self->zuv_context_->ClearRemoteAudioSourceConfigs();
    }
  });
  // `ran` is false when the guard refused the client, so the base never received the callbacks and
  // on_failure has not been used. The callback is optional; without it the refusal is silent.
  if (!ran && on_failure) {
    // A destroyed client still answers once.
    WrapLoggedCallback("ConferenceClientImpl2::Leave->OnFailure", std::move(on_failure))(
        MakeException(kErrorRequest, "Conference client is destroyed."));
  }
}

void ConferenceClientImpl2::DestroyClient() {
  VELA_LOG(INFO) << "ConferenceClientImpl2::DestroyClient";
  // The base sets the destroyed flag first; its teardown starts with
  // TeardownHook, which answers the pending work and drops the channels.
  ConferenceClientImpl::DestroyClient();
}

void ConferenceClientImpl2::TeardownHook() {
  RTC_CHECK(sdk_thread::IsCurrent());
  ResetPCChannels();
}

// In a full leave ResetPCChannels() runs here and once more in Leave(), so it has to accept
// finding nothing left to cancel or drop.
void ConferenceClientImpl2::BeforeLogoutHook() {
  RTC_CHECK(sdk_thread::IsCurrent());
  ResetPCChannels();
}

// ---- Configuration ----------------------------------------------------------------------

void ConferenceClientImpl2::OnMvxConfigReady() {
  RTC_CHECK(sdk_thread::IsCurrent());
  MvxConfigPtr config = Config();
  const bool onepc = config->GetOnePcConfig().enable;
  // Until this store the flag has its initial value, true, so IsOnePc() already answers for one-PC
  // mode before the configuration is ready. It is atomic because Publish and Subscribe may read it
  // from other threads.
  onepc_enabled_.store(onepc);
  VELA_LOG(INFO) << "ConferenceClientImpl2::OnMvxConfigReady, is_onepc_enabled=" << (onepc ? 1 : 0);

  const vela::media::SimulcastConfig simulcast = config->GetSimulcastConfig();
  // The support check is made only when at least one camera or screen table is configured. A
  // missing factory counts as an encoder without simulcast.
  if (!simulcast.camera_bitrate_table.empty() || !simulcast.screen_bitrate_table.empty() ||
      !simulcast.camera_active_layers.empty() || !simulcast.screen_active_layers.empty()) {
    config->CheckSimulcastSupport(onepc,
                                  pc_dependency_factory_ ? pc_dependency_factory_->encoder_support_simulcast() : false);
  }
  // Skipped only when one-PC is on and the version is at most 10. One-PC with version 10 skips the
  // call, one-PC with 11 makes it, and with one-PC off it is made for any version.
  if (!(onepc && simulcast.lowest_valid_version <= 10)) config->DisableAv1ForMultiPc(false);

  bool bbr = false;
  if (onepc) {
    const vela::media::BbrConfig bbr_config = config->GetBbrConfig();
    // With fec_separation set, BBR and video FEC exclude each other: enable=true,
    // fec_separation=true and enable_fec=true give false, while either of the last two being false
    // gives true.
    bbr = bbr_config.enable && (!bbr_config.fec_separation || !config->GetVideoFecConfigV2().enable_fec);
    if (bbr) VELA_LOG(INFO) << "ConferenceClientImpl2::OnMvxConfigReady, enable_bbr=true";
  }
  // Called with false values as well, so that a configuration that turns a mode off releases what
  // this client held before.
  HoldOnePcSwitches(onepc, bbr);

  ConfigureRemoteControl();

  const vela::media::VideoRenderAPIConfig render = config->GetVideoRenderApiConfig();
  async_unsubscribe_enabled_ = onepc && render.enableAsyncRenderApi && render.enableAsyncUnsub;
  const vela::media::SdkTrialConfig trial = config->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig);
  VELA_LOG(INFO) << "ConferenceClientImpl2::OnMvxConfigReady, update downlink network weak checking parameters"
                 << ", enable:"
                 << ((trial.optimize_down_network_weak_check && trial.enable_smooth_level_poor_report) ? 1 : 0)
                 << ", interval:" << static_cast<int64_t>(trial.down_network_weak_check_interval_ms);
  ConfigureDownlinkWeakCheck();
}

void ConferenceClientImpl2::UpdateLipSyncSwitch() {
  MvxConfigPtr config = Config();
  // Relies on the flag stored by OnMvxConfigReady(). A false result is written too, which takes
  // back an earlier true once one of the three conditions no longer holds.
  const bool value = onepc_enabled_.load() && audio_sfu_enabled_ && config->GetOnePcConfig().enable_lip_sync;
  config->UpdateGrayConfig("enable_lip_sync_webrtc", value);
}

// ---- Small overrides ---------------------------------------------------------------------

void ConferenceClientImpl2::OnVideoEncodeResolutionChange(const std::string& session_id,
                                                          int32_t width,
                                                          int32_t height) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!IsOnePc()) {
    ConferenceClientImpl::OnVideoEncodeResolutionChange(session_id, width, height);
    return;
  }
  // Sizes of zero or below are dropped before the casts: -1 would otherwise become 4294967295 as
  // an unsigned width.
  if (uplink_pcc_ && width > 0 && height > 0) {
    uplink_pcc_->OnVideoEncodeResolutionChange(session_id, static_cast<uint32_t>(width),
                                               static_cast<uint32_t>(height));
  }
}

std::vector<std::string> ConferenceClientImpl2::GetParticipantIdsToSync() {
  if (!IsOnePc()) return ConferenceClientImpl::GetParticipantIdsToSync();
  RTC_CHECK(sdk_thread::IsCurrent());
  return downlink_pcc_ ? downlink_pcc_->GetSubscribedOwnerIds() : std::vector<std::string>();
}

// Each channel that exists must be connected, and a missing one does not count against the result.
// A connected uplink without a downlink gives true, a connected uplink with an unconnected
// downlink gives false, and with no channel at all the answer is true.
bool ConferenceClientImpl2::HasConnectedChannel() {
  if (!IsOnePc()) return ConferenceClientImpl::HasConnectedChannel();
  RTC_CHECK(sdk_thread::IsCurrent());
  if (uplink_pcc_ && !uplink_pcc_->IsIceConnected()) return false;
  return downlink_pcc_ ? downlink_pcc_->IsIceConnected() : true;
}

std::shared_ptr<zuv::base::LocalStream> ConferenceClientImpl2::GetPublishedScreenStream() {
  if (!IsOnePc()) return ConferenceClientImpl::GetPublishedScreenStream();
  return uplink_pcc_ ? uplink_pcc_->GetPublishedScreenStream() : nullptr;
}

std::shared_ptr<RemoteStream> ConferenceClientImpl2::GetSubscribedScreenStream(const std::string& user_id) {
  if (!IsOnePc()) return ConferenceClientImpl::GetSubscribedScreenStream(user_id);
  return downlink_pcc_ ? downlink_pcc_->GetSubscribedScreenStream(user_id) : nullptr;
}

void ConferenceClientImpl2::CollectPublishStats() {
  if (!IsOnePc()) {
    ConferenceClientImpl::CollectPublishStats();
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<std::unique_ptr<vela::media::StatsAttr>> records;
  // Without an uplink the list stays empty, and the analysis below still runs on it.
  if (uplink_pcc_) uplink_pcc_->GetBweIndex(&records);
  AnalysePublishStats(records);
}

void ConferenceClientImpl2::SetVideoDegradationPreference(std::shared_ptr<zuv::base::LocalStream> stream,
                                                          int32_t preference) {
  if (!IsOnePc()) {
    ConferenceClientImpl::SetVideoDegradationPreference(std::move(stream), preference);
    return;
  }
  if (!stream) {
    VELA_LOG(ERROR) << "Local stream cannot be nullptr.";
    return;
  }
  VELA_LOG(INFO) << "ConferenceClientImpl2::SetVideoDegradationPreference: " << preference << ", id: " << stream->Id();
  // The stream keeps the preference: the uplink applies it when it
  // publishes the stream, also when it is set before the uplink exists.
  PostGuarded("SetVideoDegradationPreference", [stream, preference](ConferenceClientImpl2* self) {
    // Compared when the task runs rather than at the call, so a value set by an earlier task is
    // taken into account. An unchanged preference does not reach the uplink.
    if (stream->DegradationPreference() == preference) return;
    stream->SetDegradationPreference(preference);
    if (self->uplink_pcc_) self->uplink_pcc_->SetDegradationPreference(preference, stream->Id());
  });
}

// ---- Statistics ---------------------------------------------------------------------------

void ConferenceClientImpl2::ReportOperationResult(const char* category,
                                                  const std::string& key,
                                                  bool ok,
                                                  const std::string& detail) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Wrapped in std::string because comparing two char pointers would compare addresses, not text.
  // Any category other than "publish" is logged as Subscribe.
  VELA_LOG(INFO) << "ConferenceClientImpl2::Batch-" << (std::string(category) == "publish" ? "Publish" : "Subscribe")
                 << " stream_id: " << key << ", result: " << (ok ? 1 : 0);
  std::shared_ptr<ConferenceStatistics> statistics =
      conference_statistics_ ? conference_statistics_->conference_statistics() : nullptr;
  if (!statistics) return;
  // An operation can fail before the statistics know its key, so the channel is started here to
  // give the failure event a place. A success does not open one.
  if (!ok && !statistics->HasChannel(key)) statistics->OnChannelStart(category, key, "", "", "", "", false);
  vela::media::StatsEvent event(vela::media::StatsNowMs(), category, ok ? "success" : "failed", 0);
  if (!detail.empty()) event.SetAttribute("extra_info", detail);
  statistics->AddChannelEvent(key, event);
}

// ---- Read access for tests -------------------------------------------------------------------

namespace {

// Copies only the sizes and flags, never the operations with their callbacks. The caller must hold
// ops_mutex_ throughout; keys with a null list are left out.
template <class Queue>
std::map<std::string, ConferenceClientImpl2::KeyState> ShapeOf(const Queue& queue) {
  std::map<std::string, ConferenceClientImpl2::KeyState> shape;
  for (const auto& [key, list] : queue) {
    if (list) shape[key] = {list->ops.size(), list->pending, list->batch_id};
  }
  return shape;
}

}  // namespace

// The lock covers the whole copy, so the counts and pending flags of all keys belong to the same
// moment. The returned map is independent of the queue.
std::map<std::string, ConferenceClientImpl2::KeyState> ConferenceClientImpl2::PublishQueueState(bool track_queue) {
  std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
  return ShapeOf(track_queue ? track_publish_ops_ : publish_ops_);
}

std::map<std::string, ConferenceClientImpl2::KeyState> ConferenceClientImpl2::SubscribeQueueState() {
  std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
  return ShapeOf(subscribe_ops_);
}

// A snapshot of the guarded counter: another thread may advance it as soon as the lock is
// released.
uint32_t ConferenceClientImpl2::next_request_id() {
  std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
  return next_request_id_;
}

}  // namespace zuv::conference
