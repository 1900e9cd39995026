#pragma once
// Calls that must never wait on a named pipe nobody writes to.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

namespace velmo::test {

// Runs `call` while the pipe `fifo` has no writer. True when it came back (within 20 s, however
// loaded the machine); otherwise the pipe is given writers that close at once until the call ends
// (a reader sees the end of the file), and the answer is false.
inline bool returns_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  return false;
}

}  // namespace velmo::test
