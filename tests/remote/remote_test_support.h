#pragma once
// Shared pieces of the relay tests: a configuration file and secret box of the test's own, a relay
// state over them, short loop timings, and a marker token to look for where it must never be.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/secret_store.h"
#include "remote/loops.h"
#include "remote/state.h"
#include "remote/status.h"
#include "support/test_env.h"

namespace velmo::test {

inline constexpr const char* kMarkerToken = "tok-MARKER-7f3a9c";

struct RemoteFixture {
  std::filesystem::path dir = fresh_dir("remote");
  platform::KeyFileSecretBox box{dir / "key" / "secret.key"};
  RemoteFiles files{dir / "remote.json", &box};

  std::shared_ptr<RelayState> state() { return make_relay_state(files); }
  std::string file_text() const { return read_file_or_empty(files.file); }
};

inline RelayTiming fast_timing() {
  RelayTiming t;
  t.push_pause_ms = 10;
  t.push_error_pause_ms = 20;
  t.push_total_ms = 10'000;
  t.pull_idle_ms = 20;
  t.pull_fail_pause_ms = 20;
  t.pull_total_ms = 10'000;
  return t;
}

}  // namespace velmo::test
