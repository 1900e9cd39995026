#pragma once
// The CLI tests' common parts: a recording event bus, the fake CLI's folder and trace, saved
// settings, and waits on conditions.
#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/sessions.h"
#include "cli/terminal.h"
#include "core/data_root.h"
#include "core/json.h"
#include "core/settings.h"
#include "support/test_env.h"

namespace velmo::test {

inline constexpr const char* kDummyToken = "sk-dummy-token-4b1d9e";

class Bus : public EventBus {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    {
      std::lock_guard lk(mu_);
      by_name_[std::string(event)].push_back(events_.size());
      events_.emplace_back(std::string(event), payload);
    }
    cv_.notify_all();
  }
  // Payloads of one event, parsed, in order. Waits call this after every event, so it looks only at
  // the event's own entries (a flood of other events must not make each wait scan them all).
  std::vector<Json> of(const std::string& event) const {
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    const auto it = by_name_.find(event);
    if (it == by_name_.end()) return out;
    for (const std::size_t i : it->second) out.push_back(Json::parse(events_[i].second));
    return out;
  }
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits until `pred` holds over the events (at most a minute). `pred` runs without the lock; an
  // event that arrives meanwhile is not missed, since the wait is for the count to move on.
  bool wait(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock lk(mu_);
    while (true) {
      const std::size_t seen = events_.size();
      lk.unlock();
      if (pred()) return true;
      lk.lock();
      if (!cv_.wait_until(lk, deadline, [&] { return events_.size() != seen; })) {
        lk.unlock();
        return pred();
      }
    }
  }
  std::size_t count(const std::string& event) const { return of(event).size(); }
  // The events of a session key.
  std::vector<Json> of_key(const std::string& event, const std::string& key) const {
    std::vector<Json> out;
    for (auto& j : of(event))
      if (j.is_object() && j.value("key", "") == key) out.push_back(j);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_name_;
};

// Polls `pred` until it holds, at most a minute.
inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline std::string hex_of(std::string_view bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.pop_back();
  return out;
}

inline std::string sha256_hex(std::string_view text) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex_of(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

// Gone, or a zombie nobody has reaped yet.
inline bool process_gone(pid_t pid) {
  return eventually([&] {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  });
}

inline void save_test_settings() {
  Settings s;
  s.base_url = "http://127.0.0.1:9";
  s.api_key = kDummyToken;
  s.model = "fake-model";
  auto saved = save_settings_to_disk(s);
  ASSERT_TRUE(saved) << saved.error();
}

class CliFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_data_root(*data_dir_override());
    // The data root lives as long as the process: no test starts with settings an earlier one saved.
    std::filesystem::remove(app_data_dir() / "config.json");
    trace_ = fresh_dir("trace") / "trace.jsonl";
    ::setenv("FAKE_CLI_TRACE", trace_.c_str(), 1);
    ::unsetenv("FAKE_CLI_MODE");
    ::unsetenv(kCliNativeEnvVar);
    options.cli_dir = std::filesystem::path(VELMO_FAKE_CLI_DIR);
    options.cli_present = true;
    options.grace = std::chrono::milliseconds(300);
  }
  void TearDown() override {
    stop_all_cli_sessions(host);
    kill_pty_session(host);
    EXPECT_TRUE(wait_cli_readers_idle(std::chrono::seconds(60)));
    ::unsetenv("FAKE_CLI_TRACE");
    ::unsetenv("FAKE_CLI_MODE");
    ::unsetenv(kCliNativeEnvVar);
  }
  void mode(const std::string& m) { ::setenv("FAKE_CLI_MODE", m.c_str(), 1); }

  // The trace's whole lines, parsed. A line the fake is still writing (no line feed yet) waits for
  // the next look.
  std::vector<Json> trace() const {
    std::vector<Json> out;
    for (const std::string& line : whole_lines(trace_)) out.push_back(Json::parse(line));
    return out;
  }
  // The first trace line of the start whose pid is `pid`, or the first when none is given.
  Json start_trace() const {
    for (auto& t : trace())
      if (t.contains("argv")) return t;
    return Json();
  }
  std::vector<std::string> inputs() const {
    std::vector<std::string> out;
    for (auto& t : trace())
      if (t.contains("input_hex")) out.push_back(t["input_hex"]);
    return out;
  }
  std::string start() {
    auto key = session_start(host, options);
    EXPECT_TRUE(key) << key.error();
    return key ? *key : std::string();
  }
  // Waits for the session's "session-exit".
  Json exit_of(const std::string& key) {
    EXPECT_TRUE(bus.wait([&] { return !bus.of_key("session-exit", key).empty(); })) << key;
    auto exits = bus.of_key("session-exit", key);
    return exits.empty() ? Json() : exits.front();
  }
  std::vector<Json> events_of(const std::string& key) { return bus.of_key("session-event", key); }

  Guarded<CliSessionMap> sessions;
  Guarded<std::optional<PtySession>> pty;
  Bus bus;
  CliHost host{sessions, pty, bus};
  CliOptions options;
  std::filesystem::path trace_;
};

}  // namespace velmo::test
