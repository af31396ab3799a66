/*
 * Runs the engine's subtitle session on a thread of its own and hands what the service sends to
 * the application's observer. Operations and engine hooks are invoked on or posted to that thread,
 * where session, groups, languages and flags are used without a lock; data-sync callbacks are
 * posted there too, marked with the session generation they belong to. A session is joined on a
 * session-created event or on enabling, and its confirmation triggers the speak update. Language
 * groups are joined only while the session is joined and subtitles are both enabled and
 * subscribed. Group messages are then parsed and their sentences posted through observers_.
 */
#include "src/subtitles/subtitle_manager_impl.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/thread_proxy.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/subtitles/subtitle_message.h"
#include "src/subtitles/subtitle_observer_channel.h"

// Every line of the manager starts with its address.
#define SUBTITLE_LOG(sev, who) RTC_LOG(sev) << ::vela::base::AddressText(who) << ": "
// Addresses in full (the log's own pointer output keeps 32 bits).
#define ADDR(p) ::vela::base::AddressText(p)

namespace vela::rtc {
namespace {

const std::vector<std::string>& BuiltInSpeakLanguages() {
  // Order matters: the constructor takes the first entry, "multilingual", as the starting speak
  // language.
  static const std::vector<std::string> kList = {
      "multilingual", "cn", "en", "ja", "ko", "yue", "th", "id", "fr", "es", "pt", "vi", "ru", "de", "it",
      "ar",           "pl", "fil", "ms", "hi", "sv", "fi", "cs", "tr", "hu", "lo", "pt-br", "es-ar", "es-mx"};
  return kList;
}

// The first entry names the group of the recognised text, not a language.
const std::vector<std::string>& BuiltInTranslateLanguages() {
  // A list apart from the speak languages: "yue" or "pt-br", for instance, can be spoken but not
  // chosen here. The first entry is also the starting selection.
  static const std::vector<std::string> kList = {"source", "cn", "en", "ja", "ko", "th", "id", "fr", "es",
                                                 "pt",     "vi", "ru", "de", "it", "ar", "pl", "fil", "ms",
                                                 "hi",     "sv", "fi", "cs", "tr", "hu", "lo"};
  return kList;
}

bool Contains(const std::vector<std::string>& list, const std::string& entry) {
  // An exact match, so "EN" is not found in a list that holds "en".
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// "[a,b,]"; nothing for an empty list.
std::string ListText(const std::vector<std::string>& list) {
  if (list.empty())
    return std::string();
  std::string text = "[";
  for (const std::string& entry : list) {
    text += entry;
    text += ',';
  }
  text += ']';
  return text;
}

// Entries of `a` that `b` lacks (both sorted; duplicates count).
std::vector<std::string> Difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // With a = {cn, en} and b = {en, source} this gives {cn}; with the two swapped it gives
  // {source}. SetCurrentTranslateLanguages gets its added and removed languages from such a pair
  // of calls.
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

// ---- Group listener (data-sync threads) ----------------------------------------

void RtcEngineSubtitleManagerImpl::SubtitleGroupListener::OnGroupJoinConfirm(int32_t result,
                                                                              const std::string& group_id) {
  // Only logged: groups_ gets its entry when the join is requested, not when this confirmation
  // arrives.
  SUBTITLE_LOG(LS_INFO, manager_) << "Join subtitle group " << group_id << " return " << result;
}

void RtcEngineSubtitleManagerImpl::SubtitleGroupListener::OnGroupLeaveConfirm(int32_t result,
                                                                               const std::string& group_id) {
  SUBTITLE_LOG(LS_INFO, manager_) << "Leave subtitle group " << group_id << " return " << result;
}

void RtcEngineSubtitleManagerImpl::SubtitleGroupListener::OnMessage(const std::string& data,
                                                                     const std::string& from_pid,
                                                                     const std::string& group_id) {
  // One listener object serves all the groups, so group_id is what tells their messages apart. The
  // manager's OnMessage only checks the size here and posts the rest to its own thread.
  if (manager_)
    manager_->OnMessage(data, from_pid, group_id);
}

// ---- Construction -----------------------------------------------------------------

RtcEngineSubtitleManagerImpl::RtcEngineSubtitleManagerImpl(std::shared_ptr<EventDispatcher> dispatcher)
    : RtcEngineSubtitleManagerImpl(std::move(dispatcher), Options()) {}

// Members are initialised in the order the class declares them, so each language list has to be
// declared before the current selection that reads its front().
RtcEngineSubtitleManagerImpl::RtcEngineSubtitleManagerImpl(std::shared_ptr<EventDispatcher> dispatcher,
                                                           const Options& options)
    : observers_(std::make_unique<SubtitleObserverChannel>(std::move(dispatcher))),
      speakLanguages_(BuiltInSpeakLanguages()),
      currentSpeakLanguage_(speakLanguages_.front()),
      translateLanguages_(BuiltInTranslateLanguages()),
      currentTranslateLanguages_({translateLanguages_.front()}) {
  // With fail_thread_start set, thread_ stays null just as after a failed Start(), and the object
  // takes the same path without a thread.
  if (!options.fail_thread_start) {
    std::unique_ptr<::rtc::MessageThread> thread = ::rtc::MessageThread::CreateWithSocketServer();
    thread->SetName(kThreadName);
    thread->SetQueueStatsIntervalMs(options.queue_stats_interval_ms);
    // The thread is kept only once it runs, so a non-null thread_ means a started thread; the
    // operations below test just that.
    if (thread->Start())
      thread_ = std::move(thread);
  }
  if (thread_) {
    // proxy_ exists exactly when thread_ does, so a task that runs on the thread can use proxy_
    // without a check.
    proxy_ = std::make_unique<zuv::base::ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("RtcEngineSubtitleManagerImpl"),
                                                      thread_.get(), zuv::base::ThreadProxySwitches());
  } else {
    SUBTITLE_LOG(LS_ERROR, this) << "Failed to start subtitle thread: subtitles are off for this engine";
  }
  SUBTITLE_LOG(LS_INFO, this) << "RtcEngineSubtitleManagerImpl ctor, current speak lang:" << currentSpeakLanguage_
                              << ", current translate langs: " << ListText(currentTranslateLanguages_);
}

RtcEngineSubtitleManagerImpl::~RtcEngineSubtitleManagerImpl() {
  SUBTITLE_LOG(LS_INFO, this) << "RtcEngineSubtitleManagerImpl dtor";
  // Without a thread this does nothing, and there is then no session to leave, as sessions are
  // joined only on the thread. Otherwise it blocks until the task is done, so capturing this is
  // fine.
  RunOnThread(RTC_FROM_HERE, [this] {
    if (session_)
      LeaveSession();
    // No data-sync thread reaches this object once these have returned...
    DetachSession();
    groups_.clear();
    // ... and what they posted before is dropped here, on the thread, so
    // that no task queued behind this one (a session-created event, say)
    // runs and hands this object out again.
    proxy_->ClearAll();
  });
  if (proxy_) {
    // Nothing queued runs: the loop stops (a task still running posts into
    // a queue that is deleted with the thread).
    proxy_->ClearAll();
    // Both members are moved out together and are null from here on.
    ReleaseThreadPair(std::shared_ptr<::rtc::MessageThread>(std::move(thread_)),
                      std::shared_ptr<zuv::base::ThreadProxy>(std::move(proxy_)));
  }
  // Comes after the task above because LeaveSession still needs the client to destroy the session.
  dsClient_.reset();
  // A callback running on the dispatcher thread finishes first; queued ones
  // find no observer.
  observers_->Close();
  SUBTITLE_LOG(LS_INFO, this) << "RtcEngineSubtitleManagerImpl dtor, done";
}

// ---- Thread ------------------------------------------------------------------------

template <class Task>
bool RtcEngineSubtitleManagerImpl::RunOnThread(const ::rtc::Location& from, Task&& task) {
  // Returns whether the task ran. Callers preset their result to the failure value, so a task that
  // did not run reads as a failure.
  if (!thread_)
    return false;
  // Code already on the thread, such as an enumeration callback that calls another operation, runs
  // the task in place. State can therefore change in the middle of the outer task.
  if (thread_->IsCurrent()) {
    task();
    return true;
  }
  // Set by the task itself, so it stays false if the invoke comes back without having run it. The
  // references captured here hold because Invoke blocks until the task is over.
  bool ran = false;
  thread_->Invoke<void>(from, [&] {
    task();
    ran = true;
  });
  return ran;
}

template <class Task>
void RtcEngineSubtitleManagerImpl::PostToThread(const ::rtc::Location& from, Task&& task) {
  // Without a thread the task is dropped silently. With one it runs after this call may have
  // returned, so it has to own what it captures and not refer to the caller's locals.
  if (proxy_)
    proxy_->PostClosure(from, std::forward<Task>(task));
}

template <class Task>
void RtcEngineSubtitleManagerImpl::PostSessionEvent(const ::rtc::Location& from, Task&& task) {
  // Read on the delivering thread: an event of a session or group that is
  // let go after this point finds a newer generation and is dropped.
  const uint64_t generation = sessionGeneration_.load();
  // An event read at generation 3 carries 3; if DetachSession raises the number to 4 before the
  // task runs, 3 != 4 and it is dropped. The number is raised on this same thread, so it cannot
  // change between the test and the start of the task.
  PostToThread(from, [this, generation, task = std::forward<Task>(task)]() mutable {
    if (generation == sessionGeneration_.load())
      task();
  });
}

int RtcEngineSubtitleManagerImpl::NoThread(const char* operation) {
  // The exchange lets exactly one caller see false, so the error is logged once per manager,
  // whatever threads the calls come from.
  if (!noThreadLogged_.exchange(true))
    SUBTITLE_LOG(LS_ERROR, this) << "Subtitle thread is not running: " << operation
                                 << " and every later subtitle operation answer -1";
  // Returned so that the int operations can pass it on as their own answer; the void ones ignore
  // it.
  return -1;
}

void RtcEngineSubtitleManagerImpl::Flush() {
  // A posted marker, not an invoke: the thread serves invokes before the
  // posted queue. The marker releases the waiter when it runs and when it
  // is dropped unrun.
  if (!proxy_ || thread_->IsCurrent())
    return;
  // Fulfils the promise from its destructor, that is, when the last reference to it goes, be that
  // after the marker ran or when the queue was cleared.
  struct Release {
    explicit Release(std::shared_ptr<std::promise<void>> p) : done(std::move(p)) {}
    // A copy would fulfil the same promise a second time, and that throws.
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() { done->set_value(); }
    const std::shared_ptr<std::promise<void>> done;
  };
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    // The inner scope ends this function's own reference before the wait. Held any longer, it
    // would keep the destructor from running and finished.wait() would not return.
    auto release = std::make_shared<Release>(std::move(done));
    PostToThread(RTC_FROM_HERE, [release] {});
  }
  finished.wait();
}

// ---- Application operations ---------------------------------------------------------

void RtcEngineSubtitleManagerImpl::EnumerateSpeakLanguages(RtcEngineSubtitleLanguageCallback callback,
                                                           void* userData) {
  if (!thread_) {
    NoThread("EnumerateSpeakLanguages");
    return;
  }
  RunOnThread(RTC_FROM_HERE, [&] {
    // A null callback is accepted and nothing is enumerated.
    if (!callback)
      return;
    // A copy: the callback may change the lists.
    const std::vector<std::string> list = speakLanguages_;
    // The callback runs on the subtitle thread while the caller waits, and returning false ends
    // the enumeration. The text it gets points into the local copy, so it has to be copied to
    // outlive the enumeration.
    for (const std::string& language : list)
      if (!callback(userData, language.c_str()))
        break;
  });
}

void RtcEngineSubtitleManagerImpl::EnumerateTranslateLanguages(RtcEngineSubtitleLanguageCallback callback,
                                                               void* userData) {
  if (!thread_) {
    NoThread("EnumerateTranslateLanguages");
    return;
  }
  RunOnThread(RTC_FROM_HERE, [&] {
    if (!callback)
      return;
    // Copied as in EnumerateSpeakLanguages: a callback that calls UpdateLanguages would otherwise
    // replace the list under the loop.
    const std::vector<std::string> list = translateLanguages_;
    for (const std::string& language : list)
      if (!callback(userData, language.c_str()))
        break;
  });
}

int RtcEngineSubtitleManagerImpl::SetCurrentSpeakLanguage(const char* language) {
  if (!thread_)
    return NoThread("SetCurrentSpeakLanguage");
  int result = -1;
  RunOnThread(RTC_FROM_HERE, [&] {
    // Null is tested first, since Contains would build a std::string from it. An unknown language
    // leaves the answer at -1 and the current one in place.
    if (language == nullptr || !Contains(speakLanguages_, language))
      return;
    // Set before the comparison, so naming the language already in use succeeds too, without
    // another message to the service.
    result = 0;
    if (currentSpeakLanguage_ == language)
      return;
    currentSpeakLanguage_ = language;
    SUBTITLE_LOG(LS_INFO, this) << "Set speak language: " << currentSpeakLanguage_;
    // Before the join is confirmed nothing needs sending: HandleJoinConfirm sends an update with
    // whatever language is current by then.
    if (session_ && joined_)
      SendSpeakUpdate();
  });
  return result;
}

int RtcEngineSubtitleManagerImpl::SetCurrentTranslateLanguages(const char** languages, int count) {
  if (!thread_)
    return NoThread("SetCurrentTranslateLanguages");
  int result = -1;
  RunOnThread(RTC_FROM_HERE, [&] {
    if (languages == nullptr || count < 1)
      return;
    std::vector<std::string> wanted;
    wanted.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      // All entries are checked before anything changes, so one bad entry refuses the whole call:
      // {"en", "xx"} answers -1 and leaves selection and groups as they were.
      if (languages[i] == nullptr || !Contains(translateLanguages_, languages[i]))
        return;
      wanted.emplace_back(languages[i]);
    }
    // The selection is kept sorted, so the caller's order does not count: {"en", "cn"} after
    // {"cn", "en"} is no change. Difference needs sorted input as well.
    std::sort(wanted.begin(), wanted.end());
    result = 0;
    if (wanted == currentTranslateLanguages_)
      return;
    std::vector<std::string> current = currentTranslateLanguages_;
    std::sort(current.begin(), current.end());
    const std::vector<std::string> added = Difference(wanted, current);
    const std::vector<std::string> removed = Difference(current, wanted);
    currentTranslateLanguages_ = wanted;
    SUBTITLE_LOG(LS_INFO, this) << "Set translate languages: " << ListText(wanted)
                                << ", add langs: " << ListText(added) << ", remove langs: " << ListText(removed);
    // While groups are not wanted only the selection is stored; JoinCurrentGroups reads it once
    // they are.
    if (!GroupsWanted())
      return;
    // Only the differences touch groups: going from {en, source} to {cn, en} leaves "source",
    // joins "cn" and does not interrupt "en".
    for (const std::string& language : removed)
      LeaveSubtitleGroup(language);
    for (const std::string& language : added)
      JoinSubtitleGroup(language);
  });
  return result;
}

int RtcEngineSubtitleManagerImpl::RegisterSubtitleObserver(RtcEngineSubtitleObserver* observer) {
  if (!thread_)
    return NoThread("RegisterSubtitleObserver");
  SUBTITLE_LOG(LS_INFO, this) << "Register subtitle observer " << ADDR(observer);
  // Done on the caller's thread, unlike the other operations; the observer channel takes the
  // pointer directly.
  observers_->SetObserver(observer);
  return 0;
}

int RtcEngineSubtitleManagerImpl::EnableSubtitle(bool enable) {
  if (!thread_)
    return NoThread("EnableSubtitle");
  RunOnThread(RTC_FROM_HERE, [&] {
    if (enable == enabled_)
      return;
    // Comes before the session is looked at: if the client was bound anew, the old session is
    // dropped here, and enabling then joins a new one.
    FollowBinding();
    SUBTITLE_LOG(LS_INFO, this) << "Enable subtitle with " << enable << ", session: "
                                << ADDR(session_.get()) << ", joined: " << joined_
                                << ", subscribed: " << subscribed_;
    enabled_ = enable;
    // Without a client the wish is still remembered in enabled_, and HandleJoinConfirm reads it
    // when a later session is joined.
    if (!dsClient_)
      return;
    if (enable) {
      // A session that is present but not yet joined or not subscribed needs nothing now:
      // HandleJoinConfirm or HandleSubscribe joins the groups when the last condition is met.
      if (session_ && joined_ && subscribed_)
        JoinCurrentGroups();
      else if (!session_)
        JoinSession();
    } else if (session_ && joined_ && subscribed_) {
      // Only the groups are left. The session stays joined, so enabling again costs no new session
      // join.
      LeaveAllLanguageGroups();
    }
  });
  return 0;
}

// ---- Engine hooks ---------------------------------------------------------------------

void RtcEngineSubtitleManagerImpl::SetDsClient(std::shared_ptr<zuv::conference::DsClient> client) {
  if (!thread_) {
    NoThread("SetDsClient");
    return;
  }
  RunOnThread(RTC_FROM_HERE, [&] {
    SUBTITLE_LOG(LS_INFO, this) << "Set ds client " << ADDR(client.get());
    // The old session is dropped, not left, and before dsClient_ changes, so no session outlives
    // the client that made it. Setting the same client again keeps the session.
    if (client != dsClient_ && session_)
      DropSession();
    // Remembered so that FollowBinding can later tell when this same client has been bound again.
    // No session is joined here; that waits for a session-created event or for enabling.
    binding_ = client ? client->binding() : 0;
    dsClient_ = std::move(client);
  });
}

void RtcEngineSubtitleManagerImpl::SetOsName(const std::string& os_name) {
  if (!thread_) {
    NoThread("SetOsName");
    return;
  }
  RunOnThread(RTC_FROM_HERE, [&] {
    SUBTITLE_LOG(LS_INFO, this) << "Set os name " << os_name;
    // Only stored; it goes out with the next speak update.
    osName_ = os_name;
  });
}

void RtcEngineSubtitleManagerImpl::SetIds(const std::string& room_id, const std::string& uid,
                                          const std::string& pid) {
  if (!thread_) {
    NoThread("SetIds");
    return;
  }
  RunOnThread(RTC_FROM_HERE, [&] {
    SUBTITLE_LOG(LS_INFO, this) << "Set ids, roomId: " << room_id << ", uid: " << uid << ", pid: " << pid;
    // Has to be worked out before the three members are overwritten. Setting the same ids again
    // sends nothing.
    const bool changed = roomId_ != room_id || uid_ != uid || pid_ != pid;
    roomId_ = room_id;
    uid_ = uid;
    pid_ = pid;
    // The service's session can be joined before the channel's join
    // succeeds; its speak update then named nobody, so tell it again.
    if (changed && session_ && joined_)
      SendSpeakUpdate();
  });
}

bool RtcEngineSubtitleManagerImpl::UpdateLanguages(const std::vector<std::string>& speak_languages,
                                                   const std::vector<std::string>& translate_languages) {
  if (!thread_) {
    NoThread("UpdateLanguages");
    return false;
  }
  bool changed = false;
  RunOnThread(RTC_FROM_HERE, [&] {
    // An empty list stands for the built-in one, so the list in use is not empty and front() below
    // can be relied on.
    const std::vector<std::string>& speak = speak_languages.empty() ? BuiltInSpeakLanguages() : speak_languages;
    if (speak != speakLanguages_) {
      changed = true;
      speakLanguages_ = speak;
      // The current language has to be one of the list. With "ja" current and a new list {"en",
      // "cn"}, it becomes "en" and the service is told; had "ja" been in the new list, nothing
      // would be sent.
      if (!Contains(speakLanguages_, currentSpeakLanguage_)) {
        currentSpeakLanguage_ = speakLanguages_.front();
        if (session_ && joined_)
          SendSpeakUpdate();
      }
    }
    const std::vector<std::string>& translate =
        translate_languages.empty() ? BuiltInTranslateLanguages() : translate_languages;
    if (translate != translateLanguages_) {
      changed = true;
      translateLanguages_ = translate;
      const bool groups = GroupsWanted();
      std::vector<std::string> kept;
      // With {cn, ja} selected, a new list {source, cn} leaves the "ja" group and keeps {cn}. A
      // new list {source, en} leaves both groups and keeps nothing, which the next step makes up
      // for. What is kept stays in sorted order.
      for (const std::string& language : currentTranslateLanguages_) {
        if (Contains(translateLanguages_, language))
          kept.push_back(language);
        else if (groups)
          LeaveSubtitleGroup(language);
      }
      // The selection must not become empty, so it falls back to the first entry of the new list,
      // and that group is joined if groups are in use.
      if (kept.empty()) {
        kept.push_back(translateLanguages_.front());
        if (groups)
          JoinSubtitleGroup(kept.front());
      }
      currentTranslateLanguages_ = std::move(kept);
    }
    // Lists equal to those in use cause no log and no notice; if both lists changed, the observer
    // still gets a single notice.
    if (!changed)
      return;
    SUBTITLE_LOG(LS_INFO, this) << "Update languages, speak langs: " << ListText(speakLanguages_)
                                << ", translate langs: " << ListText(translateLanguages_)
                                << ", current speak lang: " << currentSpeakLanguage_
                                << ", current translate langs: " << ListText(currentTranslateLanguages_);
    observers_->PostLanguagesUpdated(RTC_FROM_HERE);
  });
  return changed;
}

void RtcEngineSubtitleManagerImpl::SubscribeSubtitle(bool subscribe) {
  if (!thread_) {
    NoThread("SubscribeSubtitle");
    return;
  }
  // Posted, so the call returns before the change takes effect. Session-created and session-closed
  // events use the same queue, which keeps them in order with it.
  PostToThread(RTC_FROM_HERE, [this, subscribe] { HandleSubscribe(subscribe); });
}

void RtcEngineSubtitleManagerImpl::ResetSession() {
  if (!thread_) {
    NoThread("ResetSession");
    return;
  }
  RunOnThread(RTC_FROM_HERE, [this] {
    SUBTITLE_LOG(LS_INFO, this) << "Reset subtitle session";
    // Leaves the session properly while the client is still set; joined_ is cleared on the way.
    if (session_)
      LeaveSession();
    // Back to the state before a channel was joined. The client, the OS name, the language lists
    // and the current selections are kept.
    enabled_ = false;
    subscribed_ = false;
    roomId_.clear();
    uid_.clear();
    pid_.clear();
  });
}

void RtcEngineSubtitleManagerImpl::OnSessionCreate(const std::string& session_id, const std::string& user_data) {
  if (!thread_) {
    NoThread("OnSessionCreate");
    return;
  }
  // Posted without a generation check, unlike the listener events below: the notice is about the
  // service's session and not about session_, so letting an old session go must not discard it.
  PostToThread(RTC_FROM_HERE, [this, session_id] { HandleSessionCreate(session_id); });
}

void RtcEngineSubtitleManagerImpl::OnSessionClose(const std::string& session_id, const std::string& reason) {
  if (!thread_) {
    NoThread("OnSessionClose");
    return;
  }
  // Not tied to a generation either; HandleSessionClose decides by the id and by whether a session
  // is held.
  PostToThread(RTC_FROM_HERE, [this, session_id, reason] { HandleSessionClose(session_id, reason); });
}

// ---- Session listener (data-sync threads) -------------------------------------------

void RtcEngineSubtitleManagerImpl::OnJoinConfirm(int32_t result, const std::string& user_data) {
  // The generation check matters most here: a late confirmation of a session already let go would
  // otherwise mark its successor as joined.
  PostSessionEvent(RTC_FROM_HERE, [this, result, user_data] { HandleJoinConfirm(result, user_data); });
}

void RtcEngineSubtitleManagerImpl::OnServiceStatusChanged(int32_t status, const std::string& extra_info) {
  PostSessionEvent(RTC_FROM_HERE, [this, status, extra_info] {
    SUBTITLE_LOG(LS_INFO, this) << "Subtitle service status changed to " << status << " with " << extra_info
                                << ", session: " << ADDR(session_.get());
    // The service's own values pass; anything else reads as 2.
    observers_->PostServiceStatus(RTC_FROM_HERE, status == 0 || status == 1 ? status : 2);
  });
}

void RtcEngineSubtitleManagerImpl::OnLeave(int32_t reason) {
  // Logged only: this notice does not let the session go or change joined_.
  PostSessionEvent(RTC_FROM_HERE, [this, reason] {
    SUBTITLE_LOG(LS_INFO, this) << "Subtile session is leaved  with " << reason
                                << ", session: " << ADDR(session_.get());
  });
}

void RtcEngineSubtitleManagerImpl::OnCloseConfirm(int32_t result) {
  PostSessionEvent(RTC_FROM_HERE, [this, result] {
    SUBTITLE_LOG(LS_INFO, this) << "Subtile session close return " << result
                                << ", session: " << ADDR(session_.get());
  });
}

void RtcEngineSubtitleManagerImpl::OnMessageGroupCreate(const std::string& group_id) {
  PostSessionEvent(RTC_FROM_HERE,
                   [this, group_id] { SUBTITLE_LOG(LS_INFO, this) << "Message group " << group_id << " is created"; });
}

void RtcEngineSubtitleManagerImpl::OnMessageGroupClose(const std::string& group_id) {
  PostSessionEvent(RTC_FROM_HERE,
                   [this, group_id] { SUBTITLE_LOG(LS_INFO, this) << "Message group " << group_id << " is closed"; });
}

void RtcEngineSubtitleManagerImpl::OnMessage(const std::string& data, const std::string& from_pid,
                                             const std::string& group_id) {
  // Checked on the delivering thread, before the text is copied into a task, so an oversized
  // message takes up no room in the queue. A message of exactly kMaxGroupMessageBytes passes.
  if (data.size() > kMaxGroupMessageBytes) {
    SUBTITLE_LOG(LS_ERROR, this) << "Subtitle message dropped, group: " << group_id << ", size: " << data.size()
                                 << " bytes, above " << kMaxGroupMessageBytes;
    return;
  }
  PostSessionEvent(RTC_FROM_HERE, [this, data, group_id] { HandleMessage(data, group_id); });
}

// ---- On "subtitle_thread" ---------------------------------------------------------------

bool RtcEngineSubtitleManagerImpl::GroupsWanted() const { return session_ && joined_ && enabled_ && subscribed_; }

void RtcEngineSubtitleManagerImpl::JoinSession() {
  SUBTITLE_LOG(LS_INFO, this) << "Join subtitle session, client: " << ADDR(dsClient_.get())
                              << ", enabled: " << enabled_ << ", subscribed: " << subscribed_;
  if (!dsClient_)
    return;
  // Callers make sure that no session is held. joined_ stays false until the confirmation arrives,
  // which keeps updates and groups waiting.
  session_ = dsClient_->CreateSession(kSessionType, kSessionId, std::string());
  if (!session_) {
    SUBTITLE_LOG(LS_WARNING, this) << "Cannot create subtitle session";
    return;
  }
  // Set before Join(), so that a confirmation arriving quickly finds its listener.
  session_->SetListener(this);
  const int32_t ret = session_->Join();
  if (ret != 0) {
    // No answer comes for a join that was not sent.
    SUBTITLE_LOG(LS_ERROR, this) << "Subtitle session join failed, ret:" << ret;
    // Goes through the whole leave, so session_ is null again and a later event or enabling can
    // make a new attempt.
    AbandonSession("join not sent");
  }
}

void RtcEngineSubtitleManagerImpl::LeaveSession() {
  SUBTITLE_LOG(LS_INFO, this) << "Leave subtitle session, client: " << ADDR(dsClient_.get())
                              << ", enabled: " << enabled_ << ", subscribed: " << subscribed_;
  // With a client set, the caller must have checked session_, because it is used below without a
  // test.
  if (!dsClient_)
    return;
  // The groups are left first, while their session still exists.
  LeaveAllLanguageGroups();
  session_->Leave();
  joined_ = false;
  // Detached before the reference is given up, so that the session and the groups just left no
  // longer point at this object. The client is asked to destroy the session last, by type and id.
  DetachSession();
  session_.reset();
  dsClient_->DestroySession(kSessionType, kSessionId);
}

void RtcEngineSubtitleManagerImpl::AbandonSession(const char* why) {
  SUBTITLE_LOG(LS_WARNING, this) << "Give up subtitle session " << ADDR(session_.get())
                                 << ": " << why;
  LeaveSession();
  // Without a client the session could not be left; it is forgotten all the
  // same, so that a later one can be joined.
  if (session_)
    DropSession();
}

void RtcEngineSubtitleManagerImpl::DropSession() {
  SUBTITLE_LOG(LS_INFO, this) << "Drop subtitle session " << ADDR(session_.get())
                              << " and its groups, size:" << groups_.size();
  // Must come before groups_.clear(), since it walks that map to take the listeners off. Unlike
  // LeaveSession, this function sends no leave and destroys nothing at the client.
  DetachSession();
  groups_.clear();
  session_.reset();
  joined_ = false;
}

void RtcEngineSubtitleManagerImpl::DetachSession() {
  // Listeners come off first and the generation is raised last. Raised earlier, an event delivered
  // in between would read the new number and pass the check in PostSessionEvent.
  if (session_)
    session_->SetListener(nullptr);
  for (auto& entry : groups_)
    if (entry.second)
      entry.second->SetListener(nullptr);
  // Groups left by LeaveAllLanguageGroups still carry the listener. They are held weakly, so only
  // those that still exist need it taken off.
  for (const auto& weak : leftGroups_)
    if (auto group = weak.lock())
      group->SetListener(nullptr);
  leftGroups_.clear();
  // Events these delivered before they were detached may still be queued.
  ++sessionGeneration_;
}

void RtcEngineSubtitleManagerImpl::JoinSubtitleGroup(const std::string& language) {
  // A language whose group is already held is skipped, so joining the current groups again sends
  // no second join.
  if (groups_.count(language) || !session_)
    return;
  std::shared_ptr<zuv::conference::DsMsgGroup> group = session_->GetMsgGroup(language, true);
  if (group) {
    // The language is both the group's id and the key of the map; HandleMessage looks a message's
    // group_id up here. A null group gets no entry, so a later call tries again.
    groups_[language] = group;
    if (!groupListener_)
      groupListener_ = std::make_unique<SubtitleGroupListener>(this);
    // The listener is set before the join, as with the session, and the same object is shared by
    // all groups.
    group->SetListener(groupListener_.get());
    group->Join();
  }
  SUBTITLE_LOG(LS_INFO, this) << "Join subtitle group " << ADDR(group.get())
                              << ", language: " << language << ", size:" << groups_.size();
}

void RtcEngineSubtitleManagerImpl::LeaveSubtitleGroup(const std::string& language) {
  auto it = groups_.find(language);
  if (it == groups_.end())
    return;
  // Moved out before the erase, so that the group can still be told to leave once its entry is
  // gone.
  std::shared_ptr<zuv::conference::DsMsgGroup> group = std::move(it->second);
  groups_.erase(it);
  if (group) {
    group->Leave();
    // The listener comes off at once, so this group does not need to be put in leftGroups_.
    group->SetListener(nullptr);
  }
  SUBTITLE_LOG(LS_INFO, this) << "Leave subtitle group " << ADDR(group.get())
                              << ", language: " << language << ", size:" << groups_.size();
}

void RtcEngineSubtitleManagerImpl::LeaveAllLanguageGroups() {
  SUBTITLE_LOG(LS_INFO, this) << "Leave all language groups, size:" << groups_.size();
  // Drops the references to groups that no longer exist; otherwise the list would grow each time
  // subtitles are switched off and on.
  leftGroups_.erase(std::remove_if(leftGroups_.begin(), leftGroups_.end(),
                                   [](const std::weak_ptr<zuv::conference::DsMsgGroup>& g) { return g.expired(); }),
                    leftGroups_.end());
  for (auto& entry : groups_) {
    if (!entry.second)
      continue;
    entry.second->Leave();
    // The listener stays on for now, so the leave confirmation can still be logged. Remembering
    // the group lets DetachSession take it off later.
    leftGroups_.push_back(entry.second);
  }
  groups_.clear();
}

void RtcEngineSubtitleManagerImpl::JoinCurrentGroups() {
  // A copy: joining never changes the list, but stays safe if it did.
  const std::vector<std::string> languages = currentTranslateLanguages_;
  for (const std::string& language : languages)
    JoinSubtitleGroup(language);
}

void RtcEngineSubtitleManagerImpl::SendSpeakUpdate() {
  // The fields go by position and appear in the message as id, userId, participantId, platform and
  // speakLang. All are strings, so two in the wrong order would still compile.
  const std::string text =
      BuildSpeakUpdateText({roomId_, uid_, pid_, osName_, currentSpeakLanguage_});
  // Needs a joined session, which callers check first. A failed send is logged and not repeated;
  // the next change of ids or language sends the full state again.
  const int32_t ret = session_->Send(kServiceNode, text);
  SUBTITLE_LOG(LS_INFO, this) << "Send subtitle speak update message, ret:" << ret << ", data: " << text.size()
                              << " bytes";
  if (ret != 0)
    SUBTITLE_LOG(LS_ERROR, this) << "Send speak update message failed, ret:" << ret;
}

void RtcEngineSubtitleManagerImpl::HandleJoinConfirm(int32_t result, const std::string& user_data) {
  SUBTITLE_LOG(LS_INFO, this) << "Subtitle session join return " << result << " with " << user_data
                              << ", session: " << ADDR(session_.get());
  if (!session_)
    return;
  joined_ = result == 0;
  if (!joined_) {
    // Given up at once, so that the service's next session-created event
    // (or enabling subtitles) joins afresh.
    AbandonSession("join refused");
    return;
  }
  // The service learns the ids and the speak language before any group is joined.
  SendSpeakUpdate();
  // The session may have been joined by an event while subtitles were off. The groups then wait
  // for EnableSubtitle or HandleSubscribe.
  if (enabled_ && subscribed_)
    JoinCurrentGroups();
}

void RtcEngineSubtitleManagerImpl::HandleSubscribe(bool subscribe) {
  if (subscribe == subscribed_)
    return;
  SUBTITLE_LOG(LS_INFO, this) << "Subscribe subtitle with " << subscribe << ", session: "
                              << ADDR(session_.get()) << ", joined: " << joined_
                              << ", enabled: " << enabled_;
  subscribed_ = subscribe;
  // The flag is stored first, so it survives even if the old session is dropped here. The test
  // below then ends the call, and the groups follow once a new session is joined.
  FollowBinding();
  if (!session_ || !joined_ || !enabled_)
    return;
  if (subscribe)
    JoinCurrentGroups();
  else
    LeaveAllLanguageGroups();
}

void RtcEngineSubtitleManagerImpl::FollowBinding() {
  if (!dsClient_)
    return;
  // The pointer stays the same when a client is bound again, so only this number shows it: with 4
  // remembered and 5 reported, session_ belongs to the earlier binding and is dropped without a
  // leave.
  const uint64_t binding = dsClient_->binding();
  if (binding == binding_)
    return;
  SUBTITLE_LOG(LS_INFO, this) << "Data-sync client rebound, session: " << ADDR(session_.get());
  binding_ = binding;
  if (session_)
    DropSession();
}

void RtcEngineSubtitleManagerImpl::HandleSessionCreate(const std::string& session_id) {
  FollowBinding();
  // A repeated event does not join a second session while one is held. The enabled and subscribed
  // flags are not asked, as they govern only the groups.
  if (session_id == kSessionId && !session_)
    JoinSession();
}

void RtcEngineSubtitleManagerImpl::HandleSessionClose(const std::string& session_id, const std::string& reason) {
  if (session_id != kSessionId)
    return;
  // If the client was bound anew, the old session goes here and nothing is left for AbandonSession
  // below.
  FollowBinding();
  SUBTITLE_LOG(LS_WARNING, this) << "Subtitle session is closed, session: "
                                 << ADDR(session_.get()) << ", reason: " << reason;
  if (session_)
    AbandonSession("closed by the service");
}

void RtcEngineSubtitleManagerImpl::HandleMessage(const std::string& data, const std::string& group_id) {
  // Leaving a single group does not raise the generation, so a message queued before that still
  // arrives here and is refused because its entry is gone.
  if (!groups_.count(group_id)) {
    SUBTITLE_LOG(LS_ERROR, this) << "Invalid subtitle message, id: " << group_id;
    return;
  }
  // Spares the parsing when nobody would receive the sentences.
  if (!observers_->has_observer() || !observers_->can_post())
    return;
  SubtitleParseResult parsed;
  // The return value is not used: a failed reading reports itself through its lines, and whatever
  // sentences it holds are posted all the same.
  ParseSubtitleMessage(data, group_id, &parsed);
  for (const SubtitleParseLine& line : parsed.lines) {
    if (line.level == SubtitleParseLine::Level::kError)
      SUBTITLE_LOG(LS_ERROR, this) << line.text;
    else
      SUBTITLE_LOG(LS_WARNING, this) << line.text;
  }
  observers_->PostSentences(RTC_FROM_HERE, std::move(parsed.sentences));
}

}  // namespace vela::rtc
