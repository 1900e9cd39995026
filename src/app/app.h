#pragma once
// The application handle: what every command handler, hook and task of the window application
// reaches. One per process in the shipped program; tests make their own.
#include <filesystem>
#include <optional>

#include "app/app_state.h"
#include "app/events.h"
#include "app/task_pool.h"
#include "core/service_endpoint.h"
#include "update/launch.h"

#include <atomic>
#include <memory>

namespace velmo {

namespace desktop {
class Shell;
}
class RelayState;
class RelayLoops;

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
  // The maker's service. The window application sets the build's endpoint (test switch off);
  // tests set their own.
  ServiceEndpoint service;
  // The build's update signature key (base64 of a minisign public-key file); empty: no updates.
  std::string update_pubkey;
  // Where the update commands find the executable and keep their files; none: this process's own.
  std::optional<UpdatePlaces> update_places;
  // Raised when the application stops: background requests end on it.
  std::atomic<bool> closing{false};
  // The phone relay, made by the set-up hook: its shared state and its two loops (stopped first).
  std::shared_ptr<RelayState> relay;
  std::shared_ptr<RelayLoops> relay_loops;
};

// The label of the one window.
inline constexpr const char* kMainWindow = "main";

}  // namespace velmo
