/*
 * Keeps a list of the codec calls in progress and a thread that walks it at intervals, reporting
 * the calls that have outlasted their limit. One reference-counted instance serves the process:
 * Hold creates or shares it, starts the checks and links a configuration to a statistics registry,
 * and the last Release deletes it. Codec threads add entries with Enter and remove them with
 * Leave. Check takes overdue entries out, then logs them and sends an event to the linked
 * registry. Enter and Leave lock InstanceMutex before list_mutex_; the check thread does not take
 * InstanceMutex, so Release can hold it while stopping that thread.
 */
#include "sdk/base/codecs/block_check/function_block_check.h"

#include <stdio.h>

#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "media_engine/rtc_base/thread_proxy.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "media_engine/stats/video_codec_state_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/time_utils.h"

namespace vela::media {

namespace {

// Guards the instance pointer, the reference count and the started flag.
std::mutex& InstanceMutex() {
  // Allocated once and not destroyed, so threads still running during static destruction can lock
  // it.
  static auto* mutex = new std::mutex();
  return *mutex;
}
FunctionBlockCheck* g_instance = nullptr;  // guarded by InstanceMutex()
std::atomic<int> g_references{0};
// Ids continue across instances. A call listed under one watchdog that returns under the next one
// therefore matches no entry there.
std::atomic<uint64_t> g_next_id{0};
std::atomic<FunctionBlockCheck::Clock> g_clock{nullptr};
// Indexed directly by the type constants, so Enter and listed() check the type before touching it.
std::atomic<uint64_t> g_listed[2] = {0, 0};

// Which registry reports the blocked calls of which configuration. Weak both
// ways: neither a client's registry nor an engine's configuration is kept
// alive by having held the watchdog.
struct RegistryLink {
  std::weak_ptr<MvxConfig> config;
  std::weak_ptr<WebrtcStatistics> registry;
};
std::mutex& LinksMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::vector<RegistryLink>& Links() {
  static auto* links = new std::vector<RegistryLink>();
  return *links;
}

// Compares ownership rather than addresses, which works without locking the weak pointer and still
// tells configurations apart after one has expired.
bool SameOwner(const std::weak_ptr<MvxConfig>& a, const std::shared_ptr<MvxConfig>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

const char* TypeName(int32_t type) {
  switch (type) {
    case FunctionInfo::kVideoEncoder:
      return "Video Encoder";
    case FunctionInfo::kVideoDecoder:
      return "Video Decoder";
    default:
      return "Unknown";
  }
}

}  // namespace

// Lets codec calls skip the mutex when there is no watchdog. It is only a hint: Enter looks at
// g_instance again under the lock.
std::atomic<bool> FunctionBlockCheck::live_{false};

// The call test matches this text, including the order of the fields and the punctuation.
std::string FunctionInfo::ToString() const {
  char pointer[32];
  snprintf(pointer, sizeof(pointer), "%p", instance);
  std::string text = "FunctionInfo{instance:";
  text += pointer;
  text += ", info:" + info;
  text += ", timestamp:" + std::to_string(timestamp);
  text += ", timeout:" + std::to_string(timeout);
  text += ", type:";
  text += TypeName(type);
  text += "}";
  return text;
}

// The first ("Start") and every later ("Loop") check: one walk, then the next
// check is posted.
class FunctionBlockCheck::CheckTask final : public rtc::ThreadProxy::Task {
 public:
  explicit CheckTask(FunctionBlockCheck* owner) : owner_(owner) {}
  void Run() override {
    owner_->Check();
    // Posting after the walk means that checks do not overlap or pile up when one is slow; the
    // interval counts from the end of the walk.
    owner_->PostLoop();
  }

 private:
  FunctionBlockCheck* const owner_;
};

// Starts the thread but posts no check; that is left to Start.
FunctionBlockCheck::FunctionBlockCheck() {
  rtc::TraceLogger trace(__FILE__, __LINE__, "FunctionBlockCheck ctor");
  thread_ = rtc::MessageThread::CreateWithSocketServer();
  thread_->SetName("function_block_check_thread");
  thread_->SetQueueStatsIntervalMs(10000);
  thread_->Start();
  proxy_ = std::make_unique<rtc::ThreadProxy>(
      rtc::Location("FunctionBlockCheck", "../../third_party/webrtc/api/function_block_check:40"), thread_.get());
}

FunctionBlockCheck::~FunctionBlockCheck() {
  rtc::TraceLogger trace(__FILE__, __LINE__, "FunctionBlockCheck dtor");
  // A check running now may still post its successor; Stop drops that one
  // unrun.
  proxy_->Clear2();
  // The thread has to stop before the members go, because queued tasks hold a bare pointer to this
  // object and the proxy refers to the thread.
  thread_->Stop();
  proxy_.reset();
  thread_.reset();
  std::lock_guard<std::mutex> lock(list_mutex_);
  entries_.clear();
}

void FunctionBlockCheck::Create() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (!g_instance) {
    g_instance = new FunctionBlockCheck();
    // Set only after construction has finished, and cleared before deletion.
    live_.store(true, std::memory_order_release);
  }
  g_references.fetch_add(1);
}

// The lock covers only the read. The pointer stays valid only while the caller has a hold of its
// own.
FunctionBlockCheck* FunctionBlockCheck::GetInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  return g_instance;
}

void FunctionBlockCheck::Start() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  // Without the started flag, a second Hold would begin a second chain of checks. The flag belongs
  // to the instance, so a new watchdog starts afresh.
  if (!g_instance || g_instance->started_) return;
  g_instance->started_ = true;
  g_instance->proxy_->Post(rtc::Location("Start", "../../third_party/webrtc/api/function_block_check:61"),
                           new CheckTask(g_instance));
}

void FunctionBlockCheck::Release() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (g_references.load() <= 0) return;
  // fetch_sub returns the value before the decrement: a result of 2 leaves one holder and returns,
  // while 1 means this was the last and goes on to delete.
  if (g_references.fetch_sub(1) != 1 || !g_instance) return;
  // Cleared first, so that codec calls starting now return at once instead of waiting on the mutex
  // while the thread is joined.
  live_.store(false, std::memory_order_release);
  // The checks never take this lock, so joining the thread here is safe.
  delete g_instance;
  g_instance = nullptr;
}

// Each Hold needs one Release, even when the arguments are null and no link is made.
void FunctionBlockCheck::Hold(const std::shared_ptr<MvxConfig>& config,
                              const std::shared_ptr<WebrtcStatisticsInterface>& registry) {
  Create();
  Start();
  LinkRegistry(config, registry);
}

void FunctionBlockCheck::LinkRegistry(const std::shared_ptr<MvxConfig>& config,
                                      const std::shared_ptr<WebrtcStatisticsInterface>& registry) {
  auto statistics = std::dynamic_pointer_cast<WebrtcStatistics>(registry);
  // A null configuration, or a registry of another implementation, leaves the existing links as
  // they are.
  if (!config || !statistics) return;
  std::lock_guard<std::mutex> lock(LinksMutex());
  std::vector<RegistryLink>& links = Links();
  // Dropping dead links and the previous one for this configuration leaves at most one per
  // configuration, so the latest registry wins.
  links.erase(std::remove_if(links.begin(), links.end(),
                             [&](const RegistryLink& l) {
                               return l.config.expired() || l.registry.expired() || SameOwner(l.config, config);
                             }),
              links.end());
  links.push_back({config, statistics});
}

// Gives null when there is no link and also when the linked registry has expired.
std::shared_ptr<WebrtcStatistics> FunctionBlockCheck::RegistryFor(const std::shared_ptr<MvxConfig>& config) {
  if (!config) return nullptr;
  std::lock_guard<std::mutex> lock(LinksMutex());
  for (const RegistryLink& l : Links())
    if (SameOwner(l.config, config)) return l.registry.lock();
  return nullptr;
}

uint64_t FunctionBlockCheck::Enter(FunctionInfo info) {
  if (!Active()) return 0;
  // Held until the entry is in the list, so Release cannot delete the instance in between.
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (!g_instance) return 0;
  info.timestamp = Now();
  if (info.type == FunctionInfo::kVideoEncoder || info.type == FunctionInfo::kVideoDecoder)
    g_listed[info.type].fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the old value, so adding 1 makes the first id 1 and keeps 0 for "not
  // listed".
  const uint64_t id = g_next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  std::lock_guard<std::mutex> list(g_instance->list_mutex_);
  g_instance->entries_.push_back({id, std::move(info)});
  return id;
}

// Finding no match is normal: a check may already have taken the entry out as overdue.
void FunctionBlockCheck::Leave(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (!g_instance) return;
  std::lock_guard<std::mutex> list(g_instance->list_mutex_);
  std::vector<Entry>& entries = g_instance->entries_;
  // The call that returns is usually the newest.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->id == id) {
      // A reverse iterator's base() points one element past it. With ids 4, 5, 6 and a match on 6,
      // it.base() is end(), while std::next(it).base() is the position of 6.
      entries.erase(std::next(it).base());
      return;
    }
  }
}

uint64_t FunctionBlockCheck::listed(int32_t type) {
  if (type != FunctionInfo::kVideoEncoder && type != FunctionInfo::kVideoDecoder) return 0;
  return g_listed[type].load(std::memory_order_relaxed);
}

void FunctionBlockCheck::SetClockForTesting(Clock clock) { g_clock.store(clock); }

size_t FunctionBlockCheck::EntryCount() {
  std::lock_guard<std::mutex> lock(list_mutex_);
  return entries_.size();
}

// Entries are stamped and checked through this one function, so replacing the clock affects both
// sides of the comparison.
int64_t FunctionBlockCheck::Now() {
  Clock clock = g_clock.load();
  return clock ? clock() : rtc::TimeMillis();
}

void FunctionBlockCheck::Check() {
  checks_.fetch_add(1);
  // Read before the list is locked; a call listed in between has a timestamp no earlier than this
  // and is kept.
  const int64_t now = Now();
  std::vector<FunctionInfo> expired;
  {
    std::lock_guard<std::mutex> lock(list_mutex_);
    auto keep = std::stable_partition(entries_.begin(), entries_.end(), [now](const Entry& e) {
      // The limit itself is still allowed: a call stamped 1000 with a timeout of 500 stays at 1500
      // and is overdue at 1501.
      return !(e.info.timestamp + static_cast<int64_t>(e.info.timeout) < now);
    });
    for (auto it = keep; it != entries_.end(); ++it) expired.push_back(std::move(it->info));
    // Taking the entry out here is what limits a blocked call to one report, however long it goes
    // on.
    entries_.erase(keep, entries_.end());
  }
  // Reported outside the list lock: a codec call returning now is not held
  // up by the log or the statistics.
  for (const FunctionInfo& info : expired) {
    VELA_LOG(WARNING) << info.ToString() << " has been blocked!";
    // The log line needs no configuration, but an event does, since the registry is found through
    // it.
    if (!info.config) continue;
    if (info.type != FunctionInfo::kVideoEncoder && info.type != FunctionInfo::kVideoDecoder) continue;
    // Without a source the call is only logged; with one, "encode" is reported as
    // "encode_blocked".
    if (std::shared_ptr<VideoCodecStateStatsSource> source =
            VideoCodecStateStatsSource::GetOrCreate(RegistryFor(info.config)))
      source->ReportException(info.info + "_blocked");
  }
}

void FunctionBlockCheck::PostLoop() {
  // Each run posts a new task for the next one. Because checks come at intervals, a call is
  // reported some time after its limit, not at the moment it passes.
  proxy_->PostDelayed(rtc::Location("Loop", "../../third_party/webrtc/api/function_block_check:112"),
                      check_interval_ms_, new CheckTask(this));
}

}  // namespace vela::media
