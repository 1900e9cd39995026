#pragma once
// Bringing the rules and the skills up to date from the maker's service: one GET per run, the
// answer read as the kind's bundle, installed when it is newer than what is installed. Runs of one
// kind share a lock that is only tried, never waited for.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/service_endpoint.h"
#include "protocol/message.h"
#include "skills/install_calls.h"

namespace velmo {

// The whole request, from sending it to the last byte of the answer.
inline constexpr int64_t kBundleRequestLimitMs = 60'000;
// The client's cap on a 2xx answer; a bigger bundle is refused.
inline constexpr size_t kBundleMaxBytes = 64u << 20;

struct RulesSyncOutcome {
  bool installed = false;
  int64_t ver = 0;
  std::string message;
  OrderedJson to_json() const;  // {installed, ver, message}
};

struct SkillsSyncOutcome {
  bool installed = false;
  int64_t ver = 0;
  uint64_t count = 0;
  std::string message;
  OrderedJson to_json() const;  // {installed, ver, count, message}
};

// What a run talks to and where it installs. The defaults are the real folders; tests point them
// elsewhere, shorten the limit, or fail a file step.
struct SyncEnv {
  ServiceEndpoint endpoint;
  std::filesystem::path target;  // the rules file, or the skills folder
  std::filesystem::path state;   // "rules.json" or "skills.json"
  int64_t total_ms = kBundleRequestLimitMs;
  const std::atomic<bool>* stop = nullptr;  // ends the request within 100 ms
  InstallCalls* calls = nullptr;            // nullptr: the system's
  // Runs with the kind's lock held, right before the installer (tests hold the lock open with it).
  std::function<void()> before_install;

  static SyncEnv rules(ServiceEndpoint endpoint);
  static SyncEnv skills(ServiceEndpoint endpoint);
};

std::expected<RulesSyncOutcome, std::string> sync_rules(const SyncEnv& env);
std::expected<SkillsSyncOutcome, std::string> sync_skills(const SyncEnv& env);

// The start-up run: skills, then rules, each reported as one line to `out` (without its line feed).
// A build that names no service host writes kNoServiceStartupLine alone and asks nothing.
inline constexpr std::string_view kNoServiceStartupLine =
    "[service] 这个版本没有配置服务端地址：技能和规则不做启动同步，联网搜索、手机远程和诊断上报也用不了（其余功能照常）";
void startup_sync(const SyncEnv& skills, const SyncEnv& rules, const std::function<void(std::string_view)>& out);
// The same with the real folders, writing to the standard output.
void startup_sync(const ServiceEndpoint& endpoint, const std::atomic<bool>* stop);

}  // namespace velmo
