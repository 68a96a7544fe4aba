// Helpers shared by the package's tests.
#ifndef PLEXMOOR_TRANSLATE_TEST_UTIL_H_
#define PLEXMOOR_TRANSLATE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "translate/translate.h"

namespace translate::testing {

inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing testdata/" << name;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2026-01-02T03:04:05Z
inline constexpr std::int64_t kFixedUnix = 1767323045;

// Fixes the clock and makes ids count up: the n-th id of a test ends in n as
// 24 hex digits (so the first is ...000001).
class FixedSources {
 public:
  FixedSources() {
    SetClock([] { return base::Time(std::chrono::seconds(kFixedUnix)); });
    SetRandomSource([this](std::size_t n) {
      std::string b(n, '\0');
      std::uint64_t v = ++counter_;
      for (std::size_t i = 0; i < n && i < 8; ++i) b[n - 1 - i] = static_cast<char>(v >> (8 * i));
      return b;
    });
  }
  ~FixedSources() {
    SetClock(nullptr);
    SetRandomSource(nullptr);
  }

 private:
  std::uint64_t counter_ = 0;
};

inline std::vector<Frame> CollectFrames(std::string_view format, std::string_view data,
                                        std::size_t piece, base::Error* err) {
  std::vector<Frame> frames;
  StringReader r(data, piece);
  *err = ReadFrames(format, r, [&](const Frame& f) {
    frames.push_back(f);
    return base::Error();
  });
  return frames;
}

}  // namespace translate::testing

#endif  // PLEXMOOR_TRANSLATE_TEST_UTIL_H_
