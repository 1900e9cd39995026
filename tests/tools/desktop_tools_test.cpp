// The desktop tools against a real X server: a private Xvfb with coloured windows placed on it.
#include "tools/desktop_tools.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/x11/desktop_job.h"
#include "tools/executor.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Png {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

std::optional<Png> read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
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
  static void SetUpTestSuite() {
    platform::ChildCommand c;
    c.program = "Xvfb";
    c.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    c.err = platform::StreamMode::Null;
    auto child = platform::spawn_in_job(c);
    if (!child) return;
    std::string number;
    char ch;
    while (::read(child->stdout_fd(), &ch, 1) == 1 && ch != '\n') number += ch;
    if (number.empty()) return;
    xvfb_ = new platform::JobChild(std::move(*child));
    display_ = ":" + number;
    dpy_ = XOpenDisplay(display_.c_str());
  }
  static void TearDownTestSuite() {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (!dpy_) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", display_.c_str(), 1);
    dir_ = fs::temp_directory_path() /
           fmt::format("velmo-desktop-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ctx_ = ToolContext::make(dir_, "s1");
  }
  void TearDown() override {
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    if (dpy_) XSync(dpy_, False);
    windows_.clear();
    fs::remove_all(dir_);
  }

  // A window of one colour at a root position, shown without a window manager's frame.
  void block(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = rgb;
    const Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy_, win);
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

std::string saved_path(const std::string& text) {
  const std::string marker = "保存路径：";
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  std::string rest = text.substr(at + marker.size());
  return rest.substr(0, rest.find('\n'));
}

TEST_F(DesktopTools, TheWholeScreenIsScaledToTheDefaultWidth) {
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
  EXPECT_EQ(png->at(0, 0), kRed);
  EXPECT_EQ(png->at(39, 29), kRed);

  block(0, 0, 50, 50, 0x0000FF);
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
  EXPECT_FALSE(bmp.is_error);
  EXPECT_TRUE(bmp.images.empty());
  EXPECT_TRUE(bmp.text.ends_with("\n（图片太大或读取失败，没能附上）")) << bmp.text;
  EXPECT_TRUE(fs::exists(dir_ / "a.bmp"));

  const fs::path outside = fs::temp_directory_path() / fmt::format("velmo-outside-{}.png", ::getpid());
  const ToolOutcome refused = shot(Json{{"path", outside.string()}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.skipped);
  EXPECT_FALSE(fs::exists(outside));

  const ToolOutcome zero = shot(Json{{"path", "z.png"}, {"max_width", 0}});
  EXPECT_TRUE(zero.is_error);
  EXPECT_TRUE(zero.text.starts_with("截图失败：")) << zero.text;
  EXPECT_FALSE(fs::exists(dir_ / "z.png"));

  const ToolOutcome huge = shot(Json{{"path", "h.png"}, {"width", 40000}, {"height", 10}});
  EXPECT_TRUE(huge.is_error) << huge.text;

  ::unsetenv("DISPLAY");
  const ToolOutcome none = shot(Json{{"path", "n.png"}});
  EXPECT_EQ(none.text, "截图失败：连不上 X 显示（DISPLAY=）");
  EXPECT_TRUE(none.is_error);
}

TEST_F(DesktopTools, AJobEndsAtItsTimeOutOrAStopAndItsWorkerIsJoined) {
  std::atomic<bool> worker_done{false};
  const auto until_cancelled = [&](platform::DesktopSession& session) -> std::expected<std::string, std::string> {
    while (!session.cancelled()) std::this_thread::sleep_for(1ms);
    worker_done.store(true);
    return std::string("late");
  };
  auto timed_out = platform::run_desktop_job(until_cancelled, 1ms, nullptr);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "超过 1 秒没完成，已放弃");
  EXPECT_TRUE(worker_done.load());

  worker_done.store(false);
  std::atomic<bool> stop{false};
  std::thread raiser([&] { stop.store(true); });
  auto stopped = platform::run_desktop_job(until_cancelled, 60s, &stop);
  raiser.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "已停止");
  EXPECT_TRUE(worker_done.load());
}

}  // namespace
}  // namespace velmo
