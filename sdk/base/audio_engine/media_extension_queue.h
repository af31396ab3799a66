// MediaExtensionQueue: the outgoing media-extension messages of one
// dependency factory, waiting for the audio packets that carry them in the
// system's own RTP header extension (".../rtp-hdrext/media_extension_data"):
// each message (at most 8 bytes) is queued once per packet that should
// carry it, and each audio packet takes at most one. The queue holds at
// most 128 entries. The dependency factory's ResetRtpMediaExtension empties
// it. It is the factory's end of the MediaExtensionRouter
// (media_engine/stats): the factory's audio senders take from it, and what
// its receive streams carry goes to its receiver.
//
// Threads: any; every operation holds the queue's lock for its whole length.
// The receiver is called on the receiving call's worker thread, under the
// receiver's own lock (once SetReceiver returns, the one before is not
// called again).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <deque>
#include <functional>
#include <mutex>

#include "media_engine/stats/media_extension_router.h"

namespace zuv::base {

struct MediaExtensionMessage {
  std::array<uint8_t, 8> payload{};  // past `length`, zero
  uint32_t length = 0;
  uint32_t repeat_count = 0;
};
static_assert(sizeof(MediaExtensionMessage{}.payload) == vela::media::MediaExtensionEndpoint::kMessageSize);

class MediaExtensionQueue : public vela::media::MediaExtensionEndpoint {
 public:
  // A received message: the extension's bytes and the stream's SSRC.
  using Receiver = std::function<void(const uint8_t* data, size_t size, uint32_t ssrc)>;

  static constexpr size_t kCapacity = 128;
  static constexpr size_t kMaxLength = 8;
  // Write results.
  static constexpr int kQueued = 0;
  static constexpr int kInvalid = -2;  // no bytes with a length, length above 8, repeat count 0
  static constexpr int kFull = -3;     // the copies written before stay queued

  // Queues `repeat_count` copies of the message.
  int Write(const uint8_t* data, size_t length, uint32_t repeat_count);
  // The oldest entry into `message`; false when none is queued.
  bool Read(MediaExtensionMessage* message);
  // Discards every entry; returns how many there were.
  size_t Clear();
  size_t size() const;

  // Null clears.
  void SetReceiver(Receiver receiver);

  // vela::media::MediaExtensionEndpoint: the next message's payload; a
  // received message to the receiver.
  bool TakeMediaExtension(uint8_t* payload) override;
  void OnMediaExtension(const uint8_t* data, size_t size, uint32_t ssrc) override;

 private:
  std::mutex receiver_mutex_;
  Receiver receiver_;  // guarded by receiver_mutex_

  mutable std::mutex mutex_;
  std::deque<MediaExtensionMessage> entries_;  // guarded by mutex_
};

}  // namespace zuv::base
