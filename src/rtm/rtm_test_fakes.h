// Fakes of the conference's data-sync client and sessions for the messaging
// tests. A fake session records every operation, answers with the results a
// test sets, and delivers an event to its listener under its own recursive
// lock (the adapters' rule: after SetListener returns on another thread, the
// old listener gets nothing more).
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/conference/protector/data_sync_adapter.h"

namespace vela::rtc::test {

class FakeDsSession : public zuv::conference::DsSession {
 public:
  struct Sent {
    std::string to;  // receiver pid; empty for a broadcast
    std::string data;
    bool broadcast = false;
    bool echo = false;
    bool uniform = false;
  };
  struct Resource {
    std::string id;
    int32_t action = 0;
    std::string data;
    uint32_t request_id = 0;
  };

  explicit FakeDsSession(zuv::conference::DsSessionKey key) : key_(std::move(key)) {}

  void SetListener(zuv::conference::DsSessionListener* listener) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener_ = listener;
    ++set_listener_calls_;
  }
  int32_t Join() override {
    ++joins;
    return join_result.load();
  }
  int32_t Leave() override {
    ++leaves;
    return leave_result.load();
  }
  int32_t Close() override {
    ++closes;
    return close_result.load();
  }
  int32_t Send(const std::string& receiver, std::string data) override {
    std::lock_guard<std::mutex> lock(record_mutex_);
    sent_.push_back({receiver, std::move(data), false, false, false});
    return send_result.load();
  }
  int32_t Broadcast(std::string data, bool echo, bool uniform) override {
    std::lock_guard<std::mutex> lock(record_mutex_);
    sent_.push_back({"", std::move(data), true, echo, uniform});
    return send_result.load();
  }
  int32_t SendCmdData(zuv::conference::DsCmdDataType, std::string, const std::string&, std::string,
                      uint32_t) override {
    return 0;
  }
  int32_t BroadcastCmdData(zuv::conference::DsCmdDataType, std::string, std::string, uint32_t, bool) override {
    return 0;
  }
  int32_t SetResource(const std::string& resource_id, int32_t action, std::string data,
                      uint32_t request_id) override {
    std::lock_guard<std::mutex> lock(record_mutex_);
    resources_.push_back({resource_id, action, std::move(data), request_id});
    return resource_result.load();
  }
  std::shared_ptr<zuv::conference::DsMsgGroup> GetMsgGroup(const std::string&, bool) override { return nullptr; }
  zuv::conference::DsSessionKey GetKey() const override { return key_; }

  // Delivers one event to the listener, under the session's lock; false
  // when no listener is set.
  bool Emit(const std::function<void(zuv::conference::DsSessionListener&)>& event) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (listener_ == nullptr) return false;
    event(*listener_);
    return true;
  }
  bool has_listener() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return listener_ != nullptr;
  }
  int set_listener_calls() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return set_listener_calls_;
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(record_mutex_);
    return sent_;
  }
  std::vector<Resource> resources() {
    std::lock_guard<std::mutex> lock(record_mutex_);
    return resources_;
  }

  std::atomic<int32_t> join_result{0};
  std::atomic<int32_t> leave_result{0};
  std::atomic<int32_t> close_result{0};
  std::atomic<int32_t> send_result{0};
  std::atomic<int32_t> resource_result{0};
  std::atomic<int> joins{0};
  std::atomic<int> leaves{0};
  std::atomic<int> closes{0};

 private:
  const zuv::conference::DsSessionKey key_;
  std::recursive_mutex mutex_;
  zuv::conference::DsSessionListener* listener_ = nullptr;  // guarded by mutex_
  int set_listener_calls_ = 0;                               // guarded by mutex_
  std::mutex record_mutex_;
  std::vector<Sent> sent_;
  std::vector<Resource> resources_;
};

class FakeDsClient : public zuv::conference::DsClient {
 public:
  std::atomic<uint64_t> binding_number{0};
  void SetListener(zuv::conference::DsClientListener*) override { ++calls; }
  std::shared_ptr<zuv::conference::DsSession> CreateSession(int32_t type, const std::string& id,
                                                            const std::string& user_data) override {
    ++calls;
    std::lock_guard<std::mutex> lock(mutex_);
    created_.push_back({type, id, user_data});
    if (!create_sessions.load()) return nullptr;
    auto session = std::make_shared<FakeDsSession>(zuv::conference::DsSessionKey{type, id});
    sessions_[id] = session;
    return session;
  }
  int32_t DestroySession(int32_t, const std::string&) override {
    ++calls;
    return 0;
  }
  uint64_t binding() const override { return binding_number.load(); }
  // A rebind of the same handle to a new participant.
  void Rebind() { binding_number.fetch_add(1); }

  // The last session made for `id` (null when none).
  std::shared_ptr<FakeDsSession> session(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  struct Created {
    int32_t type;
    std::string id;
    std::string user_data;
  };
  std::vector<Created> created() {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }

  std::atomic<bool> create_sessions{true};
  std::atomic<int> calls{0};

 private:
  std::mutex mutex_;
  std::vector<Created> created_;
  std::map<std::string, std::shared_ptr<FakeDsSession>> sessions_;
};

}  // namespace vela::rtc::test
