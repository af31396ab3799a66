// Fuzz target: the prior counts and feature-transform readers on raw text.
// The first byte chooses the reader; priors are read into a net that ends in
// an AffineLogSoftmax of as many units as the text has counts.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "speech/output_layers.h"
#include "speech/xnn_model.h"

using namespace vela::speech;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  XnnModel net;
  try {
    if (data[0] & 1) {
      net.loadMvnStream(is);
    } else {
      auto output = std::make_unique<AffineLogSoftmax>();
      net.layers.push_back(std::move(output));
      net.loadPriorStream(is);
      auto& layer = static_cast<AffineLogSoftmax&>(*net.layers[0]);
      layer.weights_.Resize(1, layer.log_prior_.rows);
      layer.bias_.Resize(layer.log_prior_.rows, 1);
    }
    net.validate();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
