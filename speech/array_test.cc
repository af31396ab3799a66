#include "speech/array.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using test::ErrorOf;

TEST(ArrayTest, IndexErrorTextNamesTheBound) {
  struct Case {
    int64_t i, n;
    int d;
    int64_t m, b;
    const char* text;
  } cases[] = {
      {5, 3, 1, 0, 0, "Array1 index is out of bounds (5 > 2)"},
      {-1, 4, 1, 0, 1, "Array1 index is out of bounds (0 < 1)"},
      {0, 0, 2, 0, 0, "Array2 index is out of bounds (0 index given to empty array)"},
      {7, 7, 2, 3, 1, "Array2 index 3 is out of bounds (8 > 7)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IndexErrorText(c.i, c.n, c.d, c.m, c.b), c.text);
    Array<float> array;
    EXPECT_EQ(ErrorOf([&] { array.CheckIndex(c.i, c.n, c.d, c.m, c.b); }), c.text);
  }
  Array<float> array;
  EXPECT_EQ(ErrorOf([&] { array.CheckIndex(3, 4, 1, 0, 0); }), "");
  EXPECT_EQ(ErrorOf([&] { array.CheckIndex(0, 1, 1, 0, 0); }), "");
}

TEST(ArrayTest, OwnershipDecidesWhatIsFreed) {
  // Not owned: the storage outlives the array.
  float held[3] = {1, 2, 3};
  { Array<float> view(held, 3, 0); }
  EXPECT_EQ(held[2], 3.0f);
  // Owned, from malloc or new[] (ASan checks the matching release).
  { Array<int16_t> from_c(static_cast<int16_t*>(std::malloc(8)), 4, Array<int16_t>::kOwned | Array<int16_t>::kMalloced); }
  { Array<ComplexF> from_new(new ComplexF[2], 2, Array<ComplexF>::kOwned); }
  // set_size changes the count alone.
  ArrayMatrix<float> m(2, 3);
  float* const storage = m.data();
  m.set_size(40);
  EXPECT_EQ(m.size(), 40);
  EXPECT_EQ(m.data(), storage);
  m.Release();
  EXPECT_EQ(m.flags(), 0);
}

TEST(ArrayTest, MatrixIsZeroFilledRowsAndChecksItsIndices) {
  ArrayMatrix<float> m(2, 3);
  EXPECT_EQ(m.size(), 6);
  EXPECT_EQ(m.flags(), Array<float>::kOwned);
  for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(m.data()[i], 0.0f);
  m.at(1, 2) = 5.0f;
  EXPECT_EQ(m.data()[5], 5.0f);
  EXPECT_EQ(m.row(1), m.data() + 3);
  EXPECT_EQ(ErrorOf([&] { m.row(2); }), "Array1 index is out of bounds (2 > 1)");
  EXPECT_EQ(ErrorOf([&] { m.at(0, 3); }), "Array2 index is out of bounds (3 > 2)");
  EXPECT_EQ(ErrorOf([&] { m[-1]; }), "Array1 index is out of bounds (-1 < 0)");
  m.Allocate(0, 4);
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(ErrorOf([&] { m.row(0); }), "Array1 index is out of bounds (0 index given to empty array)");
  EXPECT_NE(ErrorOf([&] { m.Allocate(-1, 2); }), "");
  EXPECT_NE(ErrorOf([&] { m.Allocate(65536, 65536); }), "");
}

}  // namespace
}  // namespace vela::speech
