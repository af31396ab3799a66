// The jitter buffers of the engine with the deep packet-loss concealment:
// DeepConcealmentNetEqFactory builds the release's NetEqImpl, with
// AudioDeepExpandFactory as its expand factory when "dplcConfigV3" "enable"
// is on at creation (the release's expand otherwise), and fills the NetEq
// hooks of patch 0053. Both engine factories put it inside their
// StatsNetEqFactory, so the received-audio statistics stay outermost.
//
// The hooks, with the "dplcConfigV3" flags read at each call: every decoded
// block goes to the expand's UpdateProcess, except a block the merge takes
// next (MergeProcess feeds that one, unless "enMergeOpt" skips it), so the
// library sees each decoded frame once; the merge tries MergeProcess first;
// Muted is the expand's own. An expand that is not ours is left alone.
//
// Music mode: SetAudioNeteqProcessConfig stores the PLC mode for every
// jitter buffer the factory made and makes later. With "enMusicmc" and
// "enable" on, a mode other than 0 and 3 degrades the deep expand (and each
// one made after a rate change); the degrade runs on NetEq's thread at its
// next GetAudio or expand creation, never under another thread's call.
//
// RED: each jitter buffer holds its audio for the copies the recent losses
// need (red_playout_hold.h); its minimum delay is the larger of the one it
// is given (SetMinimumDelay) and four thirds of that hold, since time
// stretching lets the delay settle as low as three quarters of the target.
//
// Delay: under the release's stable playout delay (the engine's trials)
// each jitter buffer keeps the release's decisions and accelerates as well
// from 10 ms over the larger of its target and the last 2 s's latest
// arrival (the release's from 20 ms, which leaves a clean stream anywhere
// from 15 to 40 ms at a 20 ms target), never less than 15 ms over the low
// limit, the most one accelerate takes out.
//
// Threads: CreateNetEq on the engine's worker thread; the hooks on each
// NetEq's own thread under its lock; SetAudioNeteqProcessConfig from any.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/neteq/neteq_factory.h"
#include "media_engine/api/mvx_config.h"

namespace vela::media {

// The receive side's concealment settings as the audio state hands them to
// each receiving stream.
struct NeteqProcessConfig {
  int plc_mode = 0;
  bool dump = false;
  std::string dump_path;
};

class DeepConcealmentNetEqFactory : public webrtc::NetEqFactory {
 public:
  // `config` empty: the process's configuration. Fills the hooks.
  explicit DeepConcealmentNetEqFactory(std::shared_ptr<MvxConfig> config = nullptr);
  ~DeepConcealmentNetEqFactory() override;
  std::unique_ptr<webrtc::NetEq> CreateNetEq(const webrtc::NetEq::Config& config,
                                             const ::rtc::scoped_refptr<webrtc::AudioDecoderFactory>& decoder_factory,
                                             webrtc::Clock* clock) const override;

  // For every jitter buffer made by this factory, now and later.
  void SetAudioNeteqProcessConfig(const NeteqProcessConfig& config);

  // The PLC mode shared by the factory and each of its jitter buffers.
  class Registry;

 private:
  friend class NeteqProcessSettings;
  const std::shared_ptr<MvxConfig> config_;
  const std::shared_ptr<Registry> registry_;
};

// The audio state's receive-side settings as an engine factory keeps them:
// a copy of the last record set (plc mode 0, no dump and an empty path
// before the first), handed on to every jitter buffer of the NetEq factory
// it was made from, those made before and after. Outlives that factory
// safely. Any thread.
class NeteqProcessSettings {
 public:
  explicit NeteqProcessSettings(const DeepConcealmentNetEqFactory& factory);
  void Set(const NeteqProcessConfig& config);
  NeteqProcessConfig Get() const;

 private:
  const std::shared_ptr<DeepConcealmentNetEqFactory::Registry> registry_;
  mutable std::mutex mutex_;
  NeteqProcessConfig config_;
};

// Idempotent; any thread.
void InstallDeepConcealmentHooks();

}  // namespace vela::media
