/*
 * Runs the rules and skills syncs against a fake service and compares their outcome as one line of
 * text, together with a listing of the directory tree. Each test owns a service and a fresh
 * directory, from which the two sync environments are built. A sync asks for a bundle, checks its
 * form, size, version and digests, and only then installs the files and records the version. The
 * tests take these steps one by one, then cover cancelling, two syncs at once, and the log lines
 * written at startup.
 */
#include "skills/bundle_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <future>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "fakes/maker_service.h"
#include "skills/install_support.h"
#include "skills/rules_install.h"
#include "skills/skills_install.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::BundleFile;
using fakes::MakerService;
using fakes::ScriptedResponse;
using test::Tree;
using test::tree_of;

constexpr const char* kRules = MakerService::kRulesPath;
constexpr const char* kSkills = MakerService::kSkillsPath;

// Only app-data is created up front. A sync that must change nothing therefore leaves a tree with
// that single entry, and a new claude-home or state file shows up as a difference.
struct SyncPlace {
  MakerService svc;
  fs::path root = test::fresh_dir("sync");

  SyncPlace() { fs::create_directories(root / "app-data"); }
  // The environment is built anew on each call, so a test may change its copy without affecting
  // the next one. Both kinds share claude-home and app-data, but have their own target and state
  // file.
  SyncEnv env(bool rules) const {
    SyncEnv e;
    // The fake service speaks plain http on this machine, which is refused unless the loopback
    // switch is on.
    e.endpoint = ServiceEndpoint{svc.base_url(), true};
    e.target = rules ? root / "claude-home" / "VELMO.md" : root / "claude-home" / "skills";
    e.state = root / "app-data" / (rules ? "rules.json" : "skills.json");
    return e;
  }
  SyncEnv rules_env() const { return env(true); }
  SyncEnv skills_env() const { return env(false); }
};

// One answer of the service, as both kinds see it: "installed ver message" or "error: text".
std::string rules_result(const SyncEnv& env) {
  auto r = sync_rules(env);
  if (!r) return "error: " + r.error();
  return fmt::format("{} {} {}", r->installed, r->ver, r->message);
}
std::string skills_result(const SyncEnv& env) {
  auto r = sync_skills(env);
  if (!r) return "error: " + r.error();
  return fmt::format("{} {} {} {}", r->installed, r->ver, r->count, r->message);
}

TEST(BundleSync, AnswersOfTheService) {
  const std::string html = "<html><body>Bad Gateway</body></html>";
  struct Row {
    const char* what;
    int status;
    std::string body;  // sent to both paths
    std::string rules, skills;
  };
  // A version of zero or below, or none at all, means nothing is published; a note replaces the
  // standard message only if it is not empty. Content made of blanks, the wide one included,
  // counts as unpublished too. On a failed status a text in "error" is passed on as it is, even
  // empty, and anything else there gives the standard error. On status 200 the same member is
  // ignored.
  const Row rows[] = {
      {"ver 0 with a note", 200, R"({"ver":0,"note":"x"})", "false 0 x", "false 0 0 x"},
      {"ver absent, no note", 200, R"({})", "false 0 服务端还没有发布规则", "false 0 0 服务端还没有发布技能包"},
      {"negative ver", 200, R"({"ver":-4,"note":""})", "false 0 服务端还没有发布规则", "false 0 0 服务端还没有发布技能包"},
      {"published but empty", 200, R"({"ver":5,"content":" \n\t　","files":[]})", "false 0 服务端还没有发布规则",
       "false 0 0 服务端还没有发布技能包"},
      {"error text", 500, R"({"error":"x"})", "error: x", "error: x"},
      {"empty error text", 403, R"({"error":""})", "error: ", "error: "},
      {"refused without text", 404, R"({"message":"x"})", "error: 取规则失败", "error: 取技能包失败"},
      {"refused, error not a text", 500, R"({"error":3})", "error: 取规则失败", "error: 取技能包失败"},
      {"HTML page", 502, html, "error: 规则服务器返回了看不懂的内容", "error: 技能服务器返回了看不懂的内容"},
      {"not JSON on 200", 200, "{\"ver\":1", "error: 规则服务器返回了看不懂的内容", "error: 技能服务器返回了看不懂的内容"},
      {"error member on 200", 200, R"({"error":"x"})", "false 0 服务端还没有发布规则", "false 0 0 服务端还没有发布技能包"},
  };
  for (const auto& row : rows) {
    SyncPlace p;
    // One body serves both kinds, since each reads its own members and leaves the other's alone.
    for (const char* path : {kRules, kSkills}) p.svc.answer(path, ScriptedResponse::text(row.status, row.body));
    EXPECT_EQ(rules_result(p.rules_env()), row.rules) << row.what;
    EXPECT_EQ(skills_result(p.skills_env()), row.skills) << row.what;
    EXPECT_EQ(p.svc.http().request_count(), 2u);
    // app-data stays empty as well, so no version was recorded for an answer that installed
    // nothing.
    EXPECT_EQ(tree_of(p.root), (Tree{{"app-data", "<dir>"}})) << row.what;
  }
}

TEST(BundleSync, UnreadableBundles) {
  // The version must be a whole number that fits a signed 64-bit integer: 3.0 and "3" do not
  // count, and 9223372036854775808 is one past the largest. A null is not the same as a missing
  // member, which would be accepted. A list is no bundle.
  const std::string bodies[] = {
      R"({"ver":3.0})", R"({"ver":"3"})", R"({"ver":9223372036854775808})", R"({"ver":1,"note":null})",
      R"({"ver":1,"content":null,"files":null})", R"([1])",
  };
  for (const auto& body : bodies) {
    SyncPlace p;
    for (const char* path : {kRules, kSkills}) p.svc.answer(path, ScriptedResponse::text(200, body));
    EXPECT_TRUE(rules_result(p.rules_env()).starts_with("error: 规则格式不对：")) << body;
    EXPECT_TRUE(skills_result(p.skills_env()).starts_with("error: 技能包格式不对：")) << body;
  }
  SyncPlace p;
  p.svc.answer(kSkills, ScriptedResponse::text(200, R"({"ver":1,"files":[{"path":"a.md"}]})"));
  // The column is the length of the whole body, 35 characters, not the place where the inner
  // object ends. The rules error below follows the same pattern with 12.
  EXPECT_EQ(skills_result(p.skills_env()), "error: 技能包格式不对：missing field `b64` at line 1 column 35");
  p.svc.answer(kRules, ScriptedResponse::text(200, R"({"ver": 3.0})"));
  EXPECT_EQ(rules_result(p.rules_env()),
            "error: 规则格式不对：invalid type: floating point `3.0`, expected i64 at line 1 column 12");
}

TEST(BundleSync, VersionsDecide) {
  SyncPlace p;
  p.svc.publish_rules(7, "# r");
  p.svc.publish_skills(7, {{"a/SKILL.md", "# a"}});
  // The size in the message counts bytes of content: "# r" has 3, and "# r9" further down has 4.
  EXPECT_EQ(rules_result(p.rules_env()), "true 7 规则已更新到 v7（3 字节）");
  EXPECT_EQ(skills_result(p.skills_env()), "true 7 1 已更新到 v7（1 个文件）");
  const Tree installed = tree_of(p.root);
  EXPECT_EQ(rules_result(p.rules_env()), "false 7 已是最新（v7）");
  EXPECT_EQ(skills_result(p.skills_env()), "false 7 1 已是最新（v7）");

  p.svc.publish_rules(9, "# r9");
  p.svc.publish_skills(9, {{"a/SKILL.md", "# a9"}, {"b/SKILL.md", "# b9"}});
  EXPECT_EQ(rules_result(p.rules_env()), "true 9 规则已更新到 v9（4 字节）");
  EXPECT_EQ(skills_result(p.skills_env()), "true 9 2 已更新到 v9（2 个文件）");
  const Tree at9 = tree_of(p.root);
  // The service went back: the message names the bundle's version, ver stays the installed one.
  p.svc.publish_rules(7, "# r");
  p.svc.publish_skills(7, {{"a/SKILL.md", "# a"}});
  EXPECT_EQ(rules_result(p.rules_env()), "false 9 已是最新（v7）");
  EXPECT_EQ(skills_result(p.skills_env()), "false 9 2 已是最新（v7）");
  // Offering the older bundle changed neither the installed files nor the recorded versions.
  EXPECT_EQ(tree_of(p.root), at9);

  // Without the rules file the installed version reads 0, and the same bundle goes in again.
  fs::remove(p.rules_env().target);
  EXPECT_EQ(rules_result(p.rules_env()), "true 7 规则已更新到 v7（3 字节）");
  (void)installed;
}

TEST(BundleSync, RulesDigest) {
  // Two byte order marks of 3 bytes, "# " with 2 and two characters of 3 bytes make the 14 bytes
  // reported below. Dropping a mark would change both the digest and the size.
  const std::string content = "\xEF\xBB\xBF\xEF\xBB\xBF# 规矩";
  std::string upper = MakerService::sha256_hex(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string actual8 = MakerService::sha256_hex(content).substr(0, 8);
  struct Row {
    std::string sha;
    std::string result;
  };
  // An upper-case digest is accepted. In errors the expected value is cut to at most 8 bytes
  // without splitting a character: the third row has 12 bytes, the eighth lies inside the third
  // character, so two characters remain. "abcdef" is shorter and shown whole. An empty digest is
  // refused, not skipped.
  const Row rows[] = {
      {upper, "true 4 规则已更新到 v4（14 字节）"},  // the marks count
      {"abcdef", "error: 规则校验不过（期望 abcdef…，实际 " + actual8 + "…），已放弃本次同步"},
      {"规则规则", "error: 规则校验不过（期望 规则…，实际 " + actual8 + "…），已放弃本次同步"},
      {"", "error: 规则没带校验值，已放弃本次同步"},
  };
  for (const auto& row : rows) {
    SyncPlace p;
    p.svc.publish_rules(4, content, row.sha);
    EXPECT_EQ(rules_result(p.rules_env()), row.result);
    if (row.result.starts_with("error")) {
      EXPECT_EQ(tree_of(p.root), (Tree{{"app-data", "<dir>"}}));
    }
  }
}

TEST(BundleSync, SkillsFileDigest) {
  SyncPlace p;
  // The third member replaces the digest the service would send. A wrong one and an empty one each
  // name the file and stop the update.
  p.svc.publish_skills(2, {{"a/SKILL.md", "x", "abcdef"}});
  EXPECT_EQ(skills_result(p.skills_env()),
            "error: 技能包里的 a/SKILL.md 校验不过（期望 abcdef…，实际 " + MakerService::sha256_hex("x").substr(0, 8) +
                "…），已放弃本次更新");
  p.svc.publish_skills(2, {{"a/SKILL.md", "x", ""}});
  EXPECT_EQ(skills_result(p.skills_env()), "error: 技能包里的 a/SKILL.md 没带校验值，已放弃本次更新");
  // A single bad file gives up the whole bundle, so nothing may be left in the target's parent
  // directory.
  EXPECT_EQ(tree_of(p.root / "claude-home"), (Tree{}));
}

TEST(BundleSync, Caps) {
  SyncPlace p;
  // 65 MiB of content is just over the 64 MB limit. The JSON itself is well formed, so only the
  // size can be the reason for the refusal.
  const std::string big = "{\"ver\":1,\"content\":\"" + std::string(65u << 20, 'a') + "\"}";
  for (const char* path : {kRules, kSkills}) p.svc.answer(path, ScriptedResponse::text(200, big));
  EXPECT_EQ(rules_result(p.rules_env()), "error: 规则太大（超过 64 MB），已放弃本次同步");
  EXPECT_EQ(skills_result(p.skills_env()), "error: 技能包太大（超过 64 MB），已放弃本次同步");

  // One file more than allowed. The entries all have the same path, but the count is what gets
  // reported.
  p.svc.publish_skills(1, std::vector<BundleFile>(kMaxBundleFiles + 1, BundleFile{"a.md", "x"}));
  EXPECT_EQ(skills_result(p.skills_env()), "error: 技能包里的文件太多（4097 个，最多 4096 个），已放弃本次更新");
  EXPECT_EQ(tree_of(p.root), (Tree{{"app-data", "<dir>"}}));
}

TEST(BundleSync, OnlyHttpsOrSwitchedOnLoopback) {
  SyncPlace p;
  p.svc.publish_rules(1, "r");
  p.svc.publish_skills(1, {{"a.md", "x"}});
  const std::string port = std::to_string(p.svc.http().port());
  struct Row {
    ServiceEndpoint endpoint;
    std::string reason;
  };
  // Rows are filled member by member: g++ 12 at -O2 takes the nested braces for maybe-uninitialized strings.
  const auto row = [](std::string base, bool loopback, std::string reason) {
    Row r;
    r.endpoint.base = std::move(base);
    r.endpoint.allow_loopback_http = loopback;
    r.reason = std::move(reason);
    return r;
  };
  std::vector<Row> rows;
  // The rows use the port of the running service, so a request sent to this machine by mistake
  // would be counted. They cover the right address with the switch off, a name that merely begins
  // with localhost, a private address that is not loopback, a user part before the host, another
  // scheme, and no address at all.
  rows.push_back(row(p.svc.base_url(), false, "服务端地址必须是 https://"));
  rows.push_back(row("http://localhost.example:" + port, true, "服务端地址必须是 https://"));
  rows.push_back(row("http://10.0.0.1:" + port, true, "服务端地址必须是 https://"));
  rows.push_back(row("http://user@127.0.0.1:" + port, true, "服务端地址必须是 https://"));
  rows.push_back(row("ftp://127.0.0.1:" + port, true, "服务端地址必须是 https://"));
  rows.push_back(row("", true, "这个版本没有配置服务端地址"));

  for (const auto& row : rows) {
    SyncEnv rules = p.rules_env(), skills = p.skills_env();
    rules.endpoint = skills.endpoint = row.endpoint;
    EXPECT_EQ(rules_result(rules), "error: 连不上规则服务器：" + row.reason) << row.endpoint.base;
    EXPECT_EQ(skills_result(skills), "error: 连不上技能服务器：" + row.reason) << row.endpoint.base;
  }
  // No row reached the service: the address is judged before a connection is made.
  EXPECT_EQ(p.svc.http().request_count(), 0u);

  for (const std::string& base : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    SyncEnv skills = p.skills_env();
    skills.endpoint.base = base;
    // Without this, the second address would only report that version 1 is up to date. Removing
    // the target makes each round install again.
    fs::remove_all(skills.target);
    EXPECT_EQ(skills_result(skills), "true 1 1 已更新到 v1（1 个文件）") << base;
  }
  // https needs no switch. Only the address is built here; nothing is sent.
  EXPECT_TRUE(service_url(ServiceEndpoint{"https://svc.example", false}, "/api/x").has_value());
}

TEST(BundleSync, RequestEndsOnStopAndOnItsLimit) {
  SyncPlace p;
  ScriptedResponse stalled = ScriptedResponse::text(200, "{}");
  stalled.stall_head = true;
  p.svc.answer(kRules, stalled);
  p.svc.answer(kSkills, stalled);

  std::atomic<bool> stop{false};
  SyncEnv rules = p.rules_env();
  rules.stop = &stop;
  auto pending = std::async(std::launch::async, [&] { return rules_result(rules); });
  // The request must have arrived before stop is set, otherwise the test would not show that a
  // request already under way is ended.
  ASSERT_TRUE(p.svc.http().wait_for_requests(1));
  stop = true;
  EXPECT_TRUE(pending.get().starts_with("error: 连不上规则服务器："));

  SyncEnv skills = p.skills_env();
  // No stop flag this time: the 200 ms limit alone has to end the stalled request.
  skills.total_ms = 200;
  EXPECT_TRUE(skills_result(skills).starts_with("error: 连不上技能服务器：")) << skills_result(skills);
  p.svc.http().release_stalls();
}

// While one run installs, another of the same kind does not wait: it skips.
TEST(BundleSync, OneInstallPerKindAtATime) {
  SyncPlace p;
  p.svc.publish_rules(3, "r");
  p.svc.publish_skills(3, {{"a.md", "x"}});
  for (bool is_rules : {true, false}) {
    // New latches for each round, as a latch cannot be reset. The first run opens "inside" once it
    // stands before its install, then waits on "second_done" until the other run has returned.
    std::latch inside(1), second_done(1);
    SyncEnv first = p.env(is_rules);
    first.before_install = [&] {
      inside.count_down();
      second_done.wait();
    };
    auto run = [is_rules](const SyncEnv& env) { return is_rules ? rules_result(env) : skills_result(env); };
    auto pending = std::async(std::launch::async, [&] { return run(first); });
    inside.wait();
    // Runs on this thread while the first is held. If it waited for its turn instead of skipping,
    // neither could go on and the test would hang.
    const std::string second = run(p.env(is_rules));
    second_done.count_down();
    // A skipped run reports version 0 and, for skills, 0 files, whatever is installed.
    EXPECT_EQ(second, is_rules ? "false 0 另一次同步正在进行，跳过" : "false 0 0 另一次同步正在进行，跳过");
    EXPECT_TRUE(pending.get().starts_with("true 3"));
  }

  // Two free-running syncs against a slowed service: exactly one installs.
  SyncPlace q;
  q.svc.publish_skills(5, {{"a.md", "x"}});
  // The delay makes it likely that the two runs overlap.
  q.svc.set_delay_ms(50);
  auto a = std::async(std::launch::async, [&] { return skills_result(q.skills_env()); });
  auto b = std::async(std::launch::async, [&] { return skills_result(q.skills_env()); });
  std::vector<std::string> results{a.get(), b.get()};
  // "false" sorts before "true", so an install lands in the last place whichever run finished
  // first.
  std::sort(results.begin(), results.end());
  EXPECT_TRUE(results[1].starts_with("true 5 1")) << results[1];
  EXPECT_TRUE(results[0] == "false 0 0 另一次同步正在进行，跳过" || results[0] == "false 5 1 已是最新（v5）" ||
              results[0].starts_with("true 5 1"))
      << results[0];
}

TEST(BundleSync, StartupLines) {
  struct Row {
    const char* what;
    std::function<void(MakerService&)> script;
    std::vector<std::string> lines;
  };
  // The skills line comes before the rules line. In the first row the rules have nothing published
  // and no note, and add no line; in the second the skills' note is printed. A failed skills sync
  // does not keep the rules from being tried, and both failures are reported as harmless to normal
  // use.
  const Row rows[] = {
      {"skills installed, rules nothing new",
       [](MakerService& s) {
         s.publish_skills(3, {{"a.md", "x"}});
         s.answer_json(kRules, 200, {{"ver", 0}});
       },
       {"[skills] 启动同步：已更新到 v3（1 个文件）"}},
      {"skills nothing new, rules installed",
       [](MakerService& s) {
         s.answer_json(kSkills, 200, {{"ver", 0}, {"note", "稍后"}});
         s.publish_rules(2, "ab");
       },
       {"[skills] 启动同步：稍后", "[rules] 启动同步：规则已更新到 v2（2 字节）"}},
      {"both fail",
       [](MakerService& s) {
         s.answer_json(kSkills, 500, {{"error", "维护中"}});
         s.answer(kRules, ScriptedResponse::text(502, "<html/>"));
       },
       {"[skills] 启动同步没成功（不影响使用）：维护中", "[rules] 启动同步没成功（不影响使用）：规则服务器返回了看不懂的内容"}},
  };
  for (const auto& row : rows) {
    SyncPlace p;
    row.script(p.svc);
    std::vector<std::string> lines;
    // The callback receives a view, so the text is copied into the list before the call returns.
    startup_sync(p.skills_env(), p.rules_env(), [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, row.lines) << row.what;
  }
}

TEST(BundleSync, StartupWithoutAServiceHostSaysSoOnceAndAsksNothing) {
  SyncPlace p;
  p.svc.publish_skills(3, {{"a.md", "x"}});
  SyncEnv skills = p.skills_env(), rules = p.rules_env();
  // A default endpoint has no base address. It is set for both kinds, yet a single line is
  // expected rather than one for each.
  skills.endpoint = rules.endpoint = ServiceEndpoint{};
  std::vector<std::string> lines;
  startup_sync(skills, rules, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kNoServiceStartupLine)});
  // A bundle is waiting at the fake service, so a request sent there would be counted and an
  // install would create the target.
  EXPECT_EQ(p.svc.requests_to(kSkills) + p.svc.requests_to(kRules), 0u);
  EXPECT_FALSE(fs::exists(skills.target));
}

}  // namespace
}  // namespace velmo
