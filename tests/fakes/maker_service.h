#pragma once
// A loopback maker's service: "/api/rules/bundle" and "/api/skills/bundle" answered from bundles a
// test builds, or from scripted answers (any status, any body, a delay before the head).
//
//   velmo::fakes::MakerService svc;
//   svc.publish_skills(3, {{"a/SKILL.md", "# a"}});
//   ServiceEndpoint ep{svc.base_url(), true};
//
// Every other path is answered 404 {"error": "not found"}. Requests are recorded by the fixture.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_fixture.h"

namespace velmo::fakes {

// One file of a test-built skills bundle. Without `sha256` the file's real digest is sent.
struct BundleFile {
  std::string path;
  std::string bytes;
  std::optional<std::string> sha256 = std::nullopt;
};

class MakerService {
 public:
  static constexpr const char* kRulesPath = "/api/rules/bundle";
  static constexpr const char* kSkillsPath = "/api/skills/bundle";

  MakerService();

  std::string base_url() const { return http_.base_url(); }
  HttpFixture& http() { return http_; }

  // The rules bundle {ver, content, sha256}; without `sha256` the content's real digest.
  void publish_rules(int64_t ver, const std::string& content, std::optional<std::string> sha256 = std::nullopt);
  // The skills bundle {ver, files: [{path, b64, sha256}]}.
  void publish_skills(int64_t ver, const std::vector<BundleFile>& files);
  // Any answer for one of the two paths (replaces what was published there).
  void answer(const std::string& path, ScriptedResponse response);
  void answer_json(const std::string& path, int status, const nlohmann::json& body);
  // Holds the head of every answer back this long.
  void set_delay_ms(int64_t ms);

  size_t requests_to(const std::string& path) const;

  static nlohmann::json skills_json(int64_t ver, const std::vector<BundleFile>& files);
  static std::string sha256_hex(const std::string& bytes);

 private:
  ScriptedResponse answer_for(const RecordedRequest& req);

  mutable std::mutex mu_;
  ScriptedResponse rules_;
  ScriptedResponse skills_;
  int64_t delay_ms_ = 0;
  HttpFixture http_;  // last: its server thread stops before the answers go
};

}  // namespace velmo::fakes
