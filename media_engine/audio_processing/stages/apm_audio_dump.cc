/*
 * Pairs each frame's audio from before and after a processing step in one interleaved int16 buffer
 * per file, then hands whole pairs to that file's WAV writer. The first half of a frame only fills
 * its slots; the second fills the rest and triggers the write, so halves must come in the order 0,
 * 1 for the same frame. Switching dumps on only resets state, and initialisation opens the files.
 * The arrival-order bytes are gathered apart from the WAV files, so they accumulate even while no
 * file is open.
 */
#include "media_engine/audio_processing/stages/apm_audio_dump.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/stages/s16.h"
#include "modules/audio_processing/audio_buffer.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace vela::media::apm {
namespace {

// A starting capacity, not a limit: a longer record makes push_back reallocate while order_mutex_
// is held.
constexpr size_t kOrderReserve = 12000;
constexpr uint8_t kCaptureMark = 0;
constexpr uint8_t kRenderMark = 1;

AudioDumpConfig ReadDumpConfig(const std::shared_ptr<MvxConfig>& config) {
  return GetMvxConfig(config)->GetAudioDumpConfig();
}

}  // namespace

// The entries of files_ are found by position, so their order must match the File enum.
ApmAudioDump::ApmAudioDump(const std::shared_ptr<MvxConfig>& config, int instance)
    : instance_(instance),
      pre_gain_dump_(ReadDumpConfig(config).audio_preg_dump),
      nn_vad_dump_(ReadDumpConfig(config).audio_nnvad_dump),
      files_{{"_mic.wav", "first capture dump time: "},
             {"_lpb.wav", "first render dump time: "},
             {"_pre_gain.wav", "first capture pre gain dump time: "},
             {"_nn_vad.wav", "first capture nn vad dump time: "}} {}

ApmAudioDump::~ApmAudioDump() { CloseWavFiles(); }

std::string ApmAudioDump::MakeName(const char* suffix) const {
  return path_ + "/" + std::to_string(rtc::TimeNanos()) + "_" + std::to_string(instance_) + suffix;
}

void ApmAudioDump::SetAudioDump(bool enable, const char* path) {
  RTC_LOG(LS_INFO) << "lighting: " << enable << ", path: " << (path ? path : "") << ".";
  enabled_ = enable;
  if (enable) {
    path_ = path ? path : "";
    {
      // Capture and render append marks under different module locks, so the record needs this one
      // as well.
      std::lock_guard<std::mutex> lock(order_mutex_);
      order_.clear();
      order_.reserve(kOrderReserve);
    }
    for (DumpFile& f : files_) f.first_write = true;
    return;
  }
  CloseWavFiles();
  WriteOrderFile();
}

void ApmAudioDump::OnInitialize(const ApmDumpFormat& format) {
  if (!enabled_) {
    CloseWavFiles();
    return;
  }
  const bool capture_all = format.multi_channel_fix;
  const bool render_all = format.multi_channel_fix && format.render_multi_channel;
  // A frame is a hundredth of a second, 160 samples at 16000 Hz. A negative rate is clamped to 0
  // first, as the cast would otherwise turn it into a huge size.
  const size_t capture_frame = static_cast<size_t>(std::max(format.capture_rate_hz, 0) / 100);
  const size_t render_frame = static_cast<size_t>(std::max(format.render_rate_hz, 0) / 100);
  // Twice the channels makes room for inputs then outputs: 2 capture channels give a 4-channel
  // file.
  Open(files_[kMic], format.capture_rate_hz, capture_all ? 2 * format.capture_channels : 2, capture_frame);
  Open(files_[kLoopback], format.render_rate_hz, render_all ? 2 * format.render_channels : 2, render_frame);
  if (pre_gain_dump_) Open(files_[kPreGain], format.capture_rate_hz, 2, capture_frame);
  if (nn_vad_dump_) Open(files_[kNnVad], format.capture_rate_hz, 2, capture_frame);
}

void ApmAudioDump::Open(DumpFile& f, int rate, size_t channels, size_t frame_length) {
  Close(f);
  f.name = MakeName(f.suffix);
  f.channels = channels;
  // Zeroing keeps slots silent when later frames carry fewer channels than the file has room for.
  f.interleaved.assign(channels * frame_length, 0);
  // Cleared so that a zero afterwards means the writer refused the format without a system error.
  errno = 0;
  if (!f.writer.Open(f.name, rate, channels)) {
    const int error = errno;
    RTC_LOG(LS_ERROR) << "audio dump: cannot open " << f.name << " (" << rate << " Hz, " << channels
                      << " channels): " << (error ? strerror(error) : "unsupported format") << "; this dump stops";
  }
}

void ApmAudioDump::Close(DumpFile& f) { f.writer.Close(); }

void ApmAudioDump::CloseWavFiles() {
  Close(files_[kMic]);
  Close(files_[kLoopback]);
  if (pre_gain_dump_) Close(files_[kPreGain]);
  if (nn_vad_dump_) Close(files_[kNnVad]);
}

void ApmAudioDump::WriteOrderFile() {
  std::vector<uint8_t> order;
  {
    // Only the copy is made under the lock; the disk work below runs without holding up Mark.
    std::lock_guard<std::mutex> lock(order_mutex_);
    if (order_.empty()) return;
    order = order_;  // the record stays until dumps are switched on again
  }
  const std::string name = MakeName(".dat");
  FILE* file = fopen(name.c_str(), "wb");
  bool ok = file != nullptr;
  if (ok) ok = fwrite(order.data(), 1, order.size(), file) == order.size();
  // fwrite may leave bytes in the stdio buffer. Flushing brings a disk error out here, and errno
  // is saved before fclose can change it.
  if (ok) ok = fflush(file) == 0;
  const int error = errno;
  if (file && fclose(file) != 0) ok = false;
  if (!ok) {
    RTC_LOG(LS_ERROR) << "audio dump: cannot write the frame order to " << name << ": " << strerror(error);
  }
}

void ApmAudioDump::Mark(uint8_t mark) {
  std::lock_guard<std::mutex> lock(order_mutex_);
  order_.push_back(mark);
}

void ApmAudioDump::Collect(DumpFile& f, int half, const webrtc::AudioBuffer& audio) {
  // The file's layout decides: channel 0 in a two-channel file, else as
  // many channels as it has room for in each half (a buffer of another
  // channel count than the initialisation's cannot shift the pairs).
  const size_t n = audio.num_frames();
  // One sample of every channel takes group slots. With group 4, half 1 and channel 1, writing
  // starts at 1 * 2 + 1 = 3 and goes on to 7, 11 and so on.
  const size_t group = f.channels;
  const size_t c = std::min(audio.num_channels(), group / 2);
  // The buffer grows but never shrinks, so it can be longer than the current frame and Write is
  // told how much to take.
  if (f.interleaved.size() < group * n) f.interleaved.resize(group * n);
  const float* const* x = audio.channels_const();
  for (size_t ch = 0; ch < c; ++ch) {
    int16_t* out = f.interleaved.data() + static_cast<size_t>(half) * (group / 2) + ch;
    for (size_t i = 0; i < n; ++i) out[i * group] = RoundedS16(x[ch][i]);
  }
}

// The count covers all channels: a 160-sample stereo frame is 320. The first-write line is logged
// again only after SetAudioDump re-arms it, not after a re-initialisation.
void ApmAudioDump::Write(DumpFile& f, size_t samples) {
  if (!f.writer.is_open()) return;
  if (f.first_write) {
    f.first_write = false;
    RTC_LOG(LS_INFO) << f.first_write_text << rtc::TimeMillis();
  }
  errno = 0;
  if (!f.writer.Write(f.interleaved.data(), std::min(samples, f.interleaved.size()))) {
    const int error = errno;
    RTC_LOG(LS_ERROR) << "audio dump: writing " << f.name << " failed: " << strerror(error) << "; this dump stops";
    // Closing completes the header for the samples written whole.
    f.writer.Close();
  }
}

// The mark is added on entry and the samples on exit, so a frame that never reaches half 1 leaves
// a byte in the order record but nothing in the WAV file.
void ApmAudioDump::StreamHalf(File file, uint8_t mark, int half, const webrtc::AudioBuffer& audio) {
  if (!enabled_ || (half != 0 && half != 1) || audio.num_channels() == 0) return;
  DumpFile& f = files_[file];
  if (f.writer.is_open()) Collect(f, half, audio);
  if (half == 0) {
    Mark(mark);
  } else {
    Write(f, f.channels * audio.num_frames());
  }
}

void ApmAudioDump::CaptureHalf(int half, const webrtc::AudioBuffer& audio) {
  StreamHalf(kMic, kCaptureMark, half, audio);
}

void ApmAudioDump::RenderHalf(int half, const webrtc::AudioBuffer& audio) {
  StreamHalf(kLoopback, kRenderMark, half, audio);
}

// Stays two-channel whatever the layout, with half itself as the slot offset, and adds no mark to
// the order record.
void ApmAudioDump::PreGainHalf(int half, const webrtc::AudioBuffer& audio) {
  DumpFile& f = files_[kPreGain];
  if (!enabled_ || (half != 0 && half != 1) || !f.writer.is_open() || audio.num_channels() == 0) return;
  const size_t n = audio.num_frames();
  if (f.interleaved.size() < 2 * n) f.interleaved.resize(2 * n);
  const float* x = audio.channels_const()[0];
  for (size_t i = 0; i < n; ++i) f.interleaved[2 * i + half] = TruncatedS16(x[i]);
  if (half == 1) Write(f, 2 * n);
}

void ApmAudioDump::NnVad(const webrtc::AudioBuffer& audio, float voice_probability) {
  DumpFile& f = files_[kNnVad];
  if (!enabled_ || !f.writer.is_open() || audio.num_channels() == 0) return;
  const size_t n = audio.num_frames();
  if (f.interleaved.size() < 2 * n) f.interleaved.resize(2 * n);
  const float* x = audio.channels_const()[0];
  // One value serves the whole frame: 0.87654 becomes 8765, and a probability of 1 becomes 10000,
  // well inside int16.
  const int16_t p = TruncatedS16(voice_probability * 10000.0f);
  for (size_t i = 0; i < n; ++i) {
    f.interleaved[2 * i] = TruncatedS16(x[i]);
    f.interleaved[2 * i + 1] = p;
  }
  Write(f, 2 * n);
}

}  // namespace vela::media::apm
