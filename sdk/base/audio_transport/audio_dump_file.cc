/*
 * Opens the WAV file at the first accepted block, takes the format from it and appends the later
 * blocks that match. A failed open or write sets stopped_, which turns each further Write into an
 * early return.
 */
#include "sdk/base/audio_transport/audio_dump_file.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

AudioDumpFile::AudioDumpFile(std::string label, std::string file)
    : label_(std::move(label)), file_(std::move(file)) {}

AudioDumpFile::~AudioDumpFile() {
  writer_.Close();
}

void AudioDumpFile::Write(const int16_t* samples,
                          size_t samples_per_channel,
                          size_t channels,
                          int sample_rate) {
  if (stopped_ || !samples || channels == 0 || sample_rate <= 0) return;
  if (!writer_.is_open()) {
    if (!writer_.Open(file_, sample_rate, channels)) {
      VELA_LOG(ERROR) << label_ << ": cannot make " << file_ << ", the dump stops";
      stopped_ = true;
      return;
    }
    rate_ = sample_rate;
    channels_ = channels;
  }
  if (sample_rate != rate_ || channels != channels_) return;
  // The writer counts single samples, not frames: 480 stereo frames are passed as 960.
  if (!writer_.Write(samples, samples_per_channel * channels)) {
    VELA_LOG(ERROR) << label_ << ": writing " << file_ << " failed after " << writer_.data_bytes()
                    << " bytes, the dump stops";
    stopped_ = true;
  }
}

}  // namespace zuv::base
