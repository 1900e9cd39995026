#pragma once
// The application handle: what every command handler, hook and task of the window application
// reaches. One per process in the shipped program; tests make their own.
#include <filesystem>
#include <optional>

#include "app/app_state.h"
#include "app/events.h"
#include "app/task_pool.h"

namespace velmo {

namespace desktop {
class Shell;
}

struct App {
  explicit App(TaskPool& tasks) : tasks(tasks) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppState state;
  EventHub events;
  TaskPool& tasks;
  desktop::Shell* shell = nullptr;  // the running window's shell, once built
  // The folder the shipped resources lie in (the voice server and its model); none: the
  // executable's own folder.
  std::optional<std::filesystem::path> resource_dir;
};

// The label of the one window.
inline constexpr const char* kMainWindow = "main";

}  // namespace velmo
