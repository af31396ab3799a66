// File playing into the call: FileAudioSource plays one file, once or in a
// loop, between a start and a stop position, as a source of the playout
// mixer (so it is heard locally with the call's audio); FileAudioPlayManager
// starts and stops them (once, from the file's start, as the engine asks),
// numbers them with a process-wide file id and tells a message handler when
// a file ended.
//
// Formats (the engine's file format codes): kFileFormatWav (16-bit PCM WAV,
// 1-2 channels), raw 16-bit PCM at a fixed rate: 7 (16 kHz), 8 (8 kHz),
// 9 (32 kHz), 10 (48 kHz) with the caller's channel count (1-2), and
// kFileFormatCompressed: an iLBC file ("#!iLBC20\n" or "#!iLBC30\n", then
// 38- or 50-byte frames), decoded with the engine's decoder at 8 kHz mono.
// Pre-encoded files (4) need a codec record (FileAudioSource::Open), which
// the manager has none of: -1 with the start error line. A file is read (and decoded) whole when it
// starts (at most kMaxFileBytes); the readers are file_audio_reader.h.
//
// Playing (FileAudioSource::PlayOptions): from the start position to the
// stop position (milliseconds into the file; a stop of 0 is the file's end),
// then again from the start position while looping, else the end. A start
// at or past the stop (or the end) fails. A pre-encoded file plays whole
// (both positions taken as 0) at scale 1. The notification time (0: none)
// calls the notification once, as soon as that much has played (loops
// included), with the playout position. A scale outside 0..2 is refused
// with "SetAudioScaling() non-allowed scale factor." and the file starts at
// the scale it had (1). A failed start logs "StartPlayingFile() failed to
// initialize " with "pcm file ", "pre-encoded file " or "file " (the other
// formats) and the path.
//
// Threads: the manager's operations run on its thread (the device control's
// worker); sources are pulled on the playout thread. The end of a file is
// noticed while pulling and handled on the manager's thread: the handler
// gets message kPlayFileEndedMessage with a FileAudioEndedMessage, exactly
// once per file; the source stays in the mixer, silent, and its id stays
// known until StopPlaying (0) or the manager's end. Stopping a file first
// means no end message for it.
//
// The sample rate argument of StartPlaying is not used: a WAV file gives its
// own, a raw format code fixes it.
//
// Results: file id (> 0) or -1 from StartPlaying; 0 or -1 from the others.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/audio/audio_mixer.h"
#include "api/scoped_refptr.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "media_engine/rtc_base/message_handler.h"
#include "media_engine/rtc_base/message_thread.h"

namespace zuv::base {

class AudioTransportImpl2;

enum FileAudioFormat : int32_t {
  kFileFormatWav = 1,
  kFileFormatCompressed = 2,
  kFileFormatPreencoded = 4,
  kFileFormatPcm16kHz = 7,
  kFileFormatPcm8kHz = 8,
  kFileFormatPcm32kHz = 9,
  kFileFormatPcm48kHz = 10,
};

// The codec record of a pre-encoded file: its packets' payload type, codec
// name ("opus", "ILBC", ...), clock rate, packet size in samples, channels
// and bit rate.
struct CodecInst {
  int pltype = 0;
  char plname[32] = {};
  int plfreq = 0;
  int pacsize = 0;
  size_t channels = 0;
  int rate = 0;
};

// How a file plays (see above).
struct FilePlayOptions {
  bool loop = false;
  uint32_t start_ms = 0;
  uint32_t stop_ms = 0;          // 0: the file's end
  uint32_t notification_ms = 0;  // 0: no notification
};

class FileAudioSource : public webrtc::AudioMixer::Source {
 public:
  static constexpr size_t kMaxFileBytes = 64u << 20;
  static constexpr float kMaxAudioScaling = 2.0f;
  using PlayOptions = FilePlayOptions;

  // Null with |error| when the file cannot be played. A pre-encoded file
  // needs |codec|: its packets (each after its 2-byte little-endian length)
  // are decoded at start by the engine's receiver, one packet per
  // |codec->pacsize| samples, at the codec's clock rate.
  static std::unique_ptr<FileAudioSource> Open(int32_t id,
                                               const std::string& path,
                                               int32_t format,
                                               int32_t channels,
                                               float volume_scale,
                                               std::string* error,
                                               const CodecInst* codec = nullptr,
                                               const PlayOptions& options = PlayOptions());
  ~FileAudioSource() override;

  // Called once, on the playout thread, after the last sample was pulled
  // (never while looping).
  void set_on_end(std::function<void(int32_t id)> on_end);
  // Called once, on the playout thread, when the notification time has
  // played, with the playout position.
  void set_on_notification(std::function<void(int32_t id, uint32_t position_ms)> on_notification);

  // webrtc::AudioMixer::Source (playout thread).
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override;
  int Ssrc() const override { return id_; }
  int PreferredSampleRate() const override { return rate_; }

  // Ends playing (silence from now on, no end call) and resets the volume
  // scale to 1; 0.
  int32_t Stop();
  bool playing() const { return playing_.load(); }
  // 0..2: 0, taken from the next block; else -1 with the line above, the
  // scale kept.
  int32_t SetAudioScaling(float scale);
  // Milliseconds into the file of the next sample to play: 0, or -1 once
  // the file ended or was stopped.
  int32_t GetPlayoutPosition(uint32_t* position_ms);
  bool loop() const { return loop_; }
  int32_t id() const { return id_; }
  int rate() const { return rate_; }
  size_t channels() const { return channels_; }

 private:
  static std::unique_ptr<FileAudioSource> OpenFile(int32_t id, const std::string& path, int32_t format,
                                                   int32_t channels, std::string* error, const CodecInst* codec,
                                                   const PlayOptions& options);
  FileAudioSource(int32_t id, int rate, size_t channels, std::vector<int16_t> samples, size_t begin,
                  size_t end, const PlayOptions& options);

  const int32_t id_;
  const int rate_;
  const size_t channels_;
  const std::vector<int16_t> samples_;  // interleaved
  const size_t begin_;                  // sample index of the start position
  const size_t end_;                    // sample index of the stop position
  const bool loop_;
  const uint64_t notification_samples_;  // 0: none
  std::mutex mutex_;
  size_t position_;                      // guarded by mutex_
  uint64_t played_samples_ = 0;          // guarded by mutex_
  float volume_scale_ = 1.0f;            // guarded by mutex_
  bool end_reported_ = false;            // guarded by mutex_
  bool notified_ = false;                // guarded by mutex_
  std::function<void(int32_t)> on_end_;  // guarded by mutex_
  std::function<void(int32_t, uint32_t)> on_notification_;  // guarded by mutex_
  webrtc::PushResampler<int16_t> resampler_;  // playout thread
  std::vector<int16_t> block_;                // playout thread
  std::atomic<bool> playing_{true};
};

class FileAudioPlayManager : public std::enable_shared_from_this<FileAudioPlayManager> {
 public:
  // |transport|'s playout mixer takes the sources (null: nothing plays);
  // |thread| runs the manager's work.
  FileAudioPlayManager(std::shared_ptr<AudioTransportImpl2> transport, rtc::MessageThread* thread);
  ~FileAudioPlayManager();
  FileAudioPlayManager(const FileAudioPlayManager&) = delete;
  FileAudioPlayManager& operator=(const FileAudioPlayManager&) = delete;

  // The next process-wide file id is used up even when the start fails.
  int32_t StartPlaying(const std::string& path,
                       int32_t format,
                       int32_t channels,
                       int32_t sample_rate,
                       float volume_scale);
  int32_t StopPlaying(int32_t file_id);
  // Not owned; null withdraws it. Always 0.
  int32_t SetMessageHandler(rtc::MessageHandler* handler);
  // Stops and releases every held file, ended or not (no end messages),
  // logging "dtor: " with each id.
  void StopAll();
  size_t playing_count() const;

 private:
  void OnEnded(int32_t file_id);  // manager thread

  const std::shared_ptr<AudioTransportImpl2> transport_;
  rtc::MessageThread* const thread_;
  mutable std::mutex mutex_;
  std::map<int32_t, std::unique_ptr<FileAudioSource>> sources_;  // guarded by mutex_
  rtc::MessageHandler* handler_ = nullptr;                        // guarded by mutex_
};

}  // namespace zuv::base
