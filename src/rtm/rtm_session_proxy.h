// RtmSessionProxy: one real-time messaging session over one data-sync
// session of the conference's data-sync client. It is the session's listener
// from construction to destruction, forwards the session's events to the
// messaging client's sink with the session id put in front, and drives the
// session for the client (-1 without a session).
//
// Threads: the operations run on the caller's thread. Events arrive on the
// data-sync client's threads with the session's lock taken (the session's
// SetListener takes that lock too), so once the destructor has withdrawn the
// registration no event runs in the proxy any more. A sink may destroy the
// proxy from inside one of its events: the session's lock is recursive and
// the session defers its own destruction until that delivery has returned.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sdk/conference/protector/data_sync_adapter.h"

namespace vela::rtc {

// A member update of a data-sync session: state 0 joined, 1 left.
struct RtmSessionNodeInfo {
  int32_t state = 0;
  std::string participantId;
};

// What the messaging client receives from a session; every event carries the
// session id first and has an empty default body.
class RtmSessionEventSink {
 public:
  virtual ~RtmSessionEventSink() = default;
  virtual void OnJoinConfirm(const std::string& sessionId, int result, const std::string& userData) {}
  virtual void OnStatusSync(const std::string& sessionId) {}
  virtual void OnLeave(const std::string& sessionId, int reason) {}
  virtual void OnCloseConfirm(const std::string& sessionId, int result) {}
  virtual void OnUserInfoUpdate(const std::string& sessionId, const std::vector<RtmSessionNodeInfo>& nodes) {}
  // `broadcast`: the data was sent to every member.
  virtual void OnReceive(const std::string& sessionId, const std::string& sender, bool broadcast,
                         const std::string& data) {}
  virtual void OnSessionCmdData(const std::string& sessionId, const std::string& from, int type,
                                const std::string& cmd, const std::string& data) {}
  virtual void OnSessionCmdDataConfirm(const std::string& sessionId, int type, const std::string& cmd,
                                       int requestId, int result) {}
  virtual void OnResourceUpdateNotify(const std::string& sessionId, const std::string& rscId, int action,
                                      const std::string& data) {}
  virtual void OnResourceUpdateConfirm(const std::string& sessionId, const std::string& rscId, int reqId,
                                       int result) {}
};

class RtmSessionProxy final : public zuv::conference::DsSessionListener {
 public:
  // Registers the proxy as the session's listener when there is a session.
  RtmSessionProxy(std::string sessionId, std::shared_ptr<zuv::conference::DsSession> session);
  // Withdraws the registration, waiting for an event in progress on another
  // thread, so no event reaches the proxy once it is gone.
  ~RtmSessionProxy() override;
  RtmSessionProxy(const RtmSessionProxy&) = delete;
  RtmSessionProxy& operator=(const RtmSessionProxy&) = delete;

  // Set by the owner before it joins; events before that are dropped.
  void SetSink(RtmSessionEventSink* sink) { sink_.store(sink, std::memory_order_release); }
  const std::string& session_id() const { return session_id_; }

  // The session's results unchanged; -1 without a session.
  int Join();
  int Leave();
  int Close();
  int Send(const std::string& target, std::string data);
  // `echo` and `uniform`: the data-sync envelope's two delivery flags,
  // passed on unchanged.
  int Broadcast(std::string data, bool echo, bool uniform);
  int SetResource(const std::string& rscId, int action, std::string value, uint32_t requestId);

  // ---- zuv::conference::DsSessionListener (data-sync threads) -----------------
  void OnJoinConfirm(int32_t result, const std::string& user_data) override;
  void OnStatusSync() override;
  // Ignored, as are the message-group events.
  void OnServiceStatusChanged(int32_t status, const std::string& extra_info) override;
  void OnLeave(int32_t reason) override;
  void OnCloseConfirm(int32_t result) override;
  // joined becomes state 0, left state 1; order kept.
  void OnUserInfoUpdate(const std::vector<zuv::conference::DsUserInfo>& users) override;
  void OnReceive(const std::string& sender_id, bool broadcast, const std::string& data) override;
  void OnCmdDataNotify(const std::string& from_pid, zuv::conference::DsCmdDataType type, const std::string& cmd,
                       const std::string& data) override;
  // (kind, command, request id, result).
  void OnCmdDataConfirm(zuv::conference::DsCmdDataType type, const std::string& cmd, uint32_t request_id,
                        uint32_t result) override;
  void OnMessageGroupCreate(const std::string& group_id) override;
  void OnMessageGroupClose(const std::string& group_id) override;
  void OnResourceUpdateNotify(const std::string& resource_id, int32_t action, const std::string& data) override;
  void OnResourceUpdateConfirm(const std::string& resource_id, int32_t request_id, int32_t result) override;

 private:
  RtmSessionEventSink* sink() const { return sink_.load(std::memory_order_acquire); }

  const std::string session_id_;
  const std::shared_ptr<zuv::conference::DsSession> session_;
  std::atomic<RtmSessionEventSink*> sink_{nullptr};
};

}  // namespace vela::rtc
