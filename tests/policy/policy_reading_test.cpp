// The policy reads a command as bash does, and what it cannot read exactly is asked with the rest of
// the text still judged.
#include <gtest/gtest.h>

#include "policy/policy.h"
#include "policy/policy_internal.h"

namespace velmo::policy_reading {
namespace {

using policy_detail::severity;

struct Case {
  std::string_view text;
  Decision want;  // at least this strict
};

TEST(CommandPolicyReading, ReadsAsBashReads) {
  const Case cases[] = {
      // Quotes and backquotes inside ${…} end the expansion where bash ends it.
      {"echo ${x:-\"}\"}; shutdown now", Decision::Deny},
      {"echo ${x:-'}'}; shutdown now", Decision::Deny},
      {"echo \"${x:-'}'}\"; shutdown now", Decision::Deny},
      {"echo ${x:-`echo }`}; shutdown now", Decision::Deny},
      // $'…' ends at a NUL.
      {"r$'\\0'm -rf ~", Decision::Deny},
      {"r$'\\x00'm -rf ~", Decision::Deny},
      {"r$'\\c@'m -rf ~", Decision::Deny},
      {"shut$'\\u0000x'down now", Decision::Deny},
      // A backslash-quote in a double-quoted array element does not close the quote.
      {"a=(\"x\\\" ) ; rm x ; #\" y)", Decision::Allow},
      {"a=(\"x\\\"\" ) ; rm x ; #\" y)", Decision::Ask},
      // The ")" of a case pattern inside $(…) does not end the substitution.
      {"echo $(case x in x) echo hi;; esac); shutdown now", Decision::Deny},
      {"echo $(case x in x) shutdown now;; esac)", Decision::Deny},
      // A here-document delimiter is the whole word.
      {"cat <<EOF\nx\nEOF\xc2\xa0y\nshutdown now\nEOF\nls", Decision::Allow},
      {"cat <<EOF\nx\nEOF\nshutdown now", Decision::Deny},
      // Arithmetic runs the commands substituted into it.
      {"echo $(( $(shutdown now) + 1 ))", Decision::Deny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_command(c.text, 0).kind, c.want) << c.text;
  }
}

// Only space, tab and line feed end a word: what looks like a separate word or a comment after a
// carriage return, form feed or no-break space is part of the word bash runs.
TEST(CommandPolicyReading, OtherWhiteSpaceIsPartOfTheWord) {
  EXPECT_EQ(classify_command("rm\r -rf ~", 0).kind, Decision::Deny);  // the whole-text rules still see it
  EXPECT_EQ(classify_command("echo a\r#b", 0).kind, Decision::Allow);
  EXPECT_EQ(classify_command("ls\xc2\xa0#x; shutdown now", 0).kind, Decision::Deny);
}

// An unclosed quote or substitution hides nothing: the command is asked, and a refused command in
// what it swallowed is refused.
TEST(CommandPolicyReading, WhatCannotBeReadExactlyIsAskedAndTheRestJudged) {
  const Case cases[] = {
      {"echo \"unclosed; shutdown now", Decision::Deny},
      {"echo 'unclosed; rm -rf ~", Decision::Deny},
      {"echo $(ls; shutdown now", Decision::Deny},
      {"echo ${x; shutdown now", Decision::Deny},
      {"echo `ls; shutdown now", Decision::Deny},
      {"echo $'unclosed; shutdown now", Decision::Deny},
      {"cat <<EOF\nbody\nshutdown now", Decision::Deny},
      {"cat <<EOF\nbody\nEOF\r\nshutdown now", Decision::Deny},
      {"echo \"unclosed", Decision::Ask},
      {"a=(one two", Decision::Ask},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_command(c.text, 0).kind, c.want) << c.text;
  }
  EXPECT_EQ(classify_command("echo \"unclosed", 0).reason, policy_detail::kReasonInexact);
  // The same text closed is read exactly.
  EXPECT_EQ(classify_command("echo \"closed\"", 0).kind, Decision::Allow);
  EXPECT_EQ(classify_command("cat <<EOF\nbody\nEOF\nls", 0).kind, Decision::Allow);
}

// A long text with an unclosed quote near its start still has its tail judged.
TEST(CommandPolicyReading, LongTextAfterAnOpenQuote) {
  std::string text = "echo \"";
  for (int i = 0; i < 2000; ++i) text += "ls -l x" + std::to_string(i) + "; ";
  text += "shutdown now";
  EXPECT_EQ(classify_command(text, 0).kind, Decision::Deny);
}

}  // namespace
}  // namespace velmo::policy_reading
