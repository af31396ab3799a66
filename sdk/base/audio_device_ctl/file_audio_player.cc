#include "sdk/base/audio_device_ctl/file_audio_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "api/audio/audio_frame.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/device_ctl/device_ctl_notifications.h"

namespace zuv::base {
namespace {

std::atomic<int32_t> g_next_file_id{1};

bool SupportedRate(int rate) {
  switch (rate) {
    case 8000:
    case 16000:
    case 32000:
    case 44100:
    case 48000:
    case 96000:
      return true;
    default:
      return false;
  }
}

uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

struct Pcm {
  int rate = 0;
  size_t channels = 0;
  std::vector<int16_t> samples;
};

std::vector<int16_t> ToSamples(const unsigned char* bytes, size_t size, size_t channels) {
  const size_t frames = size / (2 * channels);
  std::vector<int16_t> samples(frames * channels);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(Le16(bytes + 2 * i));
  return samples;
}

// A RIFF/WAVE file of 16-bit PCM; false with |error| otherwise.
bool ParseWav(const std::vector<unsigned char>& file, Pcm* pcm, std::string* error) {
  if (file.size() < 12 || memcmp(file.data(), "RIFF", 4) != 0 ||
      memcmp(file.data() + 8, "WAVE", 4) != 0) {
    *error = "not a RIFF/WAVE file";
    return false;
  }
  bool have_format = false;
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const unsigned char* chunk = file.data() + pos;
    const uint64_t size = Le32(chunk + 4);
    const size_t body = pos + 8;
    const size_t available = file.size() - body;
    if (memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || available < 16) {
        *error = "short format chunk";
        return false;
      }
      const unsigned char* f = file.data() + body;
      const uint16_t audio_format = Le16(f);
      pcm->channels = Le16(f + 2);
      pcm->rate = static_cast<int>(Le32(f + 4));
      const uint16_t bits = Le16(f + 14);
      if (audio_format != 1 || bits != 16) {
        *error = "only 16-bit PCM is played";
        return false;
      }
      have_format = true;
    } else if (memcmp(chunk, "data", 4) == 0) {
      if (!have_format) {
        *error = "data before format";
        return false;
      }
      if (pcm->channels < 1 || pcm->channels > 2 || !SupportedRate(pcm->rate)) {
        *error = "unsupported channels or rate";
        return false;
      }
      // A streamed file may give a size past its end: take what is there.
      const size_t bytes = static_cast<size_t>(std::min<uint64_t>(size, available));
      pcm->samples = ToSamples(file.data() + body, bytes, pcm->channels);
      return true;
    }
    if (size > available) break;
    pos = body + static_cast<size_t>(size) + (size & 1);
  }
  *error = "no data chunk";
  return false;
}

int RawPcmRate(int32_t format) {
  switch (format) {
    case kFileFormatPcm16kHz:
      return 16000;
    case kFileFormatPcm8kHz:
      return 8000;
    case kFileFormatPcm32kHz:
      return 32000;
    case kFileFormatPcm48kHz:
      return 48000;
    default:
      return 0;
  }
}

}  // namespace

// ---- FileAudioSource ------------------------------------------------------------------

std::unique_ptr<FileAudioSource> FileAudioSource::Open(int32_t id,
                                                       const std::string& path,
                                                       int32_t format,
                                                       int32_t channels,
                                                       float volume_scale,
                                                       std::string* error) {
  const int raw_rate = RawPcmRate(format);
  if (format != kFileFormatWav && raw_rate == 0) {
    *error = "file format " + std::to_string(format) + " is not played";
    return nullptr;
  }
  if (raw_rate != 0 && (channels < 1 || channels > 2)) {
    *error = "raw PCM takes 1 or 2 channels, not " + std::to_string(channels);
    return nullptr;
  }
  if (!std::isfinite(volume_scale) || volume_scale < 0) {
    *error = "bad volume scale";
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return nullptr;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > kMaxFileBytes) {
    *error = "cannot read " + path + " (missing, or above the size limit)";
    return nullptr;
  }
  in.seekg(0);
  std::vector<unsigned char> file(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(file.data()), size);
  if (!in) {
    *error = "cannot read " + path;
    return nullptr;
  }
  Pcm pcm;
  if (raw_rate != 0) {
    pcm.rate = raw_rate;
    pcm.channels = static_cast<size_t>(channels);
    pcm.samples = ToSamples(file.data(), file.size(), pcm.channels);
  } else if (!ParseWav(file, &pcm, error)) {
    *error = path + ": " + *error;
    return nullptr;
  }
  if (pcm.samples.empty()) {
    *error = path + ": no samples";
    return nullptr;
  }
  return std::unique_ptr<FileAudioSource>(
      new FileAudioSource(id, pcm.rate, pcm.channels, std::move(pcm.samples), volume_scale));
}

FileAudioSource::FileAudioSource(int32_t id, int rate, size_t channels,
                                 std::vector<int16_t> samples, float volume_scale)
    : id_(id),
      rate_(rate),
      channels_(channels),
      samples_(std::move(samples)),
      volume_scale_(volume_scale) {}

FileAudioSource::~FileAudioSource() = default;

void FileAudioSource::set_on_end(std::function<void(int32_t)> on_end) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_end_ = std::move(on_end);
}

webrtc::AudioMixer::Source::AudioFrameInfo FileAudioSource::GetAudioFrameWithInfo(
    int sample_rate_hz, webrtc::AudioFrame* frame) {
  const size_t in_frames = static_cast<size_t>(rate_) / 100;
  const size_t out_frames = static_cast<size_t>(sample_rate_hz) / 100;
  if (sample_rate_hz <= 0 || out_frames * channels_ > webrtc::AudioFrame::kMaxDataSizeSamples) {
    return AudioFrameInfo::kError;
  }
  block_.assign(in_frames * channels_, 0);
  std::function<void(int32_t)> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!playing_.load() || position_ >= samples_.size()) {
      if (playing_.load() && !end_reported_) {
        end_reported_ = true;
        playing_ = false;
        ended = on_end_;
      }
    } else {
      const size_t take = std::min(block_.size(), samples_.size() - position_);
      for (size_t i = 0; i < take; ++i) {
        const float v = samples_[position_ + i] * volume_scale_;
        block_[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
      }
      position_ += take;
    }
  }
  if (ended) {
    ended(id_);
    frame->Mute();
    return AudioFrameInfo::kMuted;
  }
  if (!playing_.load()) return AudioFrameInfo::kMuted;
  frame->UpdateFrame(0, nullptr, out_frames, sample_rate_hz, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadUnknown, channels_);
  int16_t* out = frame->mutable_data();
  if (sample_rate_hz == rate_) {
    std::copy(block_.begin(), block_.end(), out);
  } else {
    resampler_.InitializeIfNeeded(rate_, sample_rate_hz, channels_);
    resampler_.Resample(block_.data(), block_.size(), out, out_frames * channels_);
  }
  return AudioFrameInfo::kNormal;
}

int32_t FileAudioSource::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  playing_ = false;
  end_reported_ = true;  // a stopped file does not end by itself
  volume_scale_ = 1.0f;
  return 0;
}

// ---- FileAudioPlayManager -----------------------------------------------------------------

FileAudioPlayManager::FileAudioPlayManager(std::shared_ptr<AudioTransportImpl2> transport,
                                           rtc::MessageThread* thread)
    : transport_(std::move(transport)), thread_(thread) {}

FileAudioPlayManager::~FileAudioPlayManager() { StopAll(); }

int32_t FileAudioPlayManager::StartPlaying(const std::string& path,
                                           int32_t format,
                                           int32_t channels,
                                           int32_t sample_rate,
                                           float volume_scale) {
  const int32_t id = g_next_file_id.fetch_add(1);
  std::string error;
  std::unique_ptr<FileAudioSource> source =
      FileAudioSource::Open(id, path, format, channels, volume_scale, &error);
  if (source && !transport_) error = "no audio transport";
  if (!source || !transport_) {
    RTC_LOG(LS_INFO) << "Start Playing Audio File error " << error << " (rate " << sample_rate
                     << ")";
    return -1;
  }
  std::weak_ptr<FileAudioPlayManager> weak = weak_from_this();
  rtc::MessageThread* thread = thread_;
  source->set_on_end([weak, thread](int32_t file_id) {
    // Pulled under the mixer's lock: the rest happens on the manager's thread.
    if (!thread) return;
    thread->PostTask([weak, file_id] {
      if (auto manager = weak.lock()) manager->OnEnded(file_id);
    });
  });
  if (!transport_->AddPlayoutSource(source.get())) {
    RTC_LOG(LS_INFO) << "Start Playing Audio File error no playout mixer";
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_[id] = std::move(source);
  }
  RTC_LOG(LS_INFO) << "Start Playing Audio File: " << path;
  return id;
}

int32_t FileAudioPlayManager::StopPlaying(int32_t file_id) {
  std::unique_ptr<FileAudioSource> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(file_id);
    if (it != sources_.end()) {
      source = std::move(it->second);
      sources_.erase(it);
    }
  }
  if (!source) {
    RTC_LOG(LS_INFO) << "Stop Playing Fail: " << file_id;
    return -1;
  }
  transport_->RemovePlayoutSource(source.get());
  source->Stop();
  RTC_LOG(LS_INFO) << "Stop Playing Audio file: " << file_id;
  return 0;
}

int32_t FileAudioPlayManager::SetMessageHandler(rtc::MessageHandler* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = handler;
  RTC_LOG(LS_INFO) << "message handler: " << handler;
  return 0;
}

void FileAudioPlayManager::StopAll() {
  std::map<int32_t, std::unique_ptr<FileAudioSource>> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources.swap(sources_);
  }
  for (auto& [id, source] : sources) {
    if (transport_) transport_->RemovePlayoutSource(source.get());
    source->Stop();
  }
}

size_t FileAudioPlayManager::playing_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sources_.size();
}

void FileAudioPlayManager::OnEnded(int32_t file_id) {
  RTC_LOG(LS_INFO) << "Play File End Call back : " << file_id;
  std::unique_ptr<FileAudioSource> source;
  rtc::MessageHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(file_id);
    if (it == sources_.end()) return;  // stopped meanwhile
    source = std::move(it->second);
    sources_.erase(it);
    handler = handler_;
  }
  transport_->RemovePlayoutSource(source.get());
  source.reset();
  if (handler && thread_) {
    RTC_LOG(LS_INFO) << "message handler device ctl";
    thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("PlayFileEnded"), handler, kPlayFileEndedMessage,
                  new FileAudioEndedMessage(file_id));
  }
}

}  // namespace zuv::base
