#pragma once
// Texts written inline in the tool tests.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::test {

inline const std::string kGbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4\n";  // "中文测试\n" in GBK

inline std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace velmo::test
