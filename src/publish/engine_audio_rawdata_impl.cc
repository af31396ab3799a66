/*
 * Fans each block of raw audio out to the registered observers without holding a lock while their
 * callbacks run. A delivery takes a shared snapshot of the list and is counted under the mutex; a
 * change installs a new list and moves the running deliveries to the older count. Changes from
 * outside a callback then wait for that count to reach zero. A per-thread stack of active sinks
 * tells a change that it comes from inside a callback, where waiting would deadlock.
 */
#include "src/publish/engine_audio_rawdata_impl.h"

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"

namespace vela::rtc {

namespace {
// The sinks this thread is delivering for (innermost last); a callback may
// reach another engine's sink.
thread_local std::vector<const RtcEngineAudioRawDataImpl*> t_delivering;
}  // namespace

// list_ starts as an empty list rather than null, so the other methods dereference it without a
// check.
RtcEngineAudioRawDataImpl::RtcEngineAudioRawDataImpl(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return ::rtc::TimeMillis(); })),
      list_(std::make_shared<const List>()) {}

RtcEngineAudioRawDataImpl::~RtcEngineAudioRawDataImpl() = default;

bool RtcEngineAudioRawDataImpl::InDeliveryOnThisThread() const {
  // Searches the whole stack, not just its top: if a callback of sink A delivers through sink B,
  // and B's callback changes A, A must still be recognised as active.
  return std::find(t_delivering.begin(), t_delivering.end(), this) != t_delivering.end();
}

void RtcEngineAudioRawDataImpl::Change(const std::function<void(List*)>& edit) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = std::make_shared<List>(*list_);
  // `edit` works on a private copy, so running deliveries keep iterating over their own list. It
  // runs under mutex_ and must not call back into this sink.
  edit(next.get());
  list_ = std::move(next);
  ++generation_;
  // With 2 current and 1 older delivery, this gives 3 older and 0 current. Deliveries that start
  // later count as current, so steady audio cannot prolong the wait below.
  older_deliveries_ += current_deliveries_;
  current_deliveries_ = 0;
  // A callback waiting for deliveries (its own among them) would never
  // return.
  if (InDeliveryOnThisThread())
    return;
  // Waiting releases mutex_, which the deliveries need in order to count themselves out.
  delivered_.wait(lock, [&] { return older_deliveries_ == 0; });
}

void RtcEngineAudioRawDataImpl::AddObserver(RtcEngineAudioFrameObserver* observer) {
  if (!observer)
    return;
  bool duplicate = false;
  {
    // This early check spares a duplicate the list copy and the wait. The lock must be released
    // before Change, which takes the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    duplicate = std::find(list_->begin(), list_->end(), observer) != list_->end();
  }
  if (duplicate) {
    VELA_LOG(INFO) << "audio observer add already observer=" << static_cast<const void*>(observer);
    return;
  }
  Change([observer](List* list) {
    // Checked again because another thread may have added the same observer between the two locks.
    if (std::find(list->begin(), list->end(), observer) == list->end())
      list->push_back(observer);
  });
}

void RtcEngineAudioRawDataImpl::ClearObservers() {
  // Goes through Change even when the list is already empty, so it still waits for deliveries left
  // running by an earlier change made inside a callback.
  Change([](List* list) { list->clear(); });
}

size_t RtcEngineAudioRawDataImpl::observer_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_->size();
}

template <typename Call>
void RtcEngineAudioRawDataImpl::Deliver(const Call& call) {
  std::shared_ptr<const List> list;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_->empty())
      return;
    // List, generation and count are taken under one lock, so a change either sees this delivery
    // counted or the delivery sees the new list.
    list = list_;
    generation = generation_;
    ++current_deliveries_;
  }
  t_delivering.push_back(this);
  for (RtcEngineAudioFrameObserver* observer : *list) {
    if (observer)
      call(observer);
  }
  t_delivering.pop_back();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A delivery that took generation 5 leaves the current count if it is still 5. At 6 or later,
    // Change has moved it to the older count, however many changes came since.
    if (generation == generation_) {
      --current_deliveries_;
    } else {
      wake = --older_deliveries_ == 0;
    }
  }
  if (wake)
    delivered_.notify_all();
}

RtcEngineAudioFrame RtcEngineAudioRawDataImpl::MakeFrame(int16_t* samples, size_t samples_per_channel,
                                                         size_t bytes_per_sample, size_t channels,
                                                         int sample_rate) const {
  RtcEngineAudioFrame frame;
  frame.type = RtcEngineAudioFramePcm16;
  frame.bytesPerSample = static_cast<int32_t>(bytes_per_sample);
  frame.samplesPerSec = sample_rate;
  frame.channels = static_cast<int32_t>(channels);
  frame.samples = static_cast<int32_t>(samples_per_channel);
  // The samples are not copied: every observer gets the same buffer, so a write by one is seen by
  // the next.
  frame.buffer = samples;
  frame.timestamp = clock_();
  return frame;
}

void RtcEngineAudioRawDataImpl::OnAudioData(int32_t type,
                                            int16_t* samples,
                                            size_t samples_per_channel,
                                            size_t bytes_per_sample,
                                            size_t channels,
                                            int sample_rate) {
  // This range check lets the default case below stand for kPlayback alone; kRemoteUser is dropped
  // here because it needs a uid.
  if (type < kCaptured || type > kPlayback)
    return;
  RtcEngineAudioFrame frame = MakeFrame(samples, samples_per_channel, bytes_per_sample, channels, sample_rate);
  Deliver([&](RtcEngineAudioFrameObserver* observer) {
    switch (type) {
      case kCaptured:
        observer->OnCapturedAudioFrame(frame);
        break;
      case kProcessCaptured:
        observer->OnProcessCapturedAudioFrame(frame);
        break;
      case kPublish:
        observer->OnPublishAudioFrame(frame);
        break;
      default:
        observer->OnPlaybackAudioFrame(frame);
        break;
    }
  });
}

void RtcEngineAudioRawDataImpl::OnAudioDataWithUid(int32_t type,
                                                   int16_t* samples,
                                                   size_t samples_per_channel,
                                                   size_t bytes_per_sample,
                                                   size_t channels,
                                                   int sample_rate,
                                                   const std::string& uid) {
  if (type != kRemoteUser)
    return;
  RtcEngineAudioFrame frame = MakeFrame(samples, samples_per_channel, bytes_per_sample, channels, sample_rate);
  // Capturing by reference works because Deliver finishes all calls before returning. The uid
  // pointer belongs to the caller's string, so an observer that needs it later must copy it.
  Deliver([&](RtcEngineAudioFrameObserver* observer) { observer->OnRemoteUserAudioFrame(uid.c_str(), frame); });
}

}  // namespace vela::rtc
