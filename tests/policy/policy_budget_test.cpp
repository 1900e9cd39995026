// One judgement's budget: texts built to be hard on the policy are judged within a work bound that
// grows with their length, the evaluator's memory stays capped, a spent budget is asked (or refused
// when a refused command stands anywhere in the words), and a raised stop ends the judging.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "policy/policy.h"
#include "policy/policy_budget.h"
#include "policy/policy_internal.h"
#include "policy_cases.h"

namespace velmo {
namespace {

using policy_cases::shown;
using policy_detail::classify_with_budget;

std::string times(std::string_view piece, size_t n, std::string_view between = "") {
  std::string out;
  for (size_t k = 0; k < n; ++k) out += std::string(k ? between : "") + std::string(piece);
  return out;
}

// `for v in` eight values of 4,000 characters.
std::string eight_big_values() {
  std::string out = "for v in";
  for (char c = 'a'; c < 'i'; ++c) out += " " + std::string(4000, c);
  return out + "; do :; done\n";
}

std::string numbered_assignments(size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) out += "a" + std::to_string(k) + "=$v\n";
  return out;
}

// `bash -c` around `text`, `levels` times, quoted for each level.
std::string wrapped(std::string text, int levels) {
  for (int k = 0; k < levels; ++k) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text = "bash -c " + quoted + "'";
  }
  return text;
}

// A smaller base than the application's, so that the shapes reach the budget quickly; the bound
// per byte is the application's.
constexpr size_t kTestBase = size_t{1} << 18;

struct HardShape {
  std::string_view name;
  std::string text;
  // Within the work of this many units per byte (and the base), or the budget's verdict.
  size_t per_byte;
};

TEST(CommandPolicyBudget, HardShapesStayWithinTheirWorkBound) {
  const std::string exponential = "$(ssh dt $@${x:-/dev/sdb\\x00";
  const HardShape shapes[] = {
      {"exponential line x16", times(exponential, 16, "\n"), 0},
      {"exponential line x32", times(exponential, 32, "\n"), 0},
      {"substitutions with runners", times("$(sudo timeout 5 nice env bash -c \"$(", 40) + "ls", 0},
      {"ssh in ssh", times("ssh h ssh h2 \"ssh h3 '", 40) + "ls", 0},
      {"${} in $()", times("$(echo ${x:-$(printf %s ${y:-", 60) + "z", 0},
      {"for then 2,000 assignments", eight_big_values() + numbered_assignments(2000), 0},
      {"for then one echo of 1,000 uses", eight_big_values() + "echo" + times(" $v", 1000), 0},
      {"unclosed (( of 256 KiB", times("((", 128 * 1024), 20},
      {"brace nests", "echo " + times("{a,", 2000) + "b" + times("}", 2000), 0},
      {"eval chain", times("eval ", 1000) + "ls", 0},
      {"backslashes and re-reads", times("a\\ $'\\x' \"$(b\\\\", 1000), 0},
  };
  for (const auto& s : shapes) {
    const auto j = classify_with_budget(s.text, nullptr, 0, kTestBase);
    const size_t limit = kTestBase + policy_detail::kWorkPerByte * s.text.size();
    const size_t bound = s.per_byte ? kTestBase + s.per_byte * s.text.size() : limit;
    // The last count may pass the limit by what it counted; nothing is done after it.
    const bool budget_verdict = j.verdict == PolicyVerdict::ask(policy_detail::kReasonTooLong);
    EXPECT_TRUE(j.work <= bound || (budget_verdict && j.work <= 2 * limit))
        << s.name << ": " << j.work << " units for " << s.text.size() << " bytes, " << shown(j.verdict);
    EXPECT_LE(j.peak_bytes, 2 * policy_detail::kMemoryLimit) << s.name;
    if (!s.per_byte) {
      EXPECT_NE(j.verdict.kind, Decision::Allow) << s.name;
    }
  }
}

TEST(CommandPolicyBudget, OrdinaryCommandsStayFarFromTheBudget) {
  const std::string_view commands[] = {
      "git status && git diff --stat | head -50",
      "for f in a b c; do x=$f; echo \"$x\" >> /dev/null; done",
      "cd build && cmake --build . -j 3 2>&1 | tail -20",
      "sudo timeout 60 bash -c 'cd /tmp && make -j2 && ./run --x \"$(printf %s y)\"'",
      "find . -name '*.o' -exec rm {} \\;",
  };
  for (const auto text : commands) {
    const auto j = classify_with_budget(text);
    EXPECT_LT(j.work, policy_detail::kWorkBase / 16) << text;
    EXPECT_NE(j.verdict.reason, policy_detail::kReasonTooLong) << text;
  }
}

// printf uses its format again while arguments remain, so its output can grow with the square of
// the text. Its size is known before it is built and taken from the budget; past the limit a written
// file is kept with, the output is unknown, and whatever runs it is asked.
TEST(CommandPolicyBudget, PrintfOutputIsSizedBeforeItIsBuilt) {
  // A format of 2,000 characters used once for each of 1,000 arguments: 2 MB of output.
  const std::string big = "printf '" + std::string(2000, 'x') + "%s\\n'" + times(" a", 1000);
  const std::string big_v = "printf -v s '" + std::string(2000, 'x') + "%s\\n'" + times(" a", 1000);
  // The same line once per argument: 17 KB of output is known, 85 KB is not.
  const std::string known = "printf 'shutdown now #%s\\n'" + times(" a", 1000) + " | sh";
  const std::string unknown = "printf 'shutdown now #%s\\n'" + times(" a", 5000) + " | sh";
  const struct {
    std::string text;
    PolicyVerdict want;
  } cases[] = {
      {big + " | xargs echo", PolicyVerdict::allow()},
      {big + " | xargs rm -rf", PolicyVerdict::ask("会删除文件")},
      {big_v + "; $s", PolicyVerdict::ask(policy_detail::kReasonRuntimeName)},
      {big + " > f.sh; sh f.sh", PolicyVerdict::ask("会执行这段命令自己写出的文件，但看不清文件里写了什么")},
      {big + " | sh", PolicyVerdict::ask(kReasonDownloadExec)},
      {known, PolicyVerdict::deny(policy_detail::kReasonShutdown)},
      {unknown, PolicyVerdict::ask(kReasonDownloadExec)},
      {"printf '%s\\n' / | xargs rm -rf", PolicyVerdict::deny(kReasonWipeRoot)},
  };
  for (const auto& c : cases) {
    const auto j = classify_with_budget(c.text);
    const std::string head = c.text.substr(0, 40) + "…" + c.text.substr(c.text.size() - 20);
    EXPECT_EQ(j.verdict, c.want) << head << " got " << shown(j.verdict);
    EXPECT_LT(j.peak_bytes, size_t{1} << 20) << head;
    EXPECT_LT(j.work, policy_detail::kWorkBase / 4) << head;
  }
  // A stop ends it like any judgement.
  std::atomic<bool> stop{true};
  EXPECT_EQ(classify_with_budget(big + " | sh", &stop).verdict, PolicyVerdict::ask(policy_detail::kReasonStopped));
}

TEST(CommandPolicyBudget, ASpentBudgetStillRefusesWhatStandsInTheWords) {
  const std::string big = eight_big_values() + numbered_assignments(2000);
  EXPECT_EQ(classify_with_budget(big, nullptr, 0, kTestBase).verdict, PolicyVerdict::ask(policy_detail::kReasonTooLong));
  // The same text with a refused command at its end, or deep inside quotes and substitutions.
  const struct {
    std::string text;
  } refused[] = {
      {big + "mkfs.ext4 /dev/sdb\n"},
      {big + "x=\"$(echo 'y=$(shutdown -h now)')\"\n"},
      {times("$(ssh dt $@${x:-/dev/sdb\\x00", 32, "\n") + "\nbash -c \"sudo 'dd' of=/dev/sda\""},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(classify_with_budget(r.text, nullptr, 0, kTestBase).verdict.kind, Decision::Deny) << r.text.substr(r.text.size() - 60);
  }
}

TEST(CommandPolicyBudget, PastTheDepthLimitTheWordsAreReadFlat) {
  // Nested past the limit: a refused command anywhere is refused, anything else asked as too deep.
  EXPECT_EQ(classify_command(wrapped("shutdown -h now", 7), 0).kind, Decision::Deny);
  EXPECT_EQ(classify_command(wrapped("ls && mkfs.ext4 /dev/sdb", 7), 0).kind, Decision::Deny);
  EXPECT_EQ(classify_command(wrapped("ls -l", 7), 0), PolicyVerdict::ask(policy_detail::kReasonTooDeep));
  EXPECT_EQ(classify_command("eval eval eval eval eval eval eval shutdown now", 0).kind, Decision::Deny);
  EXPECT_EQ(classify_command("sudo sudo sudo sudo sudo sudo sudo shutdown now", 0).kind, Decision::Deny);
}

TEST(CommandPolicyBudget, ARaisedStopEndsTheJudgingWithAsk) {
  std::atomic<bool> stop{true};
  const std::string hard = times("$(ssh dt $@${x:-/dev/sdb\\x00", 32, "\n");
  const auto j = classify_with_budget(hard, &stop);
  EXPECT_EQ(j.verdict, PolicyVerdict::ask(policy_detail::kReasonStopped));
  EXPECT_LE(j.work, policy_detail::kReadCost * hard.size() + 1);  // the first count (the text read) sees the stop
  // A stopped judgement is never Allow, also for a harmless text.
  EXPECT_EQ(classify_command("ls", 0, &stop), PolicyVerdict::ask(policy_detail::kReasonStopped));
  stop = false;
  EXPECT_EQ(classify_command("ls", 0, &stop).kind, Decision::Allow);
}

}  // namespace
}  // namespace velmo
