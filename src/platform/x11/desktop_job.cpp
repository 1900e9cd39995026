#include "platform/x11/desktop_job.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <png.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace velmo::platform {

namespace {

constexpr int64_t kMaxSide = 32767;

thread_local bool t_x_error = false;

int record_x_error(Display*, XErrorEvent*) {
  t_x_error = true;
  return 0;
}
int ignore_io_error(Display*) { return 0; }
void return_from_io_error(Display*, void*) {}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(record_x_error);
    XSetIOErrorHandler(ignore_io_error);
  });
}

class X11Session final : public DesktopSession {
 public:
  X11Session(Display* dpy, const std::atomic<bool>& cancelled)
      : dpy_(dpy), root_(DefaultRootWindow(dpy)), cancelled_(cancelled) {}

  bool cancelled() const override { return cancelled_.load(); }

  DesktopRect primary_monitor() override {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root_, True, &count);
    DesktopRect rect;
    if (monitors && count > 0) {
      int pick = 0;
      for (int i = 0; i < count; ++i)
        if (monitors[i].primary) {
          pick = i;
          break;
        }
      rect = {monitors[pick].x, monitors[pick].y, monitors[pick].width, monitors[pick].height};
    } else {
      rect = root_rect();
    }
    if (monitors) XRRFreeMonitors(monitors);
    return rect;
  }

  std::expected<RgbImage, std::string> capture(const std::optional<DesktopRect>& region) override {
    const DesktopRect primary = primary_monitor();
    DesktopRect want = primary;
    if (region) {
      want = *region;
      want.x += primary.x;
      want.y += primary.y;
    }
    if (want.width <= 0 || want.height <= 0 || want.width > kMaxSide || want.height > kMaxSide)
      return std::unexpected(fmt::format("截取区域不对（{}×{}）", want.width, want.height));
    RgbImage out;
    out.width = static_cast<int>(want.width);
    out.height = static_cast<int>(want.height);
    out.rgb.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3, 0);

    // The part on the root window; the rest stays black.
    const DesktopRect root = root_rect();
    const int64_t x0 = std::max(want.x, root.x), y0 = std::max(want.y, root.y);
    const int64_t x1 = std::min(want.x + want.width, root.x + root.width);
    const int64_t y1 = std::min(want.y + want.height, root.y + root.height);
    if (x1 <= x0 || y1 <= y0) return out;
    t_x_error = false;
    XImage* image = XGetImage(dpy_, root_, static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                              static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (!image) return std::unexpected(std::string("读取屏幕像素失败"));
    const auto shift_of = [](unsigned long mask) {
      int s = 0;
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
      }
      return s;
    };
    const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask), bs = shift_of(image->blue_mask);
    const unsigned long rm = image->red_mask >> rs, gm = image->green_mask >> gs, bm = image->blue_mask >> bs;
    const auto scale = [](unsigned long v, unsigned long max) {
      return static_cast<uint8_t>(max == 0 ? 0 : (v * 255 + max / 2) / max);
    };
    for (int64_t y = y0; y < y1; ++y) {
      uint8_t* row = out.rgb.data() + ((y - want.y) * want.width + (x0 - want.x)) * 3;
      for (int64_t x = x0; x < x1; ++x) {
        const unsigned long p = XGetPixel(image, static_cast<int>(x - x0), static_cast<int>(y - y0));
        *row++ = scale((p >> rs) & rm, rm);
        *row++ = scale((p >> gs) & gm, gm);
        *row++ = scale((p >> bs) & bm, bm);
      }
    }
    XDestroyImage(image);
    return out;
  }

 private:
  DesktopRect root_rect() {
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, root_, &attrs);
    return {0, 0, attrs.width, attrs.height};
  }

  Display* dpy_;
  Window root_;
  const std::atomic<bool>& cancelled_;
};

// What the worker and the waiting caller share.
struct JobState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::expected<std::string, std::string> result = std::unexpected(std::string());
  int connection = -1;  // the worker's display socket, -1 until open
  std::atomic<bool> cancelled{false};
};

}  // namespace

std::expected<std::string, std::string> run_desktop_job(const DesktopAction& action, std::chrono::milliseconds timeout,
                                                        const std::atomic<bool>* stop) {
  if (stop && stop->load()) return std::unexpected(std::string("已停止"));
  install_handlers();
  auto state = std::make_shared<JobState>();
  std::thread worker([state, &action] {
    Display* dpy = XOpenDisplay(nullptr);
    std::expected<std::string, std::string> result = std::unexpected(std::string());
    if (!dpy) {
      const char* name = std::getenv("DISPLAY");
      result = std::unexpected(fmt::format("连不上 X 显示（DISPLAY={}）", name ? name : ""));
    } else {
      XSetIOErrorExitHandler(dpy, return_from_io_error, nullptr);
      {
        std::lock_guard lk(state->mu);
        state->connection = ConnectionNumber(dpy);
      }
      X11Session session(dpy, state->cancelled);
      result = action(session);
      XCloseDisplay(dpy);
    }
    std::lock_guard lk(state->mu);
    state->connection = -1;
    state->result = std::move(result);
    state->done = true;
    state->cv.notify_all();
  });

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> ended;  // why the caller gave up
  {
    std::unique_lock lk(state->mu);
    while (!state->done) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        ended = fmt::format("超过 {} 秒没完成，已放弃",
                            std::chrono::duration_cast<std::chrono::seconds>(timeout + std::chrono::milliseconds(999)).count());
      } else if (stop && stop->load()) {
        ended = "已停止";
      }
      if (ended) {
        // A blocked X call returns once its connection is shut.
        state->cancelled.store(true);
        if (state->connection >= 0) ::shutdown(state->connection, SHUT_RDWR);
        break;
      }
      state->cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
  }
  worker.join();
  if (ended) return std::unexpected(*ended);
  return std::move(state->result);
}

RgbImage scale_to_width(const RgbImage& image, int64_t max_width) {
  if (max_width <= 0 || image.width <= max_width) return image;
  const double factor = static_cast<double>(max_width) / image.width;
  RgbImage out;
  out.width = static_cast<int>(max_width);
  out.height = std::max(1, static_cast<int>(std::nearbyint(image.height * factor)));
  out.rgb.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3);
  const double sx = static_cast<double>(image.width) / out.width;
  const double sy = static_cast<double>(image.height) / out.height;
  for (int ty = 0; ty < out.height; ++ty) {
    const int y0 = static_cast<int>(ty * sy);
    const int y1 = std::max(y0 + 1, std::min(image.height, static_cast<int>(std::ceil((ty + 1) * sy))));
    for (int tx = 0; tx < out.width; ++tx) {
      const int x0 = static_cast<int>(tx * sx);
      const int x1 = std::max(x0 + 1, std::min(image.width, static_cast<int>(std::ceil((tx + 1) * sx))));
      uint64_t sum[3] = {0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const uint8_t* p = image.rgb.data() + (static_cast<size_t>(y) * image.width + x0) * 3;
        for (int x = x0; x < x1; ++x, p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      const uint64_t n = static_cast<uint64_t>(y1 - y0) * static_cast<uint64_t>(x1 - x0);
      uint8_t* q = out.rgb.data() + (static_cast<size_t>(ty) * out.width + tx) * 3;
      for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

std::expected<void, std::string> write_png(const std::filesystem::path& path, const RgbImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace velmo::platform
