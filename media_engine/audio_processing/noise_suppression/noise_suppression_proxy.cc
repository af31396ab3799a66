/*
 * Puts one noise suppressor behind a stable object and swaps the one inside whenever the format,
 * the enhanced wish or the forced-DSP flag calls for it. Setters store their value first and
 * forward it if a suppressor exists; the two-argument Initialize is the single place that chooses,
 * and the other Initialize, SetEnhanced and ForceDsp all end in it. It walks the candidates
 * through TryCandidate and then replays the stored level and enabled flag with ApplySettings.
 * Until the first choice is made, the calls do nothing or answer with fixed defaults. The makers
 * of neural suppressors sit in a process-wide slot with its own mutex, apart from the module's
 * lock.
 */
#include "media_engine/audio_processing/noise_suppression/noise_suppression_proxy.h"

#include <algorithm>
#include <utility>

#include "media_engine/audio_processing/noise_suppression/noise_suppression_dsp.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {

namespace {

// This one switch does two jobs: it brings in the proxy and makes it try the library first. "tcnn"
// does only the second, so with "proxy" false and the switch off, "tcnn" true still yields
// NoiseSuppressionImpl.
constexpr char kLibrarySwitch[] = "enable_qrv_noise_suppression";

// Function-local statics are built on first use, so makers can be installed even from another
// file's static initialiser.
std::mutex& MakersMutex() {
  static std::mutex mutex;
  return mutex;
}

NeuralSuppressorMakers& Makers() {
  static NeuralSuppressorMakers makers;
  return makers;
}

}  // namespace

// CreateNoiseSuppression tests the same condition; change both together.
bool NoiseSuppressionProxy::RunsUnder(const MvxConfig& config) {
  return config.GetNsProxyConfig().proxy || config.GetSwitchValue(kLibrarySwitch, false);
}

bool NoiseSuppressionProxy::WantsLibrary(const MvxConfig& config) {
  return config.GetNsProxyConfig().tcnn || config.GetSwitchValue(kLibrarySwitch, false);
}

// kDsp2 and kNone fall to the default too, so the log line alone does not tell the two
// signal-processing classes apart; choice() does.
const char* NoiseSuppressionProxy::NameOf(Choice choice) {
  switch (choice) {
    case Choice::kLibrary:
      return "qrv:tcnn";
    case Choice::kNnMask:
      return "oryx";
    default:
      return "dsp";
  }
}

void InstallNeuralSuppressorMakers(NeuralSuppressorMakers makers) {
  std::lock_guard<std::mutex> guard(MakersMutex());
  Makers() = std::move(makers);
}

// Returns a copy made under the mutex. A proxy keeps its own copy, so a later install does not
// change the makers of proxies that already exist.
NeuralSuppressorMakers InstalledNeuralSuppressorMakers() {
  std::lock_guard<std::mutex> guard(MakersMutex());
  return Makers();
}

NoiseSuppressionProxy::NoiseSuppressionProxy(std::recursive_mutex* lock, std::shared_ptr<MvxConfig> config,
                                             NeuralSuppressorMakers makers)
    : lock_(lock), config_(std::move(config)), makers_(std::move(makers)) {
  RTC_LOG(LS_INFO) << "ctor";
}

NoiseSuppressionProxy::~NoiseSuppressionProxy() {
  // The lock belongs to the caller and must outlive the proxy, since it is still released after
  // this body ends.
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Cleared before the suppressor goes, so nothing reaches it meanwhile.
  std::unique_ptr<webrtc::NoiseSuppression> inner = std::move(inner_);
  inner.reset();
  RTC_LOG(LS_INFO) << "dtor";
}

// Needs the lock held and a non-null candidate. On failure the candidate stays in inner_ and
// choice_ names it, so the caller must go on to another choice.
bool NoiseSuppressionProxy::TryCandidate(std::unique_ptr<webrtc::NoiseSuppression> candidate, Choice choice) {
  // The previous suppressor goes first: a failed neural one is deleted here
  // when the next choice replaces it.
  inner_.reset();
  inner_ = std::move(candidate);
  choice_ = choice;
  // The four-argument form is used even after a two-argument Initialize, so dump settings stored
  // earlier reach each new suppressor.
  return inner_->Initialize(num_channels_, sample_rate_hz_, dump_enabled_, dump_folder_.c_str()) == 0;
}

void NoiseSuppressionProxy::ApplySettings() {
  inner_->set_level(static_cast<Level>(level_));
  inner_->Enable(enabled_);
}

int NoiseSuppressionProxy::Initialize(size_t num_channels, int sample_rate_hz) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Stored before any candidate is tried, because TryCandidate reads the format from the members,
  // as do later re-selections.
  num_channels_ = num_channels;
  sample_rate_hz_ = sample_rate_hz;
  const std::shared_ptr<MvxConfig> config = GetMvxConfig(config_);
  if (enhanced_ && !force_dsp_) {
    const bool library_wanted = WantsLibrary(*config);
    struct Neural {
      bool wanted;
      const NoiseSuppressorMaker& maker;
      Choice choice;
    };
    // The order of this list is the order of preference. With "tcnn" on, a library returning -1
    // and an NN mask returning 0, the first pass leaves the library in inner_, the second deletes
    // it, keeps the mask and logs "oryx".
    for (const Neural& neural : {Neural{library_wanted, makers_.library, Choice::kLibrary},
                                 Neural{true, makers_.nn_mask, Choice::kNnMask}}) {
      if (!neural.wanted) continue;
      std::unique_ptr<webrtc::NoiseSuppression> candidate;
      if (neural.maker) candidate = neural.maker(lock_, config_);
      if (!candidate) {
        RTC_LOG(LS_WARNING) << NameOf(neural.choice) << " noise suppressor is not built in";
        continue;
      }
      if (TryCandidate(std::move(candidate), neural.choice)) {
        ApplySettings();
        RTC_LOG(LS_INFO) << NameOf(neural.choice);
        return 0;
      }
    }
  }
  std::unique_ptr<webrtc::NoiseSuppression> dsp;
  Choice choice = Choice::kDsp;
  if (config->GetNsDspConfig().dspv2) {
    dsp = std::make_unique<NoiseSuppressionDspImpl2>(lock_);
    choice = Choice::kDsp2;
  } else {
    dsp = std::make_unique<NoiseSuppressionDspImpl>(lock_);
  }
  // The signal-processing suppressors always initialise.
  TryCandidate(std::move(dsp), choice);
  ApplySettings();
  RTC_LOG(LS_INFO) << NameOf(choice);
  return 0;
}

int NoiseSuppressionProxy::Initialize(size_t num_channels, int sample_rate_hz, bool dump_enabled,
                                      const char* dump_folder) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  dump_enabled_ = dump_enabled;
  // Building a std::string from a null pointer is undefined, so null becomes an empty folder.
  dump_folder_ = dump_folder ? dump_folder : "";
  // Takes the lock a second time on this thread, which works only because the mutex is recursive.
  return Initialize(num_channels, sample_rate_hz);
}

void NoiseSuppressionProxy::AnalyzeCaptureAudio(webrtc::AudioBuffer* audio) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (inner_) inner_->AnalyzeCaptureAudio(audio);
}

void NoiseSuppressionProxy::AnalyzeFullBand(webrtc::AudioBuffer* audio) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (inner_) inner_->AnalyzeFullBand(audio);
}

void NoiseSuppressionProxy::ProcessCaptureAudio(webrtc::AudioBuffer* audio) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Only processing is gated; both analysis calls still run with the gate closed, so the
  // suppressor goes on seeing the capture signal.
  if (process_gate_ && inner_) inner_->ProcessCaptureAudio(audio);
}

bool NoiseSuppressionProxy::WantsFullBandAnalysis() const {
  // Under the lock: a setter's re-selection on another thread may delete
  // the suppressor while it answers.
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return inner_ && inner_->WantsFullBandAnalysis();
}

int NoiseSuppressionProxy::Enable(bool enable) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // An unchanged value is not forwarded. A change made before the first Initialize is only stored,
  // and ApplySettings delivers it later.
  if (enable == enabled_) return 0;
  enabled_ = enable;
  return inner_ ? inner_->Enable(enable) : 0;
}

bool NoiseSuppressionProxy::is_enabled() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return enabled_;
}

int NoiseSuppressionProxy::SetEnhanced(bool enhanced) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (enhanced != enhanced_) {
    enhanced_ = enhanced;
    // Chooses at once, with the last known format, which is 0 channels at 0 Hz before any
    // Initialize. While DSP is forced the outcome is still signal processing, but in a newly built
    // suppressor.
    Initialize(num_channels_, sample_rate_hz_);
  }
  return 0;
}

bool NoiseSuppressionProxy::is_enhanced() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return enhanced_;
}

void NoiseSuppressionProxy::ForceDsp(bool force) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (force != force_dsp_) {
    force_dsp_ = force;
    Initialize(num_channels_, sample_rate_hz_);
  }
}

int NoiseSuppressionProxy::SetBandFlags(bool split_after, bool merge_before) {
  // Under the lock, as WantsFullBandAnalysis.
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return inner_ ? inner_->SetBandFlags(split_after, merge_before) : 0;
}

int NoiseSuppressionProxy::set_level(Level level) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Stored as given, without a range check, unlike set_level_clamped.
  level_ = level;
  return inner_ ? inner_->set_level(level) : 0;
}

int NoiseSuppressionProxy::set_level_clamped(int level) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Clamped here as well as inside, so that level_ holds the value a later suppressor gets: 7 is
  // stored as 3 and -2 as 0.
  level_ = std::clamp(level, static_cast<int>(kLow), static_cast<int>(kVeryHigh));
  return inner_ ? inner_->set_level_clamped(level_) : 0;
}

webrtc::NoiseSuppression::Level NoiseSuppressionProxy::level() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // The answer comes from the suppressor, not from level_; before the first Initialize it is
  // kModerate whatever level has been stored.
  return inner_ ? inner_->level() : kModerate;
}

float NoiseSuppressionProxy::speech_probability() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return inner_ ? inner_->speech_probability() : 1.0f;
}

std::vector<float> NoiseSuppressionProxy::NoiseEstimate() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return inner_ ? inner_->NoiseEstimate() : std::vector<float>();
}

void NoiseSuppressionProxy::SetProcessGate(bool open) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Not forwarded: the gate lives in the proxy, so it survives a replacement of the suppressor.
  process_gate_ = open;
}

NoiseSuppressionProxy::Choice NoiseSuppressionProxy::choice() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return choice_;
}

std::unique_ptr<webrtc::NoiseSuppression> CreateNoiseSuppression(std::recursive_mutex* lock,
                                                                 const std::shared_ptr<MvxConfig>& config,
                                                                 NeuralSuppressorMakers makers) {
  const std::shared_ptr<MvxConfig> read = GetMvxConfig(config);
  if (read->GetNsProxyConfig().proxy || read->GetSwitchValue(kLibrarySwitch, false)) {
    // Passes on `config` as received rather than `read`, so the proxy looks the configuration up
    // again at each Initialize. Whether there is a proxy at all is settled here, once.
    return std::make_unique<NoiseSuppressionProxy>(lock, config, std::move(makers));
  }
  return std::make_unique<NoiseSuppressionImpl>(lock, config);
}

}  // namespace vela::media::apm
