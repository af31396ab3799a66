#include "speech/lstm_layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

#include "speech/kaldi_test_records.h"
#include "speech/kernels.h"
#include "speech/speech_test_util.h"
#include "speech/xnn_model.h"

namespace vela::speech {
namespace {

using namespace test;

BLstmStreams Plain(int32_t n, int32_t d, bool bidirectional, bool limit_forward = false) {
  BLstmStreams l;
  l.bidirectional_ = bidirectional;
  std::istringstream is(LstmDirection(n, d, 0, 1) + (bidirectional ? LstmDirection(n, d, 0, 11) : ""));
  l.readKaldiLayerNnet1(is);
  l.limit_forward_ = limit_forward;
  l.setRunnerValues(8, 4);
  return l;
}

ProjectedBLstmStreams Projected(int32_t n, int32_t d, int32_t p) {
  ProjectedBLstmStreams l;
  std::istringstream is(LstmDirection(n, d, p, 21) + LstmDirection(n, d, p, 31));
  l.readKaldiLayerNnet1(is);
  l.setRunnerValues(8, 4);
  return l;
}

// Frames first .. first + T - 1 of a fixed signal of d rows.
Matrix Frames(uint64_t d, uint64_t first, uint64_t T) {
  Matrix m(d, T);
  for (uint64_t t = 0; t < T; ++t)
    for (uint64_t r = 0; r < d; ++r) m.at(r, t) = std::sin(0.7f * (first + t) + 1.3f * r);
  return m;
}

// A layer's buffer list for the length of a case.
struct Work {
  explicit Work(const LayerBase& l) : layer(l) { l.createBuffers(list); }
  ~Work() { layer.releaseBuffers(list); }
  Matrix& operator[](size_t i) { return *list[i]; }
  const LayerBase& layer;
  BufferList list;
};

std::vector<float> Block(const Matrix& m, uint64_t row0, uint64_t rows, uint64_t col0, uint64_t cols) {
  std::vector<float> v;
  for (uint64_t c = col0; c < col0 + cols; ++c)
    for (uint64_t r = row0; r < row0 + rows; ++r) v.push_back(m.at(r, c));
  return v;
}

std::vector<float> Values(const Matrix& m) { return Block(m, 0, m.rows, 0, m.cols); }

TEST(LstmRecordTest, KaldiRecords) {
  const std::string fw = LstmDirection(2, 3, 0, 1), bw = LstmDirection(2, 3, 0, 11);
  const std::string pfw = LstmDirection(2, 3, 1, 1), pbw = LstmDirection(2, 3, 1, 11);
  const std::string clip = Tok("<ClipGradient>") + Flt(5);
  struct Case {
    const char* name;
    bool projected, bidirectional;
    std::string record;
    const char* function;  // null: reads, and the stream ends with "!"
    const char* message;
    uint64_t cell_dim, out_dim;
  } cases[] = {
      {"LearnRateAndClip", false, true, Tok("<LearnRateCoef>") + Flt(1) + clip + fw + bw + "!", nullptr, nullptr, 2, 4},
      {"ClipAlone", false, true, clip + fw + bw + "!", nullptr, nullptr, 2, 4},
      {"NoTags", false, true, fw + bw + "!", nullptr, nullptr, 2, 4},
      // A forward-only record ends after the forward "po" peepholes.
      {"ForwardOnly", false, false, fw + "!", nullptr, nullptr, 2, 2},
      {"OtherTag", false, true, Tok("<MaxNorm>") + Flt(1) + fw + bw, "readKaldiLayerNnet1",
       "expect <LearnRateCoef> or <ClipGradient> here"},
      {"LearnRateWithoutClip", false, true, Tok("<LearnRateCoef>") + Flt(1) + Tok("<MaxNorm>") + Flt(1) + fw,
       "ExpectToken", "Expected token \"<ClipGradient>\", got instead \"<MaxNorm>\"."},
      {"CompressedRecurrent", false, true, KMatOf(8, 3, 1) + Tok("CM"), "readKaldiLayerNnet1",
       "Only unmcompressed matrix supported"},
      {"BiasAsMatrix", false, true, KMatOf(8, 3, 1) + KMatOf(8, 2, 2) + KMatOf(8, 1, 3), "readKaldiLayerNnet1",
       ": Expected token FV, got FM"},
      {"PeepholeAsMatrix", false, true, KMatOf(8, 3, 1) + KMatOf(8, 2, 2) + KVecOf(8, 3) + Tok("CV"),
       "readKaldiLayerNnet1", "Only unmcompressed vector supported"},
      {"PeepholeCountsDiffer", false, true, KMatOf(8, 3, 1) + KMatOf(8, 2, 2) + KVecOf(8, 3) + KVecOf(2, 4) + KVecOf(1, 5),
       "readKaldiLayerNnet1", "forward peephole weights pf hold 1 values, pi 2"},
      // A cut backward bias: its count passes the bytes left.
      {"CutBackwardBias", false, true, fw + KMatOf(8, 3, 1) + KMatOf(8, 2, 2) + Tok("FV") + Int(8) + Flt(1),
       "readKaldiLayerNnet1", "Kaldi vector of 8 x 1 values needs more than the 5 bytes left"},
      {"NegativeRows", false, true, Tok("FM") + Int(-4) + Int(3), "readKaldiLayerNnet1", "count -4 is negative"},
      {"CellDimAndClip", true, true, Tok("<CellDim>") + Int(2) + clip + pfw + pbw + "!", nullptr, nullptr, 2, 2},
      {"CellDimAlone", true, true, Tok("<CellDim>") + Int(7) + pfw + pbw + "!", nullptr, nullptr, 2, 2},
      {"ProjectedNoTags", true, true, pfw + pbw + "!", nullptr, nullptr, 2, 2},
      {"ClipWithoutCellDim", true, true, clip + pfw + pbw, "ExpectToken",
       "Expected token \"<CellDim>\", got instead \"<ClipGradient>\"."},
      {"ProjectionAsVector", true, true, pfw.substr(0, pfw.size() - KMatOf(1, 2, 7).size()) + KVecOf(2, 7),
       "readKaldiLayerNnet1", ": Expected token FM, got FV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BLstmStreams> layer;
    if (c.projected)
      layer = std::make_unique<ProjectedBLstmStreams>();
    else
      layer = std::make_unique<BLstmStreams>();
    layer->bidirectional_ = c.bidirectional;
    std::istringstream is(c.record);
    const std::string error = ErrorOf([&] {
      if (c.projected)
        static_cast<ProjectedBLstmStreams&>(*layer).readKaldiLayerNnet1(is);
      else
        layer->readKaldiLayerNnet1(is);
    });
    if (c.function) {
      EXPECT_TRUE(IsToolkitError(error, c.function, c.message));
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(is.get(), '!');
    EXPECT_EQ(layer->cell_dim_, c.cell_dim);
    EXPECT_EQ(layer->outputDim(), c.out_dim);
    EXPECT_EQ(layer->inputDim(), 3u);
    layer->validate(0);
    // Kaldi row k is column k; the peepholes are the three columns.
    EXPECT_EQ(layer->w_x_fw_.at(2, 5), test::Wave(24, 1)[5 * 3 + 2]);
    EXPECT_EQ(layer->peephole_fw_.at(1, 2), test::Wave(2, 6, 0.3f)[1]);
    EXPECT_EQ(layer->w_x_bw_.cols, c.bidirectional ? 8u : 0u);
  }
  // The shapes of the projected layer's example: 4·256 cells' input rows,
  // 128 recurrent columns, projections of 128 rows.
  ProjectedBLstmStreams big;
  std::istringstream is(LstmDirection(256, 1, 128, 1) + LstmDirection(256, 1, 128, 2));
  big.readKaldiLayerNnet1(is);
  EXPECT_EQ(big.cell_dim_, 256u);
  EXPECT_EQ(big.proj_dim_, 128u);
  EXPECT_EQ(big.outputDim(), 256u);
  big.validate(0);
}

// The state the forward direction carries: taken after frame hop_ - 1 and
// where the next batch, starting at that frame + 1, takes it up.
TEST(LstmForwardTest, StateCarriesAcrossBatches) {
  const BLstmStreams layer = Plain(3, 2, true);  // hop 4
  Work a(layer);
  Matrix out;
  layer.forwardProp(Frames(2, 0, 10), out, a.list);
  ASSERT_EQ(out.rows, 6u);
  ASSERT_EQ(out.cols, 10u);
  const Matrix first = out;
  // The forward outputs of frames 0..3 do not depend on later frames; the
  // state saved is the one after frame 3.
  {
    Work b(layer);
    Matrix four;
    layer.forwardProp(Frames(2, 0, 4), four, b.list);
    EXPECT_EQ(Block(four, 0, 3, 0, 4), Block(first, 0, 3, 0, 4));
    EXPECT_EQ(Values(b[3]), Values(a[3]));
    EXPECT_EQ(Values(b[4]), Values(a[4]));
    EXPECT_EQ(Values(a[3]), Block(first, 0, 3, 3, 1));
  }
  // The next batch starts at frame 4 from that state: its forward outputs
  // are those of the continuous run; its backward ones see frames to 13.
  layer.forwardProp(Frames(2, 4, 10), out, a.list);
  EXPECT_EQ(Block(out, 0, 3, 0, 6), Block(first, 0, 3, 4, 6));
  EXPECT_NE(Block(out, 3, 3, 0, 6), Block(first, 3, 3, 4, 6));

  // Limited to the hop, the forward direction runs frames 0..3 only; the
  // rest of its rows keep what the output held. The backward direction and
  // the saved state are the same.
  const BLstmStreams fa = Plain(3, 2, true, true);
  Work f(fa);
  Matrix limited(6, 10);
  for (uint64_t c = 0; c < 10; ++c)
    for (uint64_t r = 0; r < 6; ++r) limited.at(r, c) = 7.0f;
  fa.forwardProp(Frames(2, 0, 10), limited, f.list);
  EXPECT_EQ(Block(limited, 0, 3, 0, 4), Block(first, 0, 3, 0, 4));
  EXPECT_EQ(Block(limited, 0, 3, 4, 6), std::vector<float>(18, 7.0f));
  EXPECT_EQ(Block(limited, 3, 3, 0, 10), Block(first, 3, 3, 0, 10));
  Work a2(layer);
  layer.forwardProp(Frames(2, 0, 10), out, a2.list);
  EXPECT_EQ(Values(f[3]), Values(a2[3]));
  EXPECT_EQ(Values(f[4]), Values(a2[4]));

  // A batch shorter than the hop leaves the state alone; so does hop 0, and
  // with the limit hop 0 computes no forward frame.
  struct Case {
    const char* name;
    bool limit;
    int32_t hop;
    uint64_t T;
    bool forward_rows_written;
  } cases[] = {{"ShorterThanTheHop", false, 4, 3, true},
               {"HopZero", false, 0, 5, true},
               {"LimitedHopZero", true, 0, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BLstmStreams l = Plain(3, 2, true, c.limit);
    l.setRunnerValues(8, c.hop);
    Work w(l);
    Matrix o(6, c.T);
    for (uint64_t t = 0; t < c.T; ++t)
      for (uint64_t r = 0; r < 6; ++r) o.at(r, t) = 7.0f;
    l.forwardProp(Frames(2, 0, c.T), o, w.list);
    EXPECT_EQ(Values(w[3]), std::vector<float>(3, 0.0f));
    EXPECT_EQ(Values(w[4]), std::vector<float>(3, 0.0f));
    EXPECT_EQ(Block(o, 0, 3, 0, c.T) == std::vector<float>(3 * c.T, 7.0f), !c.forward_rows_written);
    EXPECT_NE(Block(o, 3, 3, 0, c.T), std::vector<float>(3 * c.T, 7.0f));
  }
}

TEST(LstmForwardTest, ResetCopyAndEmptyBatches) {
  for (bool projected : {false, true}) {
    SCOPED_TRACE(projected ? "projected" : "plain");
    const BLstmStreams plain = Plain(3, 2, true);
    const ProjectedBLstmStreams proj = Projected(3, 2, 2);
    const BLstmStreams& layer = projected ? proj : plain;
    const size_t carried = projected ? 4 : 3;
    Work a(layer);
    ASSERT_EQ(a.list.size(), projected ? 11u : 9u);
    Matrix first, out;
    layer.forwardProp(Frames(2, 0, 6), first, a.list);
    // Reset: the next call is the first call of a new work set.
    layer.resetState(a.list);
    EXPECT_EQ(Values(a[carried]), std::vector<float>(a[carried].rows, 0.0f));
    layer.forwardProp(Frames(2, 0, 6), out, a.list);
    EXPECT_EQ(Values(out), Values(first));
    // A copied work set goes on exactly where the first one stands.
    Work b(layer);
    layer.copyState(a.list, b.list);
    Matrix next_a, next_b;
    layer.forwardProp(Frames(2, 4, 6), next_a, a.list);
    layer.forwardProp(Frames(2, 4, 6), next_b, b.list);
    EXPECT_EQ(Values(next_a), Values(next_b));
    EXPECT_NE(Values(next_a), Values(first));
    // No frame: gates and output empty, the carried state untouched.
    const std::vector<float> state = Values(a[carried]), cell = Values(a[carried + 1]);
    layer.forwardProp(Matrix(2, 0), out, a.list);
    EXPECT_EQ(out.cols, 0u);
    EXPECT_EQ(a[0].cols, 0u);
    EXPECT_EQ(a[carried + 2].cols, 0u);
    EXPECT_EQ(Values(a[carried]), state);
    EXPECT_EQ(Values(a[carried + 1]), cell);
  }
  // The projected output is cleared each call: nothing of the last batch
  // survives in it.
  const ProjectedBLstmStreams proj = Projected(3, 2, 2);
  Work p(proj), q(proj);
  Matrix dirty(4, 5), clean;
  for (uint64_t c = 0; c < 5; ++c)
    for (uint64_t r = 0; r < 4; ++r) dirty.at(r, c) = 100.0f;
  proj.forwardProp(Frames(2, 0, 5), dirty, p.list);
  proj.forwardProp(Frames(2, 0, 5), clean, q.list);
  EXPECT_EQ(Values(dirty), Values(clean));
}

// The backward direction's last frame has no history: neither recurrent
// weights nor the input and forget peepholes take part.
TEST(LstmForwardTest, BackwardLastFrameHasNoHistory) {
  const BLstmStreams layer = Plain(2, 2, true);
  BLstmStreams changed = layer;
  for (uint64_t c = 0; c < changed.w_r_bw_.cols; ++c)
    for (uint64_t r = 0; r < changed.w_r_bw_.rows; ++r) changed.w_r_bw_.at(r, c) = 3.0f;
  for (uint64_t r = 0; r < 2; ++r) changed.peephole_bw_.at(r, 0) = changed.peephole_bw_.at(r, 1) = 3.0f;
  for (uint64_t T : {1u, 2u}) {
    SCOPED_TRACE(T);
    Work a(layer), b(changed);
    Matrix out_a, out_b;
    layer.forwardProp(Frames(2, 0, T), out_a, a.list);
    changed.forwardProp(Frames(2, 0, T), out_b, b.list);
    EXPECT_EQ(Block(out_a, 2, 2, T - 1, 1), Block(out_b, 2, 2, T - 1, 1));
    if (T == 2) {
      EXPECT_NE(Block(out_a, 2, 2, 0, 1), Block(out_b, 2, 2, 0, 1));
    }
  }
}

// One cell fed saturated gates: c = f · c_prev + i · g, limited to ±50.
TEST(LstmForwardTest, CellLimitAndSaturatedGates) {
  struct Case {
    const char* name;
    float g, i, f;  // biases
    float c_prev, c;  // c 0: a tiny positive value
  } cases[] = {
      {"Sum", 30, 30, 30, 10, 11},
      {"AboveTheLimit", 30, 30, 30, 59.5f, 50},
      {"BelowTheLimit", -30, 30, 30, -75.5f, -50},
      // Below -88.72201 the sigmoid's exponent is held: a tiny positive
      // gate, not 0.
      {"ClampedSigmoid", 30, -100, -100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BLstmStreams l;
    l.bidirectional_ = 0;
    std::istringstream is(KMat(4, 1, {0, 0, 0, 0}) + KMat(4, 1, {0, 0, 0, 0}) + KVec({c.g, c.i, c.f, 0}) +
                          KVec({0}) + KVec({0}) + KVec({0}));
    l.readKaldiLayerNnet1(is);
    l.setRunnerValues(1, 1);
    Work w(l);
    w[4].Resize(1, 1);
    w[4].at(0, 0) = c.c_prev;
    w[3].Resize(1, 1);
    Matrix out;
    l.forwardProp(Frames(1, 0, 1), out, w.list);
    if (c.c == 0)
      EXPECT_TRUE(w[4].at(0, 0) > 0 && w[4].at(0, 0) < 1e-38f) << w[4].at(0, 0);
    else
      EXPECT_EQ(w[4].at(0, 0), c.c);
  }
}

TEST(LstmValidationTest, ShapesAndRunChecks) {
  using Edit = std::function<void(BLstmStreams&)>;
  struct Case {
    const char* name;
    bool projected;
    Edit edit;
    const char* message;
  } cases[] = {
      {"CellDimension", false, [](BLstmStreams& l) { l.cell_dim_ = 4; }, "input weight columns is 12, expected 16"},
      {"BiasLength", false, [](BLstmStreams& l) { l.bias_fw_.Resize(11, 1); }, "bias length is 11, expected 12"},
      {"RecurrentRows", false, [](BLstmStreams& l) { l.w_r_fw_.Resize(2, 12); }, "recurrent weight rows is 2, expected 3"},
      {"PeepholeColumns", false, [](BLstmStreams& l) { l.peephole_fw_.Resize(3, 2); }, "peephole columns is 2, expected 3"},
      {"BackwardInputRows", false, [](BLstmStreams& l) { l.w_x_bw_.Resize(3, 12); }, "backward input weight rows is 3, expected 2"},
      {"BackwardPeepholeRows", false, [](BLstmStreams& l) { l.peephole_bw_.Resize(2, 3); },
       "backward peephole rows is 2, expected 3"},
      // A forward-only layer holds no backward matrix.
      {"BackwardWhenForwardOnly", false, [](BLstmStreams& l) { l.bidirectional_ = 0; },
       "backward input weight rows is 2, expected 0"},
      {"ProjectionRows", true, [](BLstmStreams& l) { static_cast<ProjectedBLstmStreams&>(l).w_p_fw_.Resize(2, 2); },
       "projection rows is 2, expected 3"},
      {"ProjectionDimension", true, [](BLstmStreams& l) { static_cast<ProjectedBLstmStreams&>(l).proj_dim_ = 3; },
       "recurrent weight rows is 2, expected 3"},
      {"BackwardProjection", true, [](BLstmStreams& l) { static_cast<ProjectedBLstmStreams&>(l).w_p_bw_.Resize(3, 1); },
       "backward projection columns is 1, expected 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BLstmStreams> l;
    if (c.projected)
      l = std::make_unique<ProjectedBLstmStreams>(Projected(3, 2, 2));
    else
      l = std::make_unique<BLstmStreams>(Plain(3, 2, true));
    l->validate(0);
    c.edit(*l);
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { l->validate(5); }), "validate",
                               std::string("layer 5 (") + l->className() + "): " + c.message));
    // The run refuses the same layer before touching a matrix.
    Work w(*l);
    Matrix out;
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { l->forwardProp(Frames(2, 0, 3), out, w.list); }), "forwardProp",
                               c.message));
  }
  BLstmStreams l = Plain(3, 2, true);
  l.peephole_bw_.at(1, 2) = NAN;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { l.validate(1); }), "validate", "backward peepholes holds nan"));
  BLstmStreamsFloat16 q;
  q.w_r_fw_.scale = INFINITY;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { q.validate(1); }), "validate", "recurrent weights scale inf"));

  // Runner values unset, another layer's list, an input of other rows.
  BLstmStreams fresh;
  std::istringstream is(LstmDirection(3, 2, 0, 1) + LstmDirection(3, 2, 0, 11));
  fresh.readKaldiLayerNnet1(is);
  Work w(fresh);
  Matrix out;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { fresh.forwardProp(Frames(2, 0, 3), out, w.list); }), "forwardProp",
                             "BLstmStreams run before the runner set its batch size and hop"));
  fresh.setRunnerValues(3, 0);
  BufferList carry_only;
  LayerBase& base = fresh;
  base.LayerBase::createBuffers(carry_only);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { fresh.forwardProp(Frames(2, 0, 3), out, carry_only); }), "forwardProp",
                             "given a buffer list of 1 entries, not its own 9"));
  base.LayerBase::releaseBuffers(carry_only);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { fresh.forwardProp(Frames(3, 0, 3), out, w.list); }), "forwardProp",
                             "BLstmStreams of input dimension 2 fed 3 rows"));
}

TEST(LstmRecordTest, BinaryRecordsAndTheSixteenBitForms) {
  BLstmStreams plain = Plain(2, 3, true, true);
  plain.per_chunk_ = true;
  BLstmStreams uni = Plain(2, 4, false);
  const ProjectedBLstmStreams proj = Projected(2, 2, 1);
  XnnModel net;
  for (const BLstmStreams* l : std::initializer_list<const BLstmStreams*>{&plain, &uni, &proj})
    net.layers.push_back(l->clone());
  net.layers[0]->lookahead_ = 3;
  XnnModel q;
  q.quantizeFloat16(net);
  const auto& plain16 = dynamic_cast<const BLstmStreamsFloat16&>(*q.layers[0]);
  const auto& uni16 = dynamic_cast<const BLstmStreamsFloat16&>(*q.layers[1]);
  const auto& proj16 = dynamic_cast<const ProjectedBLstmStreamsFloat16&>(*q.layers[2]);
  // Headroom 1: the range is the largest weight magnitude.
  float top = 0;
  for (float v : Values(proj.w_p_bw_)) top = std::max(top, std::fabs(v));
  EXPECT_EQ(proj16.w_p_bw_.range, top);
  EXPECT_EQ(proj16.w_p_bw_.level, 32767);
  EXPECT_EQ(proj16.proj_dim_, 1u);
  EXPECT_EQ(plain16.limit_forward_, 1);
  EXPECT_TRUE(plain16.per_chunk_);
  EXPECT_EQ(plain16.lookahead_, 0);
  EXPECT_EQ(plain16.hop_, 4u);
  EXPECT_EQ(uni16.w_x_bw_.cols, 0u);
  EXPECT_EQ(uni16.outputDim(), 2u);
  EXPECT_EQ(proj16.inputKind(), 1);

  struct Case {
    const LayerBase* layer;
    uint64_t bytes;
  } cases[] = {
      // The byte, 8 matrices (shape and values), the flag, cell_dim_.
      {&plain, 1 + 8 * 8 + 4 * (2 * (8 * 3 + 8 * 2) + 2 * 8 + 2 * 6) + 1 + 8},
      {&uni, 1 + 8 * 8 + 4 * (8 * 4 + 8 * 2 + 8 + 6) + 1 + 8},
      // 10 matrices, the flag, cell_dim_, proj_dim_.
      {&proj, 1 + 10 * 8 + 4 * (2 * (8 * 2 + 2 + 8 + 8 + 6)) + 1 + 16},
      // 16-bit weights with their range and scale, float biases and peepholes.
      {&plain16, 1 + 8 * 8 + 2 * 2 * (8 * 3 + 8 * 2) + 4 * 8 + 4 * (2 * 8 + 2 * 6) + 1 + 8},
      {&proj16, 1 + 6 * 16 + 2 * 2 * (8 * 2 + 2 + 8) + 4 * 8 + 4 * (2 * 8 + 2 * 6) + 1 + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer->className());
    BinaryWriter w;
    c.layer->writeBinary(w);
    EXPECT_EQ(w.bytes().size(), c.bytes);
    // cell_dim_ closes the plain records.
    if (c.layer->typeId() == 8) {
      EXPECT_EQ(w.bytes()[w.bytes().size() - 8], 2);
    }
    auto back = c.layer->clone();
    BinaryReader all(w.bytes().data(), w.bytes().size());
    back->readBinary(all);
    BinaryWriter again;
    back->writeBinary(again);
    EXPECT_EQ(again.bytes(), w.bytes());
    // A fresh object read from the record computes what the layer does.
    std::unique_ptr<LayerBase> fresh;
    if (c.layer->typeId() == 8)
      fresh = c.layer->inputKind() ? std::unique_ptr<LayerBase>(new BLstmStreamsFloat16) : std::make_unique<BLstmStreams>();
    else
      fresh = c.layer->inputKind() ? std::unique_ptr<LayerBase>(new ProjectedBLstmStreamsFloat16)
                                   : std::make_unique<ProjectedBLstmStreams>();
    BinaryReader r(w.bytes().data(), w.bytes().size());
    fresh->readBinary(r);
    EXPECT_EQ(r.remaining(), 0u);
    fresh->setRunnerValues(8, 4);
    // limit_forward_ is not part of the record.
    if (auto* f = dynamic_cast<BLstmStreams*>(fresh.get()))
      f->limit_forward_ = dynamic_cast<const BLstmStreams&>(*c.layer).limit_forward_;
    if (auto* f = dynamic_cast<BLstmStreamsFloat16*>(fresh.get()))
      f->limit_forward_ = dynamic_cast<const BLstmStreamsFloat16&>(*c.layer).limit_forward_;
    if (auto* f = dynamic_cast<ProjectedBLstmStreamsFloat16*>(fresh.get())) {
      EXPECT_EQ(f->w_p_fw_.level, 32767);
    }
    fresh->validate(0);
    Work a(*c.layer), b(*fresh);
    Matrix out_a, out_b;
    const Matrix in = Frames(c.layer->inputDim(), 0, 6);
    Int16Matrix in16;
    Quantize(in16, in, 3);
    for (int call = 0; call < 2; ++call) {
      if (c.layer->inputKind()) {
        c.layer->forwardProp(in16, out_a, a.list);
        fresh->forwardProp(in16, out_b, b.list);
      } else {
        c.layer->forwardProp(in, out_a, a.list);
        fresh->forwardProp(in, out_b, b.list);
      }
      EXPECT_EQ(Values(out_a), Values(out_b));
    }
    // Cut anywhere, the record is refused.
    for (size_t cut = 0; cut < w.bytes().size(); ++cut) {
      BinaryReader short_reader(w.bytes().data(), cut);
      auto target = c.layer->clone();
      EXPECT_NE(ErrorOf([&] { target->readBinary(short_reader); }), "") << cut;
    }
  }

  // The 16-bit forms follow the float ones up to the quantisation, over
  // two batches of carried state.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(net.layers[i]->className());
    Work a(*net.layers[i]), b(*q.layers[i]);
    Matrix out_f, out_q;
    for (uint64_t first : {0u, 4u}) {
      const Matrix in = Frames(net.layers[i]->inputDim(), first, 6);
      Int16Matrix in16;
      Quantize(in16, in, 3);
      net.layers[i]->forwardProp(in, out_f, a.list);
      q.layers[i]->forwardProp(in16, out_q, b.list);
      ASSERT_EQ(out_q.rows, out_f.rows);
      const std::vector<float> f = Values(out_f), x = Values(out_q);
      for (size_t k = 0; k < f.size(); ++k) EXPECT_NEAR(x[k], f[k], 5e-3) << k;
    }
  }
}

}  // namespace
}  // namespace vela::speech
