/*
 * Serves two fixed paths from one stored response each, and answers any other path with 404.
 * Publishing builds a JSON answer and swaps it in under the mutex; the fixture's server thread
 * copies it out in answer_for() under the same mutex. A stored answer is not used up: it is
 * repeated until replaced.
 */
#include "fakes/maker_service.h"

#include <sodium.h>

#include "core/base64.h"

namespace velmo::fakes {

namespace {

ScriptedResponse json_answer(int status, const nlohmann::json& body) {
  return ScriptedResponse::text(status, body.dump(), "application/json");
}

}  // namespace

MakerService::MakerService() {
  rules_ = json_answer(404, {{"error", "not published"}});
  skills_ = rules_;
  http_.set_handler([this](const RecordedRequest& req) { return answer_for(req); });
}

ScriptedResponse MakerService::answer_for(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  ScriptedResponse r = req.path == kRulesPath    ? rules_
                       : req.path == kSkillsPath ? skills_
                                                 : json_answer(404, {{"error", "not found"}});
  // Changes only the copy, so the stored answer keeps its own head delay and shows it again once
  // the delay is back at 0.
  if (delay_ms_ > 0) r.head_delay_ms = delay_ms_;
  return r;
}

std::string MakerService::sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two hex digits per byte plus the terminating NUL: 32 * 2 + 1 = 65.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

void MakerService::publish_rules(int64_t ver, const std::string& content, std::optional<std::string> sha256) {
  answer_json(kRulesPath, 200, {{"ver", ver}, {"content", content}, {"sha256", sha256.value_or(sha256_hex(content))}});
}

nlohmann::json MakerService::skills_json(int64_t ver, const std::vector<BundleFile>& files) {
  nlohmann::json list = nlohmann::json::array();
  // Bytes go out as base64 because a JSON string must be valid UTF-8; the default digest covers
  // the raw bytes, not the base64 text.
  for (const auto& f : files)
    list.push_back({{"path", f.path}, {"b64", base64_encode(f.bytes)}, {"sha256", f.sha256.value_or(sha256_hex(f.bytes))}});
  return {{"ver", ver}, {"files", std::move(list)}};
}

void MakerService::publish_skills(int64_t ver, const std::vector<BundleFile>& files) {
  answer_json(kSkillsPath, 200, skills_json(ver, files));
}

// Pass one of the two path constants: whatever is not kRulesPath replaces the skills answer.
void MakerService::answer(const std::string& path, ScriptedResponse response) {
  std::lock_guard lock(mu_);
  (path == kRulesPath ? rules_ : skills_) = std::move(response);
}

void MakerService::answer_json(const std::string& path, int status, const nlohmann::json& body) {
  answer(path, json_answer(status, body));
}

void MakerService::set_delay_ms(int64_t ms) {
  std::lock_guard lock(mu_);
  delay_ms_ = ms;
}

size_t MakerService::requests_to(const std::string& path) const {
  size_t n = 0;
  for (const auto& r : http_.requests())
    if (r.path == path) ++n;
  return n;
}

}  // namespace velmo::fakes
