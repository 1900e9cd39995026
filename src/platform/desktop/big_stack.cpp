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
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(e), e));
  int e = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t{};
  if (e == 0) e = pthread_create(&t, &attr, trampoline, &fn);
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(e), e));
  pthread_join(t, nullptr);
  return {};
}

}  // namespace velmo::desktop
