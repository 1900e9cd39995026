// The shell reader and the policy read any text, however broken, without faults the sanitizers see.
#include <gtest/gtest.h>

#include <algorithm>

#include "policy/policy_fuzz.h"

namespace velmo {
namespace {

TEST(PolicyFuzz, SeedsHoldTheTablesAndTheCaseTexts) {
  const auto seeds = policy_fuzz::seed_texts(VELMO_POLICY_CASE_DIR);
  const auto has = [&](std::string_view t) { return std::find(seeds.begin(), seeds.end(), t) != seeds.end(); };
  EXPECT_TRUE(has("grep -rn 'rm -rf /' src"));            // the everyday table
  EXPECT_TRUE(has("sudo -u root -s <<'EOF'\nrm x\nEOF"));  // a case table, escapes read
  EXPECT_TRUE(has("nohup rm x"));                          // a runner row's example
}

TEST(PolicyFuzz, ReaderAndPolicyReadAnyText) {
  const auto length = policy_fuzz::run_length(20261218, 150);
  policy_fuzz::run(length, VELMO_POLICY_CASE_DIR, policy_fuzz::drive_policy);
}

}  // namespace
}  // namespace velmo
