// The models testing/speech_models writes: its records against bytes spelled
// out here, and the runtime's outputs against numpy's on the same weights
// and batch schedules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "speech/affine_layers.h"
#include "speech/conv_layers.h"
#include "speech/deep_fsmn_layers.h"
#include "speech/elementwise_layers.h"
#include "speech/fsmn_layers.h"
#include "speech/kaldi_test_records.h"
#include "speech/lm_layers.h"
#include "speech/lstm_layers.h"
#include "speech/net_runner.h"
#include "speech/output_layers.h"
#include "speech/speech_test_util.h"
#include "speech/xnn_model.h"

namespace vela::speech {
namespace {

using namespace test;

// Two passes over the same files. The first compares each file with bytes built here, so a wrong
// writer shows up on its own; the second loads those files and spot-checks members, so a wrong
// reader shows up too. The numbers within a record mostly differ, so that a swapped row, column or
// tap gives a different value.
TEST(ModelWriterTest, RecordsMatchBytesSpelledOutByHand) {
  // These tags stand before the weights in hand_affine only. The AffineTransform of hand_block has
  // none of them, and that file is loaded below as well, so both spellings of the record are
  // exercised.
  const std::string affine_tags =
      Tok("<LearnRateCoef>") + Flt(1.0f) + Tok("<BiasLearnRateCoef>") + Flt(0.1f) + Tok("<MaxNorm>") + Flt(0) +
      Tok("<clip_gradient>") + Flt(0);
  // Input, recurrent weights, bias, pi, pf, po, projection.
  const std::string plstm_direction = KMat(4, 1, {1, 2, 3, 4}) + KMat(4, 1, {1, 2, 3, 4}) +
                                      KVec({0.1f, 0.2f, 0.3f, 0.4f}) + KVec({1}) + KVec({-1}) + KVec({2}) +
                                      KMat(1, 1, {0.5f});
  // `bytes` is the whole expected file. It must be a std::string because records contain zero
  // bytes; for the same reason the BlockSoftmax literal is built with its explicit length of 13,
  // as a plain literal would end at the first zero.
  struct Case {
    const char* file;
    std::string bytes;
  } cases[] = {
      {"hand_affine.nnet",
       test::Net({Component("AffineTransform", 2, 3, affine_tags + KMat(2, 3, {1, 2, 3, 4, 5, 6}) + KVec({0.5f, -0.5f})),
                  Component("Sigmoid", 2, 2)})},
      {"hand_misc.nnet",
       test::Net({Component("LinearTransform", 2, 2, Tok("<LearnRateCoef>") + Flt(1) + KMat(2, 2, {1, 0, 0, 1})),
                  Component("RectifiedLinear", 2, 2),
                  Component("Rescale", 2, 2, Tok("<LearnRateCoef>") + Flt(0) + KVec({2, 0.5f})),
                  Component("AddShift", 2, 2, Tok("<LearnRateCoef>") + Flt(0) + KVec({1, -1})),
                  Component("TimePoolingSplice", 4, 2, Tok("<PoolSize>") + Int(2))})},
      {"hand_block.nnet",
       test::Net({Component("AffineTransform", 3, 1, KMat(3, 1, {1, 2, 3}) + KVec({0, 0, 0})),
                  Component("BlockSoftmax", 3, 3, std::string("\x04\x02\0\0\0\x01\0\0\0\x02\0\0\0", 13))})},
      {"hand_lstm.nnet",
       test::Net({Component("LstmStreams", 1, 1,
                            Tok("<ClipGradient>") + Flt(5) + KMat(4, 1, {1, 2, 3, 4}) +
                                KMat(4, 1, {0.5f, 0.25f, -0.5f, -0.25f}) + KVec({0.1f, 0.2f, 0.3f, 0.4f}) + KVec({1}) +
                                KVec({-1}) + KVec({2}))})},
      {"hand_plstm.nnet",
       test::Net({Component("ProjectedBLstmStreams", 2, 1, Tok("<CellDim>") + Int(1) + plstm_direction + plstm_direction)})},
      {"hand_fsmn.nnet",
       test::Net({Component("Fsmn", 2, 2,
                            Tok("<LOrder>") + Int(2) + Tok("<ROrder>") + Int(1) + Tok("<LStride>") + Int(1) +
                                Tok("<RStride>") + Int(2) + KMat(2, 2, {1, 2, 3, 4}) + KMat(1, 2, {0.5f, -0.5f})),
                  Component("UniFsmn", 2, 2,
                            Tok("<LOrder>") + Int(1) + Tok("<ROrder>") + Int(0) + Tok("<LStride>") + Int(2) +
                                Tok("<RStride>") + Int(1) + KMat(1, 2, {-1, 1}))})},
      {"hand_deep_fsmn.nnet",
       test::Net({Component("DeepFsmn", 1, 1,
                            Tok("<HidSize>") + Int(1) + Tok("<LOrder>") + Int(2) + Tok("<ROrder>") + Int(1) +
                                Tok("<LStride>") + Int(1) + Tok("<RStride>") + Int(1) + KMat(2, 1, {0.5f, 0.25f}) +
                                KMat(1, 1, {2}) + KMat(1, 1, {1}) + KMat(1, 1, {1}) + KVec({0}))})},
      {"hand_conv.nnet",
       test::Net({Component("ConvolutionalComponent", 2, 3,
                            Tok("<PatchDim>") + Int(2) + Tok("<PatchStep>") + Int(1) + Tok("<PatchStride>") + Int(3) +
                                Tok("<LearnRateCoef>") + Flt(1) + Tok("<BiasLearnRateCoef>") + Flt(1) +
                                Tok("<MaxNorm>") + Flt(0) + Tok("<Filters>") + KMat(1, 2, {1, -1}) + Tok("<Bias>") +
                                KVec({0.5f}))})},
      {"hand_rnnlm.nnet",
       test::Net({Component("LmRecurrentInput", 2, 2,
                            Tok("<MaxNorm>") + Flt(1) + KMat(2, 3, {1, 2, 3, 4, 5, 6}) +
                                KMat(3, 2, {7, 8, 9, 10, 11, 12}) + KVec({0.5f, -0.5f})),
                  Component("LmAffineExpOutput", 1, 2, KMat(1, 2, {1, 2}) + KVec({1}))})},
      {"hand_pool.nnet",
       test::Net({Component("MaxPoolingComponent", 4, 6,
                            Tok("<PoolSize>") + Int(2) + Tok("<PoolStep>") + Int(1) + Tok("<PoolStride>") + Int(2)),
                  Component("MultiConvolution1d", 2, 4,
                            Tok("<BatchNum>") + Int(2) + Tok("<KernelSize>") + Int(2) + Tok("<ConstSize>") + Int(4) +
                                KMat(1, 8, {1, 2, 3, 4, 5, 6, 7, 8}) + KVec({0.5f}) + Tok("<KernelSize>") + Int(1) +
                                Tok("<ConstSize>") + Int(4) + KMat(1, 4, {1, 0, 0, 1}) + KVec({-0.5f}))})},
      {"hand.counts", "[ 1 1 2 ]\n"},
      {"hand.transform",
       "<Nnet> <Splice> 9 3 [ -1 0 1 ]\n<AddShift> 3 3 <LearnRateCoef> 0 [ 1 2 3 ]\n"
       "<Rescale> 3 3 <LearnRateCoef> 0 [ 0.5 0.5 0.5 ]\n</Nnet> \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Comparing inside EXPECT_TRUE keeps binary data out of the failure message; the trace above
    // names the file. A mismatch does not end the loop, so one run reports every file that
    // differs.
    EXPECT_TRUE(ReadFile(ModelPath(c.file)) == c.bytes);
  }
  // And the reader takes the values the bytes hold.
  XnnModel net;
  net.loadModelFiles(ModelPath("hand_affine.nnet"), ModelPath("hand.counts"), ModelPath("hand.transform"), nullptr,
                     true);
  // The records are fused on loading: the transform's shift and scale become one Normalization in
  // front, and the affine record and the Sigmoid after it become one AffineSigmoid.
  ASSERT_EQ(net.layers.size(), 2u);
  const auto& affine = dynamic_cast<const AffineSigmoid&>(*net.layers[1]);
  // The loaded matrix is the transpose of the record: its first index is the record's column. The
  // 6 is at row 1, column 2 of the 2x3 record, hence at(2, 1) here.
  EXPECT_EQ(affine.weights_.at(2, 1), 6.0f);
  EXPECT_EQ(affine.bias_.at(1, 0), -0.5f);
  const auto& norm = dynamic_cast<const Normalization&>(*net.layers[0]);
  // The transform adds a shift and then multiplies by a scale, whereas the layer keeps a mean and
  // a deviation. So shift 3 is stored as mean -3, and scale 0.5 as deviation 1 / 0.5 = 2.
  EXPECT_EQ(norm.mean_.at(2, 0), -3.0f);
  EXPECT_EQ(norm.stddev_.at(0, 0), 2.0f);
  XnnModel misc;
  misc.loadNetFile(ModelPath("hand_misc.nnet"), nullptr, false, false);
  misc.validate();
  // Indices 3 and 4 are also the positions of these records in the file, so nothing before them
  // was fused: the linear transform and the rectifier stay two layers, unlike the affine and
  // sigmoid pair above.
  EXPECT_EQ(dynamic_cast<const AddShift&>(*misc.layers[3]).shift_data_.at(1, 0), -1.0f);
  EXPECT_EQ(dynamic_cast<const TimePoolingSplice&>(*misc.layers[4]).pool_size_, 2u);
  XnnModel lstm;
  lstm.loadNetFile(ModelPath("hand_lstm.nnet"), nullptr, false, false);
  lstm.validate();
  // The one-directional token loads into the same class as the bidirectional one; only the flag
  // tells them apart.
  const auto& uni = dynamic_cast<const BLstmStreams&>(*lstm.layers[0]);
  EXPECT_EQ(uni.bidirectional_, 0);
  EXPECT_EQ(uni.cell_dim_, 1u);
  EXPECT_EQ(uni.w_r_fw_.at(0, 2), -0.5f);  // Kaldi row 2
  EXPECT_EQ(uni.bias_fw_.at(3, 0), 0.4f);
  // The three peephole vectors of the record become the columns of one matrix, in record order pi,
  // pf, po: 1, -1, 2.
  EXPECT_EQ(uni.peephole_fw_.at(0, 1), -1.0f);  // the forget gate's
  XnnModel plstm;
  plstm.loadNetFile(ModelPath("hand_plstm.nnet"), nullptr, false, false);
  plstm.validate();
  const auto& proj = dynamic_cast<const ProjectedBLstmStreams&>(*plstm.layers[0]);
  EXPECT_EQ(proj.proj_dim_, 1u);
  // Both directions project to one value and their outputs are joined: 2 * 1 = 2.
  EXPECT_EQ(proj.outputDim(), 2u);
  // Both directions were written from the same string, so the backward members must hold the
  // forward values. They do so only if the reader consumed exactly the first direction's bytes
  // before starting on the second.
  EXPECT_EQ(proj.w_p_bw_.at(0, 0), 0.5f);
  EXPECT_EQ(proj.peephole_bw_.at(0, 2), 2.0f);
  XnnModel memory;
  memory.loadNetFile(ModelPath("hand_fsmn.nnet"), nullptr, false, false);
  memory.validate();
  ASSERT_EQ(memory.layers.size(), 2u);
  // Both the Fsmn and the UniFsmn record load into the class Fsmn, so the second layer is cast to
  // the same type.
  const auto& fsmn = dynamic_cast<const Fsmn&>(*memory.layers[0]);
  EXPECT_EQ(fsmn.left_filter_.at(1, 0), 2.0f);  // Kaldi row 0: tap 0
  // Filters are transposed as well: the first index is the feature dimension, the second the tap.
  // The record's rows are the taps (1 2) and (3 4), so dimension 0 of tap 1 is 3.
  EXPECT_EQ(fsmn.left_filter_.at(0, 1), 3.0f);
  EXPECT_EQ(fsmn.right_filter_.at(1, 0), -0.5f);
  EXPECT_EQ(fsmn.left_stride_, 1);
  EXPECT_EQ(fsmn.right_stride_, 2);
  EXPECT_EQ(fsmn.dim_, 2);
  // The lookahead is the right order times the right stride, 1 * 2 = 2 frames; the left side does
  // not count. The UniFsmn below has right order 0 and so needs no later frame, whatever its
  // strides.
  EXPECT_EQ(fsmn.contextFrames(), 2);
  const auto& uni_fsmn = dynamic_cast<const Fsmn&>(*memory.layers[1]);
  EXPECT_EQ(uni_fsmn.right_order_, 0);
  EXPECT_EQ(uni_fsmn.left_stride_, 2);
  EXPECT_EQ(uni_fsmn.left_filter_.at(0, 0), -1.0f);
  EXPECT_EQ(uni_fsmn.contextFrames(), 0);
  XnnModel deep;
  deep.loadNetFile(ModelPath("hand_deep_fsmn.nnet"), nullptr, false, false);
  deep.validate();
  const auto& dfsmn = dynamic_cast<const DeepFsmn&>(*deep.layers[0]);
  EXPECT_EQ(dfsmn.left_filter_.at(0, 1), 0.25f);
  EXPECT_EQ(dfsmn.right_filter_.at(0, 0), 2.0f);
  EXPECT_EQ(dfsmn.hid_size_, 1);
  EXPECT_EQ(dfsmn.dim_, 1);
  EXPECT_EQ(dfsmn.contextFrames(), 1);
  XnnModel conv;
  conv.loadNetFile(ModelPath("hand_conv.nnet"), nullptr, false, false);
  conv.validate();
  const auto& filters = dynamic_cast<const ConvolutionalComponent&>(*conv.layers[0]);
  EXPECT_EQ(filters.weights_.at(1, 0), -1.0f);
  EXPECT_EQ(filters.patch_stride_, 3u);
  // A patch of 2 moved by 1 over a stride of 3 fits (3 - 2) / 1 + 1 = 2 times, and there is one
  // filter, so the layer has 2 outputs.
  EXPECT_EQ(filters.output_dim_, 2u);
  EXPECT_EQ(filters.input_dim_, 3u);
  EXPECT_FALSE(filters.per_chunk_);
  XnnModel rnnlm;
  rnnlm.loadNetFile(ModelPath("hand_rnnlm.nnet"), nullptr, false, false);
  rnnlm.validate();
  // This matrix is kept as the record has it, row first: 6 is at row 1, column 2. The output
  // layer's weights in the next check are transposed again, so the two must not be read the same
  // way.
  EXPECT_EQ(dynamic_cast<const LmRecurrentInput&>(*rnnlm.layers[0]).input_weights_.at(1, 2), 6.0f);
  EXPECT_EQ(dynamic_cast<const LmAffineExpOutput&>(*rnnlm.layers[1]).affine_weights_.at(1, 0), 2.0f);
  XnnModel pooled;
  pooled.loadNetFile(ModelPath("hand_pool.nnet"), nullptr, false, false);
  pooled.validate();
  const auto& pool = dynamic_cast<const MaxPoolingComponent&>(*pooled.layers[0]);
  EXPECT_EQ(pool.pool_stride_, 2u);
  EXPECT_EQ(pool.input_dim_, 6u);
  const auto& multi = dynamic_cast<const MultiConvolution1d&>(*pooled.layers[1]);
  // Record block 0 (1 2 3 4) is the kernel's last column.
  EXPECT_EQ(multi.kernels_[0][0].at(3, 1), 4.0f);
  // The blocks run backwards through the columns, so block 1 (5 6 7 8) is column 0.
  EXPECT_EQ(multi.kernels_[0][0].at(0, 0), 5.0f);
  EXPECT_EQ(multi.biases_[1].at(0, 0), -0.5f);
  XnnModel block;
  block.loadNetFile(ModelPath("hand_block.nnet"), nullptr, false, false);
  // The preceding affine record is folded into this layer, which is therefore layer 0. The offsets
  // are running totals with the end included: block 0 covers row 0, block 1 rows 1 and 2.
  EXPECT_EQ(dynamic_cast<const BlockSoftmax&>(*block.layers[0]).block_offsets_, (std::vector<int32_t>{0, 1, 3}));
}

// The writer writes each recurrent class under every token the loader takes
// for it: each loads to the layers, record for record, of the net the
// references were computed on.
TEST(ModelWriterTest, AliasTokensLoadTheReferenceNets) {
  struct Case {
    const char* token;
    const char* reference;
  } cases[] = {
      {"BLstmStreams", "blstm.nnet"},
      {"CscBLstmStreams", "blstm.nnet"},
      {"ProjectedBLstmStreams", "plstm.nnet"},
      {"LcCscBLstmProjectedStreams", "plstm.nnet"},
  };
  // Returns all layers of a file written back into one buffer, so that a comparison covers their
  // order as well as their contents. The type ids are appended to `types`, which the caller must
  // pass in empty.
  auto load = [](const std::string& file, std::vector<int32_t>& types) {
    XnnModel net;
    net.loadNetFile(ModelPath(file), nullptr, false, false);
    net.validate();
    BinaryWriter w;
    for (const auto& l : net.layers) {
      types.push_back(l->typeId());
      l->writeBinary(w);
    }
    return w.bytes();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // The first five characters of the reference name are its stem, so "blstm.nnet" with
    // CscBLstmStreams gives "blstm_CscBLstmStreams.nnet". A reference with a stem of another
    // length would break this.
    const std::string file = std::string(c.reference).substr(0, 5) + "_" + c.token + ".nnet";
    // Proves that the file really uses the alias; otherwise the comparison below could pass on a
    // plain copy of the reference. The opening bracket matters: without it BLstmStreams would also
    // be found inside CscBLstmStreams.
    EXPECT_NE(ReadFile(ModelPath(file)).find("<" + std::string(c.token) + "> "), std::string::npos);
    std::vector<int32_t> types, reference_types;
    EXPECT_TRUE(load(file, types) == load(c.reference, reference_types));
    EXPECT_EQ(types, reference_types);
  }
}

// Frames as the writer stores them: int32 rows, int32 count, the frames.
Matrix ReadFrames(const std::string& name) {
  const std::string bytes = ReadFile(ModelPath(name));
  BinaryReader r(bytes.data(), bytes.size());
  // The two reads rely on declarators being evaluated from left to right. As two arguments of one
  // call their order would be unspecified, and rows and columns could be swapped.
  const int32_t rows = r.ReadInt32(), cols = r.ReadInt32();
  Matrix m(rows, cols);
  // One frame is one column. Reading column by column makes no assumption that columns lie next to
  // each other in memory.
  for (int32_t c = 0; c < cols; ++c) r.Read(m.col(c), 4u * rows);
  return m;
}

// One schedule and its expected results. `mode` 0 runs the float net, otherwise the 16-bit one.
// `marking` 0 keeps the layers' per_chunk_ flags as loaded, 1 clears them all, 2 lets the net
// revise the batch size. `outputs` pairs a frame number with that frame's values, in the order in
// which the frames are asked for.
struct Reference {
  int32_t batch, hop, mode, marking;
  std::vector<std::pair<int32_t, std::vector<float>>> outputs;
  // Hop 0 only: every layer's output after the batch.
  std::vector<Matrix> layers;
};

std::vector<Reference> ReadReferences(const std::string& name) {
  const std::string bytes = ReadFile(ModelPath(name + ".ref"));
  BinaryReader r(bytes.data(), bytes.size());
  char magic[4];
  r.Read(magic, 4);
  EXPECT_EQ(std::string(magic, 4), "VSR2");
  std::vector<Reference> refs(r.ReadInt32());
  for (Reference& ref : refs) {
    ref.batch = r.ReadInt32();
    ref.hop = r.ReadInt32();
    ref.mode = r.ReadInt32();
    ref.marking = r.ReadInt32();
    ref.outputs.resize(r.ReadInt32());
    // The binding is a reference, so the frame number and the values are filled in place. The
    // length must be read before the values, since it sizes the buffer they go into.
    for (auto& [t, values] : ref.outputs) {
      t = r.ReadInt32();
      values.resize(r.ReadInt32());
      r.Read(values.data(), 4 * values.size());
    }
    ref.layers.resize(r.ReadInt32());
    for (Matrix& m : ref.layers) {
      const int32_t rows = r.ReadInt32(), cols = r.ReadInt32();
      m.Resize(rows, cols);
      for (int32_t c = 0; c < cols; ++c) r.Read(m.col(c), 4u * rows);
    }
  }
  // Every count above steers the reads after it, so a layout that has drifted from the writer's
  // normally leaves bytes over here.
  EXPECT_EQ(r.remaining(), 0u);
  return refs;
}

// Runs `net` over the schedule of `ref` on `frames` and compares every
// output with numpy's. With hop 0 a memory layer computes only its
// lookahead columns, so the frames numpy has no output for must be refused,
// and every layer's output is compared instead.
void RunSchedule(XnnModel& net, const Matrix& frames, const Reference& ref, double tolerance) {
  SCOPED_TRACE(::testing::Message() << "batch " << ref.batch << ", hop " << ref.hop << ", "
                                    << (ref.mode ? "16-bit" : "float") << ", marking " << ref.marking);
  // The net is shared by all schedules of a model, so its flags are saved here and put back at the
  // end.
  std::vector<bool> loaded;
  for (auto& l : net.layers) loaded.push_back(l->per_chunk_);
  if (ref.marking == 1)
    for (auto& l : net.layers) l->per_chunk_ = false;
  // A local copy, because the revision below may change it. It has to happen before the runner is
  // built, and the loop uses this value rather than ref.batch.
  int32_t batch = ref.batch;
  if (ref.marking == 2) net.reviseBatchSize(batch);
  NetRunner runner(net, ref.hop, batch);
  size_t next = 0;
  // With a hop, each batch is asked only for its first `hop` frames; the remaining columns are
  // context and are asked for by later batches. With batch 20 and hop 10, the batch at 0 answers
  // frames 0 to 9 and the batch at 10 answers 10 to 19. With hop 0 every frame of the single batch
  // is asked for.
  const int32_t asked = ref.hop ? ref.hop : batch;
  // The second condition gives a hop 0 schedule its one batch even when it lists no outputs,
  // because its layers are still to be compared.
  for (int32_t first = 0; next < ref.outputs.size() || (ref.hop == 0 && first == 0); first += ref.hop) {
    // Stops before the copy below would read past the last frame.
    ASSERT_LE(static_cast<uint64_t>(first + batch), frames.cols);
    runner.input.Resize(frames.rows, batch);
    for (int32_t c = 0; c < batch; ++c)
      std::memcpy(runner.input.col(c), frames.col(first + c), 4 * frames.rows);
    runner.first_frame = first;
    runner.last_frame = -1;
    for (int32_t t = first; t < first + asked; ++t) {
      // The end of the list is tested first, so `next` is a valid index when the frame numbers are
      // compared.
      if (ref.hop == 0 && (next == ref.outputs.size() || ref.outputs[next].first != t)) {
        EXPECT_TRUE(IsToolkitError(ErrorOf([&] { runner.logLikelihood(t); }), "ColView",
                                   "requested column out of range"))
            << "frame " << t;
        continue;
      }
      ASSERT_LT(next, ref.outputs.size());
      // The frames asked for must match the list one by one, so a gap or a repeat in either fails
      // here.
      ASSERT_EQ(ref.outputs[next].first, t);
      const float* out = runner.logLikelihood(t);
      const std::vector<float>& expected = ref.outputs[next].second;
      // The expected size bounds the loop, since `out` is a bare pointer. The tolerance is
      // absolute up to magnitude 1 and relative above it: at 1e-5, an expected 0.2 may be off by
      // 1e-5 and an expected 50 by 5e-4.
      for (size_t r = 0; r < expected.size(); ++r)
        ASSERT_NEAR(out[r], expected[r], tolerance * std::max(1.0f, std::fabs(expected[r])))
            << "frame " << t << ", row " << r;
      ++next;
    }
    // With hop 0 `first` never advances, so without this the loop would repeat the same batch for
    // as long as outputs remained.
    if (ref.hop == 0) break;
  }
  EXPECT_EQ(next, ref.outputs.size());
  // Bounded by both counts so that a mismatch cannot index out of range; the count check after the
  // loop reports it.
  for (size_t i = 0; i < ref.layers.size() && i < net.layers.size(); ++i) {
    const Matrix& got = runner.output(i);
    const Matrix& expected = ref.layers[i];
    ASSERT_EQ(got.rows, expected.rows) << "layer " << i;
    ASSERT_EQ(got.cols, expected.cols) << "layer " << i;
    for (uint64_t c = 0; c < got.cols; ++c)
      for (uint64_t r = 0; r < got.rows; ++r)
        ASSERT_NEAR(got.at(r, c), expected.at(r, c), tolerance * std::max(1.0f, std::fabs(expected.at(r, c))))
            << "layer " << i << ", column " << c << ", row " << r;
  }
  EXPECT_EQ(ref.layers.size(), ref.hop == 0 ? net.layers.size() : 0u);
  for (size_t i = 0; i < loaded.size(); ++i) net.layers[i]->per_chunk_ = loaded[i];
}

TEST(ReferenceOutputTest, NetsMatchNumpyOverBatchSchedules) {
  // `types` lists the type ids after loading and fusing, including the layer made from the
  // transform. The last two members have defaults, which the recurrent nets override with a longer
  // input and a wider tolerance.
  struct Case {
    const char* model;
    const char* counts;
    bool prior_output;
    std::vector<int32_t> types;
    const char* frames = "features.input";
    double tolerance = 1e-5;
  } cases[] = {
      {"mlp", "mlp.counts", true, {0, 3, 2, 4}},
      {"mlp_softmax", "mlp.counts", false, {0, 3, 2, 11}},
      {"elementwise", "mlp.counts", true, {0, 1, 17, 15, 16, 2}},
      {"blocksoftmax", "mlp.counts", true, {0, 12}},
      // Carry and history rings across batches, the batch revised by the
      // FSMN layers' context and the layers before them whole-batch.
      {"fsmn", "mlp.counts", true, {0, 3, 19, 1, 19, 2}},
      {"conv", "mlp.counts", true, {0, 13, 2}},
      {"pool", "mlp.counts", true, {0, 1, 14, 2}},
      {"multiconv", "mlp.counts", true, {0, 18, 2}},
      // Projections as history, the hidden layer requantised per call in
      // the 16-bit form, a block without right taps whose carry ring holds
      // the next block's context.
      {"deep_fsmn", "mlp.counts", true, {0, 3, 20, 20, 2}},
      // Recurrent layers over 100 frames: state carried across batches,
      // the FA form's forward direction over the hop only, projections.
      {"blstm", "mlp.counts", true, {0, 3, 8, 2}, "features100.input", 1e-4},
      {"lstm", "mlp.counts", true, {0, 1, 8, 8, 2}, "features100.input", 1e-4},
      {"plstm", "mlp.counts", true, {0, 2, 9, 2}, "features100.input", 1e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const Matrix frames = ReadFrames(c.frames);
    // mlp and mlp_softmax load the same net file and differ in `prior_output`, which changes the
    // expected last type from 4 to 11; their references are still read under their own names. The
    // comparison goes through std::string because two char pointers would compare by address.
    const std::string net_name = std::string(c.model == std::string("mlp_softmax") ? "mlp" : c.model) + ".nnet";
    // The plain and the two compressed forms load to the same records.
    std::vector<std::vector<uint8_t>> records;
    XnnModel net;
    for (const char* suffix : {"", ".zlib", ".gz"}) {
      XnnModel loaded;
      loaded.loadModelFiles(ModelPath(net_name + suffix), ModelPath(c.counts + std::string(suffix)),
                            ModelPath(std::string("mlp.transform") + suffix), nullptr, c.prior_output, *suffix != 0);
      // The records are written out before the move below, which leaves `loaded` without usable
      // contents.
      BinaryWriter w;
      for (const auto& l : loaded.layers) l->writeBinary(w);
      records.push_back(w.bytes());
      // Only the plain form is kept to run; the compressed ones serve the record comparison.
      if (!*suffix) net = std::move(loaded);
    }
    EXPECT_TRUE(records[0] == records[1]);
    EXPECT_TRUE(records[0] == records[2]);
    std::vector<int32_t> types;
    for (const auto& l : net.layers) types.push_back(l->typeId());
    ASSERT_EQ(types, c.types);
    XnnModel net16;
    bool has16 = false;
    for (const Reference& ref : ReadReferences(c.model)) {
      // The 16-bit net is made once, at the first reference that needs it, and shared by the later
      // ones. By then RunSchedule has put the float net's flags back.
      if (ref.mode == 1 && !has16) {
        net16.quantizeFloat16(net);
        has16 = true;
      }
      RunSchedule(ref.mode ? net16 : net, frames, ref, c.tolerance);
      // A failed ASSERT leaves only RunSchedule, and does so before the flags are restored. Going
      // on would run the next schedule on a net in the wrong state.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The float layer and its copy in the 16-bit net: the pooled columns are
// numpy's bit for bit.
TEST(ReferenceOutputTest, TimePoolingMatchesNumpy) {
  XnnModel net;
  net.loadNetFile(ModelPath("timepool.nnet"), nullptr, false, false);
  net.validate();
  XnnModel net16;
  net16.quantizeFloat16(net);
  // The expected output is stored in the same layout as the input, so one reader serves both.
  const Matrix in = ReadFrames("timepool_in.input"), expected = ReadFrames("timepool_out.input");
  for (const XnnModel* run : {&net, &net16}) {
    SCOPED_TRACE(run == &net ? "float" : "16-bit");
    ASSERT_EQ(run->layers.size(), 1u);
    ASSERT_EQ(run->layers[0]->typeId(), 24);
    Matrix out;
    BufferList none;
    // The layer is called directly, without a runner, so the whole input is pooled in one call and
    // no batch schedule is involved.
    run->layers[0]->forwardProp(in, out, none);
    ASSERT_EQ(out.rows, expected.rows);
    ASSERT_EQ(out.cols, expected.cols);
    for (uint64_t c = 0; c < out.cols; ++c)
      for (uint64_t r = 0; r < out.rows; ++r) EXPECT_EQ(out.at(r, c), expected.at(r, c)) << r << "," << c;
  }
}

}  // namespace
}  // namespace vela::speech
