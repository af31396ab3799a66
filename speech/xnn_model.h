// XnnModel: a loaded net, an ordered list of layers evaluated first to last,
// and its loaders: the Kaldi nnet1 binary net file, the prior counts and the
// feature transform of one model directory.
#pragma once

#include <stdint.h>

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "speech/layer_base.h"

namespace vela::speech {

class XnnModel {
 public:
  std::vector<std::unique_ptr<LayerBase>> layers;

  // The transform (first, as a Normalization layer 0), the net, then the
  // priors; the result is validated. `out_value`, when given, receives 32.
  // With `prior_output` a final Softmax becomes an AffineLogSoftmax that
  // subtracts the log priors, else an AffineSoftmax.
  void loadModelFiles(const std::string& net_path, const std::string& prior_path,
                      const std::string& transform_path, int32_t* out_value, bool prior_output,
                      bool compressed = false);

  void loadNetFile(const std::string& path, int32_t* out_value, bool prior_output, bool compressed);
  void loadNetStream(std::istream& is, int32_t* out_value, bool prior_output);
  void loadNetLayers(std::istream& is, bool prior_output);

  void loadPriorFile(const std::string& path, bool compressed);
  void loadPriorStream(std::istream& is);
  void loadMvnFile(const std::string& path, bool compressed);
  void loadMvnStream(std::istream& is);

  // Adds the context frames of every layer but the first to `batch` and
  // marks every layer in front of the last recurrent or FSMN layer to run on
  // the whole batch.
  void reviseBatchSize(int32_t& batch);

  // Replaces this net's layers by the 16-bit form of `source`'s (layers
  // without weights copied); the result is validated.
  void quantizeFloat16(const XnnModel& source);

  // Every layer's own shapes, the rows passed between consecutive layers and
  // the values' finiteness; an Error naming the layer on the first breach.
  void validate() const;
};

}  // namespace vela::speech
