// FactoryStatsSources: the statistics sources of one dependency factory's
// device-wide objects, the audio device buffer ("audio_device_buffer"), the
// network manager ("network") and the device control's device switches
// ("connection"), all under "shared". The factory outlives
// the conference clients that use it while each client has a registry of its
// own, so the client sets its registry here at join and clears it at leave;
// the sources exist (and count) only while a registry is set, and they are
// made anew, counting from zero, for each registry. "audio_device_buffer" is
// registered only while the device records or plays (the device module tells
// its starts and stops; the device controls, which start, stop, hold and
// switch the device itself, tell what the device does after each of those);
// between a stop and the next start it keeps counting, unregistered, and its
// next report carries that period.
//
// NetworkChangeWatch turns the injected network manager's network-list
// changes into "network_change" events of the current network source.
//
// Threads: SetRegistry on any thread (the SDK thread); the block calls on the
// audio device's threads, where they take only this object's short lock
// (never a registry lock) and the source's queue lock; the network calls on
// the network thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/stats/audio_device_buffer_stats_source.h"
#include "media_engine/stats/connection_stats_source.h"
#include "media_engine/stats/network_stats_source.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/network.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

namespace vela::media {

class FactoryStatsSources;
class WebrtcStatistics;

// Tells `sources` (when not null) what `module` runs once the scope ends,
// whichever way it ends: a device control's operation that starts, stops,
// holds or switches the device on the module itself opens one.
class DeviceRunningSync {
 public:
  DeviceRunningSync(FactoryStatsSources* sources, const webrtc::AudioDeviceModule* module)
      : sources_(sources), module_(module) {}
  ~DeviceRunningSync();
  DeviceRunningSync(const DeviceRunningSync&) = delete;
  DeviceRunningSync& operator=(const DeviceRunningSync&) = delete;

 private:
  FactoryStatsSources* const sources_;
  const webrtc::AudioDeviceModule* const module_;
};

// Largest absolute sample of `count` samples (32767 for -32768).
int16_t PeakLevel(const int16_t* samples, size_t count);

class FactoryStatsSources {
 public:
  // `report_optimisation`: the switch "enable_audio_device_callback_report_opt".
  explicit FactoryStatsSources(bool report_optimisation = false);
  ~FactoryStatsSources();
  FactoryStatsSources(const FactoryStatsSources&) = delete;
  FactoryStatsSources& operator=(const FactoryStatsSources&) = delete;

  // Deregisters the sources of the previous registry and makes and registers
  // new ones in `registry`; null (or the same registry again: nothing
  // changes) clears.
  void SetRegistry(const std::shared_ptr<WebrtcStatistics>& registry);
  // Clears when `registry` is the one set (or the one set is gone): a client
  // leaving after another joined on the same factory leaves the other's.
  void ClearRegistry(const std::shared_ptr<WebrtcStatistics>& registry);
  std::shared_ptr<WebrtcStatistics> registry() const;

  // Objects that keep a source of their own per registry (the playout MOS
  // analyser) follow the registry here: a listener is told the current one
  // (null: none) when added and the new one after each change, in order and
  // never two at once, with no lock of this object held but the one
  // ordering the changes (it may (de)register sources; it must not set the
  // registry). Once RemoveRegistryListener returns it is not called again.
  using RegistryListener = std::function<void(const std::shared_ptr<WebrtcStatistics>&)>;
  int AddRegistryListener(RegistryListener listener);
  void RemoveRegistryListener(int id);

  // One 10 ms block, interleaved; the recorded one also notifies the
  // registry's shared observer (kind 0).
  void OnRecordedBlock(const int16_t* samples, size_t samples_per_channel, size_t channels);
  void OnPlayoutBlock(const int16_t* samples, size_t samples_per_channel, size_t channels);

  // The device's recording or playout started (true) or stopped (false).
  // "audio_device_buffer" is registered when the first direction starts and
  // deregistered when the last stops; with the report optimisation each
  // change also marks its direction. The state outlives registries: a
  // registry set while the device runs gets the source registered at once.
  void SetRecordingRunning(bool running);
  void SetPlayoutRunning(bool running);
  // Both directions as `module` runs them now (Recording(), Playing()).
  void SyncWithDevice(const webrtc::AudioDeviceModule& module);

  // "network_change" with `info`; "turn_update" with the local address and
  // the first TURN address known for it.
  void OnNetworksChanged(const std::string& info);
  void OnTurnUpdate(const std::string& local_ip, const std::string& turn_address);

  // The steps of a playout or recording device switch ("begin", the failing
  // step with its code, "end"); any thread.
  void ReportSetPlayoutDevice(const std::string& step, int32_t code);
  void ReportSetRecordingDevice(const std::string& step, int32_t code);

  // The current sources (null without a registry).
  std::shared_ptr<AudioDeviceBufferStatsSource> audio_device_buffer() const;
  std::shared_ptr<NetworkStatsSource> network() const;

 private:
  struct Current {
    std::shared_ptr<WebrtcStatistics> registry;
    std::shared_ptr<AudioDeviceBufferStatsSource> audio;
    std::shared_ptr<NetworkStatsSource> network;
    std::shared_ptr<ConnectionStatsSource> connection;
  };
  Current Take() const;
  void SetRunning(bool recording, bool running);

  const bool report_optimisation_;
  // Orders registry changes and device starts and stops, so that
  // registrations and deregistrations of one source never interleave; held
  // while (de)registering, never by the block calls.
  std::mutex state_mutex_;
  bool recording_ = false;  // under state_mutex_
  bool playing_ = false;    // under state_mutex_
  std::vector<std::pair<int, RegistryListener>> listeners_;  // under state_mutex_
  int next_listener_id_ = 1;                                 // under state_mutex_
  mutable std::mutex mutex_;
  // The registry itself is held weakly: a client gone without leaving does
  // not keep it alive here.
  std::weak_ptr<WebrtcStatistics> registry_;
  std::shared_ptr<AudioDeviceBufferStatsSource> audio_;
  std::shared_ptr<NetworkStatsSource> network_;
  std::shared_ptr<ConnectionStatsSource> connection_;
};

// The text of a network list: per network its name, best address with the
// prefix length and adapter type, ";" after each.
std::string DescribeNetworks(const std::vector<const rtc::Network*>& networks);

// Watches `manager` (the network thread emits its changes) for as long as it
// lives; the manager may go first.
class NetworkChangeWatch : public sigslot::has_slots<> {
 public:
  NetworkChangeWatch(rtc::NetworkManager* manager, std::shared_ptr<FactoryStatsSources> sources);
  ~NetworkChangeWatch() override;

 private:
  void OnNetworksChanged();

  rtc::NetworkManager* const manager_;
  const std::shared_ptr<FactoryStatsSources> sources_;
};

}  // namespace vela::media
