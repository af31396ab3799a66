/*
 * Runs peephole LSTM layers, one-way or bidirectional, with or without a projection, on float or
 * 16-bit weights. Each forwardProp enters LstmBase::Forward, which checks the run, shapes the work
 * set and calls RunDirection per direction; that calls CellStep frame by frame. The weights stay
 * constant during a run, and what lives on between calls is the carried output and cell in the
 * caller's buffer list. A layer needs its weights loaded, its buffers created and the runner's
 * values set before it can run. QuantizedLstm turns a float layer into its 16-bit counterpart.
 */
#include "speech/lstm_layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "speech/affine_layers.h"
#include "speech/kaldi_io.h"
#include "speech/kernels.h"
#include "speech/toolkit_log.h"

// Work set of a buffer list, before its carry ring:
//   plain:     0 forward gates (4N x T), 1 cell, 2 tanh of the cell,
//              3 carried output h, 4 carried cell; when bidirectional
//              5 backward gates, 6 backward cell, 7 its tanh.
//   projected: 0 forward gates, 1 cell, 2 tanh of the cell, 3 cell output m,
//              4 carried projection r, 5 carried cell; when bidirectional
//              6 backward gates, 7 backward cell, 8 its tanh, 9 its m.

namespace vela::speech {
namespace {

// Cap on the exponent in LstmTanh. The logarithm of the largest float is about 88.7228, so
// std::exp of this value is still finite.
constexpr float kExpLimit = 88.72201f;

// The weight type picks the overload, so RunDirection is written once for both. Both add to `out`,
// which the caller must have cleared.
void InputProduct(Matrix& out, const Matrix& W, const Matrix& in) { AccumulateProduct(out, W, in); }
void InputProduct(Matrix& out, const Int16Matrix& W, const Int16Matrix& in) { AccumulateProductInt16(out, W, in); }

// out += Wᵀ x for one float column x; 16-bit weights take x quantised with
// headroom 8 into q.
void VectorProduct(Matrix& out, const Matrix& W, const Matrix& x, Int16Matrix&) { AccumulateProduct(out, W, x); }
// q is scratch that the caller keeps across frames. The recurrent input is computed in float, so
// it has to be quantised anew for each frame.
void VectorProduct(Matrix& out, const Int16Matrix& W, const Matrix& x, Int16Matrix& q) {
  Quantize(q, x, 3);
  AccumulateProductInt16(out, W, q);
}

// Saturates instead of wrapping. A damaged cell count of 2^62 would otherwise give 0 and match an
// empty weight matrix in shapeBreach; now it gives a width that the shape check refuses.
uint64_t Times4(uint64_t n) { return n > UINT64_MAX / 4 ? UINT64_MAX : 4 * n; }

// One direction's matrices in a forward pass.
template <typename W>
struct Direction {
  // The members refer to the layer's weights and the caller's buffers, so a Direction must not
  // outlive the Forward call that builds it.
  const W& w_x;
  const W& w_r;
  const W* w_p;  // null: the cell output is the output
  const Matrix& bias;
  const Matrix& peephole;
  // 4N rows per frame in the order g, i, f, o. It first collects the pre-activations and is then
  // overwritten in place with the activated gates.
  Matrix& gates;
  // One column of N values, overwritten at each frame: it holds the latest cell and no history.
  Matrix& cell;
  Matrix& tanh_cell;
  Matrix* cell_out;      // m, projected only
  Matrix* carried_out;   // forward only
  Matrix* carried_cell;  // forward only
  // With R = 3 the forward direction owns output rows 0 .. 2 and the backward one rows 3 .. 5, so
  // the two never write the same element.
  uint64_t row0, width;  // the direction's rows of the output
};

// The peephole cell of one frame: `gates` holds the pre-activations g, i,
// f, o (recurrent term added); c_prev is null for a frame without history
// (the backward direction's last frame: no peephole terms for i and f, and
// the cell is i ⊙ g).
void CellStep(float* gates, const float* c_prev, const Matrix& peephole, uint64_t N, float* cell, float* tanh_cell) {
  // With N = 2, g is rows 0-1 of the column, i rows 2-3, f rows 4-5 and o rows 6-7. The recurrent
  // and input weights must have their columns in this order.
  float* g = gates;
  float* i = gates + N;
  float* f = gates + 2 * N;
  float* o = gates + 3 * N;
  const float* pi = peephole.col(0);
  const float* pf = peephole.col(1);
  const float* po = peephole.col(2);
  if (c_prev) {
    // From the second frame on c_prev is the same array as `cell`. Both gates that look at the old
    // cell must therefore be finished before the cell loop below overwrites it.
    for (uint64_t n = 0; n < N; ++n) i[n] = Sigmoid(i[n] + c_prev[n] * pi[n]);
    for (uint64_t n = 0; n < N; ++n) f[n] = Sigmoid(f[n] + c_prev[n] * pf[n]);
  } else {
    for (uint64_t n = 0; n < N; ++n) i[n] = Sigmoid(i[n]);
    for (uint64_t n = 0; n < N; ++n) f[n] = Sigmoid(f[n]);
  }
  for (uint64_t n = 0; n < N; ++n) g[n] = LstmTanh(g[n]);
  if (c_prev) {
    for (uint64_t n = 0; n < N; ++n) {
      // With c_prev aliasing `cell`, this store destroys the old value, so the product has to be
      // taken first. For f = 0.5, c_prev = 2, i = 0.25 and g = 0.8 the cell becomes 1, then 1.2.
      cell[n] = f[n] * c_prev[n];
      cell[n] = i[n] * g[n] + cell[n];
    }
  } else {
    for (uint64_t n = 0; n < N; ++n) cell[n] = i[n] * g[n];
  }
  // The limit applies to the cell itself and not just to its tanh, so the next frame and the
  // carried state start from the limited value: 50.3 goes on as 50.
  for (uint64_t n = 0; n < N; ++n) cell[n] = std::min(std::max(cell[n], -50.0f), 50.0f);
  for (uint64_t n = 0; n < N; ++n) tanh_cell[n] = LstmTanh(cell[n]);
  // The output gate looks at the new cell, unlike i and f, so it has to come after the cell is
  // complete and limited.
  for (uint64_t n = 0; n < N; ++n) o[n] = Sigmoid(o[n] + cell[n] * po[n]);
}

// `frames` frames of one direction: the forward one over 0 .. frames - 1
// from the carried state, saving it after frame hop - 1; the backward one
// over T - 1 down to 0 from zero.
template <typename W, typename In>
void RunDirection(const Direction<W>& d, const In& in, uint64_t frames, bool forward, uint64_t hop, uint64_t N,
                  Matrix& out, Int16Matrix& q) {
  const uint64_t T = in.cols;
  Matrix& G = d.gates;
  // The products below accumulate, so old gates must go. The whole matrix is cleared, including
  // columns past `frames` that are not computed.
  for (uint64_t c = 0; c < G.cols; ++c) std::fill(G.col(c), G.col(c) + G.rows, 0.0f);
  // Nothing to compute; the carried state stays as it was.
  if (frames == 0 || N == 0) return;
  // The input term depends on no earlier output, so it is computed for all frames in one product.
  // Only the recurrent term has to wait for the frame loop.
  Matrix first = ColView(G, 0, frames);
  InputProduct(first, d.w_x, ColView(in, 0, frames));
  for (uint64_t t = 0; t < frames; ++t) {
    // The bias has as many rows as the gates, 4N, which CheckRun has confirmed through
    // shapeBreach.
    float* column = G.col(t);
    for (uint64_t r = 0; r < G.rows; ++r) column[r] += d.bias.data[r];
  }
  float* cell = d.cell.data;
  for (uint64_t s = 0; s < frames; ++s) {
    // With T = 5 the backward direction visits 4, 3, 2, 1, 0. It relies on being called with
    // frames equal to T, as only the first `frames` columns hold input terms.
    const uint64_t t = forward ? s : T - 1 - s;
    Matrix gate = ColView(G, t, 1);
    const float* c_prev = nullptr;
    // The forward direction has history at each frame, taken from the carried state at s = 0. The
    // backward one has none at its first step, so it adds no recurrent term and passes a null
    // c_prev.
    if (forward || s > 0) {
      // The previous output is read back from `out`: column t - 1 going forward, t + 1 going
      // backward, and just this direction's rows. Each frame's output must therefore be complete
      // before the next step.
      const Matrix r_prev = s == 0 ? ColView(*d.carried_out, 0, 1)
                                   : ColRowView(out, forward ? t - 1 : t + 1, 1, d.row0, d.width);
      VectorProduct(gate, d.w_r, r_prev, q);
      // After the first step this is `cell` itself, still holding the previous frame until
      // CellStep overwrites it.
      c_prev = s == 0 ? d.carried_cell->data : cell;
    }
    CellStep(gate.data, c_prev, d.peephole, N, cell, d.tanh_cell.data);
    const float* o = gate.data + 3 * N;
    if (d.w_p) {
      float* m = d.cell_out->data;
      // The cell output m is only an intermediate here; its projection is both the layer's output
      // and the next frame's recurrent input.
      for (uint64_t n = 0; n < N; ++n) m[n] = o[n] * d.tanh_cell.data[n];
      // VectorProduct adds to the target, so these rows must be zero beforehand; Forward clears
      // them.
      Matrix target = ColRowView(out, t, 1, d.row0, d.width);
      VectorProduct(target, *d.w_p, ColView(*d.cell_out, 0, 1), q);
    } else {
      float* h = out.col(t) + d.row0;
      for (uint64_t n = 0; n < N; ++n) h[n] = o[n] * d.tanh_cell.data[n];
    }
    // Frames from `hop` on are look-ahead and must not enter the state. With hop = 4 and 6 frames,
    // the state is saved after frame 3, and a next call that begins at frame 4 continues from
    // there. A call with fewer than `hop` frames leaves the carried state unchanged. The test for
    // 0 keeps hop - 1 from wrapping.
    if (forward && hop != 0 && t == hop - 1) {
      std::memcpy(d.carried_out->data, out.col(t) + d.row0, d.width * sizeof(float));
      std::memcpy(d.carried_cell->data, cell, N * sizeof(float));
    }
  }
}

// The projection's shape rules, shared by both projected classes.
template <typename W>
const char* ProjectionBreach(const W& fw, const W& bw, bool bidirectional, uint64_t N, uint64_t P,
                             uint64_t& expected, uint64_t& found) {
  // A forward-only layer must hold empty backward projections, so the expected size there is 0
  // rather than being left untested.
  struct Rule {
    const char* what;
    uint64_t expected, found;
  } rules[] = {
      {"projection rows", N, fw.rows},
      {"projection columns", P, fw.cols},
      {"backward projection rows", bidirectional ? N : 0, bw.rows},
      {"backward projection columns", bidirectional ? P : 0, bw.cols},
  };
  // The first mismatch wins; `expected` and `found` are written only when one is returned.
  for (const Rule& r : rules) {
    if (r.expected != r.found) {
      expected = r.expected;
      found = r.found;
      return r.what;
    }
  }
  return nullptr;
}

void CheckWeights(size_t index, const LayerBase& layer, const char* what, const Matrix& w) {
  CheckFinite(index, layer, what, w);
}

// Integers cannot be NaN or infinite, so only the two float members of a quantised matrix need a
// test.
void CheckWeights(size_t index, const LayerBase& layer, const char* what, const Int16Matrix& w) {
  if (!std::isfinite(w.scale) || !std::isfinite(w.range))
    SPEECH_FAIL("validate", "layer " << index << " (" << layer.className() << "): " << what << " scale " << w.scale
                                     << " or range " << w.range << " is not finite");
}

// One direction of a Kaldi record: input and recurrent weights, bias, the
// three peepholes and, for the projected class, the projection.
void ReadKaldiDirection(std::istream& is, const char* function, const std::string& dir, Matrix& w_x, Matrix& w_r,
                        Matrix& bias, Matrix& peephole, Matrix* w_p) {
  // The reads follow the order of the record and cannot be rearranged. Kaldi row i becomes column
  // i, so the column count of w_x is the number of gate rows, 4N.
  internal::ReadKaldiMatrix(is, function, w_x, ("read " + dir + " weights applied to the input error").c_str());
  internal::ReadKaldiMatrix(is, function, w_r,
                            ("read " + dir + " weights applied to the recurrent output error").c_str());
  internal::ReadKaldiVector(is, function, ("read " + dir + " bias error").c_str(), bias);
  static const char* const kNames[] = {"pi", "pf", "po"};
  // The three vectors are held apart until their lengths have been compared; only then can they be
  // copied as equal columns.
  Matrix p[3];
  for (int k = 0; k < 3; ++k) {
    internal::ReadKaldiVector(is, function, ("read " + dir + " peephole weights " + kNames[k] + " error").c_str(),
                              p[k]);
    // Three columns of one matrix: a count that differs from the first
    // would leave columns of another length.
    if (p[k].rows != p[0].rows)
      SPEECH_FAIL(function, dir << " peephole weights " << kNames[k] << " hold " << p[k].rows << " values, pi "
                                << p[0].rows);
  }
  // Columns 0, 1 and 2 are pi, pf and po, the order in which CellStep picks them up.
  peephole.Resize(p[0].rows, 3);
  for (uint64_t k = 0; k < peephole.cols; ++k) std::memcpy(peephole.col(k), p[k].data, peephole.rows * sizeof(float));
  if (w_p)
    internal::ReadKaldiMatrix(is, function, *w_p,
                              ("read " + dir + " weights applied to the recurrent output error").c_str());
}

}  // namespace

// Computes tanh(x) as 2 / (exp(-2x) + 1) - 1. At x = 0 this is 2 / 2 - 1 = 0. At x = -100 the
// exponent 200 is cut to the limit, so std::exp does not overflow and the result is -1.
float LstmTanh(float x) {
  float y = -2.0f * x;
  if (y > kExpLimit) y = kExpLimit;
  return 2.0f / (std::exp(y) + 1.0f) - 1.0f;
}

// ---------------------------------------------------------------------------
// LstmBase

template <typename W>
void LstmBase<W>::createBuffers(BufferList& list) const {
  // The entries start without a shape, and Forward sizes them on each run. The ring has to be
  // pushed last, because CheckRun looks for it at the back.
  for (size_t i = 0; i < workEntries(); ++i) list.push_back(new Matrix);
  list.push_back(new FrameQueue);
}

// Clears only the two carried entries, the output and the cell. The other work entries are
// recomputed in each run and need no reset.
template <typename W>
void LstmBase<W>::resetState(BufferList& list) const {
  const size_t c = carriedEntry();
  // The bound i + 1 < list.size() keeps the carry ring at the end out of reach. Clearing goes by
  // capacity and not by the current shape, because a later Resize can bring old values in the
  // storage back into use.
  for (size_t i = c; i < c + 2 && i + 1 < list.size(); ++i)
    if (list[i] && !list[i]->is_view() && list[i]->capacity) std::memset(list[i]->data, 0, list[i]->capacity);
}

template <typename W>
void LstmBase<W>::copyState(const BufferList& from, BufferList& to) const {
  const size_t n = workEntries();
  if (from.size() < n || to.size() < n)
    SPEECH_FAIL("copyState", className() << " lists of " << from.size() << " and " << to.size() << " entries, not "
                                         << n + 1);
  // Copies the work set only; the carry ring after it is left alone.
  for (size_t i = 0; i < n; ++i) CopyFrom(*to[i], *from[i]);
}

// Compares each matrix with the sizes that follow from the cell count and returns the name of the
// first that differs, or null. With N = 2, the gates need 8 weight columns and 8 biases, and the
// peepholes are 2 x 3.
template <typename W>
const char* LstmBase<W>::shapeBreach(uint64_t& expected, uint64_t& found) const {
  // The input width D is taken from the forward weights, so it serves as the reference for the
  // backward ones and is not itself under test here.
  const uint64_t N = cell_dim_, R = recurrentWidth(), D = w_x_fw_.rows, G = Times4(N);
  const bool bi = bidirectional_ != 0;
  struct Rule {
    const char* what;
    uint64_t expected, found;
  } rules[] = {
      {"input weight columns", G, w_x_fw_.cols},
      {"recurrent weight columns", G, w_r_fw_.cols},
      {"recurrent weight rows", R, w_r_fw_.rows},
      {"bias length", G, bias_fw_.rows},
      {"bias columns", bias_fw_.rows ? 1u : 0u, bias_fw_.cols},
      {"peephole rows", N, peephole_fw_.rows},
      {"peephole columns", N ? 3u : 0u, peephole_fw_.cols},
      // A forward-only layer holds no backward matrix.
      {"backward input weight rows", bi ? D : 0, w_x_bw_.rows},
      {"backward input weight columns", bi ? G : 0, w_x_bw_.cols},
      {"backward recurrent weight columns", bi ? G : 0, w_r_bw_.cols},
      {"backward recurrent weight rows", bi ? R : 0, w_r_bw_.rows},
      {"backward bias length", bi ? G : 0, bias_bw_.rows},
      {"backward bias columns", bias_bw_.rows ? 1u : 0u, bias_bw_.cols},
      {"backward peephole rows", bi ? N : 0, peephole_bw_.rows},
      {"backward peephole columns", bi && N ? 3u : 0u, peephole_bw_.cols},
  };
  for (const Rule& r : rules) {
    if (r.expected != r.found) {
      expected = r.expected;
      found = r.found;
      return r.what;
    }
  }
  return nullptr;
}

template <typename W>
void LstmBase<W>::validate(size_t index) const {
  uint64_t expected = 0, found = 0;
  // Shapes come before values, so a mismatch is reported ahead of a number that is not finite.
  if (const char* what = shapeBreach(expected, found)) ShapeError(index, *this, what, expected, found);
  CheckWeights(index, *this, "input weights", w_x_fw_);
  CheckWeights(index, *this, "recurrent weights", w_r_fw_);
  CheckWeights(index, *this, "backward input weights", w_x_bw_);
  CheckWeights(index, *this, "backward recurrent weights", w_r_bw_);
  CheckFinite(index, *this, "bias", bias_fw_);
  CheckFinite(index, *this, "backward bias", bias_bw_);
  CheckFinite(index, *this, "peepholes", peephole_fw_);
  CheckFinite(index, *this, "backward peepholes", peephole_bw_);
}

// Runs at the start of each forward pass, before the list is indexed or a matrix is multiplied.
// Forward relies on it for the entry count, the matrix sizes and the input rows.
template <typename W>
void LstmBase<W>::CheckRun(uint64_t rows, uint64_t cols, const BufferList& list) const {
  if (!runner_values_set_)
    SPEECH_FAIL("forwardProp", className() << " run before the runner set its batch size and hop");
  // The count alone would accept a foreign list of equal length, so the type of the last entry is
  // tested too.
  if (list.size() != workEntries() + 1 || !dynamic_cast<const FrameQueue*>(list.back()))
    SPEECH_FAIL("forwardProp", className() << " given a buffer list of " << list.size() << " entries, not its own "
                                           << workEntries() + 1);
  uint64_t expected = 0, found = 0;
  if (const char* what = shapeBreach(expected, found))
    SPEECH_FAIL("forwardProp", className() << ": " << what << " is " << found << ", expected " << expected);
  CheckInputRows(*this, rows, cols);
}

// The projection pointers select the variant: null means that the cell output is the layer output.
// Forward runs first and backward second, each on its own gates, cell and output rows.
template <typename W>
template <typename In>
void LstmBase<W>::Forward(const In& in, Matrix& out, BufferList& list, const W* w_p_fw, const W* w_p_bw) const {
  CheckRun(in.rows, in.cols, list);
  const uint64_t T = in.cols, N = cell_dim_, R = recurrentWidth();
  const bool projected = w_p_fw != nullptr;
  // With T = 10, hop = 6 and limit_forward_ set, the plain forward direction runs 6 frames while
  // the backward one still runs all 10. A projected layer ignores the flag.
  const uint64_t frames = !projected && limit_forward_ ? std::min(T, hop_) : T;
  // c is the carried output, c + 1 the carried cell, and b the first backward entry: 3, 4 and 5
  // for the plain layout, 4, 5 and 6 for the projected one.
  const size_t c = carriedEntry(), b = c + 2;
  // Shaping keeps the values of storage large enough: the carried state
  // lives on from call to call, and starts at zero in a new work set.
  list[0]->Resize(4 * N, T);
  for (size_t i = 1; i < c; ++i) list[i]->Resize(N, 1);
  list[c]->Resize(R, 1);
  list[c + 1]->Resize(N, 1);
  if (bidirectional_) {
    list[b]->Resize(4 * N, T);
    for (size_t i = b + 1; i < workEntries(); ++i) list[i]->Resize(N, 1);
    if (projected) std::fill(list[b + 3]->data, list[b + 3]->data + list[b + 3]->rows, 0.0f);
  }
  out.Resize(outputDim(), T);
  // The projection is accumulated into the output, so it has to start from zero. The plain layer
  // assigns its output and can do without this.
  if (projected)
    for (uint64_t t = 0; t < out.cols; ++t) std::fill(out.col(t), out.col(t) + out.rows, 0.0f);
  Int16Matrix q;
  // The braces fill the Direction members by position, so a change of member order has to be made
  // here and in the backward one too.
  const Direction<W> fw{w_x_fw_,   w_r_fw_,   w_p_fw,   bias_fw_, peephole_fw_, *list[0], *list[1], *list[2],
                        projected ? list[3] : nullptr, list[c], list[c + 1], 0, R};
  RunDirection(fw, in, frames, true, hop_, N, out, q);
  if (!bidirectional_) return;
  // No carried entries: the backward direction starts afresh at the last frame of each call.
  // RunDirection touches those pointers only when going forward.
  const Direction<W> bw{w_x_bw_,   w_r_bw_,   w_p_bw,       bias_bw_, peephole_bw_, *list[b], *list[b + 1],
                        *list[b + 2], projected ? list[b + 3] : nullptr, nullptr, nullptr, R, R};
  RunDirection(bw, in, T, false, hop_, N, out, q);
}

// Layout: the base part, the weights in the caller's order, the biases, the peepholes, the
// direction byte, the cell count and then the tail. ReadRecord must mirror any change.
template <typename W>
void LstmBase<W>::WriteRecord(BinaryWriter& writer, std::initializer_list<const W*> weights,
                              std::initializer_list<uint64_t> tail) const {
  LayerBase::writeBinary(writer);
  for (const W* w : weights) w->Write(writer);
  for (const Matrix* m : {&bias_fw_, &bias_bw_, &peephole_fw_, &peephole_bw_}) m->Write(writer);
  writer.WriteByte(bidirectional_);
  writer.WriteInt64(static_cast<int64_t>(cell_dim_));
  for (uint64_t v : tail) writer.WriteInt64(static_cast<int64_t>(v));
}

template <typename W>
void LstmBase<W>::ReadRecord(BinaryReader& reader, std::initializer_list<W*> weights,
                             std::initializer_list<uint64_t*> tail) {
  LayerBase::readBinary(reader);
  for (W* w : weights) w->Read(reader);
  for (Matrix* m : {&bias_fw_, &bias_bw_, &peephole_fw_, &peephole_bw_}) m->Read(reader);
  // Any byte other than 0 counts as bidirectional.
  bidirectional_ = reader.ReadByte() != 0;
  // The number is taken as it comes. A negative one turns into a huge unsigned value, which
  // shapeBreach then finds to differ from the matrices.
  cell_dim_ = static_cast<uint64_t>(reader.ReadInt64());
  for (uint64_t* v : tail) *v = static_cast<uint64_t>(reader.ReadInt64());
}

// The member definitions live in this source file, so both versions of the base are instantiated
// here. Forward is a template of its own and is instantiated by the forwardProp calls below.
template class LstmBase<Matrix>;
template class LstmBase<Int16Matrix>;

// ---------------------------------------------------------------------------
// Float classes

void BLstmStreams::readKaldiLayerNnet1(std::istream& is) {
  constexpr const char* kFunction = "readKaldiLayerNnet1";
  // Options may be absent. If present, they are <ClipGradient> alone or <LearnRateCoef> followed
  // by <ClipGradient>; both values are read past and dropped.
  if (is.peek() == '<') {
    std::string token;
    ReadToken(is, true, token);
    float dropped;
    if (token == "<LearnRateCoef>") {
      ReadBasicType(is, true, dropped);
      ExpectToken(is, true, "<ClipGradient>");
      ReadBasicType(is, true, dropped);
    } else if (token == "<ClipGradient>") {
      ReadBasicType(is, true, dropped);
    } else {
      SPEECH_FAIL(kFunction, "expect <LearnRateCoef> or <ClipGradient> here");
    }
  }
  ReadKaldiDirection(is, kFunction, "forward", w_x_fw_, w_r_fw_, bias_fw_, peephole_fw_, nullptr);
  // Each cell has four gate rows, so 8 columns give 2 cells. A count of 10 also gives 2, and
  // shapeBreach then reports 10 where it expects 8.
  cell_dim_ = w_x_fw_.cols / 4;
  // The flag must be set before the read, as it alone decides whether a second set of matrices is
  // taken from the stream.
  if (bidirectional_) ReadKaldiDirection(is, kFunction, "backward", w_x_bw_, w_r_bw_, bias_bw_, peephole_bw_, nullptr);
}

void BLstmStreams::forwardProp(const Matrix& in, Matrix& out, BufferList& list) const {
  Forward<Matrix>(in, out, list, nullptr, nullptr);
}

void BLstmStreams::writeBinary(BinaryWriter& writer) const {
  // Forward and backward alternate, input weights before recurrent ones. readBinary has to name
  // the same matrices in the same order.
  WriteRecord(writer, {&w_x_fw_, &w_x_bw_, &w_r_fw_, &w_r_bw_}, {});
}

void BLstmStreams::readBinary(BinaryReader& reader) { ReadRecord(reader, {&w_x_fw_, &w_x_bw_, &w_r_fw_, &w_r_bw_}, {}); }

void ProjectedBLstmStreams::readKaldiLayerNnet1(std::istream& is) {
  constexpr const char* kFunction = "readKaldiLayerNnet1";
  if (is.peek() == '<') {
    // Both values are dropped: the dimensions come from the weights.
    ExpectToken(is, true, "<CellDim>");
    int32_t cell = 0;
    ReadBasicType(is, true, cell);
    // <ClipGradient> is optional but accepted only after <CellDim>.
    if (is.peek() == '<') {
      ExpectToken(is, true, "<ClipGradient>");
      float clip;
      ReadBasicType(is, true, clip);
    }
  }
  ReadKaldiDirection(is, kFunction, "forward", w_x_fw_, w_r_fw_, bias_fw_, peephole_fw_, &w_p_fw_);
  cell_dim_ = w_x_fw_.cols / 4;
  // The projection's columns are the output width of one direction.
  proj_dim_ = w_p_fw_.cols;
  if (bidirectional_)
    ReadKaldiDirection(is, kFunction, "backward", w_x_bw_, w_r_bw_, bias_bw_, peephole_bw_, &w_p_bw_);
}

void ProjectedBLstmStreams::forwardProp(const Matrix& in, Matrix& out, BufferList& list) const {
  Forward<Matrix>(in, out, list, &w_p_fw_, &w_p_bw_);
}

void ProjectedBLstmStreams::writeBinary(BinaryWriter& writer) const {
  // The projections stand between the input and recurrent weights, and proj_dim_ follows the cell
  // count as the tail.
  WriteRecord(writer, {&w_x_fw_, &w_x_bw_, &w_p_fw_, &w_p_bw_, &w_r_fw_, &w_r_bw_}, {proj_dim_});
}

void ProjectedBLstmStreams::readBinary(BinaryReader& reader) {
  ReadRecord(reader, {&w_x_fw_, &w_x_bw_, &w_p_fw_, &w_p_bw_, &w_r_fw_, &w_r_bw_}, {&proj_dim_});
}

// The common shapes are tested first; the projection is looked at only when they agree.
const char* ProjectedBLstmStreams::shapeBreach(uint64_t& expected, uint64_t& found) const {
  if (const char* what = BLstmStreams::shapeBreach(expected, found)) return what;
  return ProjectionBreach(w_p_fw_, w_p_bw_, bidirectional_, cell_dim_, proj_dim_, expected, found);
}

void ProjectedBLstmStreams::validate(size_t index) const {
  BLstmStreams::validate(index);
  CheckWeights(index, *this, "projection", w_p_fw_);
  CheckWeights(index, *this, "backward projection", w_p_bw_);
}

// ---------------------------------------------------------------------------
// 16-bit classes

void BLstmStreamsFloat16::forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const {
  // The input arrives quantised and the output is float. RunDirection quantises the recurrent
  // vectors itself, frame by frame.
  Forward<Int16Matrix>(in, out, list, nullptr, nullptr);
}

void BLstmStreamsFloat16::writeBinary(BinaryWriter& writer) const {
  WriteRecord(writer, {&w_x_fw_, &w_x_bw_, &w_r_fw_, &w_r_bw_}, {});
}

void BLstmStreamsFloat16::readBinary(BinaryReader& reader) {
  ReadRecord(reader, {&w_x_fw_, &w_x_bw_, &w_r_fw_, &w_r_bw_}, {});
}

void ProjectedBLstmStreamsFloat16::forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const {
  Forward<Int16Matrix>(in, out, list, &w_p_fw_, &w_p_bw_);
}

void ProjectedBLstmStreamsFloat16::writeBinary(BinaryWriter& writer) const {
  WriteRecord(writer, {&w_x_fw_, &w_x_bw_, &w_p_fw_, &w_p_bw_, &w_r_fw_, &w_r_bw_}, {proj_dim_});
}

void ProjectedBLstmStreamsFloat16::readBinary(BinaryReader& reader) {
  ReadRecord(reader, {&w_x_fw_, &w_x_bw_, &w_p_fw_, &w_p_bw_, &w_r_fw_, &w_r_bw_}, {&proj_dim_});
}

const char* ProjectedBLstmStreamsFloat16::shapeBreach(uint64_t& expected, uint64_t& found) const {
  if (const char* what = BLstmStreamsFloat16::shapeBreach(expected, found)) return what;
  return ProjectionBreach(w_p_fw_, w_p_bw_, bidirectional_, cell_dim_, proj_dim_, expected, found);
}

void ProjectedBLstmStreamsFloat16::validate(size_t index) const {
  BLstmStreamsFloat16::validate(index);
  CheckWeights(index, *this, "projection", w_p_fw_);
  CheckWeights(index, *this, "backward projection", w_p_bw_);
}

// ---------------------------------------------------------------------------
// The 16-bit pass

namespace {

template <typename To>
void QuantizeDirections(const BLstmStreams& from, To& to) {
  // Only the large weight matrices become 16-bit. Biases and peepholes stay float, because
  // RunDirection and CellStep use them as floats for both weight types.
  Quantize(to.w_x_fw_, from.w_x_fw_, 0);
  Quantize(to.w_r_fw_, from.w_r_fw_, 0);
  to.bias_fw_ = from.bias_fw_;
  to.peephole_fw_ = from.peephole_fw_;
  // For a forward-only layer the backward matrices stay empty, as shapeBreach demands.
  if (from.bidirectional_) {
    Quantize(to.w_x_bw_, from.w_x_bw_, 0);
    Quantize(to.w_r_bw_, from.w_r_bw_, 0);
    to.bias_bw_ = from.bias_bw_;
    to.peephole_bw_ = from.peephole_bw_;
  }
  to.bidirectional_ = from.bidirectional_;
  to.cell_dim_ = from.cell_dim_;
  // The runner's values go along with their flag, so a layer converted after they were set also
  // passes that test in CheckRun.
  to.batch_size_ = from.batch_size_;
  to.hop_ = from.hop_;
  to.runner_values_set_ = from.runner_values_set_;
  to.per_chunk_ = from.per_chunk_;
}

}  // namespace

std::unique_ptr<LayerBase> QuantizedLstm(const BLstmStreams& from) {
  // The projected class derives from BLstmStreams, so it has to be tried first; otherwise it would
  // be converted as a plain layer and lose its projection.
  if (const auto* projected = dynamic_cast<const ProjectedBLstmStreams*>(&from)) {
    auto to = std::make_unique<ProjectedBLstmStreamsFloat16>();
    QuantizeDirections(from, *to);
    Quantize(to->w_p_fw_, projected->w_p_fw_, 0);
    if (from.bidirectional_) Quantize(to->w_p_bw_, projected->w_p_bw_, 0);
    to->proj_dim_ = projected->proj_dim_;
    return to;
  }
  auto to = std::make_unique<BLstmStreamsFloat16>();
  QuantizeDirections(from, *to);
  // Copied for the plain layer alone, since Forward does not look at the flag when there is a
  // projection.
  to->limit_forward_ = from.limit_forward_;
  return to;
}

}  // namespace vela::speech
