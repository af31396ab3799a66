/*
 * Tests that build Kaldi records as byte strings, read them into the layers and compare the
 * outputs with sums worked out by hand. Small valid layers serve as a starting point, and table
 * cases break one rule at a time to pin the exact error text from both validate and forwardProp.
 * Binary records are checked for size, for reading back to the same behaviour and, for the
 * convolution and pooling layers, for an error at each possible cut. ErrorOf gives an empty string
 * when the call raises nothing, which is how the tables tell success from failure.
 */
#include "speech/conv_layers.h"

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

// Writes the three tags in the order the reader demands. The sizes are signed so that a case can
// pass a negative one.
std::string Patch(int32_t dim, int32_t step, int32_t stride) {
  return Tok("<PatchDim>") + Int(dim) + Tok("<PatchStep>") + Int(step) + Tok("<PatchStride>") + Int(stride);
}

// Patches of 2 values one apart in blocks of 3: 2 patches per block; one
// filter (1, 2, 3, 4) over the two blocks' patches, bias 0.5.
ConvolutionalComponent SmallConvolution() {
  // The record carries no input or output dimension, so they are set by hand after reading, as the
  // loader would do. Two blocks of 3 make 6 inputs; 2 patches times 1 filter make 2 outputs.
  ConvolutionalComponent c;
  std::istringstream is(Patch(2, 1, 3) + KMat(1, 4, {1, 2, 3, 4}) + KVec({0.5f}));
  c.readKaldiLayerNnet1(is);
  c.input_dim_ = 6;
  c.output_dim_ = 2;
  return c;
}

TEST(ConvolutionRecordTest, KaldiRecords) {
  // The last argument picks the value sequence, the same one test::Wave returns for that number,
  // so the checks below can look up single values.
  const std::string filters = KMatOf(10, 24, 1) + KVecOf(10, 2);
  // Cases that expect an error leave out the three sizes, which then are 0 and not looked at.
  struct Case {
    const char* name;
    std::string record;
    const char* function;  // null: reads
    const char* message;
    uint64_t dim, step, stride;
  } cases[] = {
      {"AllTags",
       Patch(8, 2, 12) + Tok("<LearnRateCoef>") + Flt(1) + Tok("<BiasLearnRateCoef>") + Flt(1) + Tok("<MaxNorm>") +
           Flt(0) + Tok("<Filters>") + KMatOf(10, 24, 1) + Tok("<Bias>") + KVecOf(10, 2),
       nullptr, nullptr, 8, 2, 12},
      // Tags may be left out from the end on.
      {"PatchTagsOnly", Patch(8, 2, 12) + filters, nullptr, nullptr, 8, 2, 12},
      {"NoTags", filters, nullptr, nullptr, 0, 0, 0},
      // ... but not moved.
      {"StepFirst", Tok("<PatchStep>") + Int(2) + filters, "ExpectToken",
       "Expected token \"<PatchDim>\", got instead \"<PatchStep>\"."},
      {"LearnRateBeforePatches", Tok("<LearnRateCoef>") + Flt(1) + filters, "ExpectToken",
       "Expected token \"<PatchDim>\", got instead \"<LearnRateCoef>\"."},
      // A tag after the patch tags must be the next one in order.
      {"FiltersTagWithoutTheRates", Patch(8, 2, 12) + Tok("<Filters>") + filters, "ExpectToken",
       "Expected token \"<LearnRateCoef>\", got instead \"<Filters>\"."},
      {"NegativeStride", Patch(8, 2, -12) + filters, "readKaldiLayerNnet1", "<PatchStride> -12 is negative"},
      {"CompressedFilters", Patch(8, 2, 12) + Tok("CM"), "readKaldiLayerNnet1", "Only unmcompressed matrix supported"},
      {"FiltersAsVector", Patch(8, 2, 12) + KVecOf(3, 1), "readKaldiLayerNnet1", ": Expected token FM, got FV"},
      {"CompressedBias", Patch(8, 2, 12) + KMatOf(10, 24, 1) + Tok("CV"), "readKaldiLayerNnet1",
       "Only unmcompressed vector supported"},
      {"BiasAsMatrix", Patch(8, 2, 12) + KMatOf(10, 24, 1) + KMatOf(10, 1, 2), "readKaldiLayerNnet1",
       ": Expected token FV, got FM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvolutionalComponent l;
    std::istringstream is(c.record);
    // The call is wrapped so that one table serves both outcomes; the text is compared just below.
    const std::string error = ErrorOf([&] { l.readKaldiLayerNnet1(is); });
    if (c.function) {
      EXPECT_TRUE(IsToolkitError(error, c.function, c.message));
      // A record that fails part way may leave some fields set, so the layer is not examined
      // further.
      continue;
    }
    ASSERT_EQ(error, "");
    // Nothing may be left in the stream: leftover bytes would mean that a tag or a size had been
    // misread.
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
    EXPECT_EQ(l.patch_dim_, c.dim);
    EXPECT_EQ(l.patch_step_, c.step);
    EXPECT_EQ(l.patch_stride_, c.stride);
    // "FM" of R rows and C columns: R filters of C values.
    EXPECT_EQ(l.weights_.cols, 10u);
    // The matrix is turned on reading, so the record's 24 columns are the rows here.
    EXPECT_EQ(l.weights_.rows, 24u);
    // Value 5 of filter 3 is number 3 * 24 + 5 = 77 in the record, which shows that record rows
    // become columns.
    EXPECT_EQ(l.weights_.at(5, 3), test::Wave(240, 1)[3 * 24 + 5]);
  }
}

TEST(ConvolutionTest, PatchesAndFilters) {
  // Frame 1..6: patch 0 is rows 0, 1 and 3, 4; patch 1 rows 1, 2 and 4, 5.
  const ConvolutionalComponent c = SmallConvolution();
  // Validation has to accept the layer that the failing cases elsewhere start from.
  c.validate(0);
  Matrix out;
  BufferList none;
  // The second frame has a single 1 in its last row, so it shows which patch and which weight that
  // row meets.
  c.forwardProp(Columns({{1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 1}}), out, none);
  ASSERT_EQ(out.rows, 2u);
  ASSERT_EQ(out.cols, 2u);
  // Patch 0 is (1, 2, 4, 5): 1 + 4 + 12 + 20 + 0.5 = 37.5.
  EXPECT_EQ(out.at(0, 0), 1 + 2 * 2 + 3 * 4 + 4 * 5 + 0.5f);
  // Patch 1 is (2, 3, 5, 6): 2 + 6 + 15 + 24 + 0.5 = 47.5.
  EXPECT_EQ(out.at(1, 0), 2 + 2 * 3 + 3 * 5 + 4 * 6 + 0.5f);
  // Patch 0 does not reach row 5, so the second frame leaves it with the bias alone.
  EXPECT_EQ(out.at(0, 1), 0.5f);
  // Row 5 is the fourth value of patch 1 and so meets weight 4.
  EXPECT_EQ(out.at(1, 1), 4 + 0.5f);

  // Patches of 8, 2 apart, in blocks of 12: 3 patches; 36 rows are 3
  // blocks and a filter of 24 values; 30 outputs are 10 filters.
  ConvolutionalComponent big;
  std::istringstream is(Patch(8, 2, 12) + KMatOf(10, 24, 1) + KVecOf(10, 2));
  big.readKaldiLayerNnet1(is);
  big.input_dim_ = 36;
  big.output_dim_ = 30;
  big.validate(0);
  // out still has the 2 x 2 shape of the call before, so this also covers resizing a used output.
  big.forwardProp(Matrix(36, 3), out, none);
  EXPECT_EQ(out.rows, 30u);
  // A zero frame gives each patch's filters their bias: filter 9 at rows 9, 19 and 29.
  EXPECT_EQ(out.at(29, 2), test::Wave(10, 2)[9]);
  // Row 19 is filter 9 in patch 1 and row 9 is filter 9 in patch 0; on zero frames both hold the
  // same bias.
  EXPECT_EQ(out.at(19, 0), out.at(9, 1));

  // The 16-bit form: filters of headroom 1; a zero input gives exactly the bias.
  XnnModel net;
  // The model owns its layers, so it gets a clone and big remains available for the comparison
  // below.
  net.layers.push_back(big.clone());
  XnnModel q;
  q.quantizeFloat16(net);
  // A cast to a reference throws on the wrong type, so this line itself checks that the 16-bit
  // pass changed the layer's class.
  const auto& q16 = dynamic_cast<const ConvolutionalComponentFloat16&>(*q.layers[0]);
  EXPECT_EQ(q16.inputKind(), 0);
  // Both forms share one type number, so the number alone does not tell them apart.
  EXPECT_EQ(q16.typeId(), 13);
  Matrix zero_out;
  q16.forwardProp(Matrix(36, 2), zero_out, none);
  // Row r belongs to filter r % 10. Equality is exact because the bias stays in float and a zero
  // input adds nothing to it.
  for (uint64_t r = 0; r < 30; ++r) EXPECT_EQ(zero_out.at(r, 1), big.bias_.at(r % 10, 0)) << r;
  const Matrix in = Columns({{1, 2, 3, 4, 5, 6}});
  ConvolutionalComponent unit = SmallConvolution();
  // The largest magnitude is 1, which makes the quantisation range exactly 1 and the stored
  // integers easy to predict.
  unit.weights_ = Columns({{1, -1, 0.5f, -0.25f}});
  XnnModel small;
  small.layers.push_back(unit.clone());
  XnnModel small16;
  small16.quantizeFloat16(small);
  const auto& u16 = dynamic_cast<const ConvolutionalComponentFloat16&>(*small16.layers[0]);
  EXPECT_EQ(u16.weights_.range, 1.0f);
  EXPECT_EQ(u16.weights_.at(0, 0), 32767);   // 1.0: 32768 before the limit
  EXPECT_EQ(u16.weights_.at(1, 0), -32768);  // -1.0: kept
  Matrix out_f, out_q;
  unit.forwardProp(in, out_f, none);
  u16.forwardProp(in, out_q, none);
  // The float results are 0.25 and 0.5: for patch 0, 1 - 2 + 2 - 1.25 + 0.5 = 0.25. The tolerance
  // leaves room for the rounding of filters and patches to 16 bits.
  for (uint64_t r = 0; r < 2; ++r) EXPECT_NEAR(out_q.at(r, 0), out_f.at(r, 0), 3e-3) << r;
}

TEST(ConvolutionTest, ChecksBeforeAnyFilter) {
  using Edit = std::function<void(ConvolutionalComponent&)>;
  // An edit changes the small valid layer so that the rule named is the first to break; an edit
  // that broke an earlier rule too would produce that rule's text instead.
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  } cases[] = {
      // Divisions by zero and a patch wider than its block, refused.
      {"StepZero", [](ConvolutionalComponent& c) { c.patch_step_ = 0; }, ": patch step 0 and patch stride 3 must not be 0"},
      {"StrideZero", [](ConvolutionalComponent& c) { c.patch_stride_ = 0; },
       ": patch step 1 and patch stride 0 must not be 0"},
      {"PatchWiderThanItsBlock", [](ConvolutionalComponent& c) { c.patch_dim_ = 4; },
       ": patch dimension 4 is above the patch stride 3"},
      {"PatchPositions", [](ConvolutionalComponent& c) { c.patch_step_ = 2; },
       ": (patch_stride_ - patch_dim_) % patch_step_ != 0 : patch_stride_ 3patch_dim_ 2patch_step_ 2"},
      {"InputBlocks", [](ConvolutionalComponent& c) { c.input_dim_ = 7; },
       ": input_dim_ % patch_stride_ !=0    input_dim_ 7patch_stride_ 3"},
      {"OutputPatches", [](ConvolutionalComponent& c) { c.output_dim_ = 3; },
       ": output_dim_ % num_patches !=0    output_dim_ 3num_patches 2"},
      {"FilterCount", [](ConvolutionalComponent& c) { c.output_dim_ = 4; },
       ": num_filters != weights_.NumCols()    num_filters 2weights_.NumCols() 1"},
      {"BiasLength", [](ConvolutionalComponent& c) { c.bias_ = Columns({{1, 2}}); },
       ": num_filters != bias_.Dim()    num_filters 1bias_.Dim() 2"},
      {"FilterLength", [](ConvolutionalComponent& c) { c.weights_ = Columns({{1, 2, 3}}); },
       ": num_filters != weights_.NumRows()    filter_dim 4weights_.NumRows() 3"},
      // (stride - dim) / step + 1 patches would wrap to 0, a divisor.
      {"PatchCountWraps",
       [](ConvolutionalComponent& c) {
         // With the step left at 1, (UINT64_MAX - 0) / 1 + 1 would wrap to 0. The dimension has to
         // be 0, since a larger one would bring the quotient below the limit.
         c.patch_dim_ = 0;
         c.patch_stride_ = UINT64_MAX;
         c.input_dim_ = 0;  // 0 rows are whole blocks
       },
       ": 18446744073709551615 patches a block is beyond the patch stride 18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so edits do not add up.
    ConvolutionalComponent l = SmallConvolution();
    c.edit(l);
    // The index passed in has to show up in the text, ahead of the part shared with the forward
    // pass.
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { l.validate(2); }), "validate",
                               std::string("layer 2 (ConvolutionalComponent)") + c.message));
    Matrix out;
    BufferList none;
    // The input has as many rows as the edited layer declares, so the forward pass meets the same
    // broken rule as validate.
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { l.forwardProp(Matrix(l.input_dim_, 1), out, none); }), "forwardProp",
                               c.message));
  }
}

TEST(ConvolutionRecordTest, BinaryRecords) {
  const ConvolutionalComponent c = SmallConvolution();
  XnnModel net;
  net.layers.push_back(c.clone());
  XnnModel q;
  q.quantizeFloat16(net);
  // Sizes are written as sums in record order, so a mismatch can be traced to a part. Both come to
  // 77 bytes, because four 16-bit values with their range and scale take as much room as four
  // floats.
  struct Case {
    const LayerBase* layer;
    uint64_t bytes;
  } cases[] = {
      // The byte, filters (4 floats), bias (1 float), five int64.
      {&c, 1 + (8 + 16) + (8 + 4) + 40},
      // The byte, 16-bit filters with range and scale, the bias, five int64.
      {q.layers[0].get(), 1 + (8 + 8 + 8) + (8 + 4) + 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.layer->className());
    BinaryWriter w;
    k.layer->writeBinary(w);
    EXPECT_EQ(w.bytes().size(), k.bytes);
    std::unique_ptr<LayerBase> back;
    // The test picks the class itself, as reading into an existing layer needs an object of the
    // right form.
    if (k.layer == &c)
      back = std::make_unique<ConvolutionalComponent>();
    else
      back = std::make_unique<ConvolutionalComponentFloat16>();
    BinaryReader r(w.bytes().data(), w.bytes().size());
    back->readBinary(r);
    // Reading has to consume exactly what was written; a field missing from one of the two lists
    // would leave bytes over or run short.
    EXPECT_EQ(r.remaining(), 0u);
    back->validate(0);
    Matrix a, b;
    BufferList none;
    // The original and the layer read back get the same frame, and their outputs have to agree
    // exactly, since the stored values are not rounded again.
    k.layer->forwardProp(Columns({{1, 2, 3, 4, 5, 6}}), a, none);
    back->forwardProp(Columns({{1, 2, 3, 4, 5, 6}}), b, none);
    EXPECT_EQ(a.at(0, 0), b.at(0, 0));
    EXPECT_EQ(a.at(1, 0), b.at(1, 0));
    // Cuts the record at each length from 0 to one byte short of complete; every such prefix has
    // to raise an error instead of giving a partly read layer.
    for (size_t cut = 0; cut < w.bytes().size(); ++cut) {
      BinaryReader short_reader(w.bytes().data(), cut);
      auto target = k.layer->clone();
      EXPECT_NE(ErrorOf([&] { target->readBinary(short_reader); }), "") << cut;
    }
  }
}

// Like Patch, keeps to the reader's tag order and allows negative sizes for the failing cases.
std::string Pool(int32_t size, int32_t step, int32_t stride) {
  return Tok("<PoolSize>") + Int(size) + Tok("<PoolStep>") + Int(step) + Tok("<PoolStride>") + Int(stride);
}

// 12 values as 4 blocks of 3, pools of 2 blocks one block apart: 3 pools.
MaxPoolingComponent SmallPooling() {
  // The dimensions are set after reading, as the record lacks them: 4 blocks of 3 are 12 inputs,
  // and 3 pools of 3 are 9 outputs.
  MaxPoolingComponent p;
  std::istringstream is(Pool(2, 1, 3));
  p.readKaldiLayerNnet1(is);
  p.input_dim_ = 12;
  p.output_dim_ = 9;
  return p;
}

TEST(MaxPoolingTest, PoolsBlocksOfEachFrame) {
  // A record without the stride reads without an error and leaves 0 in the field; refusing that 0
  // is up to validate, tested further down.
  struct Record {
    const char* name;
    std::string record;
    const char* message;  // null: reads
    uint64_t size, step, stride;
  } records[] = {
      {"AllTags", Pool(2, 1, 3), nullptr, 2, 1, 3},
      {"StrideOmitted", Tok("<PoolSize>") + Int(2) + Tok("<PoolStep>") + Int(1), nullptr, 2, 1, 0},
      {"StrideFirst", Tok("<PoolStride>") + Int(3), "Expected token \"<PoolSize>\", got instead \"<PoolStride>\"."},
      {"NegativeStep", Tok("<PoolSize>") + Int(2) + Tok("<PoolStep>") + Int(-1), "<PoolStep> -1 is negative"},
  };
  for (const Record& r : records) {
    SCOPED_TRACE(r.name);
    MaxPoolingComponent p;
    std::istringstream is(r.record);
    const std::string error = ErrorOf([&] { p.readKaldiLayerNnet1(is); });
    if (r.message) {
      // The message is searched for as a part of the error, so the text around it is not pinned
      // here.
      EXPECT_NE(error.find(r.message), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(p.pool_size_, r.size);
    EXPECT_EQ(p.pool_step_, r.step);
    EXPECT_EQ(p.pool_stride_, r.stride);
  }

  const MaxPoolingComponent p = SmallPooling();
  p.validate(0);
  Matrix out;
  BufferList none;
  // Blocks (5 1 9) (2 8 3) (7 4 6) (0 10 -1); a second frame below the floor.
  p.forwardProp(Columns({{5, 1, 9, 2, 8, 3, 7, 4, 6, 0, 10, -1},
                         {-1e30f, -1e30f, -1e30f, -1e30f, -1e30f, -1e30f, -1e30f, -1e30f, -1e30f, -1e30f, -1e30f, -1e30f}}),
                out, none);
  // The two output frames are gathered into vectors so that a failure prints all nine values
  // together.
  std::vector<float> first, second;
  for (uint64_t r = 0; r < out.rows; ++r) {
    first.push_back(out.at(r, 0));
    second.push_back(out.at(r, 1));
  }
  // Pool 0 takes the larger of (5 1 9) and (2 8 3), giving 5 8 9; pool 1 gives 7 8 6 from blocks 1
  // and 2; pool 2 gives 7 10 6 from blocks 2 and 3.
  EXPECT_EQ(first, (std::vector<float>{5, 8, 9, 7, 8, 6, 7, 10, 6}));
  // Inputs of -1e30 lie below the starting maximum, so the floor itself comes out.
  EXPECT_EQ(second, std::vector<float>(9, -1e20f));

  using Edit = std::function<void(MaxPoolingComponent&)>;
  // As with the convolution, an edit breaks one rule of a valid layer, and both entry points have
  // to report it with the same text.
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  } cases[] = {
      {"SizeZero", [](MaxPoolingComponent& l) { l.pool_size_ = 0; }, ": pool size 0, step 1 and stride 3 must not be 0"},
      {"StepZero", [](MaxPoolingComponent& l) { l.pool_step_ = 0; }, ": pool size 2, step 0 and stride 3 must not be 0"},
      {"StrideZero", [](MaxPoolingComponent& l) { l.pool_stride_ = 0; },
       ": pool size 2, step 1 and stride 0 must not be 0"},
      {"PoolWiderThanTheFrame", [](MaxPoolingComponent& l) { l.pool_size_ = 5; },
       ": 4 input blocks are fewer than the pool size 5"},
      {"OutputOfOtherPools", [](MaxPoolingComponent& l) { l.output_dim_ = 8; },
       ": output dimension 8 is not 3 pools of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaxPoolingComponent l = SmallPooling();
    c.edit(l);
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { l.validate(1); }), "validate",
                               std::string("layer 1 (MaxPoolingComponent)") + c.message));
    // The input always has the right 12 rows, so the error comes from the layer's own sizes and
    // not from the input check.
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { l.forwardProp(Matrix(12, 1), out, none); }), "forwardProp", c.message));
  }
  // The opposite case: the layer is valid and the input is one row short.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { p.forwardProp(Matrix(11, 1), out, none); }), "forwardProp",
                             "MaxPoolingComponent of input dimension 12 fed 11 rows"));

  // The record: the byte and five int64; the 16-bit pass copies the layer.
  BinaryWriter w;
  p.writeBinary(w);
  // One byte from the base class and five sizes of 8 bytes: 1 + 40 = 41.
  EXPECT_EQ(w.bytes().size(), 41u);
  MaxPoolingComponent back;
  BinaryReader r(w.bytes().data(), w.bytes().size());
  back.readBinary(r);
  EXPECT_EQ(r.remaining(), 0u);
  BinaryWriter again;
  // Writing the layer read back a second time compares all of its stored fields at once: equal
  // bytes mean equal fields.
  back.writeBinary(again);
  EXPECT_EQ(again.bytes(), w.bytes());
  for (size_t cut = 0; cut < w.bytes().size(); ++cut) {
    BinaryReader short_reader(w.bytes().data(), cut);
    // A new layer for each cut, so nothing carries over from the read before.
    MaxPoolingComponent target;
    EXPECT_NE(ErrorOf([&] { target.readBinary(short_reader); }), "") << cut;
  }
  XnnModel net;
  net.layers.push_back(p.clone());
  XnnModel q;
  q.quantizeFloat16(net);
  // Pooling has no filters to quantise, so the class has to stay the same through the 16-bit pass,
  // and so do the bytes compared below.
  ASSERT_STREQ(q.layers[0]->className(), "MaxPoolingComponent");
  BinaryWriter wq;
  q.layers[0]->writeBinary(wq);
  EXPECT_EQ(wq.bytes(), w.bytes());
}

// A batch of filters over c rows with kernel size k: "FM" of one Kaldi row
// (k blocks of c values) per filter, then the bias.
std::string MultiBatch(int32_t k, int32_t c, const std::vector<std::vector<float>>& filters,
                       const std::vector<float>& bias) {
  // The column count is k * c, which the reader insists on; cases that need another width write
  // their record by hand.
  std::string s = Tok("<KernelSize>") + Int(k) + Tok("<ConstSize>") + Int(c) + Tok("FM") +
                  Int(static_cast<int32_t>(filters.size())) + Int(k * c);
  // Values go out in record order, first tap first. The reader turns the taps round, so filters
  // given here and columns in kernels_ run in opposite directions.
  for (const auto& f : filters) s += test::FloatsOf(f);
  return s + Tok("FV") + Int(static_cast<int32_t>(bias.size())) + test::FloatsOf(bias);
}

TEST(MultiConvolutionTest, FiltersAlongTimeToOneColumn) {
  // The failing records stop right after the part that is refused, so they also show that the
  // reader raises its error before it asks for more.
  struct Record {
    const char* name;
    std::string record;
    const char* function;  // null: reads
    const char* message;
    uint64_t out_dim;
  } records[] = {
      // Batches of 4 and 6 filters: 10 outputs, batch 0 first.
      {"TwoBatches",
       Tok("<BatchNum>") + Int(2) + MultiBatch(2, 1, std::vector<std::vector<float>>(4, {1, 2}), {0, 1, 2, 3}) +
           MultiBatch(1, 1, std::vector<std::vector<float>>(6, {1}), {4, 5, 6, 7, 8, 9}),
       nullptr, nullptr, 10},
      {"NoBatch", Tok("<BatchNum>") + Int(0), nullptr, nullptr, 0},
      {"MissingTag", Tok("<BatchNum>") + Int(1) + Tok("<ConstSize>") + Int(1), "ExpectToken",
       "Expected token \"<KernelSize>\", got instead \"<ConstSize>\"."},
      {"FilterWidth", Tok("<BatchNum>") + Int(1) + Tok("<KernelSize>") + Int(2) + Tok("<ConstSize>") + Int(1) +
                          Tok("FM") + Int(1) + Int(3),
       "readKaldiLayerNnet1", "filters of 3 values for a kernel size 2 and constant size 1"},
      {"CompressedFilters", Tok("<BatchNum>") + Int(1) + Tok("<KernelSize>") + Int(2) + Tok("<ConstSize>") + Int(1) +
                                Tok("CM"),
       "readKaldiLayerNnet1", "Only unmcompressed matrix supported"},
      {"BiasAsMatrix", Tok("<BatchNum>") + Int(1) + Tok("<KernelSize>") + Int(1) + Tok("<ConstSize>") + Int(1) +
                           Tok("FM") + Int(1) + Int(1) + test::Floats({1}) + Tok("FM"),
       "readKaldiLayerNnet1", ": Expected token FV, got FM"},
      // Filters of no value still each take a matrix: their count must fit the bytes left.
      {"EmptyFiltersBeyondTheBytes", Tok("<BatchNum>") + Int(1) + Tok("<KernelSize>") + Int(0) + Tok("<ConstSize>") +
                                         Int(1) + Tok("FM") + Int(0x7fffffff) + Int(0),
       "readKaldiLayerNnet1", "filters of 2147483647 x 1 values needs more than"},
      {"NegativeKernel", Tok("<BatchNum>") + Int(1) + Tok("<KernelSize>") + Int(-1) + Tok("<ConstSize>") + Int(1),
       "readKaldiLayerNnet1", "kernel size -1 or constant size 1 is negative"},
  };
  for (const Record& r : records) {
    SCOPED_TRACE(r.name);
    MultiConvolution1d l;
    std::istringstream is(r.record);
    const std::string error = ErrorOf([&] { l.readKaldiLayerNnet1(is); });
    if (r.function) {
      EXPECT_TRUE(IsToolkitError(error, r.function, r.message));
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
    // This also runs for the record with no batch: zero batches with no filters are a valid layer.
    l.validate(0);
    EXPECT_EQ(l.outputDim(), r.out_dim);
    EXPECT_EQ(l.typeId(), 18);
  }

  // One row, kernel size 3, 5 frames 1..5: 7 positions, position i takes
  // record block u on frame i - u. Filter 0's largest response is at the
  // last position (500), filter 1's at position 4 (543).
  MultiConvolution1d l;
  // Filter 0 reaches 100 * 5 = 500 at the last position, where just the final frame still
  // overlaps; filter 1 reaches 100 * 5 + 10 * 4 + 1 * 3 = 543. The biases bring these down to 0.25
  // and 0, where tanh is not yet saturated.
  std::istringstream is(Tok("<BatchNum>") + Int(2) + MultiBatch(3, 1, {{1, 10, 100}, {100, 10, 1}}, {-499.75f, -543}) +
                        MultiBatch(1, 1, {{1}, {1}, {1}}, {-1005, 995, -5}));
  l.readKaldiLayerNnet1(is);
  l.validate(0);
  EXPECT_EQ(l.kernels_[0][0].at(0, 2), 1.0f);  // record block 0 is the last column
  Matrix out;
  BufferList none;
  l.forwardProp(Columns({{1}, {2}, {3}, {4}, {5}}), out, none);
  ASSERT_EQ(out.rows, 5u);
  ASSERT_EQ(out.cols, 1u);
  // Compared with a small tolerance, as the layer's tanh need not round exactly like std::tanh.
  EXPECT_NEAR(out.at(0, 0), std::tanh(0.25f), 1e-6);
  // 543 - 543 is exactly 0, so equality can be asked for.
  EXPECT_EQ(out.at(1, 0), 0.0f);
  // The kernel of one tap takes the largest frame, 5: sums of -1000, 1000 and 0.
  EXPECT_EQ(out.at(2, 0), -1.0f);
  EXPECT_EQ(out.at(3, 0), 1.0f);
  EXPECT_EQ(out.at(4, 0), 0.0f);

  // Kernel size 0 stops at the padding, fed rows other than the filters'
  // at the convolution; validation refuses the first.
  MultiConvolution1d empty;
  // A filter of 0 taps holds no values but still counts as one filter, so the batch is not empty
  // and the forward pass gets as far as the padding, where 0 - 1 is negative.
  std::istringstream ez(Tok("<BatchNum>") + Int(1) + MultiBatch(0, 1, {{}}, {0}));
  empty.readKaldiLayerNnet1(ez);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { empty.forwardProp(Columns({{1}}), out, none); }), "Padding",
                             "Padding, left_col & right_col must be positive"));
  // Validation asks for at least one tap, so it stops this layer before any input is seen.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { empty.validate(3); }), "validate",
                             "layer 3 (MultiConvolution1d): kernel size is 0, expected 1"));
  // The filters cover one row while the frame has two, so the first filter is already refused.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { l.forwardProp(Columns({{1, 2}}), out, none); }), "Convolution1d",
                             "dimension mismatch 2 vs 1"));

  // The record holds the byte and the batch count only: read back, the
  // layer has no filters and validation refuses it. No 16-bit form.
  BinaryWriter w;
  l.writeBinary(w);
  // The first byte is the per-chunk flag, false for this layer, followed by the batch count 2 as
  // four bytes, lowest first.
  EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{0, 2, 0, 0, 0}));
  MultiConvolution1d back;
  BinaryReader r(w.bytes().data(), w.bytes().size());
  back.readBinary(r);
  EXPECT_EQ(back.outputDim(), 0u);
  // The count of 2 survives the round trip but the filters do not, and validate reports exactly
  // that difference.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { back.validate(0); }), "validate", "filter batches is 0, expected 2"));
  XnnModel net;
  net.layers.push_back(l.clone());
  XnnModel q;
  // This pass raises an error for a layer type it cannot convert, instead of passing it on in
  // float as it does with pooling.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { q.quantizeFloat16(net); }), "quantizeFloat16", "unsupported layer type"));
}

}  // namespace
}  // namespace vela::speech
