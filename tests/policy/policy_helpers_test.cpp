/*
 * Pins the small text functions under the command policy one by one: splitting into segments and
 * words, naming the program, finding word edges, and detecting downloads that are executed and
 * output sent to files. Each test calls one function directly with short texts and shares no state
 * with the others. Many expectations come in pairs that differ by a character or a word, which
 * marks where a rule ends.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "policy/policy.h"

namespace velmo {
namespace {

TEST(CommandPolicyHelpers, SplitsSegmentsOutsideQuotes) {
  using S = std::vector<std::string>;
  EXPECT_EQ(split_command_segments("a && b"), (S{"a ", " b"}));
  EXPECT_EQ(split_command_segments("a || b"), (S{"a ", " b"}));
  EXPECT_EQ(split_command_segments("a & b"), (S{"a ", " b"}));
  EXPECT_EQ(split_command_segments("a | b\nc;d"), (S{"a ", " b", "c", "d"}));
  EXPECT_EQ(split_command_segments("echo 'a;b' \"c|d\""), (S{"echo 'a;b' \"c|d\""}));
  // The escaped quote does not close the string, so the first semicolon is text and only the
  // second one splits.
  EXPECT_EQ(split_command_segments("echo \"a\\\";b\";c"), (S{"echo \"a\\\";b\"", "c"}));
  // A separator at the end leaves an empty last segment, and empty text is one empty segment, not
  // none.
  EXPECT_EQ(split_command_segments("a;"), (S{"a", ""}));
  EXPECT_EQ(split_command_segments(""), (S{""}));
  // Read as && followed by &, with an empty segment between them.
  EXPECT_EQ(split_command_segments("a &&& b"), (S{"a ", "", " b"}));
}

TEST(CommandPolicyHelpers, SplitsWords) {
  using S = std::vector<std::string>;
  EXPECT_EQ(split_shell_words("  git   status  "), (S{"git", "status"}));
  // Quotes make a word even when nothing is in them; empty text below gives no word at all.
  EXPECT_EQ(split_shell_words("a '' \"\" b"), (S{"a", "", "", "b"}));
  EXPECT_EQ(split_shell_words("a ''"), (S{"a", ""}));
  EXPECT_EQ(split_shell_words(""), S{});
  EXPECT_EQ(split_shell_words("say 'it is'x \"a\\\"b\""), (S{"say", "it isx", "a\"b"}));
  // Outside quotes a backslash stays, so Windows paths survive.
  EXPECT_EQ(split_shell_words("C:\\Windows\\x.exe /s"), (S{"C:\\Windows\\x.exe", "/s"}));
  EXPECT_EQ(split_shell_words("'a\\b'"), (S{"a\\b"}));
  // In an unclosed double quote, a backslash with nothing after it is dropped.
  EXPECT_EQ(split_shell_words("\"end\\"), (S{"end"}));
  EXPECT_EQ(split_shell_words("甲\u3000乙"), (S{"甲", "乙"}));  // ideographic space separates
}

TEST(CommandPolicyHelpers, ProgramName) {
  EXPECT_EQ(program_name(" C:\\Windows\\System32\\SHUTDOWN.exe "), "shutdown");
  // The ending is removed repeatedly, but only in lower case: CMD.EXE below keeps it and is then
  // lowered.
  EXPECT_EQ(program_name("a.exe.exe"), "a");
  EXPECT_EQ(program_name("CMD.EXE"), "cmd.exe");
  EXPECT_EQ(program_name("/usr/bin/Rm"), "rm");
  EXPECT_EQ(program_name("ÉCHO"), "écho");
  EXPECT_EQ(program_name(""), "");
}

TEST(CommandPolicyHelpers, WordStartAndBoundary) {
  EXPECT_EQ(find_at_word_start("rm -rf /", "rm -rf /"), 0u);
  // The match at 1 follows a letter and is passed over; the one at 11 follows a semicolon.
  EXPECT_EQ(find_at_word_start("xrm -rf / ;rm -rf /", "rm -rf /"), 11u);
  EXPECT_EQ(find_at_word_start("(rm", "rm"), 1u);
  EXPECT_FALSE(find_at_word_start("\rrm", "rm"));  // carriage return is not a word start
  EXPECT_FALSE(find_at_word_start("farm", "rm"));

  // After a slash, blanks may follow if then the text ends or a star comes; "/ x" below is no
  // boundary.
  for (const auto rest : {"", "\"", "'", "#", "&", ")", "*", ";", "<", ">", "|", "/", "/  ", "/ *", "/;"}) {
    EXPECT_TRUE(ends_at_boundary(rest)) << '[' << rest << ']';
  }
  for (const auto rest : {" ", "tmp", "/tmp", "/ x", "/)", "-"}) {
    EXPECT_FALSE(ends_at_boundary(rest)) << '[' << rest << ']';
  }
}

TEST(CommandPolicyHelpers, DownloadExec) {
  EXPECT_TRUE(detect_download_exec("CURL -s u |   BASH"));
  EXPECT_TRUE(detect_download_exec("iwr u | iex"));
  EXPECT_FALSE(detect_download_exec("curl u | bashful"));
  // The word after the pipe is one of the shells exactly, not a name that begins with one.
  for (const char* shell : {"sh", "bash", "zsh", "fish", "pwsh", "powershell", "iex"}) {
    EXPECT_TRUE(detect_download_exec(fmt::format("curl u | {} -", shell))) << shell;
    EXPECT_FALSE(detect_download_exec(fmt::format("curl u | {}x", shell))) << shell;
  }
  EXPECT_FALSE(detect_download_exec("cat x | bash"));  // no downloader
  EXPECT_TRUE(detect_download_exec("$(wget -qO- u)"));
  // Here and in the next three the substitution only names the output file; after -q, which takes
  // no file, it counts as executed.
  EXPECT_FALSE(detect_download_exec("curl u >> \"$(date)\""));
  EXPECT_FALSE(detect_download_exec("curl u 2>$(x)"));
  EXPECT_FALSE(detect_download_exec("curl --output=$(x) u"));
  EXPECT_FALSE(detect_download_exec("wget u -outputfile $(x)"));
  EXPECT_TRUE(detect_download_exec("curl u -q $(x)"));
}

TEST(CommandPolicyHelpers, Redirection) {
  EXPECT_TRUE(has_redirection("echo >"));
  EXPECT_TRUE(has_redirection("a >> \"b c\""));
  // Quotes around the null device make no difference, while nul2 below is an ordinary file.
  EXPECT_FALSE(has_redirection("a > '/dev/null'"));
  EXPECT_TRUE(has_redirection("a &> x"));
  EXPECT_TRUE(has_redirection("a >| x"));
  EXPECT_FALSE(has_redirection("a &> /dev/null"));
  EXPECT_FALSE(has_redirection("a >| nul"));
  EXPECT_FALSE(has_redirection("a -> x"));
  EXPECT_FALSE(has_redirection("\"a\\"));  // backslash ending the text inside quotes
  EXPECT_TRUE(has_redirection("a > nul2"));
  EXPECT_FALSE(has_redirection("a > nul;b"));
  // After >& a name is a file, but a digit or a dash copies or closes a descriptor.
  EXPECT_TRUE(has_redirection("echo x >&out.txt"));
  EXPECT_TRUE(has_redirection("echo x >& out.txt"));
  EXPECT_FALSE(has_redirection("echo x >&2; y"));
  EXPECT_FALSE(has_redirection("exec 3>&-"));
  EXPECT_FALSE(has_redirection("echo x >&/dev/null"));
}

}  // namespace
}  // namespace velmo
