/*
 * Follows a network from its bytes to its frame outputs. Nets, priors and transforms are loaded
 * from streams and files, then batches are widened for context, run through NetRunner and
 * converted to 16-bit layers, and at the end damaged nets are loaded. The helpers at the top
 * assemble binary records token by token, and Load parses and validates them in one step. Expected
 * failures go through ErrorOf and IsToolkitError, which tie an error to a function name and a
 * piece of its message.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "speech/affine_layers.h"
#include "speech/elementwise_layers.h"
#include "speech/lstm_layers.h"
#include "speech/kaldi_test_records.h"
#include "speech/net_runner.h"
#include "speech/output_layers.h"
#include "speech/speech_test_util.h"
#include "speech/xnn_model.h"

namespace vela::speech {
namespace {

using namespace test;

// Components of 2 units over 2 inputs.
std::string Affine22() { return Component("AffineTransform", 2, 2, KMat(2, 2, {1, 2, 3, 4}) + KVec({0.5f, -0.5f})); }
// No bias vector follows the matrix, unlike in Affine22, yet both load as type 1. The tests use
// the pair to show which fusions depend on the component's name.
std::string Linear22() { return Component("LinearTransform", 2, 2, KMat(2, 2, {1, 0, 0, 1})); }
// For components that carry nothing after their two dimensions, such as Sigmoid, Softmax and
// RectifiedLinear.
std::string Simple(const char* name) { return Component(name, 2, 2); }
// A deep FSMN record of 2 dimensions, 3 hidden units and one left tap.
std::string DeepRecord() {
  // After the two counts come the left filter with one row of 2 values, the 2 x 3 and 3 x 2
  // matrices between the dimensions and the hidden units, and a vector of 3. The counts must agree
  // with these shapes.
  return Tok("<HidSize>") + Int(3) + Tok("<LOrder>") + Int(1) + test::KMatOf(1, 2, 1) + test::KMatOf(2, 3, 2) +
         test::KMatOf(3, 2, 3) + test::KVecOf(3, 4);
}
// A bidirectional LSTM record: n cells over d inputs, projected to p values.
std::string Bi(int32_t n, int32_t d, int32_t p = 0) { return LstmDirection(n, d, p, 1) + LstmDirection(n, d, p, 9); }

// Loading may fuse two components into one layer or drop one, so the id list checks the number of
// layers, their order and their kinds together.
std::vector<int32_t> TypeIds(const XnnModel& net) {
  std::vector<int32_t> ids;
  for (const auto& l : net.layers) ids.push_back(l->typeId());
  return ids;
}

// Loads a net from bytes and validates it, as a model load does.
std::string Load(XnnModel& net, const std::string& bytes, bool prior_output, int32_t* out_value = nullptr) {
  std::istringstream is(bytes);
  // Both steps share one ErrorOf, so a parse error ends the call before validate runs, and the
  // returned text tells by its function name which step refused the net. An empty string means
  // that both passed.
  return ErrorOf([&] {
    net.loadNetStream(is, out_value, prior_output);
    net.validate();
  });
}

// A row with a function name must fail with that error; the others must load with the listed type
// ids. An affine layer takes in the activation right after it: AffineReluRelu gives {3, 17}, since
// the first rectifier merges into type 3 and the second stays a layer of its own. A last Softmax
// becomes type 4 or 11 depending on prior_output, and a Softmax between two affine layers
// disappears.
TEST(NetFileTest, ComponentTokens) {
  struct Case {
    const char* name;
    std::string bytes;
    bool prior_output;
    // An empty list is a real expectation too: NnetIsTheLastToken loads as a net without layers.
    std::vector<int32_t> types;  // when it loads
    const char* function = nullptr;
    const char* message = nullptr;
  } cases[] = {
      {"SoftmaxBetweenAffinesIsDropped", Net({Affine22(), Simple("Softmax"), Affine22()}), true, {1, 1}},
      {"AffineReluRelu", Net({Affine22(), Simple("RectifiedLinear"), Simple("RectifiedLinear")}), false, {3, 17}},
      {"LinearReluIsNotFused", Net({Linear22(), Simple("RectifiedLinear")}), false, {1, 17}},
      {"LinearSigmoidIsFused", Net({Linear22(), Simple("Sigmoid")}), false, {2}},
      {"FinalSoftmaxWithPriors", Net({Affine22(), Simple("Softmax")}), true, {4}},
      {"FinalSoftmaxWithoutPriors", Net({Affine22(), Simple("Softmax")}), false, {11}},
      {"AffineSigmoid", Net({Affine22(), Simple("Sigmoid")}), false, {2}},
      {"TwoFusionsInARow", Net({Affine22(), Simple("Sigmoid"), Affine22(), Simple("RectifiedLinear")}), false, {2, 3}},
      {"HeaderTokensBeforeTheNet", std::string("\0B", 2) + Tok("<Foo>") + Tok("<Nnet>") + Affine22() + Tok("</Nnet>"),
       false, {1}},
      {"NnetIsTheLastToken", std::string("\0B", 2) + Tok("<Nnet>"), false, {}},
      {"ElementwiseComponents",
       Net({Affine22(), Component("Rescale", 2, 2, KVec({1, 2})), Component("AddShift", 2, 2, KVec({1, 2}))}), false,
       {1, 15, 16}},
      {"TimePoolingSplice", Net({Component("TimePoolingSplice", 6, 2, Tok("<PoolSize>") + Int(3))}), false, {24}},
      {"BlockSoftmax",
       Net({Affine22(), Component("BlockSoftmax", 2, 2, std::string("\x04\x02\0\0\0\x01\0\0\0\x01\0\0\0", 13))}),
       false, {12}},
      {"TextNet", "<Nnet> <AffineTransform> 2 2", false, {}, "loadNetStream", "only support kaldi binary format"},
      {"NoBinaryMarker", std::string("\0b", 2), false, {}, "loadNetStream", "only support kaldi binary format"},
      {"QuantNnet", std::string("\0B", 2) + Tok("<QuantNnet>"), false, {}, "loadNetStream", "invalid dnn model"},
      {"EndsBeforeTheNet", std::string("\0B", 2) + Tok("<Foo>"), false, {}, "ReadToken", "ReadToken, failed to read token"},
      {"EndsBeforeTheClose", Net({Affine22()}).substr(0, Net({Affine22()}).size() - 8), false, {}, "ReadToken",
       "failed to read token"},
      {"UnknownComponent", Net({Simple("Foo")}), false, {}, "loadNetLayers", "Unknown token Foo"},
      {"OneCharacterToken", std::string("\0B", 2) + Tok("<Nnet>") + Tok("x"), false, {}, "loadNetLayers", "too short"},
      {"BadDimension", std::string("\0B", 2) + Tok("<Nnet>") + Tok("<Sigmoid>") + std::string("\x08", 1), false, {},
       "ReadBasicType", "did not get expected integer type, 8 vs. 4"},
      // Fusion tokens need an AffineTransform in front of them.
      {"SigmoidFirst", Net({Simple("Sigmoid")}), false, {}, "loadNetLayers", "Sigmoid must follow an AffineTransform"},
      {"SigmoidAfterRelu", Net({Linear22(), Simple("RectifiedLinear"), Simple("Sigmoid")}), false, {}, "loadNetLayers",
       "Sigmoid must follow an AffineTransform, not RectifiedLinear"},
      {"SigmoidAfterFusedRelu", Net({Affine22(), Simple("RectifiedLinear"), Simple("Sigmoid")}), false, {},
       "loadNetLayers", "not AffineRectifiedLinear"},
      {"BlockSoftmaxFirst", Net({Component("BlockSoftmax", 2, 2, std::string("\x04\x01\0\0\0\x02\0\0\0", 9))}), false,
       {}, "loadNetLayers", "BlockSoftmax must follow an AffineTransform"},
      {"FinalSoftmaxAlone", Net({Simple("Softmax")}), true, {}, "loadNetLayers", "a final Softmax must follow"},
      {"FinalSoftmaxAfterSigmoid", Net({Affine22(), Simple("Sigmoid"), Simple("Softmax")}), true, {}, "loadNetLayers",
       "not AffineSigmoid"},
      // Shapes the layers would read out of bounds with.
      {"AffineChainMismatch", Net({Affine22(), Component("AffineTransform", 1, 3, KMat(1, 3, {1, 1, 1}) + KVec({0}))}),
       false, {}, "validate", "layer 1 (AffineTransform): input rows is 2, expected 3"},
      {"BiasLength", Net({Component("AffineTransform", 2, 2, KMat(2, 2, {1, 2, 3, 4}) + KVec({0.5f}))}), false, {},
       "validate", "layer 0 (AffineTransform): bias length is 1, expected 2"},
      {"NotFinite", Net({Component("AffineTransform", 1, 1, KMat(1, 1, {NAN}) + KVec({0}))}), false, {}, "validate",
       "weights holds nan"},
      {"RescaleShorterThanItsInput", Net({Affine22(), Component("Rescale", 1, 1, KVec({1}))}), false, {}, "validate",
       "layer 1 (Rescale): input rows is 2, expected 1"},
      {"ReluDimensions", Net({Linear22(), Component("RectifiedLinear", 3, 2)}), false, {}, "validate",
       "output dimension is 3, expected 2"},
      // A pool size of 0, also the one an omitted tag leaves.
      // An omitted tag meets the next token, which is not "<PoolSize>".
      {"PoolSizeOmitted", Net({Component("TimePoolingSplice", 6, 2)}), false, {}, "ExpectToken",
       "Expected token \"<PoolSize>\", got instead \"</Nnet>\"."},
      {"PoolSizeZero", Net({Component("TimePoolingSplice", 6, 2, Tok("<PoolSize>") + Int(0))}), false, {}, "validate",
       "pool size is 0"},
      {"PoolSizeNegative", Net({Component("TimePoolingSplice", 6, 2, Tok("<PoolSize>") + Int(-1))}), false, {},
       "loadNetLayers", "pool size -1"},
      {"PoolFedNoRows", Net({Component("TimePoolingSplice", 6, 0, Tok("<PoolSize>") + Int(2))}), false, {}, "validate",
       "input rows is 0"},
      {"BlockSizesShort", Net({Affine22(), Component("BlockSoftmax", 2, 2, std::string("\x04\x01\0\0\0\x01\0\0\0", 9))}),
       false, {}, "ReadData", "sum of each block dim is not equal to output dim"},
      // Two batches of 2 and 1 filters over 2 rows, kernel sizes 2 and 1.
      {"MultiConvolution",
       Net({Component("MultiConvolution1d", 3, 2,
                      Tok("<BatchNum>") + Int(2) + Tok("<KernelSize>") + Int(2) + Tok("<ConstSize>") + Int(2) +
                          KMat(2, 4, {1, 2, 3, 4, 5, 6, 7, 8}) + KVec({0.5f, -0.5f}) + Tok("<KernelSize>") + Int(1) +
                          Tok("<ConstSize>") + Int(2) + KMat(1, 2, {1, 1}) + KVec({0}))}),
       false, {18}},
      {"MultiConvolutionBiasShort",
       Net({Component("MultiConvolution1d", 2, 2,
                      Tok("<BatchNum>") + Int(1) + Tok("<KernelSize>") + Int(1) + Tok("<ConstSize>") + Int(2) +
                          KMat(2, 2, {1, 2, 3, 4}) + KVec({0.5f}))}),
       false, {}, "validate", "layer 0 (MultiConvolution1d): bias length is 1, expected 2"},
      {"MaxPooling",
       Net({Component("MaxPoolingComponent", 9, 12,
                      Tok("<PoolSize>") + Int(2) + Tok("<PoolStep>") + Int(1) + Tok("<PoolStride>") + Int(3))}),
       false, {14}},
      // An omitted tag meets the next token, which is not the one expected.
      {"MaxPoolingStrideOmitted",
       Net({Component("MaxPoolingComponent", 9, 12, Tok("<PoolSize>") + Int(2) + Tok("<PoolStep>") + Int(1))}), false,
       {}, "ExpectToken", "Expected token \"<PoolStride>\", got instead \"</Nnet>\"."},
      {"MaxPoolingStrideZero",
       Net({Component("MaxPoolingComponent", 9, 12,
                      Tok("<PoolSize>") + Int(2) + Tok("<PoolStep>") + Int(1) + Tok("<PoolStride>") + Int(0))}),
       false, {}, "validate", "layer 0 (MaxPoolingComponent): pool size 2, step 1 and stride 0 must not be 0"},
      {"MaxPoolingStepFirst", Net({Component("MaxPoolingComponent", 9, 12, Tok("<PoolStep>") + Int(1))}), false, {},
       "ExpectToken", "Expected token \"<PoolSize>\", got instead \"<PoolStep>\"."},
      {"Convolution",
       Net({Component("ConvolutionalComponent", 2, 3,
                      Tok("<PatchDim>") + Int(2) + Tok("<PatchStep>") + Int(1) + Tok("<PatchStride>") + Int(3) +
                          KMat(1, 2, {1, -1}) + KVec({0.5f}))}),
       false, {13}},
      // Omitted patch tags leave a step and a stride of 0.
      {"ConvolutionWithoutPatches",
       Net({Component("ConvolutionalComponent", 2, 3, KMat(1, 2, {1, -1}) + KVec({0.5f}))}), false, {}, "validate",
       "layer 0 (ConvolutionalComponent): patch step 0 and patch stride 0 must not be 0"},
      // Both deep FSMN tokens: 2 dimensions, 3 hidden units, one left tap.
      {"DeepFsmnTokens",
       Net({Component("DeepFsmn", 2, 2, DeepRecord()), Component("UniDeepFsmn", 2, 2, DeepRecord())}), false,
       {20, 20}},
      {"DeepFsmnWidth", Net({Affine22(), Component("DeepFsmn", 3, 3, DeepRecord())}), false, {}, "validate",
       "layer 1 (DeepFsmn): left filter rows is 2, expected 3"},
      // Every recurrent token: N = 1 cell over 2 inputs, bidirectional but
      // for LstmStreams (2 cells); projections to 1 value.
      {"RecurrentTokens",
       Net({Component("BLstmStreams", 2, 2, Bi(1, 2)), Component("CscBLstmStreams", 2, 2, Bi(1, 2)),
            Component("LcCscBLstmStreams", 2, 2, Bi(1, 2)), Component("LcCscBLstmStreamsFA", 2, 2, Bi(1, 2)),
            Component("LstmStreams", 2, 2, LstmDirection(2, 2, 0, 5)),
            Component("ProjectedBLstmStreams", 2, 2, Bi(1, 2, 1)),
            Component("CscBLstmProjectedStreams", 2, 2, Bi(1, 2, 1)),
            Component("LcCscBLstmProjectedStreams", 2, 2, Bi(1, 2, 1))}),
       false, {8, 8, 8, 8, 8, 9, 9, 9}},
      {"RecurrentChainMismatch", Net({Affine22(), Component("BLstmStreams", 2, 3, Bi(1, 3))}), false, {}, "validate",
       "layer 1 (BLstmStreams): input rows is 2, expected 3"},
      // Input weights of 6 gate rows: one cell by the division, two rows too many.
      {"RecurrentShape",
       Net({Component("BLstmStreams", 2, 2,
                      test::KMatOf(6, 2, 1) + LstmDirection(1, 2, 0, 2).substr(test::KMatOf(4, 2, 0).size()) +
                          LstmDirection(1, 2, 0, 3))}),
       false, {}, "validate", "layer 0 (BLstmStreams): input weight columns is 6, expected 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XnnModel net;
    // Starts at 0, so the 32 checked below must have been written by the load.
    int32_t out_value = 0;
    const std::string error = Load(net, c.bytes, c.prior_output, &out_value);
    // A null function marks a row that must load. After a refusal the net may be half filled, so
    // nothing more is checked on it.
    if (c.function) {
      EXPECT_TRUE(IsToolkitError(error, c.function, c.message));
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(TypeIds(net), c.types);
    EXPECT_EQ(out_value, 32);
    for (size_t i = 0; i < net.layers.size(); ++i) {
      // The recurrent layers run on whole batches; only the FA token (layer
      // 3) limits the forward direction, only LstmStreams (4) has no
      // backward one.
      const auto* lstm = dynamic_cast<const BLstmStreams*>(net.layers[i].get());
      // The positions 3 and 4 below belong to the RecurrentTokens row. Another loading row with
      // layers of this class would need its own expectations, because the loop knows only the
      // index and not the row.
      if (!lstm) continue;
      EXPECT_FALSE(lstm->per_chunk_);
      EXPECT_EQ(lstm->limit_forward_, i == 3 ? 1 : 0) << i;
      EXPECT_EQ(lstm->bidirectional_, i == 4 ? 0 : 1) << i;
    }
  }
}

// Six components become four layers. The affine and Sigmoid fuse to type 2, the linear layer and
// its rectifier stay apart as 1 and 17, and the last affine takes in the Softmax as type 4. The
// test then looks at what each layer kept from the components it was made of.
TEST(NetFileTest, LoadedFlagsAndFusedValues) {
  XnnModel net;
  ASSERT_EQ(Load(net, Net({Affine22(), Simple("Sigmoid"), Linear22(), Simple("RectifiedLinear"), Affine22(),
                          Simple("Softmax")}),
                 true),
            "");
  ASSERT_EQ(TypeIds(net), (std::vector<int32_t>{2, 1, 17, 4}));
  EXPECT_TRUE(net.layers[0]->per_chunk_);  // copied from the affine layer
  EXPECT_TRUE(net.layers[1]->per_chunk_);
  // The rectifier is the one layer here that is loaded as whole-batch; the affine kinds around it
  // run per chunk.
  EXPECT_FALSE(net.layers[2]->per_chunk_);
  EXPECT_TRUE(net.layers[3]->per_chunk_);
  const auto& fused = dynamic_cast<const AffineSigmoid&>(*net.layers[0]);
  // Fusion must carry the numbers over, not just the type. Element (1, 1) is the last of 1, 2, 3,
  // 4 and stays in place even if the matrix is transposed, so the check does not depend on the
  // storage order.
  EXPECT_EQ(fused.weights_.at(1, 1), 4.0f);
  EXPECT_EQ(fused.bias_.at(1, 0), -0.5f);
  const auto& output = dynamic_cast<const AffineLogSoftmax&>(*net.layers[3]);
  EXPECT_FALSE(output.use_real_prob_);
  // Loading with prior_output switches the prior on before any counts have been read;
  // loadPriorStream fills in the values later.
  EXPECT_TRUE(output.use_prior_);
}

// Priors and transforms are text, read after the net or apart from it. The stream loaders look at
// the opening characters, while the agreement of lengths between prior and output is left to
// validate.
TEST(NetFileTest, PriorsAndTransforms) {
  XnnModel net;
  ASSERT_EQ(Load(net, Net({Component("AffineTransform", 3, 2, KMat(3, 2, {1, 2, 3, 4, 5, 6}) + KVec({0, 0, 0})),
                          Simple("Softmax")}),
                 true),
            "");
  // Counts become log shares of their total: 1 + 1 + 2 = 4, so the first two outputs get ln(1/4) =
  // -1.3862944 and the third ln(2/4) = -0.6931472.
  std::istringstream counts("[ 1 1 2 ]\n");
  net.loadPriorStream(counts);
  const auto& output = dynamic_cast<const AffineLogSoftmax&>(*net.layers.back());
  ASSERT_EQ(output.log_prior_.rows, 3u);
  EXPECT_NEAR(output.log_prior_.at(0, 0), -1.3862944f, 1e-6);
  EXPECT_NEAR(output.log_prior_.at(1, 0), -1.3862944f, 1e-6);
  EXPECT_NEAR(output.log_prior_.at(2, 0), -0.6931472f, 1e-6);
  // The same counts behind one space are refused, so the bracket must be the very first character.
  std::istringstream early(" [ 1 1 2 ]");
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { net.loadPriorStream(early); }), "loadPriorStream",
                             "only support kaldi nnet1 prior format"));
  // Priors longer than the output are refused by validation.
  std::istringstream longer("[ 1 1 2 5 ]\n");
  // The load itself takes four counts for three outputs. Only the later validate compares the
  // lengths, so a caller who loads priors from a stream has to validate again.
  net.loadPriorStream(longer);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { net.validate(); }), "validate", "log_prior_ length is 4, expected 3"));

  // A net that does not end in AffineLogSoftmax ignores the counts, but not
  // a file that does not start with "[".
  XnnModel sigmoid;
  ASSERT_EQ(Load(sigmoid, Net({Affine22(), Simple("Sigmoid")}), true), "");
  // The list breaks off at a letter, yet no error comes back, because this net ends in
  // AffineSigmoid and has no place for priors. The opening bracket is still required, as the next
  // stream shows.
  std::istringstream ignored("[ 1 x");
  EXPECT_EQ(ErrorOf([&] { sigmoid.loadPriorStream(ignored); }), "");
  std::istringstream refused("1 2 ]");
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { sigmoid.loadPriorStream(refused); }), "loadPriorStream",
                             "only support kaldi nnet1 prior format"));

  XnnModel transforms;
  // The opening token with nothing behind it is accepted and adds no layer.
  std::istringstream only("<Nnet> ");
  transforms.loadMvnStream(only);
  EXPECT_TRUE(transforms.layers.empty());
  std::istringstream full(
      "<Nnet> <Splice> 3 1 [ -1 0 1 ]\n<AddShift> 3 3 <LearnRateCoef> 0 [ 1 2 3 ]\n"
      "<Rescale> 3 3 <LearnRateCoef> 0 [ 0.5 0.5 0.5 ]\n</Nnet> \n");
  // Splice, AddShift and Rescale together make a single layer of type 0, and that layer is marked
  // to run on whole batches.
  transforms.loadMvnStream(full);
  ASSERT_EQ(TypeIds(transforms), std::vector<int32_t>{0});
  EXPECT_FALSE(transforms.layers[0]->per_chunk_);
  std::istringstream wrong("<Splice> 3 1");
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { transforms.loadMvnStream(wrong); }), "loadMvnStream",
                             "only support kaldi nnet1 transform format"));
}

class ModelFilesTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is closed and complete before the path is returned.
  // Names share one prefix in the test directory, and writing the same name again replaces the
  // file.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = ::testing::TempDir() + "/speech_model_files_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

// Loads the same three files plain and compressed and expects equal layers, then replaces one
// input at a time by a missing, empty, uncompressed or mismatched one. The expected function name
// shows which stage gives the error.
TEST_F(ModelFilesTest, OpeningAndInflating) {
  const std::string net = Write("net", Net({Component("AffineTransform", 3, 3,
                                                      KMat(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}) + KVec({0, 0, 0})),
                                            Simple("Softmax")}));
  const std::string counts = Write("counts", "[ 1 1 2 ]\n");
  const std::string transform = Write(
      "transform",
      "<Nnet> <Splice> 3 1 [ 0 ]\n<AddShift> 3 3 <LearnRateCoef> 0 [ 1 2 3 ]\n"
      "<Rescale> 3 3 <LearnRateCoef> 0 [ 0.5 0.5 0.5 ]\n</Nnet> \n");
  // This path is not written here, so opening it must fail.
  const std::string missing = ::testing::TempDir() + "/speech_model_files_missing";
  const std::string empty = Write("empty", "");
  const std::string garbage = Write("garbage", "not a compressed block");
  auto zipped = [&](const std::string& name, const std::string& path) {
    const std::string data = test::ReadFile(path);
    // compressBound gives room for the worst case, and compress then replaces size by the length
    // it really used. Cutting the string to that length keeps unused zero bytes out of the file.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
    out.resize(size);
    return Write(name, out);
  };
  const std::string znet = zipped("net.z", net), zcounts = zipped("counts.z", counts),
                    ztransform = zipped("transform.z", transform);

  XnnModel plain;
  int32_t bits = 0;
  plain.loadModelFiles(net, counts, transform, &bits, true);
  EXPECT_EQ(bits, 32);
  // The transform's layer goes in front of the net although it comes from a separate file, and the
  // affine layer and Softmax behind it are fused to type 4.
  EXPECT_EQ(TypeIds(plain), (std::vector<int32_t>{0, 4}));
  XnnModel inflated;
  // The null pointer shows that the bit count is optional. The last argument says that all three
  // files are compressed.
  inflated.loadModelFiles(znet, zcounts, ztransform, nullptr, true, true);
  for (size_t i = 0; i < 2; ++i) {
    BinaryWriter a, b;
    plain.layers[i]->writeBinary(a);
    inflated.layers[i]->writeBinary(b);
    // Comparing the serialised bytes covers the parameters that writeBinary stores, without naming
    // fields for each layer class.
    EXPECT_EQ(a.bytes(), b.bytes()) << i;
  }

  struct Case {
    const char* name;
    std::string net, counts, transform;
    bool compressed;
    const char* function;
    std::string message;
  } cases[] = {
      {"NoTransform", net, counts, missing, false, "loadMvnFile", "error opening transform file " + missing},
      {"NoNet", missing, counts, transform, false, "loadNetFile", "error opening " + missing},
      {"NoPriors", net, missing, transform, false, "loadPriorFile", "error opening " + missing},
      {"EmptyCompressedNet", empty, zcounts, ztransform, true, "loadNetFile", "error content invalid " + empty},
      {"EmptyCompressedPriors", znet, empty, ztransform, true, "loadPriorFile", "error content invalid " + empty},
      {"EmptyCompressedTransform", znet, zcounts, empty, true, "loadMvnFile", "error content invalid " + empty},
      // A block that does not inflate gives nothing, which the header check
      // refuses.
      {"NetNotCompressed", garbage, zcounts, ztransform, true, "loadNetStream", "only support kaldi binary format"},
      // The transform's 3 values against a 2-input first layer.
      {"TransformAgainstTheNet", Write("net2", Net({Affine22()})), counts, transform, false, "validate",
       "layer 1 (AffineTransform): input rows is 3, expected 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh model, so layers left by an earlier failed load cannot affect the
    // next.
    XnnModel model;
    EXPECT_TRUE(IsToolkitError(
        ErrorOf([&] { model.loadModelFiles(c.net, c.counts, c.transform, nullptr, true, c.compressed); }), c.function,
        c.message));
  }
}

// A whole-batch layer of the recurrent or FSMN type ids, with context
// frames, that passes its input on (these classes are not built yet; the
// batch revision and the runner only read the type and the context).
class ContextLayer : public LayerBase {
 public:
  // Type, context, width and input kind are free parameters, so one class can play each layer that
  // the batch revision or the runner has to recognise. The kind defaults to 0, which the runner
  // accepts; the error test passes 2.
  ContextLayer(int32_t type, int32_t context, uint64_t dim, int32_t kind = 0)
      : type_(type), context_(context), dim_(dim), kind_(kind) {}
  int32_t contextFrames() const override { return context_; }
  // Output equals input, so putting this layer into a net changes the batching but not the values,
  // and results can be compared with a net that lacks it.
  void forwardProp(const Matrix& in, Matrix& out, BufferList&) const override { CopyFrom(out, in); }
  uint64_t inputDim() const override { return dim_; }
  uint64_t outputDim() const override { return dim_; }
  int32_t typeId() const override { return type_; }
  int32_t inputKind() const override { return kind_; }
  const char* className() const override { return "ContextLayer"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<ContextLayer>(*this); }

 private:
  int32_t type_, context_;
  uint64_t dim_;
  int32_t kind_;
};

// Norm (2 rows), affine 2 -> 2 (unit 0 = x0 + 2 x1 + 0.5, unit 1 = 3 x0 + 4 x1 - 0.5).
XnnModel SmallNet(bool sigmoid_tail) {
  XnnModel net;
  // Mean 0 and deviation 1 leave the input as it is, so the expected values in the tests follow
  // from the affine layer alone. The layer is still useful because it runs per batch while the
  // affine one runs per chunk.
  auto norm = std::make_unique<Normalization>();
  norm->mean_ = Columns({{0, 0}});
  norm->stddev_ = Columns({{1, 1}});
  norm->per_chunk_ = false;
  net.layers.push_back(std::move(norm));
  // Only the matrix and the vector are written, without token or dimensions, because the layer's
  // own reader is called directly and not through the net loader.
  std::istringstream is(KMat(2, 2, {1, 2, 3, 4}) + KVec({0.5f, -0.5f}));
  auto affine = std::make_unique<AffineTransform>();
  affine->ReadKaldiLayerNnet1(is);
  net.layers.push_back(std::move(affine));
  if (sigmoid_tail) {
    auto tail = std::make_unique<AffineSigmoid>();
    // Assigning through the AffineTransform base copies the base fields of layer 1 and keeps the
    // object an AffineSigmoid. Layer 1 must therefore be in the net before the tail is made.
    static_cast<AffineTransform&>(*tail) = dynamic_cast<AffineTransform&>(*net.layers[1]);
    net.layers.push_back(std::move(tail));
  }
  return net;
}

// The batch grows by the context of the inserted layer, and for some type ids the layers in front
// of it must also run on whole batches. The inserted layer and the one behind it keep their
// per-chunk flag in each row.
TEST(ReviseBatchSizeTest, ContextAndWholeBatchMarking) {
  struct Case {
    int32_t type, context;
    int32_t batch_after;
    std::vector<bool> per_chunk;
  } cases[] = {
      // [Normalization, AffineTransform, an FSMN of right order 2 (type 19),
      // AffineSigmoid]: batch 1 -> 3, layers 0 and 1 whole-batch.
      {19, 2, 3, {false, false, true, true}},
      {8, 0, 1, {false, false, true, true}},
      {20, 1, 2, {false, false, true, true}},
      {10, 0, 1, {false, false, true, true}},
      // Another type id adds its context but marks nothing.
      {13, 4, 5, {false, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    XnnModel net = SmallNet(true);
    // Index 2 puts the layer between the affine layer and the tail, so two layers lie in front of
    // it and one behind. The normalization is whole-batch from the start, so the affine flag is
    // the one that tells the rows apart.
    net.layers.insert(net.layers.begin() + 2, std::make_unique<ContextLayer>(c.type, c.context, 2));
    int32_t batch = 1;
    net.reviseBatchSize(batch);
    EXPECT_EQ(batch, c.batch_after);
    std::vector<bool> flags;
    for (const auto& l : net.layers) flags.push_back(l->per_chunk_);
    EXPECT_EQ(flags, c.per_chunk);
  }
  XnnModel one;
  // With a single layer, a context of 5 leaves both the batch and the flag alone, although the
  // same type changes them in the longer net above.
  one.layers.push_back(std::make_unique<ContextLayer>(19, 5, 2));
  int32_t batch = 1;
  one.reviseBatchSize(batch);
  EXPECT_EQ(batch, 1);
  EXPECT_TRUE(one.layers[0]->per_chunk_);
}

// Fills the runner's input with frames first .. first + batch - 1 of
// frame(t) and starts the batch.
void StartBatch(NetRunner& runner, int32_t first, uint64_t rows, const std::function<float(uint64_t, int32_t)>& frame) {
  // One column per frame and as many columns as the runner's batch, including the context frames
  // that a revised batch contains.
  runner.input.Resize(rows, static_cast<uint64_t>(runner.batch()));
  for (int32_t c = 0; c < runner.batch(); ++c)
    for (uint64_t r = 0; r < rows; ++r) runner.input.at(r, c) = frame(r, first + c);
  // first_frame is the absolute number of column 0, so frames are later asked for by that number
  // and not by column. Both fields are set for each batch, since one runner is fed several batches
  // in turn.
  runner.first_frame = first;
  runner.last_frame = -1;
}

// Small whole numbers and quarters are exact in single precision, so affine results can be
// compared with EXPECT_EQ. Frame 10 is the column 10, 10.25.
float Frame(uint64_t r, int32_t t) { return static_cast<float>(t) + 0.25f * r; }

// The run counter shows how much work a request causes. Here the batch has 4 frames and the chunk
// 2, so frames 10 and 11 share a chunk and frame 12 opens the next one.
TEST(NetRunnerTest, ChunksRunOnlyWhenTheFrameLeavesThem) {
  XnnModel net = SmallNet(false);
  NetRunner runner(net, 2, 4);
  EXPECT_EQ(runner.chunk(), 2);
  StartBatch(runner, 10, 2, Frame);
  const float* p = runner.logLikelihood(10);
  EXPECT_EQ(runner.layer_runs(), 2u);  // the whole net
  // Unit 0 at frame 10 is 10 + 20.5 + 0.5 = 31.
  EXPECT_EQ(p[0], 10 + 2 * 10.25f + 0.5f);
  const float* q = runner.logLikelihood(11);
  EXPECT_EQ(runner.layer_runs(), 2u);  // the same chunk: nothing runs
  // The result points into the output matrix of the last layer, and the next frame lies one column
  // stride further on. Callers get no copy.
  EXPECT_EQ(q, p + runner.output(1).stride);
  EXPECT_EQ(q[1], 3 * 11 + 4 * 11.25f - 0.5f);
  runner.logLikelihood(11);
  EXPECT_EQ(runner.layer_runs(), 2u);
  // The normalization has already covered the whole batch, so the count rises by one and not by
  // two.
  runner.logLikelihood(12);  // a new chunk: only the per-chunk affine layer runs
  EXPECT_EQ(runner.layer_runs(), 3u);

  // A requested chunk of 0 gives a chunk of 8. That is more than the batch of 5, so all five
  // frames come from a single pass and each of the two layers runs once.
  NetRunner zero(net, 0, 5);
  EXPECT_EQ(zero.chunk(), 8);
  StartBatch(zero, 0, 2, Frame);
  for (int32_t t = 0; t < 5; ++t) EXPECT_EQ(zero.logLikelihood(t)[0], t + 2 * (t + 0.25f) + 0.5f) << t;
  EXPECT_EQ(zero.layer_runs(), 2u);
}

// The runner's constructor is called outside ErrorOf throughout, so these problems must show up at
// the first request for a frame and not earlier.
TEST(NetRunnerTest, Errors) {
  XnnModel net = SmallNet(false);
  // With the affine layer on whole batches, the output has 4 columns for frames 0 to 3. Frames 4
  // and -1 lie just outside on either side and are refused when the column is looked up.
  net.layers[1]->per_chunk_ = false;
  NetRunner runner(net, 2, 4);
  StartBatch(runner, 0, 2, Frame);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { runner.logLikelihood(4); }), "ColView", "requested column out of range"));
  StartBatch(runner, 0, 2, Frame);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { runner.logLikelihood(-1); }), "ColView", "requested column out of range"));
  // Normalization passes extra rows on; the affine layer after it refuses them.
  StartBatch(runner, 0, 3, Frame);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { runner.logLikelihood(0); }), "forwardProp",
                             "AffineTransform of input dimension 2 fed 3 rows"));
  // Without the normalization the affine layer is the first to see the 3 rows. The error now comes
  // from logLikelihood, which compares the input with the first layer itself, and not from
  // forwardProp as above.
  XnnModel affine_first = SmallNet(false);
  affine_first.layers.erase(affine_first.layers.begin());
  NetRunner direct(affine_first, 1, 1);
  StartBatch(direct, 0, 3, Frame);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { direct.logLikelihood(0); }), "logLikelihood", "input of 3 rows"));

  XnnModel eight;
  // Type 99, no context, width 2 and input kind 2: the refusal must come from the kind, since the
  // two input rows match the width.
  eight.layers.push_back(std::make_unique<ContextLayer>(99, 0, 2, 2));
  NetRunner byte_input(eight, 1, 1);
  StartBatch(byte_input, 0, 2, Frame);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { byte_input.logLikelihood(0); }), "logLikelihood", "unsupported matrix type"));
  XnnModel empty;
  NetRunner none(empty, 1, 1);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { none.logLikelihood(0); }), "logLikelihood", "no layer"));
}

// Successive batches overlap by the context frames, and the affine layer should not compute the
// overlap twice. The test compares the output with a run frame by frame, and then alters the
// stored columns to prove that they are really used.
TEST(NetRunnerTest, CarryRingsReuseTheOverlapAcrossBatches) {
  // [Normalization, AffineTransform, context layer of 2 frames, AffineSigmoid]:
  // the affine layer runs on whole batches and its ring keeps the 2 newest
  // columns, which the next batch (hop 2) reuses for its first 2 frames.
  XnnModel net = SmallNet(true);
  net.layers.insert(net.layers.begin() + 2, std::make_unique<ContextLayer>(19, 2, 2));
  // Two new frames a batch plus two of context make the revised batch of 4.
  int32_t batch = 2;
  net.reviseBatchSize(batch);
  ASSERT_EQ(batch, 4);
  NetRunner runner(net, 2, batch);
  // Layers in front of the context layer have to deliver 2 frames beyond those asked for; the one
  // behind it needs none.
  EXPECT_EQ(net.layers[1]->lookahead_, 2);
  EXPECT_EQ(net.layers[0]->lookahead_, 2);
  EXPECT_EQ(net.layers[3]->lookahead_, 0);
  FrameQueue& ring = CarryRing(runner.buffers(1));
  EXPECT_EQ(ring.cols, 2u);
  EXPECT_EQ(ring.rows, 2u);

  // This net leaves out the context layer, which only copies its input, so both nets must agree on
  // each frame.
  XnnModel reference = SmallNet(true);
  auto expected = [&](int32_t t) {
    // The same layers frame by frame.
    NetRunner one(reference, 1, 1);
    StartBatch(one, t, 2, Frame);
    const float* p = one.logLikelihood(t);
    // The values are copied out because p points into the buffers of a runner that ends with this
    // call.
    return std::vector<float>(p, p + 2);
  };
  // Each batch starts 2 frames after the last but holds 4: the one at 0 covers frames 0 to 3 and
  // the one at 2 covers 2 to 5. Only the first two are asked for, as the other two are context.
  for (int32_t first = 0; first <= 8; first += 2) {
    StartBatch(runner, first, 2, Frame);
    for (int32_t t = first; t < first + 2; ++t) {
      const float* p = runner.logLikelihood(t);
      EXPECT_EQ(std::vector<float>(p, p + 2), expected(t)) << t;
    }
    EXPECT_EQ(ring.count, 2u);
  }
  // The held columns are what the next batch takes for its first frames:
  // changed in the ring, they show in the output.
  for (uint64_t i = 0; i < ring.count; ++i) ring.Frame(i)[0] = 1000.0f + i;
  // The batch before began at 8 and covered frames 8 to 11, so the ring holds the affine outputs
  // of 10 and 11. This batch begins at 10 and takes exactly those as its columns 0 and 1.
  StartBatch(runner, 10, 2, Frame);
  runner.logLikelihood(10);
  EXPECT_EQ(runner.output(1).at(0, 0), 1000.0f);
  EXPECT_EQ(runner.output(1).at(0, 1), 1001.0f);
  // Column 2 is frame 12, which the ring did not hold, so it is computed afresh: 12 + 24.5 + 0.5 =
  // 37.
  EXPECT_EQ(runner.output(1).at(0, 2), 12 + 2 * 12.25f + 0.5f);
}

// Affine kinds get a 16-bit twin and the other supported layers are copied. The source net holds
// one layer of each kind that passes, in an order that also checks that positions are kept.
TEST(QuantizeNetTest, SixteenBitForms) {
  XnnModel net = SmallNet(true);
  auto output = std::make_unique<AffineLogSoftmax>();
  // As in SmallNet, the base assignment lends the weights and bias of layer 1 to a layer of
  // another class. The priors are not part of the base and are set separately.
  static_cast<AffineTransform&>(*output) = dynamic_cast<AffineTransform&>(*net.layers[1]);
  output->log_prior_ = Columns({{-1, -2}});
  net.layers.push_back(std::move(output));
  net.layers.push_back(std::make_unique<Rescale>());
  static_cast<Rescale&>(*net.layers.back()).scale_data_ = Columns({{2, 3}});
  // The value 7 goes onto a layer that is copied and onto one that is converted, so the two
  // outcomes can be told apart below.
  net.layers[0]->lookahead_ = 7;
  net.layers[1]->lookahead_ = 7;
  XnnModel q;
  // The target is not empty at the start. If the pass appended instead of replacing, this layer
  // would head the list of class names.
  q.layers.push_back(std::make_unique<RectifiedLinear>());  // replaced by the pass
  q.quantizeFloat16(net);
  std::vector<std::string> classes;
  for (const auto& l : q.layers) classes.push_back(l->className());
  EXPECT_EQ(classes, (std::vector<std::string>{"Normalization", "AffineTransformFloat16", "AffineSigmoidFloat16",
                                               "AffineLogSoftmaxFloat16", "Rescale"}));
  EXPECT_EQ(q.layers[0]->lookahead_, 7);  // copies keep it
  EXPECT_EQ(q.layers[1]->lookahead_, 0);  // new 16-bit layers start at 0
  const auto& affine = dynamic_cast<const AffineTransformFloat16&>(*q.layers[1]);
  EXPECT_EQ(affine.weights_.range, 32.0f);  // |4| × headroom 8
  // 32767.5 / 32 is about 1023.98, and four times that is 4095.94, which becomes 4096.
  EXPECT_EQ(affine.weights_.at(1, 1), 4096);  // 4 × (32767.5 / 32) rounds up
  const auto& out16 = dynamic_cast<const AffineLogSoftmaxFloat16&>(*q.layers[3]);
  // The output layer uses half the headroom of the hidden one, so the same largest weight of 4
  // gives a range of 16 instead of 32.
  EXPECT_EQ(out16.weights_.range, 16.0f);  // headroom 4
  // The priors stay in floating point; only weights are scaled to integers here.
  EXPECT_EQ(out16.log_prior_.at(1, 0), -2.0f);
  EXPECT_TRUE(out16.use_prior_);

  // Classes without a 16-bit form stop the pass; the layers before stay.
  for (int kind = 0; kind < 3; ++kind) {
    XnnModel refused = SmallNet(false);
    if (kind == 0) refused.layers.push_back(std::make_unique<AffineSoftmax>(dynamic_cast<AffineTransform&>(*refused.layers[1])));
    if (kind == 1) refused.layers.push_back(std::make_unique<BlockSoftmax>(dynamic_cast<AffineTransform&>(*refused.layers[1])));
    // A layer already in 16-bit form is refused as well, so a converted net with such layers
    // cannot be passed in again.
    if (kind == 2) refused.layers.push_back(std::make_unique<AffineTransformFloat16>());
    XnnModel target;
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { target.quantizeFloat16(refused); }), "quantizeFloat16",
                               "unsupported layer type"));
    EXPECT_EQ(target.layers.size(), 2u);
  }
}

// A Kaldi matrix of no column holds nothing however many rows it claims:
// reading it takes no time.
TEST(BadInputTest, MatricesOfNoColumnReadAtOnce) {
  // The header claims 2147483647 rows of zero length. A reader that looped or allocated by rows
  // alone would spend seconds on a record of a few bytes.
  const std::string empty_rows = Tok("FM") + Int(0x7fffffff) + Int(0);
  struct Case {
    const char* name;
    std::string net;
  } cases[] = {
      {"AffineWeights", Net({Component("AffineTransform", 2, 2, empty_rows + KVec({1, 2}))})},
      {"LstmInputWeights", Net({Component("LstmStreams", 1, 2, empty_rows + LstmDirection(1, 2, 0, 1))})},
      {"FsmnFilter", Net({Component("Fsmn", 2, 2, Tok("<LOrder>") + Int(1) + empty_rows)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    XnnModel net;
    // The result is ignored, since only the time taken is under test.
    Load(net, c.net, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
}

// Starts from nets that load and damages each in two ways, by cutting it at each length and by
// replacing single bytes. Together the nets hold the optional tags and counts of many components,
// so the damage reaches their readers as well as the net loader.
TEST(BadInputTest, MalformedNetsAreRefusedQuickly) {
  const std::string nets[] = {
      Net({Affine22(), Simple("Sigmoid"), Linear22(), Simple("RectifiedLinear"), Component("Rescale", 2, 2, KVec({1, 2})),
           Component("TimePoolingSplice", 4, 2, Tok("<PoolSize>") + Int(2)),
           Component("AffineTransform", 2, 4, KMat(2, 4, {1, 2, 3, 4, 5, 6, 7, 8}) + KVec({1, 2})),
           Component("BlockSoftmax", 2, 2, std::string("\x04\x01\0\0\0\x02\0\0\0", 9))}),
      // The recurrent components, their counts and tags.
      Net({Linear22(),
           Component("BLstmStreams", 2, 2, Tok("<LearnRateCoef>") + test::Flt(1) + Tok("<ClipGradient>") +
                                               test::Flt(1) + Bi(1, 2)),
           Component("ProjectedBLstmStreams", 2, 2, Tok("<CellDim>") + Int(1) + Bi(1, 2, 1)),
           Component("LstmStreams", 1, 2, LstmDirection(1, 2, 0, 4))}),
      Net({Linear22(), Component("DeepFsmn", 2, 2,
                                 Tok("<ROrder>") + Int(1) + Tok("<RStride>") + Int(1) + Tok("<HidSize>") + Int(3) +
                                     Tok("<LOrder>") + Int(1) + test::KMatOf(1, 2, 1) + test::KMatOf(1, 2, 5) +
                                     test::KMatOf(2, 3, 2) + test::KMatOf(3, 2, 3) + test::KVecOf(3, 4))}),
      Net({Component("ConvolutionalComponent", 2, 3,
                     Tok("<PatchDim>") + Int(2) + Tok("<PatchStep>") + Int(1) + Tok("<PatchStride>") + Int(3) +
                         Tok("<LearnRateCoef>") + test::Flt(1) + Tok("<BiasLearnRateCoef>") + test::Flt(1) +
                         Tok("<MaxNorm>") + test::Flt(0) + Tok("<Filters>") + KMat(1, 2, {1, -1}) +
                         Tok("<Bias>") + KVec({0.5f}))}),
      Net({Component("MaxPoolingComponent", 9, 12,
                     Tok("<PoolSize>") + Int(2) + Tok("<PoolStep>") + Int(1) + Tok("<PoolStride>") + Int(3))}),
      // The memory layers' orders and strides, the multi-convolution's
      // batches and the language-model layers' matrices.
      Net({Component("Fsmn", 2, 2,
                     Tok("<LOrder>") + Int(2) + Tok("<ROrder>") + Int(1) + Tok("<LStride>") + Int(1) +
                         Tok("<RStride>") + Int(2) + KMat(2, 2, {1, 2, 3, 4}) + KMat(1, 2, {0.5f, -0.5f})),
           Component("UniFsmn", 2, 2,
                     Tok("<LOrder>") + Int(1) + Tok("<ROrder>") + Int(0) + Tok("<LStride>") + Int(2) +
                         Tok("<RStride>") + Int(1) + KMat(1, 2, {-1, 1}))}),
      Net({Component("MultiConvolution1d", 2, 4,
                     Tok("<BatchNum>") + Int(2) + Tok("<KernelSize>") + Int(2) + Tok("<ConstSize>") + Int(4) +
                         KMat(1, 8, {1, 2, 3, 4, 5, 6, 7, 8}) + KVec({0.5f}) + Tok("<KernelSize>") + Int(1) +
                         Tok("<ConstSize>") + Int(4) + KMat(1, 4, {1, 0, 0, 1}) + KVec({-0.5f}))}),
      Net({Component("LmRecurrentInput", 2, 2,
                     Tok("<MaxNorm>") + test::Flt(1) + KMat(2, 3, {1, 2, 3, 4, 5, 6}) +
                         KMat(3, 2, {7, 8, 9, 10, 11, 12}) + KVec({0.5f, -0.5f})),
           Component("LmAffineExpOutput", 1, 2, KMat(1, 2, {1, 2}) + KVec({1}))}),
  };
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& good : nets) {
    {
      XnnModel net;
      // The undamaged net must load first, otherwise the refusals below could come from a mistake
      // in the record and would show nothing about the cut.
      ASSERT_EQ(Load(net, good, false), "");
    }
    // Every cut: refused, except the one that ends right after "<Nnet> " (an
    // empty net).
    const size_t empty_cut = 2 + Tok("<Nnet>").size();
    // The exempt length is 9: two marker bytes and the seven of the opening token with its space.
    // The longest cut lacks just the final byte and must still be refused.
    for (size_t cut = 0; cut < good.size(); ++cut) {
      XnnModel net;
      const std::string error = Load(net, good.substr(0, cut), false);
      if (cut == empty_cut)
        EXPECT_EQ(error, "");
      else
        EXPECT_NE(error, "") << cut;
    }
    // Every byte replaced by values that break counts, sizes and tokens: a
    // clean load or an Error, never a crash or a huge allocation.
    for (size_t i = 0; i < good.size(); ++i) {
      // 0x3c is the character that opens a token and 0x04 the size byte in front of a 4-byte
      // integer. In the top byte of a count, 0x7f makes it huge and 0x80 or 0xff makes it
      // negative.
      for (unsigned char v : {0x00, 0x04, 0x3c, 0x7f, 0x80, 0xff}) {
        std::string bad = good;
        bad[i] = static_cast<char>(v);
        XnnModel net;
        // Either outcome is allowed, because a changed byte inside a weight may still leave a
        // valid net. The call only has to return.
        Load(net, bad, false);
      }
    }
  }
  // One limit covers all nets, cuts and replacements together, so a single slow path such as a
  // loop over a false count would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vela::speech
