/*
 * Records the DTLS packets a transport writes during its handshake as a current and a previous
 * flight, and can send the previous one again. The engine's hooks enter through static functions
 * that look a cache up by ICE transport address in a process-wide registry. Making a channel
 * creates or resets the cache, written packets join the current flight, a completed handshake
 * stops the recording, and the transport's end removes the entry. Callers hold shared pointers
 * that may outlive the transport, after which a resend sends nothing. Rotating and resending run
 * on the network thread, while each cache's mutex guards its state.
 */
#include "media_engine/pc/dtls_flight_cache.h"

#include <map>
#include <utility>

#include "api/dtls_transport_interface.h"
#include "api/ice_transport_interface.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/thread_mvx_config.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/log.h"
#include "p2p/base/dtls_transport_internal.h"
#include "p2p/base/ice_transport_internal.h"
#include "pc/dtls_transport.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace vela::media {

namespace {

// Type (1 byte), version (2), epoch (2), sequence number (6) and length (2).
constexpr size_t kRecordHeaderSize = 13;
// The handshake header follows the record header: message type at byte 13, length at 14 to 16,
// message sequence at 17 and 18.
constexpr size_t kHandshakeHeaderEnd = 19;  // through the message sequence
constexpr uint8_t kApplicationData = 23;

// Indexed by Tag, so the order must match its values; OnChannelPacket drops tags outside
// kWrite..kRead first.
const char* const kTagText[] = {"[Stream::Write]", "[Stream::Recv]", "[Stream::Read]"};

// Bytes 01 02 give 258. The caller checks that `bytes` are readable; more than 8 would overflow
// the result.
uint64_t BigEndian(const uint8_t* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

}  // namespace

// Describes the first record of the packet. Fields are read by position whatever the type, so
// mtype and mseq have meaning only for an unencrypted handshake record; a 15-byte packet shows
// both as -1.
std::string DtlsRecordHeaderText(const uint8_t* data, size_t size) {
  if (size < kRecordHeaderSize) return " len: " + std::to_string(size);
  const bool handshake_fields = size >= kHandshakeHeaderEnd;
  return " type:" + std::to_string(data[0]) + ", epoch:" + std::to_string(BigEndian(data + 3, 2)) +
         ", seq:" + std::to_string(BigEndian(data + 5, 6)) +
         ", mtype:" + (handshake_fields ? std::to_string(data[13]) : std::string("-1")) +
         ", mseq:" + (handshake_fields ? std::to_string(BigEndian(data + 17, 2)) : std::string("-1"));
}

DtlsTransportCache::DtlsTransportCache(std::string transport_name, int component, Options options, Sender send,
                                       rtc::Thread* network_thread)
    : transport_name_(std::move(transport_name)),
      component_(component),
      options_(std::move(options)),
      send_(std::move(send)),
      network_thread_(network_thread) {}

DtlsTransportCache::~DtlsTransportCache() = default;

int32_t DtlsTransportCache::SetRtpCacheStream(const std::string& stream_id, const std::vector<uint32_t>& ssrcs) {
  return rtp_streams_.SetRtpCacheStream(stream_id, ssrcs);
}

int32_t DtlsTransportCache::MarkRtpCacheStream(const std::string& stream_id) {
  return rtp_streams_.MarkRtpCacheStream(stream_id);
}

std::shared_ptr<RtpCacheManager> DtlsTransportCache::rtp_cache_manager() const { return rtp_streams_.manager(); }

// Runs `step` to its end before returning, or drops it silently once the transport is gone. The
// lock is released first because the steps take mutex_ themselves, and the network thread may be
// waiting for it in a hook.
void DtlsTransportCache::OnNetworkThread(std::function<void()> step) {
  rtc::Thread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!live_) return;
    thread = network_thread_;
  }
  if (!thread || thread->IsCurrent()) {
    step();
  } else {
    thread->BlockingCall(step);
  }
}

void DtlsTransportCache::RotateFlights() {
  // On the network thread, so that a rotation never splits the flight one
  // step of the DTLS stream writes.
  OnNetworkThread([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    // Two rotations without a write between them keep the last flight: after A and B are rotated,
    // a second call leaves A and B in previous_.
    if (current_.empty()) return;
    VELA_LOG_T(INFO) << "Update dtls buffer, old buffer size is: " << previous_.size()
                     << ", new buffer size is: " << current_.size();
    previous_ = std::move(current_);
    // A moved-from container has no guaranteed content, so it is emptied explicitly.
    current_.clear();
  });
}

// Returns how many packets were handed to the sender, whose results are not looked at; 0 when
// there is no previous flight or the transport is gone.
size_t DtlsTransportCache::ResendPreviousFlight() {
  size_t sent = 0;
  OnNetworkThread([this, &sent] {
    Flight flight;
    Sender send;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked again because OnNetworkThread released the lock before this step ran;
      // OnTransportGone may have emptied send_, and calling an empty std::function throws.
      if (!live_) return;
      // Copies shared pointers, not packet bytes; the buffers stay alive even if the flights are
      // cleared during the sending.
      flight = previous_;
      send = send_;
    }
    // Unlocked: the ICE transport's send may signal back into the engine.
    for (const auto& packet : flight) send(packet->data(), packet->size());
    sent = flight.size();
  });
  return sent;
}

void DtlsTransportCache::ClearFlights() {
  auto clear = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    current_.clear();
    previous_.clear();
  };
  // OnNetworkThread would drop the step after the transport has gone, so a cache that a caller
  // still holds is cleared in place.
  if (live()) {
    OnNetworkThread(clear);
  } else {
    clear();
  }
}

DtlsTransportCache::Flight DtlsTransportCache::current_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

DtlsTransportCache::Flight DtlsTransportCache::previous_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previous_;
}

bool DtlsTransportCache::caching_stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caching_stopped_;
}

bool DtlsTransportCache::live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

void DtlsTransportCache::OnChannelPacket(const void* channel, Tag tag, const uint8_t* data, size_t size) {
  if (tag < kWrite || tag > kRead) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The bytes are copied, since the caller's buffer need not outlive the call. Logging below goes
  // on after the recording has stopped.
  if (tag == kWrite && !caching_stopped_) current_.push_back(std::make_shared<rtc::Buffer>(data, size));
  if (options_.log_records) LogRecord(channel, tag, data, size);
}

// Runs under mutex_, which guards the throttle state. Application data is limited per tag: with an
// interval of 1000 ms, records at 0, 400 and 1000 ms are logged at 0 and 1000. Other records are
// not throttled.
void DtlsTransportCache::LogRecord(const void* channel, Tag tag, const uint8_t* data, size_t size) {
  if (size >= kRecordHeaderSize && data[0] == kApplicationData) {
    const int64_t now = options_.now_ms ? options_.now_ms() : rtc::TimeMillis();
    // The flag lets the first record through whatever the clock reads.
    if (application_data_logged_[tag] &&
        now - last_application_data_log_ms_[tag] < options_.application_data_log_interval_ms)
      return;
    application_data_logged_[tag] = true;
    last_application_data_log_ms_[tag] = now;
  }
  VELA_LOG(INFO) << vela::base::AddressText(channel) << ": " << kTagText[tag] << DtlsRecordHeaderText(data, size);
}

// A new channel on the same ICE transport starts a new handshake, so flights of the old one must
// not be resent.
void DtlsTransportCache::OnChannelMade() {
  std::lock_guard<std::mutex> lock(mutex_);
  caching_stopped_ = false;
  current_.clear();
  previous_.clear();
}

// Flights already recorded stay, and can still be rotated and resent.
void DtlsTransportCache::OnHandshakeComplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  caching_stopped_ = true;
}

void DtlsTransportCache::OnTransportGone() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = false;
    // The sender holds a raw pointer to the ICE transport, so it must not survive it.
    send_ = nullptr;
    network_thread_ = nullptr;
  }
  rtp_streams_.Release();
}

namespace {

// The live objects by ICE transport, each with its place in the making order.
struct Entry {
  // The map sorts by address, which says nothing about age.
  uint64_t order;
  std::shared_ptr<DtlsTransportCache> cache;
};
std::mutex registry_mutex;
std::map<const void*, Entry>& Registry() {
  // Never destroyed: transports may go while the process exits.
  static auto* const registry = new std::map<const void*, Entry>();
  return *registry;
}
uint64_t next_order = 0;  // guarded by registry_mutex

// Hands out a shared pointer so that the cache can be used after the registry lock is released,
// even if its entry is erased meanwhile.
std::shared_ptr<DtlsTransportCache> Find(const void* ice) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = Registry().find(ice);
  return it == Registry().end() ? nullptr : it->second.cache;
}

void ChannelMade(void* ice, const char* name, int component) {
  // A known ICE transport keeps its cache, so pointers held by callers stay valid and its name,
  // options and place in the order do not change.
  if (std::shared_ptr<DtlsTransportCache> cache = Find(ice)) {
    cache->OnChannelMade();
    return;
  }
  DtlsTransportCache::Options options;
  options.log_records = ThreadMvxConfig()->Snapshot(&MvxConfig::connection_trial_config_).log_dtls_record_info;
  // The hook must pass exactly this type converted to void*: another base's address could differ,
  // which would break both this cast and the lookup in DtlsTransportCacheOf.
  auto* transport = static_cast<cricket::IceTransportInternal*>(ice);
  auto cache = std::make_shared<DtlsTransportCache>(
      name ? name : "", component, std::move(options),
      [transport](const uint8_t* data, size_t size) {
        transport->SendPacket(reinterpret_cast<const char*>(data), size, rtc::PacketOptions());
      },
      rtc::Thread::Current());
  std::lock_guard<std::mutex> lock(registry_mutex);
  Registry()[ice] = Entry{next_order++, std::move(cache)};
}

void ChannelPacket(const void* ice, const void* channel, int tag, const void* data, size_t size) {
  if (std::shared_ptr<DtlsTransportCache> cache = Find(ice))
    cache->OnChannelPacket(channel, static_cast<DtlsTransportCache::Tag>(tag), static_cast<const uint8_t*>(data),
                           size);
}

void HandshakeComplete(const void* ice) {
  if (std::shared_ptr<DtlsTransportCache> cache = Find(ice)) cache->OnHandshakeComplete();
}

// Erases the entry before telling the cache, so a later ICE transport at the same address gets a
// new one. The cache is told outside the registry lock, which is thus not held while it takes its
// own.
void TransportGone(const void* ice) {
  std::shared_ptr<DtlsTransportCache> cache;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = Registry().find(ice);
    if (it == Registry().end()) return;
    cache = std::move(it->second.cache);
    Registry().erase(it);
  }
  cache->OnTransportGone();
}

}  // namespace

void InstallDtlsTransportHooks() {
  // The static's initializer runs once, even with concurrent callers; later calls change nothing.
  static const bool installed = [] {
    vela_dtls_channel_made = &ChannelMade;
    vela_dtls_channel_packet = &ChannelPacket;
    vela_dtls_handshake_complete = &HandshakeComplete;
    vela_dtls_transport_gone = &TransportGone;
    return true;
  }();
  (void)installed;
}

// Null when there is no transport, its internal transport is gone, or no channel was recorded for
// its ICE transport.
std::shared_ptr<DtlsTransportCache> DtlsTransportCacheOf(webrtc::DtlsTransportInterface* transport) {
  if (!transport) return nullptr;
  // A connection's DTLS transports are webrtc::DtlsTransport; its internal
  // transport is read under its own lock, and the ICE transport it writes
  // to is fixed at its construction.
  cricket::DtlsTransportInternal* internal = static_cast<webrtc::DtlsTransport*>(transport)->internal();
  return internal ? Find(internal->ice_transport()) : nullptr;
}

// Several transports may share a name, as the registry is keyed by address. The result is oldest
// first (orders 7 and 3 come out as 3, 7), and empty without a match.
std::vector<std::shared_ptr<DtlsTransportCache>> DtlsTransportCachesNamed(const std::string& name) {
  std::map<uint64_t, std::shared_ptr<DtlsTransportCache>> by_order;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (const auto& [ice, entry] : Registry()) {
      if (entry.cache->transport_name() == name) by_order[entry.order] = entry.cache;
    }
  }
  std::vector<std::shared_ptr<DtlsTransportCache>> caches;
  for (auto& [order, cache] : by_order) caches.push_back(std::move(cache));
  return caches;
}

}  // namespace vela::media
