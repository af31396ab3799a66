/*
 * Keeps per-user subscription records behind one mutex and runs queued work on one dedicated
 * message thread guarded by a second mutex; no method here takes both. Callers read a copy of a
 * record, change it and write it back whole, while the short setters change single fields of the
 * stored record under the lock. Subscribe requests raise a pending count, and a running flag hides
 * that count until the current task has finished. Work reaches the thread through Post or Invoke,
 * and the thread wrapper counts each such task for a periodic statistics line. Stop detaches the
 * thread first, so later posts are dropped.
 */
#include "src/publish/engine_remote_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <type_traits>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/thread_proxy.h"
#include "sdk/base/streams/stream.h"
#include "src/dispatcher/engine_internal_type_define.h"

namespace vela::rtc {

// ---- Clock ----------------------------------------------------------------------

namespace {

// A function-local static is built on first use, so the clock also works when called during static
// initialisation of another source file.
std::mutex& ClockMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<int64_t()>& TestClock() {
  static std::function<int64_t()> clock;
  return clock;
}

}  // namespace

// The installed function runs with the clock mutex held, so it must not call EngineRemoteNowMs or
// this setter itself: the mutex is not recursive.
void SetEngineRemoteClockForTesting(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  TestClock() = std::move(clock);
}

int64_t EngineRemoteNowMs() {
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    // An empty std::function tests false, which is how installing null brings back the wall clock.
    if (TestClock())
      return TestClock()();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Records --------------------------------------------------------------------

EngineRemoteSubscribeState::EngineRemoteSubscribeState()
    : subscribed_levels{{1, false}, {2, false}, {3, false}, {4, false}} {}

// The map is ordered by key, so the first true entry is the smallest level.
int32_t EngineRemoteSubscribeState::GetSubscribedLevel() const {
  for (const auto& [level, on] : subscribed_levels)
    if (on)
      return level;
  return 0;
}

// One pass both clears the old level and sets the new one, which keeps at most one entry true.
// With level 3 subscribed, SetSubscribedLevel(1) gives {1: true, 2: false, 3: false, 4: false};
// passing 0 matches no key and leaves all four false. Keys are never added here.
void EngineRemoteSubscribeState::SetSubscribedLevel(int32_t level) {
  for (auto& [key, on] : subscribed_levels)
    on = key == level;
}

void EngineRemoteSubscribeState::ClearSubscribedLevels() {
  for (auto& entry : subscribed_levels)
    entry.second = false;
}

// Covers both ways of recording a subscription: the camera uses the levels, audio and screen use
// the plain flag.
bool EngineRemoteSubscribeState::IsAnySubscribed() const {
  for (const auto& entry : subscribed_levels)
    if (entry.second)
      return true;
  return subscribed;
}

// With level 2 subscribed and need_update false, NeedUpdate(2) is false and NeedUpdate(1) is true.
// With nothing subscribed the current level is 0, so every wanted level from 1 to 4 needs an
// update.
bool EngineRemoteSubscribeState::NeedUpdate(int32_t level) const {
  return GetSubscribedLevel() == level ? need_update : true;
}

// need_update and subscribed_source survive this as well; a caller that wants the task fields
// cleared must do so itself, as the manager's Reset does.
void EngineRemoteSubscribeState::Reset() {
  state = 0;
  state_time_ms = 0;
  subscribed = false;
  ClearSubscribedLevels();
}

// From a fresh record, a change to state 1 at 1000 answers 0, and a change to state 2 at 1250
// answers 250. Reporting the same state again also restarts the measured time, since the time
// stamp is written on every call.
int64_t EngineRemoteSubscribeState::UpdateStateAndElapse(int32_t new_state) {
  const int32_t previous = state;
  state = new_state;
  const int64_t now = EngineRemoteNowMs();
  // State 0 means nothing was reported yet, so state_time_ms holds no usable start time and the
  // difference would be the whole clock value.
  const int64_t elapsed = previous != 0 ? now - state_time_ms : 0;
  state_time_ms = now;
  return elapsed;
}

namespace {

// Stops at the first match; a user without streams matches nothing.
template <class Match>
bool AnyStream(const EngineRemoteUser& user, Match match) {
  for (const auto& entry : user.streams)
    if (match(entry.second))
      return true;
  return false;
}

}  // namespace

bool EngineRemoteUser::HasCamera() const {
  return AnyStream(*this, [](const EngineRemoteStreamInfo& s) { return s.video_type == 1; });
}

bool EngineRemoteUser::HasScreenSharing() const {
  return AnyStream(*this, [](const EngineRemoteStreamInfo& s) { return s.video_type == 2; });
}

// Audio is tested by exclusion: any type other than 5 counts, including the default 0 of a stream
// record whose audio type was not filled in. The two video tests need an exact value instead.
bool EngineRemoteUser::HasAudio() const {
  return AnyStream(*this, [](const EngineRemoteStreamInfo& s) { return s.audio_type != 5; });
}

// ---- "sub-task-thread" ------------------------------------------------------------

// The message thread with its proxy and the queue counters of the statistics
// line. The counters cover the tasks posted through Post(); a task dropped
// unrun leaves the queue sizes without being processed.
class EngineRemoteManager::TaskThread : public std::enable_shared_from_this<TaskThread> {
 public:
  // The thread is named and started before the proxy is bound to it. The timer cannot start here,
  // because weak_from_this yields nothing until a shared_ptr owns the object.
  explicit TaskThread(int stats_interval_ms)
      : stats_interval_ms_(stats_interval_ms),
        counters_(std::make_shared<Counters>()),
        thread_(::rtc::MessageThread::Create()) {
    thread_->SetName(kThreadName);
    thread_->Start();
    proxy_ = std::make_shared<zuv::base::ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("EngineRemoteManager"),
                                                      thread_.get(), zuv::base::ThreadProxySwitches());
  }

  // After construction, once shared: the statistics timer holds a weak self.
  void StartStats() {
    if (stats_interval_ms_ > 0)
      ScheduleStats();
  }

  void Post(const ::rtc::Location& from, std::function<void()> task, int delay_ms) {
    if (!task)
      return;
    // The counter object is made before the closure is queued, so the task cannot run before it
    // has been counted. It is held by shared_ptr because std::function needs a copyable closure,
    // and copies must not count the task twice.
    auto counted = std::make_shared<Counted>(counters_, delay_ms > 0);
    proxy_->PostClosure(
        from,
        [counted, task = std::move(task)] {
          // Counted as processed before the task body runs, so a statistics line never includes
          // the running task in the queue size.
          counted->Run();
          task();
        },
        delay_ms);
  }

  // The statistics line: the queue sizes now, the counts since the previous
  // line.
  std::string TakeStatsLine() {
    // Sizes are loaded and left alone, while counts are exchanged with 0 and so cover one
    // interval. Three immediate posts that have run and one delayed post still waiting give
    // processed=3, delayed=1, posted=3 and a delayed queue size of 1. If the delayed task runs
    // before the next line, that line shows processed=1, delayed=0, posted=0 and size 0.
    Counters& c = *counters_;
    std::string line = "thread[name=";
    line += kThreadName;
    line += "], post_msg_list size=" + std::to_string(c.queued.load());
    line += ", cleared=0, processed=" + std::to_string(c.processed.exchange(0));
    line += ", delayed=" + std::to_string(c.delayed_posts.exchange(0));
    line += ", posted=" + std::to_string(c.posts.exchange(0));
    line += ", sent=0, send_msg_list size=0, delay post_msg_list size=" + std::to_string(c.queued_delayed.load());
    return line;
  }

  // The manager calls it once, after no other use can start.
  void Stop() {
    // Joined first, so the statistics timer is not running while the members
    // are released. On the thread itself nothing else runs meanwhile.
    if (!thread_->IsCurrent())
      thread_->Stop();
    // Both pointers are moved out, so the object must not be used after this; the manager ensures
    // that by detaching it under its own mutex before calling Stop.
    ReleaseThreadPair(std::move(thread_), std::move(proxy_));
  }

  bool IsCurrent() const { return thread_->IsCurrent(); }
  const std::shared_ptr<zuv::base::ThreadProxy>& proxy() const { return proxy_; }

 private:
  // Shared with every queued task rather than owned by the thread object alone, so a closure
  // destroyed late can still correct the queue size. The members are atomic because posting
  // threads and the task thread change them concurrently.
  struct Counters {
    std::atomic<uint64_t> posts{0};
    std::atomic<uint64_t> delayed_posts{0};
    std::atomic<uint64_t> processed{0};
    std::atomic<int64_t> queued{0};
    std::atomic<int64_t> queued_delayed{0};
  };

  // Travels with one posted task: counts the post, then either the run or
  // the drop (destroyed unrun) of the task.
  class Counted {
   public:
    Counted(std::shared_ptr<Counters> counters, bool delayed) : counters_(std::move(counters)), delayed_(delayed) {
      (delayed_ ? counters_->delayed_posts : counters_->posts).fetch_add(1);
      Queue().fetch_add(1);
    }
    // A task that ran has already left the queue size in Run; taking it off again here would drive
    // the size below the real number.
    ~Counted() {
      if (!ran_)
        Queue().fetch_sub(1);
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    void Run() {
      ran_ = true;
      Queue().fetch_sub(1);
      counters_->processed.fetch_add(1);
    }

   private:
    // The choice depends on the fixed delayed_ flag, so a task always leaves the same queue size
    // it entered.
    std::atomic<int64_t>& Queue() { return delayed_ ? counters_->queued_delayed : counters_->queued; }

    const std::shared_ptr<Counters> counters_;
    const bool delayed_;
    bool ran_ = false;
  };

  // Posts through the proxy directly, so the timer does not appear in the counts it reports. Each
  // run queues the next one, and the weak pointer keeps a waiting timer from holding the object
  // alive.
  void ScheduleStats() {
    std::weak_ptr<TaskThread> weak = weak_from_this();
    proxy_->PostClosure(
        RTC_FROM_HERE,
        [weak] {
          auto self = weak.lock();
          if (!self)
            return;
          RTC_LOG(LS_INFO) << self->TakeStatsLine();
          self->ScheduleStats();
        },
        stats_interval_ms_);
  }

  const int stats_interval_ms_;
  const std::shared_ptr<Counters> counters_;
  // Released only by Stop(), which the manager serialises with every other
  // use, after the thread has been joined.
  std::shared_ptr<::rtc::MessageThread> thread_;
  std::shared_ptr<zuv::base::ThreadProxy> proxy_;
};

// ---- Manager ---------------------------------------------------------------------

EngineRemoteManager::EngineRemoteManager() : EngineRemoteManager(Options()) {}

// StartStats must follow the make_shared in the initialiser, since the timer needs a weak pointer
// to an already shared object.
EngineRemoteManager::EngineRemoteManager(const Options& options)
    : thread_(std::make_shared<TaskThread>(options.queue_stats_interval_ms)) {
  thread_->StartStats();
}

// Stopping in the destructor body means the records and mutexes still exist while a running task
// finishes and the thread is joined.
EngineRemoteManager::~EngineRemoteManager() { Stop(); }

const EngineRemoteUser* EngineRemoteManager::FindLocked(const std::string& uid) const {
  if (uid.empty())
    return nullptr;
  auto it = users_.find(uid);
  return it == users_.end() ? nullptr : &it->second;
}

// A linear scan, as the map is keyed by user id. The empty id is refused first because records
// that no join has filled in carry an empty participant id and would otherwise match.
const EngineRemoteUser* EngineRemoteManager::FindByParticipantLocked(const std::string& participant_id) const {
  if (participant_id.empty())
    return nullptr;
  for (const auto& entry : users_)
    if (entry.second.participant_id == participant_id)
      return &entry.second;
  return nullptr;
}

// The copy covers strings, maps and views, but the stream pointers inside it still refer to the
// same stream objects as the stored record.
EngineRemoteUser EngineRemoteManager::GetRemoteUser(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const EngineRemoteUser* user = FindLocked(uid);
  return user ? *user : EngineRemoteUser();
}

EngineRemoteUser EngineRemoteManager::GetRemoteUserByParticipantId(const std::string& participant_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const EngineRemoteUser* user = FindByParticipantLocked(participant_id);
  return user ? *user : EngineRemoteUser();
}

std::string EngineRemoteManager::ParticipantIdOf(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const EngineRemoteUser* user = FindLocked(uid);
  return user ? user->participant_id : std::string();
}

std::string EngineRemoteManager::UidOfParticipant(const std::string& participant_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const EngineRemoteUser* user = FindByParticipantLocked(participant_id);
  return user ? user->uid : std::string();
}

// Lookup and insert happen under one lock, so two callers naming the same new user cannot both
// create a record. An existing record is returned as it stands; the current defaults are not
// applied to it again.
EngineRemoteUser EngineRemoteManager::GetOrAddRemoteUser(const std::string& uid) {
  EngineRemoteUser user;
  if (uid.empty())
    return user;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(uid);
  if (it != users_.end())
    return it->second;
  user.audio.want_sub = default_sub_audio_;
  user.camera.want_sub = default_sub_video_;
  user.screen.want_sub = default_sub_video_;
  user.camera.prefer_type = default_video_stream_type_;
  users_.emplace(uid, user);
  return user;
}

// Because an absent id is not inserted, a late write-back cannot bring back a user that was
// removed after the copy was taken.
void EngineRemoteManager::UpdateRemoteUser(const std::string& uid, const EngineRemoteUser& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(uid);
  if (it != users_.end())
    it->second = user;
}

void EngineRemoteManager::RemoveRemoteUser(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  users_.erase(uid);
}

// Reads the uid field inside the record, not the map key, so the result depends on the join
// handler having written that field.
std::vector<std::string> EngineRemoteManager::GetOnlineRemoteUsers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& entry : users_)
    if (entry.second.online)
      ids.push_back(entry.second.uid);
  return ids;
}

EngineRemoteUser EngineRemoteManager::GetChannelAudioUser() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channel_audio_;
}

void EngineRemoteManager::UpdateChannelAudioUser(const EngineRemoteUser& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  channel_audio_ = user;
}

void EngineRemoteManager::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  users_.clear();
  EngineRemoteSubscribeState& audio = channel_audio_.audio;
  audio.Reset();
  // The state's own Reset leaves these two fields alone. A running flag left true would make
  // HasPendingTask answer false for the mixed audio until something cleared it, and a left-over
  // count would look like a new request.
  audio.task_running = false;
  audio.pending_tasks = 0;
}

size_t EngineRemoteManager::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_.size();
}

void EngineRemoteManager::SetDefaultSubscribeAudio(bool sub) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_sub_audio_ = sub;
}

bool EngineRemoteManager::DefaultSubscribeAudio() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_sub_audio_;
}

// Affects only records created later; SetAllUsersVideoRequest changes the stored ones.
void EngineRemoteManager::SetDefaultSubscribeVideo(bool sub) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_sub_video_ = sub;
}

bool EngineRemoteManager::DefaultSubscribeVideo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_sub_video_;
}

void EngineRemoteManager::SetDefaultVideoStreamType(int32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_video_stream_type_ = type;
  for (auto& entry : users_)
    entry.second.camera.prefer_type = type;
}

int32_t EngineRemoteManager::DefaultVideoStreamType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_video_stream_type_;
}

// The wish and its source change under one lock, so a reader never sees a new wish paired with an
// old source.
void EngineRemoteManager::SetChannelAudioRequest(bool want, const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  channel_audio_.audio.want_sub = want;
  channel_audio_.audio.want_source = source;
}

void EngineRemoteManager::SetAllUsersVideoRequest(bool sub) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : users_) {
    entry.second.camera.want_sub = sub;
    entry.second.screen.want_sub = sub;
  }
}

void EngineRemoteManager::SetCameraNeedUpdate(const std::string& uid, bool need) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(uid);
  if (it != users_.end())
    it->second.camera.need_update = need;
}

namespace {

// The state a subscribe type addresses; null for an absent user or another
// type. Caller holds the registry mutex.
template <class Users, class Record>
auto* StateOf(Users& users, Record& channel_audio, const std::string& uid, int type) {
  using State = std::conditional_t<std::is_const_v<Record>, const EngineRemoteSubscribeState,
                                   EngineRemoteSubscribeState>;
  State* state = nullptr;
  // Checked before the user lookup, as the mixed audio lives outside the map and needs no user id.
  if (type == kSubscribeTypeMixedAudio)
    return static_cast<State*>(&channel_audio.audio);
  if (type != kSubscribeTypeCamera && type != kSubscribeTypeScreen)
    return state;
  auto it = users.find(uid);
  if (it == users.end())
    return state;
  // The pointer leads into the map's record and is valid only while the caller keeps the mutex.
  return static_cast<State*>(type == kSubscribeTypeCamera ? &it->second.camera : &it->second.screen);
}

}  // namespace

void EngineRemoteManager::SetTaskRunning(const std::string& uid, int type, bool running) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto* state = StateOf(users_, channel_audio_, uid, type))
    state->task_running = running;
}

bool EngineRemoteManager::IsTaskRunning(const std::string& uid, int type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* state = StateOf(users_, channel_audio_, uid, type);
  return state && state->task_running;
}

void EngineRemoteManager::AddPendingTask(const std::string& uid, int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto* state = StateOf(users_, channel_audio_, uid, type))
    ++state->pending_tasks;
}

// Testing and clearing under one lock means a request added at the same time is either part of
// this answer or stays counted for the next. Three requests during a run leave a count of 3: the
// query answers false while the flag is set, then true once with clear, then false.
bool EngineRemoteManager::HasPendingTask(const std::string& uid, int type, bool clear) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* state = StateOf(users_, channel_audio_, uid, type);
  if (!state || state->task_running)
    return false;
  const bool pending = state->pending_tasks > 0;
  if (clear)
    state->pending_tasks = 0;
  return pending;
}

namespace {

bool HasKind(const EngineRemoteUser& user, int type) {
  return type == kSubscribeTypeCamera ? user.HasCamera() : user.HasScreenSharing();
}

// Treats any type other than camera as screen, so callers must rule out other types first.
EngineRemoteSubscribeState& KindOf(EngineRemoteUser& user, int type) {
  return type == kSubscribeTypeCamera ? user.camera : user.screen;
}

}  // namespace

// Uses the same filter as GetUsersWithPendingTask, so what is counted here can be found there. A
// user whose task is running is counted too, and the request then waits for that task to finish.
void EngineRemoteManager::AddPendingTaskForAll(int type) {
  if (type != kSubscribeTypeCamera && type != kSubscribeTypeScreen)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : users_) {
    EngineRemoteUser& user = entry.second;
    if (!user.uid.empty() && !user.streams.empty() && HasKind(user, type))
      ++KindOf(user, type).pending_tasks;
  }
}

std::vector<std::string> EngineRemoteManager::GetUsersWithPendingTask(int type, bool clear) {
  std::vector<std::string> ids;
  if (type != kSubscribeTypeCamera && type != kSubscribeTypeScreen)
    return ids;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : users_) {
    EngineRemoteUser& user = entry.second;
    if (user.uid.empty() || user.streams.empty() || !HasKind(user, type))
      continue;
    EngineRemoteSubscribeState& state = KindOf(user, type);
    // Skipped before the clearing step, so requests that arrive during a run keep their count even
    // when clear is set.
    if (state.task_running)
      continue;
    // The list is filled before the count is zeroed; the other order would lose every request.
    if (state.pending_tasks > 0)
      ids.push_back(entry.first);
    if (clear)
      state.pending_tasks = 0;
  }
  return ids;
}

// Stream records without a stream object are passed over. The streams are queried with the
// registry mutex held, so the returned id belongs to a user stored at that moment.
std::string EngineRemoteManager::FindUserIdBySsrc(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [uid, user] : users_)
    for (const auto& entry : user.streams)
      if (entry.second.stream && entry.second.stream->HasAudioSsrc(ssrc))
        return uid;
  return std::string();
}

std::shared_ptr<EngineRemoteManager::TaskThread> EngineRemoteManager::thread() const {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return thread_;
}

void EngineRemoteManager::Post(const ::rtc::Location& from, std::function<void()> task, int delay_ms) {
  // Posting under the lock keeps Stop() from releasing the thread meanwhile.
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (thread_)
    thread_->Post(from, std::move(task), delay_ms);
}

void EngineRemoteManager::Post(const ::rtc::Location& from, std::function<void()> task, int delay_ms,
                               CallScope scope) {
  // The first question is put on the posting thread, before thread_mutex_ is taken. Work without a
  // scope, or queued while outside a call, goes to the plain Post and is not checked again, so
  // work queued ahead of a join is not mistaken for work of a left call.
  if (!scope.in_call || !scope.in_call()) {
    Post(from, std::move(task), delay_ms);
    return;
  }
  Post(
      from,
      [task = std::move(task), scope = std::move(scope)] {
        // Nothing was asked of this call before its leave and nothing is left
        // to report: the leave drops the requests.
        if (!scope.in_call()) {
          VELA_LOG(INFO) << scope.what << " of a left session dropped" << scope.detail;
          return;
        }
        task();
      },
      delay_ms);
}

std::shared_ptr<zuv::base::ThreadProxy> EngineRemoteManager::proxy() const {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return thread_ ? thread_->proxy() : nullptr;
}

bool EngineRemoteManager::IsCurrent() const {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return thread_ && thread_->IsCurrent();
}

// An empty task is enough: undelayed tasks run in posting order, so its completion shows that the
// earlier ones are done.
void EngineRemoteManager::Flush() {
  if (IsCurrent())
    return;
  Invoke(RTC_FROM_HERE, [] {});
}

void EngineRemoteManager::Invoke(const ::rtc::Location& from, std::function<void()> task) {
  // Waiting on the thread for a task queued to that same thread would never end, so the task runs
  // in place.
  if (IsCurrent()) {
    task();
    return;
  }
  // The task holds a marker; when it is dropped unrun (the thread stops)
  // the marker's destructor releases the waiter all the same.
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  struct Signal {
    explicit Signal(std::shared_ptr<Done> d) : done(std::move(d)) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal() {
      std::lock_guard<std::mutex> lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    }
    const std::shared_ptr<Done> done;
  };
  auto done = std::make_shared<Done>();
  {
    // The inner scope gives up the local reference before the wait. If it lasted longer, the
    // marker could not be destroyed and the wait would never end.
    auto signal = std::make_shared<Signal>(done);
    Post(from, [signal, task = std::move(task)] { task(); });
  }
  std::unique_lock<std::mutex> lock(done->mutex);
  // The predicate covers a marker destroyed before the wait begins, as happens when Post drops the
  // task at once, and spurious wake-ups as well.
  done->cv.wait(lock, [&] { return done->done; });
}

// The pointer is taken out under the lock but the join happens outside it, because the task being
// finished may itself call Post or IsCurrent, which need thread_mutex_; joining with the lock held
// would deadlock. A second call finds null and does nothing.
void EngineRemoteManager::Stop() {
  std::shared_ptr<TaskThread> thread;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    thread.swap(thread_);
  }
  if (thread)
    thread->Stop();
}

}  // namespace vela::rtc
