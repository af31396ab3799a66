// AudioDecoder: decodes an audio file or an http/https address into
// interleaved 16-bit PCM for file mixing. The implementation runs over
// libavformat, libavcodec and libswresample. A local file is decoded inside
// Read; a network source has a producer thread that decodes into a bounded
// PCM buffer, and Read only takes from that buffer, so Read never waits on
// the network (0 while the source is still loading).
//
// Threads: Open, Start, GetFormat, Stop and Close on the owner's thread while
// no Read is in progress; Read and Rewind on one data thread; Pause, Resume,
// GetDuration, GetCurrentPosition and Seek from any thread, also while Read
// runs.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace zuv::base {

struct AudioPcmFormat {
  int16_t channels = 1;
  int16_t bitsPerSample = 16;
  int32_t sampleRate = 48000;
};

class AudioDecoder {
 public:
  // Open's code for "deliver the requested PCM format".
  static constexpr int32_t kCodePcmOutput = 4099;
  // Results.
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kError = -1;
  // Read: end of the source; any other negative value is a failure.
  static constexpr int32_t kReadEnd = -1;
  static constexpr int32_t kReadFailed = -3;

  virtual ~AudioDecoder() = default;

  // Opens a local path (protocol "file" only) or an http/https address
  // (protocols http, https, tcp, tls only) and positions it at
  // `start_pos_ms`. 0 on success. A second Open without Close replaces the
  // previous source.
  virtual int32_t Open(const std::string& path, int32_t code, const AudioPcmFormat& requested,
                       int64_t start_pos_ms) = 0;
  // Starts decoding; negative when not open.
  virtual int32_t Start() = 0;
  // The format Read delivers; `extra` gets 0. kError when not open.
  virtual int32_t GetFormat(AudioPcmFormat* format, int32_t* extra) = 0;
  // Ends decoding without waiting for a blocked network read.
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual int32_t Resume() = 0;
  // Milliseconds; 0 when unknown (live network sources), -1 when not open.
  virtual int64_t GetDuration() = 0;
  virtual int64_t GetCurrentPosition() = 0;
  virtual int32_t Seek(int64_t position_ms) = 0;
  // Back to the start for the next cycle.
  virtual void Rewind() = 0;
  // Bytes written (> 0, whole sample frames), 0 when no data is there yet,
  // kReadEnd at the end of the source, kReadFailed on a failure. Sets the
  // channels and rate of the data in `format`.
  virtual int32_t Read(uint8_t* buffer, int32_t bytes, AudioPcmFormat* format) = 0;
  virtual void Close() = 0;
};

struct AudioDecoderOptions {
  // A network read or connect without progress for this long fails.
  int64_t network_timeout_ms = 10000;
  // Stop waits this long for the producer before leaving it to end alone.
  int64_t stop_wait_ms = 20;
  // Trusted CAs for https (PEM file); empty: the process's test CA setting
  // when one is set, else the system store.
  std::string ca_file;
  // PCM kept ahead of Read.
  int32_t buffer_ms = 1000;
};

std::unique_ptr<AudioDecoder> CreateFfmpegAudioDecoder(const AudioDecoderOptions& options = {});

// `text` with every URL's user:password@ and query values replaced by
// "******" (for log lines).
std::string MaskUrlSecrets(const std::string& text);

// Whether `path` names an http or https address (any case).
bool IsNetworkAudioPath(const std::string& path);

}  // namespace zuv::base
