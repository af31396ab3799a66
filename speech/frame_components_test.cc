/*
 * Drives the components and the frame cutter with small numbered frames, so that the expected
 * output can be worked out by hand or by a plain loop. Chain wires a growing source, the
 * components under test and a collector, then pushes, processes and flushes them front to back.
 * Closing a collector with open = false creates back-pressure, and opening it later shows whether
 * frames were lost or repeated. The archive tests build their bytes in memory and replay them
 * through the same Chain.
 */
#include "speech/frame_components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "speech/feature_archive.h"
#include "speech/frame_cutter.h"
#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using Frames = std::vector<std::vector<float>>;
using test::ErrorOf;
using test::IsToolkitError;

using Collector = test::FrameCollector;

// A raw-feature source of `dim` values, the components under test behind it
// in order, and a collector at the end; Run pushes frames, processing after
// each, then flushes, as the pipeline does.
struct Chain {
  explicit Chain(int32_t dim) {
    source.input_dim = source.output_dim = dim;
    FrontendComponent::Connect(&source, nullptr);
  }
  template <typename C, typename... Args>
  C* Add(Args&&... args) {
    // Successor lists and index maps hold raw pointers, so each component sits on the heap, where
    // its address survives growth of middle.
    auto c = std::make_unique<C>(std::forward<Args>(args)...);
    C* raw = c.get();
    FrontendComponent::Connect(raw, last());
    middle.push_back(std::move(c));
    return raw;
  }
  FrontendComponent* last() { return middle.empty() ? &source : middle.back().get(); }
  // Call once, after the last Add: each call connects the sink again. Front to back, since a
  // component's Init reads its predecessor's output_dim.
  void Init() {
    FrontendComponent::Connect(&sink, last());
    for (FrontendComponent* c : all()) c->Init();
  }
  std::vector<FrontendComponent*> all() {
    std::vector<FrontendComponent*> v{&source};
    for (auto& c : middle) v.push_back(c.get());
    v.push_back(&sink);
    return v;
  }
  // One pass in this order can carry a frame from the source to the sink. The results are dropped,
  // since false is normal while a sink is closed.
  void ProcessAll() {
    for (FrontendComponent* c : all()) c->Process();
  }
  void Push(const std::vector<float>& frame) {
    ASSERT_TRUE(source.Push(nullptr, frame.data(), static_cast<int64_t>(frame.size())));
    ProcessAll();
  }
  Frames Run(const Frames& in) {
    for (const auto& f : in) Push(f);
    // Each Flush pushes its last windows on before the next component adds its own padding; in
    // reverse order, late frames would arrive behind the padding.
    for (FrontendComponent* c : all()) c->Flush();
    return sink.frames;
  }
  FrontendComponent_FeatureBuffer source{"FE_RAW"};
  std::vector<std::unique_ptr<FrontendComponent>> middle;
  Collector sink;
};

// Frame t of n values: t + 1 in value 0, then 100·(t + 1) + i.
Frames Ramp(int frames, int dim) {
  Frames out(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(dim)));
  for (int t = 0; t < frames; ++t)
    for (int i = 0; i < dim; ++i) out[t][i] = i == 0 ? t + 1.0f : 100.0f * (t + 1) + i;
  return out;
}

// The window of frame t with the edge frames repeated: in[clamp(t + j)].
const std::vector<float>& Clamped(const Frames& in, int t) {
  // With 4 frames, t = -2 gives frame 0 and t = 5 gives frame 3. `in` must hold a frame, or the
  // clamp's upper bound falls below its lower.
  return in[static_cast<size_t>(std::clamp(t, 0, static_cast<int>(in.size()) - 1))];
}

TEST(DeltaTest, KernelsOfEachOrder) {
  const std::vector<float> first{-0.2f, -0.1f, 0.0f, 0.1f, 0.2f};
  // The second-order kernel is the first convolved with itself, 5 + 5 - 1 = 9 taps; its first is
  // -0.2 * -0.2 = 0.04 and its middle one -0.1.
  std::vector<double> second(9, 0.0);
  for (size_t i = 0; i < 5; ++i)
    for (size_t j = 0; j < 5; ++j) second[i + j] += double{first[i]} * first[j];
  Chain chain(2);
  auto* d1 = chain.Add<FrontendComponent_Delta>("Delta", 1, 2);
  auto* d2 = chain.Add<FrontendComponent_Delta>("DeltaDelta", 2, 2);
  auto* d3 = chain.Add<FrontendComponent_Delta>("DeltaDeltaDelta", 1, 3);
  chain.Init();
  ASSERT_EQ(d1->coefficients().size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(d1->coefficients()[i], first[i], 1e-7) << i;
  ASSERT_EQ(d2->coefficients().size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(d2->coefficients()[i], second[i], 1e-7) << i;
  // Window 3: j / 28 for j = -3..3.
  ASSERT_EQ(d3->coefficients().size(), 7u);
  for (int j = -3; j <= 3; ++j) EXPECT_NEAR(d3->coefficients()[j + 3], j / 28.0, 1e-7) << j;
}

// Every input frame gets one output frame, the regression over the window
// with the edge frames repeated.
TEST(DeltaTest, OneOutputPerInputWithEdgesRepeated) {
  const std::vector<float> k{-0.2f, -0.1f, 0.0f, 0.1f, 0.2f};
  // 1, 3 and 4 frames are shorter than the 5-frame window, so some windows are padded at both
  // ends; 300 exceeds the 128 slots of a queue, so slots have to be reused.
  for (int n : {1, 3, 4, 9, 300}) {
    SCOPED_TRACE(n);
    const Frames in = Ramp(n, 3);
    Chain chain(3);
    chain.Add<FrontendComponent_Delta>("Delta", 1, 2);
    chain.Init();
    const Frames out = chain.Run(in);
    ASSERT_EQ(out.size(), in.size());
    for (int t = 0; t < n; ++t)
      for (int i = 0; i < 3; ++i) {
        double want = 0;
        // For 4 frames, value 0 at t = 0 sees 1, 1, 1, 2, 3 and gives -0.2 - 0.1 + 0 + 0.2 + 0.6 =
        // 0.5.
        for (int j = -2; j <= 2; ++j) want += double{k[j + 2]} * Clamped(in, t + j)[i];
        EXPECT_NEAR(out[t][i], want, 0.05) << t << "," << i;
      }
  }
}

TEST(ContextExpansionTest, WindowsAroundEachFrame) {
  struct Case {
    int minus, plus, frames;
  } cases[] = {{5, 5, 3}, {5, 5, 40}, {0, 2, 7}, {3, 0, 7}, {0, 0, 2}};
  // The cases cover a window of 11 longer than the 3-frame input, one-sided windows and {0, 0},
  // where no padding is added and frames pass unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.minus << "," << c.plus << "," << c.frames);
    const int dim = 40;
    const Frames in = Ramp(c.frames, dim);
    Chain chain(dim);
    auto* ctx = chain.Add<FrontendComponent_ContextExpansion>("ContextExpansion", c.minus, c.plus);
    chain.Init();
    EXPECT_EQ(ctx->output_dim, (c.minus + c.plus + 1) * dim);
    const Frames out = chain.Run(in);
    ASSERT_EQ(out.size(), in.size());
    for (int t = 0; t < c.frames; ++t) {
      std::vector<float> want;
      for (int j = -c.minus; j <= c.plus; ++j) want.insert(want.end(), Clamped(in, t + j).begin(), Clamped(in, t + j).end());
      EXPECT_EQ(out[t], want) << t;
    }
  }
}

// 2 - 1 + 1 = 2 frames would fit the queue, so it is the sign test that has to refuse this. A
// delta window of 0 would leave the kernel a normaliser of 0.
TEST(ContextExpansionTest, NegativeWindowIsRefused) {
  Chain chain(4);
  chain.Add<FrontendComponent_ContextExpansion>("ContextExpansion", 2, -1);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { chain.Init(); }), "Init",
                             "left- and right-context window size [2, -1] must all be non-negative"));
  Chain delta(4);
  delta.Add<FrontendComponent_Delta>("Delta", 1, 0);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { delta.Init(); }), "Init",
                             "delta window size 0 must be greater than or equal to 1"));
}

TEST(ConcatenatorTest, JoinsOneFrameOfEachInputInConnectionOrder) {
  FrontendComponent_FeatureBuffer a("A"), b("B");
  a.input_dim = a.output_dim = 2;
  b.input_dim = b.output_dim = 3;
  FrontendComponent::Connect(&a, nullptr);
  FrontendComponent::Connect(&b, nullptr);
  FrontendComponent_Concatenator cat("Concatenator");
  // b is connected before a, so its three values lead the joined frame whatever the addresses of
  // the two sources.
  FrontendComponent::Connect(&cat, &b);
  FrontendComponent::Connect(&cat, &a);
  Collector sink;
  FrontendComponent::Connect(&sink, &cat);
  for (FrontendComponent* c : {static_cast<FrontendComponent*>(&a), static_cast<FrontendComponent*>(&b),
                               static_cast<FrontendComponent*>(&cat), static_cast<FrontendComponent*>(&sink)})
    c->Init();
  EXPECT_EQ(cat.output_dim, 5);
  const float a0[] = {1, 2}, a1[] = {3, 4}, b0[] = {5, 6, 7};
  ASSERT_TRUE(a.Push(nullptr, a0, 2));
  ASSERT_TRUE(a.Push(nullptr, a1, 2));
  ASSERT_TRUE(b.Push(nullptr, b0, 3));
  a.Process();
  b.Process();
  cat.Process();
  sink.Process();
  EXPECT_EQ(sink.frames, (Frames{{5, 6, 7, 1, 2}}));
  // a sent two frames and b one, so one round was joined and a1 waits for a partner.
  EXPECT_EQ(cat.inputs[cat.input_index.at(&a)].count, 1u);
  EXPECT_EQ(cat.inputs[cat.input_index.at(&b)].count, 0u);
}

TEST(DecimateTest, PassesEveryFactorthFrameFromTheFirst) {
  struct Case {
    int factor, begin;
    std::vector<float> passed;  // frame numbers + 1 of 8 frames
  } cases[] = {
      {1, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {2, 0, {1, 3, 5, 7}},
      {3, 1, {2, 5, 8}},
      // (0 - 3) mod 3 = 0: frame 0 passes too.
      {3, 3, {1, 4, 7}},
      {3, -1, {3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.factor << "," << c.begin);
    Chain chain(1);
    chain.Add<FrontendComponent_Decimate>("Decimate", c.factor, c.begin);
    chain.Init();
    // The second round shows that Reset restarts the frame count. Counting on from 8, factor 3 and
    // begin 1 would pass 3 and 6 instead of 2, 5 and 8.
    for (int round = 0; round < 2; ++round) {
      chain.sink.frames.clear();
      const Frames out = chain.Run(Ramp(8, 1));
      std::vector<float> got;
      for (const auto& f : out) got.push_back(f[0]);
      EXPECT_EQ(got, c.passed) << "round " << round;
      for (FrontendComponent* comp : chain.all()) comp->Reset();
    }
  }
}

// Factor 0 would divide by zero in Process, so Init has to stop it.
TEST(DecimateTest, FactorBelowOneIsRefused) {
  for (int factor : {0, -3}) {
    Chain chain(1);
    chain.Add<FrontendComponent_Decimate>("Decimate", factor, 0);
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { chain.Init(); }), "Init", "must be at least 1")) << factor;
  }
}

TEST(FeatureBufferTest, GrowsInsteadOfRefusing) {
  FrontendComponent_FeatureBuffer buffer("FeatureBuffer");
  buffer.input_dim = buffer.output_dim = 2;
  FrontendComponent::Connect(&buffer, nullptr);
  buffer.Init();
  const float f[] = {1, 2};
  // 128 frames fill the queue as Init sized it; the next push doubles it and keeps what it holds,
  // 129 in 256 columns.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(buffer.Push(nullptr, f, 2)) << i;
  EXPECT_EQ(buffer.inputs[0].cols, 128u);
  EXPECT_TRUE(buffer.Push(nullptr, f, 2));
  EXPECT_EQ(buffer.inputs[0].cols, 256u);
  EXPECT_EQ(buffer.inputs[0].count, 129u);
  EXPECT_FALSE(buffer.Push(nullptr, f, 1));
  FrontendComponent_FeatureBuffer unset("FeatureBuffer");
  FrontendComponent::Connect(&unset, nullptr);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { unset.Init(); }), "Init", "input dimension not set"));
}

// A sink that stops taking frames fills every queue before it; each
// producer then holds its frame, and once the sink drains, every frame comes
// out once and in order, the same as through a sink that never stopped.
TEST(BackPressureTest, FullQueueHoldsFramesUpstreamAndLosesNone) {
  const Frames in = Ramp(700, 2);
  Chain free_chain(2);
  free_chain.Add<FrontendComponent_Delta>("Delta", 1, 2);
  free_chain.Add<FrontendComponent_ContextExpansion>("ContextExpansion", 1, 1);
  free_chain.Add<FrontendComponent_Decimate>("Decimate", 2, 0);
  free_chain.Init();
  const Frames want = free_chain.Run(in);
  ASSERT_EQ(want.size(), 350u);

  Chain chain(2);
  auto* delta = chain.Add<FrontendComponent_Delta>("Delta", 1, 2);
  auto* ctx = chain.Add<FrontendComponent_ContextExpansion>("ContextExpansion", 1, 1);
  auto* dec = chain.Add<FrontendComponent_Decimate>("Decimate", 2, 0);
  chain.Init();
  chain.sink.open = false;
  for (const auto& f : in) chain.Push(f);
  // Every bounded queue is full and the source holds the rest.
  EXPECT_EQ(chain.sink.inputs[0].count, FrontendComponent::kQueueFrames);
  for (FrontendComponent* c : {static_cast<FrontendComponent*>(delta), static_cast<FrontendComponent*>(ctx),
                               static_cast<FrontendComponent*>(dec)})
    EXPECT_EQ(c->inputs[0].count, FrontendComponent::kQueueFrames) << c->name();
  // The head frame is one that should pass, so with the sink full the forward fails and the frame
  // stays.
  EXPECT_FALSE(dec->Process());
  // The sink's 128 frames took 256 out of Decimate's queue. Another 128 wait in each of the three
  // queues before the sink; less the 1 and 2 left-padding copies, that accounts for 256 + 3 * 128
  // - 3 = 637 inputs and leaves 63 here.
  EXPECT_GT(chain.source.inputs[0].count, 0u);
  chain.sink.open = true;
  // Room opens from the sink backwards: in the first pass only the sink can take frames out, and
  // later passes move the gap further upstream. Flush waits until then because its padding needs
  // free slots.
  for (int pass = 0; pass < 20; ++pass) chain.ProcessAll();
  for (FrontendComponent* c : chain.all()) c->Flush();
  EXPECT_EQ(chain.sink.frames, want);
}

// The Forward of a component with two successors pushes to neither while one
// of them is full.
TEST(BackPressureTest, ForwardIsAllOrNothing) {
  FrontendComponent_FeatureBuffer source("FE_RAW");
  source.input_dim = source.output_dim = 1;
  FrontendComponent::Connect(&source, nullptr);
  Collector a, b;
  FrontendComponent::Connect(&a, &source);
  FrontendComponent::Connect(&b, &source);
  for (FrontendComponent* c : {static_cast<FrontendComponent*>(&source), static_cast<FrontendComponent*>(&a),
                               static_cast<FrontendComponent*>(&b)})
    c->Init();
  b.open = false;
  const float f[] = {1};
  for (int i = 0; i < 130; ++i) source.Push(nullptr, f, 1);
  // The first pass gives both 128 frames before b is full. From then on a has room again, yet gets
  // nothing, so the later passes leave it at 128 and the source at 130 - 128 = 2.
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_FALSE(source.Process());
    a.Process();
  }
  EXPECT_EQ(a.frames.size(), FrontendComponent::kQueueFrames);
  EXPECT_EQ(source.inputs[0].count, 2u);
}

// ---------------------------------------------------------------------------
// The frame cutter.

using Recorder = test::FrameCollector;

// A frame cutter with one consumer for whole frames and, when with_hops is set, one for hops of
// `shift` samples. `room` bounds both queues, so a small value makes the cut stop early.
struct CutterRig {
  CutterRig(int32_t length, int32_t shift, bool hops, uint64_t room = FrontendComponent::kQueueFrames)
      : frames(length, room), hop(shift, room) {
    cutter.Configure(length, shift);
    frames.Init();
    hop.Init();
    with_hops = hops;
  }
  // Appends `count` samples numbered on from the last ones.
  bool Feed(size_t count) {
    std::vector<int16_t> s(count);
    // Numbered samples make a wrong position show up, and the wrap at 30000 keeps them inside
    // int16.
    for (int16_t& v : s) v = static_cast<int16_t>(next++ % 30000);
    cutter.Append(s.data(), s.size());
    return Cut();
  }
  bool Cut() {
    // The callback drains both consumers and then notes the running total of frames, which shows
    // how many each pass carried.
    return cutter.Cut(0, &frames, with_hops ? &hop : nullptr, [&] {
      frames.Process();
      hop.Process();
      passes.push_back(frames.frames.size());
    });
  }
  FrameCutter cutter;
  Recorder frames;
  Recorder hop;
  bool with_hops;
  int next = 0;
  std::vector<size_t> passes;  // frames taken before each pass
};

// Frame t holds samples t·shift .. t·shift + length - 1.
void ExpectConsecutive(const Frames& frames, int32_t shift) {
  for (size_t t = 0; t < frames.size(); ++t)
    for (size_t i = 0; i < frames[t].size(); ++i)
      ASSERT_EQ(frames[t][i], static_cast<float>((t * shift + i) % 30000)) << t << "," << i;
}

TEST(FrameCutterTest, CutsCompleteFramesInRoundsOfEight) {
  // 1000 samples give (1000 - 400) / 160 + 1 = 4 frames and leave 1000 - 4 * 160 = 360. An exact
  // fit still leaves 240, the overlap the next frame begins with. Eight frames make one pass, with
  // no empty one after it, and nine make two.
  struct Case {
    size_t samples;
    size_t frames;
    size_t left;
    std::vector<size_t> passes;
  } cases[] = {
      {399, 0, 399, {}},
      {400, 1, 240, {1}},
      {1000, 4, 360, {4}},
      {400 + 19 * 160, 20, 240, {8, 16, 20}},
      {400 + 7 * 160, 8, 240, {8}},
      {400 + 8 * 160, 9, 240, {8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    CutterRig rig(400, 160, true);
    EXPECT_TRUE(rig.Feed(c.samples));
    EXPECT_EQ(rig.frames.frames.size(), c.frames);
    EXPECT_EQ(rig.hop.frames.size(), c.frames);
    EXPECT_EQ(rig.cutter.buffered(), c.left);
    EXPECT_EQ(rig.passes, c.passes);
    ExpectConsecutive(rig.frames.frames, 160);
    ExpectConsecutive(rig.hop.frames, 160);
  }
}

// Audio in pieces of any size cuts the same frames as in one piece.
TEST(FrameCutterTest, PiecesContinueWhereTheLastEnded) {
  CutterRig rig(400, 160, false);
  // 1 + 399 completes the first frame and 1 + 159 the second, each on its last sample; the sum is
  // 2637, which makes 14 frames.
  for (size_t piece : {1u, 399u, 1u, 159u, 2000u, 77u}) EXPECT_TRUE(rig.Feed(piece));
  EXPECT_EQ(rig.frames.frames.size(), (2637u - 400u) / 160u + 1u);
  ExpectConsecutive(rig.frames.frames, 160);
}

// At the end, the hop consumer gets the rest of the audio in hops padded
// with zeros; without one the partial frame stays buffered.
TEST(FrameCutterTest, FinishHandsTheLastPartialHopPaddedWithZeros) {
  for (bool hops : {true, false}) {
    SCOPED_TRACE(hops);
    CutterRig rig(400, 160, hops);
    rig.Feed(1000);
    rig.cutter.Finish();
    EXPECT_TRUE(rig.Cut());
    EXPECT_EQ(rig.frames.frames.size(), 4u);
    if (!hops) {
      EXPECT_EQ(rig.cutter.buffered(), 360u);
      continue;
    }
    EXPECT_EQ(rig.cutter.buffered(), 0u);
    // 4 hops with the frames, then 360 samples as 3 hops.
    ASSERT_EQ(rig.hop.frames.size(), 7u);
    // 7 hops hold 1120 samples: the 1000 fed in, each once, then 120 zeros.
    std::vector<float> joined;
    for (const auto& f : rig.hop.frames) joined.insert(joined.end(), f.begin(), f.end());
    for (size_t i = 0; i < joined.size(); ++i)
      ASSERT_EQ(joined[i], i < 1000 ? static_cast<float>(i) : 0.0f) << i;
  }
}

// A consumer without room stops the cut; the samples stay, and the next cut
// after it drained goes on with the frame it stopped at, in both consumers.
TEST(FrameCutterTest, FullConsumerStopsTheCutWithoutLoss) {
  for (bool hop_full : {false, true}) {
    SCOPED_TRACE(hop_full);
    // Room for 10 frames against the 30 that 400 + 29 * 160 samples make, so the cut has to stop.
    CutterRig rig(400, 160, true, 10);
    (hop_full ? rig.hop : rig.frames).open = false;
    EXPECT_FALSE(rig.Feed(400 + 29 * 160));
    // The frame count is 10 even when only the hop queue is full: frames do not run ahead of the
    // hops.
    EXPECT_EQ(rig.frames.frames.size() + rig.frames.inputs[0].count, 10u);
    (hop_full ? rig.hop : rig.frames).open = true;
    while (rig.cutter.buffered() >= 400) {
      rig.frames.Process();
      rig.hop.Process();
      rig.Cut();
    }
    EXPECT_EQ(rig.frames.frames.size(), 30u);
    EXPECT_EQ(rig.hop.frames.size(), 30u);
    ExpectConsecutive(rig.frames.frames, 160);
    ExpectConsecutive(rig.hop.frames, 160);
  }
}

// ---------------------------------------------------------------------------
// Feature-archive replay.

std::string Int32(int32_t v, char size = 4) {
  // Kaldi's binary form puts the byte size before an integer; `size` can claim another one to
  // provoke the reader.
  std::string s(1, size);
  s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

std::string Archive(int32_t rows, int32_t cols, const Frames& frames, const std::string& key = "utt1") {
  // The marker contains a zero byte, so its length is given explicitly. rows is written as passed
  // and may disagree with frames, which lets a header promise more than follows.
  std::string s = key + " " + std::string("\0B", 2) + "FM " + Int32(rows) + Int32(cols);
  for (const auto& f : frames) s.append(reinterpret_cast<const char*>(f.data()), f.size() * sizeof(float));
  return s;
}

TEST(FeatureArchiveTest, ReplaysTheFirstEntryThroughTheChain) {
  const Frames in = Ramp(5, 3);
  // The second entry's two frames must not appear: the result equals a direct run over the first
  // five alone.
  const std::string two = Archive(5, 3, in) + Archive(2, 3, Ramp(2, 3), "utt2");
  Chain chain(3);
  chain.Add<FrontendComponent_ContextExpansion>("ContextExpansion", 1, 1);
  chain.Init();
  std::istringstream is(two);
  ReplayFeatureArchive(is, chain.all());
  Chain direct(3);
  direct.Add<FrontendComponent_ContextExpansion>("ContextExpansion", 1, 1);
  direct.Init();
  const Frames want = direct.Run(in);
  EXPECT_EQ(chain.sink.frames, want);
  ASSERT_EQ(want.size(), 5u);

  // No row: nothing is read past the header and every component flushes.
  Chain empty(3);
  empty.Init();
  // 7 columns do not match the chain's 3, but with 0 rows that is no error.
  std::istringstream none(Archive(0, 7, {}));
  ReplayFeatureArchive(none, empty.all());
  EXPECT_TRUE(empty.sink.frames.empty());
}

TEST(FeatureArchiveTest, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* function;
    const char* message;
  } cases[] = {
      {"token at end of file", "utt1", "ReadToken", "ReadToken, expected space after token, saw instead "},
      {"empty file", "", "ReadToken", "ReadToken, failed to read token at file position "},
      {"text-mode archive", "utt1  [\n 1 2 3 ]\n", "LoadKaldiFeatureArk", "only support kaldi binary format"},
      {"binary marker cut", std::string("utt1 \0", 6), "LoadKaldiFeatureArk", "only support kaldi binary format"},
      {"double precision", "utt1 " + std::string("\0B", 2) + "DM " + Int32(2) + Int32(3), "LoadKaldiFeatureArk",
       ": Expected token FM, got DM"},
      {"size byte 8", "utt1 " + std::string("\0B", 2) + "FM " + Int32(2, 8) + "\0\0\0\0" + Int32(3),
       "ReadBasicType", "ReadBasicType: did not get expected integer type, 8 vs. 4"},
      {"columns missing", "utt1 " + std::string("\0B", 2) + "FM " + Int32(2), "ReadBasicType",
       "ReadBasicType: encountered end of stream."},
      {"columns other than the input", Archive(2, 4, Ramp(2, 4)), "LoadKaldiFeatureArk",
       "error loading feature, try to check feature dimension in config file"},
      {"negative columns", Archive(2, -3, {}), "LoadKaldiFeatureArk", "bad matrix size 2 x -3"},
      {"negative rows", Archive(-1, 3, {}), "LoadKaldiFeatureArk", "bad matrix size -1 x 3"},
      {"rows cut short", Archive(3, 3, Ramp(2, 3)), "LoadKaldiFeatureArk", "read matrix error"},
      // Two billion rows claimed: the first missing row ends it.
      {"rows beyond the file", Archive(0x7fffffff, 3, Ramp(1, 3)), "LoadKaldiFeatureArk", "read matrix error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain(3);
    chain.Init();
    std::istringstream is(c.bytes);
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { ReplayFeatureArchive(is, chain.all()); }), c.function, c.message));
  }
}

}  // namespace
}  // namespace vela::speech
