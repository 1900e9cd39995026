/*
 * Checks how the program picks what to run from its arguments. route_main gets a table of
 * recording entries, and each row compares the entry reached, the arguments passed on and the code
 * returned. collect_args is then tested on raw argv.
 */
#include <gtest/gtest.h>

#include "core/modes.h"

namespace velmo {
namespace {

struct Call {
  std::string entry;
  std::vector<std::string> args;
};

// The entries hold a reference to call, so it must outlive the table. Distinct codes show that the
// chosen entry's result is returned.
ModeTable recording_table(Call& call) {
  auto rec = [&call](const char* name, int code) {
    return [&call, name, code](const std::vector<std::string>& a) {
      call = {name, a};
      return code;
    };
  };
  return {rec("apply", 11), rec("eval", 12), rec("rollback", 13), [&call] {
            call = {"app", {}};
            return 0;
          }};
}

TEST(ModeRouting, OnlyTheExactFirstArgumentSelectsAMode) {
  struct Row {
    std::vector<std::string> args;
    std::string entry;
    std::vector<std::string> passed;
    int code;
  } rows[] = {
      {{}, "app", {}, 0},
      {{"--rollback"}, "rollback", {}, 13},
      {{"--apply-update", "--state", "s.json"}, "apply", {"--state", "s.json"}, 11},
      {{"--eval-run", "box", "log", "hi"}, "eval", {"box", "log", "hi"}, 12},
      {{"--Rollback"}, "app", {}, 0},
      {{"--apply-update=x"}, "app", {}, 0},
      {{" --eval-run"}, "app", {}, 0},
      {{"--rollbackx"}, "app", {}, 0},
      {{"C:/file.txt", "--apply-update"}, "app", {}, 0},
  };
  for (const auto& r : rows) {
    // Fresh for each row, so an earlier record cannot satisfy a later one.
    Call call;
    const int code = route_main(r.args, recording_table(call));
    EXPECT_EQ(call.entry, r.entry) << (r.args.empty() ? "<none>" : r.args[0]);
    EXPECT_EQ(call.args, r.passed);
    EXPECT_EQ(code, r.code);
  }
}

TEST(ModeRouting, ArgumentsAfterAModeMustBeUtf8) {
  std::vector<std::string> out;
  std::string bad = "\xff\xfe";
  char a0[] = "velmo", a1[] = "--eval-run", a2[] = "ok";
  char* argv1[] = {a0, a1, a2, bad.data()};
  EXPECT_FALSE(collect_args(4, argv1, out));
  char a3[] = "other";
  char* argv2[] = {a0, a3, bad.data()};
  ASSERT_TRUE(collect_args(3, argv2, out));
  // Without a mode, bad bytes are replaced one by one instead of refused.
  EXPECT_EQ(out[1], "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmo
