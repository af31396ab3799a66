#include "src/subtitles/subtitle_observer_channel.h"

#include <utility>

#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

struct SubtitleObserverChannel::Slot {
  // Held while a callback runs on the dispatcher thread and while the
  // observer changes; recursive, so a callback may change it.
  std::recursive_mutex mutex;
  RtcEngineSubtitleObserver* observer = nullptr;  // guarded by mutex
  // Whether one is set, for threads that must not wait for the lock (a
  // callback holding it may be waiting for them).
  std::atomic<bool> set{false};
};

SubtitleObserverChannel::SubtitleObserverChannel(std::shared_ptr<EventDispatcher> dispatcher)
    : slot_(std::make_shared<Slot>()), dispatcher_(std::move(dispatcher)) {}

SubtitleObserverChannel::~SubtitleObserverChannel() { Close(); }

void SubtitleObserverChannel::SetObserver(RtcEngineSubtitleObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(slot_->mutex);
  slot_->observer = observer;
  slot_->set.store(observer != nullptr);
}

bool SubtitleObserverChannel::has_observer() const { return slot_->set.load(); }

bool SubtitleObserverChannel::can_post() const { return dispatcher_ && !dispatcher_->stopped(); }

void SubtitleObserverChannel::Close() {
  dispatcher_.reset();
  SetObserver(nullptr);
}

template <class Call>
bool SubtitleObserverChannel::Post(const ::rtc::Location& from, Call call) {
  if (!has_observer() || !can_post())
    return false;
  return dispatcher_->PostTask(from, [slot = slot_, call = std::move(call)]() mutable { call(*slot); });
}

bool SubtitleObserverChannel::PostLanguagesUpdated(const ::rtc::Location& from) {
  return Post(from, [](Slot& slot) {
    std::lock_guard<std::recursive_mutex> lock(slot.mutex);
    if (slot.observer)
      slot.observer->OnSubtitleLanguagesUpdated();
  });
}

bool SubtitleObserverChannel::PostServiceStatus(const ::rtc::Location& from, int status) {
  return Post(from, [status](Slot& slot) {
    std::lock_guard<std::recursive_mutex> lock(slot.mutex);
    if (slot.observer)
      slot.observer->OnSubtitleServiceStatusChanged(status);
  });
}

bool SubtitleObserverChannel::PostSentences(const ::rtc::Location& from, std::vector<SubtitleSentence> sentences) {
  if (sentences.empty())
    return false;
  // One closure for the message: the sentences keep their order, and each
  // takes the lock on its own, so a removal between two is honoured.
  return Post(from, [records = std::move(sentences)](Slot& slot) {
    for (const SubtitleSentence& record : records) {
      std::lock_guard<std::recursive_mutex> lock(slot.mutex);
      if (!slot.observer)
        continue;
      SubtitleMessage message;
      message.userId = record.user_id.c_str();
      message.text = record.text.c_str();
      message.sentenceIndex = record.sentence_index;
      message.sentenceEnd = record.sentence_end;
      message.isTranslation = record.is_translation;
      message.language = record.language.c_str();
      message.beginTime = record.begin_time;
      message.endTime = record.end_time;
      slot.observer->OnSubtitleMessage(&message);
    }
  });
}

}  // namespace vela::rtc
