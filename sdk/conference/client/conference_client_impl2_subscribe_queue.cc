// ConferenceClientImpl2: the subscribe queue, its passes ("optimize_sub_queue"
// collapses a stream's waiting list), the batches and their answers.
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/protector/subscription.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// Message for operations a pass drops from the middle of a collapsed list. Those pushed out on
// enqueue carry kOperationCancelled instead; the error code is the same for both.
constexpr char kSubscribeCollapsed[] = "Subscribe Operation Canceled.";

// Off unless configured. BatchSubscribe captures the value in its callbacks, so an answer is
// handled by the mode read when its batch was sent, even if the switch changes in between.
bool OptimizedSubscribeQueue(const MvxConfigPtr& config) {
  return config->GetSwitchValue("optimize_sub_queue", false);
}

}  // namespace

// ---- Enqueue ------------------------------------------------------------------------------

void ConferenceClientImpl2::EnqueueSubscribeOp(SubscribeOp op) {
  std::vector<SubscribeOp> one;
  one.push_back(std::move(op));
  EnqueueBatchSubscribeOps(one);
}

// Moves the operations out of the caller's vector into one list per stream. A subscribe is
// appended; an unsubscribe first pushes out all that waits, so it can only stand at the head. With
// sub A waiting, an unsubscribe cancels A, and a later sub B gives unsub, B. Operations already
// sent are no longer in the list and are not affected.
void ConferenceClientImpl2::EnqueueBatchSubscribeOps(std::vector<SubscribeOp>& ops) {
  std::vector<SubscribeOp> cancelled;
  bool process = false;
  {
    std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
    for (SubscribeOp& op : ops) {
      // Key and kind are read before op is moved into the list; the log line below uses these
      // copies.
      const std::string key = op.Key();
      const bool is_sub = op.is_sub();
      std::shared_ptr<SubscribeTaskList>& list = subscribe_ops_[key];
      if (!list) list = std::make_shared<SubscribeTaskList>();
      if (!is_sub) {
        for (SubscribeOp& queued : list->ops) cancelled.push_back(std::move(queued));
        list->ops.clear();
      }
      list->ops.push_back(std::move(op));
      // One stream that is free suffices to start a pass. If all of them await an answer none is
      // posted, because OnSubscribeComplete posts the next one.
      process |= !list->pending;
      VELA_LOG(INFO) << "EnqueueSubscribeOp is sub: " << (is_sub ? 1 : 0)
                     << ", total task num: " << subscribe_ops_.size() << ", pending: " << (list->pending ? 1 : 0)
                     << ", stream_id and task num: " << key << "|" << list->ops.size();
    }
  }
  // Failure callbacks run after the lock is released, so application code neither holds up other
  // threads at the queue nor changes the lists while they are being walked.
  for (SubscribeOp& displaced : cancelled) {
    if (!displaced.on_failure) continue;
    VELA_LOG(WARNING) << "EnqueueBatchSubscribeOps operation will be canceled, stream_id:" << displaced.Key()
                      << ", is_sub:" << (displaced.is_sub() ? 1 : 0);
    displaced.on_failure(MakeException(kErrorSubscribeCancelled, kOperationCancelled));
  }
  if (process) PostPass(PassQueue::kSubscribe, "EnqueueSubscribeOp");
}

// ---- Pass -------------------------------------------------------------------------------------

void ConferenceClientImpl2::ProcessSubscribeOps() {
  RTC_CHECK(sdk_thread::IsCurrent());
  StartPass(PassQueue::kSubscribe);
  if (!downlink_pcc_) {
    // Nothing is subscribed without a downlink: unsubscribes succeed at
    // once; the first subscribe creates the downlink with its options.
    std::vector<SubscribeOp> unsubscribed;
    SubscribeOptions options;
    bool found = false;
    {
      std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
      for (auto it = subscribe_ops_.begin(); it != subscribe_ops_.end();) {
        SubscribeTaskList& list = *it->second;
        // Only unsubscribes at the head are taken. From unsub, sub B the unsubscribe succeeds
        // right away and B stays, its options then serving to create the downlink.
        while (!list.pending && !list.ops.empty() && !list.ops.front().is_sub()) {
          unsubscribed.push_back(std::move(list.ops.front()));
          list.ops.pop_front();
        }
        if (!found && !list.ops.empty()) {
          options = list.ops.front().options;
          found = true;
        }
        if (list.ops.empty() && !list.pending) {
          it = subscribe_ops_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (SubscribeOp& op : unsubscribed) {
      if (op.on_unsubscribe_success) op.on_unsubscribe_success();
    }
    // Nothing is sent in this pass: the subscribes remain queued until a later pass finds the
    // downlink ready.
    if (found) InitDownlinkPCChannel(options);
    VELA_LOG(INFO) << "ProcessSubscribeOps downlink_pcc_ready:" << (downlink_pcc_ready_ ? 1 : 0);
    return;
  }
  if (!downlink_pcc_ready_) {
    if (downlink_pcc_reinit_) {
      // Cleared before the call, so that another pass arriving during the set-up does not start it
      // a second time. The waiting operations stay in their lists meanwhile.
      downlink_pcc_reinit_ = false;
      ConferencePcChannel2Ptr channel = downlink_pcc_;
      channel->InitPeerConnection(true, ReadyTask("operator()", false, channel),
                                  FailureTask("operator()", false, true, channel));
    }
    VELA_LOG(INFO) << "ProcessSubscribeOps downlink_pcc_ready:" << (downlink_pcc_ready_ ? 1 : 0);
    return;
  }
  std::vector<SubscribeOp> batch;
  std::vector<SubscribeOp> collapsed;
  uint32_t id = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
    // All streams of one pass share this id. It is advanced below only when something was taken,
    // so an empty pass uses up no number.
    id = next_request_id_;
    const bool optimized = OptimizedSubscribeQueue(Config());
    for (auto it = subscribe_ops_.begin(); it != subscribe_ops_.end();) {
      SubscribeTaskList& list = *it->second;
      // A stream awaiting an answer is passed over, which keeps its operations in order while
      // other streams go ahead.
      if (list.pending) {
        ++it;
        continue;
      }
      if (list.ops.empty()) {
        it = subscribe_ops_.erase(it);
        continue;
      }
      const bool head_is_sub = list.ops.front().is_sub();
      batch.push_back(std::move(list.ops.front()));
      list.ops.pop_front();
      list.pending = true;
      if (optimized) {
        // An unsubscribe holds the stream only when a subscribe travels
        // with it; the newest subscribe goes along, what is between fails.
        list.pending = head_is_sub;
        // With unsub, sub B, sub C waiting, the collapsed queue sends unsub and C and fails B; the
        // plain queue sends unsub alone and keeps B and C for later passes. When a subscribe is at
        // the head, it goes alone and everything behind it fails.
        if (!head_is_sub && !list.ops.empty()) {
          VELA_LOG(INFO) << "ProcessSubscribeOps, num of pending tasks after unsub: " << list.ops.size();
          batch.push_back(std::move(list.ops.back()));
          list.ops.pop_back();
          list.pending = true;
        }
        for (SubscribeOp& left : list.ops) {
          VELA_LOG(ERROR) << "ProcessSubscribeOps, operation will be canceled, streamId:" << it->first
                          << ", is_sub:" << (left.is_sub() ? 1 : 0);
          collapsed.push_back(std::move(left));
        }
        list.ops.clear();
      }
      // Lets OnSubscribeComplete recognise a late answer. After a lone unsubscribe in batch 5 the
      // collapsed queue may send a subscribe in batch 6; the answer to 5 must not free the stream
      // for 6.
      list.batch_id = id;
      ++it;
    }
    if (!batch.empty()) ++next_request_id_;
  }
  for (SubscribeOp& op : collapsed) {
    if (op.on_failure) op.on_failure(MakeException(kErrorSubscribeCancelled, kSubscribeCollapsed));
  }
  if (!batch.empty()) BatchSubscribe(batch, id);
}

// The set and the request's two callbacks share the operation, so it lives until it is answered,
// wherever the batch vector has gone.
std::shared_ptr<SubscribeOp> ConferenceClientImpl2::AddInFlight(SubscribeOp op) {
  auto held = std::make_shared<SubscribeOp>(std::move(op));
  in_flight_subscribe_.insert(held);
  return held;
}

// True for the first caller only. Success and failure both ask here first, so an operation is
// finished at most once, and an answer to one already taken out of the set is dropped.
bool ConferenceClientImpl2::TakeInFlight(const std::shared_ptr<SubscribeOp>& op) {
  return in_flight_subscribe_.erase(op) > 0;
}

// Turns each operation into a request whose callbacks finish it, then hands over unsubscribes,
// ordinary subscribes and special subscribes in that order. Needs an existing downlink, which
// ProcessSubscribeOps has checked, and a stream in each subscribe operation.
void ConferenceClientImpl2::BatchSubscribe(std::vector<SubscribeOp>& batch, uint32_t id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  MvxConfigPtr config = Config();
  const bool optimized = OptimizedSubscribeQueue(config);
  const bool interpretation = config->GetAudioSfuConfig().support_simultaneous_interpretation;
  ConferencePcChannel2Ptr channel = downlink_pcc_;
  std::weak_ptr<ConferenceClientImpl2> weak = WeakSelf();
  std::vector<StreamRemovalRequest> unsubscribes;
  std::vector<SubscribeRequest> subscribes;
  std::vector<SubscribeRequest> special;
  bool set_ssrc_groups = false;
  const bool async_unsubscribe = async_unsubscribe_enabled_;
  for (SubscribeOp& taken : batch) {
    std::shared_ptr<SubscribeOp> op = AddInFlight(std::move(taken));
    const std::string key = op->Key();
    if (!op->is_sub()) {
      if (config->GetRmccConfig().enable) {
        std::shared_ptr<RemoteStream> stream = op->stream;
        if (!stream) {
          // The operation may come without its stream; the table can still supply it, as the owner
          // and video kind are needed to stop the controller.
          auto found = remote_streams_.find(key);
          if (found != remote_streams_.end()) stream = found->second;
        }
        if (!stream) {
          VELA_LOG(WARNING) << "no stream found for OnVideoStreamUnSubscribe";
        } else if (stream->Source().second != kSourceKindUnknown) {
          StopController(stream->OwnerId(), stream->Source().second);
        }
      }
      if (config->GetSimultaneousInterpretationConfig().fix61363094) vad_notifier_enabled_.erase(key);
      StreamRemovalRequest request;
      request.stream_id = key;
      request.request_id = id;
      // Unsubscribe answers are delivered after DestroyClient as well.
      request.on_success = [weak, op, id, optimized, key]() {
        std::shared_ptr<ConferenceClientImpl2> self = weak.lock();
        if (!self || !self->TakeInFlight(op)) return;
        VELA_LOG(INFO) << "Batch-Unsubscribe success, stream_id: " << key;
        // The queue is settled before the application hears of it, so a callback that enqueues the
        // next operation for this stream meets up-to-date state. Exchanging the callback for null
        // also frees whatever it captured once it has run.
        self->OnSubscribeComplete(id, optimized, key, false);
        if (SuccessCallback success = std::exchange(op->on_unsubscribe_success, nullptr)) success();
      };
      request.on_failure = [weak, op, id, optimized, key](ExceptionPtr exception) {
        std::shared_ptr<ConferenceClientImpl2> self = weak.lock();
        if (!self || !self->TakeInFlight(op)) return;
        VELA_LOG(WARNING) << "Batch-Unsubscribe failed, stream_id: " << key
                          << ", error: " << (exception ? exception->Message() : std::string());
        // A failed unsubscribe settles the queue just like a successful one; otherwise the
        // operations behind it would wait for ever.
        self->OnSubscribeComplete(id, optimized, key, false);
        if (FailureCallback failure = std::exchange(op->on_failure, nullptr)) failure(std::move(exception));
      };
      unsubscribes.push_back(std::move(request));
      continue;
    }
    // Owner and video kind are copied now and captured by value, so the answer starts the
    // controller with the values known at sending.
    const std::string owner_id = op->stream->OwnerId();
    const int32_t kind = op->stream->Source().second;
    if (op->stream->HasAudio() && !op->options.audio.disabled) set_ssrc_groups = true;
    SubscribeRequest request;
    request.stream = op->stream;
    request.options = op->options;
    request.request_id = id;
    request.on_success = [weak, op, id, optimized, key, owner_id, kind, async_unsubscribe](TrackSessionMap,
                                                                                        TrackSessionMap) {
      std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
      if (!self || !self->TakeInFlight(op)) return;
      VELA_LOG(INFO) << "Batch-Subscribe success, stream_id: " << key;
      self->OnSubscribeComplete(id, optimized, key, true);
      self->ReportOperationResult("subscribe", key, true, "");
      if (kind != kSourceKindUnknown) self->StartController(owner_id, kind);
      std::shared_ptr<ConferenceSubscription> subscription =
          ConferenceSubscriptionImpl::Create(std::weak_ptr<ConferenceObjectClient>(weak), key, key, async_unsubscribe);
      if (SubscribeSuccessCallback success = std::exchange(op->on_subscribe_success, nullptr)) {
        success(std::move(subscription));
      }
    };
    request.on_failure = [weak, op, id, optimized, key](ExceptionPtr exception) {
      std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
      if (!self || !self->TakeInFlight(op)) return;
      const std::string message = exception ? exception->Message() : std::string();
      VELA_LOG(WARNING) << "Batch-Subscribe failed, stream_id: " << key << ", error: " << message;
      self->OnSubscribeComplete(id, optimized, key, true);
      self->ReportOperationResult(
          "subscribe", key, false,
          OperationFailureDetail(exception ? static_cast<int32_t>(exception->Type()) : kErrorChannelFailed, message));
      if (FailureCallback failure = std::exchange(op->on_failure, nullptr)) failure(std::move(exception));
    };
    // All three conditions must hold for the separate group. A special request therefore implies
    // that the audio SFU is on, which is why the last step below does not test it again.
    if (interpretation && audio_sfu_enabled_ && op->options.simultaneous_interpretation) {
      VELA_LOG(INFO) << "Batch-Subscribe add special subscibe request, stream id: " << key << " request id: " << id;
      special.push_back(std::move(request));
    } else {
      subscribes.push_back(std::move(request));
    }
  }
  auto set_groups = [&] {
    channel->ResetSsrcGroups(ssrc_groups_);
    VELA_LOG(INFO) << "Set ssrc group for sfu existed remote streams, size=" << ssrc_groups_.size();
  };
  // Unsubscribes go first because a collapsed pair for one stream travels in the same batch: the
  // other way round, the unsubscribe would undo the subscribe just made.
  HandOver(unsubscribes, [&](std::vector<StreamRemovalRequest>& piece) { channel->BatchUnsubscribe(piece); });
  // Noted before the handover, which gets the vector by mutable reference and may leave it
  // changed.
  const bool had_subscribes = !subscribes.empty();
  HandOver(subscribes, [&](std::vector<SubscribeRequest>& piece) { channel->BatchSubscribe(piece); });
  // The groups are set at most once per batch: after the ordinary subscribes and before the
  // special ones if both are present, or after the special ones when they are alone.
  if (had_subscribes && audio_sfu_enabled_ && set_ssrc_groups) set_groups();
  if (!special.empty()) {
    HandOver(special, [&](std::vector<SubscribeRequest>& piece) { channel->BatchSubscribe(piece); });
    if (!had_subscribes && set_ssrc_groups) set_groups();
  }
}

void ConferenceClientImpl2::OnSubscribeComplete(uint32_t request_id,
                                                bool optimized,
                                                const std::string& key,
                                                bool is_sub) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "Batch-Subscribe/Unsubscribe complete, stream_id: " << key;
  {
    std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
    auto it = subscribe_ops_.find(key);
    if (it != subscribe_ops_.end() && it->second) {
      SubscribeTaskList& list = *it->second;
      // With the collapsed queue an unsubscribe answer never frees the
      // stream: a subscribe travelling with it does.
      if (list.batch_id == request_id && (!optimized || is_sub)) list.pending = false;
      // An empty list is dropped only when the stream is free. While a subscribe is still out the
      // entry must stay, or a new operation would create a fresh list and overtake it.
      if (list.ops.empty() && !list.pending) subscribe_ops_.erase(it);
    }
  }
  // Posted after every answer, even when no list matched. Operations queued while the stream was
  // pending started no pass of their own and depend on this one.
  PostPass(PassQueue::kSubscribe, "ProcessSubscribeOps::OnComplete");
}

}  // namespace zuv::conference
