/*
 * Gives the layer family its default behaviour and the checks it shares on input rows and finite
 * values. By default a buffer list starts as one empty FrameQueue, which CarryRing later looks for
 * at the end of the list, and releaseBuffers deletes whatever the list holds by then. The forward
 * defaults all fail with a report, so a class overrides just the overloads it supports.
 */
#include "speech/layer_base.h"

#include <cmath>

#include "speech/toolkit_log.h"

namespace vela::speech {

LayerBase::~LayerBase() = default;

// The list holds a raw owning pointer, so releaseBuffers must follow. CarryRing reads the last
// entry: a class that adds matrices of its own has to keep the ring behind them.
void LayerBase::createBuffers(BufferList& list) const { list.push_back(new FrameQueue); }

// Clearing after the deletes leaves no stale pointers, so a second call deletes nothing.
void LayerBase::releaseBuffers(BufferList& list) const {
  for (Matrix* m : list) delete m;
  list.clear();
}

void LayerBase::forwardProp(const Matrix&, Matrix&, BufferList&) const {
  SPEECH_FAIL("forwardProp", className() << " takes 16-bit input, not a float matrix");
}

void LayerBase::forwardProp(const Int16Matrix&, Matrix&, BufferList&) const {
  SPEECH_FAIL("forwardProp", className() << " takes a float matrix, not 16-bit input");
}

void LayerBase::forwardPropRange(const Matrix&, Matrix&, uint64_t, uint64_t, BufferList*) const {
  SPEECH_FAIL("forwardPropRange", "not implemented yet for this type of layer");
}

void LayerBase::forwardPropRange(const Int16Matrix&, Matrix&, uint64_t, uint64_t, BufferList*) const {
  SPEECH_FAIL("forwardPropRange", "not implemented yet for this type of layer");
}

void LayerBase::writeBinary(BinaryWriter& writer) const { writer.WriteByte(per_chunk_ ? 1 : 0); }

void LayerBase::readBinary(BinaryReader& reader) { per_chunk_ = reader.ReadByte() != 0; }

bool FitsInputRows(const LayerBase& layer, uint64_t rows) {
  switch (layer.inputRows()) {
    case LayerBase::InputRows::kAtLeast:
      return rows >= layer.inputDim();
    case LayerBase::InputRows::kAtMost:
      return rows <= layer.inputDim();
    default:
      return rows == layer.inputDim();
  }
}

// An empty list and a last entry that is a plain Matrix both end in the report. The reference is
// valid until the list is released.
FrameQueue& CarryRing(BufferList& list) {
  auto* ring = list.empty() ? nullptr : dynamic_cast<FrameQueue*>(list.back());
  if (!ring) SPEECH_FAIL("CarryRing", "the buffer list holds no carry ring");
  return *ring;
}

void ShapeError(size_t index, const LayerBase& layer, const char* what, uint64_t expected, uint64_t found) {
  SPEECH_FAIL("validate", "layer " << index << " (" << layer.className() << "): " << what << " is " << found
                                   << ", expected " << expected);
}

void CheckFinite(size_t index, const LayerBase& layer, const char* what, const Matrix& m) {
  for (uint64_t c = 0; c < m.cols; ++c)
    for (uint64_t r = 0; r < m.rows; ++r)
      if (!std::isfinite(m.at(r, c)))
        SPEECH_FAIL("validate", "layer " << index << " (" << layer.className() << "): " << what << " holds "
                                         << m.at(r, c) << " at row " << r << ", column " << c);
}

}  // namespace vela::speech
