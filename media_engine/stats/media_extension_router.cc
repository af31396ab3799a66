#include "media_engine/stats/media_extension_router.h"



#include "media_engine/hooks/engine_hooks.h"

namespace vela::media {
namespace {

int NextMediaExtension(uint32_t ssrc, uint8_t* payload) {
  return MediaExtensionRouter::Instance().NextForPacket(ssrc, payload);
}

// Installed while the library loads, before any sender can ask.
[[maybe_unused]] const bool kHookInstalled = [] {
  vela_media_extension_next = &NextMediaExtension;
  return true;
}();

constexpr int kMaxOneByteId = 14;

}  // namespace

MediaExtensionRouter& MediaExtensionRouter::Instance() {
  static MediaExtensionRouter* const router = new MediaExtensionRouter();
  return *router;
}

void MediaExtensionRouter::RouteSender(uint32_t ssrc,
                                       const std::shared_ptr<MediaExtensionEndpoint>& endpoint,
                                       int id) {
  Add(senders_, ssrc, endpoint, id);
}

void MediaExtensionRouter::RouteReceiver(uint32_t ssrc,
                                         const std::shared_ptr<MediaExtensionEndpoint>& endpoint,
                                         int id) {
  Add(receivers_, ssrc, endpoint, id);
}

void MediaExtensionRouter::Add(std::unordered_map<uint32_t, Route>& routes,
                               uint32_t ssrc,
                               const std::shared_ptr<MediaExtensionEndpoint>& endpoint,
                               int id) {
  std::lock_guard<std::mutex> lock(lock_);
  routes[ssrc] = Route{endpoint, id};
  CountLocked();
}

void MediaExtensionRouter::Unroute(const MediaExtensionEndpoint* endpoint) {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto* routes : {&senders_, &receivers_}) {
    std::erase_if(*routes, [endpoint](const auto& entry) {
      const auto held = entry.second.endpoint.lock();
      return !held || held.get() == endpoint;
    });
  }
  CountLocked();
}

void MediaExtensionRouter::CountLocked() {
  senders_count_.store(senders_.size(), std::memory_order_release);
  receivers_count_.store(receivers_.size(), std::memory_order_release);
}

int MediaExtensionRouter::NextForPacket(uint32_t ssrc, uint8_t* payload) {
  if (senders_count_.load(std::memory_order_acquire) == 0) return 0;
  std::shared_ptr<MediaExtensionEndpoint> endpoint;
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = senders_.find(ssrc);
    if (it == senders_.end()) return 0;
    endpoint = it->second.endpoint.lock();
    id = it->second.id;
  }
  if (!endpoint || !payload || !endpoint->TakeMediaExtension(payload)) return 0;
  return id >= 1 && id <= kMaxOneByteId ? id : 0;
}

void MediaExtensionRouter::OnReceivedHeader(uint32_t ssrc, std::span<const uint8_t> header) {
  std::shared_ptr<MediaExtensionEndpoint> endpoint;
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = receivers_.find(ssrc);
    if (it == receivers_.end()) return;
    endpoint = it->second.endpoint.lock();
    id = it->second.id;
  }
  if (!endpoint || id == 0) return;
  const auto body = FindExtension(header, id);
  if (!body.empty()) endpoint->OnMediaExtension(body.data(), body.size(), ssrc);
}

std::span<const uint8_t> MediaExtensionRouter::FindExtension(std::span<const uint8_t> header, int id) {
  constexpr size_t kFixed = 12;
  if (id < 1 || id > 255 || header.size() < kFixed || (header[0] >> 6) != 2 || !(header[0] & 0x10))
    return {};
  const size_t start = kFixed + 4 * size_t{header[0] & 0x0Fu};
  if (header.size() < start + 4) return {};
  const uint16_t profile = static_cast<uint16_t>(header[start] << 8 | header[start + 1]);
  const size_t words = static_cast<size_t>(header[start + 2] << 8 | header[start + 3]);
  size_t at = start + 4;
  const size_t end = at + 4 * words;
  if (header.size() < end) return {};
  const bool one_byte = profile == 0xBEDE;
  if (!one_byte && (profile & 0xFFF0) != 0x1000) return {};
  while (at < end) {
    const uint8_t first = header[at];
    if (first == 0) {  // padding
      ++at;
      continue;
    }
    size_t element_id, length;
    if (one_byte) {
      element_id = first >> 4;
      if (element_id == 15) return {};  // the rest is not to be read
      length = size_t{first & 0x0Fu} + 1;
      at += 1;
    } else {
      if (at + 2 > end) return {};
      element_id = first;
      length = header[at + 1];
      at += 2;
    }
    if (at + length > end) return {};
    if (static_cast<int>(element_id) == id) return header.subspan(at, length);
    at += length;
  }
  return {};
}

}  // namespace vela::media
