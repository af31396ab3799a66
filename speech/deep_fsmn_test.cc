#include "speech/deep_fsmn_layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "speech/kaldi_test_records.h"
#include "speech/kernels.h"
#include "speech/speech_test_util.h"
#include "speech/xnn_model.h"

namespace vela::speech {
namespace {

using namespace test;

// One dimension, one hidden unit of weight 1 and bias 0 (the projection is
// the rectified input); left taps (0.5, 0.25) one frame apart, one right tap
// of weight 2; lookahead 1, hop 2.
DeepFsmn SmallDeepFsmn() {
  DeepFsmn f;
  std::istringstream is(Tok("<HidSize>") + Int(1) + Tok("<LOrder>") + Int(2) + Tok("<ROrder>") + Int(1) +
                        Tok("<LStride>") + Int(1) + Tok("<RStride>") + Int(1) + KMat(2, 1, {0.5f, 0.25f}) +
                        KMat(1, 1, {2}) + KMat(1, 1, {1}) + KMat(1, 1, {1}) + KVec({0}));
  f.ReadKaldiLayerNnet1(is);
  f.dim_ = 1;
  f.lookahead_ = 1;
  f.hop_ = 2;
  return f;
}

std::vector<float> DeepRow0(const Matrix& m) {
  std::vector<float> v;
  for (uint64_t c = 0; c < m.cols; ++c) v.push_back(m.at(0, c));
  return v;
}

std::vector<float> HistoryOf(const FrameQueue& h) {
  std::vector<float> v;
  for (uint64_t i = 0; i < h.count; ++i) v.push_back(*h.Frame(i));
  return v;
}

TEST(DeepFsmnTest, KaldiRecords) {
  // Left filter 2 taps x 3, right 1 x 3, output weights 3 x 4, hidden 4 x 3, bias 4.
  const std::string matrices = KMatOf(2, 3, 1) + KMatOf(1, 3, 2) + KMatOf(3, 4, 3) + KMatOf(4, 3, 4);
  const std::string options = Tok("<HidSize>") + Int(4) + Tok("<LOrder>") + Int(2) + Tok("<ROrder>") + Int(1);
  struct Case {
    const char* name;
    std::string record;
    const char* message;  // null: loads
    int64_t right_order;
  } cases[] = {
      {"OptionsDroppedAndKept",
       Tok("<LearnRateCoef>") + Flt(1) + Tok("<RStride>") + Int(2) + options + Tok("<clip_gradient>") + Flt(1) +
           Tok("<LStride>") + Int(1) + matrices + KVecOf(4, 5),
       nullptr, 1},
      // An unknown option ends the list and is swallowed.
      {"UnknownOptionEndsTheList", options + Tok("<Other>") + matrices + KVecOf(4, 5), nullptr, 1},
      // Without right taps no right filter is read.
      {"NoRightTaps", Tok("<HidSize>") + Int(4) + Tok("<LOrder>") + Int(2) + KMatOf(2, 3, 1) + KMatOf(3, 4, 3) +
                          KMatOf(4, 3, 4) + KVecOf(4, 5),
       nullptr, 0},
      {"CompressedOutputWeights", options + KMatOf(2, 3, 1) + KMatOf(1, 3, 2) + Tok("CM"),
       "Only unmcompressed matrix supported"},
      {"BiasAsMatrix", options + matrices + KMatOf(4, 1, 5), ": Expected token FV, got FM"},
      {"CompressedBias", options + matrices + Tok("CV"), "Only unmcompressed vector supported"},
      {"CutHiddenWeights", options + KMatOf(2, 3, 1) + KMatOf(1, 3, 2) + KMatOf(3, 4, 3) + Tok("FM") + Int(4) + Int(3),
       "bytes left"},
      {"NegativeHiddenSize", Tok("<HidSize>") + Int(-1) + matrices, "hidden size -1 is negative"},
      {"NegativeOrder", Tok("<ROrder>") + Int(-2) + matrices, "right order -2 or stride 0 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeepFsmn f;
    std::istringstream is(c.record);
    const std::string error = ErrorOf([&] { f.ReadKaldiLayerNnet1(is); });
    if (c.message) {
      EXPECT_TRUE(IsToolkitError(error, "ReadKaldiLayerNnet1", c.message));
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
    f.dim_ = 3;
    f.validate(0);
    EXPECT_EQ(f.hid_size_, 4);
    EXPECT_EQ(f.right_order_, c.right_order);
    EXPECT_EQ(f.right_filter_.cols, static_cast<uint64_t>(c.right_order));
    // Kaldi row i is column i: output value 2's hidden weights, unit 3's input weights.
    EXPECT_EQ(f.output_weights_.at(1, 2), test::Wave(12, 3)[2 * 4 + 1]);
    EXPECT_EQ(f.hidden_weights_.at(2, 3), test::Wave(12, 4)[3 * 3 + 2]);
    EXPECT_EQ(f.inputDim(), 3u);  // dim_, not the hidden layer's width
    EXPECT_FALSE(f.per_chunk_);
    EXPECT_EQ(f.typeId(), 20);
  }
}

TEST(DeepFsmnTest, StreamsProjectionsWindowByWindow) {
  const DeepFsmn f = SmallDeepFsmn();
  BufferList list;
  f.createBuffers(list);
  ASSERT_EQ(list.size(), 2u);
  auto& history = static_cast<FrameQueue&>(*list[0]);
  FrameQueue& carry = CarryRing(list);
  EXPECT_EQ(history.cols, 2u);
  carry.Reserve(1, 1);
  Matrix out;
  // Frames 0..3 (projections 1, 0, 3, 4): n = min(T, lookahead + hop) = 3
  // columns, each its projection, the taps and the input frame itself.
  f.forwardProp(Columns({{1}, {-2}, {3}, {4}}), out, list);
  EXPECT_EQ(DeepRow0(out), (std::vector<float>{1 + 0.5f + 0 + 1, 0 + 0 + 0.25f + 6 - 2, 3 + 1.5f + 0 + 8 + 3}));
  // A stream's first window keeps the projections of its last hop frames
  // (frames 1 and 2), not its first ones.
  EXPECT_EQ(HistoryOf(history), (std::vector<float>{0, 3}));
  const float kept = out.at(0, 2);
  carry.Push(&kept, 1);
  // Frames 2..5: column 0 carried; frame 3's second tap is the history's
  // projection of frame 2; the skip adds input column v, not v - 1.
  f.forwardProp(Columns({{3}, {4}, {5}, {-6}}), out, list);
  EXPECT_EQ(DeepRow0(out), (std::vector<float>{kept, 4 + 2 + 0.75f + 10 + 4, 5 + 2.5f + 1 + 0 + 5}));
  EXPECT_EQ(HistoryOf(history), (std::vector<float>{4, 5}));
  // No new column: only the carried one, and the history stays.
  f.forwardProp(Columns({{7}}), out, list);
  EXPECT_EQ(DeepRow0(out), (std::vector<float>{kept}));
  EXPECT_EQ(HistoryOf(history), (std::vector<float>{4, 5}));
  // NaN passes the rectifier.
  f.resetState(list);
  EXPECT_EQ(history.count, 0u);
  carry.Clear();
  f.forwardProp(Columns({{NAN}, {1}}), out, list);
  EXPECT_TRUE(std::isnan(out.at(0, 0)));
  f.releaseBuffers(list);
}

TEST(DeepFsmnTest, ShapesAndRecords) {
  using Edit = std::function<void(DeepFsmn&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  } cases[] = {
      {"HiddenSize", [](DeepFsmn& f) { f.hid_size_ = 2; }, "hidden weight columns is 1, expected 2"},
      {"HiddenWeightRows", [](DeepFsmn& f) { f.hidden_weights_ = Columns({{1, 1}}); },
       "hidden weight rows is 2, expected 1"},
      {"OutputWeightColumns", [](DeepFsmn& f) { f.output_weights_ = Columns({{1}, {1}}); },
       "output weight columns is 2, expected 1"},
      {"HiddenBias", [](DeepFsmn& f) { f.hidden_bias_ = Matrix(); }, "hidden bias length is 0, expected 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeepFsmn f = SmallDeepFsmn();
    f.validate(0);
    c.edit(f);
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { f.validate(4); }), "validate",
                               std::string("layer 4 (DeepFsmn): ") + c.message));
    BufferList list;
    f.createBuffers(list);
    Matrix out;
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { f.forwardProp(Columns({{1}, {2}}), out, list); }), "forwardProp",
                               c.message));
    f.releaseBuffers(list);
  }

  // The record: byte, left filter (2 taps), right filter (1 tap), output
  // weights, bias and hidden weights of one value each, six int64.
  const DeepFsmn f = SmallDeepFsmn();
  BinaryWriter w;
  f.writeBinary(w);
  EXPECT_EQ(w.bytes().size(), 1 + (8 + 8) + (8 + 4) + 3 * (8 + 4) + 48u);
  DeepFsmn back = SmallDeepFsmn();
  BinaryReader r(w.bytes().data(), w.bytes().size());
  back.readBinary(r);
  EXPECT_EQ(r.remaining(), 0u);
  BinaryWriter again;
  back.writeBinary(again);
  EXPECT_EQ(again.bytes(), w.bytes());
  // Read into a layer without right taps, the right filter is not looked
  // for: the record is out of step and refused.
  DeepFsmn fresh;
  BinaryReader r2(w.bytes().data(), w.bytes().size());
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { fresh.readBinary(r2); }), "readBinary",
                             "read into a layer of right order 0"));
  for (size_t cut = 0; cut < w.bytes().size(); ++cut) {
    BinaryReader short_reader(w.bytes().data(), cut);
    DeepFsmn target = SmallDeepFsmn();
    EXPECT_NE(ErrorOf([&] { target.readBinary(short_reader); }), "") << cut;
  }
  // Without right taps the record holds no right filter.
  DeepFsmn left_only = SmallDeepFsmn();
  left_only.right_order_ = 0;
  left_only.right_filter_ = Matrix();
  BinaryWriter wl;
  left_only.writeBinary(wl);
  EXPECT_EQ(wl.bytes().size(), w.bytes().size() - (8 + 4));
  DeepFsmn fresh_left;
  BinaryReader rl(wl.bytes().data(), wl.bytes().size());
  fresh_left.readBinary(rl);
  EXPECT_EQ(fresh_left.hid_size_, 1);

  // The 16-bit form: headroom 1 on the four weight matrices, lookahead
  // copied; it streams like the float form up to the quantisation.
  XnnModel net;
  net.layers.push_back(f.clone());
  XnnModel q;
  q.quantizeFloat16(net);
  ASSERT_STREQ(q.layers[0]->className(), "DeepFsmnFloat16");
  const auto& f16 = static_cast<const DeepFsmnFloat16&>(*q.layers[0]);
  EXPECT_EQ(f16.left_filter_.range, 0.5f);
  EXPECT_EQ(f16.right_filter_.at(0, 0), 32767);  // 2 of range 2: clamped
  EXPECT_EQ(f16.lookahead_, 1);
  EXPECT_EQ(f16.inputKind(), 1);
  BinaryWriter w16;
  f16.writeBinary(w16);
  // 16-bit matrices carry range and scale; the bias stays float.
  EXPECT_EQ(w16.bytes().size(), 1 + (8 + 4 + 8) + (8 + 2 + 8) + 2 * (8 + 2 + 8) + (8 + 4) + 48u);
  BufferList a, b;
  f.createBuffers(a);
  f16.createBuffers(b);
  Matrix out_f, out_q;
  for (const Matrix& window : {Columns({{1}, {-2}, {3}, {4}}), Columns({{3}, {4}, {5}, {-6}})}) {
    Int16Matrix in16;
    Quantize(in16, window, 3);
    f.forwardProp(window, out_f, a);
    f16.forwardProp(in16, out_q, b);
    ASSERT_EQ(out_q.cols, out_f.cols);
    for (uint64_t c = 0; c < out_f.cols; ++c) EXPECT_NEAR(out_q.at(0, c), out_f.at(0, c), 2e-3 * std::fabs(out_f.at(0, c)));
  }
  EXPECT_EQ(HistoryOf(static_cast<FrameQueue&>(*b[0])).size(), 2u);
  f.releaseBuffers(a);
  f16.releaseBuffers(b);
}

}  // namespace
}  // namespace vela::speech
