/*
 * Routes messages between an application's listener and remote agents. Incoming data is parsed on
 * the caller's thread, delta transcriptions are grown into the full text of their round, and the
 * result is posted to the dispatcher, where the listener is called under its lock; what is not an
 * agent message goes on as an ordinary one. Outgoing messages are sent only to users that a
 * resource update has announced as agents. Agents, deltas, user id and listener state each have
 * their own lock, because calls may come from several threads.
 */
#include "src/rtm_agent/rtm_agent_client_impl.h"

#include <atomic>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/rtm_agent/agent_message.h"

namespace vela::rtc {

// The listener and what is delivered to it. Delivery tasks hold it weakly:
// once the client is gone they find nothing and do nothing.
struct RtmAgentClientImpl::Delivery {
  // Recursive because callbacks run while it is held: a listener that calls SetListener from
  // inside a callback locks it again on the same thread.
  std::recursive_mutex listenerLock;
  RtmAgentEventListener* listener = nullptr;  // guarded by listenerLock
  // Mirrors `listener != nullptr` for OnReceive, which must not wait for a
  // callback in progress on the dispatcher thread.
  std::atomic<bool> listening{false};
  // Per sender, the transcription last delivered; a default entry stands for
  // none. Guarded by listenerLock.
  std::map<std::string, RtmAgentTranscriptionData> lastTranscription;
};

namespace {

// The match is exact and case-sensitive, so "Thinking" gives the listening state.
RtmAgentState StateFromText(const std::string& state) {
  if (state == "thinking") return RtmAgentStateThinking;
  if (state == "responding") return RtmAgentStateResponding;
  // "listening" and anything the client does not know.
  return RtmAgentStateListening;
}

// Passes a plain C string, so text after an embedded NUL is not carried over.
String ToString(const std::string& text) { return String(text.c_str()); }

bool StartsWith(const std::string& text, const char* prefix) {
  // A text shorter than the prefix compares unequal instead of throwing, since position 0 is valid
  // even for an empty string.
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Runs `body` on the dispatcher thread with the listener, under the listener
// lock, while the client exists and a listener is set.
template <class Body>
void PostToListener(const std::shared_ptr<EventDispatcher>& dispatcher, const ::rtc::Location& from,
                    const std::shared_ptr<RtmAgentClientImpl::Delivery>& delivery, Body body) {
  if (!dispatcher) return;
  std::weak_ptr<RtmAgentClientImpl::Delivery> weak = delivery;
  dispatcher->PostTask(from, [weak = std::move(weak), body = std::move(body)]() mutable {
    // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
    // mutex is unlocked before this reference, possibly the last one, can destroy it. The
    // reference also keeps Delivery alive until body returns, even if the client goes away
    // meanwhile.
    std::shared_ptr<RtmAgentClientImpl::Delivery> d = weak.lock();
    if (!d) return;
    std::lock_guard<std::recursive_mutex> lock(d->listenerLock);
    // Checked when the task runs, not when it was posted. Events queued before a listener was
    // removed are dropped, and after a replacement they go to the new listener.
    if (d->listener == nullptr) return;
    body(*d);
  });
}

}  // namespace

RtmAgentClientImpl::RtmAgentClientImpl(std::weak_ptr<RtmAgentSender> sender,
                                       std::shared_ptr<EventDispatcher> dispatcher)
    : rtmClient_(std::move(sender)), dispatcher_(std::move(dispatcher)), delivery_(std::make_shared<Delivery>()) {}

RtmAgentClientImpl::~RtmAgentClientImpl() { VELA_LOG(INFO) << "RtmAgentClientImpl::~RtmAgentClientImpl"; }

// Waits for a callback running on another thread, so once this returns the previous listener is no
// longer being called. Called from within a callback it does not wait, and that callback is still
// on the stack when it returns.
void RtmAgentClientImpl::SetListener(RtmAgentEventListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(delivery_->listenerLock);
  delivery_->listener = listener;
  // The release store pairs with the acquire load in OnReceive, which reads the flag without
  // taking the lock.
  delivery_->listening.store(listener != nullptr, std::memory_order_release);
}

// Returns -9 without sending if the target has not been announced through OnAgentResourceUpdate;
// otherwise the result is that of Send. The push-to-talk and interrupt calls follow the same
// pattern.
int RtmAgentClientImpl::SendGreetingReady(const String& sessionId, const String& agentUserId) {
  const std::string agent = agentUserId.c_str();
  if (!IsAgentUser(agent)) {
    VELA_LOG(ERROR) << "SendGreetingReady failed, not found or the user is not an agent, userId: " << agent;
    return -9;
  }
  return Send("SendGreetingReady", sessionId, agentUserId, GreetingReadyMessageText());
}

int RtmAgentClientImpl::SendInterrupt(const String& sessionId, const String& agentUserId) {
  const std::string agent = agentUserId.c_str();
  if (!IsAgentUser(agent)) {
    VELA_LOG(ERROR) << "SendInterrupt failed, not found or the user is not an agent, userId: " << agent;
    return -9;
  }
  // The agent is the target and userId() the sender, so SetUserId has to come first for the
  // message to name the local user.
  return Send("SendInterrupt", sessionId, agentUserId, InterruptMessageText(agent, userId()));
}

int RtmAgentClientImpl::SendPushToTalk(const String& sessionId, const String& agentUserId,
                                       RtmAgentPushToTalkAction action) {
  const std::string agent = agentUserId.c_str();
  if (!IsAgentUser(agent)) {
    VELA_LOG(ERROR) << "SendPushToTalk failed, not found or the user is not an agent, userId: " << agent;
    return -9;
  }
  return Send("SendPushToTalk", sessionId, agentUserId,
              PushToTalkMessageText(agent, static_cast<int32_t>(action)));
}

int RtmAgentClientImpl::Send(const char* operation, const String& sessionId, const String& agentUserId,
                             const std::string& text) {
  // The text holds only ids and the protocol's own keys and words.
  VELA_LOG(INFO) << operation << ", data: " << text;
  // The strong reference is held until SendData returns, so the sender cannot be destroyed in the
  // middle of the call. If it is already gone the result is -1.
  std::shared_ptr<RtmAgentSender> sender = rtmClient_.lock();
  if (!sender) {
    VELA_LOG(ERROR) << operation << " failed, the messaging client is gone";
    return -1;
  }
  return sender->SendData(sessionId.c_str(), agentUserId.c_str(), text);
}

void RtmAgentClientImpl::SetUserId(const std::string& uid) {
  VELA_LOG(INFO) << "Set SetUserId, uid: " << uid;
  std::lock_guard<std::mutex> lock(userIdLock_);
  userId_ = uid;
}

std::string RtmAgentClientImpl::userId() const {
  std::lock_guard<std::mutex> lock(userIdLock_);
  // Returns a copy made under the lock; a reference would be read after the lock is released.
  return userId_;
}

bool RtmAgentClientImpl::IsAgentUser(const std::string& uid) {
  VELA_LOG(INFO) << "Check user if agent, userId: " << uid;
  std::lock_guard<std::recursive_mutex> lock(agentsLock_);
  return agents_.count(uid) != 0;
}

void RtmAgentClientImpl::OnReceive(const std::string& sessionId, const std::string& uid, bool broadcast,
                                   const std::string& data) {
  // The order of the conditions matters: without a listener or a dispatcher the text is not
  // parsed, so no delta is accumulated and no parse error logged, and the message takes the
  // ordinary path below.
  if (delivery_->listening.load(std::memory_order_acquire) && dispatcher_ &&
      ParseAgentMessage(sessionId, data, uid))
    return;
  VELA_LOG(INFO) << "OnReceive, parse agent message failed, callback as normal message";
  if (dispatcher_) dispatcher_->OnMessage(RTC_FROM_HERE, sessionId, uid, broadcast, std::string(data));
}

// True means the message is consumed, even when nothing reaches the listener, as for an interrupt
// or a blank end. Only false lets OnReceive pass it on as an ordinary message.
bool RtmAgentClientImpl::ParseAgentMessage(const std::string& sessionId, const std::string& data,
                                           const std::string& uid) {
  AgentMessageReading reading = ReadAgentMessage(data);
  if (!reading.ok) {
    // The payload is the agent's: only its length is logged.
    VELA_LOG(ERROR) << reading.error << ", sessionId: " << sessionId << ", userId: " << uid
                    << ", length: " << data.size();
    return false;
  }
  switch (reading.type) {
    case kAgentInterruptMessage:
      VELA_LOG(INFO) << "No need to callback informal interrupt message";
      return true;
    case kAgentStateMessage:
      PostToListener(dispatcher_, RTC_FROM_HERE, delivery_,
                     [sessionId, state = std::move(reading.state)](Delivery& d) {
                       d.listener->OnAgentStateChanged(ToString(sessionId), ToString(state.agentUserId),
                                                       StateFromText(state.state));
                     });
      return true;
    // Only transcriptions are left here, because a successful reading has one of three types and
    // the other two are handled above.
    default:
      DeliverTranscription(sessionId, uid, reading.transcription);
      return true;
  }
}

void RtmAgentClientImpl::DeliverTranscription(const std::string& sessionId, const std::string& uid,
                                              AgentTranscription& t) {
  // A delta is posted under the lock it was accumulated under: two threads
  // feeding one sender (data-sync and "sub-task-thread") deliver its round in
  // the order they grew it.
  std::unique_lock<std::mutex> lock(deltaLock_, std::defer_lock);
  // Other transcriptions already carry their own text and skip both the lock and the accumulation.
  // Once taken, the lock is held until the function returns, so it also covers the post below.
  if (t.speakerType == kAccumulatedSpeakerType && t.isDelta) {
    lock.lock();
    Accumulate(textDeltas_, "text", uid, t.roundId, t.end, &t.text);
    Accumulate(reasoningDeltas_, "reasoning text", uid, t.roundId, t.end, &t.reasoningText);
  }
  // Tested after accumulation, so an empty closing delta is not blank if its round has text:
  // "Hel", "lo" and then "" with end set delivers "Hello" as the final text.
  if (t.end && t.text.empty() && t.reasoningText.empty()) {
    VELA_LOG(INFO) << "Drop the blank message";
    return;
  }
  RtmAgentTranscriptionData data;
  data.text = ToString(t.text);
  data.reasoningText = ToString(t.reasoningText);
  data.end = t.end;
  data.speakerType = t.speakerType;
  data.speakerId = ToString(t.speakerId);
  data.roundId = t.roundId;
  data.beginTime = t.beginTime;
  data.customAttribute = ToString(t.customAttribute);
  PostToListener(dispatcher_, RTC_FROM_HERE, delivery_, [sessionId, uid, data = std::move(data)](Delivery& d) {
    const String session = ToString(sessionId);
    const String user = ToString(uid);
    // A sender's first message creates a default entry whose beginTime is 0, so nothing is closed.
    // If the entry has beginTime 100 and is still open when 200 arrives, the listener first gets
    // the 100 sentence again with end set, then the new one.
    RtmAgentTranscriptionData& last = d.lastTranscription[uid];
    // A sentence left open by its sender is closed before the next begins.
    if (last.beginTime != 0 && last.beginTime != data.beginTime && !last.end) {
      last.end = true;
      d.listener->OnAgentTranscription(session, user, last);
    }
    d.listener->OnAgentTranscription(session, user, data);
    // The callback may have removed the listener, never the entry: the map
    // lives as long as this task's reference.
    d.lastTranscription[uid] = data;
  });
}

// Replaces *piece with the whole text of the round so far, so the listener receives growing text
// and not fragments. The caller must hold deltaLock_.
void RtmAgentClientImpl::Accumulate(DeltaMap& deltas, const char* what, const std::string& uid, int32_t roundId,
                                    bool end, std::string* piece) {
  auto it = deltas.find(uid);
  // Rounds are compared for equality only, so a different number, higher or lower, starts over.
  const bool open = it != deltas.end() && it->second.roundId == roundId;
  // A closing piece with no round to join is left as it came, and no entry is created for it.
  if (!open && end) return;
  if (!open) {
    // Only the latest round of a sender is kept.
    DeltaRound& fresh = deltas[uid];
    fresh = DeltaRound();
    fresh.roundId = roundId;
    it = deltas.find(uid);
  }
  DeltaRound& round = it->second;
  // Cannot wrap below zero: whatever is appended is at most `room` bytes, so the stored text never
  // exceeds kMaxDeltaBytes.
  const size_t room = kMaxDeltaBytes - round.text.size();
  if (piece->size() <= room) {
    round.text += *piece;
  } else {
    // Cut on a character boundary: never hand on half of a UTF-8 sequence.
    size_t take = room;
    while (take > 0 && (static_cast<unsigned char>((*piece)[take]) & 0xC0) == 0x80) --take;
    // With room 4 and the six bytes of "abc" plus a three-byte character, index 4 is a
    // continuation byte and index 3 the lead byte, so take becomes 3 and only "abc" is added.
    round.text.append(*piece, 0, take);
    if (!round.cut) {
      // Limits the error to one log line per round, however many pieces follow.
      round.cut = true;
      VELA_LOG(ERROR) << "Agent delta " << what << " reached " << kMaxDeltaBytes
                      << " bytes, the rest of the round is dropped, userId: " << uid << ", roundId: " << roundId;
    }
  }
  *piece = round.text;
  // The text is emptied but the entry keeps its round number. A repeated empty end for that round
  // then yields empty text, which DeliverTranscription drops as blank.
  if (end) {
    round.text.clear();
    round.cut = false;
  }
}

void RtmAgentClientImpl::OnAgentResourceUpdate(const std::string& sessionId, const std::string& rscId,
                                               int32_t action, const std::string& data) {
  VELA_LOG(INFO) << "Agent resource update, sessionId: " << sessionId << ", rscId: " << rscId
                 << ", action: " << action << ", data: (" << data.size() << " bytes)";
  // The resource id only has to begin with the prefix; the agent's user id is taken from data, not
  // from the rest of the id.
  if (!StartsWith(rscId, kRtmAgentIdResourcePrefix)) {
    VELA_LOG(WARNING) << "Unsupport agent resource key, rscId: " << rscId;
    return;
  }
  if (data.empty()) {
    VELA_LOG(WARNING) << "Agent resource without an agent user id, no agent added, rscId: " << rscId;
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(agentsLock_);
    agents_.insert(data);
  }
  {
    std::lock_guard<std::mutex> lock(deltaLock_);
    // Text gathered earlier under this id must not run into what the agent sends from now on: if
    // it is announced again during round 5, the next delta of round 5 starts from empty text.
    // agentsLock_ is already released here, so the two locks are not nested.
    textDeltas_.erase(data);
    reasoningDeltas_.erase(data);
  }
  VELA_LOG(INFO) << "Agent user added, sessionId: " << sessionId << ", agentUserId: " << data;
  PostToListener(dispatcher_, RTC_FROM_HERE, delivery_, [sessionId, agent = data](Delivery& d) {
    d.listener->OnAgentUserUpdate(ToString(sessionId), ToString(agent));
  });
}

RtmAgentRouterFactory MakeRtmAgentRouterFactory(std::shared_ptr<EventDispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](std::weak_ptr<RtmAgentSender> sender) -> std::shared_ptr<RtmAgentRouter> {
    // The dispatcher is copied, not moved, so the factory can be called repeatedly and its clients
    // share one dispatcher.
    return std::make_shared<RtmAgentClientImpl>(std::move(sender), dispatcher);
  };
}

}  // namespace vela::rtc
