// A signalling-channel observer that ignores every server event; test
// observers derive from it and override the events they look at.
#pragma once

#include <string>
#include <vector>

#include "sdk/signal/conference_signaling_channel_interface.h"

namespace zuv::conference::test {

// A derived observer writes just the events it checks; the others vanish without a record, so a
// test can't tell that they arrived. If the interface gains a pure virtual event, it needs an
// empty body here too, or derived observers stay abstract.
class QuietSignalingChannelObserver : public ConferenceSocketSignalingChannelObserver {
 public:
  void OnUserJoined(sio::message::ptr) override {}
  void OnUserLeft(sio::message::ptr) override {}
  void OnStreamAdded(sio::message::ptr) override {}
  void OnStreamRemoved(sio::message::ptr) override {}
  void OnStreamUpdated(sio::message::ptr) override {}
  void OnSync(sio::message::ptr) override {}
  void OnServerDisconnected(const std::string&) override {}
  // An override in a derived class must repeat these parameter types exactly. Mark it override,
  // because a mismatch would otherwise only hide this method, and calls through the interface
  // would still end in the empty body.
  void OnCustomMessage(const std::string&, const std::string&, const std::string&) override {}
  void OnSignalingMessage(sio::message::ptr) override {}
  void OnStreamError(sio::message::ptr) override {}
  void OnPropertiesUpdated(const std::string&, sio::message::ptr) override {}
  void OnPropertiesRemoved(const std::string&, sio::message::ptr) override {}
  void OnServerFailover(sio::message::ptr) override {}
  void OnGroupChange(sio::message::ptr) override {}
  void OnGroupListChange(sio::message::ptr) override {}
  void OnServerFailoverSummary(sio::message::ptr) override {}
  void OnSignalHeartbeatTimeout() override {}
  void OnSignalHeartbeatAlive() override {}
  void OnServerDeletedChannel(const std::string&) override {}
  void OnServerMigration(const std::string&, const std::vector<std::string>&) override {}
  void OnNetworkState(sio::message::ptr) override {}
  void OnSignalStateEvent(const std::string&) override {}
};

}  // namespace zuv::conference::test
