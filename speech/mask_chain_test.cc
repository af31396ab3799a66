/*
 * Checks the two frame stages and the text splitter on small hand-worked inputs, then drives the
 * whole front end through model files. Most tests walk a table of cases with a fresh object for
 * each, because the stages and the front end carry state from frame to frame. The front-end tests
 * push numbered frames through nets that mostly pass values on, so an output shows which input
 * frame it came from. Log lines are captured where the text itself is checked.
 */
#include "speech/mask_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "speech/nn_mask_front_end.h"
#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using test::ErrorOf;

std::string MaskModel(const std::string& name) { return test::ModelPath("nn_mask/" + name); }

// Window 2 shows the arithmetic: input 1 beside a zero has mean 0.5 and variance 0.25, giving 1;
// input 3 beside 1 has mean 2 and variance 1, giving 1 again. In the window of 3, the input 3
// gives mean 1 and variance 2, hence 2 / 1.414; on the fourth frame it has left the window and the
// output is 0.
TEST(OnlineCmvnTest, NormalisesOverTheWindowStartingWithZeros) {
  struct Case {
    int32_t window;
    std::vector<float> in, out;
  } cases[] = {
      {2, {1, 3}, {1, 1}},
      // A constant window: the variance is floored, the output 0, not NaN.
      {2, {3, 3, 3}, {1, 0, 0}},
      {1, {5, -2}, {0, 0}},
      {3, {3, 0, 0, 0}, {1.4142135f, -0.70710677f, -0.70710677f, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    // The ring has room for every input of the case, so the count can be expected to rise by one
    // on each call.
    OnlineCmvn cmvn(c.window, static_cast<int32_t>(c.in.size()), 1);
    for (size_t i = 0; i < c.in.size(); ++i) {
      float x = c.in[i];
      cmvn.process(&x);
      EXPECT_NEAR(x, c.out[i], 1e-6) << i;
      ASSERT_EQ(cmvn.output().count, i + 1);
      // The value written back to the caller and the one in the ring must be identical, hence no
      // tolerance.
      EXPECT_EQ(*cmvn.output().Frame(i), x);
    }
  }
  // Elements are normalised apart; a full output ring takes no more.
  OnlineCmvn two(2, 1, 2);
  // The second element has mean 5 and variance 25, so 10 also becomes 1; sums shared between
  // elements would give something else.
  float frame[2] = {1, 10};
  two.process(frame);
  EXPECT_EQ(frame[0], 1.0f);
  EXPECT_EQ(frame[1], 1.0f);
  float next[2] = {3, 30};
  // The output ring has one slot, already used, so the count must stay at 1.
  two.process(next);
  EXPECT_EQ(two.output().count, 1u);
  EXPECT_NE(ErrorOf([] { OnlineCmvn bad(0, 1, 1); }), "");
}

// The case 1, 1 starts with one zero held: frame 1 makes two of the three needed, frame 2
// completes 0, 1, 2, and frame 3 gives 1, 2, 3. With no right context the very first frame already
// yields an output.
TEST(OnlineSpliceTest, ConcatenatesTheContextWithZerosBeforeTheFirstFrame) {
  struct Case {
    int32_t left, right;
    std::vector<std::vector<float>> outputs;  // after each of the frames 1, 2, 3
  } cases[] = {
      {1, 1, {{}, {0, 1, 2}, {1, 2, 3}}},
      {0, 2, {{}, {}, {1, 2, 3}}},
      {2, 0, {{0, 0, 1}, {0, 1, 2}, {1, 2, 3}}},
      {0, 0, {{1}, {2}, {3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << " " << c.right);
    OnlineSplice splice(c.left, c.right, 3, 1);
    EXPECT_EQ(splice.context(), c.left + c.right + 1);
    for (int k = 0; k < 3; ++k) {
      const float x = static_cast<float>(k + 1);
      const uint64_t before = splice.output().count;
      splice.process(&x);
      // An empty expectation means that the context is still filling, so the ring must not grow.
      if (c.outputs[k].empty()) {
        EXPECT_EQ(splice.output().count, before) << k;
        continue;
      }
      // Stops the test before the newest frame is read when none was added.
      ASSERT_EQ(splice.output().count, before + 1) << k;
      const float* out = splice.output().Newest();
      EXPECT_EQ(std::vector<float>(out, out + splice.output().rows), c.outputs[k]) << k;
    }
  }
  EXPECT_NE(ErrorOf([] { OnlineSplice bad(-1, 1, 1, 1); }), "");
}

// In "--a--b-" the leading dashes are skipped by the opening scan, the double one makes an empty
// piece that is dropped, and the last leaves nothing to add. ":a:b" loses its first colon although
// "::" never occurs, since that scan works on single characters.
TEST(SplitTextTest, PiecesBetweenWholeDelimiters) {
  struct Case {
    const char *text, *delimiter;
    std::vector<std::string> pieces;
  } cases[] = {
      {"online-cmvn-splice-left-2-right-2", "-", {"online", "cmvn", "splice", "left", "2", "right", "2"}},
      {"--a--b-", "-", {"a", "b"}},
      {"---", "-", {}},
      {"", "-", {}},
      {"intra-norm", "-", {"intra", "norm"}},
      {"a::b::", "::", {"a", "b"}},
      {":a:b", "::", {"a:b"}},
      {"x-y", "", {"x-y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitText(c.text, c.delimiter), c.pieces) << c.text;
}

// A front end over 3-value features replayed into an identity net, so that
// each output frame names the frame it came from.
std::unique_ptr<NnMaskFrontEnd> RawFrontEnd(const std::string& mode, const std::string& net, int32_t batch,
                                            int32_t hop, int32_t window = 50, const std::string& cfg = "raw3.cfg") {
  auto front = std::make_unique<NnMaskFrontEnd>();
  front->Init(MaskModel(cfg + ".zlib"), MaskModel(net), MaskModel("one.counts"), MaskModel("empty.transform"),
              batch, hop, mode, window);
  return front;
}

// Three different multiples make a swapped element as visible as a swapped frame.
std::vector<float> Frame(float value) { return {value, 10 * value, 100 * value}; }

// The frames GetOutputFrame answers for among 0 .. 9, each checked to be
// the frame of its index.
std::vector<int32_t> Answered(NnMaskFrontEnd& front) {
  std::vector<int32_t> held;
  // Index -1 is asked as well: an answer to it would enter the list, and no expected list contains
  // it.
  for (int32_t a = -1; a < 10; ++a) {
    const float* out = front.GetOutputFrame(a);
    if (!out) continue;
    held.push_back(a);
    EXPECT_EQ(std::vector<float>(out, out + 3), Frame(static_cast<float>(a))) << "frame " << a;
  }
  return held;
}

// With batch 3 and hop 2 the first batch needs frames 0 to 2 and answers for 0 and 1. The next
// starts at frame 2 and needs 2 to 4, so the fourth push changes nothing and the fifth replaces
// the answers by 2 and 3.
TEST(NnMaskFrontEndTest, BatchesSlideByTheHopAndTheRingHoldsTheLastBatchs) {
  struct Case {
    const char* name;
    int32_t batch, hop;
    std::vector<int32_t> pushes;                // frames per PushFeatures call
    std::vector<std::vector<int32_t>> answered;  // after each call
    int32_t dim = 3;
  } cases[] = {
      {"batch 3, hop 1", 3, 1, {1, 1, 1, 1, 1}, {{}, {}, {0}, {1}, {2}}},
      {"batch 3, hop 2 over 7 frames", 3, 2, {1, 1, 1, 1, 1, 1, 1}, {{}, {}, {0, 1}, {0, 1}, {2, 3}, {2, 3}, {4, 5}}},
      {"batch 1, hop 1", 1, 1, {1, 1}, {{0}, {1}}},
      // The ring of a batch takes 3 of the 7; the rest are dropped before the
      // batch step, and the next frame pushed is the ring's second.
      {"past a full ring", 3, 2, {7, 1}, {{0, 1}, {0, 1}}},
      {"a wrong frame length", 1, 1, {2}, {{}}, 4},
  };
  test::QuietToolkitLog quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto front = RawFrontEnd("rawfeat", "ident3.nnet", c.batch, c.hop);
    ASSERT_EQ(front->batch(), c.batch);
    // Runs on across the calls of a case, so a frame's value equals its index as long as none is
    // dropped.
    int32_t next = 0;
    for (size_t k = 0; k < c.pushes.size(); ++k) {
      std::vector<float> frames;
      for (int32_t i = 0; i < c.pushes[k]; ++i) {
        const std::vector<float> f = Frame(static_cast<float>(next++));
        frames.insert(frames.end(), f.begin(), f.begin() + 3);
        // Pads each frame to the length announced to PushFeatures, so the buffer really holds that
        // many values; for length 3 nothing is added.
        frames.resize(frames.size() + (c.dim - 3), 0.0f);
      }
      const int32_t last = front->PushFeatures(frames.data(), c.pushes[k], c.dim);
      EXPECT_EQ(Answered(*front), c.answered[k]) << "after call " << k;
      // The return value is the index of the newest frame that can be fetched, or -1 while there
      // is none.
      EXPECT_EQ(last, c.answered[k].empty() ? -1 : c.answered[k].back()) << "after call " << k;
    }
  }
}

// Each row ties a mode text to the stages it turns on and to the resulting latency. The numbers in
// the text set the context whatever the words before them are: "a-5-b-7" and "left-1-right-1" both
// work. Spliced features need a net of 3 x (L + R + 1) inputs, so 5 and 7 go with 39.
TEST(NnMaskFrontEndTest, ModeTextsChooseTheStages) {
  struct Case {
    const char *mode, *net;
    bool cmvn, splice;
    int32_t left, right, latency, rate;
    std::vector<float> first_output;  // for the frames 1, 2, 3 (each value 1, 10, 100 times)
  } cases[] = {
      {"online-cmvn-splice-a-5-b-7", "ident39.nnet", true, true, 5, 7, 7, 0, {}},
      {"online-splice-a-5-b-7", "ident39.nnet", false, true, 5, 7, 7, 0, {}},
      {"online-splice-left-1-right-1", "ident9.nnet", false, true, 1, 1, 1, 0, {0, 0, 0, 1, 10, 100, 2, 20, 200}},
      {"online-cmvn", "ident3.nnet", true, false, 0, 0, 0, 0, {1, 1, 1}},
      {"online-cmvn-splice-l-0-r-0", "ident3.nnet", true, true, 0, 0, 0, 0, {1, 1, 1}},
      {"intra-norm", "ident3.nnet", false, false, 0, 0, 0, 0, {1, 10, 100}},
      {"rawfeat", "ident3.nnet", false, false, 0, 0, 0, -1, {1, 10, 100}},
      {"rawfeat", "context4.nnet", false, false, 0, 0, 4, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.net);
    test::SinkCapture log;
    auto front = RawFrontEnd(c.mode, c.net, 1, 1, 2);
    EXPECT_EQ(front->cmvn_on(), c.cmvn);
    EXPECT_EQ(front->splice_on(), c.splice);
    EXPECT_EQ(front->splice_left(), c.left);
    EXPECT_EQ(front->splice_right(), c.right);
    EXPECT_EQ(front->LatencyFrames(), c.latency);
    EXPECT_EQ(front->SampleRate(), c.rate);
    // Right context is waited for in the splicer, so only the net's own share of the latency
    // enlarges the batch: context4.nnet has latency 4 and runs with a batch of 5, while a splice
    // of 5 and 7 stays at 1.
    EXPECT_EQ(front->batch(), 1 + c.latency - c.right);
    // The message is expected just when both stages are off and the mode is not "rawfeat", which
    // leaves "intra-norm" in this table.
    const bool neither = !c.cmvn && !c.splice && std::string(c.mode) != "rawfeat";
    int said = 0;
    for (const std::string& line : log.lines) said += line == "splice false online cmvn false";
    EXPECT_EQ(said, neither ? 1 : 0);
    EXPECT_EQ(log.lines.front(), "revise this->input_batch_size" + std::to_string(front->batch()));
    if (c.first_output.empty()) continue;
    // The temporary frame lives until the end of the full expression, long enough for the call
    // that reads it.
    for (int k = 1; k <= 3; ++k) front->PushFeatures(Frame(static_cast<float>(k)).data(), 1, 3);
    // With right context R the frame of index 2 - R is the newest made.
    const float* out = front->GetOutputFrame(2 - c.right);
    ASSERT_NE(out, nullptr);
    // Without normalisation or right context, index 2 is the third frame pushed, unchanged.
    if (c.right == 0 && !c.cmvn) {
      EXPECT_EQ(std::vector<float>(out, out + front->OutputDim()), Frame(3));
    }
    // The first frame's output, from a second front end fed one frame.
    auto first = RawFrontEnd(c.mode, c.net, 1, 1, 2);
    // Frame 0 comes out only after R more frames: with contexts 1 and 1, two pushes give zeros,
    // frame 1 and frame 2 side by side.
    for (int k = 1; k <= 1 + c.right; ++k) first->PushFeatures(Frame(static_cast<float>(k)).data(), 1, 3);
    const float* head = first->GetOutputFrame(0);
    ASSERT_NE(head, nullptr);
    const std::vector<float> got(head, head + first->OutputDim());
    for (size_t i = 0; i < c.first_output.size(); ++i) EXPECT_NEAR(got[i], c.first_output[i], 1e-6) << i;
  }
}

TEST(NnMaskFrontEndTest, SplicingPrintsItsVariantOnEveryPush) {
  auto front = RawFrontEnd("online-splice-a-1-b-1", "ident9.nnet", 1, 1);
  // Made after the front end, so the lines logged during Init are not among those compared.
  test::SinkCapture log;
  front->PushFeatures(Frame(1).data(), 1, 3);
  // A push of no frames prints the line too, which is why two are expected although nothing has
  // come out yet.
  front->PushFeatures(nullptr, 0, 3);
  EXPECT_EQ(log.lines, std::vector<std::string>(2, "ContinualComputeRawfeatMaskOnlineSplice"));
}

TEST(NnMaskFrontEndTest, QbitSixteenRunsTheSixteenBitNet) {
  // 0.001 beside 1000 is below the 16-bit step of the frame: the float net
  // passes it, the 16-bit one loses it.
  const float frame[3] = {1000, 0.001f, 0};
  for (const bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen);
    test::SinkCapture log;
    auto front = RawFrontEnd("rawfeat", "ident3.nnet", 1, 1, 50, sixteen ? "raw3_q16.cfg" : "raw3.cfg");
    EXPECT_EQ(front->qbit(), sixteen ? 16 : 0);
    // Init logs the batch size first and this line second; at() throws if the second is absent
    // instead of reading past the end.
    EXPECT_EQ(log.lines.at(1), sixteen ? "QBIT is:16" : "QBIT is:0");
    front->PushFeatures(frame, 1, 3);
    const float* out = front->GetOutputFrame(0);
    ASSERT_NE(out, nullptr);
    // The wide tolerance leaves room for 16-bit rounding of the large value; the small one tells
    // the two nets apart.
    EXPECT_NEAR(out[0], 1000.0f, 1.0f);
    if (sixteen)
      EXPECT_LT(std::fabs(out[1]), 0.0005f);
    else
      EXPECT_EQ(out[1], 0.001f);
    ASSERT_NE(front->running_net(), nullptr);
    EXPECT_EQ(front->running_net()->layers.front()->inputKind(), sixteen ? 1 : 0);
  }
}

TEST(NnMaskFrontEndTest, PcmAtAnotherRateIsIgnored) {
  test::QuietToolkitLog quiet;
  auto front = std::make_unique<NnMaskFrontEnd>();
  EXPECT_EQ(front->SampleRate(), -1);
  // A front end that was never initialised must return without touching the null samples.
  EXPECT_EQ(front->PushPcm(nullptr, 16000, 0), 0);  // before Init
  front->Init(MaskModel("pcm8.cfg.gz"), MaskModel("ident3.nnet"), MaskModel("one.counts"),
              MaskModel("empty.transform"), 1, 1, "intra-norm", 50);
  EXPECT_EQ(front->SampleRate(), 8000);
  const std::vector<int16_t> audio(1600, 1000);
  // Even for an 8 kHz pipeline: nothing enters it.
  EXPECT_EQ(front->PushPcm(audio.data(), 8000, 1600), 0);
  // PushPcm returned 0, which could also be the index of a first frame, so the absence of output
  // has to be checked separately.
  EXPECT_EQ(front->GetOutputFrame(0), nullptr);
  // The same audio as 16 kHz goes in; 200 ms at the pipeline's 8 kHz is 18
  // frames of 25 ms every 10 ms, the last one held.
  EXPECT_EQ(front->PushPcm(audio.data(), 16000, 1600), 17);
  EXPECT_NE(front->GetOutputFrame(17), nullptr);
}

// The dimension errors compare the net's input with the features after splicing, 3 x (1 + 1 + 1) =
// 9 in the second row. A hop must lie between 1 and the batch size. A context is refused when a
// number is missing, is not a number or is too large.
TEST(NnMaskFrontEndTest, InitRefusesWhatTheChainCannotRun) {
  struct Case {
    const char *mode, *net;
    int32_t batch, hop, window;
    const char* error;
  } cases[] = {
      {"intra-norm", "ident9.nnet", 1, 1, 50, "mismatched xnnet dim: 9vs: feature dim: 3"},
      {"online-splice-a-1-b-1", "ident3.nnet", 1, 1, 50, "mismatched xnnet dim: 3vs: feature dim: 9"},
      {"rawfeat", "ident3.nnet", 1, 0, 50, "hop 0"},
      {"rawfeat", "ident3.nnet", 2, 3, 50, "hop 3 with a batch of 2"},
      {"rawfeat", "ident3.nnet", 0, 1, 50, "batch 0"},
      {"online-cmvn", "ident3.nnet", 1, 1, 0, "CMVN window 0"},
      {"online-splice-a-x-b-1", "ident9.nnet", 1, 1, 50, "splice context"},
      {"online-splice-a-1", "ident9.nnet", 1, 1, 50, "splice context"},
      {"online-cmvn-splice-a-1-b-2000", "ident9.nnet", 1, 1, 50, "splice context"},
  };
  test::QuietToolkitLog quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The front end is dropped at once; only the error text raised while building it matters.
    const std::string error = ErrorOf([&] { RawFrontEnd(c.mode, c.net, c.batch, c.hop, c.window); });
    EXPECT_TRUE(test::IsToolkitError(error, "Init", c.error));
  }
  NnMaskFrontEnd* made = nullptr;
  // Creation reports through its return code: 104 for a null result pointer, 0 on success.
  EXPECT_EQ(CreateNnMaskFrontEnd(nullptr), 104);
  EXPECT_EQ(CreateNnMaskFrontEnd(&made), 0);
  ASSERT_NE(made, nullptr);
  // Before Init the object already answers queries, with dimension 0 and no frames.
  EXPECT_EQ(made->OutputDim(), 0);
  EXPECT_EQ(made->GetOutputFrame(0), nullptr);
  // The caller owns the created object and deletes it.
  delete made;
}

}  // namespace
}  // namespace vela::speech
