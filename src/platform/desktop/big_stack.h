#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace velmo::desktop {

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it. Fails only when the
// thread cannot be created.
[[nodiscard]] std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace velmo::desktop
