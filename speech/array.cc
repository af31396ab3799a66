#include "speech/array.h"

#include <sstream>
#include <stdexcept>

namespace vela::speech {

void FatalError(const std::string& message) { throw std::runtime_error(message); }

std::string IndexErrorText(int64_t i, int64_t n, int d, int64_t m, int64_t b) {
  std::ostringstream text;
  text << "Array" << d << " index ";
  if (m != 0) text << m << " ";
  text << "is out of bounds (" << i + b;
  if (n == 0)
    text << " index given to empty array";
  else if (i < 0)
    text << " < " << b;
  else
    text << " > " << n + b - 1;
  text << ")";
  return text.str();
}

}  // namespace vela::speech
