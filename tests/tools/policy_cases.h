#pragma once
// A table of command texts and the verdicts the policy must give them.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tools/policy.h"

namespace velmo::policy_cases {

struct Case {
  std::string_view text;
  PolicyVerdict want;
};

inline std::string shown(const PolicyVerdict& v) {
  static constexpr const char* kKinds[] = {"Deny", "Ask", "Allow"};
  return std::string(kKinds[static_cast<int>(v.kind)]) + "(" + std::string(v.reason) + ")";
}

inline void expect_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    const PolicyVerdict got = classify_command(c.text, 0);
    EXPECT_TRUE(got == c.want) << c.text << "\n  got:  " << shown(got) << "\n  want: " << shown(c.want);
  }
}

}  // namespace velmo::policy_cases
