// The screen text tools: their rules against a scripted recogniser, and the real Tesseract engine
// reading a GTK application on a private Xvfb.
#include "tools/screen_text_tools.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/x11/text_recognition.h"
#include "tools/executor.h"
#include "tools/private_xvfb.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DesktopRect;
using platform::RecognisedLine;

// Answers with scripted lines and remembers the size of the picture it was given.
class ScriptedRecogniser final : public platform::TextRecogniser {
 public:
  std::vector<RecognisedLine> lines;
  bool no_engine = false;
  bool until_cancelled = false;  // works until it is told to stop
  // Mutable because recognise is const. They describe the latest call only.
  mutable int seen_width = 0;
  mutable int seen_height = 0;
  // Atomic so that the test can read it even when the recognition ran on another thread.
  mutable std::atomic<bool> gave_up{false};  // set as the until_cancelled mode returns

  std::expected<std::vector<RecognisedLine>, platform::RecognitionFailure> recognise(
      const platform::RgbImage& image, const std::function<bool()>& cancelled) const override {
    // Recorded before any mode returns, so the size is known for failed and cancelled calls too.
    seen_width = image.width;
    seen_height = image.height;
    // Checked ahead of no_engine. It never returns unless cancelled() turns true, so use this mode
    // only with a time limit or a stop.
    if (until_cancelled) {
      while (!cancelled()) std::this_thread::sleep_for(1ms);
      gave_up.store(true);
      return std::unexpected(platform::RecognitionFailure{false, "cancelled"});
    }
    // The flag set to true marks a missing engine, which the tools report with a message of its
    // own; the cancelled failure above has it false.
    if (no_engine) return std::unexpected(platform::RecognitionFailure{true, "no models"});
    return lines;
  }
};

// Word boxes are positions in the picture handed to the recogniser, not on the screen. With a
// region at (50,60), a box at (10,80) is reported as (60,140).
RecognisedLine scripted_line(std::string text, std::vector<DesktopRect> words) {
  RecognisedLine line;
  line.text = std::move(text);
  line.words = std::move(words);
  return line;
}

// The GTK target's log: one event per line.
class TargetLog {
 public:
  explicit TargetLog(fs::path path) : path_(std::move(path)) {}
  // Reads the file afresh at each call, because the target keeps appending to it. A file that does
  // not exist yet gives an empty list, which lets wait_for start before the target has written
  // anything.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Compares whole lines and looks through the entire log, so an equal event from an earlier step
  // of the same test also counts.
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  // Waits until the line has been logged (at most 60 s, for a loaded machine).
  bool wait_for(const std::string& line) const {
    // 6000 rounds of 10 ms each, plus the time to read the log.
    for (int i = 0; i < 6000; ++i) {
      if (has(line)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The root rectangle of a button label the target reported.
  std::optional<DesktopRect> label(const std::string& text) const {
    for (const auto& l : lines()) {
      std::istringstream in(l);
      std::string kind, name;
      DesktopRect r;
      // Expects "label", a name and four numbers. Extraction stops at white space, so only labels
      // without blanks can be found; lines of another shape fail to parse and are skipped.
      if (in >> kind >> name >> r.x >> r.y >> r.width >> r.height && kind == "label" && name == text) return r;
    }
    return std::nullopt;
  }

 private:
  fs::path path_;
};

// One Xvfb per test process and the GTK target on it, at the top-left corner, with the focus in its
// entry.
class ScreenText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = test::start_private_xvfb();
    // A failed start is not reported here: server_ stays null and SetUp skips each test.
    if (!xvfb) return;
    server_ = new platform::JobChild(std::move(xvfb->server));
    display_ = xvfb->display;
  }
  static void TearDownTestSuite() {
    delete server_;
    // Reset so that a repeated run of the suite whose server fails to start skips its tests
    // instead of using the deleted object.
    server_ = nullptr;
  }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", display_.c_str(), 1);
    // Process id and test name keep test processes running side by side out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           fmt::format("velmo-screen-text-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; an old log would already
    // contain "ready".
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ctx_ = ToolContext::make(dir_, "s1");
    log_.emplace(dir_ / "target.log");
    platform::ChildCommand c;
    c.program = VELMO_GTK_TARGET;
    c.args = {"--log", (dir_ / "target.log").string()};
    // Forces GTK onto the private X display rather than a Wayland session, and points its home and
    // settings at the test directory so that the user's own configuration has no influence.
    c.env = {{"DISPLAY", display_}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}, {"HOME", dir_.string()},
             {"XDG_RUNTIME_DIR", dir_.string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
    c.out = platform::StreamMode::Null;
    c.err = platform::StreamMode::Null;
    auto target = platform::spawn_in_job(c);
    ASSERT_TRUE(target) << target.error();
    target_ = std::move(*target);
    // The tests look for labels and click at once, so none may start before the target says it is
    // up.
    ASSERT_TRUE(log_->wait_for("ready"));
  }
  void TearDown() override {
    // The target goes first, since its log and its home directory lie in the directory removed
    // next.
    target_.close_job();
    fs::remove_all(dir_);
  }

  // The pointer's position on the root window.
  std::pair<int, int> pointer() {
    Display* dpy = XOpenDisplay(display_.c_str());
    Window r, c;
    int px = -1, py = -1, wx, wy;
    unsigned mask;
    // Asks the X server itself, so the answer does not depend on what the tools report. The
    // position counts from the root window's corner, whichever monitor is the primary one.
    XQueryPointer(dpy, DefaultRootWindow(dpy), &r, &c, &px, &py, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    return {px, py};
  }

  ScreenTextOptions scripted() {
    ScreenTextOptions o;
    // A plain pointer to the fixture's member: the options must not outlive the test. Only the
    // recognition is replaced; the picture is still captured from the display.
    o.recogniser = &fake_;
    return o;
  }
  // This and ui use the scripted recogniser. Tests that need the real engine call run_builtin_tool
  // instead.
  ToolOutcome find_text(const Json& input) { return run_screen_find_text_tool(ctx_, input, scripted()); }
  ToolOutcome ui(const Json& input) { return run_ui_action_tool(ctx_, input, scripted()); }

  static inline platform::JobChild* server_ = nullptr;
  static inline std::string display_;
  fs::path dir_;
  ToolContext ctx_;
  std::optional<TargetLog> log_;
  platform::JobChild target_;
  ScriptedRecogniser fake_;
};

constexpr std::string_view kListedHead =
    "格式是 `(屏幕X,屏幕Y) 文字`，坐标是**这行文字左上角的屏幕绝对坐标**，直接喂给 desktop 的 click 即可（想点中心，X "
    "往右加 20、Y 往下加 10 左右）：\n";

TEST_F(ScreenText, FindTextListsMatchesCountsAllAndOffsetsARegion) {
  // The first line has two word boxes of different height; its position is the smallest left and
  // top of both, (120,40). The line break in the third line comes out as one blank.
  fake_.lines = {scripted_line("Save file", {{120, 40, 30, 12}, {155, 41, 28, 12}}),
                 scripted_line("保存 | 取消", {{10, 80, 26, 13}}),
                 scripted_line("Open\r\nrecent", {{5, 300, 40, 12}})};
  // The query is trimmed and lowercased, as the "nowhere" in the not-found message shows. The
  // first number counts lines after the max cut, the second all recognised ones: "e" fits two
  // lines, yet max 1 reports 1 of 3. Max 0 leaves nothing and reads as not found, and a negative
  // max does not drop the match.
  const struct {
    Json input;
    std::string text;
  } rows[] = {
      {Json::object(),
       fmt::format("找到 3 行（共识别 3 行）。{}(120,40) Save file\n(10,80) 保存 | 取消\n(5,300) Open recent", kListedHead)},
      // The coordinates are part of the line: 12 matches (120,40).
      {Json{{"query", " 12 "}}, fmt::format("找到 1 行（共识别 3 行）。{}(120,40) Save file", kListedHead)},
      {Json{{"query", "SAVE"}}, fmt::format("找到 1 行（共识别 3 行）。{}(120,40) Save file", kListedHead)},
      {Json{{"query", "e"}, {"max", 1}}, fmt::format("找到 1 行（共识别 3 行）。{}(120,40) Save file", kListedHead)},
      {Json{{"query", "NOWHERE"}},
       "屏幕上没找到「nowhere」。已识别 3 行文字。可以先用 screenshot 看一眼，或者换个更短的关键词再找一次。"},
      {Json{{"max", 0}}, "屏幕上没找到「任何文字」。已识别 3 行文字。可以先用 screenshot 看一眼，或者换个更短的关键词再找一次。"},
      {Json{{"max", -1}, {"query", "保存"}}, fmt::format("找到 1 行（共识别 3 行）。{}(10,80) 保存 | 取消", kListedHead)},
      {Json{{"x", 50}, {"y", 60}, {"width", 300}, {"height", 100}, {"query", "保存"}},
       fmt::format("找到 1 行（共识别 3 行）。{}(60,140) 保存 | 取消", kListedHead)},
  };
  for (const auto& row : rows) {
    const ToolOutcome out = find_text(row.input);
    EXPECT_EQ(out.text, row.text) << row.input.dump();
    EXPECT_FALSE(out.is_error) << row.input.dump();
    EXPECT_TRUE(out.images.empty());
  }
  // The capture itself is cut to the region, rather than the results being filtered afterwards.
  find_text(Json{{"x", 50}, {"y", 60}, {"width", 300}, {"height", 100}});
  EXPECT_EQ(fake_.seen_width, 300);
  EXPECT_EQ(fake_.seen_height, 100);
  // A region needs both width and height; without one of them x and y are ignored as well.
  find_text(Json{{"x", 50}, {"y", 60}, {"height", 100}});  // no width: the whole primary monitor
  EXPECT_EQ(fake_.seen_width, 1920);
  EXPECT_EQ(fake_.seen_height, 1080);

  // A height of 0 is given, not missing, so this is an invalid region and an error instead of the
  // whole monitor.
  const ToolOutcome flat = find_text(Json{{"width", 300}, {"height", 0}});
  EXPECT_TRUE(flat.is_error);
  EXPECT_TRUE(flat.text.starts_with("屏幕识别失败：")) << flat.text;

  fake_.no_engine = true;
  const ToolOutcome none = find_text(Json::object());
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.text,
            "这台机器没有可用的 OCR 语言包（Tesseract 的 chi_sim/eng 建不出来）。可以用 screenshot 看图，或先安装中文语言包。");
}

TEST_F(ScreenText, UiActionClicksTheCentreOfTheFirstMatchingLine) {
  // Two lines hold the text; the first one's box (40..60, 10..30) has its centre at (50, 20).
  fake_.lines = {scripted_line("nothing here", {{0, 0, 10, 10}}),
                 scripted_line("Save | file", {{40, 10, 8, 20}, {52, 14, 8, 16}}),
                 scripted_line("save again", {{300, 300, 10, 10}})};
  const ToolOutcome out =
      ui(Json{{"find", " save "}, {"x", 100}, {"y", 200}, {"width", 800}, {"height", 600}, {"shot", false}, {"wait_ms", 0}});
  // The region's corner is added to the centre: (100 + 50, 200 + 20) = (150, 220). The bar in the
  // recognised text is shown as a slash here, while screen_find_text keeps it.
  EXPECT_EQ(out.text, "找到「Save / file」在 (150, 220)；已点击 (150, 220)");
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(fake_.seen_width, 800);
  // The target sits at the screen's top-left corner, so the position it logs can be compared with
  // the one on the screen.
  EXPECT_TRUE(log_->wait_for("press 1 150 220"));
  EXPECT_EQ(pointer(), std::make_pair(150, 220));

  // x and y alone make no region: the whole screen, no offset.
  const ToolOutcome whole = ui(Json{{"find", "save"}, {"x", 100}, {"y", 200}, {"shot", false}, {"wait_ms", 0}});
  EXPECT_EQ(whole.text, "找到「Save / file」在 (50, 20)；已点击 (50, 20)");
  EXPECT_EQ(fake_.seen_width, 1920);

  // A half-pixel centre is rounded to even, not dropped.
  fake_.lines = {scripted_line("odd", {{41, 11, 8, 8}})};
  EXPECT_EQ(ui(Json{{"find", "odd"}, {"shot", false}, {"wait_ms", 0}}).text, "找到「odd」在 (45, 15)；已点击 (45, 15)");
  // The 8 pixel box above has a whole centre, 41 + 4 = 45 and 11 + 4 = 15. With 9 pixels the
  // centre is 44.5 and 14.5, and both ties go to the even 44 and 14.
  fake_.lines = {scripted_line("odd", {{40, 10, 9, 9}})};
  EXPECT_EQ(ui(Json{{"find", "odd"}, {"shot", false}, {"wait_ms", 0}}).text, "找到「odd」在 (44, 14)；已点击 (44, 14)");
}

TEST_F(ScreenText, UiActionStepsReportsAndFailures) {
  fake_.lines = {scripted_line("abc", {{0, 0, 10, 10}})};
  const struct {
    Json input;
    std::string text;
    bool error;
  } rows[] = {
      {Json{{"shot", false}, {"wait_ms", 0}}, "完成（没有指定任何动作）", false},
      {Json{{"shot", false}, {"wait_ms", -1}}, "完成（没有指定任何动作）", false},
      {Json{{"window", "No Such Window"}, {"find", "zzz"}, {"shot", false}, {"wait_ms", 0}},
       "没找到标题含「No Such Window」的窗口（继续按当前前台窗口操作）；屏幕上没找到「zzz」", false},
      {Json{{"window", "Velmo Target"}, {"find", "abc"}, {"keys", "{NOPE}"}, {"shot", false}, {"wait_ms", 0}},
       "按键失败：不认识的按键：{NOPE}", true},
  };
  // A window or text that is not found is only noted in the report and the call goes on without
  // error. An unknown key ends the call with an error, and its message replaces the report of the
  // steps already done, here the window switch and the click.
  for (const auto& row : rows) {
    const ToolOutcome out = ui(row.input);
    EXPECT_EQ(out.text, row.text) << row.input.dump();
    EXPECT_EQ(out.is_error, row.error) << row.input.dump();
    EXPECT_TRUE(out.images.empty());
  }

  // Blanks and line breaks around the text are never typed.
  const ToolOutcome typed =
      ui(Json{{"window", "Velmo Target"}, {"text", "  hello\n"}, {"keys", "+a"}, {"shot", false}, {"wait_ms", 0}});
  // The count is that of the trimmed text, 5 characters. The plus sign stands for Shift, which is
  // why the entry ends in a capital A below.
  EXPECT_EQ(typed.text, "已切到「Velmo Target」；已输入 5 个字；已按键 +a");
  EXPECT_TRUE(log_->wait_for("entry helloA"));

  fake_.no_engine = true;
  // Unlike a text that is not on the screen, a missing engine is an error, because the step could
  // not be carried out at all.
  const ToolOutcome none = ui(Json{{"find", "abc"}, {"shot", false}});
  EXPECT_EQ(none.text, "这台机器没有 OCR 语言包，没法按文字找位置。");
  EXPECT_TRUE(none.is_error);

  // No input at all: the closing screenshot alone, after the separator.
  const ToolOutcome shot = ui(Json{{"wait_ms", 0}, {"max_width", 640}});
  // The screenshot is taken unless shot is false. With no step before it, the report starts with
  // the separator, and what follows the prefix is the file's path.
  ASSERT_TRUE(shot.text.starts_with("；截图：")) << shot.text;
  const fs::path path = shot.text.substr(std::string("；截图：").size());
  EXPECT_EQ(path.parent_path(), dir_ / ".velmo_tmp");
  EXPECT_TRUE(path.filename().string().starts_with("ui-"));
  ASSERT_EQ(shot.images.size(), 1u);
  EXPECT_EQ(shot.images[0].media_type, "image/png");
  // A failed screenshot does not turn the call into an error, since it comes after the requested
  // actions.
  const ToolOutcome bad_width = ui(Json{{"wait_ms", 0}, {"max_width", 0}});
  EXPECT_TRUE(bad_width.text.starts_with("；截图失败：")) << bad_width.text;
  EXPECT_FALSE(bad_width.is_error);
}

TEST_F(ScreenText, WaitsEndAtAStopAndRecognitionAtItsTimeOut) {
  // The flag may be raised before the wait begins or during it; the call has to end in both cases.
  std::thread raiser([&] { ctx_.stop->store(true); });
  // The wait asked for is about 31 years, so a missed stop shows up as a hanging test.
  const ToolOutcome stopped = ui(Json{{"wait_ms", 1000000000000LL}, {"shot", false}});
  // Joined before the flag is lowered, or the thread could raise it again afterwards.
  raiser.join();
  EXPECT_EQ(stopped.text, "完成（没有指定任何动作）");
  // The tools see this flag through the context; left raised, it could end the calls below early.
  ctx_.stop->store(false);

  fake_.until_cancelled = true;
  ScreenTextOptions quick = scripted();
  quick.recognition_timeout = 1ms;
  const ToolOutcome late = run_screen_find_text_tool(ctx_, Json::object(), quick);
  // The limit of 1 ms is worded as 1 second: the message does not go below one.
  EXPECT_EQ(late.text, "屏幕识别失败：超过 1 秒没完成，已放弃");
  EXPECT_TRUE(late.is_error);
  EXPECT_TRUE(fake_.gave_up.load());  // the recognition had ended when the call returned
  // The same time-out, reported by the other tool with its own opening words.
  const ToolOutcome late_ui = run_ui_action_tool(ctx_, Json{{"find", "x"}, {"shot", false}}, quick);
  EXPECT_EQ(late_ui.text, "识别屏幕文字失败：超过 1 秒没完成，已放弃");

  // The same limit ends a real recognition through the engine's monitor.
  ScreenTextOptions real;
  real.recognition_timeout = 1ms;
  EXPECT_EQ(run_screen_find_text_tool(ctx_, Json::object(), real).text, "屏幕识别失败：超过 1 秒没完成，已放弃");
}

// Tesseract reading the target: 保存 is found where the target drew it, and the whole chain works
// on it with the user's clipboard kept.
TEST_F(ScreenText, TesseractFindsTheLabelAndTheChainClicksTypesAndPresses) {
  const auto label = log_->label("保存");
  ASSERT_TRUE(label);
  const ToolOutcome found = run_builtin_tool("screen_find_text", Json{{"query", "保存"}}, ctx_);
  ASSERT_FALSE(found.is_error) << found.text;
  // The explanation above the list also contains an opening bracket, so the search is for one that
  // starts a line; the + 1 below steps over the line break.
  const auto at = found.text.find("\n(");
  ASSERT_NE(at, std::string::npos) << found.text;
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(found.text.c_str() + at + 1, "(%d,%d)", &x, &y), 2) << found.text;
  // Recognised boxes follow the drawn characters and need not agree with the reported label to the
  // pixel, hence a margin of 8.
  EXPECT_LE(std::abs(x - label->x), 8) << found.text << " label at " << label->x << "," << label->y;
  EXPECT_LE(std::abs(y - label->y), 8) << found.text << " label at " << label->x << "," << label->y;

  // The clipboard as another program holds it.
  platform::ChildCommand clip;
  clip.program = "xclip";
  clip.args = {"-selection", "clipboard", "-i"};
  clip.in = platform::StreamMode::Pipe;
  clip.out = platform::StreamMode::Null;
  clip.err = platform::StreamMode::Null;
  auto holder = platform::spawn_in_job(clip);
  ASSERT_TRUE(holder) << holder.error();
  // The 8 is the length of "old text", written without a terminating zero.
  ASSERT_EQ(::write(holder->stdin_fd(), "old text", 8), 8);
  // xclip takes the selection once its input ends, then leaves a background process to serve it.
  // The exit awaited next therefore means that the clipboard is set.
  holder->close_stdin();
  ASSERT_TRUE(holder->wait_exit(10s).has_value());

  const ToolOutcome out = run_builtin_tool(
      "ui_action", Json{{"window", "velmo target"}, {"find", "保存"}, {"text", "你好"}, {"keys", "{ENTER}"}, {"wait_ms", 0}},
      ctx_);
  ASSERT_FALSE(out.is_error) << out.text;
  int cx = 0, cy = 0;
  const auto found_at = out.text.find("找到「保存」在 (");
  ASSERT_NE(found_at, std::string::npos) << out.text;
  // The exact point depends on what the engine recognised, so it is read from the report and only
  // has to lie within the label.
  ASSERT_EQ(std::sscanf(out.text.c_str() + found_at + std::string("找到「保存」在 (").size(), "%d, %d", &cx, &cy), 2);
  EXPECT_GE(cx, label->x);
  EXPECT_LE(cx, label->x + label->width);
  EXPECT_GE(cy, label->y);
  EXPECT_LE(cy, label->y + label->height);
  // Built from the point just read, so it checks that the click went to the position found and
  // that the steps are reported in order. The doubled braces print as single ones.
  const std::string head = fmt::format(
      "已切到「velmo target」；找到「保存」在 ({}, {})；已点击 ({}, {})；已输入 2 个字；已按键 {{ENTER}}；截图：", cx, cy, cx, cy);
  ASSERT_TRUE(out.text.starts_with(head)) << out.text;
  EXPECT_TRUE(fs::exists(out.text.substr(head.size())));
  EXPECT_EQ(out.images.size(), 1u);
  // The target's log shows that the steps took effect, which the tool's own report cannot prove.
  EXPECT_TRUE(log_->wait_for("clicked 保存"));
  EXPECT_TRUE(log_->wait_for("entry 你好"));
  EXPECT_TRUE(log_->wait_for("key Return -"));

  platform::ChildCommand read;
  read.program = "xclip";
  read.args = {"-selection", "clipboard", "-o"};
  auto kept = platform::run_in_job(read, 10s, nullptr);
  ASSERT_TRUE(kept) << kept.error();
  // Entering the text must leave the clipboard as the other program set it.
  EXPECT_EQ(kept->out, "old text");
}

// Two monitors side by side with the primary on the right: the target, at the root's left edge, lies at
// negative positions, and recognised positions and clicks use those.
TEST_F(ScreenText, PositionsCountFromThePrimaryMonitor) {
  // The server is shared by the suite. The destructor removes the monitors even when an assertion
  // ends the test early, so later tests get the single screen back.
  const test::TwoMonitors monitors(display_);
  ASSERT_TRUE(monitors.set());
  const auto label = log_->label("保存");
  ASSERT_TRUE(label);

  find_text(Json::object());  // the primary monitor only
  // Half of the 1920 pixel screen: without a region only the primary monitor is captured.
  EXPECT_EQ(fake_.seen_width, 960);

  const ToolOutcome found = run_builtin_tool(
      "screen_find_text", Json{{"query", "保存"}, {"x", -960}, {"y", 0}, {"width", 960}, {"height", 1080}}, ctx_);
  int x = 0, y = 0;
  const auto at = found.text.find("\n(");
  ASSERT_NE(at, std::string::npos) << found.text;
  ASSERT_EQ(std::sscanf(found.text.c_str() + at + 1, "(%d,%d)", &x, &y), 2) << found.text;
  // The label is logged in root coordinates, while the tool counts from the primary monitor, which
  // begins at root x 960. A label at root x 100 is thus expected near -860.
  EXPECT_LE(std::abs(x - (label->x - 960)), 8) << found.text;
  EXPECT_LE(std::abs(y - label->y), 8) << found.text;

  const ToolOutcome clicked = run_builtin_tool(
      "ui_action", Json{{"find", "保存"}, {"x", -960}, {"y", 0}, {"width", 960}, {"height", 1080}, {"shot", false}, {"wait_ms", 0}},
      ctx_);
  EXPECT_FALSE(clicked.is_error) << clicked.text;
  EXPECT_TRUE(log_->wait_for("clicked 保存")) << clicked.text;
  // Both the pointer and the label are in root coordinates, so no shift by 960 is needed here.
  const auto [px, py] = pointer();
  EXPECT_GE(px, label->x);
  EXPECT_LE(px, label->x + label->width);
  EXPECT_GE(py, label->y);
  EXPECT_LE(py, label->y + label->height);

}

TEST_F(ScreenText, WithoutModelsThereIsNoEngine) {
  // Tesseract looks for its models in the directory named by TESSDATA_PREFIX; an empty one leaves
  // it without any language.
  const fs::path empty = dir_ / "tessdata";
  fs::create_directories(empty);
  ::setenv("TESSDATA_PREFIX", empty.c_str(), 1);
  const ToolOutcome none = run_builtin_tool("screen_find_text", Json::object(), ctx_);
  // Both calls must run before the variable is removed again, as it applies to the whole process.
  const ToolOutcome ui_none = run_builtin_tool("ui_action", Json{{"find", "保存"}, {"shot", false}, {"wait_ms", 0}}, ctx_);
  ::unsetenv("TESSDATA_PREFIX");
  EXPECT_EQ(none.text,
            "这台机器没有可用的 OCR 语言包（Tesseract 的 chi_sim/eng 建不出来）。可以用 screenshot 看图，或先安装中文语言包。");
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(ui_none.text, "这台机器没有 OCR 语言包，没法按文字找位置。");
}

// Works without the fixture and needs no X server. DISPLAY stays unset afterwards; the fixture's
// SetUp sets it again for its own tests.
TEST(ScreenTextNoDisplay, EveryStepNamesTheMissingDisplay) {
  ::unsetenv("DISPLAY");
  const auto ctx = ToolContext::make(fs::temp_directory_path(), "s1");
  const std::string no_display = "连不上 X 显示（DISPLAY=）";
  // Each row ends at its first step that needs the display, which shows the order: window, capture
  // for the search, text, keys. The second row never gets to its find, and the fourth never gets
  // to its keys.
  const struct {
    const char* tool;
    Json input;
    std::string text;
  } rows[] = {
      {"screen_find_text", Json::object(), "屏幕识别失败：" + no_display},
      {"ui_action", Json{{"window", "a"}, {"find", "b"}}, "切窗口失败：" + no_display},
      {"ui_action", Json{{"find", "b"}, {"text", "c"}}, "截屏失败：" + no_display},
      {"ui_action", Json{{"text", "c"}, {"keys", "d"}}, "输入失败：" + no_display},
      {"ui_action", Json{{"keys", "d"}}, "按键失败：" + no_display},
  };
  for (const auto& row : rows) {
    const ToolOutcome out = run_builtin_tool(row.tool, row.input, ctx);
    EXPECT_EQ(out.text, row.text) << row.tool << " " << row.input.dump();
    EXPECT_TRUE(out.is_error);
  }
  const ToolOutcome shot = run_builtin_tool("ui_action", Json{{"wait_ms", 0}}, ctx);
  EXPECT_EQ(shot.text, "；截图失败：" + no_display);
  // As with a bad width, a failed closing screenshot is reported but is not an error, even without
  // a display.
  EXPECT_FALSE(shot.is_error);
}

TEST(RecognisedWords, NoBlankBetweenTwoCjkCharacters) {
  // A blank stays wherever one neighbour is a Latin word or a number. The full-width comma counts
  // as CJK, so nothing is put around it, and no words give an empty line.
  const struct {
    std::vector<std::string> words;
    std::string line;
  } rows[] = {
      {{"保", "存"}, "保存"},
      {{"保存", "文件", "Save", "file"}, "保存文件 Save file"},
      {{"打开", "3", "个"}, "打开 3 个"},
      {{"完成", "，", "继续"}, "完成，继续"},
      {{"Build", "OK"}, "Build OK"},
      {{}, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(platform::join_recognised_words(row.words), row.line);
}

}  // namespace
}  // namespace velmo
