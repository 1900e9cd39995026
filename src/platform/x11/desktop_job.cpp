/*
 * Runs one desktop action against the X server on a worker thread with its own connection, while
 * the caller waits with a time limit and an optional stop flag. The action works through a session
 * object that converts between coordinates relative to the primary monitor and those of the root
 * window. Protocol errors land in a per-thread flag that methods clear before their requests and
 * read after a sync; a lost connection sets a flag that makes cancelled() true. A paste can leave
 * a second thread serving the displaced clipboard. The last functions shrink a captured picture
 * and write it as PNG.
 */
#include "platform/x11/desktop_job.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmo::platform {

namespace {

constexpr int64_t kMaxSide = 32767;

// The error handler is process-wide but runs on the thread that reads the error from its
// connection, so a per-thread flag keeps parallel jobs apart. Errors arrive late: clear the flag,
// send, call XSync, then read it.
thread_local bool t_x_error = false;

// Replaces Xlib's default handler, which would end the process on, for example, a window that has
// just closed.
int record_x_error(Display*, XErrorEvent*) {
  t_x_error = true;
  return 0;
}
// After this returns, Xlib calls the connection's exit handler, which by default ends the process.
// Each connection opened here therefore installs mark_dead in its place.
int ignore_io_error(Display*) { return 0; }
// A connection that failed is never used again: the flag it sets is checked before the next call.
void mark_dead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// A connection whose server went away is never touched again, not even to free it; it is parked
// here, so it stays reachable instead of counting as lost memory.
void park_dead_display(Display* dpy) {
  static std::mutex mu;
  // Allocated and never deleted, so the list remains reachable through process exit.
  static auto* parked = new std::vector<Display*>();
  std::lock_guard lk(mu);
  parked->push_back(dpy);
}

// Both handlers belong to the whole process and must be in place before a connection is used;
// run_desktop_job calls this before it starts its worker.
void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(record_x_error);
    XSetIOErrorHandler(ignore_io_error);
  });
}

constexpr size_t kClipboardKeepLimit = 32u << 20;

// Clipboard contents: (target name, bytes) in the order they are offered, text first.
using ClipboardTargets = std::vector<std::pair<std::string, std::string>>;

// Answers one request for the clipboard from `targets`.
void answer_selection_request(Display* dpy, const XSelectionRequestEvent& req, const ClipboardTargets& targets) {
  // The reply starts as a refusal, with property None, and is changed only once data has been
  // stored on the requestor's window.
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  reply.property = None;
  // Older clients may leave the property out; by convention the target's atom then names it.
  const Atom property = req.property == None ? req.target : req.property;
  if (req.target == XInternAtom(dpy, "TARGETS", False)) {
    std::vector<Atom> atoms{XInternAtom(dpy, "TARGETS", False)};
    for (const auto& [name, bytes] : targets) atoms.push_back(XInternAtom(dpy, name.c_str(), False));
    // Xlib takes format 32 data as an array of longs, even where a long has 64 bits; Atom has that
    // same width.
    XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    reply.property = property;
  } else {
    // Forms are matched by atom, and the first match wins. An unknown form falls through the loop
    // and goes out as a refusal, so the requestor need not wait for a timeout.
    for (const auto& [name, bytes] : targets) {
      if (XInternAtom(dpy, name.c_str(), False) != req.target) continue;
      XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      reply.property = property;
      break;
    }
  }
  // An empty event mask sends the event to the client that created the requestor window.
  XSendEvent(dpy, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
  // The callers may go on to poll the socket, so the reply must leave Xlib's buffer now.
  XFlush(dpy);
}

// One thread that owns the clipboard on behalf of the program whose content a paste displaced, until
// another program takes the clipboard or this process ends (it is joined at exit).
class ClipboardServer {
 public:
  static ClipboardServer& instance() {
    static ClipboardServer server;
    return server;
  }
  ~ClipboardServer() { stop_thread(); }

  // Stops and joins the previous server first, so at most one such thread runs. It returns once
  // the new thread has claimed the clipboard or failed to connect, which lets the caller drop its
  // own ownership afterwards.
  void serve(ClipboardTargets targets) {
    std::lock_guard lk(mu_);
    stop_thread_locked();
    stop_.store(false);
    std::promise<void> owned;
    auto ready = owned.get_future();
    thread_ = std::thread([this, targets = std::move(targets), owned = std::move(owned)]() mutable {
      // The thread needs its own connection because it outlives the session whose job asked for
      // it.
      Display* dpy = XOpenDisplay(nullptr);
      if (!dpy) {
        owned.set_value();
        return;
      }
      std::atomic<bool> dead{false};
      XSetIOErrorExitHandler(dpy, mark_dead, &dead);
      // The window is never mapped; it exists because a selection must be owned by a window.
      const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
      const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
      XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
      // The claim must have reached the server before the waiting caller is released.
      XSync(dpy, False);
      owned.set_value();
      while (!stop_.load() && !dead.load()) {
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        // Events may already sit in Xlib's queue, where poll cannot see them, so the queue is
        // asked first. The 100 ms limit bounds how long a stop request goes unnoticed.
        if (!XPending(dpy) && ::poll(&p, 1, 100) <= 0) continue;
        // Readable data may be a partial event, a reply or a hang-up; without this second look
        // XNextEvent could block or touch a dead connection.
        if (dead.load() || !XPending(dpy)) continue;
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == SelectionRequest) answer_selection_request(dpy, e.xselectionrequest, targets);
        // Another program has taken the clipboard, so the kept content is no longer wanted.
        if (e.type == SelectionClear) break;
      }
      if (dead.load()) {
        park_dead_display(dpy);
        return;
      }
      XDestroyWindow(dpy, win);
      XCloseDisplay(dpy);
    });
    ready.wait();
  }

 private:
  void stop_thread() {
    std::lock_guard lk(mu_);
    stop_thread_locked();
  }
  // The caller holds mu_. On the very first serve there is no thread to join, and serve resets the
  // flag afterwards.
  void stop_thread_locked() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::mutex mu_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Borrows the connection and both flags, which must outlive it, and is used on the thread that
// opened the connection. Methods that change a window or move the pointer check the outcome, since
// a sent request alone proves nothing.
class X11Session final : public DesktopSession {
 public:
  X11Session(Display* dpy, const std::atomic<bool>& cancelled, const std::atomic<bool>& dead)
      : dpy_(dpy), root_(DefaultRootWindow(dpy)), cancelled_(cancelled), dead_(dead) {}

  bool cancelled() const override { return cancelled_.load() || dead_.load(); }

  DesktopRect primary_monitor() override {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root_, True, &count);
    DesktopRect rect;
    if (monitors && count > 0) {
      // Index 0 is the fallback when no monitor is marked primary.
      int pick = 0;
      for (int i = 0; i < count; ++i)
        if (monitors[i].primary) {
          pick = i;
          break;
        }
      rect = {monitors[pick].x, monitors[pick].y, monitors[pick].width, monitors[pick].height};
    } else {
      // Without monitor information the whole root window counts as the primary monitor.
      rect = root_rect();
    }
    if (monitors) XRRFreeMonitors(monitors);
    return rect;
  }

  // Without a region the whole primary monitor is taken. The result has the requested size even
  // where the request reaches beyond the screen.
  std::expected<RgbImage, std::string> capture(const std::optional<DesktopRect>& region) override {
    const DesktopRect primary = primary_monitor();
    DesktopRect want = primary;
    if (region) {
      want = *region;
      // With the primary monitor starting at x = 1920, a region at x = 10 begins at 1930 on the
      // root.
      want.x += primary.x;
      want.y += primary.y;
    }
    // This has to come before the narrowing casts and the allocation below.
    if (want.width <= 0 || want.height <= 0 || want.width > kMaxSide || want.height > kMaxSide)
      return std::unexpected(fmt::format("截取区域不对（{}×{}）", want.width, want.height));
    RgbImage out;
    out.width = static_cast<int>(want.width);
    out.height = static_cast<int>(want.height);
    // At the largest sides this is about 3.2 billion bytes, beyond an int, so the product is
    // computed in size_t.
    out.rgb.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3, 0);

    // The part on the root window; the rest stays black.
    const DesktopRect root = root_rect();
    // XGetImage fails for a rectangle that leaves the root, so the request is clipped. On a
    // 1920-wide root, x = 1900 with width 100 gives x0 = 1900 and x1 = 1920: 20 columns are read
    // and 80 stay black.
    const int64_t x0 = std::max(want.x, root.x), y0 = std::max(want.y, root.y);
    const int64_t x1 = std::min(want.x + want.width, root.x + root.width);
    const int64_t y1 = std::min(want.y + want.height, root.y + root.height);
    // A region wholly outside the screen yields a black picture, not an error.
    if (x1 <= x0 || y1 <= y0) return out;
    t_x_error = false;
    XImage* image = XGetImage(dpy_, root_, static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                              static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (!image) return std::unexpected(std::string("读取屏幕像素失败"));
    // Counts the zero bits below a colour mask: 0xff0000 gives 16. A zero mask gives 0 instead of
    // looping forever.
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
    // Stretches a channel to 0..255 with rounding. For a 5-bit channel 31 becomes 255 and 16
    // becomes (4080 + 15) / 31 = 132; 8-bit values stay as they are.
    const auto scale = [](unsigned long v, unsigned long max) {
      return static_cast<uint8_t>(max == 0 ? 0 : (v * 255 + max / 2) / max);
    };
    for (int64_t y = y0; y < y1; ++y) {
      // Starts at the clipped corner inside the output. If the region begins 10 pixels left of the
      // root, 10 black pixels, or 30 bytes, are skipped in each row.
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

 std::expected<void, std::string> move_pointer(int64_t x, int64_t y) override {
    std::lock_guard lk(input_mutex());
    const DesktopRect primary = primary_monitor();
    const int64_t rx = x + primary.x, ry = y + primary.y;
    // Checked in 64 bits, as the casts below would otherwise wrap to some other position.
    if (rx < INT32_MIN || rx > INT32_MAX || ry < INT32_MIN || ry > INT32_MAX)
      return std::unexpected(fmt::format("指针没能移到 {},{}", x, y));
    t_x_error = false;
    XTestFakeMotionEvent(dpy_, -1, static_cast<int>(rx), static_cast<int>(ry), CurrentTime);
    // The motion must be processed before the pointer is queried. A target off the screen leaves
    // the pointer elsewhere, and the comparison below turns that into an error.
    XSync(dpy_, False);
    Window r, c;
    int px = 0, py = 0, wx, wy;
    unsigned mask;
    if (t_x_error || !XQueryPointer(dpy_, root_, &r, &c, &px, &py, &wx, &wy, &mask) || px != rx || py != ry)
      return std::unexpected(fmt::format("指针没能移到 {},{}", x, y));
    return {};
  }

  std::expected<void, std::string> click(unsigned button, int times) override {
    std::lock_guard lk(input_mutex());
    t_x_error = false;
    // Press and release are queued together and synced, so each click has been processed before
    // the pause that precedes the next. A count of zero sends nothing and succeeds.
    for (int i = 0; i < times; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(90));
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
      XSync(dpy_, False);
    }
    if (t_x_error) return std::unexpected(std::string("鼠标按键没有发出去"));
    return {};
  }

  std::expected<void, std::string> scroll(int32_t amount) override {
    std::lock_guard lk(input_mutex());
    // Widened before the sign change, because the negated INT32_MIN does not fit in 32 bits.
    const int64_t units = amount < 0 ? -static_cast<int64_t>(amount) : amount;
    // Rounds to notches of 120: 179 gives 239 / 120 = 1, 180 gives 2, and a small amount such as
    // 30 still turns one notch.
    const int64_t clicks = std::max<int64_t>(1, (units + 60) / 120);
    // X reports wheel motion as button clicks: 4 is up and 5 is down.
    const unsigned button = amount > 0 ? 4 : 5;
    t_x_error = false;
    for (int64_t i = 0; i < clicks && !t_x_error; ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
      XSync(dpy_, False);
    }
    if (t_x_error) return std::unexpected(std::string("滚轮没有转出去"));
    return {};
  }

  // Strokes go out one at a time: modifiers, then the key, then releases in reverse order. It
  // stops at the first stroke that fails, and earlier strokes stay sent.
  std::expected<void, std::string> send_keys(const std::vector<KeyStroke>& strokes) override {
    std::lock_guard lk(input_mutex());
    std::vector<KeyCode> down;  // pressed and not yet released, in order
    const auto release_all = [&] {
      while (!down.empty()) {
        XTestFakeKeyEvent(dpy_, down.back(), False, CurrentTime);
        down.pop_back();
      }
      XSync(dpy_, False);
    };
    const auto press = [&](KeyCode code) {
      XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
      down.push_back(code);
    };
    t_x_error = false;
    for (const KeyStroke& k : strokes) {
      // Zero means that no key of the current layout produces this keysym.
      const KeyCode code = XKeysymToKeycode(dpy_, k.keysym);
      if (code == 0) {
        release_all();
        return std::unexpected(fmt::format("没有能按出「{}」的键", key_name(k.keysym)));
      }
      // A keysym on the shifted level of its key needs Shift as well.
      const bool shifted = XkbKeycodeToKeysym(dpy_, code, 0, 0) != k.keysym &&
                           XkbKeycodeToKeysym(dpy_, code, 0, 1) == k.keysym;
      if (k.ctrl) press(XKeysymToKeycode(dpy_, XK_Control_L));
      if (k.alt) press(XKeysymToKeycode(dpy_, XK_Alt_L));
      if (k.shift || shifted) press(XKeysymToKeycode(dpy_, XK_Shift_L));
      press(code);
      // Released before the error check, so a failed stroke leaves no modifier held. The sync
      // inside also brings in the errors that the check reads.
      release_all();
      if (t_x_error) return std::unexpected(fmt::format("按键「{}」没有发出去", key_name(k.keysym)));
    }
    return {};
  }

  // Borrows the clipboard: saves its content, offers the text from a helper window, presses
  // Ctrl+V, answers the requests that follow and gives the old content back. Failures are
  // collected in a string rather than returned at once, so the restoring steps run for them too.
  std::expected<void, std::string> paste_text(const std::string& text) override {
    std::lock_guard lk(input_mutex());
    const Atom clipboard = atom("CLIPBOARD");
    const Window helper = XCreateSimpleWindow(dpy_, root_, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, helper, PropertyChangeMask);
    const bool had_owner = XGetSelectionOwner(dpy_, clipboard) != None;
    // This must happen before the helper takes ownership, since afterwards the previous owner no
    // longer answers.
    const ClipboardTargets saved = had_owner ? read_clipboard(helper) : ClipboardTargets{};

    const ClipboardTargets pasted{{"UTF8_STRING", text}, {"text/plain;charset=utf-8", text}, {"STRING", text}, {"TEXT", text}};
    XSetSelectionOwner(dpy_, clipboard, helper, CurrentTime);
    XSync(dpy_, False);
    bool fetched = false;
    std::string failure;
    // XSetSelectionOwner does not report a refusal, so the owner is read back.
    if (XGetSelectionOwner(dpy_, clipboard) != helper) {
      failure = "没能占用剪贴板";
    } else if (auto sent = press_paste(); !sent) {
      failure = sent.error();
    } else {
      // The focused program asks for the text; its request is the proof that the paste arrived.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Ends at the first request for real content, after two seconds, or when the job is
      // cancelled or the connection lost.
      while (!fetched && std::chrono::steady_clock::now() < until && !cancelled()) {
        XEvent e;
        if (!next_event(e, until)) break;
        if (e.type != SelectionRequest) continue;
        answer_selection_request(dpy_, e.xselectionrequest, pasted);
        const Atom target = e.xselectionrequest.target;
        // Asking for the list of forms or for the timestamp is only an enquiry; a clipboard
        // manager may do that without any paste.
        fetched = fetched || (target != atom("TARGETS") && target != atom("TIMESTAMP"));
      }
      // Requests that follow closely (a program asking for several forms) are answered too.
      const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      XEvent e;
      while (fetched && next_event(e, grace))
        if (e.type == SelectionRequest) answer_selection_request(dpy_, e.xselectionrequest, pasted);
      if (!fetched) failure = "没有程序来取粘贴的文字（焦点处可能不能输入）";
    }
    // The clipboard goes back to what it held: served again by the clipboard thread, or empty.
    if (had_owner && !saved.empty()) ClipboardServer::instance().serve(saved);
    else XSetSelectionOwner(dpy_, clipboard, None, CurrentTime);
    // The helper goes last: serve returns only after its thread has claimed the clipboard or
    // failed to connect, so on success there is no moment without an owner.
    XDestroyWindow(dpy_, helper);
    XSync(dpy_, False);
    if (!failure.empty()) return std::unexpected(failure);
    return {};
  }

  // Lists visible windows with a non-blank title, in the order of the candidate list. Rectangles
  // include the window manager's frame and are relative to the primary monitor.
  std::expected<std::vector<DesktopWindow>, std::string> list_windows() override {
    const DesktopRect primary = primary_monitor();
    std::vector<Window> candidates;
    // A window manager's client list when there is one, else the root's children.
    const Atom client_list = XInternAtom(dpy_, "_NET_CLIENT_LIST_STACKING", False);
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so up to 65,536 windows are read.
    if (XGetWindowProperty(dpy_, root_, client_list, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
      // Xlib delivers format 32 items as longs, so on 64-bit systems they must not be read as
      // 32-bit numbers.
      const auto* ids = reinterpret_cast<const unsigned long*>(data);
      candidates.assign(ids, ids + count);
    } else {
      Window r, parent;
      Window* children = nullptr;
      unsigned n = 0;
      if (XQueryTree(dpy_, root_, &r, &parent, &children, &n)) candidates.assign(children, children + n);
      if (children) XFree(children);
    }
    if (data) XFree(data);

    std::vector<DesktopWindow> out;
    for (Window w : candidates) {
      // A window can close between the listing and this query. The error then marks just this
      // candidate, which is skipped.
      t_x_error = false;
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(dpy_, w, &attrs) || t_x_error || attrs.map_state != IsViewable) continue;
      std::string title = window_title(w);
      if (title.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      const DesktopRect outer = outer_rect(w);
      DesktopWindow win;
      win.handle = w;
      win.title = std::move(title);
      // A window on a monitor left of the primary one gets a negative x.
      win.rect = {outer.x - primary.x, outer.y - primary.y, outer.width, outer.height};
      out.push_back(std::move(win));
    }
    return out;
  }

  // A nonzero handle decides alone and the title is ignored. An empty optional is a successful
  // search without a match; an error means the handle names no window.
  std::expected<std::optional<uint64_t>, std::string> find_window(uint64_t handle, std::string_view title) override {
    if (handle != 0) {
      if (!is_window(static_cast<Window>(handle))) return std::unexpected(fmt::format("句柄 {} 不是窗口", handle));
      return std::optional<uint64_t>(handle);
    }
    const std::string pattern = fmt::format("*{}*", title);
    for (Window w : top_level_windows())
      if (title_like(window_title(w), pattern)) return std::optional<uint64_t>(w);
    return std::optional<uint64_t>();
  }

  // Each operation sends a request and then polls for the resulting state, because a window
  // manager acts in its own time and may decline.
  std::expected<void, std::string> change_window(uint64_t handle, WindowOp op) override {
    const auto w = static_cast<Window>(handle);
    if (!is_window(w)) return std::unexpected(fmt::format("句柄 {} 不是窗口", handle));
    const Atom max_v = atom("_NET_WM_STATE_MAXIMIZED_VERT"), max_h = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    // Both directions must be set; a window stretched only vertically does not count as maximized.
    const auto maximized = [&] {
      const auto states = atoms_of(w, "_NET_WM_STATE");
      return std::find(states.begin(), states.end(), max_v) != states.end() &&
             std::find(states.begin(), states.end(), max_h) != states.end();
    };
    switch (op) {
      case WindowOp::focus:
        if (has_window_manager()) {
          // The leading 2 marks the request as coming from a pager-like tool acting for the user,
          // which window managers tend to honour more readily than an application's own request.
          send_root_message(w, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
          if (wait_for([&] { return active_window() == w; })) return {};
        } else {
          // With no window manager to ask, the window is raised and focused directly.
          XMapRaised(dpy_, w);
          XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
          if (wait_for([&] {
                Window focus;
                int revert;
                XGetInputFocus(dpy_, &focus, &revert);
                return focus == w;
              }))
            return {};
        }
        return std::unexpected(std::string("窗口没能切到前台"));
      case WindowOp::minimize:
        XIconifyWindow(dpy_, w, DefaultScreen(dpy_));
        if (wait_for([&] { return wm_state(w) == IconicState; })) return {};
        return std::unexpected(std::string("窗口没有最小化（需要支持 EWMH 的窗口管理器）"));
      case WindowOp::maximize:
        // The leading 1 adds the two states named next, and the 2 is again the pager-like source.
        send_root_message(w, "_NET_WM_STATE", {1, static_cast<long>(max_v), static_cast<long>(max_h), 2, 0});
        if (wait_for(maximized)) return {};
        return std::unexpected(std::string("窗口没有最大化（需要支持 EWMH 的窗口管理器）"));
      case WindowOp::restore:
        // A minimized window is brought back first; the maximized states are removed afterwards in
        // either case.
        if (wm_state(w) == IconicState) {
          if (has_window_manager()) send_root_message(w, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
          XMapWindow(dpy_, w);
        }
        // The leading 0 removes both states. The wait then requires the window to be neither
        // minimized nor maximized.
        send_root_message(w, "_NET_WM_STATE", {0, static_cast<long>(max_v), static_cast<long>(max_h), 2, 0});
        if (wait_for([&] { return wm_state(w) != IconicState && !maximized(); })) return {};
        return std::unexpected(std::string("窗口没有还原"));
    }
    return {};
  }

  // Places the window by its outer frame, though X resizes the client inside. For an outer 800×600
  // and a frame that adds 2×30, the client is asked to become 798×570.
  std::expected<void, std::string> move_window(uint64_t handle, DesktopRect outer) override {
    const auto w = static_cast<Window>(handle);
    if (!is_window(w)) return std::unexpected(fmt::format("句柄 {} 不是窗口", handle));
    if (outer.width <= 0 || outer.height <= 0 || outer.width > kMaxSide || outer.height > kMaxSide)
      return std::unexpected(fmt::format("窗口大小不对（{}×{}）", outer.width, outer.height));
    const DesktopRect primary = primary_monitor();
    const DesktopRect want{outer.x + primary.x, outer.y + primary.y, outer.width, outer.height};
    // The frame's share of the outer size is read afresh whenever the request has to be made again:
    // a window that is still settling (just restored, say) reports passing sizes. The manager moves
    // frame and client in separate steps, so a share is trusted only once two reads in a row agree,
    // and the window counts as placed only once it has stayed there for a few reads: a request made
    // from a passing read can still land after the window first reached its place.
    int64_t asked_extra_w = -1, asked_extra_h = -1, seen_extra_w = -1, seen_extra_h = -1;
    int round = 0, stayed = 0;
    const auto settled = [&] {
      const DesktopRect frame = outer_rect(w), client = client_rect(w);
      // With checks 10 ms apart, five matching reads in a row mean the place was held for about 40
      // ms; one differing read starts the count again.
      if (frame.x == want.x && frame.y == want.y && frame.width == want.width && frame.height == want.height)
        return ++stayed >= 5;
      stayed = 0;
      const int64_t extra_w = frame.width - client.width, extra_h = frame.height - client.height;
      const bool agreed = extra_w == seen_extra_w && extra_h == seen_extra_h;
      seen_extra_w = extra_w;
      seen_extra_h = extra_h;
      if (!agreed || extra_w < 0 || extra_h < 0) return false;
      // A changed share triggers a request at once. With an unchanged share, round advances and
      // the request is repeated on the 1st, 11th and 21st such read, in case an earlier one was
      // overridden.
      if (extra_w != asked_extra_w || extra_h != asked_extra_h || round++ % 10 == 0) {
        asked_extra_w = extra_w;
        asked_extra_h = extra_h;
        // The lower bound of 1 matters when the frame is as large as the wanted size, since X
        // rejects a zero width or height.
        XMoveResizeWindow(dpy_, w, static_cast<int>(want.x), static_cast<int>(want.y),
                          static_cast<unsigned>(std::max<int64_t>(1, want.width - extra_w)),
                          static_cast<unsigned>(std::max<int64_t>(1, want.height - extra_h)));
      }
      return false;
    };
    if (wait_for(settled)) return {};
    // The error carries the place the window really ended at, in the caller's coordinates.
    const DesktopRect now = outer_rect(w);
    return std::unexpected(fmt::format("窗口停在 {},{} {}×{}", now.x - primary.x, now.y - primary.y, now.width, now.height));
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  // The next event before the instant, or false.
  bool next_event(XEvent& e, std::chrono::steady_clock::time_point until) {
    // XPending also sends buffered requests and finds events already queued, so it runs before
    // each poll. The 100 ms slices let a cancelled job leave early.
    while (!cancelled() && !XPending(dpy_)) {
      // Rounded up, so a remaining 0.4 ms waits 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0 || cancelled()) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    }
    if (cancelled()) return false;
    XNextEvent(dpy_, &e);
    return true;
  }

  // Asks the clipboard's owner for one form of its content into the helper's property.
  std::optional<std::string> convert(Window helper, Atom target) {
    const Atom property = atom("VELMO_CLIP");
    // Clears any earlier answer, so old bytes cannot be taken for the new one.
    XDeleteProperty(dpy_, helper, property);
    XConvertSelection(dpy_, atom("CLIPBOARD"), target, property, helper, CurrentTime);
    XFlush(dpy_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    XEvent e;
    while (next_event(e, until)) {
      if (e.type != SelectionNotify) continue;
      // The owner refused this form.
      if (e.xselection.property == None) return std::nullopt;
      Atom type;
      int format;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      std::optional<std::string> out;
      // The length counts 4-byte units: 8,388,608 of them make 32 MiB. Passing True deletes the
      // property once it has been read completely.
      if (XGetWindowProperty(dpy_, helper, property, 0, static_cast<long>(kClipboardKeepLimit / 4), True, AnyPropertyType,
                             &type, &format, &count, &after, &data) == Success &&
          type != atom("INCR") && after == 0) {
        // Format 32 items take the size of a long in memory, 8 bytes on 64-bit Linux, while
        // formats 8 and 16 take 1 and 2.
        const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
        out = std::string(reinterpret_cast<const char*>(data), count * unit);
      }
      if (data) XFree(data);
      return out;
    }
    return std::nullopt;
  }

  // What the clipboard holds now, text forms first, up to 32 MiB in all.
  ClipboardTargets read_clipboard(Window helper) {
    // An empty result means nothing could be kept, and paste_text then leaves the clipboard empty.
    ClipboardTargets out;
    const auto listed = convert(helper, atom("TARGETS"));
    if (!listed) return out;
    std::vector<Atom> targets(listed->size() / sizeof(Atom));
    std::memcpy(targets.data(), listed->data(), targets.size() * sizeof(Atom));
    const auto is_text = [&](Atom a) {
      return a == atom("UTF8_STRING") || a == XA_STRING || a == atom("TEXT") || a == atom("text/plain;charset=utf-8") ||
             a == atom("text/plain");
    };
    // Text comes first so that large images cannot use up the limit before it; within each group
    // the owner's order is kept.
    std::stable_partition(targets.begin(), targets.end(), is_text);
    size_t total = 0;
    for (Atom target : targets) {
      // These are protocol operations, not content. Asking for DELETE would even make the owner
      // remove its data.
      if (target == atom("TARGETS") || target == atom("MULTIPLE") || target == atom("TIMESTAMP") ||
          target == atom("SAVE_TARGETS") || target == atom("DELETE"))
        continue;
      auto bytes = convert(helper, target);
      // A form that is too large is skipped, but a smaller one after it may still fit.
      if (!bytes || total + bytes->size() > kClipboardKeepLimit) continue;
      total += bytes->size();
      // Names are kept instead of atoms because answer_selection_request looks forms up by name.
      char* name = XGetAtomName(dpy_, target);
      if (name) {
        out.emplace_back(name, std::move(*bytes));
        XFree(name);
      }
    }
    return out;
  }

  // Called with the input mutex already held by paste_text; locking it again here would deadlock.
  std::expected<void, std::string> press_paste() {
    const KeyCode ctrl = XKeysymToKeycode(dpy_, XK_Control_L), v = XKeysymToKeycode(dpy_, XK_v);
    if (ctrl == 0 || v == 0) return std::unexpected(std::string("没有 Ctrl+V 的键"));
    t_x_error = false;
    XTestFakeKeyEvent(dpy_, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, v, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, v, False, CurrentTime);
    XTestFakeKeyEvent(dpy_, ctrl, False, CurrentTime);
    XSync(dpy_, False);
    if (t_x_error) return std::unexpected(std::string("Ctrl+V 没有发出去"));
    return {};
  }

  // An id that names no window raises a protocol error, which the flag catches; the same happens
  // for a window that has already closed.
  bool is_window(Window w) {
    t_x_error = false;
    XWindowAttributes attrs{};
    const Status ok = XGetWindowAttributes(dpy_, w, &attrs);
    XSync(dpy_, False);
    return ok && !t_x_error;
  }

  // A missing property, another type or a format other than 32 all come back as an empty list,
  // which the callers read as "not set".
  std::vector<unsigned long> longs_of(Window w, const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy_, w, atom(name), 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && format == 32) {
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      out.assign(v, v + count);
    }
    if (data) XFree(data);
    return out;
  }

  std::vector<unsigned long> atoms_of(Window w, const char* name) { return longs_of(w, name, XA_ATOM); }

  bool has_window_manager() { return !longs_of(root_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); }

  Window active_window() {
    const auto v = longs_of(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0 : static_cast<Window>(v[0]);
  }

  long wm_state(Window w) {
    const auto v = longs_of(w, "WM_STATE", atom("WM_STATE"));
    // A window without the property is not managed, so it counts as withdrawn and therefore not as
    // minimized.
    return v.empty() ? WithdrawnState : static_cast<long>(v[0]);
  }

  void send_root_message(Window w, const char* type, std::array<long, 5> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    for (size_t i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
    // Sent to the root with the substructure masks, which is where a window manager listens; the
    // window concerned is named inside the message.
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(dpy_, False);
  }

  // Looks again every 10 ms for up to three seconds: a window manager on a busy machine can take
  // longer than a second to act on a request. Only a request that never takes effect waits it out.
  template <class Check>
  bool wait_for(Check check) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
      XSync(dpy_, False);
      // Checked before the clock, so the condition is tested at least once and again after the
      // last sleep.
      if (check()) return true;
      if (std::chrono::steady_clock::now() >= until || cancelled()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<Window> top_level_windows() {
    // Prefers the window manager's list; the root's children include frames and helper windows, so
    // they serve only when that list is empty.
    auto listed = longs_of(root_, "_NET_CLIENT_LIST", XA_WINDOW);
    if (!listed.empty()) return {listed.begin(), listed.end()};
    Window r, parent;
    Window* children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy_, root_, &r, &parent, &children, &n)) out.assign(children, children + n);
    if (children) XFree(children);
    return out;
  }

  DesktopRect rect_on_root(Window w) {
    Window r, child;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border, depth;
    XGetGeometry(dpy_, w, &r, &x, &y, &width, &height, &border, &depth);
    // XGetGeometry gives a position relative to the parent, so x and y are replaced with root
    // coordinates here. The size is kept from the first call.
    XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
    return {x, y, width, height};
  }
  DesktopRect outer_rect(Window w) { return rect_on_root(frame_of(w)); }
  DesktopRect client_rect(Window w) { return rect_on_root(w); }

  // One lock for the whole process, shared by the input methods, so parallel jobs cannot mix their
  // keys, clicks and pastes.
  static std::mutex& input_mutex() {
    static std::mutex mu;
    return mu;
  }

  static std::string key_name(uint32_t keysym) {
    // Keysyms from 0x1000000 upwards carry a Unicode code point. 0x1004E2D gives 0x4E2D, which is
    // written as the bytes E4 B8 AD, 中.
    if (keysym >= 0x1000000u) {
      const char32_t c = keysym - 0x1000000u;
      std::string utf8;
      if (c < 0x800) {
        utf8 += static_cast<char>(0xC0 | (c >> 6));
      } else if (c < 0x10000) {
        utf8 += static_cast<char>(0xE0 | (c >> 12));
        utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      } else {
        utf8 += static_cast<char>(0xF0 | (c >> 18));
        utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      }
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
      return utf8;
    }
    const char* name = XKeysymToString(keysym);
    // A keysym unknown to Xlib has no name and is shown in hex instead.
    return name ? name : fmt::format("0x{:x}", keysym);
  }

  std::string window_title(Window w) {
    const Atom net_name = XInternAtom(dpy_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    std::string title;
    // The UTF-8 title is preferred and cut at 16,384 bytes; windows that set only the older name
    // property are handled below.
    if (XGetWindowProperty(dpy_, w, net_name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data && type == utf8)
      title.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    if (title.empty()) {
      char* name = nullptr;
      if (XFetchName(dpy_, w, &name) && name) title = name;
      if (name) XFree(name);
    }
    return title;
  }

  // The window's ancestor just below the root: the frame a window manager put around it.
  Window frame_of(Window w) {
    // Climbs until the parent is the root: a client inside a decoration inside a frame yields the
    // frame, and an undecorated window yields itself. If a query fails, the last window reached is
    // returned.
    Window current = w;
    while (true) {
      Window r, parent;
      Window* children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, current, &r, &parent, &children, &n)) return current;
      if (children) XFree(children);
      if (parent == r || parent == 0) return current;
      current = parent;
    }
  }

  DesktopRect root_rect() {
    // Queried on each call, so a changed screen size is picked up.
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, root_, &attrs);
    return {0, 0, attrs.width, attrs.height};
  }

  Display* dpy_;
  Window root_;
  const std::atomic<bool>& cancelled_;
  const std::atomic<bool>& dead_;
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

std::string desktop_timeout_text(std::chrono::milliseconds timeout) {
  // Rounds up to whole seconds: 1500 ms becomes 2, and 2000 ms stays 2.
  return fmt::format("超过 {} 秒没完成，已放弃",
                     std::chrono::duration_cast<std::chrono::seconds>(timeout + std::chrono::milliseconds(999)).count());
}

// Waits in slices and, on giving up, cancels and shuts the connection but still joins the worker.
// An action that neither calls X nor checks cancelled() can therefore hold the caller beyond the
// timeout.
std::expected<std::string, std::string> run_desktop_job(const DesktopAction& action, std::chrono::milliseconds timeout,
                                                        const std::atomic<bool>* stop) {
  if (stop && stop->load()) return std::unexpected(std::string("已停止"));
  install_handlers();
  auto state = std::make_shared<JobState>();
  // The action is captured by reference, which holds only because this function joins the thread
  // before returning.
  std::thread worker([state, &action] {
    Display* dpy = XOpenDisplay(nullptr);
    std::expected<std::string, std::string> result = std::unexpected(std::string());
    if (!dpy) {
      const char* name = std::getenv("DISPLAY");
      result = std::unexpected(fmt::format("连不上 X 显示（DISPLAY={}）", name ? name : ""));
    } else {
      // Declared before the session, which keeps a reference to it.
      std::atomic<bool> dead{false};
      XSetIOErrorExitHandler(dpy, mark_dead, &dead);
      {
        std::lock_guard lk(state->mu);
        state->connection = ConnectionNumber(dpy);
      }
      X11Session session(dpy, state->cancelled, dead);
      result = action(session);
      if (!dead.load()) XCloseDisplay(dpy);
      else park_dead_display(dpy);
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
      // The deadline is tested first, so if both apply the caller sees the timeout text.
      if (now >= deadline) {
        ended = desktop_timeout_text(timeout);
      } else if (stop && stop->load()) {
        ended = "已停止";
      }
      if (ended) {
        // A blocked X call returns once its connection is shut.
        state->cancelled.store(true);
        // Shut down rather than closed: the descriptor stays valid for the worker, whose blocked
        // read returns and sets its dead flag.
        if (state->connection >= 0) ::shutdown(state->connection, SHUT_RDWR);
        break;
      }
      // The stop flag cannot wake the condition variable, so it is looked at again at least every
      // 100 ms.
      state->cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
  }
  worker.join();
  // A caller that gave up reports that reason even if the worker finished a result in the
  // meantime.
  if (ended) return std::unexpected(*ended);
  return std::move(state->result);
}

// Shrinks by averaging the source pixels each target pixel touches. It never enlarges: a picture
// that is narrow enough, or a limit of zero or less, returns a plain copy.
RgbImage scale_to_width(const RgbImage& image, int64_t max_width) {
  if (max_width <= 0 || image.width <= max_width) return image;
  const double factor = static_cast<double>(max_width) / image.width;
  RgbImage out;
  out.width = static_cast<int>(max_width);
  // 1920×1080 limited to 800 becomes 800×450. The lower bound keeps a very flat picture at least
  // one row high.
  out.height = std::max(1, static_cast<int>(std::nearbyint(image.height * factor)));
  out.rgb.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3);
  const double sx = static_cast<double>(image.width) / out.width;
  const double sy = static_cast<double>(image.height) / out.height;
  for (int ty = 0; ty < out.height; ++ty) {
    const int y0 = static_cast<int>(ty * sy);
    // The end is rounded up, so neighbouring spans may share a row. With 1080 rows to 450 the step
    // is 2.4: target row 0 averages rows 0 to 2 and row 1 averages rows 2 to 4.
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
      // Adding half the count rounds to nearest: a sum of 7 over 2 pixels gives 4.
      for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

// The pixel buffer must hold width × height × 3 bytes, because libpng gets only a pointer and
// trusts the dimensions.
std::expected<void, std::string> write_png(const std::filesystem::path& path, const RgbImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows are packed without padding.
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr)) {
    // Copied out first, since the text lives inside the structure being released.
    std::string message = png.message;
    png_image_free(&png);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace velmo::platform
