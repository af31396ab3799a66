// The MOS model over the fake outside library: each bad input leaves it
// not ready (or skips that run) with its one line; a good one gets the
// window's rows in the model's layout and the count after them.
#include "media_engine/audio_processing/mos/mos_model_runner.h"

#include <string.h>

#include <functional>

#include "gtest/gtest.h"
#include "media_engine/audio_processing/mos/mos_test_support.h"
#include "testing/common/log_lines.h"

namespace vela::media::test {
namespace {

using Rows = std::vector<std::array<float, kMosBands>>;

// Each case starts with a model file whose script makes the fake answer 3.25 on the first run and
// 4.5 on the second.
class MosModelRunnerTest : public MosFakeTest {
 protected:
  void SetUp() override {
    MosFakeTest::SetUp();
    WriteModel("velamos.mnn", "mos 3.25 4.5");
  }
  // The paths the first estimator uses, from `config`.
  static MosModelPaths Paths(const MvxConfig& config) {
    // kClientOnly picks the model folder; the library is still found by the common rule.
    return MosModelPathsFor(config, apm::QorvPathRule::kClientOnly);
  }
  // Row r, band j holds r * 100 + j.
  static Rows NumberedRows() {
    // With 24 bands below a step of 100, no two cells share a value, so a misplaced one shows. The
    // largest, 99923, is exact in a float, and 1000 rows reach past the last frame used, so no
    // zero padding enters.
    Rows rows(1000);
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t j = 0; j < kMosBands; ++j)
        rows[r][j] = float(r * 100 + j);
    return rows;
  }
};

// One table drives both stages: rows with `ready` false fail in the constructor, the offset rows
// pass it and are judged in Run. Every row checks the result, the output value, the number of
// model runs and its log line.
TEST_F(MosModelRunnerTest, BadInputLeavesItNotReadyOrSkipsTheRun) {
  using RunResult = MosModelRunner::RunResult;
  struct Row {
    const char* name;
    // Null means the fixture's Config(), with the fake library and the good model.
    std::function<std::shared_ptr<MvxConfig>(MosModelRunnerTest&)> config;
    // Null leaves the fake's state all zero, which is its well-behaved setting.
    std::function<void(QorvFakeState&)> knob;
    bool ready;
    RunResult run;
    std::string line;  // logged once
  };
  // Serves as the library folder in the first row and as the model's folder in "model file
  // missing".
  const std::string missing = dir_ + "/none";
  const Row rows[] = {
      {"library folder missing",
       [&](MosModelRunnerTest&) { return apm::test::FakeLibraryConfig(missing, dir_); }, nullptr, false,
       RunResult::kNotReady, "qorv velamos dll load error,lib path:" + missing + "/libqorv_se.so"},
      {"library folder empty", [&](MosModelRunnerTest&) { return apm::test::FakeLibraryConfig("", dir_); }, nullptr,
       false, RunResult::kNotReady, "qorv velamos dll load error,lib path: (library folder not set"},
      {"destroy entry missing",
       [&](MosModelRunnerTest&) { return apm::test::FakeLibraryConfig(apm::test::kFakeWithoutDestroyFolder, dir_); },
       nullptr, false, RunResult::kNotReady, "VelaMOS lib load error"},
      {"create failing", nullptr, [](QorvFakeState& s) { s.fail_create = 1; }, false, RunResult::kNotReady,
       "qorv velamos dnn create failed."},
      {"load failing", nullptr, [](QorvFakeState& s) { s.fail_model_load = 5; }, false, RunResult::kNotReady,
       "qorv velamos ret_load: 5"},
      {"model file missing", [&](MosModelRunnerTest&) { return apm::test::FakeLibraryConfig(apm::test::kFakeFolder, missing); },
       nullptr, false, RunResult::kNotReady, "qorv velamos ret_load: 2"},
      {"no input tensors", nullptr, [](QorvFakeState& s) { s.mos_zero_inputs = 1; }, false, RunResult::kNotReady,
       "qorv velamos input_tensor_num error, input_tensor_num : 0"},
      {"no output tensors", nullptr, [](QorvFakeState& s) { s.mos_zero_outputs = 1; }, false, RunResult::kNotReady,
       "qorv velamos input_tensor_num error, input_tensor_num : 2"},
      {"first input misnamed", nullptr, [](QorvFakeState& s) { strcpy(s.mos_input_name, "inputs"); }, false,
       RunResult::kNotReady, "qorv velamos get TensorName: inputs"},
      {"second input misnamed", nullptr, [](QorvFakeState& s) { strcpy(s.mos_second_name, "n_win"); }, false,
       RunResult::kNotReady, "qorv velamos get TensorName: input"},
      {"offset past the buffer", nullptr,
       [](QorvFakeState& s) {
         s.mos_offset_set = 1;
         // 90001 * 4 - 3 = 360001; four more bytes end at 360005, one past the 360004 of the
         // buffer.
         s.mos_offset = int(MosModelRunner::kInputFloats * 4) - 3;
       },
       true, RunResult::kBadOffset, "qorv velamos input offset error: 360001"},
      {"negative offset", nullptr,
       [](QorvFakeState& s) {
         s.mos_offset_set = 1;
         // Cast to size_t unchecked, this would become a huge number, hence a row of its own for
         // the sign.
         s.mos_offset = -4;
       },
       true, RunResult::kBadOffset, "qorv velamos input offset error: -4"},
      {"offset at the last float", nullptr,
       [](QorvFakeState& s) {
         s.mos_offset_set = 1;
         // 360000 + 4 is exactly the buffer's size, the highest offset that may still run.
         s.mos_offset = int(MosModelRunner::kInputFloats * 4) - 4;
       },
       true, RunResult::kRan, "qorv velamos ret_load: 0"},
      {"good model", nullptr, nullptr, true, RunResult::kRan, "qorv velamos ret_load: 0"},
  };
  const Rows features = NumberedRows();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the knobs and counters of the row before, so mos_runs can be compared with 0 or 1. It
    // has to come before the row's own knob.
    memset(&fake(), 0, sizeof(fake()));
    if (row.knob)
      row.knob(fake());
    // Recording starts before the runner is made, because the binding lines are logged in its
    // constructor.
    vela::testing::LineRecorder log;
    const auto config = row.config ? row.config(*this) : Config();
    MosModelRunner runner(Paths(*config));
    EXPECT_EQ(runner.ready(), row.ready);
    // The script never yields 9, so finding it afterwards proves that a refused run left the
    // output alone.
    float mos = 9.0f;
    // Index 500 gives 122 segments, so a refusal comes from the row's own fault and not from the
    // window length.
    EXPECT_EQ(runner.Run(features.data(), features.size(), 500, &mos), row.run);
    EXPECT_EQ(mos, row.run == RunResult::kRan ? 3.25f : 9.0f);
    EXPECT_EQ(fake().mos_runs, row.run == RunResult::kRan ? 1 : 0);
    EXPECT_EQ(log.Count(row.line), 1u) << row.line;
    EXPECT_EQ(log.Count("qorv velamos lib path: "), 1u);
    // Never the root path or the loader's search path.
    EXPECT_EQ(log.Count("Load module: /libqorv_se.so"), 0u);
    EXPECT_EQ(log.Count("Load module: libqorv_se.so"), 0u);
  }
  // Every object made was released.
  EXPECT_EQ(fake().creates, fake().destroys);
}

TEST_F(MosModelRunnerTest, TheModelSeesTheSegmentsBandMajorAndTheCountAtItsOffset) {
  MosModelRunner runner(Paths(*Config()));
  ASSERT_TRUE(runner.ready());
  // The first dimension set to the segment count, the others kept.
  EXPECT_EQ(fake().mos_shape_sets, 1);
  EXPECT_EQ(fake().mos_shape[0], 122);
  EXPECT_EQ(fake().mos_shape[1], kQorvFakeMosShape[1]);
  EXPECT_EQ(fake().mos_shape[2], kQorvFakeMosShape[2]);

  const Rows features = NumberedRows();
  float mos = 0;
  ASSERT_EQ(runner.Run(features.data(), features.size(), 500, &mos), MosModelRunner::RunResult::kRan);
  EXPECT_EQ(mos, 3.25f);
  EXPECT_EQ(runner.segments(), 122u);
  // A segment is 24 bands * 15 frames = 360 floats, so the count follows the features at float
  // 43920.
  const size_t count_at = 122 * 360;
  ASSERT_EQ(fake().mos_input_floats, int(count_at + 1));
  // Mismatches are summed into one check, which keeps a wrong layout from printing up to 43920
  // failures.
  int wrong = 0;
  for (size_t s = 0; s < 122; ++s)
    for (size_t j = 0; j < kMosBands; ++j)
      for (size_t k = 0; k < 15; ++k)
        wrong += fake().mos_input[s * 360 + j * 15 + k] != float((4 * s + k) * 100 + j);
  EXPECT_EQ(wrong, 0);
  // Frames 0 to 498 are used: the last segment's last frame is row 498.
  EXPECT_EQ(fake().mos_input[121 * 360 + 23 * 15 + 14], float(498 * 100 + 23));
  // The count travels as a float, like the features before it.
  EXPECT_EQ(fake().mos_input[count_at], 122.0f);
  // The script's next value on the next window.
  ASSERT_EQ(runner.Run(features.data(), features.size(), 500, &mos), MosModelRunner::RunResult::kRan);
  EXPECT_EQ(mos, 4.5f);
}

// The accepted indexes are 499 to 502. The table takes two of them and one index on either side:
// (496 - 11) / 4 = 121 and (503 - 11) / 4 = 123.
TEST_F(MosModelRunnerTest, OnlyAWindowOf122SegmentsRuns) {
  MosModelRunner runner(Paths(*Config()));
  ASSERT_TRUE(runner.ready());
  const Rows features = NumberedRows();
  const struct {
    size_t index;
    uint64_t segments;
    MosModelRunner::RunResult result;
  } rows[] = {{500, 122, MosModelRunner::RunResult::kRan}, {499, 122, MosModelRunner::RunResult::kRan},
              {496, 121, MosModelRunner::RunResult::kBadSegments}, {503, 123, MosModelRunner::RunResult::kBadSegments}};
  for (const auto& row : rows) {
    vela::testing::LineRecorder log;
    float mos = 9.0f;
    // One runner serves all rows and the fake's counter keeps growing, so each row compares with
    // the count taken just before its run.
    const int runs = fake().mos_runs;
    EXPECT_EQ(runner.Run(features.data(), features.size(), row.index, &mos), row.result) << row.index;
    // The computed count is kept for a refused window too, so 121 and 123 are visible here.
    EXPECT_EQ(runner.segments(), row.segments) << row.index;
    const bool ran = row.result == MosModelRunner::RunResult::kRan;
    EXPECT_EQ(fake().mos_runs, runs + (ran ? 1 : 0)) << row.index;
    EXPECT_EQ(log.Count("segmentation length error"), ran ? 0u : 1u) << row.index;
  }
}

}  // namespace
}  // namespace vela::media::test
