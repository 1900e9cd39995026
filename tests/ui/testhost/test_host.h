#pragma once
// The browser test host: the whole back end behind 127.0.0.1, for a browser that loads the real page
// from it. Its protocol (scripts outside this repository rely on it):
//   POST /__ipc {"cmd": NAME, "args": VALUE}   ("args" missing: {}) -> 200 {"ok":true,"value":V} or
//        {"ok":false,"error":TEXT}; V is the dispatcher's answer inserted verbatim. A malformed body: 400.
//   POST /__ipc?cmd=NAME with an application/octet-stream body: the same call with a raw-bytes payload.
//   POST /__updater_check {"timeoutMs": N} -> 200 {"ok":true,"value":V} or {"ok":false,"error":TEXT}: the
//        window's "updater|check" facility; V is null or {version, currentVersion, notes, date, rawJson}.
//   GET /__events: text/event-stream, "event: NAME" / "data: JSON" per event, ": ping" every 15 s;
//        every connection gets every event emitted after it was accepted, in emission order.
//   any other GET or HEAD: the embedded page by the asset table's rules, with the window's headers.
//   Host velmopreview.localhost: the preview handler (404 until there is one).
// Commands go through the window's dispatcher and command table: "now" commands one at a time on one
// dispatcher thread, "task" commands on the App's task pool; a reply waits for its answer. A call
// that never gets one (the application asked to end, as the update commands do before the new
// version starts, or its answer channel was dropped) answers {"ok":false,"error":"no answer"}; the
// host itself keeps serving.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "app/app.h"
#include "app/dispatch.h"

namespace velmo::testhost {

inline constexpr auto kPingInterval = std::chrono::seconds(15);
inline constexpr int kServerThreads = 64;  // at least 16 event clients plus the calls in flight
inline constexpr const char* kNoAnswerText = "no answer";

struct HostOptions {
  std::chrono::milliseconds ping_interval = kPingInterval;  // tests shorten it
  std::span<const CommandRow> commands;                     // empty: the shipped command table
};

class TestHost {
 public:
  // The host serves `app` (its events included) until stop(); meanwhile `app.shell` is the host's
  // stand-in for the window.
  explicit TestHost(App& app, HostOptions options = {});
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Binds 127.0.0.1:port (0: a free port) and starts serving; answers the bound port.
  std::expected<uint16_t, std::string> start(uint16_t port);
  // Ends the event streams and the server. Calls still waiting for an answer are abandoned.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::testhost
