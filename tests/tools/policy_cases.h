#pragma once
// A table of command texts with the verdict each must get from the command policy.
#include <gtest/gtest.h>

#include <span>

#include "tools/policy.h"

namespace velmo {

struct VerdictCase {
  std::string_view text;
  PolicyVerdict want;
};

inline void expect_verdicts(std::span<const VerdictCase> cases) {
  for (const VerdictCase& c : cases) {
    const PolicyVerdict got = classify_command(c.text, 0);
    EXPECT_EQ(got.kind, c.want.kind) << c.text << " → " << got.reason;
    EXPECT_EQ(got.reason, c.want.reason) << c.text;
  }
}

}  // namespace velmo
