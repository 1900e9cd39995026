#pragma once
// The local speech-recognition server behind voice input: found with its model under the resource
// folder, started on a free loopback port, waited for until the port answers, and handed to the
// page by its port (the page talks to it directly; no audio passes through here). One server per
// process; starts are serialised, a stop may come at any time and ends the server's whole tree.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

inline constexpr const char* kVoiceServerProgram = "sherpa-onnx-offline-websocket-server";
inline constexpr std::chrono::milliseconds kVoiceStartLimit{30'000};
inline constexpr std::chrono::milliseconds kVoicePollPause{200};
inline constexpr std::chrono::milliseconds kVoiceProbeLimit{200};

struct VoiceStartOptions {
  std::optional<std::filesystem::path> resource_dir;  // RES; none: no voice folder can be found
  std::chrono::milliseconds limit = kVoiceStartLimit;
  std::chrono::milliseconds pause = kVoicePollPause;
};

// The port of a server that answers: the running one, or a new one. Errors are the user's texts
// ("找不到语音模型（resources/voice）…", "起不了语音服务：{}", "语音服务启动超时（30 秒）。",
// "语音服务起来之后立刻退出了，可能是模型文件损坏。", …).
std::expected<uint16_t, std::string> start_voice_server(const VoiceStartOptions& options);

// Whether 127.0.0.1:port accepts a connection within 200 ms; port 0 is never tried.
bool probe_voice_port(uint16_t port);

// Ends the server (and everything it started), waits for it and forgets its port. Never fails.
void stop_voice_server();
// The same, with the port forgotten at once and the end of the server's job handed to `background`
// (which may run it later, elsewhere): the caller does not wait for the server's processes to go.
void stop_voice_server_in(const std::function<void(std::function<void()>)>& background);

// The port of the last successful start; 0 after a stop.
uint16_t voice_port_now();

// 64-bit FNV-1a over the bytes.
uint64_t fnv1a64(std::string_view bytes);
// The mirror folder's name for a voice folder: lower-case hex, at least 8 digits.
std::string voice_mirror_name(std::string_view voice_path_text);
// Where mirrors live: $ProgramData, else $XDG_CACHE_HOME (else ~/.cache), joined with
// "Velmo/voice"; nothing when none of them is known.
std::optional<std::filesystem::path> voice_mirror_base();

}  // namespace velmo
