/*
 * Gathers the statistics events of a P2P client and its calls and turns them into log items.
 * Events enter through the recording methods into one client-level queue or into the queue of the
 * call's channel; media sources add theirs when the registry is asked to collect. Process drains
 * the queues into items that share one batch id, and TakeLogItems hands the items over. StartStats
 * sets the periodic work going, and each periodic task holds a weak reference and reads started_
 * to learn when to end. A call must pass through AddChannel before its modules or events can be
 * recorded, and RemoveChannel only marks it, so that the next pass can still report it.
 */
#include "sdk/p2p/p2p_statistics.h"

#include <atomic>
#include <utility>

#include <json/value.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/stats_vocabulary.h"
#include "sdk/base/statistics/conference_statistics_util.h"
#include "sdk/p2p/p2p_network_measurement.h"
#include "sdk/p2p/p2p_stats_log_item.h"

namespace zuv::p2p {

using vela::media::MvxConfig;
using vela::media::StatsEvent;
using vela::media::StatsEventList;
using vela::media::StatsItem;

namespace {

constexpr char kSharedSourceId[] = "shared";
// Attribute values of a signalling message's headers are cut to this length.
constexpr size_t kSignalingHeaderLogLength = 50;

// Pushes with the heap discipline; over `limit` the earliest event goes.
void PushBounded(StatsEventList* queue, StatsEvent event, size_t limit) {
  // The event goes in before the bound is applied, so a new event that is itself the earliest is
  // the one to go. With a limit of 400, a full queue grows to 401 for a moment and then loses one.
  queue->Push(std::move(event));
  while (queue->size() > limit) queue->Pop();
}

// Any kind other than the invite kind counts as accept; nothing here rejects an unknown string.
std::string_view ChannelEventName(const std::string& kind) {
  return kind == kP2pChannelKindInvite ? kModuleInvite : kModuleAccept;
}

}  // namespace

// ---- P2pStatsChannel -----------------------------------------------------------

void P2pStatsChannel::PushEvent(StatsEvent event) {
  PushBounded(&event_queue, std::move(event), kMaxEvents);
}

void P2pStatsChannel::AddModule(const std::string& module, const std::string& source_id) {
  modules.emplace(module, source_id);
}

// The swap empties the channel's queue in one step, so an event is reported once. What the
// registry then collects goes straight into the taken list and not through PushEvent, so
// kMaxEvents does not limit the size of an item.
std::unique_ptr<P2pStatsLogItem> P2pStatsChannel::BuildLogItem(vela::media::WebrtcStatisticsInterface* registry) {
  StatsEventList taken;
  taken.swap(event_queue);
  if (registry != nullptr) {
    for (const auto& [module, id] : modules) registry->CollectStats(&taken, module, id);
  }
  if (taken.empty()) return nullptr;
  std::unique_ptr<P2pStatsLogItem> item;
  // The trial switch is read again here although AddChannel has already read it: the remote user
  // is in the item only if the switch was on when the call was added and is still on in this pass.
  if (!remote_user_id.empty() &&
      vela::media::GetMvxConfig(mvx_config)->GetStatsTrialConfig().enable_p2p_stats_remote_uid) {
    item = std::make_unique<P2pStatsLogItem>(kLogCategoryChannelStats, room_id, call_id, remote_user_id,
                                             std::move(taken), mvx_config);
  } else {
    item = std::make_unique<P2pStatsLogItem>(kLogCategoryChannelStats, room_id, call_id, std::move(taken),
                                             mvx_config);
  }
  if (!options.empty() && add_option) item->SetStreamOptions(options);
  return item;
}

// ---- P2pStatistics: life cycle ---------------------------------------------------

const std::vector<std::string>& P2pStatistics::SharedModules() {
  static const std::vector<std::string> modules = {
      "audio_device_buffer", "audio_processing", "audio_processing_shared", "audio_mos",
      "network",             "audio_device_info", "screen_capture",         "video_capture",
      "render",              "gpu_encoder_info",  "video_codec_state"};
  return modules;
}

std::shared_ptr<P2pStatistics> P2pStatistics::Create(std::shared_ptr<MvxConfigHandle> handle,
                                                     P2pStatisticsDeps deps) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  // The constructor is private, so make_shared cannot be used here. The weak reference can only be
  // set once a shared_ptr owns the object, which is why the registration waits until after
  // construction.
  std::shared_ptr<P2pStatistics> statistics(new P2pStatistics(std::move(handle), std::move(deps)));
  statistics->weak_this_ = statistics;
  // Only now: an item reported from here on finds the weak reference set.
  if (statistics->registry_) {
    statistics->registry_->SetEventObserver(statistics.get());
    statistics->registered_ = true;
  }
  return statistics;
}

// Leaves registry_, scheduler_ and measurement_ null, so methods that use them have to test them
// first.
P2pStatistics::P2pStatistics() = default;

// The order of the members in the class matters: mvx_config_ is declared before
// mvx_config_handle_, so it is initialised from the handle before the handle is moved away. With
// the two declarations swapped, the configuration would come out null.
P2pStatistics::P2pStatistics(std::shared_ptr<MvxConfigHandle> handle, P2pStatisticsDeps deps)
    : mvx_config_(handle ? handle->config() : nullptr),
      mvx_config_handle_(std::move(handle)),
      deps_(std::move(deps)) {
  registry_ = deps_.registry;
  scheduler_ = deps_.scheduler ? deps_.scheduler : zuv::conference::MakeSdkThreadStatisticsScheduler();
  VELA_LOG_T(INFO) << "P2pStatistics::ctor";
  for (const std::string& module : SharedModules()) shared_modules_.emplace(module, kSharedSourceId);
  // Queued before any pass is scheduled, so the client's creation is part of the first pass unless
  // the bound pushes it out.
  PushEvent(StatsEvent(NowMs(), std::string(kModuleP2p), std::string(kEventCreateClient), 1));
  measurement_ = P2pMeasurement::Create(mvx_config_, deps_.measurement_environment);
}

P2pStatistics::~P2pStatistics() {
  VELA_LOG_T(INFO) << "P2pStatistics::dtor";
  // A registry that outlives this object must not call it any more; after
  // Shutdown the registry may already serve another observer.
  if (registered_ && registry_) registry_->SetEventObserver(nullptr);
}

int64_t P2pStatistics::NowMs() const {
  return deps_.now_ms ? deps_.now_ms() : vela::media::StatsNowMs();
}

int64_t P2pStatistics::WallNowMs() const {
  // The default clock counts nanoseconds; dividing by 1000000 gives milliseconds, so 1500000000
  // becomes 1500.
  return deps_.wall_now_ms ? deps_.wall_now_ms() : vela::media::StatsWallTimeNs() / 1000000;
}

void P2pStatistics::SetNetworkObserver(MvxEventObserver* observer) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  if (measurement_) measurement_->SetObserver(observer);
}

void P2pStatistics::SetStatsPeriod(int64_t period_ms) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  stats_period_ms_ = period_ms;
}

bool P2pStatistics::NetworkSamplingOn() const {
  const vela::media::NetworkMonitorTrialConfig trial =
      vela::media::GetMvxConfig(mvx_config_)->GetNetworkMonitorTrialConfig();
  return trial.p2p_report_peer_network_quality || trial.enable_bwe_network_quality_monitor;
}

void P2pStatistics::StartStats() {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pStatistics::StartStats";
  bool expected = false;
  // Only the change from stopped to started goes on. A second call while running returns here;
  // otherwise each periodic task would be posted twice.
  if (!started_.compare_exchange_strong(expected, true)) return;
  // The first pass comes one full period after the start, not at once.
  LoopProcess();
  const std::shared_ptr<MvxConfig> config = vela::media::GetMvxConfig(mvx_config_);
  PostRepeating("source tick", deps_.tick_interval_ms, &P2pStatistics::TickChannelSources);
  // The interval is read once, at the start; a later change of the configuration does not alter
  // the running task.
  PostRepeating("source processing", config->GetStatsConfig().stats_data_process_interval_ms,
                &P2pStatistics::StartChannelSources);
  const vela::media::ProjectionConfig projection = config->GetProjectionConfig();
  if (projection.is_p2p_projection && projection.enable_p2p_system_info_stats) {
    PostRepeating("system information", projection.p2p_system_info_stats_interval_ms,
                  &P2pStatistics::LogSystemInfo);
  }
  if (measurement_ && NetworkSamplingOn()) measurement_->StartSampleNetwork();
}

void P2pStatistics::StopStats() {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pStatistics::StopStats";
  bool expected = true;
  if (!started_.compare_exchange_strong(expected, false)) return;
  // The sources are started before the pass, in the same order as in RemoveChannel, so that what
  // they queue can still be collected. Process does not look at started_, so it runs although the
  // flag is already cleared.
  StartChannelSources();
  Process();
  // Sampling started under a switch that may have changed since.
  if (measurement_ && measurement_->sampling()) measurement_->StopSampleNetwork();
}

void P2pStatistics::Shutdown() {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pStatistics::Shutdown";
  // With the flag cleared, a StopStats that comes later returns early and makes no final pass, and
  // the periodic tasks end at their next run.
  started_.store(false, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (registry_) registry_->SetEventObserver(nullptr);
  registered_ = false;
  channels_.clear();
  log_items_.clear();
}

// ---- Periodic work -------------------------------------------------------------

void P2pStatistics::PostRepeating(const char* name, int period_ms, void (P2pStatistics::*work)()) {
  if (!scheduler_) return;
  // A period of 0 would rerun the task without pause: such a task stays off.
  if (period_ms <= 0) {
    VELA_LOG_T(WARNING) << "P2pStatistics " << name << " off, period " << period_ms;
    return;
  }
  // The task's return value says whether it is finished: true ends the repetition. started_ is
  // read again after the work because the work itself may have led to a stop. The locked pointer
  // keeps the object alive for the length of one run.
  scheduler_->PostRepeating(
      RTC_FROM_HERE,
      [weak = weak_this_, work]() -> bool {
        std::shared_ptr<P2pStatistics> self = weak.lock();
        if (!self) return true;
        if (self->started_.load()) (self.get()->*work)();
        return !self->started_.load();
      },
      period_ms);
}

void P2pStatistics::LoopProcess() {
  if (!scheduler_) return;
  // The low 32 bits of the period are the delay.
  const int delay_ms = static_cast<int32_t>(static_cast<uint32_t>(stats_period_ms_));
  if (delay_ms <= 0) {
    VELA_LOG_T(WARNING) << "P2pStatistics process off, period " << stats_period_ms_;
    return;
  }
  scheduler_->PostDelayed(
      RTC_FROM_HERE,
      [weak = weak_this_]() {
        std::shared_ptr<P2pStatistics> self = weak.lock();
        if (!self || !self->started_.load()) return;
        // The next pass is scheduled after this one is done, so passes cannot overlap, and the
        // period is read anew each round. The time a pass takes adds to the distance between two
        // passes.
        self->Process();
        self->LoopProcess();
      },
      delay_ms);
}

void P2pStatistics::TickChannelSources() {
  if (!registry_) return;
  for (const auto& [call_id, channel] : channels_) {
    // RemoveChannel has already started and collected the sources of an ended call, so they are
    // not ticked again.
    if (channel->ended) continue;
    for (const auto& [module, id] : channel->modules) registry_->TickSources(module, id);
  }
}

void P2pStatistics::StartChannelSources() {
  if (!registry_) return;
  for (const auto& [call_id, channel] : channels_) {
    if (channel->ended) continue;
    for (const auto& [module, id] : channel->modules) registry_->StartSources(module, id);
  }
}

void P2pStatistics::LogSystemInfo() {
  // Nothing is gathered into the value yet.
  const Json::Value info;
  VELA_LOG_T(INFO) << "system info " << zuv::conference::CompactJson(info);
}

// ---- Passes --------------------------------------------------------------------

void P2pStatistics::AppendLogItem(std::unique_ptr<P2pStatsLogItem> item, const std::string& batch) {
  // The batch id is set before the item is serialized, and both happen before the item starts
  // waiting in log_items_.
  item->SetBatch(batch);
  item->Serialize();
  log_items_.push_back(std::move(item));
}

// Client-level events come first, then one item per channel that has something to report; an empty
// queue makes no item. It may be called directly, since it does not depend on started_.
void P2pStatistics::Process() {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  VELA_TRACE_LOGGER("P2pStatistics::Process", this);
  StatsEventList taken;
  taken.swap(event_queue_);
  if (registry_) {
    for (const auto& [module, id] : shared_modules_) registry_->CollectStats(&taken, module, id);
  }
  // Taken once per pass, so that the items of one pass can be recognised as belonging together.
  const std::string batch = std::to_string(WallNowMs());
  if (!taken.empty()) {
    // The client's item carries the id of the call added last. It stays in place after that call
    // ends and is empty before the first call.
    AppendLogItem(std::make_unique<P2pStatsLogItem>(kLogCategoryCallStats, current_call_id_, std::move(taken),
                                                    mvx_config_),
                  batch);
  }
  for (auto it = channels_.begin(); it != channels_.end();) {
    std::unique_ptr<P2pStatsLogItem> item = it->second->BuildLogItem(registry_.get());
    if (item) AppendLogItem(std::move(item), batch);
    // The ended channel leaves only after its last events were put into an item above. erase
    // returns the next iterator; advancing the erased one would be undefined behaviour.
    if (it->second->ended) {
      VELA_LOG_T(INFO) << "P2pStatistics channel leaves: " << it->first;
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
  if (log_items_.size() > kMaxLogItems) {
    // New items are appended, so the oldest stand at the front: with 1003 items the first 3 go.
    const size_t excess = log_items_.size() - kMaxLogItems;
    log_items_.erase(log_items_.begin(), log_items_.begin() + static_cast<std::ptrdiff_t>(excess));
    VELA_LOG_T(WARNING) << "P2pStatistics drops " << excess << " untaken log items, keeps " << kMaxLogItems;
  }
}

P2pStatsLogItemList P2pStatistics::TakeLogItems() {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  P2pStatsLogItemList items;
  // The swap passes ownership to the caller and leaves the list empty, so an item is handed out
  // once, oldest first.
  items.swap(log_items_);
  return items;
}

// ---- Recording -----------------------------------------------------------------

void P2pStatistics::PushEvent(StatsEvent event) {
  PushBounded(&event_queue_, std::move(event), kMaxEvents);
}

std::shared_ptr<P2pStatsChannel> P2pStatistics::LookUp(const std::string& call_id) const {
  auto it = channels_.find(call_id);
  if (it == channels_.end()) {
    VELA_LOG_T(WARNING) << "P2pStatistics channel not found:" << call_id;
    return nullptr;
  }
  return it->second;
}

// Unlike LookUp, it logs nothing when the call is unknown. The raw pointer is valid only while the
// channel stays in the map, which ends with the pass after RemoveChannel or with Shutdown.
const P2pStatsChannel* P2pStatistics::FindChannel(const std::string& call_id) const {
  auto it = channels_.find(call_id);
  return it == channels_.end() ? nullptr : it->second.get();
}

void P2pStatistics::AddChannel(const std::string& kind, const std::string& call_id, const std::string& media_label) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  auto existing = channels_.find(call_id);
  // An ended call's measurement channel is gone for good.
  const bool ended = existing != channels_.end() && existing->second->ended;
  // This also runs for a call whose channel is still live: a repeated AddChannel sets the
  // measurement state again and then stops at the warning. The id of an ended call can be added
  // afresh once a pass has erased the old channel.
  if (measurement_ && !ended) measurement_->SetChannelState(call_id, 1);
  if (existing != channels_.end()) {
    VELA_LOG_T(WARNING) << "P2pStatistics channel already exist.";
    return;
  }
  current_call_id_ = call_id;
  const std::shared_ptr<MvxConfig> config = vela::media::GetMvxConfig(mvx_config_);
  auto channel = std::make_shared<P2pStatsChannel>();
  // current_call_id_ was set just above, so the room id and the call id are equal here.
  channel->room_id = current_call_id_;
  channel->call_id = call_id;
  channel->options = media_label;
  // Copied when the call is added, so a later change of the setting does not reach this channel.
  // It decides whether BuildLogItem attaches the media label.
  channel->add_option = config->GetP2pStatsConfig().add_option;
  channel->mvx_config = mvx_config_;
  if (!remote_user_id_.empty() && config->GetStatsTrialConfig().enable_p2p_stats_remote_uid) {
    channel->remote_user_id = remote_user_id_;
  }
  const int64_t now = NowMs();
  // A new call is recorded twice with the same timestamp: here in the client's queue, named after
  // the kind, and below in the call's own queue, where the kind serves as the module.
  StatsEvent call_event(now, std::string(kModuleP2p), std::string(ChannelEventName(kind)), 1);
  call_event.SetAttribute(kKeyChannelId, call_id);
  PushEvent(std::move(call_event));
  channels_.emplace(call_id, channel);
  StatsEvent initialize(now, kind, std::string(kEventInitialize), 2);
  initialize.SetAttribute(kKeyOptions, media_label);
  channel->PushEvent(std::move(initialize));
}

void P2pStatistics::RemoveChannel(const std::string& call_id) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  // A call that ended before its channel recorded anything has none.
  auto it = channels_.find(call_id);
  // A second RemoveChannel for the same call stops here, so its sources are not collected twice.
  if (it == channels_.end() || it->second->ended) return;
  const std::shared_ptr<P2pStatsChannel> channel = it->second;
  VELA_LOG_T(INFO) << "P2pStatistics::RemoveChannel " << call_id;
  // The call's sources go with its peer connection: what they hold is taken
  // now and reported with the next pass.
  if (registry_) {
    for (const auto& [module, id] : channel->modules) registry_->StartSources(module, id);
    // Collecting writes directly into the queue and passes by the bound in PushEvent, so the queue
    // is trimmed afterwards. With 150 queued and 80 collected events, the 30 earliest go.
    for (const auto& [module, id] : channel->modules) registry_->CollectStats(&channel->event_queue, module, id);
  }
  while (channel->event_queue.size() > P2pStatsChannel::kMaxEvents) channel->event_queue.Pop();
  // The channel stays in the map until the next pass, so events recorded for the call in the
  // meantime are still accepted and reported.
  channel->ended = true;
  if (measurement_) measurement_->RemoveChannel(call_id);
}

void P2pStatistics::RegisterWebRTCStatsModule(const std::string& call_id,
                                              const std::string& module,
                                              const std::string& source_id) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  // The call needs a channel first; without one the registration is dropped with LookUp's warning
  // and the measurement does not hear of the source either.
  std::shared_ptr<P2pStatsChannel> channel = LookUp(call_id);
  if (!channel) return;
  VELA_LOG_T(INFO) << "RegisterWebRTCStatsModule " << module << ", " << source_id;
  channel->AddModule(module, source_id);
  if (measurement_) measurement_->AddStreamToChannel(call_id, source_id);
}

void P2pStatistics::RecordEvent(const std::string& module, const std::string& call_id, const std::string& event) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  std::shared_ptr<P2pStatsChannel> channel = LookUp(call_id);
  if (!channel) return;
  channel->PushEvent(StatsEvent(NowMs(), module, event, 2));
}

void P2pStatistics::RecordIceStats(const std::string& call_id,
                                   int32_t rtt,
                                   int32_t min_rtt,
                                   int32_t max_rtt,
                                   double rr) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  std::shared_ptr<P2pStatsChannel> channel = LookUp(call_id);
  if (!channel) return;
  StatsEvent event(NowMs(), std::string(kModuleIceChannel), std::string(kEventStats), 2);
  event.SetAttribute(kKeyRtt, rtt);
  event.SetAttribute(kKeyMinRtt, min_rtt);
  event.SetAttribute(kKeyMaxRtt, max_rtt);
  event.SetAttribute(kKeyRr, rr);
  channel->PushEvent(std::move(event));
}

void P2pStatistics::RecordSignaling(const std::string& action, const SignalingMessage& message) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  RTC_CHECK(action == kValueEventSignalingActionSend || action == kValueEventSignalingActionRecv)
      << "signaling action " << action;
  StatsEvent event(NowMs(), std::string(kModuleP2p), std::string(kEventSignaling), 1);
  event.SetAttribute(kKeyEventSignalingAction, action);
  event.SetAttribute(kKeyEventSignalingType, message.type);
  event.SetAttribute(kKeyEventSignalingCallId, message.call_id);
  event.SetAttribute(kKeyEventSignalingMethod, message.method);
  event.SetAttribute(kKeyEventSignalingCseq, message.cseq);
  event.SetAttribute(kKeyEventSignalingFrom, SignalingUserToString(message.from));
  event.SetAttribute(kKeyEventSignalingTo, SignalingUserToString(message.to));
  event.SetAttribute(kKeyEventSignalingRoute, message.route);
  if (message.type == SIGNALING_TYPE_RESPONSE) {
    event.SetAttribute(kKeyEventSignalingStatus, message.status_code);
    event.SetAttribute(kKeyEventSignalingStatusMsg, message.status_msg);
  }
  // Optional fields are left out instead of being recorded empty, and a reason code of 0 counts as
  // no reason.
  if (!message.call_type.empty()) event.SetAttribute(kKeyEventSignalingCallType, message.call_type);
  if (!message.biz_type.empty()) event.SetAttribute(kKeyEventSignalingBiz, message.biz_type);
  if (message.reason_code != 0) event.SetAttribute(kKeyEventSignalingReason, message.reason_code);
  // The records reach the log and the application: keying material in a
  // header (a description) is masked before the value is cut, so that a cut
  // cannot hide it from the mask.
  for (const auto& [key, value] : message.headers) {
    event.SetAttribute(key, TruncateForLog(vela::base::MaskSdpSecrets(value), kSignalingHeaderLogLength));
  }
  PushEvent(std::move(event));
}

// ---- Items from the registry ---------------------------------------------------------

void P2pStatistics::OnMvxEvent(const StatsItem& item) {
  if (!scheduler_) return;
  // The item is captured by value because the caller's reference need not outlive this call, and
  // the weak reference keeps a waiting task from prolonging the object's life. started_ is not
  // consulted, so items reach the measurement while the statistics are stopped too.
  scheduler_->Post(RTC_FROM_HERE, [weak = weak_this_, item]() {
    std::shared_ptr<P2pStatistics> self = weak.lock();
    if (self && self->measurement_) self->measurement_->OnMvxEvent(item);
  });
}

std::shared_ptr<P2pStatistics> MakeP2pClientStatistics(std::shared_ptr<MvxConfigHandle> handle) {
  P2pStatisticsDeps deps;
  // Each call makes a new registry, so clients do not share one. The other dependencies stay at
  // their defaults, which means the real clocks and the SDK thread's scheduler.
  deps.registry = std::make_shared<vela::media::WebrtcStatistics>();
  return P2pStatistics::Create(std::move(handle), std::move(deps));
}

}  // namespace zuv::p2p
