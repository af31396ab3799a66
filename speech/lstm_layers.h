// LSTM stream layers with peephole connections: a forward direction that
// carries its output and cell from batch to batch (the state after frame
// hop_ - 1), and, when bidirectional, a backward direction that starts from
// a zero state at the last frame of every batch. Each output frame holds the
// forward outputs, then the backward ones. Plain and with a recurrent
// projection, in float and with 16-bit weights (float state, biases and
// peepholes). All per-stream state lives in the buffer list.
#pragma once

#include <initializer_list>
#include <istream>

#include "speech/layer_base.h"

namespace vela::speech {

// The members and rules the four classes share; W is the weights' type.
// The 4N gate rows (weight columns, bias rows) are four blocks of N: cell
// input g, input gate i, forget gate f, output gate o.
template <typename W>
class LstmBase : public LayerBase {
 public:
  W w_x_fw_, w_x_bw_;  // input weights: rows = input dimension, 4N columns
  W w_r_fw_, w_r_bw_;  // recurrent weights: rows = N (P when projected), 4N columns
  Matrix bias_fw_, bias_bw_;          // 4N x 1
  Matrix peephole_fw_, peephole_bw_;  // N x 3: input, forget and output gate
  uint8_t bidirectional_ = 1;
  uint64_t cell_dim_ = 0;
  // The runner's batch and hop; forwardProp refuses to run before it set them.
  uint64_t batch_size_ = 0;
  uint64_t hop_ = 0;
  uint8_t limit_forward_ = 0;  // forward direction over the first hop_ frames only

  LstmBase() { per_chunk_ = false; }

  // The work set (gate, cell and state matrices, see lstm_layers.cc), then
  // an empty carry ring.
  void createBuffers(BufferList& list) const override;
  // Zeroes the carried output (or projection) and cell.
  void resetState(BufferList& list) const override;
  // Every work matrix, the carried state included; not the carry ring.
  void copyState(const BufferList& from, BufferList& to) const override;
  uint64_t inputDim() const override { return w_x_fw_.rows; }
  void setRunnerValues(int32_t batch, int32_t hop) override {
    batch_size_ = static_cast<uint64_t>(batch);
    hop_ = static_cast<uint64_t>(hop);
    runner_values_set_ = true;
  }
  void validate(size_t index) const override;
  // Set by setRunnerValues (and copied with the two values).
  bool runner_values_set_ = false;

 protected:
  // Work matrices before the carry ring, and the index of the carried
  // output (the carried cell follows it).
  virtual size_t workEntries() const { return bidirectional_ ? 8 : 5; }
  virtual size_t carriedEntry() const { return 3; }
  // Values of the recurrent input: N, or P when projected.
  virtual uint64_t recurrentWidth() const { return cell_dim_; }
  // The first shape rule `this` breaks: its name, the number expected and
  // the one found; null when every rule holds.
  virtual const char* shapeBreach(uint64_t& expected, uint64_t& found) const;
  // The checks forwardProp makes before touching a matrix.
  void CheckRun(uint64_t rows, uint64_t cols, const BufferList& list) const;
  // The record: the base's, `weights` (each as its class writes itself),
  // the biases and peepholes, bidirectional_, cell_dim_ and `tail` as
  // 64-bit values.
  void WriteRecord(BinaryWriter& writer, std::initializer_list<const W*> weights,
                   std::initializer_list<uint64_t> tail) const;
  void ReadRecord(BinaryReader& reader, std::initializer_list<W*> weights, std::initializer_list<uint64_t*> tail);
  // The forward pass of all four classes; the projection weights are null
  // in the plain forms.
  template <typename In>
  void Forward(const In& in, Matrix& out, BufferList& list, const W* w_p_fw, const W* w_p_bw) const;
};

class BLstmStreams : public LstmBase<Matrix> {
 public:
  // The Kaldi record after the token and its two dimensions (which the
  // layer does not use): optional "<LearnRateCoef>"/"<ClipGradient>"
  // values, then per direction the input and recurrent weights, the bias
  // and the three peepholes; the backward part only when bidirectional_.
  void readKaldiLayerNnet1(std::istream& is);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t outputDim() const override { return (w_x_fw_.cols + w_x_bw_.cols) / 4; }
  int32_t typeId() const override { return 8; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "BLstmStreams"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<BLstmStreams>(*this); }
};

// The cell output m (N values) is projected to P values r, which are the
// output and the next frame's recurrent input. The inherited weights are
// this class's own input and recurrent weights; limit_forward_ is unused.
class ProjectedBLstmStreams : public BLstmStreams {
 public:
  Matrix w_p_fw_, w_p_bw_;  // projection: rows = N, P columns
  uint64_t proj_dim_ = 0;

  // Optional "<CellDim>" and "<ClipGradient>" values, then per direction
  // the input and recurrent weights, the bias, the peepholes and the
  // projection.
  void readKaldiLayerNnet1(std::istream& is);

  void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t outputDim() const override { return w_r_fw_.rows + w_r_bw_.rows; }
  int32_t typeId() const override { return 9; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "ProjectedBLstmStreams"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<ProjectedBLstmStreams>(*this); }
  void validate(size_t index) const override;

 protected:
  size_t workEntries() const override { return bidirectional_ ? 10 : 6; }
  size_t carriedEntry() const override { return 4; }
  uint64_t recurrentWidth() const override { return proj_dim_; }
  const char* shapeBreach(uint64_t& expected, uint64_t& found) const override;
};

// The 16-bit forms: every product takes 16-bit weights and a 16-bit input
// (the runner's quantised input; the recurrent and projection inputs are
// quantised per frame with headroom 8).
class BLstmStreamsFloat16 : public LstmBase<Int16Matrix> {
 public:
  void forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t outputDim() const override { return (w_x_fw_.cols + w_x_bw_.cols) / 4; }
  int32_t typeId() const override { return 8; }
  int32_t inputKind() const override { return 1; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "BLstmStreamsFloat16"; }
  std::unique_ptr<LayerBase> clone() const override { return std::make_unique<BLstmStreamsFloat16>(*this); }
};

class ProjectedBLstmStreamsFloat16 : public BLstmStreamsFloat16 {
 public:
  Int16Matrix w_p_fw_, w_p_bw_;
  uint64_t proj_dim_ = 0;

  void forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const override;
  uint64_t outputDim() const override { return w_r_fw_.rows + w_r_bw_.rows; }
  int32_t typeId() const override { return 9; }
  void writeBinary(BinaryWriter& writer) const override;
  void readBinary(BinaryReader& reader) override;
  const char* className() const override { return "ProjectedBLstmStreamsFloat16"; }
  std::unique_ptr<LayerBase> clone() const override {
    return std::make_unique<ProjectedBLstmStreamsFloat16>(*this);
  }
  void validate(size_t index) const override;

 protected:
  size_t workEntries() const override { return bidirectional_ ? 10 : 6; }
  size_t carriedEntry() const override { return 4; }
  uint64_t recurrentWidth() const override { return proj_dim_; }
  const char* shapeBreach(uint64_t& expected, uint64_t& found) const override;
};

// The 16-bit form of a loaded BLstmStreams or ProjectedBLstmStreams: input,
// recurrent and projection weights quantised with headroom 1 (the backward
// ones only when bidirectional), the rest copied; lookahead_ stays 0.
std::unique_ptr<LayerBase> QuantizedLstm(const BLstmStreams& from);

// The recurrent layers' hyperbolic tangent: 2 / (expf(y) + 1) - 1 with
// y = -2x held at 88.72201 from above.
float LstmTanh(float x);

}  // namespace vela::speech
