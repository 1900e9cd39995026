#pragma once
// The HTTP client every network caller uses (libcurl underneath).
//
// - Requests carry headers and an optional body; a header value with a control byte is not sent:
//   the request fails at send time, before any byte leaves, with a request-building error.
// - `send` gives the status and the whole body; `stream` gives the status and hands the body of a
//   2xx answer to a callback chunk by chunk (an answer outside 2xx is read whole, capped).
// - Time limits: connect, response head, first body byte, gap between body chunks, and one total
//   limit. Each wait polls the caller's stop flag at least every 100 ms.
// - Only http and https, no redirects, no scheme guessing, proxies from the environment
//   (http_proxy, https_proxy, all_proxy, no_proxy).
// - One `Client` may be used from several threads at once; each request gets its own easy handle.
//   Idle connections are pooled per client: a request borrows one of at most
//   `pool_max_idle_per_host` idle transfer engines, each keeping the connection its last request
//   used (dropped after `pool_idle_ms`); name lookups and TLS sessions are shared by all of them.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/message.h"

namespace velmo::http {

// Header list; names as given by the caller (answers: names lower-cased).
using Headers = std::vector<std::pair<std::string, std::string>>;

// Which time limit ran out.
enum class Limit : uint8_t { none, connect, head, first_byte, idle, total };

// Why a request got no (complete) answer.
struct Error {
  std::string message;   // the client's own description (curl's words or ours)
  bool connect = false;  // the connection was never established (name lookup, refusal, TLS, connect time-out)
  bool timeout = false;  // a time limit ran out (a connect time-out sets both flags)
  bool stopped = false;  // the caller's stop flag ended the wait
  bool build = false;    // the request was malformed and nothing was sent
  bool too_large = false;  // a 2xx body passed `max_body_bytes`; the rest was not read
  Limit limit = Limit::none;
  int64_t limit_ms = 0;  // the limit that ran out, when `timeout`
};

class Request {
 public:
  Request() = default;
  Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}
  static Request get(std::string url) { return Request("GET", std::move(url)); }
  static Request post(std::string url) { return Request("POST", std::move(url)); }

  // Adds a header. An invalid name or value (control bytes other than tab) does not fail here:
  // it is remembered and reported when the request is sent, before anything goes out.
  Request& header(std::string_view name, std::string_view value);
  // Attaches a body as compact JSON (invalid UTF-8 replaced) and sets "content-type".
  Request& json(const Json& body);
  // Attaches a prepared JSON text and sets "content-type".
  Request& json_text(std::string text);
  Request& body(std::string bytes, std::string_view content_type);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const Headers& headers() const { return headers_; }
  const std::string& body_bytes() const { return body_; }
  bool has_body() const { return has_body_; }
  const std::optional<std::string>& build_error() const { return build_error_; }

 private:
  std::string method_ = "GET";
  std::string url_;
  Headers headers_;
  std::string body_;
  bool has_body_ = false;
  std::optional<std::string> build_error_;
};

// Per-request limits in milliseconds; an unset one takes the client's default, 0 means none.
struct Limits {
  std::optional<int64_t> total_ms = std::nullopt;       // whole request, connect to last byte
  std::optional<int64_t> connect_ms = std::nullopt;     // establishing the connection (TLS included)
  std::optional<int64_t> head_ms = std::nullopt;        // request sent -> response head complete
  std::optional<int64_t> first_byte_ms = std::nullopt;  // response head -> first body byte
  std::optional<int64_t> idle_ms = std::nullopt;        // between two body chunks
};

struct Response {
  int status = 0;
  Headers headers;            // names lower-cased, in arrival order
  std::string body;           // `send`: the body; `stream`: the body of an answer outside 2xx
  bool body_truncated = false;       // the body cap was reached; the rest was not read
  std::optional<Error> body_error;   // the head arrived but reading the body failed
  bool ended_by_caller = false;      // the chunk callback asked to stop reading

  std::optional<std::string> header(std::string_view name) const;  // first match, any case
  bool ok() const { return status >= 200 && status <= 299; }
};

// Receives one piece of a streamed body; returns false to stop reading (not an error).
using ChunkFn = std::function<bool(std::string_view chunk)>;

struct ClientOptions {
  int64_t connect_timeout_ms = 30'000;
  int64_t read_timeout_ms = 0;      // default head, first-byte and idle limit (0: none)
  int64_t total_timeout_ms = 0;     // default total limit (0: none)
  int64_t pool_idle_ms = 90'000;    // idle pooled connections are dropped after this
  size_t pool_max_idle_per_host = 4;
  int64_t tcp_keepalive_s = 0;      // 0: off
  size_t max_body_bytes = 64u << 20;        // `send` bodies of 2xx answers
  size_t max_error_body_bytes = 256u << 10; // bodies of answers outside 2xx
};

// How often every wait looks at the stop flag.
inline constexpr int64_t kStopPollMs = 50;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the whole answer. The error result means no answer head came.
  [[nodiscard]] std::expected<Response, Error> send(const Request& request, const Limits& limits = {},
                                                    const std::atomic<bool>* stop = nullptr);
  // Sends the request; a 2xx body goes to `on_chunk` as it arrives (called on this thread).
  [[nodiscard]] std::expected<Response, Error> stream(const Request& request, const ChunkFn& on_chunk,
                                                      const Limits& limits = {},
                                                      const std::atomic<bool>* stop = nullptr);

 private:
  struct Pool;
  [[nodiscard]] std::expected<Response, Error> run(const Request& request, const ChunkFn* on_chunk,
                                                   const Limits& limits, const std::atomic<bool>* stop);
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Validation used by `Request::header`: RFC 9110 token for names; values without control bytes
// (below 0x20 other than tab, or 0x7F). Bytes of 0x80 and above are accepted.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace velmo::http
