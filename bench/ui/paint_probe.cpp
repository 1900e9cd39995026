// Starts a window program and measures it from outside, the same way for every program:
//   velmo_paint_probe <idle-seconds> <program> [args...]
// prints "first_paint_ms=N" once a top-level window of at least 1000×700 shows the colour #16161a
// at (8, 8), then after <idle-seconds> of idling "rss_kb=N tree_rss_kb=N processes=N" (the program,
// and the program with every descendant), then closes the window and waits for the program.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so the program inherits the probe's environment, including any DISPLAY
// setting that XOpenDisplay(nullptr) reads.
extern char** environ;

namespace {

constexpr unsigned long kDark = 0x16161a;

// Each channel is masked, then shifted down by the mask's trailing zeros, so the channel layout
// comes from the image itself. With red_mask 0xff0000 the shift is 16 and pixel 0x16161a gives red
// 0x16. The result is comparable with kDark when channels have eight bits.
unsigned long pixel_rgb(XImage* img, int x, int y) {
  const unsigned long p = XGetPixel(img, x, y);
  auto ch = [&](unsigned long mask) { return (p & mask) >> __builtin_ctzl(mask); };
  return ch(img->red_mask) << 16 | ch(img->green_mask) << 8 | ch(img->blue_mask);
}

// A painted window: a viewable top-level window of the main window's size showing the dark colour.
Window painted_window(Display* d) {
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a{};
    // An unviewable window must be skipped before XGetImage, which raises a BadMatch error for
    // one; the size test also keeps (8, 8) inside the window.
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable || a.width < 1000 || a.height < 700)
      continue;
    XImage* img = XGetImage(d, kids[i], 8, 8, 1, 1, AllPlanes, ZPixmap);
    if (!img) continue;
    if (pixel_rgb(img, 0, 0) == kDark) found = kids[i];
    XDestroyImage(img);
  }
  if (kids) XFree(kids);
  return found;
}

// atol starts after the six-character label, skips blanks and stops at the unit. A process that
// has ended, or has no such line, counts as 0.
long rss_kb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// pid -> parent pid of every process.
std::map<int, int> parents() {
  std::map<int, int> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The name in parentheses may itself hold spaces or ')', so parsing starts after the last one:
    // "42 (a) b) S 7" gives state S and parent 7. A process gone since readdir yields an empty
    // line and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) out[pid] = ppid;
  }
  closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: velmo_paint_probe <idle-seconds> <program> [args...]\n", stderr);
    return 2;
  }
  const int idle = std::atoi(argv[1]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fputs("velmo_paint_probe: no display\n", stderr);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
    std::perror("posix_spawn");
    return 2;
  }
  Window w = 0;
  while (!(w = painted_window(d))) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
      std::fputs("velmo_paint_probe: no painted window within 60 s\n", stderr);
      kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("first_paint_ms=%.1f\n", ms);
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const auto tree = parents();
  std::vector<int> members{pid};
  // The list grows while it is walked, which reaches children of children; an index stays valid
  // when push_back reallocates. With 101 under 100 and 102 under 101, {100} becomes {100, 101,
  // 102}.
  for (size_t i = 0; i < members.size(); ++i)
    for (const auto& [child, parent] : tree)
      if (parent == members[i]) members.push_back(child);
  long total = 0;
  for (int m : members) total += rss_kb(m);
  std::printf("rss_kb=%ld tree_rss_kb=%ld processes=%zu\n", rss_kb(pid), total, members.size());
  std::fflush(stdout);

  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
  // Up to 100 waits of 100 ms, about 10 s, for the program to close by itself; after that it is
  // killed and reaped. The exit code is 0 either way, as the figures are already printed.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 0;
}
