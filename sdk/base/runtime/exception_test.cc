#include "sdk/base/runtime/exception.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace zuv::base {
namespace {

TEST(ExceptionTest, KeepsAnyTypeValueUnchanged) {
  for (int32_t value : {std::numeric_limits<int32_t>::min(), -1, 0, 1000, 3001, 6003, 9001,
                        123456, std::numeric_limits<int32_t>::max()}) {
    Exception e(ExceptionType{value}, "failed");
    EXPECT_EQ(static_cast<int32_t>(e.Type()), value);
    EXPECT_EQ(e.Message(), "failed");
  }
}

TEST(ExceptionTest, MessageIsACopyEachTime) {
  std::string text = "publish timed out";
  auto e = std::make_unique<Exception>(ExceptionType{5003}, text);
  text.clear();  // the exception copied it
  std::string first = e->Message();
  std::string second = e->Message();
  EXPECT_EQ(first, "publish timed out");
  first[0] = 'P';
  EXPECT_EQ(second, "publish timed out");
  EXPECT_EQ(e->Message(), "publish timed out");

  Exception empty(ExceptionType{3001}, "");
  EXPECT_TRUE(empty.Message().empty());
  EXPECT_EQ(empty.Message(), empty.Message());
}

}  // namespace
}  // namespace zuv::base
