#include "speech/fsmn_layers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "speech/kaldi_test_records.h"
#include "speech/kernels.h"
#include "speech/speech_test_util.h"
#include "speech/xnn_model.h"

namespace vela::speech {
namespace {

using namespace test;

// One dimension; left taps (0.5, 0.25, 0.125) one frame apart, one right
// tap of weight 2; lookahead 1, hop 2.
Fsmn SmallFsmn() {
  Fsmn f;
  std::istringstream is(Tok("<LOrder>") + Int(3) + Tok("<ROrder>") + Int(1) + Tok("<LStride>") + Int(1) +
                        Tok("<RStride>") + Int(1) + KMat(3, 1, {0.5f, 0.25f, 0.125f}) + KMat(1, 1, {2}));
  f.ReadKaldiLayerNnet1(is);
  f.dim_ = 1;
  f.lookahead_ = 1;
  f.hop_ = 2;
  return f;
}

std::vector<float> Row0(const Matrix& m) {
  std::vector<float> v;
  for (uint64_t c = 0; c < m.cols; ++c) v.push_back(m.at(0, c));
  return v;
}

TEST(FsmnTest, KaldiRecords) {
  struct Case {
    const char* name;
    std::string record;
    const char* message;  // null: loads
    int64_t left_order, right_order;
  } cases[] = {
      {"OptionsInAnyOrderLastWins",
       Tok("<RStride>") + Int(2) + Tok("<LOrder>") + Int(9) + Tok("<LearnRateCoef>") + Flt(1) + Tok("<LOrder>") + Int(2) +
           Tok("<LStride>") + Int(1) + Tok("<ROrder>") + Int(1) + KMat(2, 3, {1, 2, 3, 4, 5, 6}) + KMat(1, 3, {7, 8, 9}),
       nullptr, 2, 1},
      // An unknown option ends the list and is swallowed.
      {"UnknownOptionEndsTheList", Tok("<LOrder>") + Int(1) + Tok("<Other>") + KMat(1, 3, {1, 2, 3}), nullptr, 1, 0},
      // Without right taps no right filter is read.
      {"NoRightTaps", Tok("<LOrder>") + Int(1) + Tok("<LStride>") + Int(1) + KMat(1, 3, {1, 2, 3}), nullptr, 1, 0},
      {"CompressedLeft", Tok("CM"), "Only unmcompressed matrix supported"},
      {"VectorForLeft", Tok("FV") + Int(1), ": Expected token FM, got FV"},
      // A cut filter is refused before it is read (its size passes the bytes left).
      {"CutLeft", Tok("<ROrder>") + Int(1) + KMat(2, 3, {1, 2, 3}), "bytes left"},
      {"CutRight", Tok("<ROrder>") + Int(1) + KMat(1, 3, {1, 2, 3}) + KMat(1, 3, {1}), "bytes left"},
      {"NegativeOrder", Tok("<LOrder>") + Int(-1) + KMat(1, 1, {1}), "left order -1 or stride 0 is negative"},
      // Taps far beyond what the model's bytes justify.
      {"HugeStride", Tok("<LOrder>") + Int(2) + Tok("<LStride>") + Int(0x7fffffff) + KMat(2, 1, {1, 1}), "needs more than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fsmn f;
    std::istringstream is(c.record);
    const std::string error = ErrorOf([&] { f.ReadKaldiLayerNnet1(is); });
    if (c.message) {
      EXPECT_TRUE(IsToolkitError(error, "ReadKaldiLayerNnet1", c.message));
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(f.left_order_, c.left_order);
    EXPECT_EQ(f.right_order_, c.right_order);
    EXPECT_EQ(f.left_filter_.rows, 3u);
    EXPECT_EQ(f.right_filter_.rows, c.right_order ? 3u : 0u);
  }
  Fsmn two;
  std::istringstream is(Tok("<ROrder>") + Int(2) + Tok("<RStride>") + Int(3) + KMat(1, 1, {1}) + KMat(2, 1, {1, 1}));
  two.ReadKaldiLayerNnet1(is);
  EXPECT_EQ(two.contextFrames(), 6);
  EXPECT_FALSE(two.per_chunk_);
  EXPECT_EQ(two.typeId(), 19);
}

TEST(FsmnTest, StreamsWindowByWindow) {
  const Fsmn f = SmallFsmn();
  BufferList list;
  f.createBuffers(list);
  ASSERT_EQ(list.size(), 2u);
  auto& history = static_cast<FrameQueue&>(*list[0]);
  FrameQueue& carry = CarryRing(list);
  EXPECT_EQ(history.cols, 3u);
  EXPECT_EQ(carry.cols, 0u);
  carry.Reserve(1, 1);
  Matrix out;
  // Frames 0..3; output n = min(T, lookahead + hop) = 3 columns. Frame 0 has
  // no earlier frame; every column adds its own frame times 0.5 to the copy.
  f.forwardProp(Columns({{1}, {2}, {3}, {4}}), out, list);
  EXPECT_EQ(Row0(out), (std::vector<float>{1 + 0.5f + 4, 2 + 1 + 0.25f + 6, 3 + 1.5f + 0.5f + 0.125f + 8}));
  EXPECT_EQ(history.count, 2u);  // the hop's 2 frames
  const float kept = out.at(0, 2);
  carry.Push(&kept, 1);  // as the runner keeps the last column
  // Frames 2..5: column 0 is carried, frame 3's third tap is history frame 1.
  f.forwardProp(Columns({{3}, {4}, {5}, {6}}), out, list);
  EXPECT_EQ(Row0(out), (std::vector<float>{kept, 4 + 2 + 0.75f + 0.25f + 10, 5 + 2.5f + 1 + 0.375f + 12}));
  EXPECT_EQ(history.count, 3u);
  EXPECT_EQ(*history.Frame(0), 2.0f);
  EXPECT_EQ(*history.Newest(), 4.0f);
  // A window no wider than the carried columns computes nothing, yet its
  // frames still enter the history.
  f.forwardProp(Columns({{7}}), out, list);
  EXPECT_EQ(Row0(out), (std::vector<float>{kept}));
  EXPECT_EQ(*history.Newest(), 7.0f);
  f.resetState(list);
  EXPECT_EQ(history.count, 0u);
  EXPECT_EQ(carry.count, 1u);  // left alone
  f.releaseBuffers(list);
  EXPECT_TRUE(list.empty());
}

TEST(FsmnTest, EdgesAndErrors) {
  Fsmn f = SmallFsmn();
  f.left_stride_ = 0;  // no history capacity
  BufferList list;
  f.createBuffers(list);
  Matrix out;
  f.forwardProp(Columns({{1}, {2}, {3}}), out, list);
  EXPECT_EQ(static_cast<FrameQueue&>(*list[0]).count, 0u);
  // With stride 0 every left tap is the frame itself: 1 + 1 × (0.5 + 0.25 + 0.125) + 2 × 2.
  EXPECT_EQ(out.at(0, 0), 1 + 0.5f + 0.25f + 0.125f + 4);
  f.releaseBuffers(list);

  Fsmn wide = SmallFsmn();
  wide.left_order_ = 4;  // one tap more than the filter holds
  wide.createBuffers(list);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { wide.forwardProp(Columns({{1}, {2}}), out, list); }), "ColView",
                             "requested column out of range"));
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { wide.validate(3); }), "validate",
                             "layer 3 (Fsmn): left filter columns is 3, expected 4"));
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { wide.forwardProp(Columns({{1, 2}}), out, list); }), "forwardProp",
                             "fed 2 rows"));
  wide.releaseBuffers(list);
}

TEST(FsmnTest, RecordsAndTheSixteenBitForm) {
  const Fsmn f = SmallFsmn();
  BinaryWriter w;
  f.writeBinary(w);
  // byte, two matrices (3 x 1 floats, 1 x 1 float), five int64.
  EXPECT_EQ(w.bytes().size(), 1 + (8 + 12) + (8 + 4) + 40u);
  Fsmn back;
  BinaryReader r(w.bytes().data(), w.bytes().size());
  back.readBinary(r);
  EXPECT_EQ(back.left_order_, 3);
  EXPECT_EQ(back.right_filter_.at(0, 0), 2.0f);
  EXPECT_EQ(back.hop_, 20);  // not in the record

  // The 16-bit pass turns it into FsmnFloat16 (headroom 1), which streams
  // the same way and agrees up to the 16-bit rounding.
  XnnModel net;
  net.layers.push_back(f.clone());
  XnnModel q;
  q.quantizeFloat16(net);
  ASSERT_STREQ(q.layers[0]->className(), "FsmnFloat16");
  const auto& f16 = static_cast<const FsmnFloat16&>(*q.layers[0]);
  EXPECT_EQ(f16.left_filter_.range, 0.5f);
  EXPECT_EQ(f16.inputKind(), 1);
  EXPECT_EQ(f16.lookahead_, 1);
  BufferList a, b;
  f.createBuffers(a);
  f16.createBuffers(b);
  Matrix out_f, out_q;
  for (const Matrix& window : {Columns({{1}, {2}, {3}, {4}}), Columns({{3}, {4}, {5}, {6}})}) {
    Int16Matrix in16;
    Quantize(in16, window, 3);
    f.forwardProp(window, out_f, a);
    f16.forwardProp(in16, out_q, b);
    ASSERT_EQ(out_q.cols, out_f.cols);
    for (uint64_t c = 0; c < out_f.cols; ++c) EXPECT_NEAR(out_q.at(0, c), out_f.at(0, c), 2e-3 * out_f.at(0, c));
  }
  // History taps of the 16-bit form use the dequantised frames.
  EXPECT_NEAR(*static_cast<FrameQueue&>(*b[0]).Newest(), 4.0f, 1e-3);
  f.releaseBuffers(a);
  f16.releaseBuffers(b);
  BinaryWriter w16;
  f16.writeBinary(w16);
  // byte, each filter's values (1 row: 3 and 1 columns) with range and scale, five int64.
  EXPECT_EQ(w16.bytes().size(), 1 + (8 + 3 * 2 + 8) + (8 + 1 * 2 + 8) + 40u);
}

// A loaded layer's taps reach no further than its filters' bytes justify,
// the bound its binary record is read back with: a net that loads writes
// records that read back.
TEST(FsmnTest, LoadedLayersReadTheirRecordsBack) {
  struct Case {
    const char* name;
    const char* token;
    int32_t left_stride;  // 2 taps: 2 x stride history frames against the left filter's 8 bytes
    bool loads;
  } cases[] = {
      {"FsmnTapsWithinTheFilter", "Fsmn", 4, true},
      {"FsmnTapsBeyondTheFilter", "Fsmn", 9, false},
      {"DeepTapsWithinTheFilter", "DeepFsmn", 4, true},
      {"DeepTapsBeyondTheFilter", "DeepFsmn", 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool deep = std::string(c.token) == "DeepFsmn";
    std::string record = (deep ? Tok("<HidSize>") + Int(1) : "") + Tok("<LOrder>") + Int(2) + Tok("<ROrder>") + Int(1) +
                         Tok("<LStride>") + Int(c.left_stride) + Tok("<RStride>") + Int(1) + KMat(2, 1, {0.5f, 0.25f}) +
                         KMat(1, 1, {2});
    if (deep) record += KMat(1, 1, {1}) + KMat(1, 1, {1}) + test::KVec({0});
    XnnModel net;
    std::istringstream is(test::Net({test::Component(c.token, 1, 1, record)}));
    net.loadNetStream(is, nullptr, false);
    const std::string error = ErrorOf([&] { net.validate(); });
    if (!c.loads) {
      EXPECT_TRUE(IsToolkitError(error, "validate", "left taps 2 x 9 reach beyond the 8 bytes of their filter"));
      continue;
    }
    ASSERT_EQ(error, "");
    BinaryWriter w;
    net.layers[0]->writeBinary(w);
    auto back = net.layers[0]->clone();
    BinaryReader r(w.bytes().data(), w.bytes().size());
    EXPECT_EQ(ErrorOf([&] { back->readBinary(r); }), "");
    EXPECT_EQ(r.remaining(), 0u);
  }
}

}  // namespace
}  // namespace vela::speech
