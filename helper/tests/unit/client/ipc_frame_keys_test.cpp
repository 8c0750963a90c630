#include <gtest/gtest.h>

#include <string>

#include "helper/client/ipc_frame.hpp"

namespace qb::helper {
namespace {

// A frame that names a key twice could mean two things: it is refused, at
// any depth, while the same keys in sibling objects are fine.
TEST(DecodeFrameKeys, AKeyRepeatedInOneObjectIsRefused) {
  struct Case {
    std::string line;
    bool refused;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"hello","method":"disconnect"})", true},
      {R"({"id":1,"id":2,"method":"hello"})", true},
      {R"({"id":1,"method":"connect","params":{"killSwitch":true,"killSwitch":false}})", true},
      {R"({"id":1,"method":"m","params":{"a":[{"x":1},{"x":2,"x":3}]}})", true},
      // The same key once written plainly and once escaped is the same key.
      {R"({"id":1,"method":"hello","m\u0065thod":"disconnect"})", true},
      {R"({"id":1,"method":"m","params":{"a":{"x":1},"b":{"x":1},"c":[{"x":1},{"x":2}]}})", false},
      {R"({"id":1,"method":"m","params":{"method":"x"}})", false},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      try {
        decodeFrame(c.line);
        ADD_FAILURE() << "accepted: " << c.line;
      } catch (const FrameFormatError& e) {
        EXPECT_EQ(std::string(e.what()), "frame repeats a key") << c.line;
      }
    } else {
      EXPECT_NO_THROW(decodeFrame(c.line)) << c.line;
    }
  }
}

}  // namespace
}  // namespace qb::helper
