/*
 * Keeps the process-wide table of which media streams get Reed-Solomon FEC, and builds their
 * generators and receivers when the engine asks through the vela_video_fec_* function pointers.
 * Settings go in first, keyed by transport or worker thread plus media SSRC; a later hook call
 * looks them up and returns null when nothing matches. What it builds belongs to the caller, while
 * the registry lists plain pointers that the objects' own destructors remove. One mutex guards the
 * tables and both lists, so parameter updates and counter sums can walk live objects while others
 * come and go.
 */
#include "media_engine/fec/fec_registry.h"

#include "media_engine/fec/fec_process_counts.h"

#include "media_engine/fec/rsfec_receiver.h"
#include "media_engine/fec/rsflexfec_receiver.h"
#include "media_engine/fec/rsflexfec_sender.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/log.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"

namespace vela::fec {

namespace {

// A payload type has 7 bits in an RTP header, so 127 passes and 128 does not. An FEC SSRC of 0
// counts as unset, and one equal to the media SSRC is refused because the two streams could not be
// told apart.
bool ValidEntry(uint32_t media_ssrc, const FecStreamEntry& entry) {
  return entry.payload_type >= 0 && entry.payload_type <= 127 && entry.fec_ssrc != 0 &&
         entry.fec_ssrc != media_ssrc;
}

const char* CodeName(FecCode code) { return code == FecCode::kRsfec ? "RsFEC" : "RS FlexFEC"; }

// Ownership passes to the caller as a void pointer made from a webrtc::VideoFecGenerator*, so it
// has to be cast back to that type and no other. A null result means the registry has no generator
// for this stream.
void* GeneratorHook(const void* transport, uint32_t media_ssrc, const void* rtp_config, const void* suspended,
                    void* clock) {
  if (!rtp_config || !suspended || !clock) return nullptr;
  return FecRegistry::Get()
      .MakeGenerator(transport, media_ssrc, *static_cast<const webrtc::RtpConfig*>(rtp_config),
                     *static_cast<const std::map<uint32_t, webrtc::RtpState>*>(suspended),
                     static_cast<webrtc::Clock*>(clock))
      .release();
}

// The lookup uses the calling thread as its key, so this finds an entry only on the thread that
// was given to SetReceive as the worker.
void* ReceiverHook(uint32_t fec_ssrc, uint32_t media_ssrc, int payload_type, void* recovered, void* clock) {
  if (!recovered || !clock) return nullptr;
  return FecRegistry::Get()
      .MakeReceiver(rtc::Thread::Current(), fec_ssrc, media_ssrc, payload_type,
                    static_cast<webrtc::RecoveredPacketReceiver*>(recovered), static_cast<webrtc::Clock*>(clock))
      .release();
}

// The pointer must be one that ReceiverHook returned: it left there as a FecRegistry::Receiver*,
// and the cast here relies on exactly that type. Neither argument is checked for null.
void ReceiveHook(void* receiver, const void* packet) {
  static_cast<FecRegistry::Receiver*>(receiver)->OnRtpPacket(*static_cast<const webrtc::RtpPacketReceived*>(packet));
}

void FreeHook(void* receiver) { delete static_cast<FecRegistry::Receiver*>(receiver); }

// Filled while the library loads, before any engine thread can read them.
[[maybe_unused]] const bool kHooksSet = [] {
  // Called for its side effect: the first Get() fills in the hook pointers.
  FecRegistry::Get();
  return true;
}();

}  // namespace

// A generator of ours that leaves the registry's list as it goes.
template <class Base>
class FecRegistry::Tracked : public Base {
 public:
  template <class... Args>
  explicit Tracked(FecRegistry* registry, Args&&... args) : Base(std::forward<Args>(args)...), registry_(registry) {}
  // Forget runs before Base is torn down and waits for the registry's mutex, so a walk over the
  // list meets only whole generators. For the same reason a generator must not be destroyed by
  // code that already holds that mutex, which is not recursive.
  ~Tracked() override { registry_->Forget(this); }

 private:
  FecRegistry* const registry_;
};

// Adapts either receiver class to the one Receiver interface that the hooks and the registry's
// list use, and publishes its counters after each packet.
template <class R>
class FecRegistry::ReceiverOf : public FecRegistry::Receiver {
 public:
  ReceiverOf(const rtc::Thread* worker, uint32_t media_ssrc, std::unique_ptr<R> receiver)
      : Receiver(worker, media_ssrc), receiver_(std::move(receiver)) {}
  void OnRtpPacket(const webrtc::RtpPacketReceived& packet) override {
    // The receiver keeps running totals, so the hook gets the difference: 10 before the packet and
    // 12 after it reports 2 rebuilt packets.
    const int64_t recovered_before = receiver_->counters().recovered;
    receiver_->OnRtpPacket(packet);
    const auto c = receiver_->counters();
    // The receive statistics count what FEC rebuilt ("fec_recovered_packets"),
    // as the patched receiver does for ULPFEC; same thread.
    if (c.recovered > recovered_before && vela_video_fec_recovered)
      vela_video_fec_recovered(media_ssrc(), static_cast<uint32_t>(c.recovered - recovered_before));
    int64_t failed = 0;
    // Just one branch of the template needs this field; a receiver whose counters lack it still
    // compiles and reports 0.
    if constexpr (requires { c.failed_verifications; }) failed = c.failed_verifications;
    Count(c.packets, c.fec_packets, c.recovered, failed);
  }

 private:
  const std::unique_ptr<R> receiver_;
};

// The derived part, with the wrapped receiver, is already gone here while the object is still
// listed. Sums taken in that gap stay valid because counters() reads only the atomics of this base
// class.
FecRegistry::Receiver::~Receiver() { FecRegistry::Get().Forget(this); }

// Each value is read atomically but the set is not, so a sum taken during a packet may mix old and
// new totals. The 1 in receivers makes adding these structs up count the receivers too.
FecRegistry::ReceiveCounters FecRegistry::Receiver::counters() const {
  ReceiveCounters c;
  c.receivers = 1;
  c.packets = packets_.load(std::memory_order_relaxed);
  c.fec_packets = fec_packets_.load(std::memory_order_relaxed);
  c.recovered = recovered_.load(std::memory_order_relaxed);
  c.failed_verifications = failed_verifications_.load(std::memory_order_relaxed);
  return c;
}

// Takes totals, not increments: a call with 7 after one with 5 leaves 7, not 12.
void FecRegistry::Receiver::Count(int64_t packets, int64_t fec_packets, int64_t recovered,
                                  int64_t failed_verifications) {
  packets_.store(packets, std::memory_order_relaxed);
  fec_packets_.store(fec_packets, std::memory_order_relaxed);
  recovered_.store(recovered, std::memory_order_relaxed);
  failed_verifications_.store(failed_verifications, std::memory_order_relaxed);
}

FecRegistry& FecRegistry::Get() {
  // The registry is never deleted, so generators and receivers that go late in the process's exit
  // can still call Forget. The hooks call Get() again, which works because they run after this
  // initializer has finished; calling one from inside it would re-enter the static's
  // initialization.
  static FecRegistry* const registry = [] {
    auto* r = new FecRegistry();
    vela_video_fec_generator = &GeneratorHook;
    vela_video_fec_receiver = &ReceiverHook;
    vela_video_fec_receive = &ReceiveHook;
    vela_video_fec_receiver_free = &FreeHook;
    vela_video_fec_sends_ssrc = [](uint32_t ssrc) { return FecRegistry::Get().SendsFecSsrc(ssrc) ? 1 : 0; };
    return r;
  }();
  return *registry;
}

bool FecRegistry::SetSend(const void* transport, uint32_t media_ssrc, const FecStreamEntry& entry) {
  if (!transport || !ValidEntry(media_ssrc, entry)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole entry, protection parameters included, but leaves generators already
  // running as they are.
  send_[SendKey(transport, media_ssrc)] = entry;
  return true;
}

bool FecRegistry::SetReceive(const rtc::Thread* worker, uint32_t media_ssrc, const FecStreamEntry& entry) {
  if (!worker || !ValidEntry(media_ssrc, entry)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  receive_[ReceiveKey(worker, media_ssrc)] = entry;
  return true;
}

// Drops settings only. Live generators of the transport stay listed until they are destroyed.
void FecRegistry::ClearSend(const void* transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = send_.begin(); it != send_.end();) it = it->first.first == transport ? send_.erase(it) : ++it;
  negotiated_.erase(transport);
}

// Affects only the log in MakeGenerator: a transport marked here gets a warning there even when
// none of its streams has an RsFEC entry.
void FecRegistry::SetNegotiated(const void* transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  negotiated_.insert(transport);
}

void FecRegistry::ClearReceive(const rtc::Thread* worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = receive_.begin(); it != receive_.end();) it = it->first.first == worker ? receive_.erase(it) : ++it;
}

// Stores the parameters in the entry, so a generator made later starts with them, and passes them
// to those already live. For an RS FlexFEC entry the result is still true, though no generator
// takes the values, as its rsfec pointer is null.
bool FecRegistry::SetProtection(const void* transport, uint32_t media_ssrc, const RsfecProtectionParams& delta,
                                const RsfecProtectionParams& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = send_.find(SendKey(transport, media_ssrc));
  if (it == send_.end()) return false;
  it->second.delta = delta;
  it->second.key = key;
  // A generator leaving waits for the lock in its destructor, before its
  // own members go.
  for (const auto& entry : generators_) {
    const LiveGenerator& live = entry.second;
    if (live.key == it->first && live.rsfec) live.rsfec->SetRsfecParameters(delta, key);
  }
  return true;
}

// Copies the entry out, so the caller holds nothing that a later SetSend or ClearSend could
// change.
bool FecRegistry::SendEntry(const void* transport, uint32_t media_ssrc, FecStreamEntry* entry) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = send_.find(SendKey(transport, media_ssrc));
  if (it == send_.end()) return false;
  *entry = it->second;
  return true;
}

int FecRegistry::LiveGenerators(const void* transport, uint32_t media_ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  // Generators are listed by address, so a stream rebuilt before its old generator is freed counts
  // as 2 for a while.
  for (const auto& entry : generators_) n += entry.second.key == SendKey(transport, media_ssrc);
  return n;
}

// Asks the live generators, not the configured entries: an SSRC set with SetSend gives false until
// its generator exists.
bool FecRegistry::SendsFecSsrc(uint32_t fec_ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : generators_) {
    if (entry.second.generator->FecSsrc() == fec_ssrc) return true;
  }
  return false;
}

namespace {
void AddCounters(const FecRegistry::ReceiveCounters& c, FecRegistry::ReceiveCounters* sum) {
  sum->receivers += c.receivers;
  sum->packets += c.packets;
  sum->fec_packets += c.fec_packets;
  sum->recovered += c.recovered;
  sum->failed_verifications += c.failed_verifications;
}
}  // namespace

// Sums the live receivers of this stream, and gives all zeros when there is none. What a receiver
// counted leaves the sum once it is destroyed.
FecRegistry::ReceiveCounters FecRegistry::Receivers(const rtc::Thread* worker, uint32_t media_ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ReceiveCounters sum;
  for (const Receiver* r : receivers_) {
    if (r->worker() != worker || r->media_ssrc() != media_ssrc) continue;
    AddCounters(r->counters(), &sum);
  }
  return sum;
}

FecRegistry::ReceiveCounters FecRegistry::AllReceivers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ReceiveCounters sum;
  for (const Receiver* r : receivers_) {
    AddCounters(r->counters(), &sum);
  }
  return sum;
}

int FecRegistry::AllGenerators() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(generators_.size());
}

ProcessFecCounts CountProcessFec() {
  const FecRegistry& registry = FecRegistry::Get();
  const FecRegistry::ReceiveCounters c = registry.AllReceivers();
  // The values follow the field order of ProcessFecCounts. The two registry calls lock separately,
  // so the generator count may be from a slightly later moment than the rest.
  return {c.receivers, c.fec_packets, c.recovered, registry.AllGenerators()};
}

std::unique_ptr<webrtc::VideoFecGenerator> FecRegistry::MakeGenerator(
    const void* transport, uint32_t media_ssrc, const webrtc::RtpConfig& rtp,
    const std::map<uint32_t, webrtc::RtpState>& suspended, webrtc::Clock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  // RsFEC protects every stream of a sender or none: one RsFEC stream per
  // media SSRC, decided (and told) at its first stream.
  size_t named = 0;
  // With three SSRCs of which two have RsFEC entries, named is 2 and whole is false, so both of
  // those streams go without a generator. RS FlexFEC entries are not counted and not held to this
  // rule.
  for (uint32_t ssrc : rtp.ssrcs) {
    auto e = send_.find(SendKey(transport, ssrc));
    if (e != send_.end() && e->second.code == FecCode::kRsfec) ++named;
  }
  const bool whole = named == rtp.ssrcs.size();
  // The engine asks once per media SSRC; testing for the first one keeps the summary to a single
  // report per sender.
  if (!rtp.ssrcs.empty() && rtp.ssrcs.front() == media_ssrc && (named > 0 || negotiated_.count(transport))) {
    if (named == 0) {
      VELA_LOG(WARNING) << "RsFEC is enabled, but no RsFEC SSRC given. Therefore disabling RsFEC.";
    } else if (!whole) {
      VELA_LOG(WARNING) << "RsFEC is enabled, but the number of ssrcs is invalid: " << named
                        << ". Therefore disabling RsFEC.";
    }
    VELA_LOG(INFO) << "CreateRtpRtcpModules, rsfec enabled: " << (named > 0 && whole ? 1 : 0)
                   << ", proctected ssrcs size:" << (whole ? named : 0);
  }
  auto it = send_.find(SendKey(transport, media_ssrc));
  if (it == send_.end()) return nullptr;
  const FecStreamEntry& entry = it->second;
  if (entry.code == FecCode::kRsfec && !whole) return nullptr;
  auto state = suspended.find(entry.fec_ssrc);
  // Points into the caller's map, so it is valid only as long as that map is; null when no state
  // was saved under the FEC SSRC.
  const webrtc::RtpState* rtp_state = state == suspended.end() ? nullptr : &state->second;
  std::unique_ptr<webrtc::VideoFecGenerator> made;
  RsfecGenerator* rsfec = nullptr;
  if (entry.code == FecCode::kRsfec) {
    RsfecSender::Config config;
    config.clock = clock;
    config.payload_type = entry.payload_type;
    config.ssrc = entry.fec_ssrc;
    config.protected_media_ssrc = media_ssrc;
    config.mid = rtp.mid;
    config.extensions = rtp.extensions;
    config.extension_sizes = webrtc::RTPSender::FecExtensionSizes();
    config.rtp_state = rtp_state;
    config.config = entry.config;
    auto generator = std::make_unique<Tracked<RsfecGenerator>>(this, config);
    generator->SetRsfecParameters(entry.delta, entry.key);
    // Taken before the move, since made knows only the base type and SetProtection needs the RsFEC
    // one.
    rsfec = generator.get();
    made = std::move(generator);
  } else {
    made = std::make_unique<Tracked<RsFlexfecSender>>(this, entry.payload_type, entry.fec_ssrc, media_ssrc, rtp.mid,
                                                      rtp.extensions, webrtc::RTPSender::FecExtensionSizes(),
                                                      rtp_state, clock);
  }
  // Listed under the same lock that read the entry, so a SetProtection call comes either before,
  // and is in the entry, or after, and finds the generator here. From this point made must not be
  // dropped inside this function: its destructor would wait for the mutex held here.
  generators_[made.get()] = LiveGenerator{it->first, made.get(), rsfec};
  RTC_LOG(LS_INFO) << CodeName(entry.code) << " protects ssrc " << media_ssrc << " under ssrc " << entry.fec_ssrc
                   << ", payload type " << entry.payload_type;
  return made;
}

// Returns null for a stream with no entry or with another FEC SSRC. Both checks come before
// anything is built, because destroying a receiver locks the mutex held here.
std::unique_ptr<FecRegistry::Receiver> FecRegistry::MakeReceiver(const rtc::Thread* worker, uint32_t fec_ssrc,
                                                                 uint32_t media_ssrc, int payload_type,
                                                                 webrtc::RecoveredPacketReceiver* recovered,
                                                                 webrtc::Clock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = receive_.find(ReceiveKey(worker, media_ssrc));
  if (it == receive_.end()) return nullptr;
  const FecStreamEntry& entry = it->second;
  // The FEC SSRC names the stream; its payload type may still change (a
  // stream made from a remote offer has the engine's own until the answer).
  if (entry.fec_ssrc != fec_ssrc) {
    RTC_LOG(LS_WARNING) << CodeName(entry.code) << " for ssrc " << media_ssrc << " expects FEC ssrc "
                        << entry.fec_ssrc << ", the stream has " << fec_ssrc << " (payload type " << payload_type
                        << "): the release's receiver takes it";
    return nullptr;
  }
  std::unique_ptr<Receiver> made;
  if (entry.code == FecCode::kRsfec) {
    made = std::make_unique<ReceiverOf<RsfecReceiver>>(
        worker, media_ssrc, std::make_unique<RsfecReceiver>(clock, fec_ssrc, media_ssrc, recovered, entry.config));
  } else {
    made = std::make_unique<ReceiverOf<RsFlexfecReceiver>>(
        worker, media_ssrc, std::make_unique<RsFlexfecReceiver>(clock, fec_ssrc, media_ssrc, recovered));
  }
  receivers_.insert(made.get());
  RTC_LOG(LS_INFO) << CodeName(entry.code) << " receives ssrc " << fec_ssrc << " for ssrc " << media_ssrc;
  return made;
}

void FecRegistry::Forget(const webrtc::VideoFecGenerator* generator) {
  std::lock_guard<std::mutex> lock(mutex_);
  generators_.erase(generator);
}

void FecRegistry::Forget(const Receiver* receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  receivers_.erase(receiver);
}

}  // namespace vela::fec
