#pragma once
// Records of the coding-CLI children and the terminal as the application state holds them. Their
// parts (the child with its job, the input queue) are defined in the CLI library; a record only
// shares them, so the state can hold records without seeing those types.
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"

namespace velmo {

class CliChild;
class QueuedWriter;

// One coding-CLI child, listed in `sessions` under its key.
struct CliSession {
  std::string key;
  std::filesystem::path log_path;  // "session-{key}.jsonl" in the logs folder
  MonoInstant started{};           // origin of "t_ms" and "uptime_ms"
  std::shared_ptr<CliChild> child;    // the child and its job (the standard-output reader shares it)
  std::shared_ptr<QueuedWriter> input;  // the child's standard input
};

// The one terminal session.
struct PtySession {
  std::shared_ptr<CliChild> child;      // the CLI in the pseudo terminal, and its job (resizes go there)
  std::shared_ptr<QueuedWriter> input;  // the terminal's input (the master side)
};

}  // namespace velmo
