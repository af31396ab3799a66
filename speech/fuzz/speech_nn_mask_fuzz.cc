// Fuzz target: a model folder written from the input (the front-end
// configuration text, compressed, and the net file) through the NN-mask
// engine's Init, Configure at the model's rate and a few Process and
// GetEnhancedAudio blocks. Input: a flag byte (bit 0: gzip, else zlib), a
// 16-bit little-endian length of the configuration text, the text, then the
// net's bytes. A refused model is a runtime_error; any result code is
// allowed.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/nn_mask_engine.h"
#include "speech/toolkit_log.h"

using namespace vela::speech;

namespace {

std::string Compress(const std::string& text, bool gzip) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void Put(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const std::string dir = [] {
    SetToolkitLogSink([](const std::string&) {});
    char name[] = "/tmp/speech_nn_mask_fuzz_XXXXXX";
    if (!mkdtemp(name)) std::abort();
    const std::string d = name;
    Put(d + "/ali_train_pdf.counts", "[ 1 ]\n");
    Put(d + "/final.feature_transform", "<Nnet> ");
    return d;
  }();
  const size_t length = std::min<size_t>(data[1] | (size_t{data[2]} << 8), size - 3);
  const std::string text(reinterpret_cast<const char*>(data + 3), length);
  Put(dir + "/fe.cfg", Compress(text, data[0] & 1));
  Put(dir + "/final.nnet", std::string(reinterpret_cast<const char*>(data + 3 + length), size - 3 - length));
  NnMaskEngine* engine = nullptr;
  CreateNnMaskEngine(&engine);
  try {
    if (engine->Init(dir) == 0) {
      const int32_t rate = engine->GetModelSampleRate();
      if (rate == 16000 || rate == 48000) {
        const int32_t hop = rate / 50;
        engine->Configure(hop, 2 * hop, rate, 9, 2 * hop, false);
        std::vector<int16_t> block(static_cast<size_t>(hop)), out(static_cast<size_t>(hop));
        for (int b = 0; b < 4; ++b) {
          for (int32_t j = 0; j < hop; ++j) block[j] = static_cast<int16_t>(9000.0 * std::sin(0.07 * (b * hop + j)));
          if (engine->Process(block.data(), rate, hop) != 1) std::abort();
          const int32_t got = engine->GetEnhancedAudio(out.data());
          if (got != 1 && got != -1) std::abort();
        }
      }
    }
  } catch (const std::runtime_error&) {
  }
  engine->Release();
  delete engine;
  return 0;
}
