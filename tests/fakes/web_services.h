#pragma once
// Loopback peers of the two network tools: the maker's search service and an OpenAI-style image
// gateway. Both are the scripted HTTP fixture with a strict front door: a request the real service
// would refuse (wrong method, a body that is not the documented object, a member of the wrong type
// or one the API does not define, no bearer key at the gateway) is answered 400/401 with that
// service's error body and leaves the queued answers for the next request.
//
//   velmo::fakes::SearchService search;
//   search.enqueue(SearchService::hits({{{"title", "天气"}, {"url", "https://w.example"}}}));
//   ServiceEndpoint ep{search.base_url(), true};
//
//   velmo::fakes::ImageGateway gateway;
//   gateway.enqueue(ImageGateway::images({{{"b64_json", base64_encode(png_bytes())}}}));
//   // base URL: gateway.url("/base"); the POST goes to "/base/v1/images/generations"
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/http_fixture.h"

namespace velmo::fakes {

// Answer body of a JSON answer with the given status.
ScriptedResponse json_response(int status, const nlohmann::json& body);

// POST "/api/search" {"query": text, "count": integer}; answers {"results": [...]}.
// Unscripted requests get 200 {"results": []}.
class SearchService : public HttpFixture {
 public:
  static constexpr const char* kPath = "/api/search";
  SearchService();
  static ScriptedResponse hits(const nlohmann::json& results);
};

// POST ".../v1/images/generations" with "authorization: Bearer {key}" and {"model", "prompt", "n",
// "size"} (plus the optional members the API defines); answers {"created", "data": [...]}, each
// element {"b64_json"} or {"url"}. Unscripted requests get 500 with an OpenAI error body.
class ImageGateway : public HttpFixture {
 public:
  static constexpr const char* kPathSuffix = "/v1/images/generations";
  ImageGateway();
  static ScriptedResponse images(const nlohmann::json& data);
};

// Puts a stand-in "xdg-open" first on PATH (for the rest of the process) in a new folder under
// `dir`; it appends each argument it is started with, one per line, to the file it answers.
std::filesystem::path put_recording_opener_on_path(const std::filesystem::path& dir);

// Small real pictures: a 1x1 PNG, and the first bytes of a JPEG file (a JFIF header).
std::string png_bytes();
std::string jpeg_bytes();

}  // namespace velmo::fakes
