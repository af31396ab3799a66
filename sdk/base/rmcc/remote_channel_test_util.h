// Test support of the remote channels: a recording sender, observer and dual
// link, and the wire forms of the signalling path. Recorders lock, so the
// channels may call them from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/rmcc/remote_channel.h"

namespace zuv::base::test {

using Bytes = std::vector<uint8_t>;

// Takes ints so that tests can write plain literals; each keeps only its low eight bits, so 256
// becomes 0 and -1 becomes 255.
inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v)
    out.push_back(static_cast<uint8_t>(x));
  return out;
}

// Embedded zero characters are kept and no terminator is added, so the result is as long as the
// string.
inline Bytes ToBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The signalling path's header: int32 little-endian for positions, uint32
// big-endian for statuses.
inline Bytes SignallingMessage(const std::string& key, int32_t sequence, const Bytes& payload) {
  Bytes out;
  // Unsigned, so that v >> 24 stays within 0 to 255 for negative sequences too. Sequence 258
  // (0x102) gives 2, 1, 0, 0 for a position and 0, 0, 1, 2 for a status; with another key the
  // sequence is dropped and the payload stands alone.
  const uint32_t v = static_cast<uint32_t>(sequence);
  if (key == kCursorPositionKey)
    out = B({int(v & 0xff), int((v >> 8) & 0xff), int((v >> 16) & 0xff), int(v >> 24)});
  else if (key == kCursorStatusKey)
    out = B({int(v >> 24), int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// One record for both kinds of send: to_one tells whether key names a receiver or is the key of a
// broadcast.
struct Sent {
  bool to_one = false;
  std::string key;  // the receiver of a message to one
  Bytes bytes;
};

class RecordingSender : public RemoteChannelSender {
 public:
  void OnChannelSendUserMessage(const std::string& to, const uint8_t* data, size_t size) override {
    // The bytes are copied, so a test can compare them after the caller's buffer is gone; size 0
    // records an empty vector.
    Add({true, to, Bytes(data, data + size)});
  }
  void OnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t size) override {
    Add({false, key, Bytes(data, data + size)});
  }
  // Returns a copy made under the lock, so a test may walk it while a channel goes on sending.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }

 private:
  void Add(Sent s) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

// Folds the observer's different callbacks into one comparable form. Numbers go into the text, so
// OnJoinResult(0) is recorded as "join 0", and from stays empty where the callback names no user.
struct Event {
  std::string what;
  std::string from;
  Bytes bytes;
  bool operator==(const Event&) const = default;
};

// Lets gtest print a failed comparison readably. Bytes are shown as numbers rather than
// characters: a message 1, 2 from "a" prints as "message from=a [1 2 ]".
inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  os << e.what << " from=" << e.from << " [";
  for (uint8_t b : e.bytes)
    os << int(b) << ' ';
  return os << ']';
}

class RecordingObserver : public RemoteChannelObserver {
 public:
  void OnJoinResult(int32_t result) override { Add({"join " + std::to_string(result), "", {}}); }
  void OnLeave(int32_t reason) override { Add({"leave " + std::to_string(reason), "", {}}); }
  void OnUserJoin(const std::string& user_id) override { Add({"user join", user_id, {}}); }
  void OnUserLeave(const std::string& user_id) override { Add({"user leave", user_id, {}}); }
  void OnMessage(const std::string& from, const uint8_t* data, size_t size) override {
    Add({"message", from, Bytes(data, data + size)});
  }
  // Marked "text" so that it differs from a binary message with the same bytes.
  void OnMessage(const std::string& from, const std::string& text) override { Add({"text", from, ToBytes(text)}); }
  void OnChannelEvent(const std::string& key, int32_t first, int32_t second) override {
    Add({"event " + key + " " + std::to_string(first) + " " + std::to_string(second), "", {}});
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  void Add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<Event> events_;
};

class RecordingLink : public RemoteChannelDualLink {
 public:
  // Keeps the sequence apart from the payload, and text tells which of the two link callbacks
  // delivered the item.
  struct Item {
    std::string from, key;
    int32_t sequence;
    Bytes bytes;
    bool text = false;
    bool operator==(const Item&) const = default;
  };
  void OnLinkMessage(const std::string& from,
                     const std::string& key,
                     int32_t sequence,
                     const uint8_t* data,
                     size_t size) override {
    Add({from, key, sequence, Bytes(data, data + size), false});
  }
  void OnLinkText(const std::string& from, const std::string& key, int32_t sequence, const std::string& text) override {
    Add({from, key, sequence, ToBytes(text), true});
  }
  std::vector<Item> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  void Add(Item item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::mutex mutex_;
  std::vector<Item> items_;
};

}  // namespace zuv::base::test
