// forward_session_event with a 300-byte "session-delta" payload, with the push loop running:
//   off: remote mode off, the loop empties the outbox every pass;
//   on:  remote mode on with a relay that does not answer, so the outbox stays full at 500 and
//        every event also drops the oldest frame (the most work an event costs).
// Goal: under 20 µs per event with remote mode on.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/secret_store.h"
#include "remote/loops.h"
#include "remote/outbox.h"
#include "remote/state.h"
#include "remote/status.h"

namespace {

using namespace velmo;

std::string delta_payload() {
  std::string text(300 - 60, 'x');
  return R"({"key":"a1765000000000","kind":"text","text":")" + text + R"("})";
}

// A loopback port with nobody listening.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void run(benchmark::State& bs, bool on) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmo-remote-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  platform::KeyFileSecretBox box(dir / "secret.key");
  RemoteFiles files{dir / "remote.json", &box};
  auto state = make_relay_state(files);
  (void)remote_config_set(state.get(), files, on, on ? "http://127.0.0.1:" + std::to_string(closed_port()) : "",
                          std::string("bench-token"));
  LoopStop stop;
  std::thread loop([&] { relay_push_loop(*state, stop, RelayTiming{}); });
  const std::string payload = delta_payload();
  if (on)
    for (size_t i = 0; i < kOutboxLimit; ++i) forward_session_event("session-delta", payload, *state);
  for (auto _ : bs) forward_session_event("session-delta", payload, *state);
  bs.SetLabel(on ? "remote on, outbox full" : "remote off");
  stop.request();
  loop.join();
  std::filesystem::remove_all(dir);
}

void BM_ForwardDelta_Off(benchmark::State& bs) { run(bs, false); }
void BM_ForwardDelta_On(benchmark::State& bs) { run(bs, true); }

BENCHMARK(BM_ForwardDelta_Off)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardDelta_On)->Unit(benchmark::kMicrosecond);

}  // namespace
