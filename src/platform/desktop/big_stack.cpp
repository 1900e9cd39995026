/*
 * Runs a callable on a newly made pthread whose stack size the caller picks, and blocks until that
 * thread has ended. Trouble with making or joining the thread comes back as error text.
 */
#include "platform/desktop/big_stack.h"

#include <pthread.h>

#include <cstring>

#include <fmt/format.h>

namespace velmo::desktop {

namespace {
void* trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  int e = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t{};
  // The new thread uses the caller's own fn through its address, so this frame has to outlast the
  // thread; the join below waits for that.
  if (e == 0) e = pthread_create(&t, &attr, trampoline, &fn);
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  if (int j = pthread_join(t, nullptr); j != 0)
    return std::unexpected(fmt::format("failed to join on thread: {} (os error {})", std::strerror(j), j));
  return {};
}

}  // namespace velmo::desktop
