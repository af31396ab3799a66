/*
 * Joins 10 ms blocks into 20 ms engine frames and hands the result back half a frame at a time.
 * Push fills one half of the input frame and Pull returns one half of the output frame; both pick
 * the half by second_half_, which Pull alone flips. Callers must therefore alternate the two, Push
 * first, after a successful Init. Once failed_ is set, Pull serves the stored input instead of
 * engine output.
 */
#include "media_engine/audio_processing/oryx/nn_mask_stream.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "rtc_base/logging.h"
#include "speech/nn_mask_engine.h"

namespace vela::media::apm {

namespace {

// The frames are sized once for 20 ms at 48 kHz.
constexpr size_t kFrameSamples = 960;

}  // namespace

NnMaskEngineMaker DefaultNnMaskEngineMaker() {
  return [](vela::speech::NnMaskEngine** out) { return vela::speech::CreateNnMaskEngine(out); };
}

NnMaskStream::NnMaskStream(bool dump_enabled, const char* dump_folder, size_t channel, NnMaskEngineMaker maker)
    : maker_(std::move(maker)),
      dump_enabled_(dump_enabled),
      dump_folder_(dump_folder ? dump_folder : ""),
      input_frame_(kFrameSamples, 0),
      output_frame_(kFrameSamples, 0) {
  if (dump_enabled_) OpenDump(channel);
}

void NnMaskStream::OpenDump(size_t channel) {
  char stamp[128] = "";
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H-%M-%S", &local);
  const std::string path = dump_folder_ + "/result-nnmask-" + stamp + "-" + std::to_string(channel) + ".wav";
  RTC_LOG(LS_INFO) << "openDump " << path;
  if (!dump_.Open(path, kEngineRateHz, 2)) {
    RTC_LOG(LS_WARNING) << "oryx nn-mask dump cannot be made: " << path;
    return;
  }
  // Sized before Init can change hop_: the default 960 entries hold 480 sample pairs, and Init
  // accepts no hop above 960, so half a hop of pairs still fits.
  dump_buffer_.assign(static_cast<size_t>(hop_), 0);
}

NnMaskStream::~NnMaskStream() {
  dump_.Close();
  if (engine_ != nullptr) {
    // The engine's destructor frees only its input block.
    engine_->Release();
    delete engine_;
  }
}

void NnMaskStream::Dump(const int16_t* input, const int16_t* output, size_t samples) {
  if (!dump_.is_open() || dump_.failed()) return;
  for (size_t i = 0; i < samples; ++i) {
    dump_buffer_[2 * i] = input[i];
    dump_buffer_[2 * i + 1] = output[i];
  }
  if (!dump_.Write(dump_buffer_.data(), 2 * samples)) {
    RTC_LOG(LS_WARNING) << "oryx nn-mask dump stops: a write failed";
  }
}

void NnMaskStream::ReportError(const std::string& text) {
  if (error_callback_) error_callback_(text);
}

bool NnMaskStream::Init(const char* model_folder, int sample_rate_hz) {
  if (initialised_) return true;
  const std::string folder = model_folder != nullptr && model_folder[0] != '\0' ? model_folder : ".";
  if (sample_rate_hz != 8000 && sample_rate_hz != 16000 && sample_rate_hz != kEngineRateHz) return false;
  try {
    // The maker reports success with 1, while the engine's own Init below reports failure with 1.
    // An engine that was made but did not load stays in engine_ and is reused by a later call.
    if (engine_ == nullptr && (!maker_ || maker_(&engine_) != 1 || engine_ == nullptr)) return false;
    if (engine_->Init(folder) == 1) return false;
    const int32_t rate = engine_->GetModelSampleRate();
    // The frames hold 960 samples: above 48 kHz the hop would not fit.
    if (rate <= 0 || rate / 50 > static_cast<int32_t>(kFrameSamples)) return false;
    sample_rate_ = rate;
    // A rate of 48000 gives a hop of 960 and a frame length of 1920; BlockFits then asks for 960
    // bytes, which is 480 samples.
    hop_ = rate / 50;
    frame_length_ = fft_size_ = 2 * hop_;
    engine_->Configure(hop_, frame_length_, sample_rate_, window_type_, fft_size_, false);
    initialised_ = true;
    failed_ = false;
    return true;
  } catch (const std::exception& e) {
    initialised_ = false;
    ReportError(e.what());
    return false;
  }
}

int NnMaskStream::Push(const int16_t* samples, int bytes) {
  if (!BlockFits(bytes)) return -1;
  const size_t half = static_cast<size_t>(hop_ / 2);
  if (!second_half_) {
    std::memcpy(input_frame_.data(), samples, static_cast<size_t>(bytes));
    return 0;
  }
  std::memcpy(input_frame_.data() + half, samples, static_cast<size_t>(bytes));
  // Tested only after the block is stored, because Pull needs the input for pass-through.
  if (failed_) return 0;
  try {
    engine_->Process(input_frame_.data(), sample_rate_, hop_);
  } catch (const std::exception& e) {
    // second_half_ is still true here, so the Pull that follows passes this frame through although
    // Push answered -1.
    failed_ = true;
    ReportError(e.what());
    return -1;
  }
  return 0;
}

int NnMaskStream::Pull(int16_t* buffer, int bytes) {
  if (!BlockFits(bytes)) return -1;
  const size_t half = static_cast<size_t>(hop_ / 2);
  try {
    if (second_half_) {
      if (failed_) {
        // Both halves are copied: this Pull returns the first, the next one the second.
        std::copy_n(input_frame_.begin(), hop_, output_frame_.begin());
      } else if (engine_->GetEnhancedAudio(output_frame_.data()) < 0) {
        // The previous frame's output stays; pass-through from the next.
        failed_ = true;
        ReportError("fatal error happen.");
      }
      std::memcpy(buffer, output_frame_.data(), static_cast<size_t>(bytes));
      second_half_ = false;
      Dump(input_frame_.data() + half, output_frame_.data(), half);
    } else {
      // The first Pull of all lands here before a frame is complete and returns the zeros
      // output_frame_ was made with.
      std::memcpy(buffer, output_frame_.data() + half, static_cast<size_t>(bytes));
      second_half_ = true;
      Dump(input_frame_.data(), output_frame_.data() + half, half);
    }
  } catch (const std::exception& e) {
    failed_ = true;
    ReportError(e.what());
    return -1;
  }
  return 0;
}

}  // namespace vela::media::apm
