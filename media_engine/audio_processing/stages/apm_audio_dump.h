// ApmAudioDump: the processing module's diagnostic recordings, 16-bit WAV
// files in the folder the engine makes (never created here): "_mic.wav"
// (capture as it entered the module on the left, fully processed on the
// right), "_lpb.wav" (render before the render pre-processor and after the
// render path), "_pre_gain.wav" (around the pre-amplifier, with
// "audioDumpConfig" "pgdump") and "_nn_vad.wav" (capture and the neural
// voice probability x 10000, with "vaddump"), plus "<time>_<instance>.dat",
// one byte per dumped frame in arrival order (0 capture, 1 render), written
// when dumps are switched off. Names are "<folder>/<rtc::TimeNanos>_
// <instance><suffix>", made when the file is.
//
// SetAudioDump(true) arms the dumps; the WAV files open at the module's next
// OnInitialize (replacing open ones, with new names) and close when dumps
// are switched off, at an OnInitialize without dumps, or at destruction
// (which writes no order file).
//
// Failures never stop the call: a file that cannot be made (no folder, a
// file where the folder should be, too many channels) or a write that fails
// (a full disk, a size limit) logs one error line and that file stops, its
// header completed for the samples written whole; the others go on. A
// failed order file is logged.
//
// Threads: SetAudioDump and OnInitialize under both module locks; the
// capture halves, pre-gain and NN-VAD calls under the capture lock, the
// render halves under the render lock; the order record has its own lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/audio_processing/stages/apm_dump_format.h"
#include "media_engine/rtc_base/checked_wav_writer.h"

namespace webrtc {
class AudioBuffer;
}

namespace vela::media {
class MvxConfig;
}

namespace vela::media::apm {

class ApmAudioDump {
 public:
  enum File { kMic = 0, kLoopback = 1, kPreGain = 2, kNnVad = 3 };

  // The "pgdump" and "vaddump" flags are read here (the process-wide
  // configuration when `config` is empty); `instance` is the module's
  // number in the file names.
  ApmAudioDump(const std::shared_ptr<MvxConfig>& config, int instance);
  ~ApmAudioDump();
  ApmAudioDump(const ApmAudioDump&) = delete;
  ApmAudioDump& operator=(const ApmAudioDump&) = delete;

  void SetAudioDump(bool enable, const char* path);
  bool enabled() const { return enabled_; }
  const std::string& path() const { return path_; }

  // Opens every file when dumps are on, closes them when off.
  void OnInitialize(const ApmDumpFormat& format);

  // Half 0 takes the frame as it enters, half 1 as it leaves, and writes
  // the pair; any other half does nothing. Channel 0 (every channel with
  // the multi-channel layout), saturated to int16. Half 0 also marks the
  // frame in the order record, open file or not.
  void CaptureHalf(int half, const webrtc::AudioBuffer& audio);
  void RenderHalf(int half, const webrtc::AudioBuffer& audio);
  // Around the pre-amplifier: channel 0 truncated toward zero.
  void PreGainHalf(int half, const webrtc::AudioBuffer& audio);
  // Channel 0 on the left, the voice probability x 10000 on the right.
  void NnVad(const webrtc::AudioBuffer& audio, float voice_probability);

  bool is_open(File file) const { return files_[file].writer.is_open(); }
  // The file's full name while open ("" when it never opened).
  const std::string& file_name(File file) const { return files_[file].name; }

 private:
  struct DumpFile {
    const char* suffix;
    const char* first_write_text;
    vela::base::CheckedWavWriter writer;
    std::string name;
    bool first_write = false;
    size_t channels = 2;
    std::vector<int16_t> interleaved;
  };

  std::string MakeName(const char* suffix) const;
  void Open(DumpFile& f, int rate, size_t channels, size_t frame_length);
  void Close(DumpFile& f);
  void CloseWavFiles();
  void WriteOrderFile();
  // Copies channel 0 (or all, side by side) into the file's half.
  void Collect(DumpFile& f, int half, const webrtc::AudioBuffer& audio);
  void Write(DumpFile& f, size_t samples);
  // A capture or render half: collects, marks the order (half 0), writes
  // (half 1).
  void StreamHalf(File file, uint8_t mark, int half, const webrtc::AudioBuffer& audio);
  void Mark(uint8_t mark);

  const int instance_;
  const bool pre_gain_dump_;
  const bool nn_vad_dump_;
  bool enabled_ = false;
  std::string path_;
  DumpFile files_[4];
  std::mutex order_mutex_;
  std::vector<uint8_t> order_;
};

}  // namespace vela::media::apm
