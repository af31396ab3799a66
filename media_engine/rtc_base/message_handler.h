// Message-passing shapes of the media engine's message threads: payloads,
// handlers and the queued message record.
#pragma once

#include <stdint.h>

#include <list>
#include <memory>
#include <utility>

#include "media_engine/rtc_base/location.h"

namespace rtc {

// Matches every message id in Clear().
constexpr uint32_t MQID_ANY = static_cast<uint32_t>(-1);
// A message with this id and no handler only has its payload deleted.
constexpr uint32_t MQID_DISPOSE = static_cast<uint32_t>(-2);

// Payload of a message. Whoever ends up owning a message deletes it.
class MessageData {
 public:
  MessageData() = default;
  virtual ~MessageData() = default;
};

template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(const T& data) : data_(data) {}
  explicit TypedMessageData(T&& data) : data_(std::move(data)) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

// Payload that owns a heap object.
template <class T>
class ScopedMessageData : public MessageData {
 public:
  explicit ScopedMessageData(std::unique_ptr<T> data) : data_(std::move(data)) {}
  const T& data() const { return *data_; }
  T& data() { return *data_; }
  T* Release() { return data_.release(); }

 private:
  std::unique_ptr<T> data_;
};

class MessageHandler;

struct Message {
  bool Match(const MessageHandler* handler, uint32_t id) const {
    return (handler == nullptr || handler == phandler) &&
           (id == MQID_ANY || id == message_id);
  }

  Location posted_from;
  MessageHandler* phandler = nullptr;
  uint32_t message_id = 0;
  MessageData* pdata = nullptr;
  // Monotonic ms by which a time-sensitive message should run; 0 otherwise.
  int64_t ts_sensitive = 0;
};

using MessageList = std::list<Message>;

// Receives dispatched messages. After dispatch the handler owns msg->pdata
// (posted messages) and deletes it.
class MessageHandler {
 public:
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  // Withdraws every message addressed to this handler from every live message
  // thread (posted, delayed and synchronously sent ones); their payloads are
  // deleted and waiting senders released.
  virtual ~MessageHandler();

  virtual void OnMessage(Message* msg) = 0;

 protected:
  MessageHandler() = default;
  // A handler that knows none of its messages can outlive it may skip the
  // withdrawal sweep over all threads.
  explicit MessageHandler(bool auto_cleanup) : auto_cleanup_(auto_cleanup) {}

 private:
  const bool auto_cleanup_ = true;
};

}  // namespace rtc
