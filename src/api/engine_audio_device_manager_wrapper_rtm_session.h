// RtmSessionProxy: one real-time messaging session over one data-sync
// channel. It registers itself as the channel's callback, forwards the
// channel's events to the messaging client's sink with the session id put in
// front, and drives the channel for the client (-1 without a channel).
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vela::rtc {

// A member update of a data-sync session.
struct RtmSessionNodeInfo {
  int32_t state = 0;
  std::string participantId;
};

// The data-sync channel of one session, as the proxy uses it. The channel
// calls its callback under its own lock, so after RemoveCallback returns no
// event runs in the removed callback any more.
class RtmSessionChannel {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void onJoinConfirm(int result, const std::string& userData) = 0;
    virtual void onStatusSync() = 0;
    virtual void onServiceStatusChanged(int status, const std::string& extraInfo) = 0;
    virtual void onLeave(int reason) = 0;
    virtual void onCloseConfirm(int result) = 0;
    virtual void onNodeInfoUpdate(const std::vector<RtmSessionNodeInfo>& nodes) = 0;
    virtual void onSessionData(const std::string& sender, bool flag, const std::string& data) = 0;
    virtual void onSessionCmdData(const std::string& from, int type, const std::string& cmd,
                                  const std::string& data) = 0;
    virtual void onSessionCmdDataConfirm(int type, const std::string& cmd, int requestId, int result) = 0;
    virtual void onMessageGroupCreate(const std::string& groupId) = 0;
    virtual void onMessageGroupClose(const std::string& groupId) = 0;
    virtual void onResourceUpdateNotify(const std::string& rscId, int action, const std::string& data) = 0;
    virtual void onResourceUpdateConfirm(const std::string& rscId, int reqId, int result) = 0;
  };

  virtual ~RtmSessionChannel() = default;
  // Stores the callback under the channel's lock, replacing an earlier one; 0.
  virtual int SetCallback(Callback* callback) = 0;
  // Under the channel's lock: clears the callback when it is `callback`.
  virtual void RemoveCallback(Callback* callback) = 0;
  virtual int Join() = 0;
  virtual int Leave() = 0;
  virtual int Close() = 0;
  virtual int Send(const std::string& target, std::string data) = 0;
  virtual int Broadcast(std::string data, bool flag1, bool flag2) = 0;
  virtual int SetResource(const std::string& rscId, int action, std::string value, uint32_t requestId) = 0;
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
  virtual void OnReceive(const std::string& sessionId, const std::string& sender, bool flag,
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

class RtmSessionProxy : public RtmSessionChannel::Callback {
 public:
  // Registers the proxy as the channel's callback when there is a channel.
  RtmSessionProxy(std::string sessionId, std::shared_ptr<RtmSessionChannel> channel);
  // Withdraws the registration, waiting for an event in progress, so no
  // event reaches the proxy once it is gone.
  ~RtmSessionProxy() override;
  RtmSessionProxy(const RtmSessionProxy&) = delete;
  RtmSessionProxy& operator=(const RtmSessionProxy&) = delete;

  // Set by the owner before it joins; events before that are dropped.
  void SetSink(RtmSessionEventSink* sink) { sink_.store(sink, std::memory_order_release); }
  const std::string& session_id() const { return session_id_; }

  int Join();
  int Leave();
  int Close();
  int Send(const std::string& target, std::string data);
  int Broadcast(std::string data, bool flag1, bool flag2);
  int SetResource(const std::string& rscId, int action, std::string value, uint32_t requestId);

  void onJoinConfirm(int result, const std::string& userData) override;
  void onStatusSync() override;
  void onServiceStatusChanged(int status, const std::string& extraInfo) override;
  void onLeave(int reason) override;
  void onCloseConfirm(int result) override;
  void onNodeInfoUpdate(const std::vector<RtmSessionNodeInfo>& nodes) override;
  void onSessionData(const std::string& sender, bool flag, const std::string& data) override;
  void onSessionCmdData(const std::string& from, int type, const std::string& cmd,
                        const std::string& data) override;
  void onSessionCmdDataConfirm(int type, const std::string& cmd, int requestId, int result) override;
  void onMessageGroupCreate(const std::string& groupId) override;
  void onMessageGroupClose(const std::string& groupId) override;
  void onResourceUpdateNotify(const std::string& rscId, int action, const std::string& data) override;
  void onResourceUpdateConfirm(const std::string& rscId, int reqId, int result) override;

 private:
  const std::string session_id_;
  const std::shared_ptr<RtmSessionChannel> channel_;
  std::atomic<RtmSessionEventSink*> sink_{nullptr};
};

}  // namespace vela::rtc
