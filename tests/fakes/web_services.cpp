#include "fakes/web_services.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

namespace velmo::fakes {

namespace {

using nlohmann::json;

ScriptedResponse openai_error(int status, const std::string& message, const json& param, const char* type) {
  return json_response(status, {{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", nullptr}}}});
}

// Members of an image generation request that the API defines.
constexpr std::array<std::string_view, 12> kImageMembers = {
    "model",      "prompt",     "n",     "size",   "quality",            "response_format",
    "style",      "user",       "background", "moderation", "output_compression", "output_format"};

// An empty result means the request passed. Path, method and body are checked in that order, so a
// wrong path gives 404 whatever else is wrong.
std::optional<ScriptedResponse> check_search(const RecordedRequest& req) {
  auto refuse = [](const std::string& why) { return json_response(400, {{"error", why}}); };
  if (req.path != SearchService::kPath) return json_response(404, {{"error", "not found"}});
  if (req.method != "POST") return json_response(405, {{"error", "method not allowed"}});
  const json body = req.json();
  if (!body.is_object()) return refuse("body must be a JSON object");
  for (const auto& [key, value] : body.items())
    if (key != "query" && key != "count") return refuse("unknown field `" + key + "`");
  // contains() has to come first, because operator[] on a const json object must not be given a
  // missing key.
  if (!body.contains("query") || !body["query"].is_string()) return refuse("query must be a string");
  // count may be left out, but 5.0 is refused since it is parsed as a floating-point number.
  if (body.contains("count") && !body["count"].is_number_integer()) return refuse("count must be an integer");
  return std::nullopt;
}

std::optional<ScriptedResponse> check_generation(const RecordedRequest& req) {
  // Matching the end of the path lets the gateway sit under a base path, as in
  // "/base/v1/images/generations".
  if (!req.path.ends_with(ImageGateway::kPathSuffix))
    return openai_error(404, "Invalid URL (" + req.method + " " + req.path + ")", nullptr, "invalid_request_error");
  if (req.method != "POST") return openai_error(405, "Method not allowed", nullptr, "invalid_request_error");
  const auto auth = req.header("authorization");
  // "Bearer " is 7 characters long, so a value of exactly that size carries no key. A header sent
  // twice is refused too.
  if (!auth || !auth->starts_with("Bearer ") || auth->size() == 7 || req.header_count("authorization") != 1)
    return openai_error(401, "You didn't provide an API key.", nullptr, "invalid_request_error");
  const json body = req.json();
  if (!body.is_object()) return openai_error(400, "We could not parse the JSON body of your request.", nullptr,
                                             "invalid_request_error");
  for (const auto& [key, value] : body.items())
    if (std::find(kImageMembers.begin(), kImageMembers.end(), key) == kImageMembers.end())
      return openai_error(400, "Unrecognized request argument supplied: " + key, key, "invalid_request_error");
  if (!body.contains("prompt") || !body["prompt"].is_string())
    return openai_error(400, "Missing required parameter: 'prompt'.", "prompt", "invalid_request_error");
  for (const char* key : {"model", "size"})
    if (body.contains(key) && !body[key].is_string())
      return openai_error(400, std::string("Invalid type for '") + key + "': expected a string.", key,
                          "invalid_request_error");
  if (body.contains("n") && !body["n"].is_number_integer())
    return openai_error(400, "Invalid type for 'n': expected an integer.", "n", "invalid_request_error");
  return std::nullopt;
}

}  // namespace

// dump() throws if a string in the body is not valid UTF-8.
ScriptedResponse json_response(int status, const nlohmann::json& body) {
  return ScriptedResponse::text(status, body.dump(), "application/json");
}

SearchService::SearchService() {
  // An explicit array is needed here: a default json value would be sent as null instead of an
  // empty list.
  set_fallback(hits(json::array()));
  set_screen(check_search);
}

ScriptedResponse SearchService::hits(const nlohmann::json& results) {
  return json_response(200, {{"results", results}});
}

ImageGateway::ImageGateway() {
  // A request with nothing queued fails with 500, so a forgotten script does not look like a
  // success.
  set_fallback(openai_error(500, "no scripted answer", nullptr, "server_error"));
  set_screen(check_generation);
}

ScriptedResponse ImageGateway::images(const nlohmann::json& data) {
  return json_response(200, {{"created", 1765962000}, {"data", data}});
}

// Changes the environment of the whole process, so call it before starting threads that may read
// it. The log does not exist until the opener first runs, and calling again with the same folder
// keeps the lines already logged.
std::filesystem::path put_recording_opener_on_path(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const fs::path program = dir / "xdg-open";
  {
    // The inner scope closes the stream, so the script is fully written before anything can start
    // it.
    std::ofstream out(program, std::ios::trunc);
    // The log is found through $0, whatever the working directory. printf repeats its format for
    // each argument, so two arguments give two lines.
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened.log\"\n";
  }
  // Without the execute permission the search along PATH would pass this program over.
  fs::permissions(program, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  setenv("PATH", (dir.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  return dir / "opened.log";
}

std::string png_bytes() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
      0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9,
      0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed because the data holds zero bytes, where a plain C string would end.
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

std::string jpeg_bytes() {
  static const unsigned char kJpeg[] = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00,
                                        0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xd9};
  return std::string(reinterpret_cast<const char*>(kJpeg), sizeof kJpeg);
}

}  // namespace velmo::fakes
