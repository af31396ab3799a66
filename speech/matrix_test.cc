#include "speech/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using test::Columns;
using test::ErrorOf;
using test::IsToolkitError;

bool AllZeroBytes(const void* p, uint64_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (uint64_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

TEST(MatrixTest, ResizeGrowsAlignedZeroedStorageAndNeverShrinks) {
  Matrix m;
  EXPECT_EQ(m.rows + m.cols + m.capacity + m.stride, 0u);
  m.Resize(5, 3);
  EXPECT_EQ(m.stride, 8u);
  EXPECT_EQ(m.capacity, 96u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % 16, 0u);
  EXPECT_TRUE(AllZeroBytes(m.data, 96));
  for (uint64_t i = 0; i < 24; ++i) m.data[i] = static_cast<float>(i + 1);
  float* storage = m.data;
  // No element: the counts become 0 and the storage stays for later growth.
  m.Resize(0, 7);
  EXPECT_EQ(m.rows + m.cols + m.stride, 0u);
  EXPECT_EQ(m.capacity, 96u);
  EXPECT_EQ(m.data, storage);
  // A smaller shape reuses the storage and moves no byte: element (0, 1) of
  // a 2-row matrix (stride 4) is the old data[4].
  m.Resize(2, 3);
  EXPECT_EQ(m.data, storage);
  EXPECT_EQ(m.at(0, 1), 5.0f);
  // Growing copies the old bytes to the start and zeroes the rest.
  m.Resize(9, 4);
  EXPECT_EQ(m.capacity, 4u * 12 * 4);
  EXPECT_EQ(m.data[23], 24.0f);
  EXPECT_TRUE(AllZeroBytes(m.data + 24, m.capacity - 96));
}

TEST(MatrixTest, CopiesKeepValuesAndMovesTakeStorage) {
  Matrix a = Columns({{1, 2, 3}, {4, 5, 6}});
  Matrix b = a;
  EXPECT_NE(b.data, a.data);
  EXPECT_EQ(b.at(2, 1), 6.0f);
  float* storage = a.data;
  Matrix c = std::move(a);
  EXPECT_EQ(c.data, storage);
  EXPECT_EQ(a.data, nullptr);
  Matrix v = ColView(c, 1, 1);
  Matrix owned = v;  // a copy of a view owns its values
  EXPECT_FALSE(owned.is_view());
  EXPECT_EQ(owned.at(0, 0), 4.0f);
}

TEST(MatrixTest, SerialFormRoundTripsAndRefusesShapesTheBufferCannotHold) {
  const Matrix m = Columns({{1, 2, 3}, {4, 5, 6}});
  BinaryWriter w;
  m.Write(w);
  // int32 rows, int32 cols, then each column's rows values, no padding.
  std::vector<uint8_t> expected = {3, 0, 0, 0, 2, 0, 0, 0};
  for (float v : {1.f, 2.f, 3.f, 4.f, 5.f, 6.f}) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    expected.insert(expected.end(), b, b + 4);
  }
  EXPECT_EQ(w.bytes(), expected);
  BinaryReader r(w.bytes().data(), w.bytes().size());
  Matrix back;
  back.Read(r);
  EXPECT_EQ(back.rows, 3u);
  EXPECT_EQ(back.cols, 2u);
  EXPECT_EQ(back.at(1, 1), 5.0f);
  EXPECT_EQ(r.remaining(), 0u);

  BinaryWriter empty;
  Matrix().Write(empty);
  EXPECT_EQ(empty.bytes(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));

  // 0xffffffff x 0xffffffff values behind an 8-byte header: refused before
  // any storage is taken (no allocation failure, no read).
  const uint8_t huge[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  BinaryReader hr(huge, sizeof huge);
  Matrix target;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { target.Read(hr); }), "Matrix::Read", "needs more than the 4 bytes left"));
  EXPECT_EQ(target.capacity, 0u);
  const uint8_t cut[] = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x80};
  BinaryReader cr(cut, sizeof cut);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { target.Read(cr); }), "Matrix::Read", "bytes left"));
}

// A queue of `cols` columns of one value each, holding `frames` (oldest
// first) from column `head` on.
FrameQueue Queue(uint64_t cols, int64_t head, std::vector<float> frames) {
  FrameQueue q;
  q.Reserve(1, cols);
  for (size_t i = 0; i < frames.size(); ++i) q.at(0, (head + i) % cols) = frames[i];
  q.head = head;
  q.count = frames.size();
  q.tail = static_cast<int64_t>((head + frames.size()) % cols);
  return q;
}

std::vector<float> Held(const FrameQueue& q) {
  std::vector<float> v;
  for (uint64_t i = 0; i < q.count; ++i) v.push_back(*q.Frame(i));
  return v;
}

TEST(FrameQueueTest, ReserveKeepsHeldFramesInOrder) {
  struct Case {
    const char* name;
    uint64_t cols;
    int64_t head;
    std::vector<float> frames;
    uint64_t reserve;
    uint64_t cols_after;
    int64_t head_after, tail_after;
  } cases[] = {
      // Frames in columns 2, 3, 0: the wrapped part moves behind the old end.
      {"Wrapped", 4, 2, {1, 2, 3}, 6, 6, 2, 5},
      {"FullFromZero", 4, 0, {1, 2, 3, 4}, 5, 5, 0, 4},
      {"FullWrapped", 4, 3, {1, 2, 3, 4}, 5, 7, 3, 0},
      {"NotWrapped", 4, 1, {1, 2}, 8, 8, 1, 3},
      {"FewerColumnsChangeNothing", 4, 2, {1, 2, 3}, 2, 4, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue q = Queue(c.cols, c.head, c.frames);
    q.Reserve(1, c.reserve);
    EXPECT_EQ(q.cols, c.cols_after);
    EXPECT_EQ(q.head, c.head_after);
    EXPECT_EQ(q.tail, c.tail_after);
    EXPECT_EQ(Held(q), c.frames);
    // The ring keeps working after the move.
    const float next = 9;
    if (!q.Full()) {
      EXPECT_TRUE(q.Push(&next, 1));
      EXPECT_EQ(*q.Newest(), 9.0f);
    }
  }
}

TEST(FrameQueueTest, PushPopAndRowRules) {
  FrameQueue q;
  EXPECT_EQ(q.head, -1);
  EXPECT_EQ(q.tail, -1);
  const float frame[2] = {1, 2};
  EXPECT_FALSE(q.Push(frame, 2));  // no room yet
  q.Reserve(2, 2);
  EXPECT_FALSE(q.Push(frame, 3));  // wrong dimension
  EXPECT_TRUE(q.Push(frame, 2));
  EXPECT_EQ(q.head, 0);
  EXPECT_TRUE(q.Push(frame, 2));
  EXPECT_FALSE(q.Push(frame, 2));  // full: nothing overwritten
  EXPECT_EQ(q.Frame(2), nullptr);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { q.Reserve(3, 4); }), "Reserve", "#rows are mismatch, 3 vs. 2"));
  EXPECT_EQ(q.cols, 2u);
  q.Pop();
  q.Pop();
  q.Pop();  // an empty queue stays as it is
  EXPECT_EQ(q.count, 0u);
  q.Reserve(3, 4);  // an empty queue takes any shape
  EXPECT_EQ(q.rows, 3u);
  EXPECT_EQ(q.cols, 4u);
}

TEST(ViewTest, RangesAndErrors) {
  Matrix m(6, 5);
  for (uint64_t c = 0; c < 5; ++c)
    for (uint64_t r = 0; r < 6; ++r) m.at(r, c) = static_cast<float>(10 * c + r);
  struct Case {
    const char* name;
    std::function<Matrix()> view;
    uint64_t rows, cols;
    float first;
    const char* function;
    const char* error;
  } cases[] = {
      {"ColView", [&] { return ColView(m, 2, 3); }, 6, 3, 20, nullptr, nullptr},
      {"ColViewPastTheEnd", [&] { return ColView(m, 3, 3); }, 0, 0, 0, "ColView", "requested column out of range"},
      {"ColViewHugeStart", [&] { return ColView(m, UINT64_MAX, 2); }, 0, 0, 0, "ColView", "requested column out of range"},
      {"ColViewEmptyAtEnd", [&] { return ColView(m, 5, 0); }, 6, 0, 0, nullptr, nullptr},
      {"RowViewWhole", [&] { return RowView(m, 0, 6); }, 6, 5, 0, nullptr, nullptr},
      {"RowViewOneMore", [&] { return RowView(m, 0, 7); }, 0, 0, 0, "RowView", "requested row out of range"},
      {"RowViewWrapping", [&] { return RowView(m, 2, UINT64_MAX); }, 0, 0, 0, "RowView", "requested row out of range"},
      {"ColRowView", [&] { return ColRowView(m, 1, 2, 3, 2); }, 2, 2, 13, nullptr, nullptr},
      // The column range is tested first.
      {"ColRowViewBothBad", [&] { return ColRowView(m, 4, 2, 5, 9); }, 0, 0, 0, "ColRowView",
       "requested column out of range"},
      {"ColRowViewBadRows", [&] { return ColRowView(m, 0, 5, 5, 2); }, 0, 0, 0, "ColRowView", "requested row out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix v;
    const std::string error = ErrorOf([&] { v = c.view(); });
    if (c.function) {
      EXPECT_TRUE(IsToolkitError(error, c.function, c.error));
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_TRUE(v.is_view());
    EXPECT_EQ(v.capacity, 0u);
    EXPECT_EQ(v.stride, m.stride);
    EXPECT_EQ(v.rows, c.rows);
    EXPECT_EQ(v.cols, c.cols);
    if (v.rows && v.cols) {
      EXPECT_EQ(v.at(0, 0), c.first);
    }
  }
  // A view writes the block it views; it frees nothing when it goes.
  {
    const Matrix v = ColRowView(m, 1, 2, 3, 2);
    BinaryWriter w;
    v.Write(w);
    BinaryReader r(w.bytes().data(), w.bytes().size());
    Matrix back;
    back.Read(r);
    EXPECT_EQ(back.at(1, 1), 24.0f);
  }
  EXPECT_EQ(m.at(5, 4), 45.0f);
  // A view cannot change its shape.
  Matrix v = ColView(m, 0, 2);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { v.Resize(6, 3); }), "Resize", "a view of 6 x 2"));

  Int16Matrix q;
  q.Resize(3, 5);
  q.scale = 0.5f;
  q.at(0, 4) = 7;
  const Int16Matrix qv = ColView(q, 4, 1);
  EXPECT_EQ(qv.at(0, 0), 7);
  EXPECT_EQ(qv.scale, 0.5f);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { ColView(q, 4, 2); }), "ColView", "requested column out of range"));
}

TEST(Int16MatrixTest, ResizeAndRecords) {
  Int16Matrix q;
  EXPECT_EQ(q.level, 32767);
  EXPECT_EQ(q.range, 0.0f);
  EXPECT_EQ(q.scale, 1.0f);
  q.Resize(3, 2);
  EXPECT_EQ(q.stride, 8u);
  EXPECT_EQ(q.capacity, 32u);
  q.at(0, 0) = 1;
  q.at(2, 1) = -2;
  q.range = 4.0f;
  q.scale = 0.25f;
  BinaryWriter w;
  q.Write(w);
  // int32 rows, int32 cols, the columns, float range, float scale.
  const std::vector<uint8_t> expected = {3, 0, 0, 0, 2, 0, 0, 0,           // rows, cols
                                         1, 0, 0, 0, 0, 0,                  // column 0
                                         0, 0, 0, 0, 0xfe, 0xff,            // column 1
                                         0, 0, 0x80, 0x40, 0, 0, 0x80, 0x3e};  // 4.0, 0.25
  EXPECT_EQ(w.bytes(), expected);
  BinaryReader r(w.bytes().data(), w.bytes().size());
  Int16Matrix back;
  back.Read(r);
  EXPECT_EQ(back.at(2, 1), -2);
  EXPECT_EQ(back.range, 4.0f);
  EXPECT_EQ(back.scale, 0.25f);
  const uint8_t huge[] = {0, 0, 0, 0x40, 4, 0, 0, 0, 1, 2};
  BinaryReader hr(huge, sizeof huge);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { back.ReadValues(hr); }), "Int16Matrix::ReadValues", "bytes left"));
}

TEST(Int16MatrixTest, MovesTakeStorageAndKeepScale) {
  Int16Matrix q;
  q.Resize(3, 2);
  q.at(2, 1) = -2;
  q.range = 4.0f;
  q.scale = 0.25f;
  q.level = 127;
  int16_t* storage = q.data;
  Int16Matrix moved = std::move(q);
  EXPECT_EQ(moved.data, storage);
  EXPECT_EQ(moved.at(2, 1), -2);
  EXPECT_EQ(moved.capacity, 32u);
  EXPECT_EQ(moved.range, 4.0f);
  EXPECT_EQ(moved.scale, 0.25f);
  EXPECT_EQ(moved.level, 127);
  EXPECT_EQ(q.data, nullptr);
  EXPECT_EQ(q.rows + q.cols + q.capacity + q.stride, 0u);
  // Assignment frees the old storage (ASan sees a leak otherwise) and takes a
  // view as a view.
  Int16Matrix target;
  target.Resize(8, 8);
  target = ColView(moved, 1, 1);
  EXPECT_TRUE(target.is_view());
  EXPECT_EQ(target.data, storage + 8);
  EXPECT_EQ(target.at(2, 0), -2);
  EXPECT_EQ(target.capacity, 0u);
  EXPECT_EQ(target.scale, 0.25f);
  EXPECT_EQ(target.level, 127);
  target = std::move(moved);
  EXPECT_FALSE(target.is_view());
  EXPECT_EQ(target.data, storage);
}

TEST(Uint8MatrixTest, QuantizeEdges) {
  Uint8Matrix q;
  q.quantize(Columns({{-1, 0, 1}}), 0, 0.0f);
  EXPECT_EQ(q.min, -1.0f);
  EXPECT_EQ(q.max, 1.0f);
  EXPECT_EQ(q.stride, 16u);
  EXPECT_EQ(q.at(0, 0), 0);
  EXPECT_EQ(q.at(1, 0), 127);  // (0 + 1) × (1 / scale) is just below 127.5
  EXPECT_EQ(q.at(2, 0), 255);
  EXPECT_EQ(q.column_sums, std::vector<int32_t>{382});
  // With a ratio the range is the order statistics: 10 values, ratio 0.1
  // -> positions 1 and 9 of the sorted values (the integer parts of 0.1 × 10
  // and of (1 - 0.1) × 10, which single precision rounds to 9).
  Matrix m(10, 1);
  for (int i = 0; i < 10; ++i) m.at(i, 0) = static_cast<float>(9 - i);
  q.quantize(m, 0, 0.1f);
  EXPECT_EQ(q.min, 1.0f);
  EXPECT_EQ(q.max, 9.0f);
  EXPECT_EQ(q.at(9, 0), 0);  // 0 is below min: clamped to code 0
}

TEST(MultiplyTransposedTest, EveryElementIsTheDotProductOfTwoColumns) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-1, 1);
  for (uint64_t k : {23u, 600u}) {
    SCOPED_TRACE(k);
    Matrix a(k, 13), b(k, 40), out(13, 40);
    for (uint64_t c = 0; c < 13; ++c)
      for (uint64_t r = 0; r < k; ++r) a.at(r, c) = d(gen);
    for (uint64_t c = 0; c < 40; ++c)
      for (uint64_t r = 0; r < k; ++r) b.at(r, c) = d(gen);
    for (uint64_t i = 0; i < out.cols * out.stride; ++i) out.data[i] = 1e9f;  // overwritten, not added to
    MultiplyTransposed(out, a, b, 0.0f);
    for (uint64_t u = 0; u < 13; ++u) {
      for (uint64_t j = 0; j < 40; ++j) {
        // The blocked order: 512-value partial sums, each from 0 upwards.
        float acc = 0;
        for (uint64_t k0 = 0; k0 < k; k0 += 512) {
          float p = 0;
          for (uint64_t i = k0; i < std::min<uint64_t>(k, k0 + 512); ++i) p += a.at(i, u) * b.at(i, j);
          acc += p;
        }
        double exact = 0;
        for (uint64_t i = 0; i < k; ++i) exact += static_cast<double>(a.at(i, u)) * b.at(i, j);
        ASSERT_EQ(out.at(u, j), acc) << u << "," << j;
        ASSERT_NEAR(out.at(u, j), exact, 1e-4);
      }
    }
  }
}

}  // namespace
}  // namespace vela::speech
