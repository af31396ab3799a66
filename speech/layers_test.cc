/*
 * Drives the layer classes through small inputs whose results can be worked out by hand. Layers
 * are loaded from in-memory Kaldi records or filled member by member, then run through forwardProp
 * with a list from createBuffers, or with an empty list where the layer needs no carry ring.
 * Failures are caught with ErrorOf, whose text is empty when nothing failed, and matched by
 * reporting function and message. The record test writes layers, reads them back and compares
 * bytes. Many comparisons are exact, so expected values follow the same float steps as the code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "speech/affine_layers.h"
#include "speech/elementwise_layers.h"
#include "speech/lstm_layers.h"
#include "speech/kaldi_test_records.h"
#include "speech/kernels.h"
#include "speech/output_layers.h"
#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using namespace test;

// A layer's buffer list for the time of a test.
struct Buffers {
  // Keeps a reference to the layer, which must therefore outlive this object: the destructor hands
  // the list back to the same layer that filled it.
  explicit Buffers(const LayerBase& l) : layer(l) { layer.createBuffers(list); }
  ~Buffers() { layer.releaseBuffers(list); }
  const LayerBase& layer;
  BufferList list;
};

// An affine layer of 2 units over 3 inputs: unit 0 = (1, 2, 3), unit 1 =
// (4, 5, 6); bias (0.5, -0.5).
template <typename L>
L SmallAffine() {
  // A Kaldi row holds the weights of one unit, while weights_ keeps a unit per column, so the 2 ×
  // 3 record becomes a matrix of 3 rows and 2 columns.
  L layer;
  std::istringstream is(KMat(2, 3, {1, 2, 3, 4, 5, 6}) + KVec({0.5f, -0.5f}));
  layer.ReadKaldiLayerNnet1(is);
  return layer;
}

// RectifiedLinear stands in for the abstract base here: the checks are on the defaults it inherits
// from LayerBase.
TEST(LayerBaseTest, BuffersRangeAndBaseRecord) {
  RectifiedLinear relu;
  EXPECT_TRUE(relu.per_chunk_);
  EXPECT_EQ(relu.lookahead_, 0);
  BufferList list;
  relu.createBuffers(list);
  ASSERT_EQ(list.size(), 1u);
  const FrameQueue& ring = CarryRing(list);
  EXPECT_EQ(ring.rows + ring.cols + ring.capacity, 0u);
  EXPECT_EQ(ring.head, -1);
  EXPECT_EQ(ring.tail, -1);
  EXPECT_EQ(ring.count, 0u);
  Matrix out;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { relu.forwardPropRange(Matrix(), out, 0, 1, &list); }), "forwardPropRange",
                             "not implemented yet for this type of layer"));
  // A float layer refuses 16-bit input and the other way round.
  const LayerBase& base = relu;
  // The call goes through the base reference because in C++ a class that overrides one overload of
  // forwardProp hides the others by name. Through LayerBase both overloads are visible, and the
  // 16-bit one ends in the default that fails.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { base.forwardProp(Int16Matrix(), out, list); }), "forwardProp",
                             "takes a float matrix"));
  relu.releaseBuffers(list);
  EXPECT_TRUE(list.empty());

  // The second byte must stay unread, which the position of 1 confirms. The qualified call skips
  // virtual dispatch: the layer's own record goes on with two int64 values, and this buffer has no
  // room for them.
  const uint8_t zero[] = {0, 0xaa};
  BinaryReader r(zero, sizeof zero);
  relu.LayerBase::readBinary(r);
  EXPECT_FALSE(relu.per_chunk_);
  EXPECT_EQ(r.position(), 1u);
}

// A float class and its 16-bit counterpart share a type id, as AffineTransform and
// AffineTransformFloat16 share 1, so the id alone doesn't identify a class: it takes the id
// together with the input kind.
TEST(LayerBaseTest, TypeIdsAndInputKinds) {
  struct Case {
    std::unique_ptr<LayerBase> layer;
    int32_t type, kind;
  };
  Case cases[] = {
      {std::make_unique<Normalization>(), 0, 0},         {std::make_unique<AffineTransform>(), 1, 0},
      {std::make_unique<AffineSigmoid>(), 2, 0},         {std::make_unique<AffineRectifiedLinear>(), 3, 0},
      {std::make_unique<AffineLogSoftmax>(), 4, 0},      {std::make_unique<AffineSoftmax>(), 11, 0},
      {std::make_unique<BlockSoftmax>(), 12, 0},         {std::make_unique<Rescale>(), 15, 0},
      {std::make_unique<AddShift>(), 16, 0},             {std::make_unique<RectifiedLinear>(), 17, 0},
      {std::make_unique<TimePoolingSplice>(), 24, 0},    {std::make_unique<AffineTransformFloat16>(), 1, 1},
      {std::make_unique<AffineSigmoidFloat16>(), 2, 1},  {std::make_unique<AffineRectifiedLinearFloat16>(), 3, 1},
      {std::make_unique<AffineLogSoftmaxFloat16>(), 4, 1}, {std::make_unique<BLstmStreams>(), 8, 0},
      {std::make_unique<ProjectedBLstmStreams>(), 9, 0}, {std::make_unique<BLstmStreamsFloat16>(), 8, 1},
      {std::make_unique<ProjectedBLstmStreamsFloat16>(), 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer->className());
    EXPECT_EQ(c.layer->typeId(), c.type);
    EXPECT_EQ(c.layer->inputKind(), c.kind);
    EXPECT_EQ(c.layer->contextFrames(), 0);
  }
}

// Feeds two readers of the same layer: the affine one, which wants <LearnRateCoef> first when tags
// are present, and the linear one without a bias. CutMatrix keeps 20 of the 24 data bytes, five of
// six floats. HugeMatrix asks for (2^31 - 1)^2 floats, or 2^64 - 2^34 + 4 bytes, which still fits
// an unsigned 64-bit count but not a signed one, and must be refused for its size.
TEST(AffineRecordTest, KaldiRecords) {
  // Cases that load leave out the last two members, which aggregate initialisation then sets to
  // null and an empty string.
  struct Case {
    const char* name;
    bool no_bias;
    std::string record;
    const char* function;  // null: loads
    std::string message;
  } cases[] = {
      {"AllTags", false, AffineRecord(2, 3, {1, 2, 3, 4, 5, 6}, {0.5f, -0.5f})},
      {"NoTags", false, KMat(2, 3, {1, 2, 3, 4, 5, 6}) + KVec({0.5f, -0.5f})},
      {"MaxNormFirst", false, Tok("<MaxNorm>") + Flt(0) + Tok("<LearnRateCoef>") + Flt(1) + KMat(2, 3, {}),
       "ExpectToken", "Expected token \"<LearnRateCoef>\", got instead \"<MaxNorm>\"."},
      {"CompressedMatrix", false, Tok("CM") + Int(2) + Int(3), "ReadKaldiLayerNnet1", "Only unmcompressed matrix supported"},
      {"VectorForMatrix", false, KVec({1, 2}), "ReadKaldiLayerNnet1", ": Expected token FM, got FV"},
      {"CutMatrix", false, Tok("FM") + Int(2) + Int(3) + test::Floats({1, 2, 3, 4, 5, 6}).substr(0, 20),
       "ReadKaldiLayerNnet1", "bytes left"},
      {"NegativeRows", false, Tok("FM") + Int(-2) + Int(3), "ReadKaldiLayerNnet1", "count -2 is negative"},
      {"NegativeColumns", false, Tok("FM") + Int(2) + Int(-3), "ReadKaldiLayerNnet1", "-3 is negative"},
      {"HugeMatrix", false, Tok("FM") + Int(0x7fffffff) + Int(0x7fffffff) + test::Floats({1}), "ReadKaldiLayerNnet1",
       "needs more than"},
      {"CompressedVector", false, KMat(2, 3, {1, 2, 3, 4, 5, 6}) + Tok("CV"), "ReadKaldiLayerNnet1",
       "Only unmcompressed vector supported"},
      {"MatrixForVector", false, KMat(2, 3, {1, 2, 3, 4, 5, 6}) + KMat(1, 1, {1}), "ReadKaldiLayerNnet1",
       ": Expected token FV, got FM"},
      {"CutBias", false, KMat(2, 3, {1, 2, 3, 4, 5, 6}) + Tok("FV") + Int(2) + test::Floats({0.5f}),
       "ReadKaldiLayerNnet1", "bytes left"},
      // The linear record takes its four tags in any order, or none.
      {"LinearTagsAnyOrder", true,
       Tok("<MaxNorm>") + Flt(0) + Tok("<BiasLearnRateCoef>") + Flt(1) + Tok("<LearnRateCoef>") + Flt(1) +
           KMat(2, 3, {1, 2, 3, 4, 5, 6})},
      {"LinearCompressed", true, Tok("CM"), "ReadKaldiNoBiasLayerNnet1", "Only unmcompressed matrix supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AffineTransform layer;
    std::istringstream is(c.record);
    const std::string error = ErrorOf([&] {
      if (c.no_bias)
        layer.ReadKaldiNoBiasLayerNnet1(is);
      else
        layer.ReadKaldiLayerNnet1(is);
    });
    // A refused record has no loaded values to compare, so the case ends after its message is
    // matched.
    if (c.function) {
      EXPECT_TRUE(IsToolkitError(error, c.function, c.message));
      continue;
    }
    ASSERT_EQ(error, "");
    // The columns of the Kaldi matrix are inputs and its rows are units, hence 3 inputs and 2
    // outputs from a 2 × 3 record.
    EXPECT_EQ(layer.inputDim(), 3u);
    EXPECT_EQ(layer.outputDim(), 2u);
    // Kaldi row 1 (unit 1) is column 1.
    EXPECT_EQ(layer.weights_.at(0, 1), 4.0f);
    EXPECT_EQ(layer.weights_.at(2, 1), 6.0f);
    EXPECT_EQ(layer.bias_.rows, 2u);
    // A record without a bias still yields a bias_ with one zero per unit, so its shape is the
    // same for both readers.
    EXPECT_EQ(layer.bias_.at(1, 0), c.no_bias ? 0.0f : -0.5f);
  }
}

// Frame 2 is (-1, -1, -1): unit 0 gives -(1 + 2 + 3) + 0.5 = -5.5 and unit 1 gives -(4 + 5 + 6) -
// 0.5 = -15.5. The rectifier turns both into 0, while the sigmoid is applied to the same sums.
TEST(AffineLayerTest, ForwardValues) {
  const Matrix in = Columns({{1, 0, 0}, {0, 1, -1}, {-1, -1, -1}});
  // Sums: unit 0 = (1, -1, -6) + 0.5; unit 1 = (4, -1, -15) - 0.5.
  struct Case {
    std::unique_ptr<AffineTransform> layer;
    std::vector<float> column0, column2;
  };
  Case cases[] = {
      {std::make_unique<AffineTransform>(SmallAffine<AffineTransform>()), {1.5f, 3.5f}, {-5.5f, -15.5f}},
      {std::make_unique<AffineRectifiedLinear>(), {1.5f, 3.5f}, {0.0f, 0.0f}},
      {std::make_unique<AffineSigmoid>(), {Sigmoid(1.5f), Sigmoid(3.5f)}, {Sigmoid(-5.5f), Sigmoid(-15.5f)}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.layer->className());
    // Assigns just the AffineTransform part of the object. The weights and bias are replaced while
    // the dynamic class stays, so the virtual forwardProp below still applies that class's own
    // activation to the same affine sums.
    static_cast<AffineTransform&>(*c.layer) = SmallAffine<AffineTransform>();
    Buffers b(*c.layer);
    Matrix out;
    c.layer->forwardProp(in, out, b.list);
    ASSERT_EQ(out.rows, 2u);
    ASSERT_EQ(out.cols, 3u);
    EXPECT_EQ(std::vector<float>(out.col(0), out.col(0) + 2), c.column0);
    EXPECT_EQ(std::vector<float>(out.col(2), out.col(2) + 2), c.column2);
  }
  EXPECT_EQ(Sigmoid(0.0f), 0.5f);
  // exp(100) overflows a float, whose largest value is about exp(88.7228). The expected value
  // shows the exponent held at 88.722008, which gives about 2.9e-39. That is a subnormal number,
  // so the check for a result above 0 also needs subnormals not to be flushed to zero.
  EXPECT_EQ(Sigmoid(-100.0f), 1.0f / (1.0f + std::exp(88.722008f)));
  EXPECT_GT(Sigmoid(-100.0f), 0.0f);
  // No column: the output has no element.
  AffineTransform affine = SmallAffine<AffineTransform>();
  // The output starts as 4 × 4, so a shape left over from before the call would show. An input
  // without columns passes even though it has 0 rows instead of 3.
  Buffers b(affine);
  Matrix out(4, 4);
  affine.forwardProp(Matrix(), out, b.list);
  EXPECT_EQ(out.rows + out.cols, 0u);
}

// Columns waiting in the carry ring are outputs of earlier frames. They fill the front of the
// output and only the remaining columns are computed: 3 held columns and 5 frames give three
// copies and two sums. With more columns held than frames, the newest are used: 7 held for 5
// frames skips 100 and 101 and starts at 102.
TEST(AffineLayerTest, CarryRingColumnsAreReusedNotComputed) {
  AffineTransform affine = SmallAffine<AffineTransform>();
  struct Case {
    uint64_t held, T;
    std::vector<float> expected_row0;  // of out
  } cases[] = {
      // Held columns carry the values 100 + i; computed columns the sum.
      {3, 5, {100, 101, 102, 1.5f, 1.5f}},
      {7, 5, {102, 103, 104, 105, 106}},
      {0, 2, {1.5f, 1.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    Buffers b(affine);
    FrameQueue& ring = CarryRing(b.list);
    // Room for 8 columns of 2 rows is enough for the largest case, which pushes 7.
    ring.Reserve(2, 8);
    for (uint64_t i = 0; i < c.held; ++i) {
      // The second row carries values from 200 upwards, so a mix-up of rows would show in row 0.
      const float col[2] = {100.0f + i, 200.0f + i};
      ring.Push(col, 2);
    }
    Matrix in(3, c.T);
    // The other two inputs stay 0, so unit 0 computes 1 × 1 + 0.5 = 1.5 in each frame. That value
    // can't be confused with the held ones.
    for (uint64_t t = 0; t < c.T; ++t) in.at(0, t) = 1;
    Matrix out;
    affine.forwardProp(in, out, b.list);
    std::vector<float> row0;
    for (uint64_t t = 0; t < out.cols; ++t) row0.push_back(out.at(0, t));
    EXPECT_EQ(row0, c.expected_row0);
  }
}

// The input (1000, 0) can't be exponentiated directly, as exp(1000) overflows. Taking the log of
// the sum first gives 1000, and the outputs become exp(0) = 1 and exp(-1000) = 0. For (0, 0) the
// log sum is ln 2 and each output is exp(-ln 2) = 0.5.
TEST(OutputLayerTest, SoftmaxEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> in, out;
  } cases[] = {
      {{0, 0}, {0.5f, 0.5f}},
      {{1000, 0}, {1.0f, 0.0f}},
      // expf(-20) is below the log-add threshold: the sum stays exp(0).
      {{0, -20}, {1.0f, std::exp(-20.0f)}},
  };
  // The loop variable isn't const because SoftmaxColumn overwrites its input in place.
  for (Case& c : cases) {
    SoftmaxColumn(c.in.data(), c.in.size());
    EXPECT_EQ(c.in, c.out);
  }
  const float both[2] = {-inf, -inf};
  // The log of a zero sum is -inf. The softmax of such a column then subtracts -inf from -inf,
  // which is NaN, and the test pins that result. An empty column counts as a zero sum too, and its
  // pointer may be null.
  EXPECT_EQ(LogSumExp(both, 2), -inf);
  std::vector<float> nan = {-inf, -inf};
  SoftmaxColumn(nan.data(), 2);
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
  EXPECT_EQ(LogSumExp(nullptr, 0), -inf);
}

// An AffineLogSoftmax of 10 units over 2 inputs: unit j = (j, 1), bias j / 10.
AffineLogSoftmax TenUnits() {
  // For an input (x, y) unit j gives j × x + y + j / 10, so the units are easy to tell apart: with
  // (1, 2) unit 3 gives 3 + 2 + 0.3. No prior is set, so log_prior_ stays empty until a test fills
  // it.
  AffineLogSoftmax layer;
  layer.weights_.Resize(2, 10);
  layer.bias_.Resize(10, 1);
  for (uint64_t j = 0; j < 10; ++j) {
    layer.weights_.at(0, j) = static_cast<float>(j);
    layer.weights_.at(1, j) = 1;
    layer.bias_.at(j, 0) = j / 10.0f;
  }
  return layer;
}

// Goes through the output layer's modes in turn on one object, so the order of the steps matters:
// plain values first, then the priors, ranges, and at last the normalised output with the flags
// changed.
TEST(OutputLayerTest, LogSoftmaxPriorsAndRanges) {
  AffineLogSoftmax layer = TenUnits();
  EXPECT_FALSE(layer.use_real_prob_);
  EXPECT_TRUE(layer.use_prior_);
  const Matrix in = Columns({{1, 2}, {-1, 0.5f}});
  Buffers b(layer);
  Matrix plain, with_priors, range;
  layer.forwardProp(in, plain, b.list);
  EXPECT_EQ(plain.at(3, 0), 3 + 2 + 0.3f);  // no prior loaded: the affine values

  // The text begins after the opening bracket and ends at "]". The counts sum to 11, so unit 1 has
  // the prior 3 / 11.
  std::istringstream counts(" 1 3 1 1 1 1 1 1 1 0 ]");
  layer.readPriors(counts);
  ASSERT_EQ(layer.log_prior_.rows, 10u);
  // The quotient is formed in float, the log in double, and the result is narrowed to float. The
  // expected value repeats these steps because the comparison is exact.
  EXPECT_EQ(layer.log_prior_.at(1, 0), static_cast<float>(std::log(static_cast<double>(3.0f / 11.0f))));
  EXPECT_EQ(layer.log_prior_.at(9, 0), -std::numeric_limits<float>::infinity());  // a single zero stays allowed
  layer.forwardProp(in, with_priors, b.list);
  // Subtracting the log prior divides the unit's score by its prior.
  EXPECT_EQ(with_priors.at(1, 1), plain.at(1, 1) - layer.log_prior_.at(1, 0));

  // Start 2 and count 3 select units 2, 3 and 4, which become rows 0 to 2. Equality with the full
  // output shows that the range also picks the priors of those units and not the first three.
  layer.forwardPropRange(in, range, 2, 3, &b.list);
  ASSERT_EQ(range.rows, 3u);
  for (uint64_t r = 0; r < 3; ++r)
    for (uint64_t t = 0; t < 2; ++t) EXPECT_EQ(range.at(r, t), with_priors.at(2 + r, t));
  // Units 8 to 10 are asked for, but the last unit is 9.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { layer.forwardPropRange(in, range, 8, 3, &b.list); }), "ColView",
                             "requested column out of range"));
  // Normalised probabilities need the sum over all units, which a range doesn't compute, so the
  // combination is refused.
  layer.use_real_prob_ = true;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { layer.forwardPropRange(in, range, 2, 3, &b.list); }), "forwardPropRange",
                             "use_real_prob_ can only be used in full forwardProp"));
  Matrix normalised;
  // Priors are switched off because subtracting them would keep the probabilities from summing to
  // 1. The tolerance covers the float rounding of the ten outputs.
  layer.use_prior_ = false;
  layer.forwardProp(in, normalised, b.list);
  double total = 0;
  for (uint64_t r = 0; r < 10; ++r) total += std::exp(static_cast<double>(normalised.at(r, 0)));
  EXPECT_NEAR(total, 1.0, 1e-6);

  // An empty list and a list of zeros both have the sum 0, by which no count can be divided. A
  // single zero among other counts is accepted, as shown above.
  struct PriorCase {
    const char* text;
    const char* message;
  } refused[] = {
      {" 1 2", "end before \"]\""},
      {" 1 x ]", "is not an integer"},
      {" 1 -2 ]", "is negative: -2"},
      {" 0 0 ]", "sum to 0"},
      {"]", "sum to 0"},
  };
  for (const PriorCase& p : refused) {
    SCOPED_TRACE(p.text);
    std::istringstream is(p.text);
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { layer.readPriors(is); }), "readPriors", p.message));
  }
}

// Six units over one input are split into blocks of 2 and 4, and the softmax runs within each
// block on its own. For the input 1 the first block holds the sums 1 and 2, so its second output
// is e^2 / (e + e^2), about 0.731.
TEST(OutputLayerTest, BlockSoftmaxBlocks) {
  BlockSoftmax layer;
  std::istringstream w(KMat(6, 1, {1, 2, 3, 4, 5, 6}) + KVec({0, 0, 0, 0, 0, 0}));
  layer.ReadKaldiLayerNnet1(w);
  // After the leading byte come the block count 2 and the sizes 2 and 4 as little-endian int32
  // values. The explicit lengths are needed because a string built from a plain literal would end
  // at its first zero byte.
  std::istringstream blocks(std::string("\x04", 1) + std::string("\x02\0\0\0", 4) + std::string("\x02\0\0\0", 4) +
                            std::string("\x04\0\0\0", 4));
  layer.ReadData(blocks, true);
  // The offsets are running sums from 0, so block b covers the units from entry b up to, but not
  // including, entry b + 1. The last entry equals the output dimension.
  EXPECT_EQ(layer.block_offsets_, (std::vector<int32_t>{0, 2, 6}));
  Matrix out;
  // An empty list is enough for this layer. One that looked for its carry ring would fail here,
  // since CarryRing refuses an empty list.
  BufferList none;
  layer.forwardProp(Columns({{1}, {-2}}), out, none);
  for (uint64_t t = 0; t < 2; ++t) {
    EXPECT_NEAR(out.at(0, t) + out.at(1, t), 1.0f, 1e-6);
    EXPECT_NEAR(out.at(2, t) + out.at(3, t) + out.at(4, t) + out.at(5, t), 1.0f, 1e-6);
  }
  EXPECT_NEAR(out.at(1, 0), std::exp(2.0) / (std::exp(1.0) + std::exp(2.0)), 1e-6);
  // The sizes 2 and 3 sum to 5 instead of 6. The sizes 2, 5 and -1 do sum to 6, so the sum check
  // alone would let them through and the sign must be checked as well. The last pair sums to 2^32
  // - 2, which no int32 can hold.
  struct Case {
    std::vector<int32_t> dims;
    const char* message;
  } refused[] = {
      {{2, 3}, "sum of each block dim is not equal to output dim"},
      {{2, 5, -1}, "negative size -1"},
      {{0x7fffffff, 0x7fffffff}, "sum of each block dim is not equal to output dim"},
  };
  for (const Case& c : refused) {
    std::string bytes = std::string("\x04", 1);
    const int32_t n = static_cast<int32_t>(c.dims.size());
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    bytes.append(reinterpret_cast<const char*>(c.dims.data()), 4 * c.dims.size());
    std::istringstream is(bytes);
    // The copy keeps the six-unit weights, so the sizes are checked against the real output
    // dimension. Its offsets are cleared so that each case starts without blocks.
    BlockSoftmax l = layer;
    l.block_offsets_.clear();
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { l.ReadData(is, true); }), "ReadData", c.message));
  }
}

// Rescale multiplies and AddShift adds, row by row. Normalization subtracts the mean and divides
// by the deviation: (3 - 1) / 2 = 1 and (10 - 2) / 4 = 2.
TEST(ElementwiseLayerTest, ForwardValues) {
  RectifiedLinear relu;
  Rescale rescale;
  rescale.scale_data_ = Columns({{2, 0.5f}});
  AddShift shift;
  shift.shift_data_ = Columns({{1, -1}});
  Normalization norm;
  norm.mean_ = Columns({{1, 2}});
  norm.stddev_ = Columns({{2, 4}});
  struct Case {
    const LayerBase* layer;
    Matrix in;
    std::vector<float> out;
  } cases[] = {
      {&relu, Columns({{-1, 0, 2.5f}}), {0, 0, 2.5f}},
      {&rescale, Columns({{3, 4}}), {6, 2}},
      {&shift, Columns({{3, 4}}), {4, 3}},
      {&norm, Columns({{3, 10}}), {1, 2}},
      // Rows beyond the normalisation's pass unchanged.
      {&norm, Columns({{3, 10, 7}}), {1, 2, 7}},
      // Rescale and AddShift may take fewer rows than their vectors.
      {&rescale, Columns({{3}}), {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer->className());
    Matrix out;
    BufferList none;
    c.layer->forwardProp(c.in, out, none);
    EXPECT_EQ(std::vector<float>(out.col(0), out.col(0) + out.rows), c.out);
  }
  // -0 and NaN pass the rectifier as they are.
  Matrix out;
  BufferList none;
  // A negative zero compares equal to 0, so only its sign bit shows that it was kept. NaN is
  // unequal even to itself and needs isnan.
  relu.forwardProp(Columns({{-0.0f, std::numeric_limits<float>::quiet_NaN()}}), out, none);
  EXPECT_TRUE(std::signbit(out.at(0, 0)));
  EXPECT_TRUE(std::isnan(out.at(1, 0)));
  // The two limits run in opposite directions: Rescale refuses more rows than its vector has,
  // Normalization refuses fewer.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { rescale.forwardProp(Columns({{1, 2, 3}}), out, none); }), "forwardProp",
                             "fed 3 rows"));
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { norm.forwardProp(Columns({{1}}), out, none); }), "forwardProp",
                             "fed 1 rows"));
}

// Each group of pool_size_ frames gives one output column, made of the first output_dim_ /
// input_dim_ frames of the group. With 6 and 3 all three frames are stacked, and the third group
// has just frame 6 and is filled up with zeros. With 2 and 2 only the first frame of each group is
// kept, so 7 frames give 4 columns.
TEST(ElementwiseLayerTest, TimePoolingSplice) {
  TimePoolingSplice pool;
  pool.input_dim_ = 2;
  Matrix in(2, 7);
  for (uint64_t t = 0; t < 7; ++t) {
    in.at(0, t) = static_cast<float>(t);
    in.at(1, t) = 10.0f + t;
  }
  struct Case {
    uint64_t output_dim, pool;
    std::vector<std::vector<float>> out;
  } cases[] = {
      {6, 3, {{0, 10, 1, 11, 2, 12}, {3, 13, 4, 14, 5, 15}, {6, 16, 0, 0, 0, 0}}},
      {2, 2, {{0, 10}, {2, 12}, {4, 14}, {6, 16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    pool.output_dim_ = c.output_dim;
    pool.pool_size_ = c.pool;
    Matrix out;
    BufferList none;
    pool.forwardProp(in, out, none);
    // Stops the test on a wrong column count, as the loop below indexes the expected columns with
    // it.
    ASSERT_EQ(out.cols, c.out.size());
    for (uint64_t col = 0; col < out.cols; ++col)
      EXPECT_EQ(std::vector<float>(out.col(col), out.col(col) + out.rows), c.out[col]);
  }
  Matrix out;
  BufferList none;
  // A group size of 0 can't divide the frames into groups, so it must end in a report before any
  // output is made.
  pool.pool_size_ = 0;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { pool.forwardProp(in, out, none); }), "forwardProp", "pool size 0"));
  pool.pool_size_ = 2;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { pool.forwardProp(Matrix(0, 3), out, none); }), "forwardProp", "fed 0 rows"));
}

// The first half runs the vector reader that Rescale and AddShift share, the second the text form
// of a whole Normalization.
TEST(ElementwiseLayerTest, VectorRecordsAndTransformText) {
  struct Case {
    const char* name;
    std::string record;
    const char* message;  // null: loads (2, 0.5)
  } cases[] = {
      {"WithLearnRate", Tok("<LearnRateCoef>") + Flt(0) + KVec({2, 0.5f}), nullptr},
      {"Plain", KVec({2, 0.5f}), nullptr},
      {"Compressed", Tok("CV") + Int(2), "Only unmcompressed vector supported"},
      {"Matrix", KMat(1, 2, {2, 0.5f}), ": Expected token FV, got FM"},
      {"Cut", Tok("FV") + Int(2) + test::Floats({2}), "bytes left"},
      {"Negative", Tok("FV") + Int(-1), "count -1 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int kind = 0; kind < 2; ++kind) {
      Rescale rescale;
      AddShift shift;
      // Both arms of the conditional must have one type. Casting one to the common base lets the
      // other convert to it.
      VectorLayer& layer = kind ? static_cast<VectorLayer&>(shift) : rescale;
      std::istringstream is(c.record);
      const std::string error = ErrorOf([&] { layer.readKaldiLayerNnet1(is); });
      if (c.message) {
        EXPECT_TRUE(IsToolkitError(error, "readKaldiLayerNnet1", c.message));
        continue;
      }
      ASSERT_EQ(error, "");
      EXPECT_EQ(layer.inputDim(), 2u);
      const Matrix& v = kind ? shift.shift_data_ : rescale.scale_data_;
      EXPECT_EQ(v.at(1, 0), 0.5f);
    }
  }

  // The text must hold <Splice>, <AddShift> and <Rescale> in this order and then </Nnet>. Unequal
  // shift and scale lists are refused, as each row needs one of both, and so is an offset of 1e20,
  // which doesn't fit an int32.
  struct TransformCase {
    const char* name;
    std::string text;
    const char* function;  // null: loads
    const char* message;
  } transforms[] = {
      {"Full",
       "<Splice> 3 1 [ -1.7 0 1 ]\n<AddShift> 3 3 <LearnRateCoef> 0 [ 1 2 3 ]\n"
       "<Rescale> 3 3 <LearnRateCoef> 0 [ 0.5 0.5 0.5 ]\n</Nnet> ",
       nullptr, nullptr},
      {"ShiftFirst", "<AddShift> 3 3 <LearnRateCoef> 0 [ 1 2 3 ]\n</Nnet> ", "ExpectToken",
       "Expected token \"<Splice>\", got instead \"<AddShift>\"."},
      {"FractionalLearnRate",
       "<Splice> 1 1 [ 0 ]\n<AddShift> 3 3 <LearnRateCoef> 0.5 [ 1 2 3 ]\n"
       "<Rescale> 3 3 <LearnRateCoef> 0 [ 0.5 0.5 0.5 ]\n</Nnet> ",
       "readKaldiLayerNnet1", ": Expected token /Nnet, got "},
      {"NotClosed", "<Splice> 1 1 [ 0 ]\n<AddShift> 1 1 <LearnRateCoef> 0 [ 1 ]\n<Rescale> 1 1 <LearnRateCoef> 0 [ 2 ]\n<Nnet> ",
       "readKaldiLayerNnet1", ": Expected token /Nnet, got <Nnet>"},
      // Lists that end or hold no number stop with a report.
      {"CutList", "<Splice> 3 1 [ -1 0 1 ]\n<AddShift> 3 3 <LearnRateCoef> 0 [ 1 2", "readKaldiLayerNnet1",
       "list ends before \"]\""},
      {"NotANumber", "<Splice> 3 1 [ -1 x 1 ]\n", "readKaldiLayerNnet1", "is not a number"},
      {"HugeOffset",
       "<Splice> 1 1 [ 1e20 ]\n<AddShift> 1 1 <LearnRateCoef> 0 [ 1 ]\n<Rescale> 1 1 <LearnRateCoef> 0 [ 2 ]\n</Nnet> ",
       "readKaldiLayerNnet1", "out of range"},
      {"UnequalLists",
       "<Splice> 1 1 [ 0 ]\n<AddShift> 2 2 <LearnRateCoef> 0 [ 1 2 ]\n<Rescale> 1 1 <LearnRateCoef> 0 [ 2 ]\n</Nnet> ",
       "readKaldiLayerNnet1", "shift list of 2 values beside a scale list of 1"},
  };
  for (const TransformCase& c : transforms) {
    SCOPED_TRACE(c.name);
    Normalization norm;
    std::istringstream is(c.text);
    const std::string error = ErrorOf([&] { norm.readKaldiLayerNnet1(is); });
    if (c.function) {
      EXPECT_TRUE(IsToolkitError(error, c.function, c.message));
      continue;
    }
    ASSERT_EQ(error, "");
    // The offset -1.7 is cut towards zero to -1, where rounding down would give -2. The text
    // describes (x + shift) × scale, but the layer keeps (x - mean) / deviation, so the shift 1
    // becomes the mean -1 and the scale 0.5 becomes the deviation 2.
    EXPECT_EQ(norm.splice_, (std::vector<int32_t>{-1, 0, 1}));
    EXPECT_EQ(std::vector<float>(norm.mean_.col(0), norm.mean_.col(0) + 3), (std::vector<float>{-1, -2, -3}));
    EXPECT_EQ(std::vector<float>(norm.stddev_.col(0), norm.stddev_.col(0) + 3), (std::vector<float>{2, 2, 2}));
  }
}

// Writes a layer's binary record, reads it into a fresh object of the same
// class and compares the records.
TEST(LayerRecordTest, BinaryRecordsRoundTripAndMatchTheirLayout) {
  AffineLogSoftmax out = TenUnits();
  out.log_prior_ = Columns({{-1, -2, -3, -4, -5, -6, -7, -8, -9, -10}});
  // The other layers keep the default of true, so both values of the leading byte are written.
  out.per_chunk_ = false;
  AffineLogSoftmaxFloat16 out16;
  // The largest weight is 9, so a shift of 2 gives the range 36, and 9 is stored as 8192, a
  // quarter of the full scale.
  Quantize(out16.weights_, out.weights_, 2);
  out16.bias_ = out.bias_;
  out16.log_prior_ = out.log_prior_;
  out16.use_real_prob_ = true;
  Normalization norm;
  norm.mean_ = Columns({{1, 2}});
  norm.stddev_ = Columns({{3, 4}});
  norm.splice_ = {-2, 7};
  TimePoolingSplice pool;
  pool.input_dim_ = 3;
  pool.output_dim_ = 9;
  pool.pool_size_ = 3;
  RectifiedLinear relu;
  relu.input_dim_ = relu.output_dim_ = 5;
  Rescale rescale;
  rescale.scale_data_ = Columns({{2, 3}});
  std::vector<const LayerBase*> layers = {&out, &out16, &norm, &pool, &relu, &rescale};
  for (const LayerBase* layer : layers) {
    SCOPED_TRACE(layer->className());
    BinaryWriter w;
    layer->writeBinary(w);
    // Cloning yields an object of the right class without a switch over type ids.
    std::unique_ptr<LayerBase> back = layer->clone();
    // Clear what the record must bring back.
    back->per_chunk_ = !layer->per_chunk_;
    BinaryReader r(w.bytes().data(), w.bytes().size());
    back->readBinary(r);
    // The reader must consume exactly what the writer produced, or anything read after this record
    // would start at the wrong byte.
    EXPECT_EQ(r.remaining(), 0u);
    BinaryWriter again;
    back->writeBinary(again);
    // Comparing the bytes of a second record covers the fields of each class without naming them
    // here.
    EXPECT_EQ(again.bytes(), w.bytes());
    EXPECT_EQ(back->per_chunk_, layer->per_chunk_);
    // A record cut anywhere is refused, never read past its end.
    for (size_t cut = 0; cut < w.bytes().size(); ++cut) {
      // Starts at 0 bytes and stops one short of the full record. Each cut gets a fresh clone
      // because a failed read may already have changed some fields.
      BinaryReader short_reader(w.bytes().data(), cut);
      std::unique_ptr<LayerBase> target = layer->clone();
      EXPECT_NE(ErrorOf([&] { target->readBinary(short_reader); }), "") << cut;
    }
  }
  // The layouts, spelled out: RectifiedLinear's byte and two int64;
  // Normalization's matrices, int32 count and offsets.
  BinaryWriter w;
  relu.writeBinary(w);
  EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{1, 5, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  BinaryWriter wn;
  norm.writeBinary(wn);
  // The last 12 bytes are the count 2 and the two offsets, 4 bytes each. The offset -2 appears as
  // fe ff ff ff, little-endian two's complement.
  const std::vector<uint8_t> tail(wn.bytes().end() - 12, wn.bytes().end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{2, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 7, 0, 0, 0}));
  // AffineLogSoftmax: the two flag bytes close the record.
  BinaryWriter wo;
  out.writeBinary(wo);
  // Each matrix takes 8 bytes ahead of its 4-byte elements: 1 + 88 + 48 + 48 + 2 = 187 bytes for
  // the weights, bias, log priors and flags.
  EXPECT_EQ(wo.bytes().size(), 1 + (8 + 2 * 10 * 4) + (8 + 10 * 4) + (8 + 10 * 4) + 2u);
  // The two flags keep their defaults here: use_real_prob_ is clear and use_prior_ is set.
  EXPECT_EQ(wo.bytes()[wo.bytes().size() - 2], 0);
  EXPECT_EQ(wo.bytes().back(), 1);
}

}  // namespace
}  // namespace vela::speech
