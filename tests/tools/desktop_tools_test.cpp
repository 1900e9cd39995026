// The desktop tools against a real X server: a private Xvfb with coloured windows placed on it.
#include "tools/desktop_tools.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <mutex>
#include <ranges>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/x11/desktop_job.h"
#include "tools/executor.h"
#include "tools/private_xvfb.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A decoded picture as tightly packed 8-bit RGB, three bytes per pixel, rows from the top down.
struct Png {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    // Row-major offset: in a picture 40 wide, pixel (5, 2) starts at byte (2 * 40 + 5) * 3 = 255.
    // The range isn't checked, so callers must stay inside width and height.
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Decodes with libpng's simplified API and gives nullopt when the file is missing or isn't a
// readable PNG, so tests assert on the result before they look at pixels.
std::optional<Png> read_png(const fs::path& path) {
  png_image image{};
  // libpng wants the structure zeroed and the version set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // The format is set after the header is read and before the buffer is sized: PNG_IMAGE_SIZE
  // depends on it, and libpng converts whatever the file holds to it.
  image.format = PNG_FORMAT_RGB;
  Png png;
  png.width = static_cast<int>(image.width);
  png.height = static_cast<int>(image.height);
  png.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) return std::nullopt;
  return png;
}

// One Xvfb for the whole suite, on a display number it picks itself.
class DesktopTools : public ::testing::Test {
 protected:
  // Runs once for each suite that uses this fixture or inherits this function, so such suites get
  // a fresh server of their own. The static members are shared by the derived fixtures, and
  // TearDownTestSuite clears them before the next suite fills them again.
  static void SetUpTestSuite() { start_server("1920x1080x24"); }
  static void start_server(const char* screen) {
    auto xvfb = test::start_private_xvfb(screen);
    // On failure dpy_ stays null, and SetUp then skips each test instead of failing it.
    if (!xvfb) return;
    xvfb_ = new platform::JobChild(std::move(xvfb->server));
    display_ = xvfb->display;
    dpy_ = XOpenDisplay(display_.c_str());
  }
  static void TearDownTestSuite() {
    // The connection is closed before the server goes, since Xlib ends the process when it finds
    // its connection broken.
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (!dpy_) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", display_.c_str(), 1);
    // The process id and test name keep parallel runs apart. Anything left by an earlier run under
    // the same name is removed first.
    dir_ = fs::temp_directory_path() /
           fmt::format("velmo-desktop-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ctx_ = ToolContext::make(dir_, "s1");
  }
  void TearDown() override {
    // The server outlives the test, so windows left on it would show up in the next test's
    // pictures and window lists. This also runs after a skipped SetUp; the list is then empty and
    // dpy_ may be null.
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    if (dpy_) XSync(dpy_, False);
    windows_.clear();
    fs::remove_all(dir_);
  }

  // A window of one colour at a root position, shown without a window manager's frame.
  void block(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes attrs{};
    // Keeps a window manager from moving or framing the window, so it lies exactly at the position
    // asked for.
    attrs.override_redirect = True;
    // On this 24-bit screen the pixel value is 0xRRGGBB. The server paints the background itself,
    // so no drawing or expose handling is needed.
    attrs.background_pixel = rgb;
    const Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy_, win);
    // Waits until the server has handled the requests; without it a capture over another
    // connection could come before the window.
    XSync(dpy_, False);
    windows_.push_back(win);
  }

  ToolOutcome shot(const Json& input) { return run_builtin_tool("screenshot", input, ctx_); }

  static inline platform::JobChild* xvfb_ = nullptr;
  static inline Display* dpy_ = nullptr;
  static inline std::string display_;
  fs::path dir_;
  ToolContext ctx_;
  std::vector<Window> windows_;
};

constexpr std::array<int, 3> kRed{255, 0, 0};
constexpr std::array<int, 3> kBlue{0, 0, 255};
constexpr std::array<int, 3> kBlack{0, 0, 0};

// Takes the path out of the tool's text: everything after the marker up to the end of that line.
// Without the marker it is empty, and the checks on the path then fail.
std::string saved_path(const std::string& text) {
  const std::string marker = "保存路径：";
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  std::string rest = text.substr(at + marker.size());
  return rest.substr(0, rest.find('\n'));
}

TEST_F(DesktopTools, TheWholeScreenIsScaledToTheDefaultWidth) {
  // The two blocks split the 1920-wide screen in half. At the default width of 1280 the scale is
  // 2/3, so the height is 1080 * 2/3 = 720; pixel (100, 100) comes from about (150, 150) in the
  // red half and (1200, 600) from about (1800, 900) in the blue half.
  block(0, 0, 960, 1080, 0xFF0000);
  block(960, 0, 960, 1080, 0x0000FF);
  const ToolOutcome out = shot(Json::object());
  ASSERT_FALSE(out.is_error) << out.text;
  const std::string path = saved_path(out.text);
  EXPECT_TRUE(fs::path(path).parent_path() == dir_ / ".velmo_tmp") << path;
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("shot-")) << path;
  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_EQ(out.images[0].media_type, "image/png");
  const auto png = read_png(path);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1280);
  EXPECT_EQ(png->height, 720);
  EXPECT_EQ(png->at(100, 100), kRed);
  EXPECT_EQ(png->at(1200, 600), kBlue);
}

TEST_F(DesktopTools, ARegionIsCapturedExactlyAndOffScreenPartsAreBlack) {
  block(100, 200, 40, 30, 0xFF0000);
  const ToolOutcome out = shot(Json{{"path", "r.png"}, {"x", 100}, {"y", 200}, {"width", 40}, {"height", 30}});
  ASSERT_FALSE(out.is_error) << out.text;
  auto png = read_png(dir_ / "r.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 40);
  EXPECT_EQ(png->height, 30);
  // The region matches the block exactly, so red in both opposite corners means that it is neither
  // shifted nor scaled.
  EXPECT_EQ(png->at(0, 0), kRed);
  EXPECT_EQ(png->at(39, 29), kRed);

  block(0, 0, 50, 50, 0x0000FF);
  // The region starts 20 pixels left of the screen. Column 5 is therefore screen x -15, outside
  // and black, while column 25 is x 5, inside the blue block.
  const ToolOutcome edge = shot(Json{{"path", "edge.png"}, {"x", -20}, {"y", 0}, {"width", 40}, {"height", 10}});
  ASSERT_FALSE(edge.is_error) << edge.text;
  png = read_png(dir_ / "edge.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->at(5, 5), kBlack);
  EXPECT_EQ(png->at(25, 5), kBlue);

  // A width of 0 or a missing height means the whole screen; max_width equal to it leaves it as is.
  const ToolOutcome whole = shot(Json{{"path", "w.png"}, {"x", 5}, {"width", 0}, {"max_width", 1920}});
  ASSERT_FALSE(whole.is_error) << whole.text;
  png = read_png(dir_ / "w.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1920);
}

TEST_F(DesktopTools, PathsExtensionsAndFailures) {
  const ToolOutcome jpg = shot(Json{{"path", "a.jpg"}, {"width", 10}, {"height", 10}});
  ASSERT_EQ(jpg.images.size(), 1u) << jpg.text;
  EXPECT_EQ(jpg.images[0].media_type, "image/png");  // the bytes are PNG whatever the name

  const ToolOutcome bmp = shot(Json{{"path", "a.bmp"}, {"width", 10}, {"height", 10}});
  // The capture itself worked and the file stays; only the attachment is missing, and the text
  // says so. This is not an error.
  EXPECT_FALSE(bmp.is_error);
  EXPECT_TRUE(bmp.images.empty());
  EXPECT_TRUE(bmp.text.ends_with("\n（图片太大或读取失败，没能附上）")) << bmp.text;
  EXPECT_TRUE(fs::exists(dir_ / "a.bmp"));

  const fs::path outside = fs::temp_directory_path() / fmt::format("velmo-outside-{}.png", ::getpid());
  const ToolOutcome refused = shot(Json{{"path", outside.string()}});
  EXPECT_TRUE(refused.is_error);
  // A path outside the session directory is turned down before anything is written, and the
  // outcome is marked as skipped as well as an error.
  EXPECT_TRUE(refused.skipped);
  EXPECT_FALSE(fs::exists(outside));

  const ToolOutcome zero = shot(Json{{"path", "z.png"}, {"max_width", 0}});
  EXPECT_TRUE(zero.is_error);
  EXPECT_TRUE(zero.text.starts_with("截图失败：")) << zero.text;
  // A failed capture must leave no file behind.
  EXPECT_FALSE(fs::exists(dir_ / "z.png"));

  const ToolOutcome huge = shot(Json{{"path", "h.png"}, {"width", 40000}, {"height", 10}});
  EXPECT_TRUE(huge.is_error) << huge.text;

  ::unsetenv("DISPLAY");
  const ToolOutcome none = shot(Json{{"path", "n.png"}});
  // With the variable unset the message shows an empty display name. The next test's SetUp sets
  // DISPLAY again.
  EXPECT_EQ(none.text, "截图失败：连不上 X 显示（DISPLAY=）");
  EXPECT_TRUE(none.is_error);
}

// Two monitors side by side with the primary on the right: the left one lies at negative x.
TEST_F(DesktopTools, AJobEndsAtItsTimeOutOrAStopAndItsWorkerIsJoined) {
  std::atomic<bool> worker_done{false};
  // Plays a worker that ends only when its session is cancelled, and then still returns a value.
  // That late value must not replace the timeout or stop error.
  const auto until_cancelled = [&](platform::DesktopSession& session) -> std::expected<std::string, std::string> {
    while (!session.cancelled()) std::this_thread::sleep_for(1ms);
    worker_done.store(true);
    return std::string("late");
  };
  auto timed_out = platform::run_desktop_job(until_cancelled, 1ms, nullptr);
  ASSERT_FALSE(timed_out);
  // The limit is reported in whole seconds, and 1ms shows as 1.
  EXPECT_EQ(timed_out.error(), "超过 1 秒没完成，已放弃");
  // The flag lives on this stack frame and the worker writes to it by reference, so
  // run_desktop_job must not return before the worker has ended.
  EXPECT_TRUE(worker_done.load());

  // The stop comes while the job runs (one raised before the call starts nothing at all).
  worker_done.store(false);
  // The started flag makes the raiser wait until the worker is running, so the stop reaches a job
  // in progress.
  std::atomic<bool> stop{false}, started{false};
  const auto until_cancelled_once_started = [&](platform::DesktopSession& session) {
    started.store(true);
    return until_cancelled(session);
  };
  std::thread raiser([&] {
    while (!started.load()) std::this_thread::sleep_for(1ms);
    stop.store(true);
  });
  // The 60s limit is far off, so the error can only come from the stop flag.
  auto stopped = platform::run_desktop_job(until_cancelled_once_started, 60s, &stop);
  raiser.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "已停止");
  EXPECT_TRUE(worker_done.load());
}

// Two monitors side by side on one 3840×1080 root, the primary one on the right: desktop (0,0) is
// root (1920,0), and the left monitor lies at negative x.
class TwoMonitorDesktop : public DesktopTools {
 protected:
  // Hides the base function, so this suite gets a server twice as wide. The monitors are laid over
  // its single screen with xrandr.
  static void SetUpTestSuite() {
    start_server("3840x1080x24");
    if (!dpy_) return;
    // Each string is split at the spaces into a name and a geometry: pixels and millimetres of
    // both sides, then the offset. The asterisk marks the primary monitor, and the final "none"
    // ties the monitor to no output.
    for (const char* monitor : {"LEFT 1920/508x1080/286+0+0", "*RIGHT 1920/508x1080/286+1920+0"}) {
      platform::ChildCommand c;
      c.program = "xrandr";
      c.args = {"--setmonitor"};
      for (auto word : std::views::split(std::string_view(monitor), ' ')) c.args.emplace_back(word.begin(), word.end());
      c.args.emplace_back("none");
      c.env = {{"DISPLAY", display_}};
      auto run = platform::run_in_job(c, 30s, nullptr);
      // Kept rather than asserted, so that SetUp can skip each test with the reason when xrandr is
      // missing or refuses the layout.
      if (!run || run->exit_code != 0) twomon_failure_ = run ? run->err : run.error();
    }
  }
  void SetUp() override {
    DesktopTools::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so a derived SetUp has to ask
    // IsSkipped() itself.
    if (!IsSkipped() && !twomon_failure_.empty()) GTEST_SKIP() << "xrandr --setmonitor: " << twomon_failure_;
  }
  static inline std::string twomon_failure_;
};

TEST_F(TwoMonitorDesktop, NegativeCoordinatesReachTheMonitorLeftOfThePrimary) {
  block(100, 100, 200, 200, 0xFF0000);         // left monitor
  block(1920 + 100, 100, 200, 200, 0x0000FF);  // primary
  // Desktop x -1820 is root x 1920 - 1820 = 100, the left edge of the red block.
  const ToolOutcome left = shot(Json{{"path", "l.png"}, {"x", -1920 + 100}, {"y", 100}, {"width", 200}, {"height", 200}});
  ASSERT_FALSE(left.is_error) << left.text;
  auto png = read_png(dir_ / "l.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->at(0, 0), kRed);
  EXPECT_EQ(png->at(199, 199), kRed);
  // The default picture is the primary monitor alone.
  const ToolOutcome whole = shot(Json{{"path", "p.png"}, {"max_width", 1920}});
  ASSERT_FALSE(whole.is_error) << whole.text;
  png = read_png(dir_ / "p.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1920);
  // Pixel (150, 150) of the primary is root (2070, 150), inside the blue block that starts at root
  // x 2020. A picture of the left monitor would show red here.
  EXPECT_EQ(png->at(150, 150), kBlue);

  // A logging window over the left monitor sees the click at the root point the desktop point maps to.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = ButtonPressMask;
  // Covers root x 400 to 499 and y 250 to 349. The click at desktop (-1480, 310) is root (440,
  // 310) and so lands inside it.
  const Window target = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 400, 250, 100, 100, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XStoreName(dpy_, target, "velmo-left");
  XMapRaised(dpy_, target);
  XSync(dpy_, False);
  windows_.push_back(target);
  EXPECT_EQ(run_builtin_tool("desktop", Json{{"action", "move"}, {"x", -1500}, {"y", 300}}, ctx_).text,
            "OK：moved -1500,300");
  Window r, c;
  int px = 0, py = 0, wx, wy;
  unsigned mask;
  // Asks the server where the pointer really is: -1500 + 1920 = 420.
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &c, &px, &py, &wx, &wy, &mask);
  EXPECT_EQ(px, 420);
  EXPECT_EQ(py, 300);
  EXPECT_EQ(run_builtin_tool("desktop", Json{{"action", "click"}, {"x", -1480}, {"y", 310}}, ctx_).text,
            "OK：clicked -1480,310");
  XSync(dpy_, False);
  XEvent e{};
  // Takes only a ButtonPress on this window out of the queue, so other events can't satisfy the
  // check.
  ASSERT_TRUE(XCheckTypedWindowEvent(dpy_, target, ButtonPress, &e));
  EXPECT_EQ(e.xbutton.x_root, 440);
  EXPECT_EQ(e.xbutton.y_root, 310);

  // Window rectangles are in the same coordinates.
  const ToolOutcome list = run_builtin_tool("desktop", Json{{"action", "win_list"}}, ctx_);
  // The window's root x of 400 is listed as 400 - 1920 = -1520.
  EXPECT_NE(list.text.find(fmt::format("{}|velmo-left|-1520,250,100,100", target)), std::string::npos) << list.text;
}

// A plain window that logs the pointer and key events it receives.
struct EventLog {
  Display* dpy;
  Window win;
  struct Entry {
    int type;
    unsigned detail;  // button or keysym
    unsigned state;
    int x, y;
  };
  // Empties the event queue and returns the presses in order. XSync first brings in everything the
  // server has already handled, so a call right after a tool returns sees its input, and a second
  // call sees only what came later.
  std::vector<Entry> take() {
    XSync(dpy, False);
    std::vector<Entry> out;
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ButtonPress) out.push_back({ButtonPress, e.xbutton.button, e.xbutton.state, e.xbutton.x_root, e.xbutton.y_root});
      if (e.type == KeyPress)
        out.push_back({KeyPress, static_cast<unsigned>(XLookupKeysym(&e.xkey, 0)), e.xkey.state, 0, 0});
    }
    return out;
  }
};

class DesktopInput : public DesktopTools {
 protected:
  void SetUp() override {
    DesktopTools::SetUp();
    if (IsSkipped()) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0x808080;
    attrs.event_mask = ButtonPressMask | KeyPressMask;
    log_.dpy = dpy_;
    // Fills the whole screen, so a click at any position reaches this window, and its root
    // coordinates are those given to the tool.
    log_.win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XStoreName(dpy_, log_.win, "velmo-target");
    XMapRaised(dpy_, log_.win);
    XSync(dpy_, False);
    // No window manager runs here to give the window the keyboard, so the focus is set directly.
    // The window must already be visible, or the server refuses the request.
    XSetInputFocus(dpy_, log_.win, RevertToParent, CurrentTime);
    windows_.push_back(log_.win);
    // Drops whatever the setup caused, so the first take() in a test holds only that test's input.
    log_.take();
  }
  ToolOutcome desk(const Json& input) { return run_builtin_tool("desktop", input, ctx_); }
  EventLog log_{};
};

TEST_F(DesktopInput, PointerClicksAndInputErrors) {
  EXPECT_EQ(desk(Json{{"action", "move"}, {"x", 300}, {"y", 400}}).text, "OK：moved 300,400");
  Window r, c;
  int px, py, wx, wy;
  unsigned mask;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &c, &px, &py, &wx, &wy, &mask);
  EXPECT_EQ(px, 300);
  EXPECT_EQ(py, 400);

  const struct {
    const char* action;
    unsigned button;
    size_t presses;
  } rows[] = {{"click", 1, 1}, {"double_click", 1, 2}, {"right_click", 3, 1}};
  // A double click must arrive as two presses of button 1 at the same point, and a right click as
  // one press of button 3, though the reply text is the same for each.
  for (const auto& row : rows) {
    const ToolOutcome out = desk(Json{{"action", row.action}, {"x", 100}, {"y", 200}});
    EXPECT_EQ(out.text, "OK：clicked 100,200") << row.action;
    const auto events = log_.take();
    ASSERT_EQ(events.size(), row.presses) << row.action;
    for (const auto& e : events) {
      EXPECT_EQ(e.detail, row.button) << row.action;
      EXPECT_EQ(e.x, 100);
      EXPECT_EQ(e.y, 200);
    }
  }
  // A fractional coordinate counts as missing; it isn't rounded.
  const ToolOutcome half = desk(Json{{"action", "click"}, {"x", 100.5}, {"y", 200}});
  EXPECT_EQ(half.text, "点击需要 x 和 y");
  EXPECT_TRUE(half.is_error);
  EXPECT_EQ(desk(Json{{"action", "move"}, {"x", 1}}).text, "move 需要 x 和 y");
  // Action names are case-sensitive. A wrong, missing or non-string action is answered with a list
  // of the valid ones, and "win_move" stands for that list here.
  for (const Json& bad : {Json{{"action", "Click"}}, Json::object(), Json{{"action", 3}}}) {
    const ToolOutcome out = desk(bad);
    EXPECT_TRUE(out.is_error);
    EXPECT_NE(out.text.find("win_move"), std::string::npos) << out.text;
  }
  // None of the refused calls may have sent a click or key before failing.
  EXPECT_TRUE(log_.take().empty());
}

TEST_F(DesktopInput, ScrollTurnsOneClickPerNotch) {
  // In X a wheel notch is a button press: 4 turns up and 5 down. One notch is 120 units, so 360
  // gives three presses; no amount at all gives one notch down, and an amount smaller than a notch
  // still turns one.
  const struct {
    Json input;
    unsigned button;
    size_t clicks;
  } rows[] = {
      {Json{{"action", "scroll"}}, 5, 1},
      {Json{{"action", "scroll"}, {"amount", 360}}, 4, 3},
      {Json{{"action", "scroll"}, {"amount", 4294967301LL}}, 4, 1},  // 2^32 + 5 acts as 5
  };
  for (const auto& row : rows) {
    EXPECT_EQ(desk(row.input).text, "OK：scrolled") << row.input.dump();
    const auto events = log_.take();
    ASSERT_EQ(events.size(), row.clicks) << row.input.dump();
    for (const auto& e : events) EXPECT_EQ(e.detail, row.button) << row.input.dump();
  }
}

TEST_F(DesktopInput, KeysInSendKeysNotation) {
  EXPECT_EQ(desk(Json{{"action", "key"}, {"keys", "^s"}}).text, "OK：key sent");
  auto events = log_.take();
  ASSERT_FALSE(events.empty());
  // Pressing Control is logged as well, so the letter is looked for at the end of the log.
  EXPECT_EQ(events.back().detail, static_cast<unsigned>(XK_s));
  EXPECT_TRUE(events.back().state & ControlMask);

  EXPECT_EQ(desk(Json{{"action", "key"}, {"keys", "{ENTER}"}}).text, "OK：key sent");
  events = log_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, static_cast<unsigned>(XK_Return));

  EXPECT_EQ(desk(Json{{"action", "key"}, {"keys", "+(ab)"}}).text, "OK：key sent");
  std::vector<unsigned> letters;
  // The group must hold Shift over both letters. The filter drops the entry for the Shift key
  // itself.
  for (const auto& e : log_.take())
    if (e.detail == XK_a || e.detail == XK_b) {
      letters.push_back(e.detail);
      EXPECT_TRUE(e.state & ShiftMask);
    }
  EXPECT_EQ(letters, (std::vector<unsigned>{XK_a, XK_b}));

  // Both failing inputs start with Control. The error must name the part that can't be typed, and
  // Control must not stay pressed.
  const ToolOutcome unknown = desk(Json{{"action", "key"}, {"keys", "^{NOPE}"}});
  EXPECT_TRUE(unknown.is_error);
  EXPECT_NE(unknown.text.find("NOPE"), std::string::npos) << unknown.text;
  const ToolOutcome no_key = desk(Json{{"action", "key"}, {"keys", "^你"}});  // no key types it
  EXPECT_TRUE(no_key.is_error);
  EXPECT_NE(no_key.text.find("你"), std::string::npos) << no_key.text;
  // One bit for each of the 256 keycodes, set while that key is down.
  char keymap[32];
  XQueryKeymap(dpy_, keymap);
  EXPECT_TRUE(std::all_of(std::begin(keymap), std::end(keymap), [](char b) { return b == 0; }));  // nothing held
  EXPECT_EQ(desk(Json{{"action", "key"}, {"keys", ""}}).text, "key 需要 keys，例如 ^s（Ctrl+S）、{ENTER}、{ESC}");
}

TEST_F(DesktopInput, WindowListShowsTitledVisibleWindows) {
  const ToolOutcome out = desk(Json{{"action", "win_list"}});
  // Compares the complete text, so an extra window in the list would fail the test too.
  EXPECT_EQ(out.text, fmt::format("OK：{}|velmo-target|0,0,1920,1080", log_.win));
}

// Windows under a real window manager (openbox), which frames, iconifies and maximises them.
class DesktopWindows : public DesktopTools {
 protected:
  void SetUp() override {
    DesktopTools::SetUp();
    if (IsSkipped()) return;
    platform::ChildCommand c;
    c.program = "openbox";
    // HOME and the config directory point into the test's own directory, so the settings of the
    // user running the tests don't change how windows behave.
    c.env = {{"DISPLAY", display_}, {"HOME", dir_.string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
    c.out = platform::StreamMode::Null;
    c.err = platform::StreamMode::Null;
    auto wm = platform::spawn_in_job(c);
    if (!wm) GTEST_SKIP() << "openbox: " << wm.error();
    wm_ = std::move(*wm);
    // A running manager announces itself with this property on the root window.
    ASSERT_TRUE(wait([&] { return !longs(DefaultRootWindow(dpy_), "_NET_SUPPORTING_WM_CHECK").empty(); }));
    // Not override-redirect, unlike the other windows here: the manager has to take it over for
    // its states to work.
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 200, 150, 400, 300, 0, 0, 0x00FF00);
    XStoreName(dpy_, win_, "Velmo Window");
    windows_.push_back(win_);
    // The manager may still be starting: a window mapped before it watches the root stays unmanaged,
    // so it is mapped again until the manager has taken it.
    bool managed = false;
    for (int attempt = 0; attempt < 20 && !managed; ++attempt) {
      XUnmapWindow(dpy_, win_);
      XMapWindow(dpy_, win_);
      XSync(dpy_, False);
      // 50 tries of 10ms give about half a second for each mapping, or some ten seconds over the
      // 20 attempts.
      managed = wait_up_to(50, [&] { return state() == NormalState; });
    }
    ASSERT_TRUE(managed) << debug();
    // The manager lists its clients after it has set their state; the tools find windows by that list.
    ASSERT_TRUE(wait([&] {
      const auto listed = longs(DefaultRootWindow(dpy_), "_NET_CLIENT_LIST");
      return std::find(listed.begin(), listed.end(), win_) != listed.end();
    })) << debug();
  }
  // Says why the window isn't managed: with a frame its parent differs from the root, and wm_exit
  // is -1 unless an exit code is known.
  std::string debug() {
    Window r, parent;
    Window* children = nullptr;
    unsigned n = 0;
    XQueryTree(dpy_, win_, &r, &parent, &children, &n);
    if (children) XFree(children);
    return fmt::format("parent {} root {} wm_exit {}", parent, r, wm_.peek_exit().value_or(-1));
  }
  void TearDown() override {
    // The windows go while the manager is still running; its job is closed afterwards.
    DesktopTools::TearDown();
    wm_.close_job();
  }

  // Reads a property of 32-bit items, at most 1024 of them. A missing property or another format
  // gives an empty list.
  std::vector<unsigned long> longs(Window w, const char* name) {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, name, False), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32)
      out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    if (data) XFree(data);
    return out;
  }
  long state() {
    const auto v = longs(win_, "WM_STATE");
    // The first item of WM_STATE is the state. A window without the property isn't managed, which
    // counts as withdrawn.
    return v.empty() ? WithdrawnState : static_cast<long>(v[0]);
  }
  template <class F>
  bool wait(F f) { return wait_up_to(500, f); }
  template <class F>
  bool wait_up_to(int tries, F f) {
    // Each try syncs first, so the condition is tested against what the server has handled by
    // then. With 10ms between tries, wait() gives up after about five seconds.
    for (int i = 0; i < tries; ++i) {
      XSync(dpy_, False);
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ToolOutcome desk(const Json& input) { return run_builtin_tool("desktop", input, ctx_); }

  platform::JobChild wm_;
  Window win_ = 0;
};

TEST_F(DesktopWindows, StatesMovesAndMissingWindows) {
  const auto handle = static_cast<int64_t>(win_);
  // A title matches as part of the window's title and without regard to case: "VELMO win" finds
  // "Velmo Window".
  EXPECT_EQ(desk(Json{{"action", "win_focus"}, {"title", "VELMO win"}}).text, "OK：focused");
  EXPECT_EQ(longs(DefaultRootWindow(dpy_), "_NET_ACTIVE_WINDOW"), std::vector<unsigned long>{win_});

  EXPECT_EQ(desk(Json{{"action", "win_min"}, {"handle", handle}}).text, "OK：minimized");
  // Read at once, without waiting, so the tool must return only after the manager has carried out
  // the change.
  EXPECT_EQ(state(), IconicState);
  EXPECT_EQ(desk(Json{{"action", "win_restore"}, {"handle", handle}}).text, "OK：restored");
  EXPECT_EQ(state(), NormalState);
  EXPECT_EQ(desk(Json{{"action", "win_max"}, {"title", "Velmo*ndow"}}).text, "OK：maximized");
  EXPECT_EQ(desk(Json{{"action", "win_restore"}, {"handle", handle}}).text, "OK：restored");

  EXPECT_EQ(desk(Json{{"action", "win_move"}, {"handle", handle}}).text, "OK：moved");
  const ToolOutcome list = desk(Json{{"action", "win_list"}});
  // With no position or size given, win_move puts the window at 0,0 with 800x600; it was made as
  // 400x300 at 200,150.
  EXPECT_NE(list.text.find(fmt::format("{}|Velmo Window|0,0,800,600", win_)), std::string::npos) << list.text;

  // A title that finds nothing is a normal answer, whereas a handle that is no window is an error.
  EXPECT_EQ(desk(Json{{"action", "win_focus"}, {"title", "no such window"}}).text, "OK：NOT_FOUND");
  const ToolOutcome bad = desk(Json{{"action", "win_max"}, {"handle", 12345}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text, "桌面操作失败：句柄 12345 不是窗口");
}

TEST(TitleLike, WildcardsAndCaseFolding) {
  // The rows cover * for any run, ? for one character, sets and negated sets in brackets, and case
  // folding beyond ASCII. A bracket that is never closed stands for itself, so "*[b*" matches
  // "a[b".
  const struct {
    const char* title;
    const char* pattern;
    bool like;
  } rows[] = {
      {"Velmo Window", "*velmo*", true}, {"Velmo Window", "*WIN?OW*", true}, {"保存文件", "*保存*", true},
      {"ÄBC", "*äbc*", true},            {"abc", "*[a-c]bc", true},          {"abc", "[!a]bc", false},
      {"a[b", "*[b*", true},             {"abc", "*x*", false},              {"", "**", true},
  };
  for (const auto& row : rows) EXPECT_EQ(platform::title_like(row.title, row.pattern), row.like) << row.title << " ~ " << row.pattern;
}

// A window that pastes on Ctrl+V the way a text field does: it asks the clipboard for UTF-8 text.
class PasteTarget {
 public:
  // Uses a connection of its own. An Xlib connection must not be shared between threads without
  // locking, so the constructor finishes its calls before starting the thread, and the destructor
  // joins it before touching the connection again. With pastes false the window gets the keys but
  // never asks for the clipboard.
  PasteTarget(const std::string& display, bool pastes) : pastes_(pastes) {
    dpy_ = XOpenDisplay(display.c_str());
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | PropertyChangeMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 800, 600, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~PasteTarget() {
    stop_.store(true);
    thread_.join();
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  std::string pasted() {
    // Only the text is shared with the window's thread, so the lock covers nothing else.
    std::lock_guard lk(mu_);
    return pasted_;
  }
  // The paste arrives on this window's own thread after the typing returned: waits (at most a
  // minute) until it holds `want`, and answers what it holds then.
  std::string pasted_when(const std::string& want) {
    for (int i = 0; i < 6000 && pasted() != want; ++i) std::this_thread::sleep_for(10ms);
    return pasted();
  }

 private:
  void loop() {
    const Atom prop = XInternAtom(dpy_, "PASTED", False);
    while (!stop_.load()) {
      // Polls instead of blocking in XNextEvent, so that the thread notices stop_ even when no
      // event comes.
      if (!XPending(dpy_)) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      // First half of a paste: Ctrl+V asks the clipboard's owner to write its text into the PASTED
      // property. The answer arrives later as a SelectionNotify event.
      if (e.type == KeyPress && pastes_ && XLookupKeysym(&e.xkey, 0) == XK_v && (e.xkey.state & ControlMask))
        XConvertSelection(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), XInternAtom(dpy_, "UTF8_STRING", False), prop,
                          win_, e.xkey.time);
      // Second half: a property of None means that nobody could supply the text, so nothing is
      // added.
      if (e.type == SelectionNotify && e.xselection.property != None) {
        Atom type;
        int format;
        unsigned long count = 0, after;
        unsigned char* data = nullptr;
        // Reads and deletes the property in one call, so the next paste starts with an empty one.
        // UTF-8 text has 8-bit items, so count is in bytes.
        XGetWindowProperty(dpy_, win_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
        std::lock_guard lk(mu_);
        if (data) pasted_.append(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
      }
    }
  }
  Display* dpy_ = nullptr;
  Window win_ = 0;
  bool pastes_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string pasted_;
};

class DesktopTyping : public DesktopTools {
 protected:
  // The clipboard as another program holds it (xclip stays behind as its owner).
  void hold_clipboard(const std::string& text) {
    platform::ChildCommand c;
    c.program = "xclip";
    c.args = {"-selection", "clipboard", "-i"};
    c.in = platform::StreamMode::Pipe;
    c.out = platform::StreamMode::Null;
    c.err = platform::StreamMode::Null;
    auto child = platform::spawn_in_job(c);
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(::write(child->stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // xclip reads its input to the end, so it would wait forever with the pipe open. Once it has
    // the text, it goes into the background and the process started here exits.
    child->close_stdin();
    ASSERT_TRUE(child->wait_exit(10s).has_value());
    xclip_ = std::move(*child);  // its daemon lives in this job
    const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
    // The background process takes the clipboard at a moment of its own, so this polls for an
    // owner, for up to a minute.
    for (int i = 0; i < 6000 && XGetSelectionOwner(dpy_, clipboard) == None; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(XGetSelectionOwner(dpy_, clipboard), static_cast<Window>(None)) << "xclip never took the clipboard";
    ASSERT_EQ(clipboard_text(), text);
  }
  std::string clipboard_text() {
    platform::ChildCommand c;
    c.program = "xclip";
    c.args = {"-selection", "clipboard", "-o"};
    auto run = platform::run_in_job(c, 10s, nullptr);
    // An error comes back in angle brackets, so it can't pass for the expected text and shows in
    // the failure message.
    return run ? run->out : "<" + run.error() + ">";
  }
  ToolOutcome type(const std::string& text) { return run_builtin_tool("desktop", Json{{"action", "type"}, {"text", text}}, ctx_); }

  platform::JobChild xclip_;
};

TEST_F(DesktopTyping, PastesAndGivesTheClipboardBack) {
  hold_clipboard("old text");
  {
    PasteTarget target(display_, true);
    // Counts characters, not bytes: the two take six bytes in UTF-8.
    EXPECT_EQ(type("你好").text, "OK：typed 2 chars");
    EXPECT_EQ(target.pasted_when("你好"), "你好");
  }
  EXPECT_EQ(clipboard_text(), "old text");

  // The first target is gone by now, so this one has the focus. It never fetches the text, so
  // typing must report an error and still give the old clipboard back.
  PasteTarget deaf(display_, false);
  const ToolOutcome refused = type("lost");
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.text.starts_with("桌面操作失败：")) << refused.text;
  EXPECT_EQ(clipboard_text(), "old text");
}

TEST_F(DesktopTyping, AnEmptyClipboardStaysEmpty) {
  // Takes the clipboard away from any owner. After typing there must be no owner again, rather
  // than one that offers an empty text.
  XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), None, CurrentTime);
  XSync(dpy_, False);
  PasteTarget target(display_, true);
  // The line break counts as one character and is pasted with the rest.
  EXPECT_EQ(type("a\nb").text, "OK：typed 3 chars");
  EXPECT_EQ(target.pasted_when("a\nb"), "a\nb");
  EXPECT_EQ(XGetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False)), static_cast<Window>(None));
}

TEST(SendKeys, Notation) {
  // Gives six keys: Shift+a, Tab twice from the repeat count, Return for the tilde, a literal
  // brace from {{}, and Alt+x. The plus sign covers only the key after it, so Tab has no Shift.
  const auto keys = platform::parse_send_keys("+a{TAB 2}~{{}%(x)");
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 6u);
  EXPECT_TRUE((*keys)[0].shift);
  EXPECT_EQ((*keys)[1].keysym, static_cast<uint32_t>(XK_Tab));
  EXPECT_FALSE((*keys)[1].shift);
  EXPECT_EQ((*keys)[2].keysym, static_cast<uint32_t>(XK_Tab));
  EXPECT_EQ((*keys)[3].keysym, static_cast<uint32_t>(XK_Return));
  EXPECT_EQ((*keys)[4].keysym, static_cast<uint32_t>('{'));
  EXPECT_TRUE((*keys)[5].alt);
  // An unclosed group, a stray closing bracket, an unclosed brace and an unknown key name each
  // make the whole text invalid.
  for (const char* broken : {"(ab", "ab)", "{ENTER", "{NOPE}"}) EXPECT_FALSE(platform::parse_send_keys(broken)) << broken;
}

}  // namespace
}  // namespace velmo
