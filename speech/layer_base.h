// The layer family of the net runtime: every layer derives from LayerBase,
// which fixes the operations the loader and the runner call. The runner owns
// one buffer list per layer; the layer makes and deletes its matrices, and
// the list's last entry is the layer's carry ring.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "speech/byte_stream.h"
#include "speech/matrix.h"

namespace vela::speech {

using BufferList = std::vector<Matrix*>;

class LayerBase {
 public:
  // Set: run once per chunk on a column range of the input; clear: once per
  // batch on the whole batch.
  bool per_chunk_ = true;
  // Future frames the layers after this one consume (set by the runner).
  int64_t lookahead_ = 0;

  LayerBase() = default;
  LayerBase(const LayerBase&) = default;
  LayerBase& operator=(const LayerBase&) = default;
  virtual ~LayerBase();

  // A list of exactly one entry: an empty carry ring.
  virtual void createBuffers(BufferList& list) const;
  // Deletes what createBuffers made and empties the list.
  virtual void releaseBuffers(BufferList& list) const;
  virtual void resetState(BufferList& list) const {}
  virtual void copyState(const BufferList& from, BufferList& to) const {}
  virtual int32_t contextFrames() const { return 0; }
  // `out` is reshaped by the layer; which overload a layer takes is told by
  // inputKind (0 float, 1 16-bit). The other one is an Error.
  virtual void forwardProp(const Matrix& in, Matrix& out, BufferList& list) const;
  virtual void forwardProp(const Int16Matrix& in, Matrix& out, BufferList& list) const;
  // Output units start .. start + count - 1 only: an Error unless the class
  // defines it.
  virtual void forwardPropRange(const Matrix& in, Matrix& out, uint64_t start, uint64_t count,
                                BufferList* list) const;
  virtual void forwardPropRange(const Int16Matrix& in, Matrix& out, uint64_t start, uint64_t count,
                                BufferList* list) const;
  virtual uint64_t inputDim() const = 0;
  virtual uint64_t outputDim() const = 0;
  virtual int32_t typeId() const = 0;
  virtual int32_t inputKind() const { return 0; }
  // The binary record; every class's begins with the per_chunk_ byte.
  virtual void writeBinary(BinaryWriter& writer) const;
  virtual void readBinary(BinaryReader& reader);

  // The class's name, for reports.
  virtual const char* className() const = 0;
  // A copy of the same class (the 16-bit pass copies layers without weights).
  virtual std::unique_ptr<LayerBase> clone() const = 0;
  // Checks the layer's own matrices against its dimensions; an Error
  // naming `index`, the class and the two numbers on a breach.
  virtual void validate(size_t index) const {}
  // How the rows of the input must compare with inputDim: most layers read
  // exactly that many; Normalization lets extra rows pass unchanged, Rescale
  // and AddShift take fewer.
  enum class InputRows { kExact, kAtLeast, kAtMost };
  virtual InputRows inputRows() const { return InputRows::kExact; }
  // The runner's input batch size and hop, for the layers that keep them
  // (the recurrent and FSMN classes).
  virtual void setRunnerValues(int32_t batch, int32_t hop) {}
};

// Whether `rows` input rows suit the layer (its inputRows rule against
// inputDim).
bool FitsInputRows(const LayerBase& layer, uint64_t rows);

// The carry ring of a buffer list (its last entry).
FrameQueue& CarryRing(BufferList& list);

// Reports the breach of a shape rule found by validation.
[[noreturn]] void ShapeError(size_t index, const LayerBase& layer, const char* what, uint64_t expected,
                             uint64_t found);
// Refuses a matrix holding NaN or infinity.
void CheckFinite(size_t index, const LayerBase& layer, const char* what, const Matrix& m);

}  // namespace vela::speech
