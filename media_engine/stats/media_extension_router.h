// MediaExtensionRouter: the road of the media-extension messages (the
// system's own RTP header extension, kRtpExtensionMediaExtensionDataUri)
// between a dependency factory and its audio streams. Each audio SSRC a
// factory sends or receives is routed to the factory's endpoint with the
// header extension id its connection negotiated (0: not negotiated).
//
//   send     the audio RTP senders (patch 0037) ask, for every packet they
//            build, for the next message of the sender's factory
//            (vela_media_extension_next, installed at load);
//            a stream that did not negotiate the extension drops it
//   receive  the calls' event logs hand every received audio packet's RTP
//            header here; the extension of the routed id goes to the
//            receiving factory's endpoint with the packet's SSRC
//
// Threads: any. The lock is held for lookups only; an endpoint is called
// after it is released. Routes are process-wide by SSRC: two factories of
// one process sending (or receiving) one SSRC share it, the later route
// wins.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

namespace vela::media {

class MediaExtensionEndpoint {
 public:
  static constexpr size_t kMessageSize = 8;
  virtual ~MediaExtensionEndpoint() = default;
  // The next queued message (kMessageSize bytes, zero past its length) into
  // `payload`, taken off the queue; false when none is queued.
  virtual bool TakeMediaExtension(uint8_t* payload) = 0;
  // The extension's bytes on a received packet of the stream `ssrc`.
  virtual void OnMediaExtension(const uint8_t* data, size_t size, uint32_t ssrc) = 0;
};

class MediaExtensionRouter {
 public:
  static MediaExtensionRouter& Instance();
  MediaExtensionRouter() = default;

  // `id` 0: the stream did not negotiate the extension.
  void RouteSender(uint32_t ssrc, const std::shared_ptr<MediaExtensionEndpoint>& endpoint, int id);
  void RouteReceiver(uint32_t ssrc, const std::shared_ptr<MediaExtensionEndpoint>& endpoint, int id);
  // Drops every route that leads to `endpoint`.
  void Unroute(const MediaExtensionEndpoint* endpoint);

  // For a packet of the sender `ssrc`: the id (1..14) to write the message
  // taken into `payload` under, or 0 (no route, nothing queued, or not
  // negotiated: then a queued message is taken and dropped).
  int NextForPacket(uint32_t ssrc, uint8_t* payload);
  // A received audio packet's RTP header (fixed part, CSRCs, extensions).
  void OnReceivedHeader(uint32_t ssrc, std::span<const uint8_t> header);
  // Without receive routes the event logs parse nothing.
  bool has_receivers() const { return receivers_count_.load(std::memory_order_acquire) > 0; }

  // The body of extension `id` in an RTP header's extension block (RFC 8285,
  // one- or two-byte form); empty when the header has none or is malformed.
  static std::span<const uint8_t> FindExtension(std::span<const uint8_t> header, int id);

 private:
  struct Route {
    std::weak_ptr<MediaExtensionEndpoint> endpoint;
    int id = 0;
  };
  void Add(std::unordered_map<uint32_t, Route>& routes,
           uint32_t ssrc,
           const std::shared_ptr<MediaExtensionEndpoint>& endpoint,
           int id);
  // The counts the lock-free checks read; lock_ held.
  void CountLocked();
  mutable std::mutex lock_;
  std::unordered_map<uint32_t, Route> senders_;    // guarded by lock_
  std::unordered_map<uint32_t, Route> receivers_;  // guarded by lock_
  std::atomic<size_t> senders_count_{0};
  std::atomic<size_t> receivers_count_{0};
};

}  // namespace vela::media
