/*
 * Feeds in-memory Kaldi records to the two language model layers and checks what is stored, what
 * is refused and with which message. The single test goes from the readers to the state buffer,
 * then to the binary records, and ends with a whole net that loads but cannot be run or quantised.
 * The record `input` and the buffer list are used again across these steps, so their order
 * matters.
 */
#include "speech/lm_layers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "speech/kaldi_test_records.h"
#include "speech/net_runner.h"
#include "speech/speech_test_util.h"
#include "speech/xnn_model.h"

namespace vela::speech {
namespace {

using namespace test;

TEST(LanguageModelLayerTest, RecordsStateAndRefusals) {
  // Input weights of 2 Kaldi rows x 3 columns, recurrent 3 x 2, bias of 2.
  const std::string input = KMat(2, 3, {1, 2, 3, 4, 5, 6}) + KMat(3, 2, {7, 8, 9, 10, 11, 12}) + KVec({0.5f, -0.5f});
  struct Case {
    const char* name;
    bool output_layer;
    std::string record;
    const char* message;  // null: reads
  } cases[] = {
      // An unknown option is skipped and the loop goes on.
      {"Options", false,
       Tok("<MaxNorm>") + Flt(1) + Tok("<Other>") + Tok("<Activation>") + Int(2) + Tok("<LearnRateCoef>") + Flt(1) +
           input},
      {"OutputOptions", true,
       Tok("<VrNorm>") + Flt(1) + Tok("<BiasLearnRateCoef>") + Flt(1) + Tok("<Activation>") + Int(1) +
           KMat(2, 3, {1, 2, 3, 4, 5, 6}) + KVec({1, 2})},
      // A value after an unknown option ends the loop at the matrix check.
      {"UnknownOptionWithValue", false, Tok("<Other>") + Flt(1) + input, "Only unmcompressed matrix supported"},
      {"BiasAsMatrix", false, KMat(2, 3, {1, 2, 3, 4, 5, 6}) + KMat(3, 2, {7, 8, 9, 10, 11, 12}) + KMat(1, 1, {1}),
       ": Expected token FV, got FM"},
      {"CompressedBias", true, KMat(1, 1, {1}) + Tok("CV"), "Only unmcompressed vector supported"},
      {"CutMatrix", true, Tok("FM") + Int(2) + Int(2) + Flt(1), "bytes left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream is(c.record);
    // Both layers are new in each round, so no case sees what an earlier one stored.
    LmRecurrentInput in;
    LmAffineExpOutput out;
    const std::string error = ErrorOf([&] {
      if (c.output_layer)
        out.ReadKaldiLayerNnet1(is);
      else
        in.ReadKaldiLayerNnet1(is);
    });
    // A case that must fail ends here, as its layer may be only partly filled.
    if (c.message) {
      EXPECT_TRUE(IsToolkitError(error, "ReadKaldiLayerNnet1", c.message));
      continue;
    }
    ASSERT_EQ(error, "");
    if (c.output_layer) {
      // The normal orientation: Kaldi row 1 is column 1.
      EXPECT_EQ(out.affine_weights_.at(2, 1), 6.0f);
      // The 3 Kaldi columns are the inputs; outputDim() is fixed at 1 although the matrix has 2
      // Kaldi rows.
      EXPECT_EQ(out.inputDim(), 3u);
      EXPECT_EQ(out.outputDim(), 1u);
      continue;
    }
    // Transposed: row i, column j hold Kaldi element (i, j).
    EXPECT_EQ(in.input_weights_.at(1, 2), 6.0f);
    // Row 2 of the 3 x 2 record 7 .. 12 is {11, 12}, so its element 0 is 11.
    EXPECT_EQ(in.recurrent_weights_.at(2, 0), 11.0f);
    // The input dimension is the Kaldi row count of the input matrix, the output dimension the
    // Kaldi column count of the recurrent one; both are 2 here.
    EXPECT_EQ(in.inputDim(), 2u);
    EXPECT_EQ(in.outputDim(), 2u);
  }

  LmRecurrentInput in;
  std::istringstream is(input);
  in.ReadKaldiLayerNnet1(is);
  BufferList list;
  in.createBuffers(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(CarryRing(list).cols, 0u);  // a ring of no capacity
  // The ring becomes 2 x 1 and takes the bias {0.5, -0.5}, so row 1 reads -0.5.
  in.resetState(list);
  EXPECT_EQ(list[0]->rows, 2u);
  EXPECT_EQ(list[0]->at(1, 0), -0.5f);
  Matrix out;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { in.forwardProp(Matrix(2, 1), out, list); }), "forwardProp",
                             "rnnlm input layer not support normal forward prop"));
  // The layer has no range version of its own, so the refusal comes from the base class.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { in.forwardPropRange(Matrix(2, 1), out, 0, 1, &list); }),
                             "forwardPropRange", "not implemented yet for this type of layer"));
  // The list is used again below and resetState works on entry 0, so the old entry has to go
  // first.
  in.releaseBuffers(list);
  EXPECT_TRUE(list.empty());
  // A bias of no value leaves the state empty.
  LmRecurrentInput empty;
  std::istringstream none(KMat(0, 0, {}) + KMat(0, 0, {}) + KVec({}));
  empty.ReadKaldiLayerNnet1(none);
  EXPECT_EQ(empty.inputDim(), 0u);
  EXPECT_EQ(empty.outputDim(), 0u);
  empty.createBuffers(list);
  empty.resetState(list);
  EXPECT_EQ(list[0]->rows, 0u);
  empty.releaseBuffers(list);

  // Records: the byte, then the matrices.
  LmAffineExpOutput exp_out;
  std::istringstream os(KMat(2, 3, {1, 2, 3, 4, 5, 6}) + KVec({1, 2}));
  exp_out.ReadKaldiLayerNnet1(os);
  const LayerBase* layers[] = {&in, &exp_out};
  // One byte, then 8 bytes plus 4 per float for each matrix: 6 values give 32 bytes and a bias of
  // 2 gives 16, so the records take 81 and 49 bytes.
  const uint64_t sizes[] = {1 + (8 + 24) + (8 + 24) + (8 + 8), 1 + (8 + 24) + (8 + 8)};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(layers[k]->className());
    BinaryWriter w;
    layers[k]->writeBinary(w);
    EXPECT_EQ(w.bytes().size(), sizes[k]);
    auto back = layers[k]->clone();
    // The clone already equals its source, so the flag is turned over to show that readBinary
    // restores it.
    back->per_chunk_ = false;
    BinaryReader r(w.bytes().data(), w.bytes().size());
    back->readBinary(r);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(back->per_chunk_);
    BinaryWriter again;
    back->writeBinary(again);
    EXPECT_EQ(again.bytes(), w.bytes());
    // Each proper prefix, from no bytes up to one byte short, has to end in an error rather than
    // in a partly read layer.
    for (size_t cut = 0; cut < w.bytes().size(); ++cut) {
      BinaryReader short_reader(w.bytes().data(), cut);
      auto target = layers[k]->clone();
      EXPECT_NE(ErrorOf([&] { target->readBinary(short_reader); }), "") << cut;
    }
  }

  // Such a net loads (per-chunk layers of type ids 21 and 22), cannot be
  // evaluated and has no 16-bit form.
  XnnModel net;
  // The dimensions have to chain: the first layer gives 2 values, and the 1 x 2 Kaldi matrix of
  // the second takes 2.
  std::istringstream file(Net({Component("LmRecurrentInput", 2, 2, input),
                               Component("LmAffineExpOutput", 1, 2, KMat(1, 2, {1, 2}) + KVec({1}))}));
  net.loadNetStream(file, nullptr, false);
  net.validate();
  ASSERT_EQ(net.layers.size(), 2u);
  EXPECT_EQ(net.layers[0]->typeId(), 21);
  EXPECT_EQ(net.layers[1]->typeId(), 22);
  EXPECT_TRUE(net.layers[0]->per_chunk_);
  NetRunner runner(net, 1, 1);
  runner.input.Resize(2, 1);
  runner.first_frame = 0;
  runner.last_frame = -1;
  // The message is that of layer 0, so the run stops before the output layer is reached.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { runner.logLikelihood(0); }), "forwardProp",
                             "rnnlm input layer not support normal forward prop"));
  XnnModel q;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { q.quantizeFloat16(net); }), "quantizeFloat16", "unsupported layer type"));
}

}  // namespace
}  // namespace vela::speech
