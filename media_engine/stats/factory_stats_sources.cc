/*
 * Ties one set of statistics sources (audio device, network, connection) to whichever registry is
 * current and forwards device blocks, network changes and device-selection results to them.
 * SetRegistry replaces the registry and its sources together; the reporting calls take a snapshot
 * through Take() and do nothing once the registry is gone. The network and connection sources are
 * registered as long as a registry is set, the audio source only while recording or playout runs.
 * Two locks share the work: state_mutex_ puts registry changes, running changes and listener calls
 * in one order, and mutex_ guards the pointers briefly for the reporting threads. Where both are
 * needed, state_mutex_ is taken first.
 */
#include "media_engine/stats/factory_stats_sources.h"

#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/network_constants.h"

namespace vela::media {

int16_t PeakLevel(const int16_t* samples, size_t count) {
  int32_t peak = 0;
  // Widened before abs because -32768 has no positive int16_t: it becomes 32768 here and is capped
  // to 32767 below. An empty block gives 0.
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(int32_t{samples[i]}));
  return static_cast<int16_t>(std::min<int32_t>(peak, INT16_MAX));
}

FactoryStatsSources::FactoryStatsSources(bool report_optimisation) : report_optimisation_(report_optimisation) {}

FactoryStatsSources::~FactoryStatsSources() {
  // Takes the sources out of a registry that may outlive this object; listeners still added are
  // told null.
  SetRegistry(nullptr);
}

// A null registry clears the current one. state_mutex_ is held to the end, so the running flags
// cannot change between the swap and the deregistration.
void FactoryStatsSources::SetRegistry(const std::shared_ptr<WebrtcStatistics>& registry) {
  std::shared_ptr<AudioDeviceBufferStatsSource> old_audio;
  std::shared_ptr<NetworkStatsSource> old_network;
  std::shared_ptr<ConnectionStatsSource> old_connection;
  std::lock_guard<std::mutex> state(state_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares ownership, not addresses, so a new registry allocated where a dead one stood is not
    // mistaken for it. Setting the live registry again keeps its sources and their counts.
    const bool same = registry && !registry_.owner_before(registry) && !registry.owner_before(registry_) &&
                      !registry_.expired();
    if (same) return;
    old_audio = std::move(audio_);
    old_network = std::move(network_);
    old_connection = std::move(connection_);
    registry_ = registry;
    if (registry) {
      audio_ = std::make_shared<AudioDeviceBufferStatsSource>(registry.get(), report_optimisation_);
      network_ = std::make_shared<NetworkStatsSource>(registry.get());
      // The device may already be running when a registry arrives; no later start would register
      // the source then.
      if (recording_ || playing_) audio_->RegisterStatsSource(WebrtcStatistics::kSharedId);
      network_->RegisterStatsSource(WebrtcStatistics::kSharedId);
      connection_ = std::make_shared<ConnectionStatsSource>(registry.get());
      connection_->RegisterStatsSource(WebrtcStatistics::kSharedId);
    }
  }
  // Outside the lock: a deregistration waits for a walk of its module, and
  // the audio threads must not wait behind it for the lock above. A block
  // call still holding an old source finishes on it, unregistered.
  if (old_audio && (recording_ || playing_)) old_audio->DeregisterStatsSource();
  if (old_network) old_network->DeregisterStatsSource();
  if (old_connection) old_connection->DeregisterStatsSource();
  // Listeners run under state_mutex_, which is not recursive: one that adds or removes a listener
  // or sets the registry from here would deadlock. Calling registry() is fine, as it takes only
  // mutex_.
  for (const auto& [id, listener] : listeners_) listener(registry);
}

int FactoryStatsSources::AddRegistryListener(RegistryListener listener) {
  if (!listener) return 0;
  std::lock_guard<std::mutex> state(state_mutex_);
  const int id = next_listener_id_++;
  // Told the current registry at once, possibly null; under the state lock no change can slip in
  // between this call and the listener being stored.
  listener(registry());
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

// Waits for a notification in progress, so after the return the listener is not called again. An
// unknown id is ignored.
void FactoryStatsSources::RemoveRegistryListener(int id) {
  std::lock_guard<std::mutex> state(state_mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void FactoryStatsSources::ClearRegistry(const std::shared_ptr<WebrtcStatistics>& registry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool ours = !registry_.owner_before(registry) && !registry.owner_before(registry_);
    // A client that leaves after another has set its own live registry must not clear that one.
    if (!ours && !registry_.expired()) return;
  }
  SetRegistry(nullptr);
}

void FactoryStatsSources::SetRecordingRunning(bool running) {
  SetRunning(true, running);
}

void FactoryStatsSources::SetPlayoutRunning(bool running) {
  SetRunning(false, running);
}

void FactoryStatsSources::SyncWithDevice(const webrtc::AudioDeviceModule& module) {
  SetRunning(true, module.Recording());
  SetRunning(false, module.Playing());
}

DeviceRunningSync::~DeviceRunningSync() {
  // Runs at scope exit, so the flags follow the module's real state whichever way the scope is
  // left.
  if (sources_ && module_) sources_->SyncWithDevice(*module_);
}

void FactoryStatsSources::SetRunning(bool recording, bool running) {
  std::lock_guard<std::mutex> state(state_mutex_);
  bool& direction = recording ? recording_ : playing_;
  // Repeated reports stop here, which makes SyncWithDevice harmless to call at any time.
  if (direction == running) return;
  const bool was_running = recording_ || playing_;
  // Recorded even without a registry, since SetRegistry reads the flags later.
  direction = running;
  const bool now_running = recording_ || playing_;
  std::shared_ptr<AudioDeviceBufferStatsSource> audio;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!registry_.expired()) audio = audio_;
  }
  if (!audio) return;
  if (report_optimisation_) recording ? audio->MarkRecordingChanged() : audio->MarkPlayoutChanged();
  // Both directions share one source. Recording starts: registered; playout starts: no change;
  // recording stops: still registered; playout stops: deregistered.
  if (!was_running && now_running) {
    audio->RegisterStatsSource(WebrtcStatistics::kSharedId);
  } else if (was_running && !now_running) {
    audio->DeregisterStatsSource();
  }
}

std::shared_ptr<WebrtcStatistics> FactoryStatsSources::registry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registry_.lock();
}

// The copied pointers keep registry and sources alive for the caller's whole call, without holding
// the lock. The three sources are set together, so a non-null registry here means all of them are
// present.
FactoryStatsSources::Current FactoryStatsSources::Take() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!audio_) return {};
  return Current{registry_.lock(), audio_, network_, connection_};
}

void FactoryStatsSources::OnRecordedBlock(const int16_t* samples, size_t samples_per_channel, size_t channels) {
  const Current current = Take();
  if (!current.registry || !samples) return;
  // The peak covers all channels but the count is per channel: a stereo block of 480 scans 960
  // values and reports 480.
  current.audio->OnRecordedData(PeakLevel(samples, samples_per_channel * channels),
                                static_cast<uint32_t>(samples_per_channel));
  current.registry->NotifyMediaCaptured(0);
}

void FactoryStatsSources::OnPlayoutBlock(const int16_t* samples, size_t samples_per_channel, size_t channels) {
  const Current current = Take();
  if (!current.registry || !samples) return;
  current.audio->OnPlayoutData(PeakLevel(samples, samples_per_channel * channels),
                               static_cast<uint32_t>(samples_per_channel));
}

void FactoryStatsSources::OnNetworksChanged(const std::string& info) {
  const Current current = Take();
  if (current.registry) current.network->OnNetworkChange(info);
}

void FactoryStatsSources::OnTurnUpdate(const std::string& local_ip, const std::string& turn_address) {
  const Current current = Take();
  if (current.registry) current.network->OnTurnUpdate(local_ip, turn_address);
}

void FactoryStatsSources::ReportSetPlayoutDevice(const std::string& step, int32_t code) {
  const Current current = Take();
  if (current.registry) current.connection->ReportSetPlayoutDevice(step, code);
}

void FactoryStatsSources::ReportSetRecordingDevice(const std::string& step, int32_t code) {
  const Current current = Take();
  if (current.registry) current.connection->ReportSetRecordingDevice(step, code);
}

std::shared_ptr<AudioDeviceBufferStatsSource> FactoryStatsSources::audio_device_buffer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The source can outlive its registry here, so it is withheld once the registry has expired.
  return registry_.expired() ? nullptr : audio_;
}

std::shared_ptr<NetworkStatsSource> FactoryStatsSources::network() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registry_.expired() ? nullptr : network_;
}

std::string DescribeNetworks(const std::vector<const rtc::Network*>& networks) {
  std::string text;
  for (const rtc::Network* network : networks) {
    if (!network) continue;
    // Name, address/prefix length, adapter type: "lo 127.0.0.1/8 Loopback;".
    text += network->name() + " " + network->GetBestIP().ToString() + "/" +
            std::to_string(network->prefix_length()) + " " + rtc::AdapterTypeToString(network->type()) + ";";
  }
  return text;
}

NetworkChangeWatch::NetworkChangeWatch(rtc::NetworkManager* manager, std::shared_ptr<FactoryStatsSources> sources)
    : manager_(manager), sources_(std::move(sources)) {
  // Connected only when both pointers are set, which is why OnNetworksChanged uses them unchecked.
  if (manager_ && sources_) manager_->SignalNetworksChanged.connect(this, &NetworkChangeWatch::OnNetworksChanged);
}

NetworkChangeWatch::~NetworkChangeWatch() = default;

void NetworkChangeWatch::OnNetworksChanged() {
  sources_->OnNetworksChanged(DescribeNetworks(manager_->GetNetworks()));
}

}  // namespace vela::media
