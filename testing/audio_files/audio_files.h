// Test support: audio files made at test time. A tone of `frequency` Hz,
// amplitude 0.5 of full scale, written as WAV with the release's writer, as
// MP3 and as Ogg/Opus with the system's libavcodec encoders, as an iLBC file
// with the engine's encoder, and raw WAV bytes for malformed-header cases.
#pragma once

#include <stdint.h>

#include <span>
#include <string>

namespace vela::testing {

struct ToneFile {
  int sample_rate = 48000;
  int channels = 2;
  int duration_ms = 2000;
  double frequency = 440.0;
  double amplitude = 0.5;  // of full scale
};

// Each returns false (with the reason printed) when the file could not be made.
bool WriteToneWav(const std::string& path, const ToneFile& tone);
bool WriteToneMp3(const std::string& path, const ToneFile& tone);
bool WriteToneOpus(const std::string& path, const ToneFile& tone);

// The tone in every format the decoder reads, each 2 s of 440 Hz: WAV at
// 16 kHz mono and 44.1 kHz stereo, MP3 and Ogg/Opus at 48 kHz stereo.
inline constexpr const char* kToneSetFiles[] = {"mono16k.wav", "stereo44k.wav", "tone.mp3", "tone.opus"};

// 8-kHz mono samples as the bytes of an iLBC file: "#!iLBC20\n" or
// "#!iLBC30\n" (|frame_ms| 20 or 30), then the engine's encoder's 38- or
// 50-byte frames; a partial last frame is left out. Empty on failure.
std::string IlbcFileBytes(std::span<const int16_t> samples, int frame_ms);

// 48-kHz samples (interleaved when |channels| is 2) as a pre-encoded file:
// the engine's Opus encoder's 20-ms packets, each after its 2-byte
// little-endian length. Empty on failure.
std::string PreencodedOpusBytes(std::span<const int16_t> samples, int channels);

class TempDir;
// Writes the files of kToneSetFiles into `dir`; false when one could not be made.
bool WriteToneSet(const TempDir& dir);

// A 16-bit PCM WAV header and `data_bytes` of silence, with the RIFF and data
// sizes as given (they may lie about the file).
bool WriteRawWav(const std::string& path, int sample_rate, int channels, uint32_t riff_size, uint32_t data_size,
                 uint32_t data_bytes);

// A fresh directory under the system's temporary directory, removed with
// its files by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vela::testing
