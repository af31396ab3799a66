// vela-demo: runs a loopback call between two media sides of the engine in
// this process (127.0.0.1 only) and prints what flows, once a second.
//
//   vela-demo [--seconds N] [--codec vp8|vp9|h264] [--verbose]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "media_engine/pc/loopback_call.h"
#include "media_engine/rtc_base/log.h"

namespace {

void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--seconds N] [--codec vp8|vp9|h264] [--verbose]\n", argv0);
}

}  // namespace

// Exits with 0 when the call passes or help was asked for, 1 when a check fails, and 2 on bad
// arguments.
int main(int argc, char** argv) {
  int seconds = 5;
  std::string codec = "vp8";
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last, with no value after it, fails this test and ends in the usage branch
    // with exit code 2.
    if (arg == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      // The whole argument must be a number: "5x" leaves end at the x and is refused, and an empty
      // argument parses as 0, which is below 1. The upper bound also keeps the cast to int
      // lossless.
      if (!end || *end || v < 1 || v > 3600) {
        Usage(argv[0]);
        return 2;
      }
      seconds = static_cast<int>(v);
    } else if (arg == "--codec" && i + 1 < argc) {
      codec = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      Usage(argv[0]);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  vela::base::SetConsoleSeverity(verbose ? vela::base::LogSeverity::kInfo : vela::base::LogSeverity::kError);

  vela::media::LoopbackCallConfig config;
  config.video_codec = codec;
  config.data_message = "hello from vela-demo";
  vela::media::LoopbackCall call(config);
  std::printf("vela-demo: loopback call, video %s %dx%d@%d, audio opus %d Hz tone, %d s\n",
              call.video_codec().empty() ? codec.c_str() : call.video_codec().c_str(),
              config.width, config.height, config.fps, config.tone_hz, seconds);
  // Piped output is block-buffered, so without a flush the lines would arrive late and in bulk.
  std::fflush(stdout);

  // The wait runs only if Start succeeded; a failure in either skips the per-second lines but
  // still reaches the final report.
  bool ok = call.Start() && call.WaitConnected(10000);
  if (ok) {
    std::printf("connected: ICE %lld ms, DTLS %s\n",
                static_cast<long long>(call.ice_connected_ms().value_or(-1)),
                vela::media::LoopbackCall::DtlsStateName(call.dtls_state()));
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    for (int s = 1; s <= seconds; ++s) {
      std::this_thread::sleep_until(start + std::chrono::seconds(s));
      const auto stats = call.GetStats(1000);
      const auto& video = call.received_video();
      std::printf(
          "[%3ds] frames sent %5lld decoded %5d (%dx%d, last #%d, damaged %d) | audio level %.3f"
          " | bytes video %llu/%llu audio %llu/%llu\n",
          s, static_cast<long long>(call.frames_sent()), video.frames(), video.width(),
          video.height(), video.last_counter().value_or(-1), video.undecodable(),
          call.received_audio_level(), static_cast<unsigned long long>(stats.video_bytes_sent),
          static_cast<unsigned long long>(stats.video_bytes_received),
          static_cast<unsigned long long>(stats.audio_bytes_sent),
          static_cast<unsigned long long>(stats.audio_bytes_received));
      std::fflush(stdout);
    }
  }

  // Read again after the loop, because the verdict and report are also needed when the call never
  // connected.
  const auto stats = call.GetStats(1000);
  const auto& video = call.received_video();
  const auto message = call.data_message();
  const double level = call.received_audio_level();
  const bool video_ok = video.frames() > 0 && video.undecodable() == 0 &&
                        video.width() == config.width && video.height() == config.height;
  const bool audio_ok = level > 0.1;
  // An absent message compares unequal to the text, so it fails here without a separate check.
  const bool data_ok = message == config.data_message;
  // Compares with the codec name the call reports, not the command-line text; the match is exact,
  // including case.
  const bool codec_ok = stats.video_codec_received == "video/" + call.video_codec();
  ok = ok && video_ok && audio_ok && data_ok && codec_ok;

  // The temporary string lives until printf returns, so its c_str() stays valid for the call.
  std::printf("ICE connected after: %s\n",
              call.ice_connected_ms()
                  ? (std::to_string(*call.ice_connected_ms()) + " ms").c_str()
                  : "never");
  std::printf("DTLS: %s\n", vela::media::LoopbackCall::DtlsStateName(call.dtls_state()));
  std::printf("negotiated: %s, %s\n",
              stats.video_codec_received.empty() ? "-" : stats.video_codec_received.c_str(),
              stats.audio_codec_received.empty() ? "-" : stats.audio_codec_received.c_str());
  std::printf("data channel message: %s\n",
              message ? ("\"" + *message + "\"").c_str() : "(none)");
  if (!call.error().empty()) std::printf("error: %s\n", call.error().c_str());
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  // Stopped only after the last figure has been read from the call.
  call.Stop();
  return ok ? 0 : 1;
}
