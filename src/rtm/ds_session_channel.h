// DsSessionChannel: the channel of one messaging session over the
// conference's data-sync session. It is the session's listener and hands
// each event, converted to the proxy's records, to the one callback it
// stores. Deliveries and callback changes share one lock, so once
// RemoveCallback has returned on another thread no event runs in the removed
// callback; the lock is recursive, so a callback may change the callback or
// drop the channel from inside a delivery.
//
// Operations are forwarded to the session outside that lock: a delivery that
// waits for its callback's own lock never blocks a caller of Join or Send.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/conference/protector/data_sync_adapter.h"
#include "src/api/engine_audio_device_manager_wrapper_rtm_session.h"

namespace vela::rtc {

class DsSessionChannel final : public RtmSessionChannel,
                               public zuv::conference::DsSessionListener,
                               public std::enable_shared_from_this<DsSessionChannel> {
 public:
  // Registers the channel as the session's listener; null without a session.
  static std::shared_ptr<DsSessionChannel> Create(std::shared_ptr<zuv::conference::DsSession> session);
  // Withdraws the listener registration (the session then calls it no more).
  ~DsSessionChannel() override;
  DsSessionChannel(const DsSessionChannel&) = delete;
  DsSessionChannel& operator=(const DsSessionChannel&) = delete;

  const std::shared_ptr<zuv::conference::DsSession>& session() const { return session_; }

  // ---- RtmSessionChannel ------------------------------------------------------
  int SetCallback(Callback* callback) override;
  void RemoveCallback(Callback* callback) override;
  int Join() override;
  int Leave() override;
  int Close() override;
  int Send(const std::string& target, std::string data) override;
  int Broadcast(std::string data, bool flag1, bool flag2) override;
  int SetResource(const std::string& rscId, int action, std::string value, uint32_t requestId) override;

  // ---- zuv::conference::DsSessionListener (data-sync threads) -----------------
  void OnJoinConfirm(int32_t result, const std::string& user_data) override;
  void OnStatusSync() override;
  void OnServiceStatusChanged(int32_t status, const std::string& extra_info) override;
  void OnLeave(int32_t reason) override;
  void OnCloseConfirm(int32_t result) override;
  // joined becomes state 0, left state 1.
  void OnUserInfoUpdate(const std::vector<zuv::conference::DsUserInfo>& users) override;
  void OnReceive(const std::string& sender_id, bool flag, const std::string& data) override;
  void OnCmdDataNotify(const std::string& from_pid, zuv::conference::DsCmdDataType type, const std::string& cmd,
                       const std::string& data) override;
  // (kind, command, request id, result).
  void OnCmdDataConfirm(zuv::conference::DsCmdDataType type, const std::string& data, uint32_t value1,
                        uint32_t value2) override;
  void OnMessageGroupCreate(const std::string& group_id) override;
  void OnMessageGroupClose(const std::string& group_id) override;
  void OnResourceUpdateNotify(const std::string& resource_id, int32_t action, const std::string& data) override;
  void OnResourceUpdateConfirm(const std::string& resource_id, int32_t request_id, int32_t result) override;

 private:
  explicit DsSessionChannel(std::shared_ptr<zuv::conference::DsSession> session);
  template <class Call>
  void Deliver(Call call);

  const std::shared_ptr<zuv::conference::DsSession> session_;
  std::recursive_mutex mutex_;
  Callback* callback_ = nullptr;  // guarded by mutex_
};

}  // namespace vela::rtc
