/*
 * Keeps the registered stats sources in one slot per module and runs operations on them by module
 * name and id, holding that slot's lock while their hooks run. It also passes events to an event
 * observer and a shared observer in one of two forms, chosen by a switch: counted in a gate, or
 * under the registry lock. Setters publish a new observer first and then wait for calls in
 * progress, except when called from inside such a call. Apart from that it holds small values that
 * one part of the program leaves for another, such as drop counts, processing times and the
 * round-trip time.
 */
#include "media_engine/stats/webrtc_statistics.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

namespace {

bool Is(const std::string& module, const char* name) { return module == name; }

// The registry whose event observer, and whose shared observer, this thread
// is calling, if any.
thread_local const WebrtcStatistics* reporting_registry = nullptr;
// Per thread, so a setter can tell whether it is running inside a call of its own observer. It is
// separate from the one above because each observer has its own gate.
thread_local const WebrtcStatistics* notifying_registry = nullptr;

}  // namespace

// A name's position is also its slot's index, so the list must have exactly kModuleCount entries.
// One too many does not compile, but one too few leaves a null pointer at the end that the name
// comparison would read.
const std::array<const char*, WebrtcStatistics::kModuleCount>& WebrtcStatistics::ModuleNames() {
  static const std::array<const char*, kModuleCount> names = {
      "audio_device_buffer", "network",           "peerconnection",
      "connection",          "video_send_stream", "video_recv_stream",
      "video_quality",       "audio_send_stream", "audio_recv_stream",
      "audio_neteq",         "bwe",               "audio_processing",
      "audio_processing_shared", "audio_mos",     "audio_end_to_end",
      "audio_device_info",   "screen_capture",    "video_capture",
      "render",              "gpu_encoder_info",  "system_info",
      "video_codec_state",   "recv_transport_seq", "audio_speaker_capturer_module"};
  return names;
}

// Which walking operations serve a module beyond CollectStats and
// NotifySources, which serve all of them.
bool WebrtcStatistics::Serves(const std::string& module, Served served) {
  // A name that is no module at all still passes the report and query cases; FindSlot's search of
  // the name list turns it away afterwards.
  switch (served) {
    case kReport:  // StartSources
      return !Is(module, "audio_mos") && !Is(module, "audio_end_to_end") &&
             !Is(module, "audio_speaker_capturer_module");
    case kQuery:  // SetSourcesValue, TickSources
      return !Is(module, "audio_mos") && !Is(module, "audio_speaker_capturer_module");
    case kInfo:  // UpdateModuleSources
      for (const char* name : {"network", "audio_send_stream", "audio_recv_stream", "video_send_stream",
                               "video_recv_stream", "audio_processing", "audio_processing_shared",
                               "recv_transport_seq"}) {
        if (Is(module, name)) return true;
      }
      return false;
    case kLevel:  // QueryVolume
      return Is(module, "audio_send_stream") || Is(module, "audio_recv_stream");
    default:
      return true;
  }
}

WebrtcStatistics::WebrtcStatistics() = default;

WebrtcStatistics::~WebrtcStatistics() {
  // Sources still registered must not reach a registry that is gone.
  for (Slot& slot : slots_) {
    std::lock_guard<std::recursive_mutex> lock(slot.lock);
    for (const Entry& e : slot.entries) {
      // A source registered under several ids is told once for each entry.
      if (e.source) e.source->OnRegistryGone(this);
    }
    slot.entries.clear();
  }
}

// Compacts the list, which shifts indices, so it may run only with the slot locked and no walk in
// progress.
void WebrtcStatistics::Slot::EraseDead() {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.source; }),
                entries.end());
  has_dead = false;
}

const WebrtcStatistics::Slot* WebrtcStatistics::FindSlot(const std::string& module) const {
  const auto& names = ModuleNames();
  for (size_t i = 0; i < kModuleCount; ++i) {
    if (module == names[i]) return &slots_[i];
  }
  return nullptr;
}

WebrtcStatistics::Slot* WebrtcStatistics::FindSlot(const std::string& module, Served served) {
  if (!Serves(module, served)) return nullptr;
  // Reuses the const search. Casting const away is sound because this overload is itself called on
  // a non-const registry.
  return const_cast<Slot*>(static_cast<const WebrtcStatistics*>(this)->FindSlot(module));
}

void WebrtcStatistics::RegisterStatsSource(const std::string& module, const std::string& id,
                                           StatsSource* source) {
  Slot* slot = FindSlot(module, kAll);
  // An unknown module or a null source is ignored without any sign to the caller.
  if (!slot || !source) return;
  std::lock_guard<std::recursive_mutex> lock(slot->lock);
  for (const Entry& e : slot->entries) {
    // The same pair twice is a no-op and does not call OnRegistered again. The same source under
    // another id gets its own entry.
    if (e.id == id && e.source == source) return;
  }
  slot->entries.push_back(Entry{id, source});
  source->OnRegistered(this);
}

void WebrtcStatistics::DeregisterStatsSource(const std::string& module, const std::string& id,
                                             StatsSource* source) {
  Slot* slot = FindSlot(module, kAll);
  if (!slot) return;
  std::lock_guard<std::recursive_mutex> lock(slot->lock);
  // The e.source test skips entries already marked dead. It also means a null argument matches
  // nothing, so the call on source below is not reached with null.
  auto it = std::find_if(slot->entries.begin(), slot->entries.end(),
                         [&](const Entry& e) { return e.source && e.id == id && e.source == source; });
  if (it == slot->entries.end()) return;
  source->OnDeregistered(this);
  if (slot->walking > 0) {
    // A hook of this walk: the walk's indices must stay valid.
    it->source = nullptr;
    slot->has_dead = true;
  } else {
    slot->entries.erase(it);
  }
}

// Removes the source under whatever ids it has in this module, with one OnDeregistered call per
// entry. Entries are only marked inside the loop, since erasing would invalidate it; they are
// compacted afterwards, or by the outermost walk if one is running.
void WebrtcStatistics::DeregisterAll(const std::string& module, StatsSource* source) {
  Slot* slot = FindSlot(module, kAll);
  if (!slot || !source) return;
  std::lock_guard<std::recursive_mutex> lock(slot->lock);
  for (Entry& e : slot->entries) {
    if (e.source != source) continue;
    source->OnDeregistered(this);
    e.source = nullptr;
    slot->has_dead = true;
  }
  if (slot->walking == 0) slot->EraseDead();
}

size_t WebrtcStatistics::SourceCount(const std::string& module) const {
  const Slot* slot = FindSlot(module);
  if (!slot) return 0;
  std::lock_guard<std::recursive_mutex> lock(slot->lock);
  // Entries marked dead during a walk are still in the list and must not be counted.
  return static_cast<size_t>(
      std::count_if(slot->entries.begin(), slot->entries.end(), [](const Entry& e) { return e.source; }));
}

// The lock is held while hooks run, so a thread that deregisters a source waits until the walk is
// over, and no hook of that walk can run on it afterwards. The lock is recursive, so a hook may
// itself register or deregister in this module.
template <class Hook>
void WebrtcStatistics::Walk(const std::string& module, Served served, const std::string& id, bool all_ids,
                            Hook&& hook) {
  Slot* slot = FindSlot(module, served);
  if (!slot) return;
  std::lock_guard<std::recursive_mutex> lock(slot->lock);
  // By index over the entries present at the start: a hook may append
  // (reallocating the vector) or deregister (marking the entry dead).
  ++slot->walking;
  const size_t count = slot->entries.size();
  for (size_t i = 0; i < count; ++i) {
    // Looked up again by index on each round: an earlier hook may have moved the vector or cleared
    // this entry.
    StatsSource* source = slot->entries[i].source;
    if (source && (all_ids || slot->entries[i].id == id)) hook(*source);
  }
  // Walks can nest when a hook starts another one; only the outermost may compact, as the others'
  // indices are still in use.
  if (--slot->walking == 0 && slot->has_dead) slot->EraseDead();
}

// Counts the caller in and returns the token it must hand to Leave. The second load closes a gap:
// if generation 4 was read and a setter moved it to 5 before the count, that setter may have seen
// zero and gone on. The caller then undoes its count and tries again under 5.
int WebrtcStatistics::CallGate::Enter() {
  for (;;) {
    const uint32_t generation = generation_.load(std::memory_order_seq_cst);
    const int token = static_cast<int>(generation & 1);
    active_[token].fetch_add(1, std::memory_order_seq_cst);
    // Counted under a generation no setter has moved past yet: any later
    // setter waits for this call.
    if (generation_.load(std::memory_order_seq_cst) == generation) return token;
    active_[token].fetch_sub(1, std::memory_order_seq_cst);
  }
}

void WebrtcStatistics::CallGate::Synchronize() {
  // One setter at a time: there are just two counters, so a second switch before the first had
  // drained would mix old calls with new ones.
  std::lock_guard<std::mutex> lock(writer_);
  // Going from generation 4 to 5, for example, this waits for counter 0 while new calls count in
  // counter 1. A steady flow of new calls therefore cannot hold the setter up.
  const int old_token = static_cast<int>(generation_.fetch_add(1, std::memory_order_seq_cst) & 1);
  for (int spins = 0; active_[old_token].load(std::memory_order_seq_cst) != 0; ++spins) {
    // Yields for short calls, then sleeps so that a long observer call does not keep a core busy.
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

void WebrtcStatistics::ApplyStatsSwitches(bool opt_stats_lock, bool event_overflow) {
  // Stored before the waits below, so a call that starts after them finds the new form.
  opt_stats_lock_.store(opt_stats_lock, std::memory_order_seq_cst);
  event_overflow_.store(event_overflow, std::memory_order_relaxed);
  // A call that read the old form finishes before a setter can rely on the
  // new one (not from inside an observer call: it would wait for itself).
  if (reporting_registry == this) return;
  observer_gate_.Synchronize();
  shared_observer_gate_.Synchronize();
  // Taking the lock and releasing it at once is the wait itself: calls in the locked form hold it
  // for as long as they run.
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
}

void WebrtcStatistics::SetEventObserver(StatsEventObserver* observer) {
  // Published before waiting, so calls that start later use the new observer. Once the waits are
  // over, the caller may destroy the old one.
  observer_.store(observer, std::memory_order_seq_cst);
  if (reporting_registry == this) {
    // An observer clearing or replacing itself from inside its call: waiting
    // for the calls in progress would wait for this one. The recursive lock
    // of the "off" form is this thread's already; with the optimisation on,
    // calls on other threads may still finish with the old observer.
    return;
  }
  // Wait for every call in progress, under either form.
  observer_gate_.Synchronize();
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
}

void WebrtcStatistics::ReportEvent(const StatsItem& item) {
  // Saved and restored so that calls nest: if the observer reports to a second registry, the mark
  // names the first one again when that call returns.
  const WebrtcStatistics* outer = reporting_registry;
  reporting_registry = this;
  if (lock_optimisation()) {
    // The pointer must be loaded after Enter. Loaded earlier, it could be the old observer while a
    // setter, seeing no call counted, had already returned.
    const int token = observer_gate_.Enter();
    if (StatsEventObserver* observer = observer_.load(std::memory_order_seq_cst)) observer->OnMvxEvent(item);
    observer_gate_.Leave(token);
  } else {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    if (StatsEventObserver* observer = observer_.load(std::memory_order_seq_cst)) observer->OnMvxEvent(item);
  }
  reporting_registry = outer;
}

void WebrtcStatistics::SetSharedObserver(std::shared_ptr<SharedObserver> observer) {
  // Declared outside the block so that the last reference is dropped after the owner lock is
  // released; an observer's destructor then does not run under it.
  std::shared_ptr<SharedObserver> old;
  {
    std::lock_guard<std::mutex> owner(shared_owner_lock_);
    shared_observer_.store(observer.get(), std::memory_order_seq_cst);
    old = std::move(shared_owner_);
    // Set before the move on the next line, which leaves the parameter empty.
    shared_owner_weak_ = observer;
    shared_owner_ = std::move(observer);
    if (notifying_registry == this) {
      // From inside a call of the observer: waiting would wait for that
      // call. The old observer is kept until a later setter, outside any
      // call, has waited for every call that may still use it.
      if (old) retired_.push_back(std::move(old));
      return;
    }
  }
  shared_observer_gate_.Synchronize();
  std::vector<std::shared_ptr<SharedObserver>> retired;
  {
    // The registry lock comes first because an observer that calls this setter in the locked form
    // already holds it when it takes the owner lock. The opposite order here could deadlock with
    // that thread.
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    std::lock_guard<std::mutex> owner(shared_owner_lock_);
    retired.swap(retired_);
  }
  // `old` and the retired observers are released here, after their last call.
}

// The caller shares ownership, so the observer it gets stays alive even if it is replaced
// meanwhile. The result is empty when none is set.
std::shared_ptr<WebrtcStatistics::SharedObserver> WebrtcStatistics::GetSharedObserver() {
  std::lock_guard<std::mutex> owner(shared_owner_lock_);
  return lock_optimisation() ? shared_owner_ : shared_owner_weak_.lock();
}

// Works like ReportEvent but with the shared observer's own gate and mark. The raw pointer is
// enough during the call, since the setter keeps the old owner until the calls have finished.
// Without an observer the call is dropped.
template <class Call>
void WebrtcStatistics::CallSharedObserver(Call&& call) {
  const WebrtcStatistics* outer = notifying_registry;
  notifying_registry = this;
  if (lock_optimisation()) {
    const int token = shared_observer_gate_.Enter();
    if (SharedObserver* observer = shared_observer_.load(std::memory_order_seq_cst)) call(*observer);
    shared_observer_gate_.Leave(token);
  } else {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    if (SharedObserver* observer = shared_observer_.load(std::memory_order_seq_cst)) call(*observer);
  }
  notifying_registry = outer;
}

void WebrtcStatistics::NotifyMediaCaptured(int32_t kind) {
  CallSharedObserver([kind](SharedObserver& o) { o.MarkMediaTime(kind); });
}

void WebrtcStatistics::NotifyPacketReceived(uint32_t ssrc, uint8_t value) {
  CallSharedObserver([ssrc, value](SharedObserver& o) { o.OnReceivePayloadType(ssrc, value); });
}

void WebrtcStatistics::CollectStats(StatsEventList* out, const std::string& module, const std::string& id) {
  Walk(module, kAll, id, false, [out](StatsSource& s) { s.CollectStats(out); });
}

void WebrtcStatistics::TickSources(const std::string& module, const std::string& id) {
  Walk(module, kQuery, id, false, [](StatsSource& s) { s.Tick(); });
}

void WebrtcStatistics::StartSources(const std::string& module, const std::string& id) {
  Walk(module, kReport, id, false, [](StatsSource& s) { s.Report(); });
}

void WebrtcStatistics::NotifySources(const std::string& module, const std::string& id) {
  Walk(module, kAll, id, false, [](StatsSource& s) { s.NotifyObserver(); });
}

void WebrtcStatistics::UpdateSourceState(const std::string& id, const std::string& state) {
  // The two modules are walked one after the other, each under its own slot lock, so the change is
  // not a single step for an onlooker.
  for (const char* module : {"video_quality", "video_recv_stream"}) {
    Walk(module, kAll, id, false, [&state](StatsSource& s) { s.SetStatus(state); });
  }
}

void WebrtcStatistics::UpdateModuleSources(const std::string& module, const std::string& id, StatsAttr* attr) {
  if (!attr) return;
  // An empty key selects every id in the module, otherwise the id must match. The key is read once
  // before the walk, so a hook that fills it in does not change the selection.
  Walk(module, kInfo, id, attr->key.empty(), [attr](StatsSource& s) { s.QueryInfo(attr); });
}

void WebrtcStatistics::QueryVolume(const std::string& module, const std::string& id, StatsAttr* attr) {
  if (!attr) return;
  Walk(module, kLevel, id, attr->key.empty(), [attr](StatsSource& s) { s.QueryAudioLevel(attr); });
}

void WebrtcStatistics::SetSourcesValue(StatsAttr* record, const std::string& module, const std::string& id) {
  if (!record) return;
  // Matches by id only; an empty key has no special meaning here.
  Walk(module, kQuery, id, false, [record](StatsSource& s) { s.QueryAttr(record); });
}

void WebrtcStatistics::CountDroppedFrame(int32_t kind) {
  // The kind is used as an array index, so values other than 0 and 1 are ignored.
  if (kind != 0 && kind != 1) return;
  std::lock_guard<std::mutex> lock(exchange_lock_);
  ++dropped_[kind];
}

void WebrtcStatistics::SetResolutionNote(int32_t value, const std::string& text, bool flag) {
  std::lock_guard<std::mutex> lock(exchange_lock_);
  resolution_note_ = ResolutionNote{value, text, flag};
}

WebrtcStatistics::ResolutionNote WebrtcStatistics::GetResolutionNote() {
  std::lock_guard<std::mutex> lock(exchange_lock_);
  // Returns a copy made under the lock. Reading does not clear the note, unlike the Take methods.
  return resolution_note_;
}

uint32_t WebrtcStatistics::TakeDroppedFrames(int32_t kind) {
  if (kind != 0 && kind != 1) return 0;
  std::lock_guard<std::mutex> lock(exchange_lock_);
  // Read and cleared under one lock, so a drop counted at the same moment lands in this result or
  // the next, not in both or neither.
  const uint32_t count = dropped_[kind];
  dropped_[kind] = 0;
  return count;
}

void WebrtcStatistics::AddVideoProcessTime(int32_t ms) {
  std::lock_guard<std::mutex> lock(exchange_lock_);
  processing_.Add(ms);
}

int32_t WebrtcStatistics::TakeProcessingTime() {
  std::lock_guard<std::mutex> lock(exchange_lock_);
  // The average must be read before the reset discards its samples; the next call covers only what
  // is added from here on.
  const int64_t average = processing_.Average();
  processing_.Reset();
  return static_cast<int32_t>(average);
}

void WebrtcStatistics::AddVideoProcessTaskTime(const std::string& task_name, int32_t ms) {
  // Zero and negative times are left out here, whereas AddVideoProcessTime passes on whatever it
  // is given.
  if (ms <= 0 || task_name.empty()) return;
  std::lock_guard<std::mutex> lock(exchange_lock_);
  stages_[task_name].Add(ms);
}

// Gives one "name:average;" piece per stage, so a stage named a with average 4 yields "a:4;".
// Without samples the text is empty.
std::string WebrtcStatistics::TakeStageProcessingTimes() {
  std::lock_guard<std::mutex> lock(exchange_lock_);
  std::string text;
  for (const auto& [name, samples] : stages_) {
    text += name;
    text += ':';
    text += std::to_string(samples.Average());
    text += ';';
  }
  // Removes the names too, so a stage that gets no new sample is missing from the next text rather
  // than shown as 0.
  stages_.clear();
  return text;
}

void WebrtcStatistics::SetRtt(int32_t kind, int32_t ms) {
  // Only kind 0 is kept; other kinds are dropped here and read back as 0. A single atomic value
  // needs no lock, and relaxed order is enough because no other data depends on it.
  if (kind == 0) rtt_.store(ms, std::memory_order_relaxed);
}

int32_t WebrtcStatistics::GetRtt(int32_t kind) const {
  return kind == 0 ? rtt_.load(std::memory_order_relaxed) : 0;
}

}  // namespace vela::media
