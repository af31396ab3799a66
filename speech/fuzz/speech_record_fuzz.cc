// Fuzz target: every layer class's binary record. The first byte chooses the
// class; a record that reads writes a record that reads back to itself (the
// first write is canonical: flags as 0 or 1, empty shapes as 0 x 0).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "speech/affine_layers.h"
#include "speech/conv_layers.h"
#include "speech/deep_fsmn_layers.h"
#include "speech/elementwise_layers.h"
#include "speech/fsmn_layers.h"
#include "speech/lm_layers.h"
#include "speech/lstm_layers.h"
#include "speech/output_layers.h"

using namespace vela::speech;

namespace {

// The byte is reduced modulo 29 and 28 lands in the default, so every input byte names a class: 30
// gives 1, an AffineSigmoid. The same byte gives the same class again, which the round trip below
// relies on. A new class needs both a case and a larger modulus.
std::unique_ptr<LayerBase> Make(uint8_t which) {
  switch (which % 29) {
    case 0: return std::make_unique<AffineTransform>();
    case 1: return std::make_unique<AffineSigmoid>();
    case 2: return std::make_unique<AffineRectifiedLinear>();
    case 3: return std::make_unique<AffineTransformFloat16>();
    case 4: return std::make_unique<AffineSigmoidFloat16>();
    case 5: return std::make_unique<AffineRectifiedLinearFloat16>();
    case 6: return std::make_unique<AffineSoftmax>();
    case 7: return std::make_unique<AffineLogSoftmax>();
    case 8: return std::make_unique<AffineLogSoftmaxFloat16>();
    case 9: return std::make_unique<BlockSoftmax>();
    case 10: return std::make_unique<RectifiedLinear>();
    case 11: return std::make_unique<Rescale>();
    case 12: return std::make_unique<AddShift>();
    case 13: return std::make_unique<Normalization>();
    case 14: return std::make_unique<Fsmn>();
    case 15: return std::make_unique<FsmnFloat16>();
    case 16: return std::make_unique<BLstmStreams>();
    case 17: return std::make_unique<ProjectedBLstmStreams>();
    case 18: return std::make_unique<BLstmStreamsFloat16>();
    case 19: return std::make_unique<ProjectedBLstmStreamsFloat16>();
    case 20: return std::make_unique<DeepFsmn>();
    case 21: return std::make_unique<DeepFsmnFloat16>();
    case 22: return std::make_unique<ConvolutionalComponent>();
    case 23: return std::make_unique<ConvolutionalComponentFloat16>();
    case 24: return std::make_unique<MaxPoolingComponent>();
    case 25: return std::make_unique<LmRecurrentInput>();
    case 26: return std::make_unique<LmAffineExpOutput>();
    case 27: return std::make_unique<MultiConvolution1d>();
    default: return std::make_unique<TimePoolingSplice>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::unique_ptr<LayerBase> layer = Make(data[0]);
  // Reading starts behind the selector byte, so position() counts record bytes alone.
  BinaryReader r(data + 1, size - 1);
  try {
    layer->readBinary(r);
  } catch (const std::runtime_error&) {
    return 0;
  }
  BinaryWriter w;
  layer->writeBinary(w);
  // Input left over behind the record is allowed, so the written size is held against the bytes
  // consumed, not against size - 1.
  if (w.bytes().size() > r.position()) abort();
  // A fresh object rather than a copy, so a value the record fails to carry cannot survive from
  // the first layer and hide the loss.
  std::unique_ptr<LayerBase> back = Make(data[0]);
  BinaryReader again(w.bytes().data(), w.bytes().size());
  // Outside any try block on purpose: a refusal of a record the layer itself wrote must end the
  // run as a failure.
  back->readBinary(again);
  BinaryWriter w2;
  back->writeBinary(w2);
  if (again.remaining() != 0 || w2.bytes() != w.bytes()) abort();
  try {
    // Runs after the round trip because a record may read well and still describe a layer that
    // validation refuses; either outcome is accepted.
    layer->validate(0);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
