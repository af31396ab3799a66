// Participant: the application's view of one remote participant of the
// conference: a fixed identity (id, role, user id, nickname, information
// version), application observers told of leaving and property changes on
// "zuv-sdk-app-observer-queue", and a small table of boolean capabilities.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zuv::conference {

class ParticipantObserver {
 public:
  virtual ~ParticipantObserver() = default;
  virtual void OnLeft() {}
  virtual void OnPropertiesUpdated(const std::map<std::string, std::string>& properties) {}
  virtual void OnPropertiesRemoved(const std::set<std::string>& keys) {}
};

class Participant {
 public:
  virtual ~Participant() = default;
  // Any thread; run on the SDK thread and return after it.
  virtual void AddObserver(std::weak_ptr<ParticipantObserver> observer) = 0;
  virtual void RemoveObserver(std::weak_ptr<ParticipantObserver> observer) = 0;
  virtual std::string Id() const = 0;
  virtual std::string Role() const = 0;
  virtual std::string UserId() const = 0;
  virtual int64_t Version() const = 0;
  virtual std::string Nickname() const = 0;
};

class ParticipantImpl : public Participant {
 public:
  using PropertyMap = std::map<std::string, std::string>;

  static std::shared_ptr<ParticipantImpl> Create(const std::string& id,
                                                 const std::string& role,
                                                 const std::string& user_id,
                                                 const std::string& nickname,
                                                 int64_t version);
  ~ParticipantImpl() override;

  ParticipantImpl(const ParticipantImpl&) = delete;
  ParticipantImpl& operator=(const ParticipantImpl&) = delete;

  void AddObserver(std::weak_ptr<ParticipantObserver> observer) override;
  void RemoveObserver(std::weak_ptr<ParticipantObserver> observer) override;
  std::string Id() const override { return id_; }
  std::string Role() const override { return role_; }
  std::string UserId() const override { return user_id_; }
  int64_t Version() const override { return version_; }
  std::string Nickname() const override { return nickname_; }

  // SDK thread only (fatal check): one task per observer entry, in list
  // order, on the application-observer queue.
  void TriggerOnParticipantLeft();
  void TriggerOnPropertiesUpdated(const PropertyMap& properties);
  void TriggerOnPropertiesRemoved(const std::set<std::string>& keys);

  // Any thread, under the capability lock.
  void SetCapability(const std::string& name, bool value);
  // True and `*value` set when `name` is known; false and `*value` untouched
  // otherwise.
  bool GetCapability(const std::string& name, bool* value) const;

 private:
  ParticipantImpl(const std::string& id,
                  const std::string& role,
                  const std::string& user_id,
                  const std::string& nickname,
                  int64_t version);

  template <class Call>
  void Notify(const char* location, const char* trace_name, Call call);

  std::weak_ptr<ParticipantImpl> self_;
  const std::string id_;
  const std::string role_;
  const std::string user_id_;
  const std::string nickname_;
  const int64_t version_;
  std::vector<std::weak_ptr<ParticipantObserver>> observers_;  // SDK thread
  mutable std::mutex capability_mutex_;
  std::map<std::string, bool> capabilities_;
};

}  // namespace zuv::conference
