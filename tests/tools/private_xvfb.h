#pragma once
// A private Xvfb for the desktop tests: a 1920×1080 screen on a display number the server picks
// itself, running as a job of the test process.
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/child_process.h"

namespace velmo::test {

struct PrivateXvfb {
  platform::JobChild server;
  std::string display;  // ":N"
};

// Nothing when Xvfb could not be started.
inline std::optional<PrivateXvfb> start_private_xvfb() {
  platform::ChildCommand c;
  c.program = "Xvfb";
  c.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
  c.err = platform::StreamMode::Null;
  auto child = platform::spawn_in_job(c);
  if (!child) return std::nullopt;
  std::string number;
  char ch;
  while (::read(child->stdout_fd(), &ch, 1) == 1 && ch != '\n') number += ch;
  if (number.empty()) return std::nullopt;
  return PrivateXvfb{std::move(*child), ":" + number};
}

}  // namespace velmo::test
