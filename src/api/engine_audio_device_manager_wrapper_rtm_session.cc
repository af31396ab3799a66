/*
 * Sits between a data-sync channel and a messaging client's sink. Client calls go down to
 * `channel_` and return its result, while channel events come up through the `on...` handlers to
 * `sink_`. The session id and the channel are fixed at construction, so the sink pointer is the
 * only member that changes, and it is atomic because it can be set while events arrive.
 */
#include "src/api/engine_audio_device_manager_wrapper_rtm_session.h"

#include <utility>

namespace vela::rtc {

RtmSessionProxy::RtmSessionProxy(std::string sessionId, std::shared_ptr<RtmSessionChannel> channel)
    : session_id_(std::move(sessionId)), channel_(std::move(channel)) {
  // Registration comes last, when the members are initialised, since events may arrive from here
  // on. Until `SetSink` is called they find a null sink and are dropped.
  if (channel_ != nullptr) channel_->SetCallback(this);
}

RtmSessionProxy::~RtmSessionProxy() {
  // Done in the body, before the members that the handlers read are destroyed. The channel is
  // shared and may live on. If a second proxy has since registered on it, this call leaves that
  // registration alone.
  if (channel_ != nullptr) channel_->RemoveCallback(this);
}

int RtmSessionProxy::Join() { return channel_ ? channel_->Join() : -1; }

int RtmSessionProxy::Leave() { return channel_ ? channel_->Leave() : -1; }

int RtmSessionProxy::Close() { return channel_ ? channel_->Close() : -1; }

int RtmSessionProxy::Send(const std::string& target, std::string data) {
  return channel_ ? channel_->Send(target, std::move(data)) : -1;
}

int RtmSessionProxy::Broadcast(std::string data, bool flag1, bool flag2) {
  return channel_ ? channel_->Broadcast(std::move(data), flag1, flag2) : -1;
}

int RtmSessionProxy::SetResource(const std::string& rscId, int action, std::string value, uint32_t requestId) {
  return channel_ ? channel_->SetResource(rscId, action, std::move(value), requestId) : -1;
}

void RtmSessionProxy::onJoinConfirm(int result, const std::string& userData) {
  // The acquire load pairs with the release store in `SetSink`, so a handler sees the sink fully
  // set up. One load into a local keeps the null test and the call on the same pointer. The sink
  // is not owned, and replacing it does not wait for a handler already using the old one.
  if (RtmSessionEventSink* sink = sink_.load(std::memory_order_acquire)) sink->OnJoinConfirm(session_id_, result, userData);
}

void RtmSessionProxy::onStatusSync() {
  if (RtmSessionEventSink* sink = sink_.load(std::memory_order_acquire)) sink->OnStatusSync(session_id_);
}

// Not passed on, as the sink has no matching event; the empty body is needed because the callback
// method is pure virtual.
void RtmSessionProxy::onServiceStatusChanged(int status, const std::string& extraInfo) {}

void RtmSessionProxy::onLeave(int reason) {
  if (RtmSessionEventSink* sink = sink_.load(std::memory_order_acquire)) sink->OnLeave(session_id_, reason);
}

void RtmSessionProxy::onCloseConfirm(int result) {
  if (RtmSessionEventSink* sink = sink_.load(std::memory_order_acquire)) sink->OnCloseConfirm(session_id_, result);
}

void RtmSessionProxy::onNodeInfoUpdate(const std::vector<RtmSessionNodeInfo>& nodes) {
  // Reaches the client under another name, `OnUserInfoUpdate`.
  if (RtmSessionEventSink* sink = sink_.load(std::memory_order_acquire)) sink->OnUserInfoUpdate(session_id_, nodes);
}

void RtmSessionProxy::onSessionData(const std::string& sender, bool flag, const std::string& data) {
  if (RtmSessionEventSink* sink = sink_.load(std::memory_order_acquire)) sink->OnReceive(session_id_, sender, flag, data);
}

void RtmSessionProxy::onSessionCmdData(const std::string& from, int type, const std::string& cmd,
                                       const std::string& data) {
  if (RtmSessionEventSink* sink = sink_.load(std::memory_order_acquire)) sink->OnSessionCmdData(session_id_, from, type, cmd, data);
}

void RtmSessionProxy::onSessionCmdDataConfirm(int type, const std::string& cmd, int requestId, int result) {
  if (RtmSessionEventSink* sink = sink_.load(std::memory_order_acquire)) sink->OnSessionCmdDataConfirm(session_id_, type, cmd, requestId, result);
}

void RtmSessionProxy::onMessageGroupCreate(const std::string& groupId) {}

void RtmSessionProxy::onMessageGroupClose(const std::string& groupId) {}

void RtmSessionProxy::onResourceUpdateNotify(const std::string& rscId, int action, const std::string& data) {
  if (RtmSessionEventSink* sink = sink_.load(std::memory_order_acquire)) sink->OnResourceUpdateNotify(session_id_, rscId, action, data);
}

void RtmSessionProxy::onResourceUpdateConfirm(const std::string& rscId, int reqId, int result) {
  if (RtmSessionEventSink* sink = sink_.load(std::memory_order_acquire)) sink->OnResourceUpdateConfirm(session_id_, rscId, reqId, result);
}

}  // namespace vela::rtc
