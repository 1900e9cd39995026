/*
 * Brings the rules and the skills up to date in one pattern for both kinds. fetch downloads and
 * parses the answer, the bundle reader gives it a type, and its version is compared with the local
 * one before the kind's lock is tried and the installer runs. An outcome with installed false is a
 * normal result that carries the local version and a message; failures come back as an error text.
 * The two kinds have separate locks, so a rules run and a skills run do not block each other.
 */
#include "skills/bundle_sync.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "http/client.h"
#include "skills/rules_file.h"
#include "skills/rules_install.h"
#include "skills/skills_install.h"

namespace velmo {

namespace {

constexpr size_t kShownDigestBytes = 8;

// What differs between the two kinds.
struct Kind {
  const char* path;
  // request_failed and unreadable hold one {} for the cause; the other texts are used as they are.
  const char* request_failed;
  const char* not_json;
  const char* refused;
  const char* unreadable;
  const char* too_big;
  const char* nothing_published;
};

constexpr Kind kRules{"/api/rules/bundle",   "连不上规则服务器：{}",   "规则服务器返回了看不懂的内容",
                      "取规则失败",          "规则格式不对：{}",       "规则太大（超过 64 MB），已放弃本次同步",
                      "服务端还没有发布规则"};
constexpr Kind kSkills{"/api/skills/bundle",  "连不上技能服务器：{}",   "技能服务器返回了看不懂的内容",
                       "取技能包失败",        "技能包格式不对：{}",     "技能包太大（超过 64 MB），已放弃本次同步",
                       "服务端还没有发布技能包"};

// Held around the work on the installed files; the download runs without them.
std::mutex g_rules_lock;
std::mutex g_skills_lock;

// Steps 1 to 4 of a run: the request, the body parsed whatever the status, the status looked at.
// The JSON value and its text on a 2xx answer.
struct Fetched {
  Json value;
  std::string text;
};

std::expected<Fetched, std::string> fetch(const Kind& kind, const SyncEnv& env) {
  auto url = service_url(env.endpoint, kind.path);
  if (!url) return std::unexpected(fmt::format(fmt::runtime(kind.request_failed), url.error()));

  http::ClientOptions options;
  options.total_timeout_ms = env.total_ms;
  options.max_body_bytes = kBundleMaxBytes;
  http::Client client(options);
  auto response = client.send(http::Request::get(*url), {}, env.stop);
  if (!response) return std::unexpected(fmt::format(fmt::runtime(kind.request_failed), response.error().message));
  if (response->body_error) {
    const http::Error& e = *response->body_error;
    // Size is tested first because it has its own text. A timeout or a stop counts as a failed
    // request, and a body broken in another way as unreadable content.
    if (e.too_large) return std::unexpected(std::string(kind.too_big));
    if (e.timeout || e.stopped) return std::unexpected(fmt::format(fmt::runtime(kind.request_failed), e.message));
    return std::unexpected(std::string(kind.not_json));
  }
  auto value = parse_json_strict(response->body);
  if (!value) return std::unexpected(std::string(kind.not_json));
  // Parsing comes before the status so that a refusal can carry its own reason: a 503 with
  // {"error": "busy"} returns busy, with {} the general refusal text, and with an HTML page the
  // not_json text.
  if (!response->ok()) {
    if (value->is_object()) {
      auto error = value->find("error");
      if (error != value->end() && error->is_string()) return std::unexpected(error->get<std::string>());
    }
    return std::unexpected(std::string(kind.refused));
  }
  return Fetched{std::move(*value), std::move(response->body)};
}

template <typename Outcome>
Outcome not_installed(int64_t ver, uint64_t count, std::string message) {
  Outcome o;
  o.installed = false;
  o.ver = ver;
  // RulesSyncOutcome has no count, so for it this statement is discarded at compile time and the
  // argument is ignored.
  if constexpr (requires { o.count; }) o.count = count;
  o.message = std::move(message);
  return o;
}

std::string up_to_date(int64_t ver) { return fmt::format("已是最新（v{}）", ver); }
constexpr const char* kBusy = "另一次同步正在进行，跳过";

}  // namespace

OrderedJson RulesSyncOutcome::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["installed"] = installed;
  o["ver"] = ver;
  o["message"] = message;
  return o;
}

OrderedJson SkillsSyncOutcome::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["installed"] = installed;
  o["ver"] = ver;
  o["count"] = count;
  o["message"] = message;
  return o;
}

namespace {

SyncEnv env_for(ServiceEndpoint endpoint, std::filesystem::path target, std::filesystem::path state) {
  SyncEnv env;
  env.endpoint = std::move(endpoint);
  env.target = std::move(target);
  env.state = std::move(state);
  return env;
}

}  // namespace

SyncEnv SyncEnv::rules(ServiceEndpoint endpoint) {
  return env_for(std::move(endpoint), rules_file_path(), rules_state_path());
}

SyncEnv SyncEnv::skills(ServiceEndpoint endpoint) {
  return env_for(std::move(endpoint), skills_dir_path(), skills_state_path());
}

std::expected<RulesSyncOutcome, std::string> sync_rules(const SyncEnv& env) {
  auto fetched = fetch(kRules, env);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto bundle = read_rules_bundle(fetched->value, fetched->text);
  if (!bundle) return std::unexpected(fmt::format(fmt::runtime(kRules.unreadable), bundle.error()));

  const int64_t local = local_rules_version(env.target, env.state);
  // Tested before the version comparison, so the service's note gets through whatever is
  // installed. White space alone counts as no content.
  if (bundle->ver <= 0 || trim_ws(bundle->content).empty())
    return not_installed<RulesSyncOutcome>(local, 0, bundle->note.empty() ? kRules.nothing_published : bundle->note);
  // With 5 installed, an answer of 5 or 4 ends here, before any digest is computed; only 6 or more
  // goes on.
  if (bundle->ver <= local) return not_installed<RulesSyncOutcome>(local, 0, up_to_date(bundle->ver));

  // The text goes into every system prompt: it is installed only when its digest is given and matches.
  if (bundle->sha256.empty()) return std::unexpected(std::string("规则没带校验值，已放弃本次同步"));
  // Taken over the decoded string, where a JSON \n is one byte, not over the answer's source text.
  const std::string actual = sha256_hex(bundle->content);
  // The expected digest is text from the service, so it is cut at a character boundary; the
  // computed one is always 64 ASCII digits and can be cut anywhere.
  if (!digest_matches(actual, bundle->sha256))
    return std::unexpected(fmt::format("规则校验不过（期望 {}…，实际 {}…），已放弃本次同步",
                                       head_bytes(bundle->sha256, kShownDigestBytes),
                                       actual.substr(0, kShownDigestBytes)));

  std::unique_lock lock(g_rules_lock, std::try_to_lock);
  if (!lock.owns_lock()) return not_installed<RulesSyncOutcome>(local, 0, kBusy);
  if (env.before_install) env.before_install();
  auto installed =
      install_rules_file(*bundle, env.target, env.state, env.calls ? *env.calls : system_install_calls());
  if (!installed) return std::unexpected(std::move(installed.error()));
  return RulesSyncOutcome{true, bundle->ver,
                          fmt::format("规则已更新到 v{}（{} 字节）", bundle->ver, bundle->content.size())};
}

std::expected<SkillsSyncOutcome, std::string> sync_skills(const SyncEnv& env) {
  auto fetched = fetch(kSkills, env);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto bundle = read_skills_bundle(fetched->value, fetched->text);
  if (!bundle) return std::unexpected(fmt::format(fmt::runtime(kSkills.unreadable), bundle.error()));
  // The source text only served the reader's error messages. It can reach 64 MB, so its memory is
  // given back before the installation.
  fetched->text.clear();
  fetched->text.shrink_to_fit();

  {
    // A state file left behind by an install that stopped after putting its pack in place.
    std::unique_lock lock(g_skills_lock, std::try_to_lock);
    // This comes before the state is read, so that the version compared below is the settled one.
    // When another run holds the lock, settling is left out. The enclosing block ends the lock's
    // life, because the same mutex is tried again further down.
    if (lock.owns_lock()) settle_skills_state(env.target, env.state);
  }
  const SkillsState installed = local_skills_state(env.target, env.state);
  const int64_t local = installed.ver;
  const uint64_t local_count = installed.count;
  if (bundle->ver <= 0 || bundle->files.empty())
    return not_installed<SkillsSyncOutcome>(local, local_count,
                                            bundle->note.empty() ? kSkills.nothing_published : bundle->note);
  if (bundle->ver <= local) return not_installed<SkillsSyncOutcome>(local, local_count, up_to_date(bundle->ver));

  std::unique_lock lock(g_skills_lock, std::try_to_lock);
  if (!lock.owns_lock()) return not_installed<SkillsSyncOutcome>(local, local_count, kBusy);
  if (env.before_install) env.before_install();
  auto count = install_skills_bundle(*bundle, env.target, env.state, env.calls ? *env.calls : system_install_calls());
  if (!count) return std::unexpected(std::move(count.error()));
  return SkillsSyncOutcome{true, bundle->ver, *count, fmt::format("已更新到 v{}（{} 个文件）", bundle->ver, *count)};
}

void startup_sync(const SyncEnv& skills, const SyncEnv& rules, const std::function<void(std::string_view)>& out) {
  // A build without a service host has nothing to sync from: said once, not as two failures.
  if (skills.endpoint.base.empty() && rules.endpoint.base.empty()) {
    out(kNoServiceStartupLine);
    return;
  }
  // A failed skills run does not keep the rules run from starting.
  if (auto s = sync_skills(skills))
    out(fmt::format("[skills] 启动同步：{}", s->message));
  else
    out(fmt::format("[skills] 启动同步没成功（不影响使用）：{}", s.error()));
  if (auto r = sync_rules(rules)) {
    // A rules run that installs nothing stays silent, while a skills run always writes its line.
    if (r->installed) out(fmt::format("[rules] 启动同步：{}", r->message));
  } else {
    out(fmt::format("[rules] 启动同步没成功（不影响使用）：{}", r.error()));
  }
}

void startup_sync(const ServiceEndpoint& endpoint, const std::atomic<bool>* stop) {
  SyncEnv skills = SyncEnv::skills(endpoint);
  SyncEnv rules = SyncEnv::rules(endpoint);
  skills.stop = rules.stop = stop;
  startup_sync(skills, rules, [](std::string_view line) {
    // A string_view need not end in a zero byte, so its length is passed as the precision. The
    // flush shows the line at once even when the output is a pipe.
    std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  });
}

}  // namespace velmo
