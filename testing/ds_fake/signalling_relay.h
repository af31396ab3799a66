// The conference signalling as the signalling-path channel sees it, in
// process: a RemoteChannelSender whose channel messages reach the peer
// channel's OnReceiveBroadcastMessage (and messages to one its
// OnRemoteDataMessage) on a RelayLine, with the sender's participant id.
// Set the peer before sending; the line must stop (be destroyed) before the
// peer goes.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/rmcc/remote_channel.h"
#include "testing/ds_fake/relay_line.h"

namespace vela::testing {

class SignallingRelay : public zuv::base::RemoteChannelSender {
 public:
  SignallingRelay(std::string from, RelayKnobs knobs = {}) : from_(std::move(from)), line_(knobs) {}

  void SetPeer(zuv::base::RemoteChannel* peer) { peer_.store(peer); }
  RelayLine& line() { return line_; }

  void OnChannelSendUserMessage(const std::string& to, const uint8_t* data, size_t size) override {
    std::vector<uint8_t> bytes(data, data + size);
    line_.Post([this, bytes = std::move(bytes)] {
      if (zuv::base::RemoteChannel* peer = peer_.load())
        peer->OnRemoteDataMessage(from_, bytes.data(), bytes.size(), true);
    });
  }
  void OnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t size) override {
    std::vector<uint8_t> bytes(data, data + size);
    line_.Post([this, key, bytes = std::move(bytes)] {
      if (zuv::base::RemoteChannel* peer = peer_.load())
        peer->OnReceiveBroadcastMessage(key, from_, bytes.data(), bytes.size());
    });
  }

 private:
  const std::string from_;
  std::atomic<zuv::base::RemoteChannel*> peer_{nullptr};
  RelayLine line_;
};

}  // namespace vela::testing
