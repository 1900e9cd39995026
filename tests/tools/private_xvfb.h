#pragma once
// A private Xvfb for the desktop tests: a screen (1920×1080 unless asked otherwise) on a display number
// the server picks itself, running as a job of the test process.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"

namespace velmo::test {

struct PrivateXvfb {
  platform::JobChild server;
  std::string display;  // ":N"
};

// Nothing when Xvfb could not be started.
inline std::optional<PrivateXvfb> start_private_xvfb(const char* screen = "1920x1080x24") {
  platform::ChildCommand c;
  c.program = "Xvfb";
  c.args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"};
  c.err = platform::StreamMode::Null;
  auto child = platform::spawn_in_job(c);
  if (!child) return std::nullopt;
  std::string number;
  char ch;
  while (::read(child->stdout_fd(), &ch, 1) == 1 && ch != '\n') number += ch;
  if (number.empty()) return std::nullopt;
  return PrivateXvfb{std::move(*child), ":" + number};
}

// Runs xrandr on the display; true when it exits 0.
inline bool run_xrandr(const std::string& display, std::vector<std::string> args) {
  platform::ChildCommand c;
  c.program = "xrandr";
  c.args = std::move(args);
  c.env = {{"DISPLAY", display}};
  auto run = platform::run_in_job(c, std::chrono::seconds(30), nullptr);
  return run && run->end == platform::JobRun::End::Exited && run->exit_code == 0;
}

// While it lives, two RandR monitors split the 1920×1080 screen, 960 wide each, the primary on the
// right: the left one lies at x −960 of the desktop.
class TwoMonitors {
 public:
  explicit TwoMonitors(std::string display) : display_(std::move(display)) {
    set_ = run_xrandr(display_, {"--setmonitor", "velmo-left", "960/254x1080/286+0+0", "none"}) &&
           run_xrandr(display_, {"--setmonitor", "*velmo-right", "960/254x1080/286+960+0", "none"});
  }
  ~TwoMonitors() {
    run_xrandr(display_, {"--delmonitor", "velmo-left"});
    run_xrandr(display_, {"--delmonitor", "velmo-right"});
  }
  TwoMonitors(const TwoMonitors&) = delete;
  TwoMonitors& operator=(const TwoMonitors&) = delete;
  bool set() const { return set_; }

 private:
  std::string display_;
  bool set_ = false;
};

}  // namespace velmo::test
