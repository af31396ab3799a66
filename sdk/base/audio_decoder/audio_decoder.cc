// The file-mixing decoder over libavformat, libavcodec and libswresample.
#include "sdk/base/audio_decoder/audio_decoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "log_producer/tinyhttp/http_request.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/platform_thread_types.h"
#include "sdk/base/audio_decoder/audio_decoder_util.h"

namespace zuv::base {

namespace {

// Demuxers a mixing source may use; playlists (hls) and concatenation are
// left out so that no source can reach further files or protocols.
constexpr char kFormatWhitelist[] = "wav,mp3,ogg,flac,aac,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,w64,aiff,caf";
constexpr char kFileProtocols[] = "file";
constexpr char kNetworkProtocols[] = "http,https,tcp,tls";

void FfmpegLogLine(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, fmt, args, line, sizeof(line), &print_prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  VELA_LOG(WARNING) << "AudioDecoder, ffmpeg: " << MaskUrlSecrets(text);
}

// ffmpeg's own lines go through our log with URLs masked.
void InstallFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&FfmpegLogLine); });
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Everything of one opened source. The producer thread holds it too, so a
// producer left behind by Stop frees it when it ends.
struct Session {
  ~Session() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    swr_free(&swr);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  int stream = -1;
  // The input side swr was set up for.
  int in_rate = 0;
  int in_format = -1;
  int in_channels = 0;

  AudioPcmFormat out;
  int frame_bytes = 4;  // one sample frame of the output
  int64_t duration_ms = 0;

  std::atomic<bool> stop{false};

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint8_t> ring;
  size_t head = 0;
  size_t size = 0;
  bool eof = false;
  bool failed = false;
  bool done = false;  // the producer ended
  uint64_t generation = 0;
  int64_t seek_ms = -1;  // pending seek
  // Producer only: after a seek, output before the target is dropped (the
  // demuxers land on packet or page boundaries before it).
  int64_t trim_target_ms = -1;
  int64_t drop_out_samples = 0;
  int64_t base_ms = 0;
  uint64_t consumed = 0;   // bytes taken since base_ms
  size_t wanted_room = 0;  // free bytes the waiting producer needs; 0: not waiting

  // Local files decode inside Read (no producer thread): reading a file
  // never blocks for long, and the ring grows instead of waiting.
  bool inline_decode = false;
  // Producer state.
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> scratch;
  uint64_t producer_generation = 0;
  bool at_end = false;
};

int InterruptCheck(void* opaque) { return static_cast<Session*>(opaque)->stop.load() ? 1 : 0; }

bool SetUpResampler(Session* s, const AVFrame* frame) {
  AVChannelLayout in_layout;
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
    av_channel_layout_default(&in_layout, std::max(1, frame->ch_layout.nb_channels));
  } else if (av_channel_layout_copy(&in_layout, &frame->ch_layout) < 0) {
    return false;
  }
  AVChannelLayout out_layout;
  av_channel_layout_default(&out_layout, s->out.channels);
  swr_free(&s->swr);
  int rc = swr_alloc_set_opts2(&s->swr, &out_layout, AV_SAMPLE_FMT_S16, s->out.sampleRate, &in_layout,
                               static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  // A mono source plays at full level on both channels, as players do.
  if (rc >= 0 && frame->ch_layout.nb_channels == 1 && s->out.channels == 2) {
    const double matrix[2] = {1.0, 1.0};
    rc = swr_set_matrix(s->swr, matrix, 1);
  }
  if (rc < 0 || swr_init(s->swr) < 0) return false;
  s->in_rate = frame->sample_rate;
  s->in_format = frame->format;
  s->in_channels = frame->ch_layout.nb_channels;
  return true;
}

// Appends PCM of `generation` to the ring, waiting while it is full. False
// when stopped or a seek made the data stale.
bool PutPcm(Session* s, const uint8_t* data, size_t bytes, uint64_t generation) {
  std::unique_lock<std::mutex> lock(s->mutex);
  if (s->inline_decode && s->ring.size() - s->size < bytes) {
    std::vector<uint8_t> grown(std::max(s->ring.size() * 2, s->size + bytes));
    const size_t first = std::min(s->size, s->ring.size() - s->head);
    memcpy(grown.data(), s->ring.data() + s->head, first);
    memcpy(grown.data() + first, s->ring.data(), s->size - first);
    s->ring.swap(grown);
    s->head = 0;
  }
  while (bytes > 0) {
    // Once full, wait for half the ring to be free (at least room for all
    // of it): the producer then decodes in bursts instead of waking for every
    // chunk Read takes.
    if (s->ring.size() - s->size < std::min(bytes, s->ring.size())) {
      s->wanted_room = std::min(s->ring.size(), std::max(bytes, s->ring.size() / 2));
      s->cv.wait(lock, [&] {
        return s->stop.load() || s->generation != generation || s->ring.size() - s->size >= s->wanted_room;
      });
      s->wanted_room = 0;
    }
    if (s->stop.load() || s->generation != generation) return false;
    size_t tail = (s->head + s->size) % s->ring.size();
    size_t n = std::min({bytes, s->ring.size() - s->size, s->ring.size() - tail});
    memcpy(s->ring.data() + tail, data, n);
    s->size += n;
    data += n;
    bytes -= n;
  }
  return true;
}

// Resamples one frame (null: drain the resampler) into the ring.
bool Convert(Session* s, const AVFrame* frame, uint64_t generation, std::vector<uint8_t>* scratch) {
  if (frame && (!s->swr || frame->sample_rate != s->in_rate || frame->format != s->in_format ||
                frame->ch_layout.nb_channels != s->in_channels)) {
    if (!SetUpResampler(s, frame)) return false;
  }
  if (!s->swr) return true;
  int in_samples = frame ? frame->nb_samples : 0;
  int out_samples = swr_get_out_samples(s->swr, in_samples);
  if (out_samples <= 0) return true;
  scratch->resize(static_cast<size_t>(out_samples) * s->frame_bytes);
  uint8_t* out[] = {scratch->data()};
  int got = swr_convert(s->swr, out, out_samples, frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                        in_samples);
  if (got < 0) return false;
  int skip = static_cast<int>(std::min<int64_t>(got, s->drop_out_samples));
  s->drop_out_samples -= skip;
  return PutPcm(s, scratch->data() + static_cast<size_t>(skip) * s->frame_bytes,
                static_cast<size_t>(got - skip) * s->frame_bytes, generation);
}

// Decodes what the codec has after a packet (null: drain at the end).
// False when the data became stale or a failure happened (`*failed`).
bool Decode(Session* s, const AVPacket* packet, AVFrame* frame, uint64_t generation, std::vector<uint8_t>* scratch,
            bool* failed) {
  int rc = avcodec_send_packet(s->codec, packet);
  if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
    // A damaged packet is skipped, as players do.
    if (packet) return true;
    *failed = true;
    return false;
  }
  while (true) {
    rc = avcodec_receive_frame(s->codec, frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) {
      *failed = true;
      return false;
    }
    if (s->trim_target_ms >= 0) {
      if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        const AVRational tb = s->format->streams[s->stream]->time_base;
        const int64_t at_ms = av_rescale_q(frame->best_effort_timestamp, tb, AVRational{1, 1000});
        s->drop_out_samples = std::max<int64_t>(0, (s->trim_target_ms - at_ms) * s->out.sampleRate / 1000);
      }
      s->trim_target_ms = -1;
    }
    bool ok = Convert(s, frame, generation, scratch);
    av_frame_unref(frame);
    if (!ok) return false;
  }
}

void SeekSource(Session* s, int64_t ms) {
  int64_t ts = ms * 1000;  // AV_TIME_BASE is microseconds
  if (avformat_seek_file(s->format, -1, INT64_MIN, ts, INT64_MAX, 0) < 0) {
    VELA_LOG(WARNING) << "AudioDecoder, seek failed, position ms: " << ms;
  }
  avcodec_flush_buffers(s->codec);
  swr_free(&s->swr);
  s->trim_target_ms = ms;
  s->drop_out_samples = 0;
}

// One decoding step: a pending seek, then one packet into the ring. Only
// the producer (the thread, or Read for local files) calls it.
void Step(Session* s) {
  int64_t seek = -1;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->seek_ms >= 0) {
      seek = s->seek_ms;
      s->seek_ms = -1;
      s->producer_generation = s->generation;
    }
  }
  if (seek >= 0) {
    SeekSource(s, seek);
    s->at_end = false;
  }
  if (s->at_end) return;
  const uint64_t generation = s->producer_generation;
  int rc = av_read_frame(s->format, s->packet);
  bool failed = false;
  if (rc == AVERROR_EOF || (rc < 0 && avio_feof(s->format->pb) && !s->format->pb->error)) {
    bool fresh =
        Decode(s, nullptr, s->frame, generation, &s->scratch, &failed) && Convert(s, nullptr, generation, &s->scratch);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->generation == generation) {
      s->eof = fresh && !failed;
      s->failed = failed;
    }
    s->at_end = true;
    return;
  }
  if (rc < 0) {
    if (s->stop.load()) return;
    VELA_LOG(WARNING) << "AudioDecoder, read failed: " << AvError(rc);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->generation == generation) s->failed = true;
    s->at_end = true;
    return;
  }
  if (s->packet->stream_index == s->stream) {
    Decode(s, s->packet, s->frame, generation, &s->scratch, &failed);
    if (failed) {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->generation == generation) s->failed = true;
      s->at_end = true;
    }
  }
  av_packet_unref(s->packet);
}

// The producer thread of a network source.
void Produce(std::shared_ptr<Session> s) {
  ::rtc::SetCurrentThreadName("audio_decoder_thread");
  while (!s->stop.load()) {
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      if (s->at_end) s->cv.wait(lock, [&] { return s->stop.load() || s->seek_ms >= 0; });
      if (s->stop.load()) break;
    }
    Step(s.get());
  }
  std::lock_guard<std::mutex> lock(s->mutex);
  s->done = true;
  s->cv.notify_all();
}

class FfmpegAudioDecoder : public AudioDecoder {
 public:
  explicit FfmpegAudioDecoder(const AudioDecoderOptions& options) : options_(options) { InstallFfmpegLog(); }
  ~FfmpegAudioDecoder() override { Close(); }

  int32_t Open(const std::string& path, int32_t code, const AudioPcmFormat& requested, int64_t start_pos_ms) override {
    Close();
    const std::string shown = MaskUrlSecrets(path);
    if (code != kCodePcmOutput || requested.bitsPerSample != 16 || requested.channels < 1 || requested.channels > 2 ||
        requested.sampleRate < 8000 || requested.sampleRate > 48000) {
      VELA_LOG(ERROR) << "AudioDecoder::Open, unsupported output, code: " << code
                      << ", channels: " << requested.channels << ", bits: " << requested.bitsPerSample
                      << ", rate: " << requested.sampleRate;
      return kError;
    }
    const bool network = IsNetworkAudioPath(path);
    if (!network) {
      std::string why = CheckLocalAudioFile(path);
      if (!why.empty()) {
        VELA_LOG(ERROR) << "AudioDecoder::Open, refused, file: " << shown << ", reason: " << why;
        return kError;
      }
    }
    auto s = std::make_shared<Session>();
    s->out = requested;
    s->frame_bytes = requested.channels * 2;
    s->inline_decode = !network;
    s->format = avformat_alloc_context();
    if (!s->format) return kError;
    s->format->interrupt_callback.callback = &InterruptCheck;
    s->format->interrupt_callback.opaque = s.get();
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", network ? kNetworkProtocols : kFileProtocols, 0);
    av_dict_set(&opts, "format_whitelist", kFormatWhitelist, 0);
    if (network) {
      // Open reads no more than it needs, so a slow body shows in the reads.
      s->format->probesize = 16 * 1024;
      s->format->max_analyze_duration = 500000;
      const std::string timeout_us = std::to_string(options_.network_timeout_ms * 1000);
      av_dict_set(&opts, "rw_timeout", timeout_us.c_str(), 0);
      av_dict_set(&opts, "timeout", timeout_us.c_str(), 0);
      av_dict_set(&opts, "tls_verify", "1", 0);
      std::string ca = options_.ca_file.empty() ? tinyhttp::GetTransportSettings().ca_file : options_.ca_file;
      if (!ca.empty()) av_dict_set(&opts, "ca_file", ca.c_str(), 0);
    }
    // A path is always a file: "file:" keeps names like "concat:..." from
    // being read as protocols.
    const std::string url = network ? path : "file:" + path;
    int rc = avformat_open_input(&s->format, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
      VELA_LOG(ERROR) << "AudioDecoder::Open, open failed, file: " << shown << ", error: " << AvError(rc);
      return kError;
    }
    rc = avformat_find_stream_info(s->format, nullptr);
    if (rc < 0) {
      VELA_LOG(ERROR) << "AudioDecoder::Open, no stream info, file: " << shown << ", error: " << AvError(rc);
      return kError;
    }
    const AVCodec* decoder = nullptr;
    s->stream = av_find_best_stream(s->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (s->stream < 0 || !decoder) {
      VELA_LOG(ERROR) << "AudioDecoder::Open, no audio stream, file: " << shown;
      return kError;
    }
    const AVCodecParameters* par = s->format->streams[s->stream]->codecpar;
    if (par->sample_rate < kMinSourceRate || par->sample_rate > kMaxSourceRate || par->ch_layout.nb_channels < 1 ||
        par->ch_layout.nb_channels > kMaxSourceChannels) {
      VELA_LOG(ERROR) << "AudioDecoder::Open, unsupported source, file: " << shown << ", rate: " << par->sample_rate
                      << ", channels: " << par->ch_layout.nb_channels;
      return kError;
    }
    s->codec = avcodec_alloc_context3(decoder);
    if (!s->codec || avcodec_parameters_to_context(s->codec, par) < 0 ||
        avcodec_open2(s->codec, decoder, nullptr) < 0) {
      VELA_LOG(ERROR) << "AudioDecoder::Open, codec failed, file: " << shown;
      return kError;
    }
    s->duration_ms = s->format->duration == AV_NOPTS_VALUE ? 0 : std::max<int64_t>(0, s->format->duration / 1000);
    s->ring.resize(static_cast<size_t>(std::max(100, options_.buffer_ms)) * requested.sampleRate / 1000 *
                   s->frame_bytes);
    if (start_pos_ms > 0) {
      s->seek_ms = start_pos_ms;
      s->base_ms = start_pos_ms;
    }
    VELA_LOG(INFO) << "AudioDecoder::Open, file: " << shown << ", codec: " << decoder->name
                   << ", rate: " << par->sample_rate << ", channels: " << par->ch_layout.nb_channels
                   << ", duration ms: " << s->duration_ms;
    session_ = std::move(s);
    return kOk;
  }

  int32_t Start() override {
    if (!session_) return kError;
    if (session_->inline_decode || producer_.joinable()) return kOk;
    producer_ = std::thread(&Produce, session_);
    return kOk;
  }

  int32_t GetFormat(AudioPcmFormat* format, int32_t* extra) override {
    if (extra) *extra = 0;
    if (!session_ || !format) return kError;
    *format = session_->out;
    return kOk;
  }

  void Stop() override {
    if (!producer_.joinable()) return;
    std::shared_ptr<Session> s = session_;
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->stop = true;
      s->cv.notify_all();
      // A network read notices the stop only at its next poll; past the
      // wait the producer ends alone and frees the session with it.
      s->cv.wait_for(lock, std::chrono::milliseconds(options_.stop_wait_ms), [&] { return s->done; });
      if (!s->done) {
        producer_.detach();
        session_.reset();
        return;
      }
    }
    producer_.join();
  }

  void Pause() override { paused_ = true; }
  int32_t Resume() override {
    paused_ = false;
    return session_ ? kOk : kError;
  }

  int64_t GetDuration() override { return session_ ? session_->duration_ms : -1; }

  int64_t GetCurrentPosition() override {
    std::shared_ptr<Session> s = session_;
    if (!s) return -1;
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->base_ms + static_cast<int64_t>(s->consumed / s->frame_bytes * 1000 / s->out.sampleRate);
  }

  int32_t Seek(int64_t position_ms) override {
    std::shared_ptr<Session> s = session_;
    if (!s || position_ms < 0) return kError;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->seek_ms = position_ms;
    s->generation++;
    s->head = s->size = 0;
    s->eof = s->failed = false;
    s->base_ms = position_ms;
    s->consumed = 0;
    s->cv.notify_all();
    return kOk;
  }

  void Rewind() override { Seek(0); }

  int32_t Read(uint8_t* buffer, int32_t bytes, AudioPcmFormat* format) override {
    std::shared_ptr<Session> s = session_;
    if (!s || !buffer || bytes <= 0) return kReadFailed;
    if (format) {
      format->channels = s->out.channels;
      format->sampleRate = s->out.sampleRate;
      format->bitsPerSample = 16;
    }
    if (s->inline_decode) {
      while (true) {
        {
          std::lock_guard<std::mutex> lock(s->mutex);
          const bool seek_pending = s->seek_ms >= 0;
          if (!seek_pending && (s->size >= static_cast<size_t>(bytes) || s->at_end)) break;
        }
        Step(s.get());
      }
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    size_t want = std::min<size_t>(static_cast<size_t>(bytes), s->size);
    want -= want % s->frame_bytes;
    if (want == 0) {
      if (s->size >= static_cast<size_t>(s->frame_bytes)) return 0;  // caller's buffer below one frame
      if (s->failed) return kReadFailed;
      return s->eof ? kReadEnd : 0;
    }
    size_t first = std::min(want, s->ring.size() - s->head);
    memcpy(buffer, s->ring.data() + s->head, first);
    memcpy(buffer + first, s->ring.data(), want - first);
    s->head = (s->head + want) % s->ring.size();
    s->size -= want;
    s->consumed += want;
    if (s->wanted_room && s->ring.size() - s->size >= s->wanted_room) s->cv.notify_all();
    return static_cast<int32_t>(want);
  }

  void Close() override {
    Stop();
    session_.reset();
  }

 private:
  const AudioDecoderOptions options_;
  std::shared_ptr<Session> session_;
  std::thread producer_;
  std::atomic<bool> paused_{false};
};

}  // namespace

std::unique_ptr<AudioDecoder> CreateFfmpegAudioDecoder(const AudioDecoderOptions& options) {
  return std::make_unique<FfmpegAudioDecoder>(options);
}

}  // namespace zuv::base
