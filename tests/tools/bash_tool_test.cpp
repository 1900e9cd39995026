// The bash tool end to end through the real shell: input checks, the policy and the guards before
// anything starts, the output format with the exit code, time-outs and the stop button ending the
// command with everything it started.
#include "tools/bash_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "support/test_env.h"
#include "tools/bash_command_guards.h"
#include "tools/console_output.h"
#include "tools/executor.h"
#include "policy/policy.h"
#include "core/text.h"
#include "text_literals.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own folder, named after the process and the test, and a new context working
// in it. What is kept per process, such as the repeat count, is not reset.
class BashTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("velmo-bash-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ctx_ = ToolContext::make(dir_, "s1");
  }
  void TearDown() override { fs::remove_all(dir_); }

  ToolOutcome run(const std::string& command, BashToolLimits limits = {}) {
    return run_bash_tool(ctx_, Json{{"command", command}}, limits);
  }

  // Waits up to about two seconds for a pid file that a command writes while it runs. An empty
  // file fails to parse and is tried again; 0 means that no pid came.
  pid_t read_pid(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(dir_ / name);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  fs::path dir_;
  ToolContext ctx_;
};

// Gone, or only a zombie waiting for whoever adopted it.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may itself hold spaces or a ')', so the last one is the
    // anchor. In "123 (sh) Z 1" it is at index 7 and the state letter at 9.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

using test::repeat;

TEST_F(BashTool, ResultTable) {
  struct Row {
    std::string command;
    std::string text;
    bool is_error;
  };
  const std::string hint = *python_missing_module_hint("", "No module named 'cv2'");
  // Output keeps its own last line break and gets another before the exit line, so echo leaves an
  // empty line there and printf without \n does not. The error flag follows the exit code: text on
  // standard error with code 0 is no error.
  const Row rows[] = {
      {"echo hello", "hello\n\n[退出码 0]", false},
      {"   echo lead", "lead\n\n[退出码 0]", false},  // runs with its leading spaces
      {"true", "（没有输出）\n[退出码 0]", false},
      {"printf '  \\n'", "（没有输出）\n[退出码 0]", false},  // white space only counts as nothing
      {"echo oops >&2", "[stderr]\noops\n\n[退出码 0]", false},
      {"echo out; echo err >&2; exit 3", "out\n\n[stderr]\nerr\n\n[退出码 3]", true},
      {"exit 1", "（没有输出）\n[退出码 1]", true},
      {"kill -SEGV $$", "（没有输出）\n[退出码 139]", true},  // 128 + the signal, as shells report it
      {"printf '\\304\\343\\272\\303'", "你好\n[退出码 0]", false},  // GBK bytes through the legacy code page
      {"printf 'ok \\377'", "ok \xEF\xBF\xBD\n[退出码 0]", false},       // undecodable byte: U+FFFD
      {"printf '%s' \"$PYTHONUTF8 $PYTHONIOENCODING $LC_ALL\"", "1 utf-8 C.UTF-8\n[退出码 0]", false},
      {"pwd", "", false},  // filled in below
      // The text reaches the shell as written: its own quotes, "&" and "|" included.
      {"echo \"a & b\" 'c|d' | tr a A", "A & b c|d\n\n[退出码 0]", false},
      {"yes x | head -n 20005 | tr -d '\\n'",
       repeat("x", 20000) + "\n…（输出过长已截断，原有 20005 字符）\n[退出码 0]", false},
      // Standard error is cut at 8000 characters, counted as characters, not bytes.
      {"yes 你 | head -n 8001 | tr -d '\\n' >&2",
       "[stderr]\n" + repeat("你", 8000) + "\n…（输出过长已截断，原有 8001 字符）\n[退出码 0]", false},
      {"echo \"ModuleNotFoundError: No module named 'cv2'\" >&2",
       "[stderr]\nModuleNotFoundError: No module named 'cv2'\n" + hint + "\n[退出码 0]", false},
  };
  for (const auto& row : rows) {
    const ToolOutcome out = run(row.command);
    // The expected path is resolved in case the temporary folder is reached through a link, since
    // pwd may print the real one.
    const std::string expected =
        row.command == "pwd" ? fs::canonical(dir_).string() + "\n\n[退出码 0]" : row.text;
    EXPECT_EQ(out.text, expected) << row.command;
    EXPECT_EQ(out.is_error, row.is_error) << row.command;
    EXPECT_FALSE(out.skipped) << row.command;
    EXPECT_FALSE(out.note) << row.command;
    EXPECT_TRUE(out.images.empty()) << row.command;
  }
}

TEST(ConsoleOutput, CutsByCharactersAndDecodesLegacyBytes) {
  EXPECT_EQ(truncate_output(repeat("你", 5), 5), repeat("你", 5));  // exactly the limit: unchanged
  EXPECT_EQ(truncate_output(repeat("你", 6), 5), repeat("你", 5) + "\n…（输出过长已截断，原有 6 字符）");
  EXPECT_EQ(truncate_output("", 0), "");
  EXPECT_EQ(decode_console_output("plain ascii"), "plain ascii");
  EXPECT_EQ(decode_console_output("\xE4\xBD\xA0\xE5\xA5\xBD"), "你好");  // UTF-8 first
  // In UTF-8, C4 opens a two-byte sequence that E3 cannot continue, so the first attempt fails and
  // GBK is used.
  EXPECT_EQ(decode_console_output("\xC4\xE3\xBA\xC3"), "你好");          // then GBK
}

TEST(BashModuleHint, FirstMatchNamesTheModule) {
  EXPECT_EQ(python_missing_module_hint("all good", ""), std::nullopt);
  const auto hint = python_missing_module_hint("No module named yaml.constructor", "No module named 'cv2'");
  ASSERT_TRUE(hint);
  EXPECT_EQ(*hint,
            "\n[提示] 上面这个 python 里没有 `yaml.constructor`。`python` 走的是 Velmo 自带的便携版（只带办公类依赖）。\n"
            "如果这个项目有自己的解释器（README 里写的全路径、`py -3`、`.venv\\Scripts\\python.exe`），换那个再试一次；\n"
            "别把「缺依赖跑不起来」当成「代码有问题」。");
}

TEST(BashTimeout, EffectiveTimeOut) {
  struct Row {
    Json input;
    std::string command;
    uint32_t ms;
  };
  // Whole numbers from 0 up are clamped to the range 1000 to 300000: 0 gives 1000 and 500000 gives
  // 300000. Text, floating-point values, null and negative numbers are ignored in favour of the
  // command's default, so -5 with cargo build gives 300000 and not 1000.
  const Row rows[] = {
      {Json::object(), "ls", 120000},
      {Json::object(), "npm install", 300000},
      {{{"timeout_ms", 0}}, "ls", 1000},
      {{{"timeout_ms", 1000}}, "ls", 1000},
      {{{"timeout_ms", 1001}}, "ls", 1001},
      {{{"timeout_ms", 300000}}, "ls", 300000},
      {{{"timeout_ms", 500000}}, "ls", 300000},
      {{{"timeout_ms", "60000"}}, "ls", 120000},  // text: the default
      {{{"timeout_ms", -5}}, "cargo build", 300000},
      {{{"timeout_ms", 2500.0}}, "ls", 120000},  // not a whole number
      {{{"timeout_ms", nullptr}}, "ls", 120000},
  };
  for (const auto& row : rows) EXPECT_EQ(bash_timeout_ms(row.input, row.command), row.ms) << row.input.dump();
}

TEST_F(BashTool, MissingCommand) {
  // The inputs are an empty object, white space that includes the ideographic space, a number, an
  // array in place of an object and a wrong key. They share one answer, and none may throw.
  for (const Json& input : {Json::object(), Json{{"command", " \t\n　"}}, Json{{"command", 5}}, Json::array(),
                            Json{{"cmd", "ls"}}}) {
    const ToolOutcome out = run_bash_tool(ctx_, input);
    EXPECT_EQ(out.text, "缺少参数 command") << input.dump();
    EXPECT_TRUE(out.is_error);
  }
}

TEST_F(BashTool, PolicyDenialStopsBeforeAnythingRuns) {
  // Harmless even if it ran: the marker file shows that nothing did.
  const std::string command = "touch ran.marker; false && rm -rf /";
  // The policy is asked directly first, because its reason is part of the expected text. The
  // assertion below must pass before that reason is read through the optional.
  const ToolAssessment assessment = check_command_policy(command);
  ASSERT_TRUE(assessment.policy && assessment.policy->kind == Decision::Deny);
  const ToolOutcome out = run(command);
  EXPECT_EQ(out.text, fmt::format("这条命令被安全策略直接拒绝了：{}。这条路封死了，换一种做法；如果确实需要，请让用户自己在终端里执行。",
                                  assessment.policy->reason));
  EXPECT_TRUE(out.is_error);
  EXPECT_FALSE(fs::exists(dir_ / "ran.marker"));
}

TEST_F(BashTool, GuardsAnswerInTheirOrderAndNothingStarts) {
  // Each command would also leave a marker if it ran.
  struct Row {
    std::string command;
    std::string text;
    // True when the guard asks the user: the outcome is then skipped and carries a note, and is
    // not an error.
    bool question;
  };
  const Row rows[] = {
      // An edit that is also a download: the edit guard comes first.
      {"touch m1; sed -i 's/a/b/' f.txt; curl https://github.com/a/b", std::string(kShellFileEditText), false},
      {"touch m2; find /d/velmo -name x", std::string(kUnboundedScanText), false},
      {"touch m3; python3 -c 'from PIL import Image'", std::string(kImageProcessingQuestionText), true},
      {"cat src/main.rs; touch m4", std::string(kShellFileReadText), false},
      {"touch m5; curl https://raw.githubusercontent.com/a/b/c", download_refusal_text("raw.githubusercontent.com"),
       false},
  };
  for (const auto& row : rows) {
    const ToolOutcome out = run(row.command);
    EXPECT_EQ(out.text, row.text) << row.command;
    EXPECT_EQ(out.is_error, !row.question) << row.command;
    EXPECT_EQ(out.skipped, row.question) << row.command;
    EXPECT_EQ(out.note.has_value(), row.question) << row.command;
  }
  for (const char* marker : {"m1", "m2", "m3", "m4", "m5"}) EXPECT_FALSE(fs::exists(dir_ / marker)) << marker;

  // With the user's word on record the picture command runs.
  ctx_.state->image_edit_requested = true;
  const ToolOutcome allowed = run("echo 'from PIL import Image' > /dev/null; echo pil-ok");
  EXPECT_EQ(allowed.text, "pil-ok\n\n[退出码 0]");
}

TEST_F(BashTool, ImageGenerationOncePerTurnAfterConsent) {
  ctx_.state->turn_number = 7;
  {
    std::lock_guard lock(ctx_.state->user_message_mu);
    ctx_.state->current_user_message = "不行";
  }
  const ToolOutcome asked = run("generate-image --prompt cat");
  EXPECT_EQ(asked.text, kImageStyleQuestionText);
  EXPECT_TRUE(asked.skipped);
  // The turn was marked even though the call was turned back.
  const ToolOutcome again = run("generate-image --prompt dog");
  EXPECT_EQ(again.text, kImageAlreadyMadeText);
  EXPECT_TRUE(again.is_error);

  ctx_.state->turn_number = 8;
  {
    std::lock_guard lock(ctx_.state->user_message_mu);
    ctx_.state->current_user_message = "卡通风格";
  }
  const ToolOutcome ran = run("echo generate-image-ran");
  EXPECT_EQ(ran.text, "generate-image-ran\n\n[退出码 0]");
}

TEST_F(BashTool, TheFifthRunWithinTheWindowIsRefused) {
  // Outer spaces are ignored in the count, so these four runs and the bare one below are the same
  // command. The count outlives the test, so other tests must not run this text.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(run(" echo fifth-run-check ").text, "fifth-run-check\n\n[退出码 0]") << i;
  const ToolOutcome fifth = run("echo fifth-run-check");
  EXPECT_TRUE(fifth.is_error);
  EXPECT_NE(fifth.text.find("已经跑了 5 次"), std::string::npos) << fifth.text;
  EXPECT_TRUE(fifth.text.ends_with("原命令：echo fifth-run-check"));
}

TEST_F(BashTool, TimeOutEndsTheCommandAndItsGrandchild) {
  BashToolLimits limits;
  limits.min_timeout_ms = 50;  // so that a short time-out can be asked for
  const auto started = std::chrono::steady_clock::now();
  // The inner sh writes its own pid and then becomes sleep through exec, which keeps the pid, so
  // gc.pid names the sleeping grandchild. The second sleep keeps the outer shell busy past the 300
  // ms.
  const ToolOutcome out = run_bash_tool(
      ctx_, Json{{"command", "sh -c 'echo $$ > gc.pid; exec sleep 30' & echo partial; sleep 30"}, {"timeout_ms", 300}},
      limits);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(out.text, fmt::format(kBashTimeoutTemplate, 300));
  EXPECT_TRUE(out.text.starts_with("命令超过 300 毫秒没跑完，已终止（连同它启动的子进程）。\n"));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text.find("partial"), std::string::npos);
  const pid_t grandchild = read_pid("gc.pid");
  // A pid of 0 must stop the test here: there is no /proc/0, so gone_within would report success
  // without having looked at a process.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 2s)) << grandchild;
}

TEST_F(BashTool, ABackgroundProcessEndsWhenTheCommandDoes) {
  // The background sleep writes to /dev/null so that it does not hold the output pipe open; a job
  // that keeps the pipe makes the run last until the time-out.
  const ToolOutcome out = run("sleep 30 > /dev/null 2>&1 & echo $! > bg.pid; echo started-bg");
  EXPECT_EQ(out.text, "started-bg\n\n[退出码 0]");
  const pid_t bg = read_pid("bg.pid");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(gone_within(bg, 2s)) << bg;
}

TEST_F(BashTool, StopEndsALongCommandQuickly) {
  std::thread raiser([stop = ctx_.stop] {
    std::this_thread::sleep_for(200ms);
    stop->store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  const ToolOutcome out = run("echo $$ > shell.pid; echo partial; sleep 30");
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the checks, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  raiser.join();
  EXPECT_EQ(out.text, kBashStoppedText);
  EXPECT_TRUE(out.is_error);
  EXPECT_LT(took, 2s);
  const pid_t shell = read_pid("shell.pid");
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(gone_within(shell, 2s));

  // Already raised at the call: nothing starts.
  const ToolOutcome pre = run("touch started.marker; sleep 30");
  EXPECT_EQ(pre.text, kBashStoppedText);
  EXPECT_FALSE(fs::exists(dir_ / "started.marker"));
}

TEST_F(BashTool, SuiteFoldersLeadThePathOfTheCommand) {
  const fs::path suite_dir = dir_ / "suite";
  fs::create_directories(suite_dir / "python");
  const fs::path suite_file = *platform::suite_file_path();
  fs::create_directories(suite_file.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command starts.
  std::ofstream(suite_file) << Json{{"InstallDir", suite_dir.string()}}.dump();
  const ToolOutcome out = run("printf '%s' \"$PATH\"");
  // Removed before the check, so that a failed expectation leaves no suite file behind for later
  // tests.
  fs::remove(suite_file);
  const std::string expected = (suite_dir / "python").string() + ":" + suite_dir.string() + ":";
  EXPECT_TRUE(out.text.starts_with(expected)) << out.text;
}

TEST_F(BashTool, StartFailureIsAnOutcome) {
  ctx_.workdir = dir_ / "missing-folder";
  const ToolOutcome out = run("echo never");
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("启动命令失败：" + (dir_ / "missing-folder").string() + "：")) << out.text;
}

TEST_F(BashTool, TheExecutorRoutesBash) {
  const ToolOutcome out = run_builtin_tool("bash", Json{{"command", "echo via-executor"}}, ctx_);
  EXPECT_EQ(out.text, "via-executor\n\n[退出码 0]");
}

// A held stream gives what the whole stream would give, however it was split into reads.
TEST(BoundedOutputTest, EqualsTheCutOfTheWholeStream) {
  // The long samples run far past the limit of 100 characters used below: this one has 900
  // characters in 1500 bytes, the UTF-8 one 600 in 1800.
  std::string gbk_long;
  for (int i = 0; i < 300; ++i) gbk_long += "\xC4\xE3\xBA\xC3 ";  // 你好 in GBK
  std::string cjk_long;
  for (int i = 0; i < 300; ++i) cjk_long += "你好";
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"short", "hello\n"},
      {"exactly the limit", std::string(100, 'x')},
      {"one over", std::string(101, 'x')},
      {"long ascii", std::string(5000, 'a')},
      {"long utf-8", cjk_long},
      {"long legacy", gbk_long},
      {"utf-8 with one bad byte late", cjk_long + "\xFF" + "tail"},
      {"a sequence cut at the very end", cjk_long + "\xE4\xBD"},
      {"blank", std::string(3000, ' ') + "\n\t"},
      {"ideographic spaces only", [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "\u3000";
         return s;
       }()},
  };
  for (const auto& row : rows) {
    const std::string whole = decode_console_output(row.bytes);
    // Reads of one byte split every multi-byte character. Reads of three fall in step with the
    // pure UTF-8 text but cut through the five-byte GBK units. At 4096 bytes the rows arrive
    // whole, except the 5000 letters.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      BoundedOutput held(100);
      for (size_t i = 0; i < row.bytes.size(); i += chunk) held.append(std::string_view(row.bytes).substr(i, chunk));
      // Both answers must fit the whole stream although only part of it is held: a bad byte after
      // 1800 valid ones can still change how the start is decoded.
      EXPECT_EQ(held.blank(), trim_ws(whole).empty()) << row.name << " / " << chunk;
      EXPECT_EQ(held.text(), truncate_output(whole, 100)) << row.name << " / " << chunk;
    }
  }
}

TEST(BoundedOutputTest, MemoryStaysBoundedAndTheTailIsSearchable) {
  BoundedOutput held(20000);
  const std::string block(65536, 'a');
  for (int i = 0; i < 800; ++i) held.append(block);  // 50 MiB
  held.append("ModuleNotFoundError: No module named 'cv2'\n");
  // A UTF-8 character takes at most four bytes, so 20000 of them need no more than 80000; the
  // bound adds four bytes and two tail sizes, however long the stream is.
  EXPECT_LE(held.kept_bytes(), 4u * 20000 + 4 + 2 * BoundedOutput::kTailBytes);
  // 800 blocks of 65536 letters make 52428800 characters, and the last line adds 43.
  EXPECT_EQ(held.text(), std::string(20000, 'a') + "\n…（输出过长已截断，原有 52428843 字符）");
  // The module line lies 50 MiB behind the start, so the search can find it in the tail alone.
  const auto hint = python_missing_module_hint(held.head_and_tail(), "");
  ASSERT_TRUE(hint.has_value());
  EXPECT_NE(hint->find("`cv2`"), std::string::npos);
}

// Processes of our jobs carry this variable, so a scan of /proc finds any that outlived its run.
class BashJobs : public BashTool {
 protected:
  void SetUp() override {
    BashTool::SetUp();
    // The mark is the full NAME=value entry as it stands in a process's environment; setenv below
    // gets the part after the equals sign.
    mark_ = fmt::format("VELMO_JOB_MARK={}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::setenv("VELMO_JOB_MARK", mark_.substr(mark_.find('=') + 1).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELMO_JOB_MARK");
    BashTool::TearDown();
  }

  // Live processes (zombies have no environment left) carrying the mark; waits up to 5 s for none.
  std::vector<pid_t> job_processes_left() {
    std::vector<pid_t> left;
    const auto until = std::chrono::steady_clock::now() + 5s;
    do {
      left.clear();
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string env = test::read_file_or_empty(entry.path() / "environ");
        // Entries in environ end with a zero byte. Searching with it keeps the mark of one test
        // from matching a longer one that starts the same.
        if (std::stol(name) != ::getpid() && env.find(mark_ + '\0') != std::string::npos) left.push_back(std::stoi(name));
      }
      if (left.empty()) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return left;
  }

  ToolOutcome call(const std::string& command, std::optional<int> timeout_ms) {
    Json input{{"command", command}};
    // Without a value the key is left out, so the default time-out for the command applies.
    if (timeout_ms) input["timeout_ms"] = *timeout_ms;
    return run_builtin_tool("bash", input, ctx_);
  }

  std::string mark_;
};

TEST_F(BashJobs, RunawaysEndWithNothingLeftRunning) {
  // 1000 is the smallest time-out the standard limits allow, and these calls go through the
  // executor, which is given no other limits.
  const std::string timed_out = fmt::format(kBashTimeoutTemplate, 1000);
  // The plain sleep 60 holds the output pipe after its shell is done, so that run times out. The
  // setsid and double-fork rows let go of the pipe and leave the session or the parent, yet must
  // be ended too. Reading /dev/tty must fail for want of a terminal; the shell words that error
  // itself, so just the start is compared.
  const struct {
    const char* command;
    std::optional<int> timeout_ms;
    std::string text;  // exact, or the start when `prefix`
    bool prefix;
  } rows[] = {
      {"yes", 1000, timed_out, false},
      {"sleep 60 & echo x", 1000, timed_out, false},
      {"dd if=/dev/zero bs=1M count=50 status=none | tr '\\0' a", std::nullopt,
       std::string(20000, 'a') + "\n…（输出过长已截断，原有 52428800 字符）\n[退出码 0]", false},
      // These end by themselves: a limit far above a slow machine's start, and far below the sleeps.
      {"setsid sleep 60 >/dev/null 2>&1 & exit 0", 20000, "（没有输出）\n[退出码 0]", false},
      {"( ( sleep 60 >/dev/null 2>&1 & ) & ); exit 0", 20000, "（没有输出）\n[退出码 0]", false},
      {"read line < /dev/tty", 20000, "[stderr]\n", true},
      {"echo piped | cat", 20000, "piped\n\n[退出码 0]", false},
  };
  for (const auto& row : rows) {
    const ToolOutcome out = call(row.command, row.timeout_ms);
    // Failure messages show at most 300 bytes, and EXPECT_TRUE avoids printing two texts of 20000
    // characters.
    const std::string shown = out.text.substr(0, 300);
    if (row.prefix) EXPECT_TRUE(out.text.starts_with(row.text)) << row.command << ": " << shown;
    else EXPECT_TRUE(out.text == row.text) << row.command << ": " << shown;
    // Checked after each row, so a process left over is blamed on the command that started it.
    EXPECT_EQ(job_processes_left(), std::vector<pid_t>{}) << row.command;
  }
}

TEST_F(BashJobs, AStopRaisedBeforeTheCallStartsNothing) {
  // Here the flag is up before the context has run anything, and the call takes the executor's
  // route.
  ctx_.stop->store(true);
  const ToolOutcome out = call("touch marker", 1000);
  EXPECT_EQ(out.text, kBashStoppedText);
  EXPECT_FALSE(fs::exists(dir_ / "marker"));
}

}  // namespace
}  // namespace velmo
