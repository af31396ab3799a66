// The OpenH264 decoder's cost per 720p frame against a bare decode loop of
// the same library (DecodeFrameNoDelay and the picture's plane copy into a
// held buffer): paired rounds on the thread's CPU time, at most 1.15. The
// release's FFmpeg decoder's cost on the same stream is printed beside it
// (no limit). Exits non-zero when the limit fails.
#include <stdio.h>

#include <memory>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/video_coding/decoder_bench_util.h"
#include "media_engine/video_coding/h264_decoder_factory.h"
#include "media_engine/video_coding/openh264_decoder_impl.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "testing/codecs/av_encoder.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFrames = 60;
// Short rounds, many of them: a burst of another process's load falls on few
// pairs, and the median of the pairs' ratios leaves them out. Both sides
// decode the same units in a pair (their loops advance alike).
constexpr int kRounds = 80, kCallsPerRound = 12;

using vela::media::bench::Drop;
using vela::media::bench::Loop;

}  // namespace

int main() {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  const vela::media::OpenH264Library* library = vela::media::OpenH264Library::Get();
  if (!library) {
    printf("libopenh264.so.7 (2.x) not loadable\n");
    return 1;
  }
  vela::testing::AvEncoder encoder("libx264", kWidth, kHeight, kFrames);
  std::vector<webrtc::EncodedImage> stream;
  for (int i = 0; i < kFrames; ++i) {
    auto unit = encoder.Encode();
    if (!unit) continue;
    stream.push_back(vela::testing::EncodedImageOf(unit->data, unit->key, kWidth, kHeight, 3000u * i));
  }
  if (stream.size() != static_cast<size_t>(kFrames)) {
    printf("libx264 gave %zu of %d frames\n", stream.size(), kFrames);
    return 1;
  }
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecH264);
  settings.set_max_render_resolution({kWidth, kHeight});

  vela::media::OpenH264DecoderImpl ours(library, vela::media::CreateNewMvxConfig());
  Drop ours_out;
  ours.RegisterDecodeCompleteCallback(&ours_out);
  ours.Configure(settings);
  Loop ours_loop{&stream};

  std::unique_ptr<vela::media::OpenH264Library::Decoder> bare = library->CreateDecoder(nullptr, nullptr);
  rtc::scoped_refptr<webrtc::I420Buffer> held = webrtc::I420Buffer::Create(kWidth, kHeight);
  int bare_pictures = 0;
  Loop bare_loop{&stream};
  auto bare_decode = [&] {
    const webrtc::EncodedImage& image = bare_loop.Next();
    vela::media::OpenH264Library::Picture picture;
    bool ready = false;
    bare->Decode(image.data(), static_cast<int>(image.size()), image.Timestamp(), &picture, &ready);
    if (!ready) return;
    ++bare_pictures;
    libyuv::CopyPlane(picture.planes[0], picture.stride_y, held->MutableDataY(), held->StrideY(), kWidth, kHeight);
    libyuv::CopyPlane(picture.planes[1], picture.stride_uv, held->MutableDataU(), held->StrideU(), kWidth / 2,
                      kHeight / 2);
    libyuv::CopyPlane(picture.planes[2], picture.stride_uv, held->MutableDataV(), held->StrideV(), kWidth / 2,
                      kHeight / 2);
  };
  // Rounds of a whole stream each, so both sides decode the same frames.
  const vela::testing::PairedRatio ratio = vela::testing::MeasureOrderBalancedRatio(
      kRounds, kCallsPerRound, [&] { ours.Decode(ours_loop.Next(), false, 0); }, bare_decode);

  std::unique_ptr<webrtc::VideoDecoder> ffmpeg = vela::media::CreateH264Decoder(vela::media::CreateNewMvxConfig());
  Drop ffmpeg_out;
  ffmpeg->RegisterDecodeCompleteCallback(&ffmpeg_out);
  ffmpeg->Configure(settings);
  Loop ffmpeg_loop{&stream};
  const vela::testing::CallCost ffmpeg_cost =
      vela::testing::MeasureCallCost(8, kFrames, [&] { ffmpeg->Decode(ffmpeg_loop.Next(), false, 0); });

  if (ours_out.frames == 0 || bare_pictures == 0 || ffmpeg_out.frames == 0) {
    printf("a decoder delivered nothing (ours %d, bare %d, FFmpeg %d)\n", ours_out.frames, bare_pictures,
           ffmpeg_out.frames);
    return 1;
  }
  const int over =
      vela::testing::CheckPairedRatio("OpenH264DecoderImpl / bare OpenH264 decode and copy per 720p frame", ratio, 1.15);
  printf("the release's FFmpeg decoder on the same stream: %.4g s per frame (quartiles %.4g-%.4g; thread CPU)\n",
         ffmpeg_cost.median, ffmpeg_cost.low_quartile, ffmpeg_cost.high_quartile);
  if (!vela::testing::JudgesPlainLimit("the limit of 1.15", "our code is instrumented, the library is not")) return 0;
  return over;
}
