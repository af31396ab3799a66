/*
 * Turns Kaldi nnet1 files into a list of layers, converts such a list to its Float16 layer
 * classes, and checks that neighbouring layers fit. The file loaders open or inflate a file and
 * pass a stream to the matching stream loader, which appends to or edits `layers`. That vector is
 * the state the methods share, and its order is the order of evaluation that validate assumes:
 * each layer is fed by the one before it. Activations that follow an affine layer are mostly
 * folded into it, so the list can be shorter than the file's component list. Failures are raised
 * as toolkit errors.
 */
#include "speech/xnn_model.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "speech/affine_layers.h"
#include "speech/conv_layers.h"
#include "speech/deep_fsmn_layers.h"
#include "speech/elementwise_layers.h"
#include "speech/fsmn_layers.h"
#include "speech/kaldi_io.h"
#include "speech/kernels.h"
#include "speech/lm_layers.h"
#include "speech/lstm_layers.h"
#include "speech/minflate.h"
#include "speech/output_layers.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

// Opens `path` and hands the loader the file stream, or the inflated bytes
// of a compressed file.
template <typename Load>
void WithFile(const std::string& path, bool compressed, const char* function, const char* open_error, Load load) {
  // `function` and `open_error` come from the caller, so the error names the loader that was asked
  // and not this helper. The stream handed to `load` lives only for that call.
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) SPEECH_FAIL(function, open_error << path);
  if (!compressed) {
    load(static_cast<std::istream&>(file));
    return;
  }
  // The inflater works on one block of memory, so the compressed file is read whole first. An
  // empty file is refused here, before there is anything to inflate.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.empty()) SPEECH_FAIL(function, "error content invalid " << path);
  std::istringstream inflated(minflate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  load(static_cast<std::istream&>(inflated));
}

// The AffineTransform a fusion token turns into another class; an Error when
// the token comes first or after another class.
const AffineTransform& FusionSource(const XnnModel& net, const char* token) {
  // Null stands for an empty net; dynamic_cast passes a null pointer through, so the test below
  // covers that case too.
  const LayerBase* last = net.layers.empty() ? nullptr : net.layers.back().get();
  const auto* affine = dynamic_cast<const AffineTransform*>(last);
  // The cast alone is not enough, because the fused classes derive from AffineTransform and would
  // pass it. Type 1 is the plain, not yet fused layer. The returned reference points into the last
  // layer and ends when that layer is replaced.
  if (!affine || last->typeId() != 1)
    SPEECH_FAIL("loadNetLayers", token << " must follow an AffineTransform, not "
                                       << (last ? last->className() : "the start of the net"));
  return *affine;
}

// Replaces the last layer by a `Fused` one that takes over its AffineTransform part, so the number
// of layers stays the same: AffineTransform then Sigmoid becomes one AffineSigmoid. The copy has
// to come before the assignment to layers.back(), which destroys the source.
template <typename Fused>
void Fuse(XnnModel& net, const char* token) {
  auto fused = std::make_unique<Fused>();
  static_cast<AffineTransform&>(*fused) = FusionSource(net, token);
  net.layers.back() = std::move(fused);
}

}  // namespace

// The order matters. The transform goes first because its Normalization must be layer 0, and the
// priors go last because they belong to the output layer that ends the net. validate runs once the
// whole list stands. Loading appends and clears nothing, so it expects a model without layers.
void XnnModel::loadModelFiles(const std::string& net_path, const std::string& prior_path,
                              const std::string& transform_path, int32_t* out_value, bool prior_output,
                              bool compressed) {
  loadMvnFile(transform_path, compressed);
  loadNetFile(net_path, out_value, prior_output, compressed);
  loadPriorFile(prior_path, compressed);
  validate();
}

void XnnModel::loadNetFile(const std::string& path, int32_t* out_value, bool prior_output, bool compressed) {
  WithFile(path, compressed, "loadNetFile", "error opening ",
           [&](std::istream& is) { loadNetStream(is, out_value, prior_output); });
}

// Expects the Kaldi binary marker, a zero byte and then 'B', and skips tokens up to the one that
// opens the net. `out_value` may be null; it is written after the header is accepted and before
// the layers are read, so a later failure leaves it set.
void XnnModel::loadNetStream(std::istream& is, int32_t* out_value, bool prior_output) {
  if (is.peek() != 0x00) SPEECH_FAIL("loadNetStream", "only support kaldi binary format");
  is.get();
  if (is.peek() != 0x42) SPEECH_FAIL("loadNetStream", "only support kaldi binary format");
  is.get();
  std::string token;
  do {
    ReadToken(is, true, token);
  } while (token != "<Nnet>" && token != "<QuantNnet>");
  if (token == "<QuantNnet>") SPEECH_FAIL("loadNetStream", "invalid dnn model");
  if (out_value) *out_value = 32;
  loadNetLayers(is, prior_output);
}

// Reads components up to the closing token: a name in angle brackets, the output and input
// dimensions, then whatever that class reads for itself. A stream that ends right after the
// opening token adds no layers. `previous` holds the last component's name, which can differ from
// the class of layers.back().
void XnnModel::loadNetLayers(std::istream& is, bool prior_output) {
  if (is.peek() == std::char_traits<char>::eof()) return;
  std::string previous;
  for (;;) {
    std::string token;
    ReadToken(is, true, token);
    if (token == "</Nnet>") {
      // Only here is it known that the Softmax was the last component. With `prior_output` the
      // last affine layer becomes an AffineLogSoftmax, the class loadPriorStream can fill;
      // otherwise an AffineSoftmax. Each new layer is built from `from` before the assignment
      // frees it.
      if (previous == "Softmax") {
        const AffineTransform& from = FusionSource(*this, "a final Softmax");
        if (prior_output)
          layers.back() = std::make_unique<AffineLogSoftmax>(from);
        else
          layers.back() = std::make_unique<AffineSoftmax>(from);
      }
      return;
    }
    // The next line drops the first and last character, so <Fsmn> gives Fsmn. On a shorter token,
    // size() - 2 would wrap around, as it is unsigned.
    if (token.size() < 2) SPEECH_FAIL("loadNetLayers", "component token \"" << token << "\" is too short");
    const std::string name = token.substr(1, token.size() - 2);
    int32_t out = 0, in = 0;
    // The file stores the output dimension before the input dimension; swapping the two reads
    // would exchange them without an error.
    ReadBasicType(is, true, out);
    ReadBasicType(is, true, in);
    // Both names give the same class, the second without a bias in the file. `previous` still
    // tells them apart, which decides how a following RectifiedLinear is treated.
    if (name == "AffineTransform" || name == "LinearTransform") {
      auto layer = std::make_unique<AffineTransform>();
      if (name == "AffineTransform")
        layer->ReadKaldiLayerNnet1(is);
      else
        layer->ReadKaldiNoBiasLayerNnet1(is);
      layers.push_back(std::move(layer));
    } else if (name == "Softmax") {
    } else if (name == "BlockSoftmax") {
      // The new layer starts as a copy of the affine one and then reads its own data. The old
      // layer is replaced only after that read has succeeded.
      auto layer = std::make_unique<BlockSoftmax>(FusionSource(*this, "BlockSoftmax"));
      layer->ReadData(is, true);
      layers.back() = std::move(layer);
    } else if (name == "RectifiedLinear" && previous == "AffineTransform") {
      // Fusion depends on the name just before: after LinearTransform, or any other component, the
      // branch below adds a layer of its own. Sigmoid has no such second form and must follow a
      // plain affine layer.
      Fuse<AffineRectifiedLinear>(*this, "RectifiedLinear");
    } else if (name == "RectifiedLinear") {
      // The dimensions are stored unsigned, where -1 would turn into 2^64 - 1, so the sign is
      // checked before the casts.
      if (in < 0 || out < 0) SPEECH_FAIL("loadNetLayers", "RectifiedLinear dimensions " << out << ", " << in);
      auto layer = std::make_unique<RectifiedLinear>();
      layer->input_dim_ = static_cast<uint64_t>(in);
      layer->output_dim_ = static_cast<uint64_t>(out);
      layer->per_chunk_ = false;
      layers.push_back(std::move(layer));
    } else if (name == "Sigmoid") {
      Fuse<AffineSigmoid>(*this, "Sigmoid");
    } else if (name == "Rescale" || name == "AddShift") {
      std::unique_ptr<VectorLayer> layer;
      if (name == "Rescale")
        layer = std::make_unique<Rescale>();
      else
        layer = std::make_unique<AddShift>();
      // The dimensions read above are not passed on; the layer takes what it needs from its own
      // data.
      layer->readKaldiLayerNnet1(is);
      layer->per_chunk_ = false;
      layers.push_back(std::move(layer));
    } else if (name == "TimePoolingSplice") {
      if (in < 0 || out < 0) SPEECH_FAIL("loadNetLayers", "TimePoolingSplice dimensions " << out << ", " << in);
      auto layer = std::make_unique<TimePoolingSplice>();
      layer->input_dim_ = static_cast<uint64_t>(in);
      layer->output_dim_ = static_cast<uint64_t>(out);
      if (is.peek() == '<') {
        ExpectToken(is, true, "<PoolSize>");
        int32_t pool = 0;
        ReadBasicType(is, true, pool);
        if (pool < 0) SPEECH_FAIL("loadNetLayers", "TimePoolingSplice pool size " << pool << " is negative");
        layer->pool_size_ = static_cast<uint64_t>(pool);
      }
      layer->per_chunk_ = false;
      layers.push_back(std::move(layer));
    } else if (name == "Fsmn" || name == "UniFsmn") {
      auto layer = std::make_unique<Fsmn>();
      layer->ReadKaldiLayerNnet1(is);
      if (out < 0) SPEECH_FAIL("loadNetLayers", "Fsmn dimension " << out << " is negative");
      // The dimension comes from the component's header, not from the layer's own reader, so it
      // has to be set here.
      layer->dim_ = out;
      layers.push_back(std::move(layer));
    } else if (name == "LcCscBLstmStreams" || name == "CscBLstmStreams" || name == "BLstmStreams" ||
               name == "LcCscBLstmStreamsFA" || name == "LstmStreams") {
      auto layer = std::make_unique<BLstmStreams>();
      // One class serves all five names. bidirectional_ is cleared before the read, so the reader
      // already runs with it, while limit_forward_ is set afterwards; keep each on its side of the
      // read.
      if (name == "LstmStreams") layer->bidirectional_ = 0;
      layer->readKaldiLayerNnet1(is);
      if (name == "LcCscBLstmStreamsFA") layer->limit_forward_ = 1;
      layers.push_back(std::move(layer));
    } else if (name == "LcCscBLstmProjectedStreams" || name == "CscBLstmProjectedStreams" ||
               name == "ProjectedBLstmStreams") {
      auto layer = std::make_unique<ProjectedBLstmStreams>();
      layer->readKaldiLayerNnet1(is);
      layers.push_back(std::move(layer));
    } else if (name == "DeepFsmn" || name == "UniDeepFsmn") {
      auto layer = std::make_unique<DeepFsmn>();
      layer->ReadKaldiLayerNnet1(is);
      if (out < 0) SPEECH_FAIL("loadNetLayers", "DeepFsmn dimension " << out << " is negative");
      layer->dim_ = out;
      layers.push_back(std::move(layer));
    } else if (name == "ConvolutionalComponent") {
      auto layer = std::make_unique<ConvolutionalComponent>();
      layer->readKaldiLayerNnet1(is);
      if (in < 0 || out < 0) SPEECH_FAIL("loadNetLayers", "ConvolutionalComponent dimensions " << out << ", " << in);
      layer->input_dim_ = static_cast<uint64_t>(in);
      layer->output_dim_ = static_cast<uint64_t>(out);
      layer->per_chunk_ = false;
      layers.push_back(std::move(layer));
    } else if (name == "MaxPoolingComponent") {
      auto layer = std::make_unique<MaxPoolingComponent>();
      layer->readKaldiLayerNnet1(is);
      if (in < 0 || out < 0) SPEECH_FAIL("loadNetLayers", "MaxPoolingComponent dimensions " << out << ", " << in);
      layer->input_dim_ = static_cast<uint64_t>(in);
      layer->output_dim_ = static_cast<uint64_t>(out);
      layer->per_chunk_ = false;
      layers.push_back(std::move(layer));
    } else if (name == "LmRecurrentInput") {
      auto layer = std::make_unique<LmRecurrentInput>();
      layer->ReadKaldiLayerNnet1(is);
      layers.push_back(std::move(layer));
    } else if (name == "LmAffineExpOutput") {
      auto layer = std::make_unique<LmAffineExpOutput>();
      layer->ReadKaldiLayerNnet1(is);
      layers.push_back(std::move(layer));
    } else if (name == "MultiConvolution1d") {
      auto layer = std::make_unique<MultiConvolution1d>();
      layer->readKaldiLayerNnet1(is);
      layers.push_back(std::move(layer));
    } else {
      SPEECH_FAIL("loadNetLayers", "Unknown token " << name);
    }
    // Set for a Softmax as well, which adds no layer; the closing token depends on that.
    previous = name;
  }
}

void XnnModel::loadPriorFile(const std::string& path, bool compressed) {
  WithFile(path, compressed, "loadPriorFile", "error opening ", [&](std::istream& is) { loadPriorStream(is); });
}

// Priors are kept only when the last layer is an AffineLogSoftmax. For any other net, the file
// must still open and begin with '[', but the rest is left unread and no error is raised. Call it
// after the net is loaded, since it looks at layers.back().
void XnnModel::loadPriorStream(std::istream& is) {
  if (is.peek() != '[') SPEECH_FAIL("loadPriorStream", "only support kaldi nnet1 prior format");
  is.get();
  if (layers.empty() || layers.back()->typeId() != 4) return;
  auto* output = dynamic_cast<AffineLogSoftmax*>(layers.back().get());
  if (!output) return;
  if (is.peek() == std::char_traits<char>::eof()) return;
  output->readPriors(is);
}

void XnnModel::loadMvnFile(const std::string& path, bool compressed) {
  WithFile(path, compressed, "loadMvnFile", "error opening transform file ",
           [&](std::istream& is) { loadMvnStream(is); });
}

void XnnModel::loadMvnStream(std::istream& is) {
  std::string token;
  ReadToken(is, true, token);
  if (token != "<Nnet>") SPEECH_FAIL("loadMvnStream", "only support kaldi nnet1 transform format");
  // A transform with nothing after its opening token adds no Normalization, and the net's first
  // component becomes layer 0.
  if (is.peek() == std::char_traits<char>::eof()) return;
  auto layer = std::make_unique<Normalization>();
  // The flag is true only while the layer reads its data; the stored layer has it false.
  layer->per_chunk_ = true;
  layer->readKaldiLayerNnet1(is);
  layer->per_chunk_ = false;
  layers.push_back(std::move(layer));
}

// Adds to `batch` the context frames of the layers after the first: with 2 and 3 frames in layers
// 1 and 2, a batch of 10 becomes 15. Each call adds them again, so pass a fresh value. Nets of
// fewer than two layers change nothing.
void XnnModel::reviseBatchSize(int32_t& batch) {
  if (layers.size() < 2) return;
  for (size_t i = 1; i < layers.size(); ++i) batch += layers[i]->contextFrames();
  // Looks from the end for the last layer of a listed type and clears per_chunk_ on the layers
  // before it. With types 0, 1, 19, 1, 4 it stops at index 2 and clears layers 0 and 1; the rest
  // keep their flags. Stopping at 1 also keeps the unsigned index from wrapping.
  for (size_t j = layers.size() - 1; j >= 1; --j) {
    const int32_t type = layers[j]->typeId();
    if (type == 8 || type == 9 || type == 10 || type == 19 || type == 20) {
      for (size_t i = 0; i < j; ++i) layers[i]->per_chunk_ = false;
      break;
    }
  }
}

namespace {

// Only the weights go through Quantize; the bias is copied as it is. The result comes back as a
// LayerBase pointer, ready for the layer list.
template <typename To>
std::unique_ptr<LayerBase> QuantizedAffine(const AffineTransform& from, int shift) {
  auto to = std::make_unique<To>();
  Quantize(to->weights_, from.weights_, shift);
  to->bias_ = from.bias_;
  to->per_chunk_ = from.per_chunk_;
  return to;
}

}  // namespace

// Rebuilds this model from `source`, layer by layer in the same order. In the switch, `continue`
// means the layer was converted, while `break` leads to the error below, so a known type whose
// cast or input kind does not match fails like an unlisted one. Because `layers` is cleared first,
// `source` must be another model, and after an error this one holds just the layers converted so
// far.
void XnnModel::quantizeFloat16(const XnnModel& source) {
  layers.clear();
  for (const auto& layer : source.layers) {
    const int32_t type = layer->typeId();
    const auto* affine = dynamic_cast<const AffineTransform*>(layer.get());
    switch (type) {
      case 0:
      case 14:
      case 15:
      case 16:
      case 17:
      case 24:
        // These layers are copied unchanged, and only when their input kind is 0.
        if (layer->inputKind() == 0) {
          layers.push_back(layer->clone());
          continue;
        }
        break;
      case 1:
        if (affine) {
          layers.push_back(QuantizedAffine<AffineTransformFloat16>(*affine, 3));
          continue;
        }
        break;
      case 2:
        if (affine) {
          layers.push_back(QuantizedAffine<AffineSigmoidFloat16>(*affine, 3));
          continue;
        }
        break;
      case 3:
        if (affine) {
          layers.push_back(QuantizedAffine<AffineRectifiedLinearFloat16>(*affine, 3));
          continue;
        }
        break;
      case 19:
        if (const auto* fsmn = dynamic_cast<const Fsmn*>(layer.get())) {
          // The two filters are quantized and the other fields are copied one by one, so a field
          // added to Fsmn that evaluation needs must be added here too.
          auto to = std::make_unique<FsmnFloat16>();
          Quantize(to->left_filter_, fsmn->left_filter_, 0);
          Quantize(to->right_filter_, fsmn->right_filter_, 0);
          to->left_order_ = fsmn->left_order_;
          to->right_order_ = fsmn->right_order_;
          to->left_stride_ = fsmn->left_stride_;
          to->right_stride_ = fsmn->right_stride_;
          to->dim_ = fsmn->dim_;
          to->batch_size_ = fsmn->batch_size_;
          to->hop_ = fsmn->hop_;
          to->per_chunk_ = fsmn->per_chunk_;
          to->lookahead_ = fsmn->lookahead_;
          layers.push_back(std::move(to));
          continue;
        }
        break;
      case 13:
        if (const auto* conv = dynamic_cast<const ConvolutionalComponent*>(layer.get())) {
          layers.push_back(QuantizedConvolution(*conv));
          continue;
        }
        break;
      case 20:
        if (const auto* deep = dynamic_cast<const DeepFsmn*>(layer.get())) {
          layers.push_back(QuantizedDeepFsmn(*deep));
          continue;
        }
        break;
      case 8:
      case 9:
        if (const auto* lstm = dynamic_cast<const BLstmStreams*>(layer.get())) {
          layers.push_back(QuantizedLstm(*lstm));
          continue;
        }
        break;
      case 4:
        if (const auto* output = dynamic_cast<const AffineLogSoftmax*>(layer.get())) {
          auto to = QuantizedAffine<AffineLogSoftmaxFloat16>(*output, 2);
          // QuantizedAffine returns the base pointer, but the object was made as this class, so
          // the static_cast holds. The prior fields are set here because the helper fills only the
          // weights, bias and per_chunk_.
          auto& o = static_cast<AffineLogSoftmaxFloat16&>(*to);
          o.log_prior_ = output->log_prior_;
          o.use_real_prob_ = output->use_real_prob_;
          o.use_prior_ = output->use_prior_;
          layers.push_back(std::move(to));
          continue;
        }
        break;
      default:
        break;
    }
    SPEECH_FAIL("quantizeFloat16", "unsupported layer type");
  }
  validate();
}

// Lets each layer check itself, then checks that what the previous layer puts out fits its input
// rows. Layer 0 has no predecessor and gets only its own check; an empty model passes. The stream
// loaders do not call this, so code that uses them directly has to.
void XnnModel::validate() const {
  for (size_t i = 0; i < layers.size(); ++i) {
    const LayerBase& layer = *layers[i];
    layer.validate(i);
    if (i == 0) continue;
    const uint64_t fed = layers[i - 1]->outputDim();
    if (!FitsInputRows(layer, fed)) ShapeError(i, layer, "input rows", layer.inputDim(), fed);
  }
}

}  // namespace vela::speech
