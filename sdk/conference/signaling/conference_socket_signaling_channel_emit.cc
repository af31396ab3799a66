// ConferenceSocketSignalingChannel: the sending layer (numbered requests kept
// until acknowledged, retransmission, drain and drop, trace ids, statistics
// records) and the request operations built on it.
#include <array>
#include <atomic>
#include <cstdio>
#include <set>
#include <cstdlib>
#include <random>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/conference/signaling/conference_signaling_message_text.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_internal.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_util.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Callbacks of one request share this flag: the first to run wins.
template <class... Args>
std::function<void(Args...)> FirstOnly(const std::shared_ptr<bool>& done, std::function<void(Args...)> cb) {
  // The flag is a plain bool without a lock, which relies on the wrappers being called on one
  // thread; acknowledgements and dropped requests both reach them through tasks posted to the SDK
  // thread. A second call of the same wrapper is ignored just like a call of its counterpart.
  return [done, cb = std::move(cb)](Args... args) {
    // The flag is set before cb runs, so a callback that triggers its own request's success or
    // failure again finds the request already completed.
    if (*done) return;
    *done = true;
    cb(std::move(args)...);
  };
}

// A null pointer counts as not a string, so callers can test a list element and then call
// get_string() on it without a separate null check.
bool IsString(const sio::message::ptr& m) { return m && m->get_flag() == sio::message::flag_string; }

}  // namespace

// Builds a 36-character id in UUID layout: an eight-digit decimal counter followed by twelve bytes
// drawn once per process. Ids from one process therefore share their tail and differ in the first
// group: the first call gives 00000000-..., the eighth 00000007-.... The counter is atomic, so
// concurrent calls get different numbers.
std::string NewSignalingTraceId() {
  static std::atomic<uint32_t> counter{0};
  // The initializer of a function-local static runs once, even when several threads make the first
  // call together; later calls just read the finished array.
  static const std::array<uint8_t, 12> random_bytes = [] {
    std::array<uint8_t, 12> b{};
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
    // The byte opens the third group, where a UUID keeps its version in the high nibble: 0xab
    // becomes 0x4b.
    b[2] = (b[2] & 0x0f) | 0x40;  // version 4
    // The byte opens the fourth group, whose top two bits carry the variant: 0xff becomes 0xbf.
    b[4] = (b[4] & 0x3f) | 0x80;  // variant 10
    return b;
  }();
  // The modulo keeps the number within the eight digits of %08u, so the id has a fixed length;
  // after 100000000 ids the prefix starts to repeat.
  const uint32_t n = counter.fetch_add(1) % 100000000u;
  // Needs 37 bytes: 32 digits, four hyphens and the terminating zero.
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%08u-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", n, random_bytes[0],
                random_bytes[1], random_bytes[2], random_bytes[3], random_bytes[4], random_bytes[5], random_bytes[6],
                random_bytes[7], random_bytes[8], random_bytes[9], random_bytes[10], random_bytes[11]);
  return buf;
}

// Gives each argument its own trace id and returns the id of the first one, which the statistics
// record uses to stand for the whole request. The queue holds the arguments as the caller passed
// them and this runs for each send, so a retransmitted or drained copy goes out under new ids.
std::pair<std::string, sio::message::list> ConferenceSocketSignalingChannel::AttachTraceIds(
    const sio::message::list& args) {
  std::string first;
  sio::message::list out;
  // A request without arguments still has to carry an id, so it is sent with one object that holds
  // nothing but the trace id.
  if (args.empty()) {
    first = NewSignalingTraceId();
    sio::message::ptr o = sio::object_message::create();
    o->get_map()["trace-id"] = sio::string_message::create(first);
    out.push_back(o);
    return {first, out};
  }
  for (const sio::message::ptr& arg : args) {
    // Null arguments are left out of the sent list. If every argument is null, both the returned
    // id and the list are empty.
    if (!arg) continue;
    std::string id = NewSignalingTraceId();
    if (first.empty()) first = id;
    // An object that already has the key is updated in place, so the caller's own tree changes and
    // no second wrapper is put around it. Anything else is wrapped: {"id":"s1"} is sent as
    // {"trace-id":"...","data":{"id":"s1"}}.
    if (arg->get_flag() == sio::message::flag_object && arg->get_map().count("trace-id")) {
      arg->get_map()["trace-id"] = sio::string_message::create(id);
      out.push_back(arg);
    } else {
      sio::message::ptr o = sio::object_message::create();
      o->get_map()["trace-id"] = sio::string_message::create(id);
      o->get_map()["data"] = arg;
      out.push_back(o);
    }
  }
  return {first, out};
}

// ---- Sending layer -----------------------------------------------------------------

void ConferenceSocketSignalingChannel::Emit(const std::string& name,
                                            const sio::message::list& args,
                                            AckHandler on_ack,
                                            FailureCallback on_failure,
                                            bool retransmit) {
  // Origin -1 marks a new logical request; EmitInternal replaces it with the id it assigns.
  EmitInternal(name, args, std::move(on_ack), std::move(on_failure), retransmit, -1);
}

// Queues one copy of a request, optionally starts its retransmission schedule, and sends it. Each
// copy gets its own id, while origin names the logical request it belongs to: if request 5 is
// retransmitted as 7, entry 7 has origin 5. Acknowledgement, drain and drop all group the entries
// by origin, so a copy sent with a wrong origin would outlive its request.
int32_t ConferenceSocketSignalingChannel::EmitInternal(const std::string& name,
                                                       const sio::message::list& args,
                                                       AckHandler on_ack,
                                                       FailureCallback on_failure,
                                                       bool retransmit,
                                                       int32_t origin) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const int32_t id = outgoing_message_id_++;
  if (origin < 0) origin = id;
  // The entry is queued before the send, so the acknowledgement handler can find it by id. It
  // keeps the unwrapped arguments and both callbacks, which is all that a later copy needs.
  queued_messages_.emplace(id, QueuedMessage{id, origin, name, args, std::move(on_ack), std::move(on_failure)});
  // With an empty delay list the request is sent once and stays queued until it is acknowledged,
  // drained or dropped.
  if (retransmit && !retransmit_delays_ms_.empty()) {
    // The task looks the request up by origin on each run instead of holding the entry, so nothing
    // has to cancel it: once the request has left the queue, or the channel is gone, it returns
    // true to end the schedule. The weak pointer keeps a pending schedule from prolonging the
    // channel's life.
    SdkThread::PostWithRetryDelays(
        RTC_FROM_HERE_WITH_FUNCTION("Emit"),
        [weak = self_, origin] {
          auto self = weak.lock();
          return !self || self->Retransmit(origin);
        },
        retransmit_delays_ms_);
  }
  auto [trace_id, to_send] = AttachTraceIds(args);
  // The record is shared with the acknowledgement callback, which adds the elapsed time and the
  // answer before it is reported.
  auto record = std::make_shared<EmitRecord>();
  record->record.name = name;
  record->record.message_id = id;
  record->record.trace_id = trace_id;
  record->record.message = SummarizeSignalingRequest(name, args, config_);
  record->record.host_address = host_;
  record->record.message_dump = JoinStrings(args);
  record->send_time_ns = NowNs();
  // The callback captures the id of this copy, not the origin, and OnEmitAckArrived maps it back
  // to the logical request. An acknowledgement that comes after the channel is released is
  // discarded here.
  SioEmit(name, to_send, to_send, false, [weak = self_, id, record](const sio::message::list& ack) {
    if (auto self = weak.lock()) self->OnEmitAckArrived(id, record, ack);
  });
  return id;
}

// Completes a logical request on the first acknowledgement of any of its copies. With entries 5
// and 7 of origin 5, an answer to 7 removes both and runs the handler once; a later answer to 5
// finds no entry and ends at the log line. Statistics are recorded before the lookup, so such late
// answers are counted too.
void ConferenceSocketSignalingChannel::OnEmitAckArrived(int32_t id,
                                                        const std::shared_ptr<EmitRecord>& record,
                                                        const sio::message::list& ack) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RecordSignaling(record, ack, false);
  auto it = queued_messages_.find(id);
  if (it == queued_messages_.end()) {
    RTC_LOG(LS_ERROR) << "Original message for " << id << " is not found.";
    return;
  }
  // One logical request: the first acknowledged copy completes it and ends
  // every other copy and its retransmission schedule.
  const int32_t origin = it->second.origin;
  // The handler and origin are copied out because the loop below erases the entry that the
  // iterator points to.
  AckHandler handler = it->second.on_ack;
  for (auto i = queued_messages_.begin(); i != queued_messages_.end();) {
    i = i->second.origin == origin ? queued_messages_.erase(i) : std::next(i);
  }
  // Runs after the loop because a handler may send another request, which inserts into the same
  // map.
  if (handler) handler(ack);
}

// One step of a retransmission schedule: sends another copy of the request and returns false to
// continue, or returns true when no entry of that origin is left. An acknowledgement and a drop
// both empty the origin's entries, and a drain moves the request to a new origin, so each of them
// ends the schedule at its next run.
bool ConferenceSocketSignalingChannel::Retransmit(int32_t origin) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const QueuedMessage* entry = nullptr;
  // Any copy will do, since all entries of one origin hold the same name, arguments and callbacks;
  // the search takes the one with the lowest id.
  for (const auto& [id, m] : queued_messages_) {
    if (m.origin == origin) {
      entry = &m;
      break;
    }
  }
  if (!entry) return true;
  QueuedMessage copy = *entry;
  // Passes retransmit as false because the schedule that called this goes on for the same origin;
  // true would start a further schedule with every copy.
  EmitInternal(copy.name, copy.args, copy.on_ack, copy.on_failure, false, origin);
  RTC_LOG(LS_VERBOSE) << "Retransmit for message " << origin;
  return false;
}

// Sends each unacknowledged logical request once more as a new request with a new id and origin.
// For entries 5 and 7 of origin 5 and entry 8 of origin 8, two requests go out, in that order,
// because the map is sorted by id. Answers to the old ids no longer match an entry, and the new
// requests have no retransmission schedule.
void ConferenceSocketSignalingChannel::DrainQueuedMessages() {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("ConferenceSocketSignalingChannel::DrainQueuedMessages");
  RTC_LOG(LS_INFO) << "DrainQueuedMessages, current size:" << queued_messages_.size();
  // The queue is moved aside first because EmitInternal inserts into queued_messages_; iterating
  // over the live map would also visit the entries being added. The clear() gives the moved-from
  // map a defined empty state.
  std::map<int32_t, QueuedMessage> queued = std::move(queued_messages_);
  queued_messages_.clear();
  std::set<int32_t> sent;
  for (auto& [id, m] : queued) {
    // Later copies of an origin that was already sent are skipped, which folds retransmitted
    // copies back into one request.
    if (!sent.insert(m.origin).second) continue;
    EmitInternal(m.name, m.args, m.on_ack, m.on_failure, false, -1);
  }
}

// Gives up all queued requests: each origin with a failure callback gets one failure with code
// 3006, however many copies were queued. The callbacks are posted, not called, so they cannot
// change the map while it is being iterated.
void ConferenceSocketSignalingChannel::DropQueuedMessages() {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::set<int32_t> failed;
  for (auto& [id, m] : queued_messages_) {
    if (!failed.insert(m.origin).second || !m.on_failure) continue;
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("DropQueuedMessages"), [f = m.on_failure] {
      f(MakeChannelException(3006, "Failed to delivery message."));
    });
  }
  queued_messages_.clear();
}

// The common exit to the socket for queued and direct requests. log_args is what the log shows in
// place of args, so a caller can hide sensitive content without changing what is sent.
// mask_ack_ticket does the same for element 1 of the answer.
void ConferenceSocketSignalingChannel::SioEmit(const std::string& name,
                                               const sio::message::list& args,
                                               const sio::message::list& log_args,
                                               bool mask_ack_ticket,
                                               AckHandler on_ack) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_LOG(LS_INFO) << "sio.emit(" << name << ")" << ", message:" << JoinStrings(log_args);
  // The steady clock is not affected by changes of the system time.
  const auto start = std::chrono::steady_clock::now();
  socket_client_->socket("")->emit(
      name, args, [name, start, mask_ack_ticket, on_ack = std::move(on_ack)](const sio::message::list& ack) {
        const auto elapse =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        RTC_LOG(LS_INFO) << "sio.emit(" << name << ")::on_ack, elapse:" << elapse << ", message:"
                         << JoinStrings(mask_ack_ticket ? MaskListElements(ack, {1}) : ack);
        // The answer is handed over to the SDK thread because the handlers check that they run
        // there and touch the queue, which has no lock.
        SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("SioEmit"), [on_ack, ack] { on_ack(ack); });
      });
}

// Finishes the record of a sent request and passes it to the statistics, if there are any. Masking
// comes before both text conversions, so neither text contains the hidden element; each is then
// cut to 256 characters to bound the record.
void ConferenceSocketSignalingChannel::RecordSignaling(const std::shared_ptr<EmitRecord>& record,
                                                       const sio::message::list& ack,
                                                       bool mask_ack_ticket) {
  const sio::message::list shown = mask_ack_ticket ? MaskListElements(ack, {1}) : ack;
  // Whole milliseconds, rounded down: 2500000 ns gives 2.
  record->record.elapsed_ms = (NowNs() - record->send_time_ns) / 1000000;
  record->record.ack = SioMessageListToText(shown, config_).substr(0, 256);
  record->record.ack_dump = JoinStrings(shown).substr(0, 256);
  if (statistics_) statistics_->RecordSignalingEvent(outgoing_message_id_, record->record);
}

// Sends outside the queue: the request is not retransmitted, drained or failed by
// DropQueuedMessages, and its record has message id -1 because no number is used up. ticket_arg
// hides the argument in the log and record, ticket_ack hides element 1 of the answer. on_ack
// receives the channel by reference and is skipped if the channel has been released by then.
void ConferenceSocketSignalingChannel::DirectEmit(
    const std::string& name, sio::message::ptr data, bool ticket_arg, bool ticket_ack,
    std::function<void(ConferenceSocketSignalingChannel&, const sio::message::list&)> on_ack) {
  RTC_CHECK(sdk_thread::IsCurrent());
  sio::message::list args;
  if (data) args.push_back(data);
  auto [trace_id, to_send] = AttachTraceIds(args);
  sio::message::list log_args = to_send;
  // The log gets a substitute object with the real trace id and masked data, so a hidden request
  // can still be followed by its id. to_send is left as it is.
  if (ticket_arg) {
    sio::message::ptr shown = sio::object_message::create();
    shown->get_map()["trace-id"] = sio::string_message::create(trace_id);
    shown->get_map()["data"] = sio::string_message::create(kMasked);
    log_args = {shown};
  }
  auto record = std::make_shared<EmitRecord>();
  record->record.name = name;
  record->record.message_id = -1;
  record->record.trace_id = trace_id;
  record->record.message = ticket_arg ? kMasked : "";
  record->record.host_address = host_;
  record->send_time_ns = NowNs();
  if (name == "logout") {
    RTC_LOG(LS_INFO) << "Emitting message ID:- , name:" << name << ", message:" << JoinStrings(log_args);
  }
  SioEmit(name, to_send, log_args, ticket_ack,
          [weak = self_, record, ticket_ack, on_ack = std::move(on_ack)](const sio::message::list& ack) {
            auto self = weak.lock();
            if (!self) return;
            if (record->record.name == "logout") {
              RTC_LOG(LS_INFO) << "Received ack for message ID:-, elapse:"
                               << (NowNs() - record->send_time_ns) / 1000000 << "ms, rsp:" << JoinStrings(ack);
            }
            self->RecordSignaling(record, ack, ticket_ack);
            on_ack(*self, ack);
          });
}

// Turns the answer to a plain request into exactly one callback. The first element must be the
// string "success" or "ok"; an empty list, a null or another type fails, as does any other status.
// Both callbacks must be set, which holds for requests built with Guard because it returns
// callable wrappers.
void ConferenceSocketSignalingChannel::OnEmitAck(const sio::message::list& ack,
                                                 const SuccessCallback& on_success,
                                                 const FailureCallback& on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(on_success);
  RTC_CHECK(on_failure);
  if (ack.empty() || !IsString(ack[0])) {
    RTC_LOG(LS_WARNING) << "The first element of emit ack is not a string.";
    on_failure(MakeChannelException(3003, "Received unknown message from server - OnEmitAck: bad flag"));
    return;
  }
  const std::string& status = ack[0]->get_string();
  if (status == "success" || status == "ok") {
    on_success();
    return;
  }
  RTC_LOG(LS_WARNING) << "Send message to MCU received negative ack.";
  // The server's detail goes to the log alone; the caller gets a fixed text with the same code
  // 3003 as for an unreadable answer.
  if (ack.size() >= 2 && IsString(ack[1])) {
    RTC_LOG(LS_WARNING) << "Detail negative ack message: " << ack[1]->get_string();
  }
  on_failure(MakeChannelException(3003, "Negative acknowledgment from server."));
}

// ---- Requests ----------------------------------------------------------------------

namespace {

// The standard frame of a request with a plain success: both wrapped
// callbacks complete the request at most once between them.
struct PlainCallbacks {
  SuccessCallback success;
  FailureCallback failure;
};

// One flag is created per call, so the pair excludes each other but has no effect on other
// requests.
PlainCallbacks Guard(SuccessCallback success, FailureCallback failure) {
  auto done = std::make_shared<bool>(false);
  return {FirstOnly(done, std::move(success)), FirstOnly(done, std::move(failure))};
}

}  // namespace

// Expands inside a method of the channel and depends on its surroundings: it uses self_ and moves
// from parameters that must be named on_success and on_failure, so those are used up afterwards.
// The failure wrapper goes both to the acknowledgement handler and to the queue entry, so a
// rejected and a dropped request report the same way. A null message is sent as an empty argument
// list. The do/while form makes the expansion a single statement.
#define VELA_PLAIN_REQUEST(trace, event, message, retransmit)                                               \
  do {                                                                                                       \
    PlainCallbacks cbs = Guard(WrapPostOnce(VELA_WRAPPED_SUCCESS(trace), std::move(on_success)),            \
                               WrapPostOnce(VELA_WRAPPED_FAILURE(trace), std::move(on_failure)));           \
    sio::message::list args;                                                                                 \
    if (message) args.push_back(message);                                                                    \
    AckHandler ack = [weak = self_, success = cbs.success, failure = cbs.failure](const sio::message::list& a) { \
      if (!weak.lock()) {                                                                                    \
        failure(MakeChannelException(3001, "signaling channel is already released"));                        \
        return;                                                                                              \
      }                                                                                                      \
      OnEmitAck(a, success, failure);                                                                        \
    };                                                                                                       \
    Emit(event, args, std::move(ack), cbs.failure, retransmit);                                              \
  } while (0)

// Opens a publish or subscribe session and reports the session id from the answer. It is not built
// on the plain frame because success carries a value and an "error" status passes the server's own
// text on.
void ConferenceSocketSignalingChannel::SendInitializationMessage(sio::message::ptr options,
                                                                 const std::string& publish_stream_label,
                                                                 const std::string& subscribe_stream_label,
                                                                 SessionCallback on_success,
                                                                 FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::SendInitializationMessage");
  auto done = std::make_shared<bool>(false);
  SessionCallback success =
      FirstOnly(done, WrapPostEach(VELA_WRAPPED_SUCCESS("SignalingChannel::SendInitializationMessage"),
                                   std::move(on_success)));
  FailureCallback failure = FirstOnly(
      done, WrapPostOnce(VELA_WRAPPED_FAILURE("SignalingChannel::SendInitializationMessage"), std::move(on_failure)));
  std::string event;
  // The labels just choose the event and are not sent from here; if both are set, publish wins.
  if (!publish_stream_label.empty()) {
    event = "publish";
  } else if (!subscribe_stream_label.empty()) {
    event = "subscribe";
  }
  sio::message::list args;
  if (options) args.push_back(options);
  // Each path through this handler ends in one call of success or failure. ["ok", {"id":"s1"}]
  // succeeds with "s1"; ["error", "full"] fails with 3004 and the text "full"; ["error"] without a
  // string detail falls through to the general 3003 failure at the end.
  AckHandler ack = [event, success, failure](const sio::message::list& a) {
    RTC_LOG(LS_INFO) << "Received ack from server(" << event << "), " << JoinStrings(a);
    if (a.empty() || !IsString(a[0])) {
      RTC_LOG(LS_WARNING) << "The first element of publish ack is not a string.";
      failure(MakeChannelException(3003, "Received unknown message from server - SendInitializationMessage: bad flag"));
      return;
    }
    const std::string& status = a[0]->get_string();
    if (status == "error" && a.size() > 1 && IsString(a[1])) {
      failure(MakeChannelException(3004, a[1]->get_string()));
      return;
    }
    if (status == "ok") {
      // Without a session id the request cannot succeed; it fails rather
      // than never completing.
      if (a.size() > 1 && a[1] && a[1]->get_flag() == sio::message::flag_object &&
          SioIs(a[1], "id", sio::message::flag_string) && (event == "publish" || event == "subscribe")) {
        success(SioText(a[1], "id"));
      } else {
        failure(MakeChannelException(3003, "Received unknown message from server - SendInitializationMessage: no id"));
      }
      return;
    }
    failure(MakeChannelException(3003, "Ack for initializing message is not expected."));
  };
  // No retransmission schedule is started, but the request is queued, so a drain can send it again
  // and a drop fails it.
  Emit(event, args, std::move(ack), failure, false);
}

// Shares the "soac" event with SendSdp; the message content has to tell the two apart. The caller
// decides whether unanswered copies are retransmitted.
void ConferenceSocketSignalingChannel::SendCandidate(sio::message::ptr message,
                                                     SuccessCallback on_success,
                                                     FailureCallback on_failure,
                                                     bool retransmit) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::SendCandidate");
  VELA_PLAIN_REQUEST("SignalingChannel::SendCandidate", "soac", message, retransmit);
}

void ConferenceSocketSignalingChannel::SendSdp(sio::message::ptr message,
                                               SuccessCallback on_success,
                                               FailureCallback on_failure,
                                               bool retransmit) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::SendSdp");
  VELA_PLAIN_REQUEST("SignalingChannel::SendSdp", "soac", message, retransmit);
}

// The event name comes from the caller, and the session id is the whole payload.
void ConferenceSocketSignalingChannel::SendStreamEvent(const std::string& event,
                                                       const std::string& session_id,
                                                       SuccessCallback on_success,
                                                       FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::SendStreamEvent");
  sio::message::ptr message = sio::object_message::create();
  message->get_map()["id"] = sio::string_message::create(session_id);
  VELA_PLAIN_REQUEST("SignalingChannel::SendStreamEvent", event, message, false);
}

void ConferenceSocketSignalingChannel::SendCustomMessage(const std::string& text,
                                                         const std::string& receiver,
                                                         SuccessCallback on_success,
                                                         FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::SendCustomMessage");
  sio::message::ptr message = sio::object_message::create();
  // An empty receiver addresses everyone in the conference.
  message->get_map()["to"] = sio::string_message::create(receiver.empty() ? std::string("all") : receiver);
  message->get_map()["message"] = sio::string_message::create(text);
  VELA_PLAIN_REQUEST("SignalingChannel::SendCustomMessage", "text", message, false);
}

// Stream settings travel over the signal-client channel only: refused here,
// through the failure path like every other failure of this channel.
void ConferenceSocketSignalingChannel::SendStreamSettingMessage(const std::string&, const std::string&,
                                                                const std::string&, SuccessCallback,
                                                                FailureCallback on_failure) {
  SignalingTrace trace("SignalingChannel::NotSupport");
  FailureCallback failure =
      WrapPostOnce(VELA_WRAPPED_FAILURE("SignalingChannel::SendStreamSettingMessage"), std::move(on_failure));
  failure(MakeChannelException(3004, "Not supported"));
}

void ConferenceSocketSignalingChannel::SendStreamPropertiesMessage(const std::string&, const std::string&,
                                                                   SuccessCallback, FailureCallback) {
  SignalingTrace trace("SignalingChannel::NotSupport");
}

// Packs the operation and its text argument into one "stream-control" request. The operation
// decides how action is read: as text, as a number or as three fields. An operation outside these
// branches is sent with id and operation but no data.
void ConferenceSocketSignalingChannel::SendStreamControlMessage(const std::string& session_id,
                                                                const std::string& action,
                                                                const std::string& operation,
                                                                SuccessCallback on_success,
                                                                FailureCallback on_failure,
                                                                const void* extra) {
  (void)extra;
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::SendStreamControlMessage");
  sio::message::ptr message = sio::object_message::create();
  auto& m = message->get_map();
  m["id"] = sio::string_message::create(session_id);
  m["operation"] = sio::string_message::create(operation);
  if (operation == "pause" || operation == "play" || operation == "mix" || operation == "unmix") {
    m["data"] = sio::string_message::create(action);
  } else if (operation == "updateResolution") {
    // Reads the leading decimal number: "720" gives 720, and text that does not start with a
    // number gives 0.
    m["data"] = sio::int_message::create(static_cast<int32_t>(std::strtoll(action.c_str(), nullptr, 10)));
  } else if (operation == "resolution-bitrate-update") {
    char track[256] = {};
    int min_bitrate = 0;
    int max_bitrate = 0;
    // Expects a track id without spaces and two integers, so "cam 300 1200" gives track "cam",
    // minimum 300 and maximum 1200. The width 255 leaves room for the terminating zero in the
    // 256-byte buffer.
    if (std::sscanf(action.c_str(), "%255s%d%d", track, &min_bitrate, &max_bitrate) != 3) {
      RTC_LOG(LS_WARNING) << "SendStreamControlMessage, unreadable resolution-bitrate-update data";
      return;
    }
    sio::message::ptr data = sio::object_message::create();
    data->get_map()["trackId"] = sio::string_message::create(track);
    data->get_map()["minBitrate"] = sio::int_message::create(min_bitrate);
    data->get_map()["maxBitrate"] = sio::int_message::create(max_bitrate);
    m["data"] = data;
  }
  VELA_PLAIN_REQUEST("SignalingChannel::SendStreamControlMessage", "stream-control", message, false);
}

// Like SendStreamControlMessage but for a subscription: "pause" and "play" carry action as data,
// and other operations go out without it.
void ConferenceSocketSignalingChannel::SendSubscriptionControlMessage(const std::string& session_id,
                                                                      const std::string& action,
                                                                      const std::string& operation,
                                                                      SuccessCallback on_success,
                                                                      FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::SendSubscriptionControlMessage");
  sio::message::ptr message = sio::object_message::create();
  auto& m = message->get_map();
  m["id"] = sio::string_message::create(session_id);
  m["operation"] = sio::string_message::create(operation);
  if (operation == "pause" || operation == "play") m["data"] = sio::string_message::create(action);
  VELA_PLAIN_REQUEST("SignalingChannel::SendSubscriptionControlMessage", "subscription-control", message, false);
}

// For callers that have built the whole "subscription-control" payload themselves; it is sent as
// given.
void ConferenceSocketSignalingChannel::SendSubscriptionUpdateMessage(sio::message::ptr message,
                                                                     SuccessCallback on_success,
                                                                     FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::SendSubscriptionUpdateMessage");
  VELA_PLAIN_REQUEST("SignalingChannel::SendSubscriptionUpdateMessage", "subscription-control", message, false);
}

// Sends any event and hands the second element of the answer to the caller. Here "ok" is the one
// status that succeeds, whereas OnEmitAck also takes "success".
void ConferenceSocketSignalingChannel::SendMessage(const std::string& event,
                                                   sio::message::ptr message,
                                                   AnswerCallback on_success,
                                                   FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel::SendMessage");
  auto done = std::make_shared<bool>(false);
  AnswerCallback success =
      FirstOnly(done, WrapPostEach(VELA_WRAPPED_SUCCESS("SignalingChannel::SendMessage"), std::move(on_success)));
  FailureCallback failure =
      FirstOnly(done, WrapPostOnce(VELA_WRAPPED_FAILURE("SignalingChannel::SendMessage"), std::move(on_failure)));
  sio::message::list args;
  if (message) args.push_back(message);
  AckHandler ack = [weak = self_, success, failure, event](const sio::message::list& a) {
    if (!weak.lock()) {
      failure(MakeChannelException(3001, "signaling channel is already released"));
      return;
    }
    // An answer without a second element yields a null message object, so success has a detail to
    // pass on for a bare ["ok"].
    sio::message::ptr detail = a.size() >= 2 ? a[1] : sio::null_message::create();
    if (!a.empty() && IsString(a[0]) && a[0]->get_string() == "ok") {
      success(detail);
      return;
    }
    std::string text = "Received unknown message from server - SendMessage " + event;
    // A string detail replaces the general text: ["error", "no room"] fails with 3003 and "no
    // room".
    if (IsString(detail)) text = detail->get_string();
    failure(MakeChannelException(3003, text));
  };
  Emit(event, args, std::move(ack), failure, false);
}

void ConferenceSocketSignalingChannel::SendMessageEx(const std::string& event,
                                                     sio::message::ptr message,
                                                     AnswerCallback on_success,
                                                     FailureCallback on_failure) {
  SendMessage(event, std::move(message), std::move(on_success), std::move(on_failure));
}

}  // namespace zuv::conference
