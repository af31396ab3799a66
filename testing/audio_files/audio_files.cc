/*
 * Generates audio test inputs: sine tones as WAV, MP3 and Opus files, WAV files with freely chosen
 * header sizes, and iLBC or Opus packets as byte strings. The MP3 and Opus files share one
 * libavcodec and libavformat path, while the byte strings come from WebRTC's encoders, fed 10 ms
 * at a time. WriteToneSet combines the tone writers to fill a TempDir, which deletes its directory
 * when destroyed. File writers report failure as false, the byte builders as an empty string.
 */
#include "testing/audio_files/audio_files.h"

#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <fstream>
#include <vector>

#include "api/audio_codecs/ilbc/audio_encoder_ilbc.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "common_audio/wav_file.h"
#include "rtc_base/buffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace vela::testing {

namespace {

// The index counts samples per channel, so all channels carry the same tone. At 16000 Hz a 1000 Hz
// tone has 16 samples per period and reaches its amplitude at i = 4.
double Sample(const ToneFile& tone, int64_t i) {
  return tone.amplitude * std::sin(2.0 * M_PI * tone.frequency * static_cast<double>(i) / tone.sample_rate);
}

// Returns false so that a caller can report and leave in one statement. With code 0 no libav error
// text is added.
bool Fail(const std::string& what, int code = 0) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (code) av_strerror(code, text, sizeof(text));
  fprintf(stderr, "audio_files: %s %s\n", what.c_str(), text);
  return false;
}

// The tone through the named libavcodec encoder into the container the
// path's extension names.
bool EncodeTone(const std::string& path, const char* encoder_name, const ToneFile& tone, int bit_rate) {
  const AVCodec* encoder = avcodec_find_encoder_by_name(encoder_name);
  if (!encoder) return Fail(std::string("no encoder ") + encoder_name);
  AVFormatContext* out = nullptr;
  int rc = avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str());
  if (rc < 0 || !out) return Fail("no muxer for " + path, rc);
  AVCodecContext* ctx = avcodec_alloc_context3(encoder);
  AVStream* stream = avformat_new_stream(out, nullptr);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  bool ok = false;
  // Runs once; a break skips to the shared cleanup below with ok still false.
  do {
    ctx->sample_rate = tone.sample_rate;
    av_channel_layout_default(&ctx->ch_layout, tone.channels);
    // Takes the encoder's first listed format; the switch below must handle it, or encoding ends
    // as a failure.
    ctx->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    ctx->bit_rate = bit_rate;
    // One tick per sample, which lets the sample position serve as the frame's pts.
    ctx->time_base = AVRational{1, tone.sample_rate};
    // Such containers keep the codec's setup data in their own header, so the encoder has to know
    // before it is opened.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(ctx, encoder, nullptr)) < 0) {
      Fail("encoder open", rc);
      break;
    }
    // Copied after opening, because opening fills in setup data that the muxer needs for its
    // header.
    avcodec_parameters_from_context(stream->codecpar, ctx);
    stream->time_base = ctx->time_base;
    if ((rc = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
      Fail("open " + path, rc);
      break;
    }
    if ((rc = avformat_write_header(out, nullptr)) < 0) {
      Fail("header", rc);
      break;
    }
    // Encoders that take frames of any length report 0. At 48000 Hz, 1000 ms and a frame size of
    // 1152, the loop sends 42 frames; the last holds 768 tone samples and 384 of silence.
    const int frame_size = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    const int64_t total = static_cast<int64_t>(tone.sample_rate) * tone.duration_ms / 1000;
    auto write_packets = [&]() {
      while (avcodec_receive_packet(ctx, packet) == 0) {
        // Writing the header may have replaced the stream's time base, so timestamps are converted
        // from the encoder's.
        av_packet_rescale_ts(packet, ctx->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (av_interleaved_write_frame(out, packet) < 0) return false;
      }
      return true;
    };
    bool written = true;
    for (int64_t pos = 0; pos < total && written; pos += frame_size) {
      // Set again on each pass because av_frame_unref resets the frame; av_frame_get_buffer sizes
      // its allocation from the sample count, format and layout.
      frame->nb_samples = frame_size;
      frame->format = ctx->sample_fmt;
      frame->sample_rate = ctx->sample_rate;
      av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
      if (av_frame_get_buffer(frame, 0) < 0) {
        written = false;
        break;
      }
      for (int i = 0; i < frame_size; ++i) {
        double v = pos + i < total ? Sample(tone, pos + i) : 0.0;
        for (int c = 0; c < tone.channels; ++c) {
          // Interleaved formats share data[0], planar ones have one plane per channel. In stereo,
          // sample 3 of channel 1 is element 7 of data[0], or element 3 of data[1].
          switch (ctx->sample_fmt) {
            case AV_SAMPLE_FMT_S16:
              reinterpret_cast<int16_t*>(frame->data[0])[i * tone.channels + c] = int16_t(v * 32767);
              break;
            case AV_SAMPLE_FMT_S16P:
              reinterpret_cast<int16_t*>(frame->data[c])[i] = int16_t(v * 32767);
              break;
            case AV_SAMPLE_FMT_FLT:
              reinterpret_cast<float*>(frame->data[0])[i * tone.channels + c] = float(v);
              break;
            case AV_SAMPLE_FMT_FLTP:
              reinterpret_cast<float*>(frame->data[c])[i] = float(v);
              break;
            case AV_SAMPLE_FMT_S32P:
              // The factor is a double: as a float it would round to 2147483648, which at v = 1
              // does not fit int32_t.
              reinterpret_cast<int32_t*>(frame->data[c])[i] = int32_t(v * 2147483647.0);
              break;
            default:
              written = false;
          }
        }
      }
      frame->pts = pos;
      written = written && avcodec_send_frame(ctx, frame) >= 0 && write_packets();
      av_frame_unref(frame);
    }
    if (!written) {
      Fail("encoding");
      break;
    }
    // A null frame starts the flush: packets the encoder still holds must come out before the
    // trailer is written.
    avcodec_send_frame(ctx, nullptr);
    write_packets();
    ok = av_write_trailer(out) == 0;
  } while (false);
  // Closed separately because avformat_free_context does not close the file. pb is still null if
  // the run ended before the file was opened.
  if (out->pb) avio_closep(&out->pb);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  avformat_free_context(out);
  return ok;
}

// Shifting fixes the byte order whatever the host's: 0x12345678 becomes 78 56 34 12.
void PutLe32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(char((v >> (8 * i)) & 0xff));
}
void PutLe16(std::string* s, uint16_t v) {
  s->push_back(char(v & 0xff));
  s->push_back(char(v >> 8));
}

}  // namespace

bool WriteToneWav(const std::string& path, const ToneFile& tone) {
  // Samples per channel. The cast comes before the multiplication because 48000 Hz times 60000 ms
  // already exceeds 32 bits.
  const int64_t total = static_cast<int64_t>(tone.sample_rate) * tone.duration_ms / 1000;
  std::vector<int16_t> samples(static_cast<size_t>(total) * tone.channels);
  for (int64_t i = 0; i < total; ++i) {
    for (int c = 0; c < tone.channels; ++c) samples[i * tone.channels + c] = int16_t(Sample(tone, i) * 32767);
  }
  webrtc::WavWriter writer(path, tone.sample_rate, static_cast<size_t>(tone.channels));
  // The count covers all channels together. The writer's destructor completes the header, so the
  // file is finished only when this function returns.
  writer.WriteSamples(samples.data(), samples.size());
  return true;
}

bool WriteToneMp3(const std::string& path, const ToneFile& tone) {
  return EncodeTone(path, "libmp3lame", tone, 128000);
}

// libopus accepts 8000, 12000, 16000, 24000 and 48000 Hz; another rate, such as 44100, fails when
// the encoder is opened.
bool WriteToneOpus(const std::string& path, const ToneFile& tone) {
  return EncodeTone(path, "libopus", tone, 64000);
}

// Both sizes go into the header as given, while data_bytes alone sets how many zero bytes follow,
// so header and content can disagree on purpose. A consistent file with 3200 data bytes needs
// data_size 3200 and riff_size 3236, as the RIFF size leaves out the first 8 of the 44 header
// bytes.
bool WriteRawWav(const std::string& path, int sample_rate, int channels, uint32_t riff_size, uint32_t data_size,
                 uint32_t data_bytes) {
  std::string bytes = "RIFF";
  PutLe32(&bytes, riff_size);
  bytes += "WAVEfmt ";
  PutLe32(&bytes, 16);
  PutLe16(&bytes, 1);
  PutLe16(&bytes, uint16_t(channels));
  PutLe32(&bytes, uint32_t(sample_rate));
  PutLe32(&bytes, uint32_t(sample_rate * channels * 2));
  PutLe16(&bytes, uint16_t(channels * 2));
  PutLe16(&bytes, 16);
  bytes += "data";
  PutLe32(&bytes, data_size);
  bytes.append(data_bytes, '\0');
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string IlbcFileBytes(std::span<const int16_t> samples, int frame_ms) {
  if (frame_ms != 20 && frame_ms != 30) return {};
  webrtc::AudioEncoderIlbcConfig config;
  config.frame_size_ms = frame_ms;
  std::unique_ptr<webrtc::AudioEncoder> encoder = webrtc::AudioEncoderIlbc::MakeAudioEncoder(config, 102);
  if (!encoder) return {};
  std::string bytes = frame_ms == 20 ? "#!iLBC20\n" : "#!iLBC30\n";
  const size_t frame_bytes = frame_ms == 20 ? 38 : 50;
  uint32_t timestamp = 0;
  // iLBC runs at 8000 Hz, so 80 samples are 10 ms. The encoder returns nothing until a frame is
  // full: 400 samples at 20 ms make five blocks but two frames, giving 9 + 2 * 38 = 85 bytes.
  // Samples that do not fill a frame are left out.
  for (size_t at = 0; at + 80 <= samples.size(); at += 80, timestamp += 80) {
    rtc::Buffer encoded;
    encoder->Encode(timestamp, rtc::ArrayView<const int16_t>(samples.data() + at, 80), &encoded);
    if (encoded.size() == 0) continue;
    if (encoded.size() != frame_bytes) return {};
    bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  }
  return bytes;
}

std::string PreencodedOpusBytes(std::span<const int16_t> samples, int channels) {
  if (channels != 1 && channels != 2) return {};
  webrtc::AudioEncoderOpusConfig config;
  config.frame_size_ms = 20;
  config.num_channels = static_cast<size_t>(channels);
  config.application = webrtc::AudioEncoderOpusConfig::ApplicationMode::kAudio;
  config.bitrate_bps = 64000;
  std::unique_ptr<webrtc::AudioEncoder> encoder = webrtc::AudioEncoderOpus::MakeAudioEncoder(config, 111);
  if (!encoder) return {};
  // 10 ms at 48000 Hz, interleaved. In stereo the read position moves by 960 values while the
  // timestamp moves by 480, since it counts samples per channel.
  const size_t block = 480 * static_cast<size_t>(channels);
  std::string bytes;
  uint32_t timestamp = 0;
  for (size_t at = 0; at + block <= samples.size(); at += block, timestamp += 480) {
    rtc::Buffer encoded;
    encoder->Encode(timestamp, rtc::ArrayView<const int16_t>(samples.data() + at, block), &encoded);
    if (encoded.size() == 0) continue;
    if (encoded.size() > 0xffff) return {};
    // Packets vary in length, so each is preceded by its size in two bytes, which is why larger
    // ones are refused above.
    PutLe16(&bytes, static_cast<uint16_t>(encoded.size()));
    bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  }
  return bytes;
}

bool WriteToneSet(const TempDir& dir) {
  // The order must match kToneSetFiles, because the extension picks the container for the last
  // two. The first failure stops the chain and leaves earlier files in place.
  return WriteToneWav(dir.File(kToneSetFiles[0]), ToneFile{16000, 1}) &&
         WriteToneWav(dir.File(kToneSetFiles[1]), ToneFile{44100, 2}) &&
         WriteToneMp3(dir.File(kToneSetFiles[2]), ToneFile{48000, 2}) &&
         WriteToneOpus(dir.File(kToneSetFiles[3]), ToneFile{48000, 2});
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/vela-audio-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  char* made = mkdtemp(buf.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // An empty path means no directory was made. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace vela::testing
