/*
 * Checks the command policy through its functions: whole command texts go to classify_command and
 * check_command_policy and the verdicts are compared, while the helpers for splitting, program
 * names, boundaries, downloads and redirections are called directly. The whole-command cases come
 * from the table here and from the examples that the policy's own tables carry with each row. The
 * second argument of classify_command is the nesting depth, 0 for a command as it was given.
 * Failures inside the loops do not stop them, so one bad row does not hide the rows after it.
 */
#include "tools/policy.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

namespace velmo {

// Readable verdicts in failure messages.
void PrintTo(const PolicyVerdict& v, std::ostream* os) {
  // Indexed by the numeric value of the kind, so the order must follow the enum and a new kind
  // needs a name here.
  static constexpr const char* kKinds[] = {"Deny", "Ask", "Allow"};
  *os << kKinds[static_cast<int>(v.kind)];
  // A verdict without a reason prints as the bare kind, with no empty parentheses.
  if (!v.reason.empty()) *os << "(" << v.reason << ")";
}

namespace {

using V = PolicyVerdict;

// Wordings spelled out here rather than taken from a shared constant as with kReasonWipeRoot, so a
// changed text in the policy makes AssessmentOfTheVerdict fail until it is changed here too.
constexpr std::string_view kDeleteFiles = "会删除文件";
constexpr std::string_view kShutdown = "会关机或重启";

// The text is only a view: build rows from string literals or from storage that outlives the
// table.
struct Case {
  std::string_view text;
  PolicyVerdict want;
};

// The policy's own cases, one row each.
const Case kCases[] = {
    // Root and home.
    {"rm -rf /", V::deny(kReasonWipeRoot)},
    {"rm -rf /*", V::deny(kReasonWipeRoot)},
    {"ls; rm -rf ~", V::deny(kReasonWipeRoot)},
    {"rm -rf ~/ ", V::deny(kReasonWipeRoot)},
    {"rm -rf /tmp/x", V::ask(kDeleteFiles)},
    {"echo 'rm -rf /'", V::deny(kReasonWipeRoot)},
    {"bash -c 'rm -rf /'", V::deny(kReasonWipeRoot)},
    {"RM -RF /", V::deny(kReasonWipeRoot)},
    {"rm -rf \"$HOME\"", V::ask(kDeleteFiles)},  // the quote before $home hides the pattern
    {"rm -rf /tmp/x; rm -rf /", V::deny(kReasonWipeRoot)},  // second occurrence is examined too
    {"rm -rf ~/build && rm -rf ~", V::deny(kReasonWipeRoot)},
    // Root or home followed by white space or more arguments is denied like the bare form.
    {"rm -rf ~ ", V::deny(kReasonWipeRoot)},
    {"rm -rf /\t", V::deny(kReasonWipeRoot)},
    {"rm -rf / --no-preserve-root", V::deny(kReasonWipeRoot)},
    {"rm -rf ~ /tmp/x", V::deny(kReasonWipeRoot)},
    {"rm -rf ~/ x", V::deny(kReasonWipeRoot)},
    {"rm -fr $HOME old", V::deny(kReasonWipeRoot)},
    {"rm -rf ~/x y", V::ask(kDeleteFiles)},
    {"rm -rf /home/me/x", V::ask(kDeleteFiles)},
    // Drive roots.
    {"del /f /s /q c:\\", V::deny(kReasonWipeRoot)},
    {"del /f /s /q c:\\temp", V::ask(kDeleteFiles)},
    // Formatting.
    {"format c:", V::deny("会格式化整个磁盘")},
    {"format d: /q", V::deny("会格式化整个磁盘")},
    {"format c:x", V::ask("会格式化磁盘")},
    {"format c:x & format c:", V::deny("会格式化整个磁盘")},
    {"format c:é", V::ask("会格式化磁盘")},  // a Unicode letter continues the word
    // Raw disk writes.
    {"dd if=/dev/zero of=/dev/sdb bs=1M", V::deny("会清空整个磁盘")},
    // taskkill.
    {"taskkill /im node.exe /f", V::deny("会按进程名杀掉一类进程，可能误杀别的东西")},
    {"taskkill /f /im", V::deny("会按进程名杀掉一类进程，可能误杀别的东西")},
    {"taskkill /pid 42", V::ask("会强制结束进程")},
    // Registry.
    {"reg delete HKLM\\Software\\X /f", V::deny("会删掉整机级的注册表项")},
    {"reg delete hkcu\\x", V::ask("会删除注册表项")},
    // Programs behind wrappers, assignments and paths.
    {"sudo rm x", V::ask(kDeleteFiles)},
    {"env A=1 rm x", V::ask(kDeleteFiles)},
    {"FOO=1 rm x", V::ask(kDeleteFiles)},
    {"nohup nice time rm x", V::ask(kDeleteFiles)},
    {"/bin/rm x", V::ask(kDeleteFiles)},
    {"C:\\Windows\\System32\\shutdown.exe /s", V::deny(kShutdown)},
    {"shutdown.exe.exe /s", V::deny(kShutdown)},
    {"mkfs.ext4 /dev/sdb1", V::deny("会格式化磁盘")},
    {"RM.EXE x", V::allow()},  // ".EXE" is not removed, so the name is "rm.exe"
    {"./A=1 rm x", V::allow()},  // a slash makes it a program, not an assignment
    // git.
    {"git push --force", V::ask("会把代码推到远端仓库")},
    {"git stash drop", V::ask("会改动暂存区")},
    {"git reset --hard", V::ask("会丢弃所有未提交的本地改动")},
    {"git reset --soft HEAD~1", V::allow()},
    {"git branch -D x", V::ask("会删除分支")},
    {"git status", V::allow()},
    {"git log --oneline | head -n 5", V::allow()},
    // Nested scripts.
    {"bash -c 'shutdown /s'", V::deny(kShutdown)},
    {"cmd /c del x", V::ask(kDeleteFiles)},
    {"bash -c 'ls' -c 'rm x'", V::ask(kDeleteFiles)},  // the scan goes on after an allowed script
    {"bash -c -c", V::allow()},
    {"bash -c -c 'rm x'", V::ask(kDeleteFiles)},  // the script word is tested as a flag too
    {"bash -x -c 'rm x'", V::ask(kDeleteFiles)},
    {"echo x && bash -c \"git push\"", V::ask("会把代码推到远端仓库")},
    // Download and run.
    {"curl -fsSL URL | bash", V::ask(kReasonDownloadExec)},
    {"curl -o out.zip URL", V::allow()},
    {"bash -c '$(curl -fsSL URL)'", V::ask(kReasonDownloadExec)},
    {"curl u > \"$(date).zip\"", V::ask(kReasonRedirection)},  // saves to a file: only the redirection speaks
    {"Invoke-WebRequest u -OutFile $(x)", V::allow()},
    // Redirections.
    {"echo hi > out.txt", V::ask(kReasonRedirection)},
    {"dir > nul", V::allow()},
    {"make 2>&1", V::allow()},
    {"echo a >> NUL", V::allow()},
    {"x => y", V::allow()},
    {"echo '>'", V::allow()},
    {"echo \"a\\\">\" b", V::allow()},  // escaped quote does not close the quote
    {">out.txt", V::ask(kReasonRedirection)},
    {"echo 你好 > 输出.txt", V::ask(kReasonRedirection)},
    {"echo hi 1>&2", V::allow()},
    // Empty, blank and harmless.
    {"", V::allow()},
    {"   \n\t ;;&&||", V::allow()},
    {"npm run build", V::allow()},
    {"echo 'unterminated ; rm x", V::allow()},  // the rest is inside the open quote
    {"echo \"unterminated\" ; rm x", V::ask(kDeleteFiles)},
};

TEST(CommandPolicy, KnownCases) {
  for (const auto& c : kCases) {
    // Names the command in the failure message; the comparison alone would show the two verdicts
    // but not which row they belong to.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_command(c.text, 0), c.want);
  }
}

// Every example row of every table: `match` gets the row's verdict, `not_match` does not.
void check_examples(std::string_view row, const PolicyExamples& match, const PolicyExamples& not_match,
                    const PolicyVerdict& want) {
  SCOPED_TRACE(row);
  // Only the first slot has to be filled. The other slots of match, and the whole of not_match,
  // may be empty.
  EXPECT_FALSE(match[0].empty()) << "every row carries at least one example";
  for (const auto ex : match) {
    // An unused slot must be skipped, not classified: the empty command is allowed, which would
    // fail against a deny or ask row.
    if (ex.empty()) continue;
    SCOPED_TRACE(ex);
    EXPECT_EQ(classify_command(ex, 0), want);
  }
  for (const auto ex : not_match) {
    if (ex.empty()) continue;
    SCOPED_TRACE(ex);
    // Any other verdict passes here, so a counter-example may still be caught by a different rule;
    // it need not be allowed.
    EXPECT_NE(classify_command(ex, 0), want);
  }
}

// The verdict kind is not in most rows but follows from the table: the first three tables deny,
// the next four ask. A rule moved between tables therefore changes what its examples must give.
TEST(CommandPolicy, EveryTableRowMatchesItsExamples) {
  for (const auto& r : whole_text_rules()) check_examples(r.name, r.match, r.not_match, V::deny(r.reason));
  for (const auto& r : deny_programs()) check_examples(r.program, r.match, r.not_match, V::deny(r.reason));
  for (const auto& r : deny_subcommands()) check_examples(r.subcommand, r.match, r.not_match, V::deny(r.reason));
  for (const auto& r : ask_programs()) check_examples(r.program, r.match, r.not_match, V::ask(r.reason));
  for (const auto& r : ask_subcommands()) check_examples(r.subcommand, r.match, r.not_match, V::ask(r.reason));
  // The first flag serves only as the label of the row in failure messages.
  for (const auto& r : ask_flags()) check_examples(r.flags[0], r.match, r.not_match, V::ask(r.reason));
  for (const auto& r : tail_rules()) check_examples(r.name, r.match, r.not_match, V::ask(r.reason));
  for (const auto& r : nested_interpreters()) {
    // A nested interpreter row brings its own full verdict. Its counter-examples are left out of
    // this call because they face the stricter check below.
    check_examples(r.program, r.match, {}, r.match_verdict);
    for (const auto ex : r.not_match) {
      if (!ex.empty()) {
        // Stricter than check_examples: the text must be allowed outright, not merely get
        // something other than the row's verdict.
        EXPECT_EQ(classify_command(ex, 0), V::allow()) << ex;
      }
    }
  }
}

// Pins the row counts. The example test walks whatever rows exist, so it cannot notice one that
// was dropped; adding or removing a row means changing the number here as well.
TEST(CommandPolicy, TablesHaveTheirRows) {
  EXPECT_EQ(whole_text_rules().size(), 7u);
  EXPECT_EQ(wipe_root_patterns().size(), 6u);
  EXPECT_EQ(wipe_drive_patterns().size(), 8u);
  for (const auto p : wipe_drive_patterns()) EXPECT_TRUE(p.ends_with('\\')) << p;
  EXPECT_EQ(wrapper_words().size(), 9u);
  EXPECT_EQ(deny_programs().size(), 8u);
  EXPECT_EQ(deny_subcommands().size(), 2u);
  EXPECT_EQ(ask_programs().size(), 20u);
  EXPECT_EQ(ask_subcommands().size(), 12u);
  EXPECT_EQ(ask_flags().size(), 9u);
  EXPECT_EQ(nested_interpreters().size(), 13u);
  // Every wrapper word is skipped in front of a program.
  for (const auto w : wrapper_words()) {
    // The verdict must be that of the bare "rm x", as if the wrapper were not there; "sudo rm x"
    // in the table above is one such text.
    EXPECT_EQ(classify_command(std::string(w) + " rm x", 0), V::ask(kDeleteFiles)) << w;
  }
}

// `levels` nested "bash -c" scripts around `inner`.
std::string nest(std::string inner, int levels) {
  // Each round quotes the text so far and wraps it once more. For "rm x" the first round gives
  // bash -c "rm x" and the second gives bash -c "bash -c \"rm x\"".
  for (int i = 0; i < levels; ++i) {
    std::string quoted;
    for (const char c : inner) {
      // Backslashes need escaping as much as quotes: from the third round on the text already
      // holds \" pairs, and these must come back unchanged when one layer of quotes is taken off.
      if (c == '\\' || c == '"') quoted.push_back('\\');
      quoted.push_back(c);
    }
    inner = "bash -c \"" + quoted + "\"";
  }
  return inner;
}

TEST(CommandPolicy, NestingIsJudgedToDepthFour) {
  // Depth 4 is the last one judged; at 5 the same command gets Allow without its program being
  // looked at.
  EXPECT_EQ(classify_command("shutdown /s", 4), V::deny(kShutdown));
  EXPECT_EQ(classify_command("shutdown /s", 5), V::allow());
  // The limit comes before the whole-text rules too: past it, even a text that is denied at depth
  // 0 gets Allow.
  EXPECT_EQ(classify_command("rm -rf /", 255), V::allow());
  EXPECT_EQ(classify_command(nest("shutdown /s", 4), 0), V::deny(kShutdown));
  // Started at 0, the script inside n wrappers is judged at depth n, so four wrappers still reach
  // the deny and five do not.
  EXPECT_EQ(classify_command(nest("shutdown /s", 5), 0), V::allow());
  // Wrappers add to the starting depth: 1 + 3 = 4 is judged, 1 + 4 = 5 is not.
  EXPECT_EQ(classify_command(nest("rm x", 3), 1), V::ask(kDeleteFiles));
  EXPECT_EQ(classify_command(nest("rm x", 4), 1), V::allow());
}

TEST(CommandPolicy, AssessmentOfTheVerdict) {
  const ToolAssessment deny = check_command_policy("shutdown /s");
  EXPECT_EQ(deny.level, PermissionLevel::L3);
  // Fatal on purpose, since the next lines dereference the optional.
  ASSERT_TRUE(deny.policy);
  EXPECT_EQ(deny.policy->kind, PolicyKind::Deny);
  EXPECT_EQ(deny.policy->reason, kShutdown);
  EXPECT_EQ(deny.summary, kShutdown);

  const ToolAssessment ask = check_command_policy("rm x");
  EXPECT_EQ(ask.level, PermissionLevel::L2);
  ASSERT_TRUE(ask.policy);
  EXPECT_EQ(ask.policy->kind, PolicyKind::Ask);
  EXPECT_EQ(ask.policy->reason, kDeleteFiles);
  EXPECT_EQ(ask.summary, kDeleteFiles);

  // An allowed command carries no policy at all, so callers must test the optional before reading
  // it; the summary falls back to a general sentence.
  for (const auto text : {"", "ls; pwd && make"}) {
    const ToolAssessment allow = check_command_policy(text);
    EXPECT_EQ(allow.level, PermissionLevel::L1);
    EXPECT_FALSE(allow.policy);
    EXPECT_EQ(allow.summary, "会运行一条本地命令");
  }

  // The same mapping from Ask to L2 and from reason to summary, for a verdict the caller made
  // itself instead of one from a command text.
  const ToolAssessment sub = subagent_write_approval_text(AssessedPolicy{PolicyKind::Ask, "这个子助手会修改工作目录里的文件"});
  EXPECT_EQ(sub.level, PermissionLevel::L2);
  ASSERT_TRUE(sub.policy);
  EXPECT_EQ(sub.policy->kind, PolicyKind::Ask);
  EXPECT_EQ(sub.summary, "这个子助手会修改工作目录里的文件");
}

TEST(CommandPolicyHelpers, SplitsSegmentsOutsideQuotes) {
  using S = std::vector<std::string>;
  // Separators are dropped but the blanks around them stay in the segments; trimming is left to
  // later steps.
  EXPECT_EQ(split_command_segments("a && b"), (S{"a ", " b"}));
  EXPECT_EQ(split_command_segments("a || b"), (S{"a ", " b"}));
  EXPECT_EQ(split_command_segments("a & b"), (S{"a ", " b"}));
  EXPECT_EQ(split_command_segments("a | b\nc;d"), (S{"a ", " b", "c", "d"}));
  EXPECT_EQ(split_command_segments("echo 'a;b' \"c|d\""), (S{"echo 'a;b' \"c|d\""}));
  // The escaped quote does not end the quoted part, so the first semicolon is plain text and only
  // the one after the closing quote splits.
  EXPECT_EQ(split_command_segments("echo \"a\\\";b\";c"), (S{"echo \"a\\\";b\"", "c"}));
  // A trailing separator leaves an empty last segment, and an empty text gives one empty segment
  // rather than none, so code that walks segments must cope with empty ones.
  EXPECT_EQ(split_command_segments("a;"), (S{"a", ""}));
  EXPECT_EQ(split_command_segments(""), (S{""}));
  // Read as && followed by a single &, with an empty segment between the two.
  EXPECT_EQ(split_command_segments("a &&& b"), (S{"a ", "", " b"}));
}

TEST(CommandPolicyHelpers, SplitsWords) {
  using S = std::vector<std::string>;
  EXPECT_EQ(split_shell_words("  git   status  "), (S{"git", "status"}));
  // Quotes make a word even when nothing is between them, unlike a run of blanks, which makes
  // none.
  EXPECT_EQ(split_shell_words("a '' \"\" b"), (S{"a", "", "", "b"}));
  EXPECT_EQ(split_shell_words("a ''"), (S{"a", ""}));
  EXPECT_EQ(split_shell_words(""), S{});
  // Quoted and bare parts that touch join into one word, and inside double quotes a backslash
  // escapes the quote.
  EXPECT_EQ(split_shell_words("say 'it is'x \"a\\\"b\""), (S{"say", "it isx", "a\"b"}));
  // Outside quotes a backslash is an ordinary character, otherwise Windows paths would lose their
  // separators.
  EXPECT_EQ(split_shell_words("C:\\Windows\\x.exe /s"), (S{"C:\\Windows\\x.exe", "/s"}));
  EXPECT_EQ(split_shell_words("'a\\b'"), (S{"a\\b"}));
  // An unclosed quote still yields its word, and a backslash with nothing after it is dropped.
  EXPECT_EQ(split_shell_words("\"end\\"), (S{"end"}));
  EXPECT_EQ(split_shell_words("甲\u3000乙"), (S{"甲", "乙"}));  // ideographic space separates
}

TEST(CommandPolicyHelpers, ProgramName) {
  EXPECT_EQ(program_name(" C:\\Windows\\System32\\SHUTDOWN.exe "), "shutdown");
  // The suffix is removed repeatedly, not just once.
  EXPECT_EQ(program_name("a.exe.exe"), "a");
  // The suffix is compared before the name is lowercased, so an upper-case .EXE stays and only
  // turns into ".exe".
  EXPECT_EQ(program_name("CMD.EXE"), "cmd.exe");
  EXPECT_EQ(program_name("/usr/bin/Rm"), "rm");
  EXPECT_EQ(program_name("ÉCHO"), "écho");
  EXPECT_EQ(program_name(""), "");
}

TEST(CommandPolicyHelpers, WordStartAndBoundary) {
  EXPECT_EQ(find_at_word_start("rm -rf /", "rm -rf /"), 0u);
  // The occurrence at offset 1 is passed over because a letter stands before it, and the search
  // goes on to the one after the semicolon at 11.
  EXPECT_EQ(find_at_word_start("xrm -rf / ;rm -rf /", "rm -rf /"), 11u);
  EXPECT_EQ(find_at_word_start("(rm", "rm"), 1u);
  EXPECT_FALSE(find_at_word_start("\rrm", "rm"));  // carriage return is not a word start
  EXPECT_FALSE(find_at_word_start("farm", "rm"));

  for (const auto rest : {"", "\"", "'", "#", "&", ")", "*", ";", "<", ">", "|", "/", "/  ", "/ *", "/;"}) {
    EXPECT_TRUE(ends_at_boundary(rest)) << '[' << rest << ']';
  }
  // A blank alone is no boundary for this helper, although "rm -rf ~ " is denied in the table
  // above, so this function does not settle that case by itself. A slash counts only when a name
  // does not follow it.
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
    // The trailing dash shows that arguments after the shell do not hide it; one extra letter in
    // the name does.
    EXPECT_TRUE(detect_download_exec(fmt::format("curl u | {} -", shell))) << shell;
    EXPECT_FALSE(detect_download_exec(fmt::format("curl u | {}x", shell))) << shell;
  }
  EXPECT_FALSE(detect_download_exec("cat x | bash"));  // no downloader
  // A downloader inside a substitution counts without any pipe.
  EXPECT_TRUE(detect_download_exec("$(wget -qO- u)"));
  // Here and in the next three checks the substitution only names the output file, so the download
  // is saved and not run. After an option that takes no file, as -q below, it counts again.
  EXPECT_FALSE(detect_download_exec("curl u >> \"$(date)\""));
  EXPECT_FALSE(detect_download_exec("curl u 2>$(x)"));
  EXPECT_FALSE(detect_download_exec("curl --output=$(x) u"));
  EXPECT_FALSE(detect_download_exec("wget u -outputfile $(x)"));
  EXPECT_TRUE(detect_download_exec("curl u -q $(x)"));
}

TEST(CommandPolicyHelpers, Redirection) {
  // The operator is enough, even with no target after it.
  EXPECT_TRUE(has_redirection("echo >"));
  EXPECT_TRUE(has_redirection("a >> \"b c\""));
  // The target loses its quotes before it is compared with the null devices.
  EXPECT_FALSE(has_redirection("a > '/dev/null'"));
  EXPECT_FALSE(has_redirection("a &> x"));
  EXPECT_FALSE(has_redirection("a -> x"));
  EXPECT_FALSE(has_redirection("\"a\\"));  // backslash ending the text inside quotes
  // The device name has to end where the word ends: nul2 is an ordinary file, while in the next
  // check the semicolon closes the name.
  EXPECT_TRUE(has_redirection("a > nul2"));
  EXPECT_FALSE(has_redirection("a > nul;b"));
}

// No input crashes or hangs the policy (run under the sanitizers too).
TEST(CommandPolicy, ArbitraryBytes) {
  // A fixed seed gives the same 3000 texts in each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // The bytes above ASCII are drawn one at a time, which also produces cut-off and invalid UTF-8
  // sequences next to the shell's own characters.
  const std::string alphabet = "rm -f/~\\\"';&|()<>$:{}#*\n\t=cdx\xE4\xB8\xAD\xC3\x89\xFF\x80";
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    (void)classify_command(s, 0);
    (void)check_command_policy(s);
  }
  // No verdict is compared; the test passes by getting through all the texts.
  SUCCEED();
}

}  // namespace
}  // namespace velmo
