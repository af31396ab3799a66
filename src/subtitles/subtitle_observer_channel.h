// SubtitleObserverChannel: the road from the subtitle manager to the
// application's observer. The observer is set on the caller's thread under a
// recursive lock; every callback is a closure posted through the event
// dispatcher that takes the lock and calls the observer registered at that
// moment, if any. The closures share the lock and the observer slot with the
// channel, so they may outlive it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "media_engine/rtc_base/location.h"
#include "src/subtitles/subtitle_message.h"

namespace vela::rtc {

class EventDispatcher;

class SubtitleObserverChannel {
 public:
  // `dispatcher` may be null: nothing is posted then.
  explicit SubtitleObserverChannel(std::shared_ptr<EventDispatcher> dispatcher);
  // Close().
  ~SubtitleObserverChannel();

  SubtitleObserverChannel(const SubtitleObserverChannel&) = delete;
  SubtitleObserverChannel& operator=(const SubtitleObserverChannel&) = delete;

  // Any thread. Null removes the observer. Waits for a callback running on
  // another thread; from inside a callback it returns at once.
  void SetObserver(RtcEngineSubtitleObserver* observer);
  // Any thread, without waiting for a running callback.
  bool has_observer() const;
  // A dispatcher is there and not stopped.
  bool can_post() const;

  // Each posts when a dispatcher is there, it is not stopped and an
  // observer is set; false otherwise. Sentences reach the observer in
  // order, each one only while an observer is registered at its turn.
  bool PostLanguagesUpdated(const ::rtc::Location& from);
  bool PostServiceStatus(const ::rtc::Location& from, int status);
  bool PostSentences(const ::rtc::Location& from, std::vector<SubtitleSentence> sentences);

  // Lets the dispatcher go and removes the observer (waiting as
  // SetObserver does); queued callbacks then find none.
  void Close();

 private:
  struct Slot;
  template <class Call>
  bool Post(const ::rtc::Location& from, Call call);

  const std::shared_ptr<Slot> slot_;
  std::shared_ptr<EventDispatcher> dispatcher_;  // until Close()
};

}  // namespace vela::rtc
