// Our processing module against the release's, in one program with the same
// settings on the same signals: the noise suppressor at each level in
// white, pink and babble noise, AEC3's echo removal in three rooms at three
// delays, the digital gain control at three speech levels, and the engine's
// steady microphone tone through the settings the engine applies. Each row
// prints both modules' figures and checks their difference.
//
// The speech and noises come from the media_aec4_signals fixture (espeak-ng,
// sox -R); rooms, the loudspeaker and the microphone's volume are made here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/apm_test_support.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/audio_processing/echo_canceller3_ap3_factory.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "testing/audio_files/speech_signals.h"

#ifndef VELA_AEC4_SIGNALS_DIR
#error "VELA_AEC4_SIGNALS_DIR names the folder the signal fixture writes"
#endif

namespace vela::media::apm {
namespace {

using vela::testing::Energy;
using vela::testing::Signal;
using Config = webrtc::AudioProcessing::Config;

constexpr int kRate = 16000;
constexpr size_t kFrame = kRate / 100;
constexpr size_t kSeconds = 12;  // of each signal
constexpr size_t kSettled = 2 * kRate;  // figures from 2 s on

Signal Fixture(const std::string& name) {
  Signal s = vela::testing::ReadWavSignal(std::string(VELA_AEC4_SIGNALS_DIR) + "/" + name);
  s.resize(std::min(s.size(), kSeconds * kRate));
  return s;
}

// A microphone whose volume the module's analog gain control moves (a
// source volume scales the samples, as PulseAudio's does), or a fixed one.
struct Microphone {
  bool follows_recommendation = false;
  int level = 255;
};

// The capture after `apm`, 10 ms at a time through the 16-bit entries as the
// engine's transport calls them, with the far end (when given) before each
// capture frame; `rate` of both. The microphone's level at the end is left
// in `mic`.
Signal Process(webrtc::AudioProcessing* apm, int rate, const Signal& capture, const Signal* far, Microphone* mic) {
  const size_t n = static_cast<size_t>(rate / 100);
  const webrtc::StreamConfig stream(rate, 1);
  Signal out(capture.size(), 0.0f);
  std::vector<int16_t> frame(n), render(n);
  for (size_t at = 0; at + n <= capture.size(); at += n) {
    if (far) {
      for (size_t i = 0; i < n; ++i)
        render[i] = static_cast<int16_t>(std::clamp(std::round((*far)[at + i]), -32768.0f, 32767.0f));
      EXPECT_EQ(apm->ProcessReverseStream(render.data(), stream, stream, render.data()), 0);
    }
    const float volume = mic->follows_recommendation ? static_cast<float>(mic->level) / 255.0f : 1.0f;
    for (size_t i = 0; i < n; ++i)
      frame[i] = static_cast<int16_t>(std::clamp(std::round(capture[at + i] * volume), -32768.0f, 32767.0f));
    apm->set_stream_analog_level(mic->level);
    apm->set_stream_delay_ms(0);
    EXPECT_EQ(apm->ProcessStream(frame.data(), stream, stream, frame.data()), 0);
    if (mic->follows_recommendation) mic->level = apm->recommended_stream_analog_level();
    for (size_t i = 0; i < n; ++i) out[at + i] = frame[i];
  }
  return out;
}

// Which frames of the clean speech talk (within 25 dB of the loudest) and
// which are pauses (50 dB under it or quieter).
struct Activity {
  std::vector<bool> speech, pause;
};

Activity ActivityOf(const Signal& clean) {
  const size_t frames = clean.size() / kFrame;
  std::vector<double> e(frames);
  double loudest = 0.0;
  for (size_t f = 0; f < frames; ++f) loudest = std::max(loudest, e[f] = Energy(clean, f * kFrame, (f + 1) * kFrame));
  Activity a{std::vector<bool>(frames), std::vector<bool>(frames)};
  for (size_t f = 0; f < frames; ++f) {
    a.speech[f] = e[f] >= loudest * std::pow(10.0, -2.5);
    a.pause[f] = e[f] <= loudest * 1e-5;
  }
  return a;
}

// Energy of `s` over the settled frames `which` marks.
double EnergyOver(const Signal& s, const std::vector<bool>& which) {
  double e = 0.0;
  for (size_t f = kSettled / kFrame; f < which.size(); ++f)
    if (which[f]) e += Energy(s, f * kFrame, (f + 1) * kFrame);
  return e;
}

double Db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-12)); }

// Both modules, each set up through its own GetConfig and ApplyConfig (the
// engine's read-modify-write) with the same change.
struct Modules {
  rtc::scoped_refptr<webrtc::AudioProcessing> ours, release;
};

// `release_target`: our gain manager sets the digital stage's target as the
// release's does (2 dB) rather than from "agcConfig" (6 dB by default).
Modules Make(const std::function<void(Config&)>& settings, bool echo_factory, bool release_target = true) {
  // The release's AEC3 through our factory, as the engine's echo module has it.
  auto mvx = testing::TestConfig(release_target ? R"({"qrvAecConfigV2":{"ver":3},"agcConfig":{"enable":false}})"
                                                : R"({"qrvAecConfigV2":{"ver":3}})");
  AudioProcessingModuleBuilder builder;
  builder.SetMvxConfig(mvx);
  if (echo_factory)
    builder.SetEchoControlFactory(std::make_unique<EchoCanceller3Ap3Factory>(webrtc::EchoCanceller3Config(), mvx));
  Modules m{builder.Create(), webrtc::AudioProcessingBuilder().Create()};
  for (webrtc::AudioProcessing* apm : {m.ours.get(), m.release.get()}) {
    Config config = apm->GetConfig();
    settings(config);
    apm->ApplyConfig(config);
  }
  return m;
}

// Everything off but what a row switches on.
void Plain(Config& c) {
  c.echo_canceller.enabled = false;
  c.gain_controller1.enabled = false;
  c.noise_suppression.enabled = false;
  c.high_pass_filter.enabled = false;
}

Signal Scaled(const Signal& s, double gain) {
  Signal out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i] * gain);
  return out;
}

// The settled energy's root mean square at 16-bit scale.
double Rms(const Signal& s, size_t from) { return std::sqrt(Energy(s, from, s.size()) / (s.size() - from)); }

TEST(ProcessingQualityAgainstRelease, EveryRowWithinItsMargin) {
  const Signal speech = Fixture("far_16000.wav");
  ASSERT_EQ(speech.size(), kSeconds * kRate) << "the far talker must last " << kSeconds << " s";
  const Activity activity = ActivityOf(speech);
  const double speech_power = EnergyOver(speech, activity.speech);

  // Noise suppression: attenuation of the noise in the pauses, and the
  // level change of the talk, within 1 dB and 0.5 dB of the release's. The
  // release's module runs its high-pass filter whenever NS is on (ours, as
  // the record says, only when it is switched on; the engine always does):
  // the rows switch it on in both.
  for (const char* noise_name : {"white", "pink", "babble"}) {
    const Signal noise = Fixture(std::string(noise_name) + "_16000.wav");
    ASSERT_EQ(noise.size(), speech.size()) << noise_name;
    const double noise_power = EnergyOver(noise, activity.speech);
    for (int snr : {0, 10, 20}) {
      const Signal noisy =
          vela::testing::Sum(speech, Scaled(noise, std::sqrt(speech_power / noise_power) * std::pow(10.0, -snr / 20.0)));
      for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE(::testing::Message() << noise_name << " noise, " << snr << " dB SNR, NS level " << level);
        Modules m = Make(
            [level](Config& c) {
              Plain(c);
              c.high_pass_filter.enabled = true;
              c.noise_suppression.enabled = true;
              c.noise_suppression.level = static_cast<Config::NoiseSuppression::Level>(level);
            },
            false);
        double attenuation[2], speech_change[2];
        int k = 0;
        for (webrtc::AudioProcessing* apm : {m.ours.get(), m.release.get()}) {
          Microphone mic;
          const Signal out = Process(apm, kRate, noisy, nullptr, &mic);
          attenuation[k] = Db(EnergyOver(noisy, activity.pause) / EnergyOver(out, activity.pause));
          speech_change[k] = Db(EnergyOver(out, activity.speech) / EnergyOver(noisy, activity.speech));
          ++k;
        }
        std::printf("NS %-6s %2d dB  level %d: noise in pauses -%5.2f dB (release -%5.2f), talk %+5.2f dB (%+5.2f)\n",
                    noise_name, snr, level, attenuation[0], attenuation[1], speech_change[0], speech_change[1]);
        EXPECT_NEAR(attenuation[0], attenuation[1], 1.0);
        EXPECT_NEAR(speech_change[0], speech_change[1], 0.5);
      }
    }
  }

  // Echo removal after 2 s with AEC3 in both: the far talker played
  // through a soft-clipping loudspeaker into each room, noise at -50 dBFS.
  // The high-pass filter on, as the release enforces it with echo control.
  const Signal near_noise = vela::testing::NearNoise(speech.size(), 11);
  const Signal played = vela::testing::Loudspeaker(speech);
  for (int t60 : {100, 200, 400}) {
    for (int delay : {0, 80, 250}) {
      SCOPED_TRACE(::testing::Message() << "T60 " << t60 << " ms, echo " << delay << " ms late");
      const Signal echo = vela::testing::Convolve(played, vela::testing::Room(kRate, t60, delay, 40u + t60 + delay));
      const Signal capture = vela::testing::Sum(echo, near_noise);
      Modules m = Make(
          [](Config& c) {
            Plain(c);
            c.high_pass_filter.enabled = true;
            c.echo_canceller.enabled = true;
          },
          true);
      double erle[2];
      int k = 0;
      for (webrtc::AudioProcessing* apm : {m.ours.get(), m.release.get()}) {
        Microphone mic;
        const Signal out = Process(apm, kRate, capture, &speech, &mic);
        erle[k++] = vela::testing::RatioDb(Energy(capture, kSettled, capture.size()), Energy(out, kSettled, out.size()));
      }
      std::printf("AEC3 T60 %3d ms  delay %3d ms: echo removed %5.2f dB (release %5.2f dB)\n", t60, delay, erle[0],
                  erle[1]);
      EXPECT_NEAR(erle[0], erle[1], 1.0);
    }
  }

  // The digital gain control (adaptive digital, no analog manager): the
  // talk's level change at -40, -30 and -20 dBFS within 0.5 dB.
  const double speech_rms = std::sqrt(speech_power / std::count(activity.speech.begin() + kSettled / kFrame,
                                                                activity.speech.end(), true) /
                                      kFrame);
  for (int dbfs : {-40, -30, -20}) {
    SCOPED_TRACE(::testing::Message() << "talk at " << dbfs << " dBFS");
    const Signal talk = Scaled(speech, 32768.0 * std::pow(10.0, dbfs / 20.0) / speech_rms);
    Modules m = Make(
        [](Config& c) {
          Plain(c);
          c.gain_controller1.enabled = true;
          c.gain_controller1.mode = Config::GainController1::kAdaptiveDigital;
          c.gain_controller1.analog_gain_controller.enabled = false;
        },
        false);
    double change[2];
    int k = 0;
    for (webrtc::AudioProcessing* apm : {m.ours.get(), m.release.get()}) {
      Microphone mic;
      const Signal out = Process(apm, kRate, talk, nullptr, &mic);
      change[k++] = Db(EnergyOver(out, activity.speech) / EnergyOver(talk, activity.speech));
    }
    std::printf("AGC1 digital, talk at %d dBFS: %+5.2f dB (release %+5.2f dB)\n", dbfs, change[0], change[1]);
    EXPECT_NEAR(change[0], change[1], 0.5);
  }

  // The engine's microphone tone (657 Hz, half of full scale, PulseAudio's
  // sine) at 48 kHz through what the engine sets: the audio control's
  // capture level adjustment, then the voice engine's options (echo
  // control, the adaptive analog gain control, NS high, the high-pass
  // filter), each through the module's GetConfig; and the same with NS
  // switched off. The microphone follows the recommended volume. With the
  // release's target the level of the last 4 s is within 1 dB and the
  // volume the same; with "agcConfig"'s (the engine's default) the volume
  // is the same and our tone no louder.
  Signal tone(8 * 48000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.5 * 32767.0 * std::sin(2.0 * M_PI * 657.0 * static_cast<double>(i) / 48000.0));
  const Signal silence(tone.size(), 0.0f);
  for (bool release_target : {true, false}) {
    for (bool ns : {true, false}) {
      const std::string name = std::string(ns ? "engine defaults" : "NS off") +
                               (release_target ? "" : ", \"agcConfig\" target");
      SCOPED_TRACE(name);
      Modules m = Make(
          [ns](Config& c) {
            c.capture_level_adjustment.enabled = true;
            testing::ApplyVoiceEngineOptions(c);
            c.noise_suppression.enabled = ns;
          },
          true, release_target);
      double level[2];
      int volume[2];
      int k = 0;
      for (webrtc::AudioProcessing* apm : {m.ours.get(), m.release.get()}) {
        Microphone mic{.follows_recommendation = true};
        const Signal out = Process(apm, 48000, tone, &silence, &mic);
        level[k] = 20.0 * std::log10(Rms(out, 4 * 48000) / 32768.0);
        volume[k++] = mic.level;
      }
      std::printf("Tone 657 Hz at -9 dBFS, %s: %6.2f dBFS, volume %d (release %6.2f dBFS, volume %d)\n",
                  name.c_str(), level[0], volume[0], level[1], volume[1]);
      if (release_target) {
        EXPECT_NEAR(level[0], level[1], 1.0);
      } else {
        EXPECT_LE(level[0], level[1] + 0.1);
      }
      EXPECT_EQ(volume[0], volume[1]);
    }
  }
}

// How late a tone burst's onset comes out of the capture processing the
// engine sets up (the latency bench's bursts: 1 kHz at half of full scale,
// 200 ms every 800 ms, burst k (k * 1237) % 960 samples into its period, at
// 48 kHz; the onset where a sample first reaches 0.1 of full scale), ours
// against the release's. Between the bursts digital silence, and a
// microphone's noise floor (-60 dBFS). The noise suppressor skips the
// analysis of all-zero frames, so over digital silence it analyses the
// tone alone, takes it for noise, and lets each onset through up to 20 ms
// later, more the longer the call; over a floor the onset comes at the processing's
// own delay, the same for every burst. Ours no later than the release's.
TEST(ProcessingQualityAgainstRelease, BurstOnsetsComeNoLaterThanThroughTheRelease) {
  constexpr int kR = 48000;
  constexpr size_t kPeriod = kR * 800 / 1000, kBurst = kR * 200 / 1000;
  constexpr int kBursts = 40, kFrom = 10;
  struct Row {
    const char* name;
    double floor_dbfs;  // none when 0
  };
  for (const Row& row : {Row{"digital silence", 0}, Row{"noise floor -60 dBFS", -60}}) {
    SCOPED_TRACE(row.name);
    Signal in(kPeriod * kBursts, 0.0f);
    if (row.floor_dbfs != 0) {
      std::mt19937 random(3);
      std::normal_distribution<float> noise(0.0f, static_cast<float>(32767 * std::pow(10.0, row.floor_dbfs / 20)));
      for (float& x : in) x = std::round(noise(random));
    }
    std::vector<size_t> starts;
    for (int k = 0; k < kBursts; ++k) {
      const size_t at = static_cast<size_t>(k) * kPeriod + static_cast<size_t>((k * 1237) % 960);
      starts.push_back(at);
      for (size_t i = 0; i < kBurst; ++i)
        in[at + i] += static_cast<float>(0.5 * 32767 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kR));
    }
    const Signal silence(in.size(), 0.0f);
    Modules m = Make(
        [](Config& c) {
          c.capture_level_adjustment.enabled = true;
          testing::ApplyVoiceEngineOptions(c);
        },
        true);
    struct Onsets {
      double median, p95, least, most;
    } got[2];
    int k = 0;
    for (webrtc::AudioProcessing* apm : {m.ours.get(), m.release.get()}) {
      Microphone mic{.follows_recommendation = true};
      const Signal out = Process(apm, kR, in, &silence, &mic);
      std::vector<double> ms;
      for (int b = kFrom; b < kBursts; ++b) {
        size_t i = starts[b];
        while (i < starts[b] + kBurst && std::abs(out[i]) < 0.1 * 32768) ++i;
        ms.push_back(static_cast<double>(i - starts[b]) * 1000.0 / kR);
      }
      std::sort(ms.begin(), ms.end());
      got[k++] = {ms[ms.size() / 2], ms[(ms.size() * 95 + 99) / 100 - 1], ms.front(), ms.back()};
    }
    std::printf("Burst onsets over %s: ours %.2f / %.2f ms (median / p95; %.2f-%.2f), release %.2f / %.2f ms "
                "(%.2f-%.2f)\n",
                row.name, got[0].median, got[0].p95, got[0].least, got[0].most, got[1].median, got[1].p95,
                got[1].least, got[1].most);
    EXPECT_LE(got[0].median, got[1].median + 0.5);
    EXPECT_LE(got[0].p95, got[1].p95 + 0.5);
    if (row.floor_dbfs != 0) {
      EXPECT_LE(got[0].most - got[0].least, 1.0);
    }
  }
}

}  // namespace
}  // namespace vela::media::apm
