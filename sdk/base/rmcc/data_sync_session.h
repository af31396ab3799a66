// The data-sync message session as the data-sync remote channel uses it, its
// listener, and the service (the conference client's data-sync proxy) that
// hands out sessions by kind, id and text. A thin adapter over the data-sync
// client implements them; tests use testing/ds_fake.
//
// Threads: operations may be called on any thread. The listener is called on
// the data-sync client's thread; once SetListener has returned on another
// thread than a delivering one, the old listener gets no further call.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace zuv::base {

// Session kind of remote-control channels.
inline constexpr int32_t kDsRemoteControlSessionKind = 1;
// Resource update kinds of keyed data: kinds above kDsResourceUpdate are
// not data.
inline constexpr int32_t kDsResourceAdd = 0;
inline constexpr int32_t kDsResourceUpdate = 1;

class DataSyncSessionListener {
 public:
  virtual ~DataSyncSessionListener() = default;
  // 0 joined.
  virtual void OnJoinConfirm(int32_t result) = 0;
  // 0 normal.
  virtual void OnLeave(int32_t reason) = 0;
  virtual void OnCloseConfirm(int32_t result) = 0;
  // Data from a participant; `to_all` for data sent to every participant.
  virtual void OnReceive(const std::string& sender_id, bool to_all, const std::string& data) = 0;
  // Keyed data: the resource `resource_id` changed (`action` its update kind).
  virtual void OnResourceUpdateNotify(const std::string& resource_id, int32_t action, const std::string& data) = 0;
};

// Every operation answers 0 on success (Join: when joining started; the
// outcome arrives as OnJoinConfirm).
class DataSyncSession {
 public:
  virtual ~DataSyncSession() = default;
  // Null clears.
  virtual void SetListener(DataSyncSessionListener* listener) = 0;
  virtual int32_t Join() = 0;
  virtual int32_t Leave() = 0;
  virtual int32_t Close() = 0;
  // To one participant.
  virtual int32_t Send(const std::string& receiver, std::string data) = 0;
  // Unkeyed, to every participant.
  virtual int32_t Broadcast(std::string data) = 0;
  // Keyed, to every participant: the resource under `resource_id`.
  virtual int32_t SetResource(const std::string& resource_id, int32_t action, std::string data) = 0;
};

class DataSyncService {
 public:
  virtual ~DataSyncService() = default;
  // Empty when no session can be had.
  virtual std::shared_ptr<DataSyncSession> CreateSession(int32_t kind,
                                                         const std::string& id,
                                                         const std::string& text) = 0;
};

}  // namespace zuv::base
