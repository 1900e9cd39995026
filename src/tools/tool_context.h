#pragma once
// What a built-in tool runs with: the session it belongs to and that session's own tool state.
// A sub-agent carries its parent's key and shares its parent's state.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/service_endpoint.h"
#include "protocol/message.h"

namespace velmo {

// One entry of the todo plan.
struct TodoItem {
  bool done = false;
  std::string text;
};

// Per-session tool state: each session (and the sub-agents it starts) has its own.
struct SessionToolState {
  std::atomic<uint64_t> turn_number{0};
  std::atomic<bool> image_edit_requested{false};
  // turn_number of the last turn in which an image generation was let through (0: none, turns count from 1).
  std::atomic<uint64_t> image_turn{0};

  std::mutex user_message_mu;
  std::string current_user_message;

  std::mutex plan_mu;  // taken before parked_mu when both are needed
  std::vector<TodoItem> plan;
  std::mutex parked_mu;
  std::vector<std::string> parked;

  std::mutex scope_mu;
  bool scope_declared = false;
  std::vector<std::filesystem::path> declared_scope;  // resolved against the working folder when declared
};

struct ToolContext {
  std::string session_key;  // the parent's key for sub-agents
  std::filesystem::path workdir;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SessionToolState> state;
  // The maker's service (web search): the application's endpoint, handed on to sub-agents.
  ServiceEndpoint service;
  // For the one edit or write run right after its step's checkpoint: its file as it was then. The
  // tool replaces only that very file, so an undo of the step never drops a change made in between.
  std::optional<FileIdentity> step_file;

  // A context with fresh state (tests, one-off calls).
  static ToolContext make(std::filesystem::path workdir, std::string key = {}) {
    ToolContext c;
    c.session_key = std::move(key);
    c.workdir = std::move(workdir);
    c.stop = std::make_shared<std::atomic<bool>>(false);
    c.state = std::make_shared<SessionToolState>();
    return c;
  }
};

}  // namespace velmo
