/*
 * Plays audio files into the playout mixer by decoding each one completely into 16-bit samples
 * before playback starts. The manager opens a source, hooks up its end callback, adds it to the
 * transport and keeps it in a map under its id. From then on the mixer pulls 10 ms blocks from the
 * source. When a file runs out, the source calls back from inside that pull, and the manager moves
 * the event to its own thread before posting a message to the handler. A source has its own lock,
 * apart from the manager's, and must leave the transport before it is destroyed.
 */
#include "sdk/base/audio_device_ctl/file_audio_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "api/audio/audio_frame.h"
#include "absl/strings/match.h"
#include "api/audio_codecs/audio_format.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/g711/audio_decoder_g711.h"
#include "api/audio_codecs/g722/audio_decoder_g722.h"
#include "api/audio_codecs/ilbc/audio_decoder_ilbc.h"
#include "api/audio_codecs/L16/audio_decoder_L16.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/rtp_headers.h"
#include "modules/audio_coding/acm2/acm_receiver.h"
#include "modules/audio_coding/include/audio_coding_module.h"
#include "system_wrappers/include/clock.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_device_ctl/file_audio_reader.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/device_ctl/device_ctl_notifications.h"

namespace zuv::base {
namespace {

// Shared by all managers in the process, so their ids don't overlap. Counting from 1 keeps ids
// apart from the -1 that means failure.
std::atomic<int32_t> g_next_file_id{1};

// Puts the low byte first whatever the host's byte order: bytes 34 12 in hex give 0x1234.
uint16_t RawSample(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::vector<int16_t> ToSamples(const unsigned char* bytes, size_t size, size_t channels) {
  // Rounds down to whole frames, so a cut-off tail is dropped: 11 bytes of stereo give 2 frames,
  // and the last 3 bytes are ignored. The channel count must not be zero, which OpenFile checks
  // first.
  const size_t frames = size / (2 * channels);
  std::vector<int16_t> samples(frames * channels);
  // Read as unsigned and then cast, so the bytes FF FF become -1 and not 65535.
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(RawSample(bytes + 2 * i));
  return samples;
}

// An iLBC file decoded whole with the engine's decoder: 8 kHz mono.
bool DecodeIlbc(const std::vector<unsigned char>& file, WavPcm* pcm, std::string* error) {
  IlbcFile ilbc;
  if (!ReadIlbcFile(file.data(), file.size(), &ilbc, error)) return false;
  std::unique_ptr<webrtc::AudioDecoder> decoder =
      webrtc::AudioDecoderIlbc::MakeAudioDecoder(webrtc::AudioDecoderIlbc::Config());
  if (!decoder) {
    *error = "no iLBC decoder";
    return false;
  }
  // At 8 kHz a millisecond is 8 samples, so a 30 ms frame has 240 samples and a 20 ms frame 160.
  const size_t frame_samples = static_cast<size_t>(ilbc.frame_ms * 8);
  pcm->rate = 8000;
  pcm->channels = 1;
  // Sized once for the whole file, so each frame can be decoded straight into its place at i *
  // frame_samples.
  pcm->samples.resize(ilbc.frame_count * frame_samples);
  for (size_t i = 0; i < ilbc.frame_count; ++i) {
    webrtc::AudioDecoder::SpeechType type;
    // The output limit is given in bytes, for a 240-sample frame 480, so the decoder can't write
    // into the next frame's place.
    const int decoded = decoder->Decode(ilbc.frames + i * ilbc.frame_bytes, ilbc.frame_bytes, 8000,
                                        frame_samples * sizeof(int16_t),
                                        pcm->samples.data() + i * frame_samples, &type);
    // A negative result or a short frame gives up on the whole file. Going on would leave a
    // stretch of zeros inside the recording.
    if (decoded != static_cast<int>(frame_samples)) {
      *error = "iLBC frame " + std::to_string(i) + " does not decode";
      return false;
    }
  }
  return true;
}

// A pre-encoded file through the engine's receiver, on a simulated clock
// that moves 10 ms per block: a packet every |pacsize| samples, then
// 10-ms blocks at the codec's rate.
bool DecodePreencoded(const std::vector<unsigned char>& file,
                      const CodecInst& codec,
                      WavPcm* pcm,
                      std::string* error) {
  // Pairs of offset and length into the file's bytes. Nothing is copied, so the file has to stay
  // in memory until the last packet is inserted.
  std::vector<std::pair<size_t, size_t>> packets;
  if (!ReadLengthPrefixedPackets(file.data(), file.size(), &packets, error)) return false;
  // The name may fill its array without a terminator, so its length is bounded by the array's
  // size.
  const std::string name(codec.plname, strnlen(codec.plname, sizeof(codec.plname)));
  // The divisions further down need exact results. At 48000 Hz a 10 ms block is 480 samples, so a
  // packet of 960 passes as two blocks and one of 1000 is refused. The payload type has to fit
  // RTP's 7 bits.
  if (codec.plfreq < 8000 || codec.plfreq > 48000 || codec.plfreq % 100 != 0 || codec.pacsize <= 0 ||
      codec.pacsize % (codec.plfreq / 100) != 0 || codec.channels < 1 || codec.channels > 2 ||
      codec.pltype < 0 || codec.pltype > 127) {
    *error = "codec record " + name + "/" + std::to_string(codec.plfreq) + "/" +
             std::to_string(codec.channels) + ", packet " + std::to_string(codec.pacsize) +
             " is not decodable";
    return false;
  }
  // Opus is described with two channels, "stereo" telling what it carries.
  webrtc::SdpAudioFormat format(name, codec.plfreq, codec.channels);
  if (absl::EqualsIgnoreCase(name, "opus")) {
    // WebRTC accepts Opus only when it is described with two channels. A mono file therefore goes
    // in as 2 channels with stereo=0, while codec.channels still decides the output.
    format.num_channels = 2;
    format.parameters["stereo"] = codec.channels == 2 ? "1" : "0";
  }
  // The engine's receiver aborts on a codec its factory cannot make.
  rtc::scoped_refptr<webrtc::AudioDecoderFactory> factory =
      webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderIlbc,
                                        webrtc::AudioDecoderG722, webrtc::AudioDecoderG711,
                                        webrtc::AudioDecoderL16>();
  if (!factory->IsSupportedDecoder(format)) {
    *error = "codec " + name + "/" + std::to_string(codec.plfreq) + "/" +
             std::to_string(codec.channels) + " is not supported";
    return false;
  }
  webrtc::SimulatedClock clock(webrtc::Timestamp::Seconds(1));
  webrtc::AudioCodingModule::Config config(factory);
  // The config holds only a pointer. The clock is declared before the receiver and so is destroyed
  // after it.
  config.clock = &clock;
  webrtc::acm2::AcmReceiver receiver(config);
  // Ties the payload type to the format. The headers below carry the same type, which is how the
  // receiver finds the decoder.
  receiver.SetCodecs({{codec.pltype, format}});
  const int block = codec.plfreq / 100;
  const int blocks_per_packet = codec.pacsize / block;
  webrtc::RTPHeader header;
  header.payloadType = static_cast<uint8_t>(codec.pltype);
  header.ssrc = 0;
  header.markerBit = false;
  pcm->rate = codec.plfreq;
  pcm->channels = codec.channels;
  pcm->samples.clear();
  webrtc::AudioFrame frame;
  for (size_t p = 0; p < packets.size(); ++p) {
    // Consecutive numbers tell the receiver that no packet is missing. The cast wraps after 65535,
    // as RTP sequence numbers do.
    header.sequenceNumber = static_cast<uint16_t>(0x1234 + p);
    // Counts in samples, so with packets of 960 samples packet 3 is stamped 2880.
    header.timestamp = static_cast<uint32_t>(p * static_cast<size_t>(codec.pacsize));
    if (receiver.InsertPacket(header, rtc::ArrayView<const uint8_t>(file.data() + packets[p].first,
                                                                    packets[p].second)) != 0) {
      *error = "codec " + name + " refused packet " + std::to_string(p);
      return false;
    }
    // Takes out as much audio as the packet put in before inserting the next one, so packets don't
    // pile up in the receiver.
    for (int b = 0; b < blocks_per_packet; ++b) {
      bool muted = false;
      // Asks for the codec's own rate, so no resampling happens here and a block must have exactly
      // the expected size.
      if (receiver.GetAudio(codec.plfreq, &frame, &muted) != 0 ||
          frame.samples_per_channel_ != static_cast<size_t>(block)) {
        *error = "codec " + name + " did not decode packet " + std::to_string(p);
        return false;
      }
      // The samples of a frame reported as muted aren't meaningful. Once it is marked muted,
      // data() reads as zeros, and the copy below puts silence in its place.
      if (muted) frame.Mute();
      std::vector<int16_t> block_samples(static_cast<size_t>(block) * codec.channels);
      // Both branches write codec.channels interleaved channels, because that is the count already
      // stored in pcm.
      if (frame.num_channels_ == codec.channels) {
        std::copy(frame.data(), frame.data() + block_samples.size(), block_samples.begin());
      } else {
        // The decoder's channel count differs: take its first channel.
        for (size_t i = 0; i < static_cast<size_t>(block); ++i)
          for (size_t c = 0; c < codec.channels; ++c)
            block_samples[i * codec.channels + c] = frame.data()[i * frame.num_channels_];
      }
      pcm->samples.insert(pcm->samples.end(), block_samples.begin(), block_samples.end());
      clock.AdvanceTimeMilliseconds(10);
    }
  }
  return true;
}

// The 0 for other formats doubles as the answer "not raw PCM", which StartKind and OpenFile rely
// on.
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

namespace {

// What a failed start logs: "pcm file ", "pre-encoded file " or "file ".
const char* StartKind(int32_t format) {
  if (RawPcmRate(format) != 0) return "pcm file ";
  return format == kFileFormatPreencoded ? "pre-encoded file " : "file ";
}

}  // namespace

// Wraps OpenFile with the log line and the first volume. On failure it returns null with the
// reason in *error, so error must not be null. A scale that SetAudioScaling refuses doesn't fail
// the open: the source just keeps the scale it was built with.
std::unique_ptr<FileAudioSource> FileAudioSource::Open(int32_t id,
                                                       const std::string& path,
                                                       int32_t format,
                                                       int32_t channels,
                                                       float volume_scale,
                                                       std::string* error,
                                                       const CodecInst* codec,
                                                       const PlayOptions& options) {
  std::unique_ptr<FileAudioSource> source =
      OpenFile(id, path, format, channels, error, codec, options);
  if (!source) {
    RTC_LOG(LS_WARNING) << "StartPlayingFile() failed to initialize " << StartKind(format) << path;
    return nullptr;
  }
  // A pre-encoded file keeps the scale it has.
  if (format != kFileFormatPreencoded) source->SetAudioScaling(volume_scale);
  return source;
}

// Checks the arguments before touching the disk, then loads, decodes and turns the start and stop
// times into positions. Each early return leaves its reason in *error.
std::unique_ptr<FileAudioSource> FileAudioSource::OpenFile(int32_t id,
                                                           const std::string& path,
                                                           int32_t format,
                                                           int32_t channels,
                                                           std::string* error,
                                                           const CodecInst* codec,
                                                           const PlayOptions& options) {
  const int raw_rate = RawPcmRate(format);
  if (format != kFileFormatWav && format != kFileFormatCompressed &&
      format != kFileFormatPreencoded && raw_rate == 0) {
    *error = "file format " + std::to_string(format) + " is not played";
    return nullptr;
  }
  // The decoding step below dereferences codec for this format.
  if (format == kFileFormatPreencoded && !codec) {
    *error = "a pre-encoded file needs a codec record";
    return nullptr;
  }
  // Only raw PCM depends on the caller's channel count, since there is no header to read it from.
  if (raw_rate != 0 && (channels < 1 || channels > 2)) {
    *error = "raw PCM takes 1 or 2 channels, not " + std::to_string(channels);
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return nullptr;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Tested before the buffer is allocated. A failed tellg gives -1, which has to be caught while
  // the value is still signed, as the cast would make it huge.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxFileBytes) {
    *error = "cannot read " + path + " (missing, or above the size limit)";
    return nullptr;
  }
  in.seekg(0);
  std::vector<unsigned char> file(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(file.data()), size);
  // A read that ends early sets the stream's fail state, so a file that shrank since its size was
  // taken is refused.
  if (!in) {
    *error = "cannot read " + path;
    return nullptr;
  }
  WavPcm pcm;
  // Exactly one branch fills pcm. The conditional chain picks the decoder by format and is true
  // when that decoder failed.
  if (raw_rate != 0) {
    pcm.rate = raw_rate;
    pcm.channels = static_cast<size_t>(channels);
    pcm.samples = ToSamples(file.data(), file.size(), pcm.channels);
  } else if (format == kFileFormatCompressed     ? !DecodeIlbc(file, &pcm, error)
             : format == kFileFormatPreencoded ? !DecodePreencoded(file, *codec, &pcm, error)
                                               : !ReadWavFile(file.data(), file.size(), &pcm, error)) {
    *error = path + ": " + *error;
    return nullptr;
  }
  // An empty raw file, or one shorter than a frame, passes the steps above without an error and is
  // stopped here.
  if (pcm.samples.empty()) {
    *error = path + ": no samples";
    return nullptr;
  }
  // The positions in whole frames; a pre-encoded file plays whole.
  const bool whole = format == kFileFormatPreencoded;
  const uint64_t frames = pcm.samples.size() / pcm.channels;
  // Widened to 64 bits before multiplying: 300000 ms at 48000 Hz is 14.4 billion, too much for 32
  // bits before the division. At 16000 Hz, 1500 ms gives frame 24000.
  const uint64_t start = whole ? 0 : uint64_t{options.start_ms} * static_cast<uint64_t>(pcm.rate) / 1000;
  // A stop time of 0 means the end of the file, and one beyond the end is cut back to it.
  const uint64_t stop =
      whole || options.stop_ms == 0
          ? frames
          : std::min(frames, uint64_t{options.stop_ms} * static_cast<uint64_t>(pcm.rate) / 1000);
  // Also catches a start beyond the end of the file. Playback depends on begin being below end: a
  // looping source with an empty range would never fill its block.
  if (start >= stop) {
    *error = path + ": start position " + std::to_string(options.start_ms) + " ms is not before the " +
             (options.stop_ms == 0 || whole ? std::string("end (") + std::to_string(frames * 1000 / pcm.rate) + " ms)"
                                            : "stop position " + std::to_string(options.stop_ms) + " ms");
    return nullptr;
  }
  const int rate = pcm.rate;
  const size_t file_channels = pcm.channels;
  // Frame positions become sample offsets here, so frame 24000 of a stereo file is sample 48000
  // and stays on a frame boundary.
  return std::unique_ptr<FileAudioSource>(new FileAudioSource(
      id, rate, file_channels, std::move(pcm.samples), static_cast<size_t>(start) * file_channels,
      static_cast<size_t>(stop) * file_channels, options));
}

// Takes positions in samples, counted over all channels. The notification time is converted to the
// same unit: 500 ms at 16000 Hz stereo is 8000 * 2 = 16000 samples, and 0 turns it off.
FileAudioSource::FileAudioSource(int32_t id, int rate, size_t channels, std::vector<int16_t> samples, size_t begin,
                                 size_t end, const PlayOptions& options)
    : id_(id),
      rate_(rate),
      channels_(channels),
      samples_(std::move(samples)),
      begin_(begin),
      end_(end),
      loop_(options.loop),
      notification_samples_(uint64_t{options.notification_ms} * static_cast<uint64_t>(rate) / 1000 * channels),
      position_(begin) {}

FileAudioSource::~FileAudioSource() = default;

// The callback is copied under the same lock during a pull and called after the lock is released.
// It runs on the thread that pulls, so it should hand longer work elsewhere.
void FileAudioSource::set_on_end(std::function<void(int32_t)> on_end) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_end_ = std::move(on_end);
}

void FileAudioSource::set_on_notification(std::function<void(int32_t, uint32_t)> on_notification) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_notification_ = std::move(on_notification);
}

int32_t FileAudioSource::SetAudioScaling(float scale) {
  // Written as a negated range test so that NaN, which fails every comparison, is refused too.
  if (!(scale >= 0.0f && scale <= kMaxAudioScaling)) {
    RTC_LOG(LS_WARNING) << "SetAudioScaling() non-allowed scale factor.";
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  volume_scale_ = scale;
  return 0;
}

// Gives the place in the file, not the time played: it includes the start offset and jumps back
// when looping. Sample 48000 of a 16000 Hz stereo file is frame 24000, so 1500 ms. After the end
// or a stop it returns -1.
int32_t FileAudioSource::GetPlayoutPosition(uint32_t* position_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!playing_.load() || !position_ms) return -1;
  *position_ms = static_cast<uint32_t>(uint64_t{position_ / channels_} * 1000 / static_cast<uint64_t>(rate_));
  return 0;
}

// One pull delivers 10 ms at the mixer's rate. Samples are picked under the lock, callbacks run
// after it, and the frame is filled last, resampled if the rates differ.
webrtc::AudioMixer::Source::AudioFrameInfo FileAudioSource::GetAudioFrameWithInfo(
    int sample_rate_hz, webrtc::AudioFrame* frame) {
  const size_t in_frames = static_cast<size_t>(rate_) / 100;
  const size_t out_frames = static_cast<size_t>(sample_rate_hz) / 100;
  // The samples are written straight into the frame's fixed buffer further down, so a block that
  // wouldn't fit has to be refused first.
  if (sample_rate_hz <= 0 || out_frames * channels_ > webrtc::AudioFrame::kMaxDataSizeSamples) {
    return AudioFrameInfo::kError;
  }
  // Starts as silence, so a file that ends in the middle of a block is padded with zeros. The
  // buffer is also used outside the lock, so two pulls of one source must not overlap.
  block_.assign(in_frames * channels_, 0);
  // Filled under the lock and called after it, so a callback may call back into this source
  // without blocking on its mutex.
  std::function<void(int32_t)> ended;
  std::function<void(int32_t, uint32_t)> notify;
  uint32_t notify_at_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!playing_.load() || position_ >= end_) {
      // The end is noticed on the pull after the last samples, so the final block still goes out
      // as normal audio. The flag lets the end be reported once.
      if (playing_.load() && !end_reported_) {
        end_reported_ = true;
        playing_ = false;
        ended = on_end_;
      }
    } else {
      // Up to the stop position, then from the start again while looping.
      size_t filled = 0;
      // Can go round more than once per block: with 160 samples wanted and a loop of 100, it takes
      // 100, jumps back and takes 60.
      while (filled < block_.size()) {
        if (position_ >= end_) {
          if (!loop_) break;
          position_ = begin_;
        }
        const size_t take = std::min(block_.size() - filled, end_ - position_);
        for (size_t i = 0; i < take; ++i) {
          const float v = samples_[position_ + i] * volume_scale_;
          // Limits instead of wrapping: 30000 at scale 2 would be 60000 and becomes 32767.
          block_[filled + i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
        }
        position_ += take;
        filled += take;
      }
      // Counts what was delivered, repeats included, so it keeps growing while position_ jumps
      // back.
      played_samples_ += filled;
      // Wraps right away when a block ends exactly on the stop position. Left there, the next pull
      // would take the looping file for finished.
      if (position_ >= end_ && loop_) position_ = begin_;
      // Fires once, with the block that reaches the mark: 500 ms at 8000 Hz mono is 4000 samples,
      // reached with the 50th block of 80.
      if (notification_samples_ > 0 && !notified_ && played_samples_ >= notification_samples_) {
        notified_ = true;
        notify = on_notification_;
        notify_at_ms = static_cast<uint32_t>(uint64_t{position_ / channels_} * 1000 / static_cast<uint64_t>(rate_));
      }
    }
  }
  if (notify) notify(id_, notify_at_ms);
  if (ended) {
    ended(id_);
    frame->Mute();
    return AudioFrameInfo::kMuted;
  }
  // Pulls after the end or a stop get here, so a source still in the mixer adds nothing to the
  // mix.
  if (!playing_.load()) return AudioFrameInfo::kMuted;
  // Without data the frame only takes on its format and is muted. mutable_data() then clears it
  // and opens the buffer for writing.
  frame->UpdateFrame(0, nullptr, out_frames, sample_rate_hz, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadUnknown, channels_);
  int16_t* out = frame->mutable_data();
  if (sample_rate_hz == rate_) {
    std::copy(block_.begin(), block_.end(), out);
  } else {
    // The resampler is a member because it carries state from one block to the next. From 16000 to
    // 48000 Hz it turns 160 frames into 480.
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

// Takes the sources out of the mixer before the map destroys them, because the mixer holds plain
// pointers.
FileAudioPlayManager::~FileAudioPlayManager() { StopAll(); }

// Returns the new id, or -1 on failure. The sample_rate argument only goes into the failure log:
// the rate played comes from the format or from the file.
int32_t FileAudioPlayManager::StartPlaying(const std::string& path,
                                           int32_t format,
                                           int32_t channels,
                                           int32_t sample_rate,
                                           float volume_scale) {
  // Taken before the file is opened, since the source stores it, so a failed start uses up a
  // number.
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
  // A strong reference would form a ring from manager to source to callback and back. With a weak
  // one, an end that arrives after the manager has gone is ignored.
  std::weak_ptr<FileAudioPlayManager> weak = weak_from_this();
  rtc::MessageThread* thread = thread_;
  // Set before the source is added, because the mixer may pull as soon as it has the pointer.
  source->set_on_end([weak, thread](int32_t file_id) {
    // Pulled under the mixer's lock: the rest happens on the manager's thread.
    if (!thread) return;
    thread->PostTask([weak, file_id] {
      if (auto manager = weak.lock()) manager->OnEnded(file_id);
    });
  });
  // If the mixer doesn't take the source, it is destroyed on return and never enters the map.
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
      // Moved out under the lock, so of two calls for the same id only one gets the source and the
      // other returns -1.
      source = std::move(it->second);
      sources_.erase(it);
    }
  }
  if (!source) {
    RTC_LOG(LS_INFO) << "Stop Playing Fail: " << file_id << ", cannot find this file or it has been stopped";
    return -1;
  }
  // Done without holding mutex_, so this lock is never held while the mixer's is taken. Removal
  // comes before source goes out of scope and is destroyed.
  transport_->RemovePlayoutSource(source.get());
  source->Stop();
  RTC_LOG(LS_INFO) << "Stop Playing Audio file: " << file_id;
  return 0;
}

int32_t FileAudioPlayManager::SetMessageHandler(rtc::MessageHandler* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The handler is not owned. It is looked up when a file ends, so a change also applies to files
  // already playing, and null turns the message off.
  handler_ = handler;
  RTC_LOG(LS_INFO) << "message handler: " << handler;
  return 0;
}

void FileAudioPlayManager::StopAll() {
  std::map<int32_t, std::unique_ptr<FileAudioSource>> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empties the map in one step under the lock. End events still queued then find no entry and
    // send nothing.
    sources.swap(sources_);
  }
  for (auto& [id, source] : sources) {
    if (transport_) transport_->RemovePlayoutSource(source.get());
    source->Stop();
    RTC_LOG(LS_INFO) << "dtor: " << id;
  }
}

size_t FileAudioPlayManager::playing_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Includes files that have ended but haven't been taken out by StopPlaying.
  return sources_.size();
}

// The ended source stays in the mixer, silent, until StopPlaying takes it.
void FileAudioPlayManager::OnEnded(int32_t file_id) {
  RTC_LOG(LS_INFO) << "Play File End Call back : " << file_id;
  rtc::MessageHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sources_.find(file_id) == sources_.end()) return;  // stopped meanwhile
    // Copied so that the lock is free again before anything is posted.
    handler = handler_;
  }
  if (handler && thread_) {
    RTC_LOG(LS_INFO) << "message handler device ctl";
    // Posted instead of called, so the handler runs later from the message loop. The new object
    // travels with the message, and by rtc convention the receiving handler deletes it.
    thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("PlayFileEnded"), handler, kPlayFileEndedMessage,
                  new FileAudioEndedMessage(file_id));
  }
}

}  // namespace zuv::base
