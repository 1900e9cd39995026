/*
 * Runs one speech server for the process and keeps its child and port in globals. A start reuses
 * the running server if its port answers. Otherwise it clears the old one, locates the program and
 * model, picks a port, spawns the child and polls until the port answers, the child exits or the
 * limit passes. Starts queue on g_start_mu, while a stop takes only g_child_mu and so can cut into
 * a start that is still polling.
 */
#include "voice/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/loopback.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModelName = "model.int8.onnx";
constexpr const char* kTokensName = "tokens.txt";

// Set only after a probe has succeeded and zeroed by each stop, so readers need no lock.
std::atomic<uint16_t> g_voice_port{0};
// Guards g_voice_child only. It is not recursive, and child_running() and stop_voice_server() both
// take it, so start_locked must not hold it when calling them.
std::mutex g_child_mu;
std::optional<platform::JobChild> g_voice_child;
// Held for a whole start: two overlapping starts would each spawn a server and orphan one.
std::mutex g_start_mu;

// A folder counts only with both the server program and the model in it. The error_code overloads
// turn an unreadable path into "not there" instead of an exception.
std::optional<fs::path> find_voice_folder(const std::optional<fs::path>& res) {
  if (!res) return std::nullopt;
  for (const fs::path& candidate : {*res / "resources" / "voice", *res / "voice"}) {
    std::error_code ec;
    if (fs::exists(candidate / "bin" / kVoiceServerProgram, ec) && fs::exists(candidate / "asr" / kModelName, ec))
      return candidate;
  }
  return std::nullopt;
}

// symlink_status does not follow links, so a symbolic link to a regular file answers false.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// A folder only this user can enter: made 0700, and refused when someone else owns it or it is a link.
bool private_folder(const fs::path& dir) {
  std::error_code ec;
  // The error is dropped because the lstat below decides: whatever went wrong, only a real
  // directory of this user passes.
  fs::create_directories(dir, ec);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

struct ModelPaths {
  fs::path tokens;
  fs::path model;
};

// Hard links (or copies) of the model files in a folder whose path is plain ASCII, for a server
// that cannot open other paths. Any failure keeps the default paths.
ModelPaths mirrored(const fs::path& voice, const ModelPaths& defaults) {
  const auto base = voice_mirror_base();
  if (!base) return defaults;
  const fs::path mirror = *base / voice_mirror_name(voice.native());
  if (!private_folder(mirror)) return defaults;
  for (const char* name : {kTokensName, kModelName}) {
    const fs::path source = voice / "asr" / name;
    const fs::path target = mirror / name;
    std::error_code se, te;
    const auto source_size = fs::file_size(source, se);
    const auto target_size = fs::file_size(target, te);
    // Equal sizes count as already mirrored, which spares linking or copying the model on each
    // start.
    if (!se && !te && source_size == target_size) continue;
    std::error_code ec;
    // create_hard_link fails when the target exists, so a stale file has to go first.
    fs::remove(target, ec);
    fs::create_hard_link(source, target, ec);
    // Hard links cannot cross file systems; a cache on another disk gets a copy instead.
    if (ec) {
      std::error_code cec;
      if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, cec) || cec) return defaults;
    }
  }
  // file_size above follows links, so the result is checked once more without following them.
  if (is_plain_file(mirror / kTokensName) && is_plain_file(mirror / kModelName))
    return {mirror / kTokensName, mirror / kModelName};
  return defaults;
}

// A byte of 0x80 or more means the path is not plain ASCII. The environment variable forces the
// mirror by being present, even with an empty value.
bool wants_mirror(std::string_view path_text) {
  for (unsigned char c : path_text)
    if (c >= 0x80) return true;
  return std::getenv("VELMO_VOICE_FORCE_MIRROR") != nullptr;
}

// Whether the recorded server is still running.
bool child_running() {
  std::lock_guard lk(g_child_mu);
  return g_voice_child && !g_voice_child->peek_exit();
}

// The caller must hold g_start_mu.
std::expected<uint16_t, std::string> start_locked(const VoiceStartOptions& options) {
  // A remembered port counts only while our own server still runs: another program may have taken
  // the port of a server that died.
  const uint16_t known = g_voice_port.load();
  if (known != 0 && child_running() && probe_voice_port(known)) return known;
  // Also ends a server that still runs but no longer answers, so the new child never replaces a
  // live one.
  stop_voice_server();

  const auto voice = find_voice_folder(options.resource_dir);
  if (!voice)
    return std::unexpected(
        std::string("找不到语音模型（resources/voice）。如果是自己编译的，确认安装包里带了 resources 目录。"));
  auto port = platform::pick_loopback_port();
  if (!port) return std::unexpected(port.error());

  ModelPaths paths{*voice / "asr" / kTokensName, *voice / "asr" / kModelName};
  if (wants_mirror(voice->native())) paths = mirrored(*voice, paths);

  platform::ChildCommand command;
  command.program = (*voice / "bin" / kVoiceServerProgram).string();
  command.workdir = *voice / "bin";
  command.out = platform::StreamMode::Null;
  command.err = platform::StreamMode::Null;
  command.args = {fmt::format("--port={}", *port),
                  "--num-work-threads=1",
                  "--max-batch-size=1",
                  fmt::format("--tokens={}", paths.tokens.string()),
                  fmt::format("--sense-voice-model={}", paths.model.string()),
                  "--sense-voice-language=zh",
                  "--sense-voice-use-itn=true"};
  auto child = platform::spawn_in_job(command);
  if (!child) return std::unexpected(fmt::format("起不了语音服务：{}", child.error()));
  {
    // The child is recorded before the wait begins, so a stop arriving meanwhile can find it;
    // child_running() then turns false.
    std::lock_guard lk(g_child_mu);
    g_voice_child = std::move(*child);
  }

  const auto started = std::chrono::steady_clock::now();
  while (true) {
    // The deadline is tested first, so a limit of zero fails without a probe. With the defaults,
    // 30000 ms and a 200 ms pause allow about 150 turns at most, fewer when probes take time.
    if (std::chrono::steady_clock::now() - started >= options.limit) {
      stop_voice_server();
      return std::unexpected(std::string("语音服务启动超时（30 秒）。"));
    }
    if (probe_voice_port(*port)) {
      g_voice_port.store(*port);
      return *port;
    }
    if (!child_running()) {
      stop_voice_server();
      return std::unexpected(std::string("语音服务起来之后立刻退出了，可能是模型文件损坏。"));
    }
    std::this_thread::sleep_for(options.pause);
  }
}

}  // namespace

std::expected<uint16_t, std::string> start_voice_server(const VoiceStartOptions& options) {
  // A second caller waits here, then normally finds the first one's server and gets its port.
  std::lock_guard lk(g_start_mu);
  return start_locked(options);
}

bool probe_voice_port(uint16_t port) { return platform::probe_loopback_port(port, kVoiceProbeLimit); }

void stop_voice_server() {
  // Running the closure on the spot makes this form wait for close_job().
  stop_voice_server_in([](const std::function<void()>& end) { end(); });
}

void stop_voice_server_in(const std::function<void(std::function<void()>)>& background) {
  // std::function needs a copyable closure, so the child is held by a shared_ptr that the closure
  // can share.
  std::shared_ptr<platform::JobChild> child;
  {
    std::lock_guard lk(g_child_mu);
    if (g_voice_child) child = std::make_shared<platform::JobChild>(std::move(*g_voice_child));
    // Moving out leaves the optional engaged; the reset makes a second stop find nothing.
    g_voice_child.reset();
  }
  g_voice_port.store(0);
  if (!child) return;
  // The kill order goes out now (it never waits); only the wait for the processes' end is handed on.
  child->terminate_job();
  background([child] { child->close_job(); });
}

uint16_t voice_port_now() { return g_voice_port.load(); }

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  // unsigned char keeps bytes from 0x80 up from being sign-extended before the XOR. The product
  // wraps modulo 2^64.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The width is a minimum: 0x1234 gives "00001234", while a full 64-bit hash gives 16 digits.
std::string voice_mirror_name(std::string_view voice_path_text) { return fmt::format("{:08x}", fnv1a64(voice_path_text)); }

std::optional<fs::path> voice_mirror_base() {
  // A variable set to an empty string counts as unset, so the next one is tried.
  auto nonempty = [](const char* name) -> std::optional<fs::path> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
  };
  if (auto p = nonempty("ProgramData")) return *p / "Velmo" / "voice";
  if (auto p = nonempty("XDG_CACHE_HOME")) return *p / "Velmo" / "voice";
  if (auto p = nonempty("HOME")) return *p / ".cache" / "Velmo" / "voice";
  return std::nullopt;
}

}  // namespace velmo
