// The speech server's start and stop, through the command table, with a stand-in server that notes
// how it was started (tests/fakes/speech_server).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "app/shutdown.h"
#include "support/test_env.h"
#include "voice/server.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNotFound = "找不到语音模型（resources/voice）。如果是自己编译的，确认安装包里带了 resources 目录。";
constexpr const char* kEarlyExit = "语音服务起来之后立刻退出了，可能是模型文件损坏。";

// Alive and not yet a zombie.
bool running(int pid) {
  const std::string text = test::read_file_or_empty(fmt::format("/proc/{}/stat", pid));
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class VoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ProgramData");
    ::unsetenv("VELMO_VOICE_FORCE_MIRROR");
    res = test::fresh_dir("res");
    app.resource_dir = res;
  }
  void TearDown() override { stop_voice_server(); }

  // RES/<sub>/resources/voice with the stand-in, the model and the tokens.
  fs::path make_voice(const std::string& mode = "now", const fs::path& under = {}) {
    if (!under.empty()) app.resource_dir = res / under;
    const fs::path voice = *app.resource_dir / "resources" / "voice";
    fs::create_directories(voice / "bin");
    fs::copy_file(VELMO_SPEECH_STAND_IN, voice / "bin" / kVoiceServerProgram, fs::copy_options::overwrite_existing);
    test::write_file(voice / "bin" / "mode", mode);
    test::write_file(voice / "asr" / "model.int8.onnx", "model bytes");
    test::write_file(voice / "asr" / "tokens.txt", "tokens");
    return voice;
  }
  std::vector<Json> calls(const fs::path& voice) {
    std::vector<Json> out;
    for (const std::string& line : test::whole_lines(voice / "bin" / "calls.jsonl")) out.push_back(Json::parse(line));
    return out;
  }
  desktop::AnswerResult call(const char* command) {
    return test::call_command(app, command_table(), command, Json::object()).get();
  }
  std::string arg(const Json& call, std::string_view prefix) {
    for (const auto& a : call["argv"])
      if (a.get<std::string>().starts_with(prefix)) return a.get<std::string>().substr(prefix.size());
    return "<none>";
  }

  fs::path res;
  TaskPool pool{4};  // outlives every server a test starts: the start's thread owns the child
  App app{pool};
};

TEST_F(VoiceTest, StartsOnceAndAnswersTheSamePort) {
  const fs::path voice = make_voice();
  auto first = call("asr_start");
  ASSERT_TRUE(first) << first.error();
  const int port = std::stoi((*first));
  EXPECT_TRUE(probe_voice_port(static_cast<uint16_t>(port)));

  auto again = call("asr_start");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again), (*first));
  const auto seen = calls(voice);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["cwd"], fs::canonical(voice / "bin").string());
  EXPECT_EQ(seen[0]["argv"], (Json{fmt::format("--port={}", port), "--num-work-threads=1", "--max-batch-size=1",
                                   fmt::format("--tokens={}", (voice / "asr" / "tokens.txt").string()),
                                   fmt::format("--sense-voice-model={}", (voice / "asr" / "model.int8.onnx").string()),
                                   "--sense-voice-language=zh", "--sense-voice-use-itn=true"}));

  // Killed from outside: the next start reaps it and starts another.
  const int pid = seen[0]["pid"];
  ::kill(pid, SIGKILL);
  // Gone, and its port closed (the socket outlives the process by a moment while it is torn down).
  ASSERT_TRUE(eventually([&] { return !running(pid) && !probe_voice_port(static_cast<uint16_t>(port)); }));
  auto third = call("asr_start");
  ASSERT_TRUE(third) << third.error();
  // The stand-in records its start beside answering on the port; wait for the record.
  ASSERT_TRUE(eventually([&] { return calls(voice).size() == 2u; })) << calls(voice).size();
  EXPECT_TRUE(probe_voice_port(static_cast<uint16_t>(std::stoi((*third)))));

  auto stopped = call("asr_stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped), "null");
  EXPECT_EQ(voice_port_now(), 0);
  // The stop answers at once; the server's end follows on the task pool.
  const int second = calls(voice)[1]["pid"];
  EXPECT_TRUE(eventually([&] { return !running(second); }));
}

// The stop answers at once and forgets the port; the kill order goes out with it and only the wait
// for the processes runs on the task pool, so with the pool's threads all held the server still ends.
TEST_F(VoiceTest, StopAnswersBeforeTheServerEnds) {
  const fs::path voice = make_voice();
  auto started = call("asr_start");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return calls(voice).size() == 1u; }));
  const int pid = calls(voice)[0]["pid"];
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  for (size_t i = 0; i < pool.size(); ++i) pool.post([held] { held.wait(); });
  auto stopped = test::call_command(app, command_table(), "asr_stop", Json::object());
  ASSERT_TRUE(stopped.ready()) << "the stop waited";
  EXPECT_EQ(stopped.get(), desktop::AnswerResult("null"));
  EXPECT_EQ(voice_port_now(), 0);
  EXPECT_TRUE(eventually([&] { return !running(pid); })) << "a busy pool kept the stopped server running";
  release.set_value();
}

TEST_F(VoiceTest, ServersThatNeverAnswerLeaveNothingBehind) {
  const fs::path voice = make_voice("exit");
  auto early = call("asr_start");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), kEarlyExit);
  ASSERT_EQ(calls(voice).size(), 1u);
  EXPECT_FALSE(running(calls(voice)[0]["pid"]));

  test::write_file(voice / "bin" / "mode", "never");
  auto late = start_voice_server({.resource_dir = app.resource_dir, .limit = 1500ms});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "语音服务启动超时（30 秒）。");
  ASSERT_EQ(calls(voice).size(), 2u);
  EXPECT_FALSE(running(calls(voice)[1]["pid"]));
  EXPECT_EQ(voice_port_now(), 0);
}

TEST_F(VoiceTest, FindsOnlyACompleteVoiceFolder) {
  auto none = call("asr_start");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNotFound);

  const fs::path voice = make_voice();
  fs::remove(voice / "asr" / "model.int8.onnx");
  EXPECT_EQ(call("asr_start").error(), kNotFound);
  // A folder of the model's name counts; the server decides what it makes of it.
  fs::create_directories(voice / "asr" / "model.int8.onnx");
  EXPECT_TRUE(call("asr_start"));

  // RES/voice is the second place looked at.
  stop_voice_server();
  fs::rename(res / "resources" / "voice", res / "voice");
  auto second = call("asr_start");
  EXPECT_TRUE(second) << second.error();
}

TEST_F(VoiceTest, MirrorsModelsOfNonAsciiFolders) {
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(voice_mirror_name(""), "cbf29ce484222325");

  const fs::path program_data = test::fresh_dir("programdata");
  ::setenv("ProgramData", program_data.c_str(), 1);
  const fs::path voice = make_voice("now", "安装");
  const fs::path mirror = program_data / "Velmo" / "voice" / voice_mirror_name(voice.native());
  for (int round = 0; round < 2; ++round) {
    auto port = call("asr_start");
    ASSERT_TRUE(port) << port.error();
    const Json last = calls(voice).back();
    EXPECT_EQ(arg(last, "--tokens="), (mirror / "tokens.txt").string());
    EXPECT_EQ(arg(last, "--sense-voice-model="), (mirror / "model.int8.onnx").string());
    EXPECT_EQ(fs::hard_link_count(mirror / "model.int8.onnx"), 2u);
    stop_voice_server();
  }
  struct stat st{};
  ASSERT_EQ(::stat(mirror.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A target of the same size stays as it is.
  fs::remove(mirror / "tokens.txt");
  test::write_file(mirror / "tokens.txt", "TOKENS");
  ASSERT_TRUE(call("asr_start"));
  EXPECT_EQ(test::read_file_or_empty(mirror / "tokens.txt"), "TOKENS");
}

TEST_F(VoiceTest, ForcedMirrorAndItsFallbacks) {
  const fs::path voice = make_voice();
  ::setenv("VELMO_VOICE_FORCE_MIRROR", "", 1);
  // Forced, but with ProgramData unset the mirror goes under the cache home.
  const fs::path cache = test::fresh_dir("cache");
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  ASSERT_TRUE(call("asr_start"));
  EXPECT_EQ(arg(calls(voice).back(), "--tokens="),
            (cache / "Velmo" / "voice" / voice_mirror_name(voice.native()) / "tokens.txt").string());
  stop_voice_server();

  // Without tokens.txt the mirror is given up and the default paths are used.
  const fs::path program_data = test::fresh_dir("programdata");
  ::setenv("ProgramData", program_data.c_str(), 1);
  fs::remove(voice / "asr" / "tokens.txt");
  ASSERT_TRUE(call("asr_start"));
  EXPECT_EQ(arg(calls(voice).back(), "--tokens="), (voice / "asr" / "tokens.txt").string());
  EXPECT_EQ(arg(calls(voice).back(), "--sense-voice-model="), (voice / "asr" / "model.int8.onnx").string());
}

TEST_F(VoiceTest, StopsAndOverlappingStarts) {
  const fs::path voice = make_voice("after 3000");
  auto pending = test::call_command(app, command_table(), "asr_start", Json::object());
  ASSERT_TRUE(eventually([&] { return calls(voice).size() == 1; }));
  // A stop that came before the child was recorded would miss it: stop until the start gives up.
  while (!pending.ready(50ms)) ASSERT_TRUE(call("asr_stop"));
  auto stopped = pending.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kEarlyExit);
  EXPECT_FALSE(running(calls(voice)[0]["pid"]));

  test::write_file(voice / "bin" / "mode", "after 300");
  auto a = test::call_command(app, command_table(), "asr_start", Json::object());
  auto b = test::call_command(app, command_table(), "asr_start", Json::object());
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ((*ra), (*rb));
  EXPECT_EQ(calls(voice).size(), 2u);

  const int pid = calls(voice).back()["pid"];
  stop_everything(app);
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(voice_port_now(), 0);
}

}  // namespace
}  // namespace velmo
