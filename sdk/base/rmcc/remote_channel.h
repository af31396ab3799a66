// Remote channels: the path over which one remote-control session (a
// controller or a controlled party) exchanges cursor positions, cursor
// statuses and other control messages with its peer. Three kinds implement
// RemoteChannel: the signalling path (QuixRemoteChannel, over the conference
// client's RemoteChannelSender), the data-sync path (DSRemoteChannel, over a
// data-sync message session) and both at once (DualRemoteChannel, which
// merges the two into one ordered stream).
//
// Threads: sending operations run on the caller's thread (the session's);
// received messages arrive on the conference client's signalling thread or
// the data-sync client's thread, and the observer is called there. Channels
// are held by shared_ptr; Release detaches the channel (sender, observer,
// dual link) and the owner then drops its pointer. Release called on
// another thread than a delivery in progress waits for that delivery to
// return, so the observer may be destroyed once Release has returned; the
// caller must not hold a lock that the observer's callbacks take. From
// inside a callback the observer may send, Leave, Close and Release; it
// must not Join (a dual channel's two paths deliver on two threads).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace zuv::base {

// Message keys, compared byte for byte. Any other key passes through
// without a sequence number.
inline constexpr char kCursorPositionKey[] = "CursorPosition";
inline constexpr char kCursorStatusKey[] = "CursorStatus";

// Result codes of the channel operations.
inline constexpr int32_t kRemoteChannelOk = 0;
// A send or join rejected by the path.
inline constexpr int32_t kRemoteChannelFailed = -1;
// No data-sync session could be had for the channel id.
inline constexpr int32_t kRemoteChannelNoSession = -3;
// No sender, data-sync service or session to send through.
inline constexpr int32_t kRemoteChannelUnavailable = -4;

// GetType() values.
inline constexpr int32_t kRemoteChannelSignalling = 1;
inline constexpr int32_t kRemoteChannelDataSync = 2;
inline constexpr int32_t kRemoteChannelDual = 3;

// Events of a remote channel (every operation has an empty default). Called
// on the thread that received the message or the join/leave outcome.
class RemoteChannelObserver {
 public:
  virtual ~RemoteChannelObserver() = default;
  // 0 joined, -1 failed.
  virtual void OnJoinResult(int32_t result) {}
  // 0 normal, -1 abnormal.
  virtual void OnLeave(int32_t reason) {}
  virtual void OnUserJoin(const std::string& user_id) {}
  virtual void OnUserLeave(const std::string& user_id) {}
  // A message from `from`: the payload without key and sequence number.
  virtual void OnMessage(const std::string& from, const uint8_t* data, size_t size) {}
  // The same as one text value (inflated data-sync messages, and data sent
  // to one participant over the data-sync path).
  virtual void OnMessage(const std::string& from, const std::string& text) {}
  // A session event the conference client hands to the channel (key and two
  // values), passed on unchanged.
  virtual void OnChannelEvent(const std::string& key, int32_t first, int32_t second) {}
};

// The conference client's sender: relays the messages over the
// conference signalling. Called on the sending session's thread.
class RemoteChannelSender {
 public:
  virtual ~RemoteChannelSender() = default;
  virtual void OnChannelSendUserMessage(const std::string& to, const uint8_t* data, size_t size) = 0;
  virtual void OnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t size) = 0;
};

// Where a child of a dual channel hands its decoded messages instead of to
// an observer: the dual channel merges both paths. `sequence` is the
// message's position or status number (0 for other keys).
class RemoteChannelDualLink {
 public:
  virtual ~RemoteChannelDualLink() = default;
  virtual void OnLinkMessage(const std::string& from,
                             const std::string& key,
                             int32_t sequence,
                             const uint8_t* data,
                             size_t size) = 0;
  // An inflated data-sync message.
  virtual void OnLinkText(const std::string& from,
                          const std::string& key,
                          int32_t sequence,
                          const std::string& text) = 0;
};

// One remote channel. The first four operations are what the conference
// client calls; the rest are the session's.
class RemoteChannel {
 public:
  virtual ~RemoteChannel() = default;

  // ---- Called by the conference client --------------------------------------------------
  // Hands the channel its peer's participant id before it is used.
  virtual void Prepare(const std::string& participant_id) {}
  // One channel message received over the signalling (signalling thread).
  virtual void OnReceiveBroadcastMessage(const std::string& key,
                                         const std::string& participant_id,
                                         const uint8_t* data,
                                         size_t length) {}
  // A remote-control session event (key and two values): passed to the
  // observer's OnChannelEvent.
  virtual void OnChannelEvent(const std::string& key, int32_t first, int32_t second) {}
  // One message of the remote-control data channel from the channel's peer;
  // runs on the thread that delivers data-channel messages. Passed to the
  // observer's OnMessage(from, data, size).
  virtual void OnRemoteDataMessage(const std::string& participant_id, const uint8_t* data, size_t length, bool binary) {
  }

  // ---- Called by the session ------------------------------------------------------------
  // Null clears.
  virtual void SetObserver(RemoteChannelObserver* observer) = 0;
  // The outcome arrives as OnJoinResult.
  virtual int32_t Join(const std::string& id) = 0;
  virtual int32_t Leave() = 0;
  virtual int32_t Close() = 0;
  virtual int32_t SendMessage(const std::string& to, const uint8_t* data, size_t size) = 0;
  virtual int32_t BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) = 0;
  // Detaches the channel: no event reaches the observer once it returns.
  virtual int32_t Release() = 0;
  virtual int32_t EnablePosFpsLimit(bool enabled) = 0;
  // 0 or below switches the cursor-position rate limit off.
  virtual int32_t SetMaxCursorPosFps(int32_t fps) = 0;
  // kRemoteChannelSignalling, kRemoteChannelDataSync or kRemoteChannelDual.
  virtual int32_t GetType() const = 0;
};

// Makes the remote channels of the manager (one per peer).
class RemoteChannelFactory {
 public:
  virtual ~RemoteChannelFactory() = default;
  virtual std::shared_ptr<RemoteChannel> MakeChannel(const std::string& participant_id, bool is_controlled) = 0;
};

}  // namespace zuv::base
