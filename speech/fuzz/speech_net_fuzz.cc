// Fuzz target: the net loader on raw bytes. The first byte chooses plain or
// inflated input and the prior-output flag. A net that loads and validates
// is put through the 16-bit pass and one evaluation, and every layer's
// record must read back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "speech/minflate.h"
#include "speech/net_runner.h"
#include "speech/xnn_model.h"

using namespace vela::speech;

namespace {

void CheckRecords(const XnnModel& net) {
  for (const auto& layer : net.layers) {
    BinaryWriter w;
    layer->writeBinary(w);
    auto back = layer->clone();
    BinaryReader r(w.bytes().data(), w.bytes().size());
    back->readBinary(r);
    BinaryWriter again;
    back->writeBinary(again);
    if (r.remaining() != 0 || again.bytes() != w.bytes()) abort();
  }
}

// One batch of two frames through the net, when its shapes are small.
void Evaluate(XnnModel& net) {
  if (net.layers.empty() || net.layers[0]->inputDim() > 4096) return;
  for (const auto& layer : net.layers)
    if (layer->outputDim() > 4096) return;
  NetRunner runner(net, 1, 2);
  runner.input.Resize(net.layers[0]->inputDim(), 2);
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t r = 0; r < runner.input.rows; ++r) runner.input.at(r, c) = 0.5f * r - c;
  runner.first_frame = 0;
  runner.last_frame = -1;
  runner.logLikelihood(0);
}

// Every record must read back; the evaluation may refuse what it cannot run.
void CheckAndEvaluate(XnnModel& net) {
  CheckRecords(net);
  try {
    Evaluate(net);
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool inflate = data[0] & 1, prior_output = data[0] & 2;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (inflate) bytes = minflate(data + 1, size - 1, MinflateLimits{size, 1 << 20});
  std::istringstream is(bytes);
  XnnModel net;
  try {
    net.loadNetStream(is, nullptr, prior_output);
    net.validate();
  } catch (const std::runtime_error&) {
    return 0;
  }
  CheckAndEvaluate(net);
  XnnModel q;
  try {
    q.quantizeFloat16(net);
  } catch (const std::runtime_error&) {
    return 0;
  }
  CheckAndEvaluate(q);
  return 0;
}
