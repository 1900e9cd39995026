/*
 * Hands command lines and user messages, as plain strings, to the command guards and compares the
 * answers: an optional text, a flag, a tool outcome or a time-out in milliseconds. Two checks
 * carry state from call to call: image generation marks the turn in a SessionToolState, and the
 * repeat check counts runs in a RepeatTable, so the order of those calls is part of the test.
 * Counts of line breaks and spaces pin the layout of the fixed texts.
 */
#include "tools/bash_command_guards.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "tools/bash_guards.h"

namespace velmo {
namespace {

// Matches may overlap, because the search resumes one byte after the start of the last hit: "aa"
// occurs twice in "aaa". A run of spaces longer than the part counts more than once.
size_t count_of(std::string_view s, std::string_view part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string_view::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

TEST(ShellFileEdit, Cases) {
  // For a redirect the verdict hangs on the target's name: .log and .txt pass, .py, .c and .md do
  // not. The i of sed may sit in a cluster of short options, as in -ri.bak, but the i in 's/i/x/'
  // must not count. Inline python that writes is caught; the node row is let through.
  const std::pair<std::string_view, bool> rows[] = {
      {"sed -i 's/a/b/' f.txt", true},
      {"perl -pi -e 's/a/b/' f", true},
      {"sed -ri.bak 's/a/b/' f", true},
      {"SED --in-place=.bak 's/a/b/' f", true},
      {"sed -n '1,5p' f.txt", false},
      {"sed --quiet 's/i/x/' f", false},  // "--" words do not count
      {"echo x | tee out.txt", true},
      {"cat a.txt > out.log", false},
      {"cat a.txt > notes.txt", false},
      {"cat a.txt > b.py", true},
      {"cat a.txt > x.c", true},  // target shorter than 4 bytes
      {"cat a > b.md", true},
      {"cat a >> b.md", true},
      {"cat a.txt", false},
      {"ls && /usr/bin/tee x", true},
      {"python -c \"open('f','w').write('x')\"", true},
      {"python -c \"open('f', 'w')\"", true},
      {"python3 - <<EOF\nfrom pathlib import Path\nPath('a').write_text('x')\nEOF", true},
      {"python script.py", false},
      {"python tool.py --write(x)", false},  // writes, but not inline code
      {"node -e \"fs.writeFileSync('a','b')\"", false},
      {"", false},
  };
  for (const auto& [cmd, edits] : rows) {
    const auto got = detect_shell_file_edit(cmd);
    EXPECT_EQ(got.has_value(), edits) << cmd;
    if (got) {
      EXPECT_EQ(*got, kShellFileEditText);
    }
  }
  EXPECT_EQ(count_of(kShellFileEditText, "\n"), 5u);
  EXPECT_TRUE(kShellFileEditText.starts_with("没执行：这条命令是用 shell 去改文件"));
}

TEST(ImageGeneration, OncePerTurnAndOnlyWithConsent) {
  SessionToolState st;
  const auto set_message = [&](std::string text) {
    std::lock_guard lock(st.user_message_mu);
    st.current_user_message = std::move(text);
  };
  st.turn_number = 1;
  set_message("不行");
  // A command that makes no image leaves the turn unmarked; were it marked, the next call in turn
  // 1 would meet the refusal instead of the style question.
  EXPECT_FALSE(check_image_generation_command("echo hello", st));

  // No consent: the style question, and the turn is marked all the same.
  auto first = check_image_generation_command("Generate-Image --prompt cat", st);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->is_error);
  EXPECT_TRUE(first->skipped);
  EXPECT_EQ(first->note, std::string(kImageStyleQuestionText));
  EXPECT_EQ(st.image_turn.load(), 1u);

  // A second attempt in the same turn meets the "already made" refusal even with consent now.
  set_message("好的，按你的来");
  auto second = check_image_generation_command("pippit-tool-cli gen", st);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_error);
  EXPECT_EQ(second->text, kImageAlreadyMadeText);

  // The next turn with consent passes.
  st.turn_number = 2;
  // The message is still the consenting one, so the new turn number alone lifts the refusal.
  EXPECT_FALSE(check_image_generation_command("xyq_limit_free run", st));
  EXPECT_EQ(st.image_turn.load(), 2u);

  EXPECT_EQ(count_of(kImageStyleQuestionText, "\n"), 6u);
  EXPECT_TRUE(kImageAlreadyMadeText.ends_with("；             不要自己按审美继续改。"));
}

TEST(UserConsent, Words) {
  // A refusal outweighs an agreeing word in the same message: 不要这样，好吗 contains 好 and is still no
  // consent. Naming a style or picking a number consents; 随便 and an empty message do not.
  const std::pair<std::string_view, bool> rows[] = {
      {"好的，按你的来", true}, {"不行", false},       {"2", true},          {"选1", true},
      {"卡通风格", true},       {"来个 3D 的", true},  {"别画了", false},    {"不要这样，好吗", false},
      {"", false},              {"随便", false},       {"一", true},         {"继续", true},
  };
  for (const auto& [msg, want] : rows) EXPECT_EQ(classify_user_consent(msg), want) << msg;
}

TEST(UnboundedScan, Cases) {
  // A depth limit clears a scan that would otherwise be refused. Roots are matched as whole path
  // parts: /d is a drive but /data is not, /home is refused but /homework is not, and the ~ inside
  // ./~x is no home folder.
  const std::pair<std::string_view, bool> rows[] = {
      {"find /d/velmo -name x", true},
      {"find /d/velmo -maxdepth 2 -name x", false},
      {"ls -R c:/Users", true},
      {"find . -name x", false},
      {"find /d -name x", true},  // the whole drive D
      {"find /data -name x", false},
      {"cd / && find /d /e -name x", true},
      {"ls -la /d/velmo", false},
      {"du -sh D:/Velmo", false},
      // This platform: the file system's root, the users' folders, the home folder, the data root.
      {"find / -name x", true},
      {"ls -R /", true},
      {"ls -R / | head", true},
      {"find / -maxdepth 1 -name x", false},
      {"ls -la /", false},
      {"find ~ -name '*.py'", true},
      {"find ~/ -name x", true},
      {"find \"$HOME\" -name x", true},
      {"find ${HOME}/src -name x", true},
      {"ls -R ~", true},
      {"find ~ -maxdepth 2 -name x", false},
      {"find /home -name x", true},
      {"find /home/u -type f", true},
      {"find /homework -name x", false},
      {"find ./~x -name y", false},
      {"find /srv/Velmo-Data -name x", true},
      {"find /srv/velmo-data/workspace -name x", true},
      {"find /srv/velmo -name x", false},
      {"find /srv/velmo-data -maxdepth 3 -name x", false},
      {"echo ~ && ls -la", false},
  };
  // The root is passed in lower case with a closing slash, while rows spell it Velmo-Data without
  // one, so neither may matter. /srv/velmo is just the beginning of the root's name and must not
  // match.
  for (const auto& [cmd, want] : rows) EXPECT_EQ(detect_unbounded_scan(cmd, "/srv/velmo-data/"), want) << cmd;
  // Without a data root given, the chosen one counts.
  EXPECT_EQ(detect_unbounded_scan("find /d/velmo -name x"), true);
  EXPECT_EQ(detect_unbounded_scan("find . -name x"), false);
  EXPECT_EQ(count_of(kUnboundedScanText, "\n"), 2u);
  EXPECT_NE(kUnboundedScanText.find("限制深度；\n             只想回答"), std::string_view::npos);
  EXPECT_NE(kUnboundedScanText.find("只列顶层，             或者"), std::string_view::npos);
}

TEST(ImageProcessing, Markers) {
  EXPECT_TRUE(uses_python_image_processing("python -c 'from PIL import Image'"));
  EXPECT_TRUE(uses_python_image_processing("python -c \"import cv2; cv2.imread('a')\""));
  // A marker is enough without the word python in the command.
  EXPECT_TRUE(uses_python_image_processing("im.convert('RGBA')"));
  EXPECT_TRUE(uses_python_image_processing("rembg i a.png b.png"));
  EXPECT_FALSE(uses_python_image_processing("python script.py a.png"));
  EXPECT_EQ(count_of(kImageProcessingQuestionText, "             "), 2u);
  EXPECT_EQ(count_of(kImageProcessingQuestionText, "\n"), 0u);
}

TEST(ShellFileRead, Cases) {
  // A reader without a file passes, as do head and tail at the end of a pipe. For cat the bare
  // name readme is not taken for a file, though Get-Content matches a bare x. The last row is a
  // read here, while the edit guard lets the same command through.
  const std::pair<std::string_view, bool> rows[] = {
      {"cat src/main.rs", true},
      {"type a.txt", true},
      {"gc a.txt", true},
      {"Get-Content x", true},
      {"head -n 50 a.log", true},
      {"tail -f logs\\app", true},
      {"sed -n '1,5p' f.txt", true},
      {"cat", false},
      {"cat readme", false},
      {"git log | head -n 20", false},
      {"npm run build | tail", false},
      {"head -n 20", false},
      {"python -c \"print(open('a').read())\"", true},
      {"python read.py", false},
      {"  /bin/cat C:x  ", true},
      {"cat a.txt > out.log", true},
  };
  for (const auto& [cmd, want] : rows) {
    const auto got = detect_shell_file_read(cmd);
    EXPECT_EQ(got.has_value(), want) << cmd;
    if (got) {
      EXPECT_EQ(*got, kShellFileReadText);
    }
  }
  EXPECT_EQ(count_of(kShellFileReadText, "\n"), 6u);
}

TEST(RepeatCommand, FifthRunInsideTheWindowIsRefused) {
  RepeatTable table;
  const auto t0 = RepeatTable::Clock::time_point{} + std::chrono::hours(1);
  // Odd runs pass " ls " and even ones "ls"; they share one count because outer spaces are
  // ignored. Times are passed in, so nothing has to sleep.
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(table.check(i % 2 ? " ls " : "ls", t0 + std::chrono::seconds(i))) << i;
  const auto fifth = table.check("ls  ", t0 + std::chrono::seconds(5));
  ASSERT_TRUE(fifth);
  EXPECT_TRUE(fifth->starts_with("没执行：**同一条命令在 10 分钟内已经跑了 5 次**"));
  EXPECT_TRUE(fifth->ends_with("\n原命令：ls  "));  // the command as given, untrimmed
  EXPECT_EQ(count_of(*fifth, "\n"), 5u);
  const auto sixth = table.check("ls", t0 + std::chrono::seconds(6));
  ASSERT_TRUE(sixth);
  EXPECT_NE(sixth->find("已经跑了 6 次"), std::string::npos);

  // The window starts at the first run; exactly 600 s after it is still inside, any later starts over.
  const auto window_start = t0 + std::chrono::seconds(1);
  EXPECT_TRUE(table.check("ls", window_start + REPEAT_WINDOW));
  // One nanosecond past the window this run becomes the first of a new one. The loop adds runs two
  // to four, and the run after it is the fifth and refused.
  EXPECT_FALSE(table.check("ls", window_start + REPEAT_WINDOW + std::chrono::nanoseconds(1)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(table.check("ls", window_start + REPEAT_WINDOW + std::chrono::seconds(1)));
  EXPECT_TRUE(table.check("ls", window_start + REPEAT_WINDOW + std::chrono::seconds(2)));
  // Other commands count on their own.
  EXPECT_FALSE(table.check("pwd", t0));
}

TEST(RepeatCommand, ProcessWideTable) {
  // The table is shared by the whole process, so another test running this same text would add to
  // the count.
  const std::string cmd = "echo repeat-guard-process-table-test";
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(check_repeat_command(cmd));
  EXPECT_TRUE(check_repeat_command(cmd));
}

TEST(DownloadCommand, BlockedHosts) {
  const std::string_view web = BLOCKED_DOWNLOAD_HOSTS[0];
  const std::string_view raw = BLOCKED_DOWNLOAD_HOSTS[1];
  const std::string_view hub = BLOCKED_DOWNLOAD_HOSTS[2];
  const std::string web_url = "https://" + std::string(web) + "/o/r/blob/main/README.md";
  struct Row {
    std::string cmd;
    std::optional<std::string_view> want;
  };
  // Printing a page from a listed host is refused; saving it with -o, -O, --output or -OutFile
  // passes. The host must match in full, so a leading "api." clears the address, and the row with
  // two addresses shows that the search goes on after such a near miss.
  const Row rows[] = {
      {"curl -sL " + web_url, web},
      {"\"C:\\Tools\\curl.exe\" " + web_url, web},
      {"CURL " + web_url, web},
      {"curl -o file " + web_url, std::nullopt},
      {"curl -O " + web_url, std::nullopt},
      {"curl --output f " + web_url, std::nullopt},
      {"iwr " + web_url + " -OutFile f", std::nullopt},
      {"curl https://api." + std::string(web) + "/repos/o/r", std::nullopt},
      {"curl https://api." + std::string(web) + "/x https://" + std::string(web) + "/y", web},
      {"wget https://" + std::string(raw) + "/o/r/main/a.py", raw},
      {"invoke-webrequest https://" + std::string(hub) + "/m", hub},
      {"git clone " + web_url, std::nullopt},  // no downloader
      {"echo curl-like " + web_url, std::nullopt},
      {"curl https://example.org", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(detect_download_command(r.cmd), r.want) << r.cmd;

  const std::string text = download_refusal_text(web);
  EXPECT_EQ(count_of(text, std::string(web)), 2u);
  EXPECT_EQ(count_of(text, "\n"), 2u);
  EXPECT_TRUE(text.starts_with("没执行：这条命令是用 curl/wget 去读 "));
}

// The result is a time-out in milliseconds, not a flag. Tool names match whole and in either case:
// GO test gets 300000, gopher the default 120000.
TEST(DefaultTimeout, InstallAndBuildTools) {
  const std::pair<std::string_view, uint32_t> rows[] = {
      {"npm install", 300000},          {"cargo build", 300000},         {"npm.cmd run dev", 300000},
      {"node_modules/.bin/foo", 120000}, {"ls", 120000},                 {"GO test ./...", 300000},
      {"gopher", 120000},               {"./gradlew assemble", 300000}, {"", 120000},
  };
  for (const auto& [cmd, want] : rows) EXPECT_EQ(is_install_or_build_command(cmd), want) << cmd;
}

TEST(Guards, ArbitraryBytesNeverCrash) {
  // The length 8 spans the whole first literal; \xE4\xB8 is a three-byte character cut after two
  // bytes.
  const std::string inputs[] = {std::string("\xFF\xFE cat >", 8), "sed -", "|||", "cat >", "\xE4\xB8", "\n\n"};
  SessionToolState st;
  for (const auto& s : inputs) {
    (void)detect_shell_file_edit(s);
    (void)detect_unbounded_scan(s);
    (void)detect_shell_file_read(s);
    (void)detect_download_command(s);
    (void)is_install_or_build_command(s);
    (void)classify_user_consent(s);
    (void)check_image_generation_command(s, st);
  }
  SUCCEED();
}

}  // namespace
}  // namespace velmo
