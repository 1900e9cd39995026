#pragma once
// One object per application object, made on first use and kept for the life of the process: the
// threads a subsystem starts (sessions, readers) may outlive the command that started them.
#include <map>
#include <memory>
#include <mutex>

namespace velmo {

struct App;

template <class T, class Make>
T& per_app_object(App& app, Make make) {
  static std::mutex mu;
  static auto* objects = new std::map<App*, std::unique_ptr<T>>();
  std::lock_guard lk(mu);
  auto& slot = (*objects)[&app];
  if (!slot) slot = make();
  return *slot;
}

}  // namespace velmo
