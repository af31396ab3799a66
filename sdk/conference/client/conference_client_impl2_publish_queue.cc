// ConferenceClientImpl2: the publish queues (by stream, and by track when
// publishing track by track), their passes and the answers of the batches.
#include <algorithm>
#include <iterator>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/protector/publication.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// Any nonzero reserved value, negative ones included, turns screen_transcode on. The track pass
// without an uplink fills its parameters field by field and does not go through here.
PublishParameters ParametersOf(const PublishOptions& options) {
  PublishParameters parameters;
  parameters.audio = options.audio;
  parameters.video = options.video;
  parameters.timeout_ms = options.timeout_ms;
  parameters.screen_transcode = options.reserved != 0;
  return parameters;
}

// An empty map yields an empty string, which the publish answer below treats as "no id for this
// kind".
std::string FirstValue(const TrackSessionMap& map) {
  return map.empty() ? std::string() : map.begin()->second;
}

}  // namespace

// ---- Enqueue ------------------------------------------------------------------------------

void ConferenceClientImpl2::EnqueuePublishOp(PublishOp op) {
  // The key and the kind are read first because op is moved into the list further down and can't
  // be asked afterwards.
  const std::string key = op.StreamKey();
  const bool is_pub = op.is_pub();
  std::vector<PublishOp> cancelled;
  bool pending = false;
  {
    std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
    std::shared_ptr<PublishTaskList>& list = publish_ops_[key];
    if (!list) list = std::make_shared<PublishTaskList>();
    // An unpublish makes all that still waits for its key pointless, earlier unpublishes included.
    // With [publish A, publish B] queued, a new unpublish C leaves [C], and A and B fail with
    // kErrorPublishCancelled. An operation already sent has left the list, so it is not cancelled;
    // C waits for its answer. Hence an unpublish queued here or in the track version stands at the
    // front of its list.
    if (!is_pub) {
      for (PublishOp& queued : list->ops) cancelled.push_back(std::move(queued));
      list->ops.clear();
    }
    list->ops.push_back(std::move(op));
    pending = list->pending;
    VELA_LOG(INFO) << "EnqueuePublishOp is pub: " << (is_pub ? 1 : 0) << ", total task num: " << publish_ops_.size()
                   << ", pending: " << (pending ? 1 : 0) << ", stream_id and task num: " << key << "|"
                   << list->ops.size();
  }
  // The failure callbacks run after the lock is released. They are foreign code that may enqueue
  // again, and the recursive mutex would let them in on this thread while the list is half
  // changed.
  for (PublishOp& displaced : cancelled) {
    if (!displaced.on_failure) continue;
    VELA_LOG(WARNING) << "EnqueuePublishOp operation will be canceled, stream_id:" << displaced.StreamKey()
                      << ", is_pub:" << (displaced.is_pub() ? 1 : 0);
    displaced.on_failure(MakeException(kErrorPublishCancelled, kOperationCancelled));
  }
  // A pending key needs no pass now: when its answer arrives, OnPublishComplete posts one, which
  // then finds this operation.
  if (!pending) PostPass(PassQueue::kPublish, "EnqueuePublishOp");
}

void ConferenceClientImpl2::EnqueueBatchPublishOps(std::vector<PublishOp>& ops) {
  std::vector<PublishOp> cancelled;
  bool process = false;
  {
    std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
    for (PublishOp& op : ops) {
      // Lists are keyed by track here, so an unpublish displaces the operations of its own track
      // and leaves the stream's other tracks alone. This also holds inside one call: a publish of
      // track t followed by an unpublish of t in the same ops is cancelled. The caller's vector is
      // left with moved-from elements.
      std::shared_ptr<PublishTaskList>& list = track_publish_ops_[op.track_id];
      if (!list) list = std::make_shared<PublishTaskList>();
      if (!op.is_pub()) {
        for (PublishOp& queued : list->ops) cancelled.push_back(std::move(queued));
        list->ops.clear();
      }
      list->ops.push_back(std::move(op));
      // One key that is free to send is enough for a pass, and the whole call posts at most one.
      // If each key is pending, their answers bring the next pass.
      process |= !list->pending;
    }
    VELA_LOG(INFO) << "EnqueueBatchPublishOps task num: " << track_publish_ops_.size();
  }
  for (PublishOp& displaced : cancelled) {
    if (!displaced.on_failure) continue;
    VELA_LOG(WARNING) << "EnqueueBatchPublishOps operation will be canceled, stream_id:" << displaced.StreamKey()
                      << ", track_id:" << displaced.track_id << ", is_pub:" << (displaced.is_pub() ? 1 : 0);
    displaced.on_failure(MakeException(kErrorPublishCancelled, kOperationCancelled));
  }
  if (process) PostPass(PassQueue::kTrackPublish, "EnqueueBatchPublishOps");
}

// ---- Passes ---------------------------------------------------------------------------------

void ConferenceClientImpl2::ProcessPublishOps() {
  ProcessPublishQueue(false);
}

void ConferenceClientImpl2::ProcessPublishOps2() {
  ProcessPublishQueue(true);
}

void ConferenceClientImpl2::ProcessPublishQueue(bool track_queue) {
  RTC_CHECK(sdk_thread::IsCurrent());
  StartPass(track_queue ? PassQueue::kTrackPublish : PassQueue::kPublish);
  const char* name = track_queue ? "ProcessPublishOps2" : "ProcessPublishOps";
  // This precedes the tests of uplink_pcc_ and uplink_pcc_ready_, so the pass acts on whatever
  // state the restart leaves behind.
  if (track_queue && Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).optimize_republish) {
    RestartIceFailedUplinkPcc();
  }
  PublishQueue& queue = track_queue ? track_publish_ops_ : publish_ops_;
  if (!uplink_pcc_) {
    // Nothing is published without an uplink: unpublishes succeed at once;
    // the first publish creates the uplink.
    std::vector<PublishOp> unpublished;
    PublishParameters parameters;
    bool found = false;
    {
      std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
      for (auto it = queue.begin(); it != queue.end();) {
        PublishTaskList& list = *it->second;
        // Just the unpublishes at the front are taken, so none overtakes a publish queued before
        // it. For [unpublish, publish] the first is answered below and the second stays queued. A
        // pending key is left alone because its earlier operation still awaits an answer.
        while (!list.pending && !list.ops.empty() && !list.ops.front().is_pub()) {
          unpublished.push_back(std::move(list.ops.front()));
          list.ops.pop_front();
        }
        // The publishes are read here, not removed: they supply the parameters for the uplink and
        // are sent by a later pass once it is ready. In the track queue, one track may give the
        // audio list and another the video list, and both end up in the same parameters.
        for (const PublishOp& op : list.ops) {
          if (!op.is_pub()) continue;
          if (track_queue) {
            // The latest publish that gives a list or a time-out wins.
            parameters.timeout_ms = op.options.timeout_ms;
            if (!op.options.audio.empty()) parameters.audio = op.options.audio;
            if (!op.options.video.empty()) parameters.video = op.options.video;
          } else if (!found) {
            parameters = ParametersOf(op.options);
          }
          found = true;
          if (!track_queue) break;
        }
        // A pending entry must survive even when its list is empty. Without it the next operation
        // for the key would get a fresh list with pending unset and be sent before the earlier one
        // is answered.
        if (list.ops.empty() && !list.pending) {
          it = queue.erase(it);
        } else {
          ++it;
        }
        // The stream queue needs one publish for the parameters; keys after it wait for a later
        // pass, their unpublishes included. The track queue goes on until both an audio and a
        // video list are known.
        if (found && !track_queue) break;
        if (track_queue && !parameters.audio.empty() && !parameters.video.empty()) break;
      }
    }
    // As with cancelled operations, the callbacks run outside the lock, since they may enqueue
    // again.
    for (PublishOp& op : unpublished) {
      if (op.on_unpublish_success) op.on_unpublish_success();
    }
    if (found) InitUplinkPCChannel(parameters);
    VELA_LOG(INFO) << name << " uplink_pcc_ready:" << (uplink_pcc_ready_ ? 1 : 0);
    return;
  }
  if (!uplink_pcc_ready_) {
    // An uplink that exists but isn't ready sends nothing, and the operations stay queued. The
    // flag is cleared before the call, so further passes during the initialisation don't start it
    // a second time.
    if (uplink_pcc_reinit_) {
      uplink_pcc_reinit_ = false;
      ConferencePcChannel2Ptr channel = uplink_pcc_;
      channel->InitPeerConnection(false, ReadyTask("operator()", true, channel),
                                  FailureTask("operator()", true, true, channel));
    }
    VELA_LOG(INFO) << name << " uplink_pcc_ready:" << (uplink_pcc_ready_ ? 1 : 0);
    return;
  }
  // Each operation moves once, from its key's list into the object that
  // its answer callbacks share.
  std::vector<std::shared_ptr<PublishOp>> batch;
  uint32_t id = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
    id = next_request_id_;
    // At most one operation a key: no regrowth while the batch forms.
    batch.reserve(queue.size());
    for (auto it = queue.begin(); it != queue.end();) {
      PublishTaskList& list = *it->second;
      // At most one operation a key is under way. For [unpublish, publish] this pass sends the
      // unpublish; the publish goes out in a pass after the answer has cleared pending, so the two
      // can't change places.
      if (list.pending) {
        ++it;
        continue;
      }
      if (list.ops.empty()) {
        it = queue.erase(it);
        continue;
      }
      batch.push_back(std::make_shared<PublishOp>(std::move(list.ops.front())));
      list.ops.pop_front();
      list.pending = true;
      // The batch number lets OnPublishComplete tell the answer to this operation from a stale one
      // for the same key.
      list.batch_id = id;
      ++it;
    }
    // The number is used up just when something is sent; the operations of one batch share it.
    if (!batch.empty()) ++next_request_id_;
  }
  VELA_LOG(INFO) << name << " task count: " << batch.size();
  if (!batch.empty()) SendPublishBatch(batch, id, track_queue);
}

void ConferenceClientImpl2::AddInFlight(const std::shared_ptr<PublishOp>& op) {
  in_flight_publish_.insert(op);
}

bool ConferenceClientImpl2::TakeInFlight(const std::shared_ptr<PublishOp>& op) {
  // The first answer to take the operation gets true; a second success or failure for it gets
  // false and is dropped. That is what keeps a key from being released twice for one operation. No
  // lock is taken, so the set relies on the SDK thread.
  return in_flight_publish_.erase(op) > 0;
}

void ConferenceClientImpl2::SendPublishBatch(std::vector<std::shared_ptr<PublishOp>>& batch, uint32_t id,
                                             bool track_queue) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // All pieces of the batch go to this one channel, even if uplink_pcc_ changes while they are
  // handed over.
  ConferencePcChannel2Ptr channel = uplink_pcc_;
  std::vector<StreamPublishItem> publishes;
  std::vector<StreamRemovalRequest> unpublishes;
  std::vector<TrackPublishItem> track_publishes;
  std::vector<BatchUnpublishTrackRequest> track_unpublishes;
  // The items move on once more, in pieces: no regrowth while they form.
  if (track_queue) {
    track_publishes.reserve(batch.size());
  } else {
    publishes.reserve(batch.size());
  }
  // Publishes and unpublishes travel in separate calls, so a run of one kind is flushed before the
  // other kind starts. For publish A, unpublish B, publish C the channel sees A, then B, then C.
  // The vectors are filled again after a flush, so the loop relies on HandOver emptying them.
  auto flush_publishes = [&] {
    HandOver(publishes, [&](std::vector<StreamPublishItem>& piece) { channel->BatchPublish(piece); });
    HandOver(track_publishes, [&](std::vector<TrackPublishItem>& piece) { channel->BatchPublishTrack(piece); });
  };
  auto flush_unpublishes = [&] {
    HandOver(unpublishes, [&](std::vector<StreamRemovalRequest>& piece) { channel->BatchUnpublish(piece); });
    HandOver(track_unpublishes,
             [&](std::vector<BatchUnpublishTrackRequest>& piece) { channel->BatchUnPublishTrack(piece); });
  };
  // The answers hold the client weakly, so a request under way doesn't keep it alive, while each
  // answer shares ownership of its operation.
  std::weak_ptr<ConferenceClientImpl2> weak = WeakSelf();
  MvxConfigPtr config = mvx_config_;
  for (const std::shared_ptr<PublishOp>& op : batch) {
    // Registered before the item reaches the channel: an answer delivered during the hand-over
    // would otherwise find nothing to take and be dropped.
    AddInFlight(op);
    const std::string track_id = op->track_id;
    // The queue key the answer releases.
    const std::string queue_key = track_queue ? track_id : op->StreamKey();
    if (op->is_pub()) {
      flush_unpublishes();
      // A publish must carry a stream, which is used here without a null test; the unpublish
      // branch tests for one.
      const std::string key = op->stream->Id();
      const int32_t kind = op->stream->Source().second;
      // A publish answer: complete the key(s), record, make the publication.
      auto published = [weak, op, id, key, kind, config, track_queue](const TrackSessionMap& audio,
                                                                      const TrackSessionMap& video,
                                                                      std::vector<std::string> released_keys) {
        std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
        if (!self || !self->TakeInFlight(op)) return;
        // A grouped answer also answers the stream's other tracks it names
        // (only such an answer walks the operations in flight).
        std::vector<std::shared_ptr<PublishOp>> answered = {op};
        const bool names_others =
            track_queue && std::any_of(released_keys.begin(), released_keys.end(),
                                       [&](const std::string& released) { return released != op->track_id; });
        if (names_others) {
          for (const std::shared_ptr<PublishOp>& other : self->in_flight_publish_) {
            if (other->stream != op->stream || other->track_id == op->track_id) continue;
            if (std::find(released_keys.begin(), released_keys.end(), other->track_id) == released_keys.end()) continue;
            answered.push_back(other);
          }
          // Erasing waits until the walk over the set is over, as it would invalidate the iterator
          // in use. The count starts at 1 because op itself was taken above.
          for (size_t i = 1; i < answered.size(); ++i) self->TakeInFlight(answered[i]);
        }
        for (const std::string& released : released_keys) {
          self->OnPublishComplete(id, released, track_queue);
          self->ReportOperationResult("publish", key, true, "");
        }
        const std::string audio_id = FirstValue(audio);
        const std::string video_id = FirstValue(video);
        // Missing ids are logged and don't turn the answer into a failure: a publication is still
        // created and the success callbacks still run.
        if (audio_id.empty() && video_id.empty()) {
          VELA_LOG(ERROR) << "Batch-Publish success but all ids are empty, stream_id: " << key;
        }
        if (kind != kSourceKindUnknown) self->OnScreenSharePublished(video_id, kind);
        std::shared_ptr<ConferencePublication> publication = ConferencePublicationImpl::Create(
            std::weak_ptr<ConferenceObjectClient>(weak), audio_id, video_id, key,
            std::make_shared<std::shared_ptr<vela::media::MvxConfig>>(config));
        // Each callback is moved out before it is called, so it can't run twice and what it
        // captured is freed afterwards. By now the keys have been handled, so an operation
        // enqueued from a callback isn't held back by this one.
        for (const std::shared_ptr<PublishOp>& one : answered) {
          if (PublishSuccessCallback success = std::exchange(one->on_publish_success, nullptr)) success(publication);
        }
      };
      FailureCallback failed = [weak, op, id, key, queue_key, track_id, track_queue](ExceptionPtr exception) {
        std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
        if (!self || !self->TakeInFlight(op)) return;
        const std::string message = exception ? exception->Message() : std::string();
        VELA_LOG(WARNING) << "Batch-Publish failed, stream_id: " << key << (track_queue ? ", track_id:" : "")
                          << track_id << ", error: " << message;
        self->OnPublishComplete(id, queue_key, track_queue);
        // The exception may be null; the report then carries kErrorChannelFailed and an empty
        // message, and the caller's callback receives the null as it is.
        self->ReportOperationResult(
            "publish", key, false,
            OperationFailureDetail(exception ? static_cast<int32_t>(exception->Type()) : kErrorChannelFailed, message));
        if (FailureCallback failure = std::exchange(op->on_failure, nullptr)) failure(std::move(exception));
      };
      if (track_queue) {
        TrackPublishItem item;
        item.stream = op->stream;
        item.track_id = track_id;
        item.track_kind = kTrackKindFromStream;
        item.parameters = ParametersOf(op->options);
        item.on_success = [published = std::move(published), track_id](TrackSessionMap audio, TrackSessionMap video,
                                                                       bool grouped) {
          std::vector<std::string> keys;
          // The maps are keyed by track, so a grouped answer with audio {a1: s1} and video {v1:
          // s2} releases a1 and v1. One that isn't grouped releases the requested track alone,
          // whatever the maps hold.
          if (grouped) {
            if (!audio.empty()) keys.push_back(audio.begin()->first);
            if (!video.empty()) keys.push_back(video.begin()->first);
          }
          // An answer that names no track releases the request's own key.
          if (keys.empty()) keys.push_back(track_id);
          published(audio, video, std::move(keys));
        };
        item.on_failure = std::move(failed);
        item.group_by_stream = op->whole_stream;
        item.request_id = id;
        track_publishes.push_back(std::move(item));
      } else {
        StreamPublishItem item;
        item.stream = op->stream;
        item.parameters = ParametersOf(op->options);
        item.on_success = [published = std::move(published), key](TrackSessionMap audio, TrackSessionMap video) {
          published(audio, video, {key});
        };
        item.on_failure = std::move(failed);
        item.request_id = id;
        publishes.push_back(std::move(item));
      }
      continue;
    }
    flush_publishes();
    const std::string key = op->StreamKey();
    // The end of a screen share is signalled when the unpublish is prepared, without waiting for
    // the answer, so a failed unpublish has signalled it too.
    if (op->stream && op->stream->Source().second != kSourceKindUnknown) {
      OnScreenShareUnpublished(key, op->stream->Source().second);
    }
    // Unpublish answers are delivered after DestroyClient as well.
    SuccessCallback done = [weak, op, id, queue_key, track_queue]() {
      std::shared_ptr<ConferenceClientImpl2> self = weak.lock();
      if (!self || !self->TakeInFlight(op)) return;
      self->OnPublishComplete(id, queue_key, track_queue);
      if (SuccessCallback success = std::exchange(op->on_unpublish_success, nullptr)) success();
    };
    FailureCallback failed = [weak, op, id, key, queue_key, track_queue](ExceptionPtr exception) {
      std::shared_ptr<ConferenceClientImpl2> self = weak.lock();
      if (!self || !self->TakeInFlight(op)) return;
      VELA_LOG(WARNING) << "Batch-Unpublish failed, stream_id: " << key
                        << ", error: " << (exception ? exception->Message() : std::string());
      // A failure frees the key just as a success does. The unpublish isn't queued again, and the
      // next operation for the key can go out.
      self->OnPublishComplete(id, queue_key, track_queue);
      if (FailureCallback failure = std::exchange(op->on_failure, nullptr)) failure(std::move(exception));
    };
    if (track_queue) {
      BatchUnpublishTrackRequest request;
      request.stream_id = key;
      request.track_id = track_id;
      request.on_success = std::move(done);
      request.on_failure = std::move(failed);
      request.request_id = id;
      track_unpublishes.push_back(std::move(request));
    } else {
      StreamRemovalRequest request;
      request.stream_id = key;
      request.on_success = std::move(done);
      request.on_failure = std::move(failed);
      request.request_id = id;
      unpublishes.push_back(std::move(request));
    }
  }
  // Each change of kind has flushed the other one, so at most one of these two calls still has
  // items and their order doesn't matter.
  flush_publishes();
  flush_unpublishes();
}

void ConferenceClientImpl2::OnPublishComplete(uint32_t request_id, const std::string& queue_key, bool track_queue) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "Batch-Publish/Unpublish complete, stream_id: " << queue_key;
  {
    std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
    PublishQueue& queue = track_queue ? track_publish_ops_ : publish_ops_;
    auto it = queue.find(queue_key);
    if (it != queue.end() && it->second) {
      PublishTaskList& list = *it->second;
      // A stale answer (another batch) leaves the key pending.
      if (list.batch_id == request_id) list.pending = false;
      // The entry goes once nothing waits and nothing is under way. For a key sent in batch 7, an
      // answer numbered 6 leaves pending set, so the entry stays. The reference list is dead after
      // the erase.
      if (list.ops.empty() && !list.pending) queue.erase(it);
    }
  }
  // The pass is posted even if the key was not found or the answer was stale; a pass with nothing
  // to send ends without a batch. It is what sends the next operation queued behind the one just
  // answered.
  if (track_queue) {
    PostPass(PassQueue::kTrackPublish, "ProcessPublishOps2::OnComplete");
  } else {
    PostPass(PassQueue::kPublish, "ProcessPublishOps::OnComplete");
  }
}

}  // namespace zuv::conference
