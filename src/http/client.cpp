/*
 * Runs one blocking HTTP transfer per call on libcurl. Both public calls end in run, which checks
 * the request, takes a multi handle from the pool or makes one, and drives it until the transfer
 * ends, a limit passes or the stop flag is set. The curl callbacks fill a Transfer on run's stack,
 * and run reads its flags and times to know which limit applies. A failure before the response
 * head is returned as an error; a later one travels inside the Response, beside what had already
 * arrived.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "core/text.h"

namespace velmo::http {

namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// call_once lets clients be constructed on several threads while curl's process-wide setup runs a
// single time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '@' (0x40)
  // becomes 0x60 and stays outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Everything the curl callbacks of one transfer read and write. Lives on the caller's stack.
struct Transfer {
  const ChunkFn* on_chunk = nullptr;  // null for `send`
  size_t max_body = 0;
  size_t max_error_body = 0;

  int status = 0;
  Headers headers;
  bool head_done = false;
  std::string body;
  bool truncated = false;
  bool ended_by_caller = false;
  // Set when write_cb refuses data because of a failure, so that run can report that reason
  // instead of curl's general write error.
  std::optional<Error> callback_error;

  bool sent = false;  // the connection is up and the request is going out
  bool got_body_byte = false;
  // Each time counts only once its flag (sent, head_done, got_body_byte) is set; last_data_at
  // moves with every chunk.
  Clock::time_point sent_at, head_at, last_data_at;
};

// curl calls this when the connection is ready, just before the request goes out, so the head
// limit does not include connecting.
int prereq_cb(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  t->sent = true;
  t->sent_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Gets one header line per call. It has to return the full length, since curl fails the transfer
// on any other value.
size_t header_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: a 1xx answer before the real one resets what was gathered.
    t->headers.clear();
    t->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      size_t i = sp + 1;
      // Reads at most three digits: for "HTTP/1.1 200 OK" the space is at 8, and positions 9 to 11
      // build 2, 20, 200.
      for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->status = code;
    }
    return len;
  }
  if (line.empty()) {
    // A blank line after a 1xx status does not finish the head, so the head limit keeps running
    // until the real answer.
    if (t->status >= 200) {
      t->head_done = true;
      t->head_at = Clock::now();
    }
    return len;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Names are stored in lower case, which Response::header relies on. Repeated headers stay
    // separate entries, in order of arrival.
    std::string name = to_lower_ascii(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::move(name), std::string(value));
  }
  return len;
}

// Chunks of a 2xx answer go to on_chunk when there is one; other bodies are gathered in t->body up
// to a cap, error bodies of a streamed request included. Returning less than len makes curl stop
// with CURLE_WRITE_ERROR, and the flags set here tell run why.
size_t write_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (!t->head_done) {
    t->head_done = true;
    t->head_at = Clock::now();
  }
  if (len == 0) return 0;
  t->got_body_byte = true;
  t->last_data_at = Clock::now();
  const bool ok = t->status >= 200 && t->status <= 299;
  if (ok && t->on_chunk) {
    // An exception must not unwind through curl's C frames, so it is caught here and carried to
    // run as callback_error.
    try {
      if (!(*t->on_chunk)(std::string_view(data, len))) {
        t->ended_by_caller = true;
        return 0;
      }
    } catch (const std::exception& e) {
      t->callback_error = Error{.message = fmt::format("chunk handler failed: {}", e.what())};
      return 0;
    } catch (...) {
      t->callback_error = Error{.message = "chunk handler failed"};
      return 0;
    }
    return len;
  }
  const size_t cap = ok ? t->max_body : t->max_error_body;
  // With a cap of 100, 90 bytes held and 20 arriving, a 2xx body fails as too large, while an
  // error body takes 10 more and is marked truncated. The stored body never passes the cap, so the
  // subtraction cannot wrap.
  if (t->body.size() + len > cap) {
    if (ok) {
      t->callback_error = Error{.message = fmt::format("response body larger than {} bytes", cap), .too_large = true};
    } else {
      t->body.append(data, cap - t->body.size());
      t->truncated = true;
    }
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// Covers name lookup, connecting and TLS setup, which fail before a request can go out. A timeout
// is not listed because its code alone does not tell the phase; run works that out.
bool is_connect_code(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// This and the two owners below free their handles on each return path of run; the curl cleanup
// calls accept null.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};
struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() { curl_easy_cleanup(h); }
};
struct CurlSlist {
  curl_slist* h = nullptr;
  ~CurlSlist() { curl_slist_free_all(h); }
};

}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters. Line breaks are refused, so a value cannot begin another
    // header line.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Request& Request::header(std::string_view name, std::string_view value) {
  // Only the first error is kept. The header is stored even when it is invalid, which does no harm
  // because run refuses a request that has a build error.
  if (!build_error_) {
    if (!valid_header_name(name)) {
      build_error_ = fmt::format("builder error: invalid header name `{}`", decode_utf8_lossy(name));
    } else if (!valid_header_value(value)) {
      // The value itself is never quoted: it is often a key.
      build_error_ = fmt::format("builder error: the value of header `{}` contains a control character", name);
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
  return *this;
}

Request& Request::json(const Json& body) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise throw.
  return json_text(body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Request& Request::json_text(std::string text) { return body(std::move(text), "application/json"); }

Request& Request::body(std::string bytes, std::string_view content_type) {
  body_ = std::move(bytes);
  // Tells an empty body from no body: run sets the post fields for an empty one too.
  has_body_ = true;
  header("content-type", content_type);
  return *this;
}

// Ignores the case of `name` and returns the first match when a header was repeated.
std::optional<std::string> Response::header(std::string_view name) const {
  const std::string want = to_lower_ascii(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

// Idle multi handles keep their live connections (the pool); name lookups and TLS sessions are
// shared between all transfers of the client.
struct Client::Pool {
  // Guards only idle; curl's shared data has its own locks below.
  std::mutex mu;
  std::vector<CURLM*> idle;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the value curl passes in, so a name lookup
  // does not wait for a TLS session access.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Pool*>(userp)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Pool*>(userp)->locks[static_cast<size_t>(data)].unlock();
  }
};

Client::Client(ClientOptions options) : options_(options), pool_(std::make_unique<Pool>()) {
  global_init();
  pool_->share = curl_share_init();
  // If curl cannot make a share object the client still works, only without shared lookups and TLS
  // sessions.
  if (pool_->share) {
    curl_share_setopt(pool_->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(pool_->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(pool_->share, CURLSHOPT_USERDATA, pool_.get());
    curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

// No transfer may still be running here: run gives its multi handle back to this pool, and its
// easy handle uses the share.
Client::~Client() {
  for (CURLM* m : pool_->idle) curl_multi_cleanup(m);
  if (pool_->share) curl_share_cleanup(pool_->share);
}

std::expected<Response, Error> Client::send(const Request& request, const Limits& limits,
                                            const std::atomic<bool>* stop) {
  return run(request, nullptr, limits, stop);
}

// on_chunk runs on the calling thread, inside this call, and sees 2xx data only; returning false
// ends the transfer without an error.
std::expected<Response, Error> Client::stream(const Request& request, const ChunkFn& on_chunk,
                                              const Limits& limits, const std::atomic<bool>* stop) {
  return run(request, &on_chunk, limits, stop);
}

std::expected<Response, Error> Client::run(const Request& request, const ChunkFn* on_chunk,
                                           const Limits& limits, const std::atomic<bool>* stop) {
  if (request.build_error()) return std::unexpected(Error{.message = *request.build_error(), .build = true});

  CurlUrl url;
  if (!url.h) return std::unexpected(Error{.message = "out of memory"});
  if (CURLUcode uc = curl_url_set(url.h, CURLUPART_URL, request.url().c_str(), 0); uc != CURLUE_OK) {
    return std::unexpected(Error{
        .message = fmt::format("builder error: invalid URL `{}`: {}", decode_utf8_lossy(request.url()),
                               curl_url_strerror(uc)),
        .build = true});
  }
  {
    char* scheme = nullptr;
    std::string s;
    if (curl_url_get(url.h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      s = to_lower_ascii(scheme);
      curl_free(scheme);
    }
    // Refuses other schemes as a build error before any transfer starts; the protocol options
    // below would stop them only once curl runs.
    if (s != "http" && s != "https") {
      return std::unexpected(Error{.message = fmt::format("builder error: unsupported URL scheme `{}`", s),
                                   .build = true});
    }
  }

  // A limit given for this call wins over the client's option. The last three share
  // read_timeout_ms as their fallback, and a value of 0 or less switches them off.
  const int64_t total_ms = limits.total_ms.value_or(options_.total_timeout_ms);
  const int64_t connect_ms = limits.connect_ms.value_or(options_.connect_timeout_ms);
  const int64_t head_ms = limits.head_ms.value_or(options_.read_timeout_ms);
  const int64_t first_byte_ms = limits.first_byte_ms.value_or(options_.read_timeout_ms);
  const int64_t idle_ms = limits.idle_ms.value_or(options_.read_timeout_ms);

  CurlEasy easy;
  CurlSlist hdrs;
  if (!easy.h) return std::unexpected(Error{.message = "out of memory"});
  for (const auto& [k, v] : request.headers()) {
    const std::string line = v.empty() ? k + ";" : k + ": " + v;  // "name;" sends an empty value
    curl_slist* next = curl_slist_append(hdrs.h, line.c_str());
    if (!next) return std::unexpected(Error{.message = "out of memory"});
    hdrs.h = next;
  }
  // Removes the "Expect: 100-continue" that curl may add for larger bodies, which would hold the
  // body back while it waits for the server's go-ahead.
  if (request.has_body()) hdrs.h = curl_slist_append(hdrs.h, "Expect:");

  Transfer t;
  t.on_chunk = on_chunk;
  t.max_body = options_.max_body_bytes;
  t.max_error_body = options_.max_error_body_bytes;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  CURL* e = easy.h;
  // curl uses this handle during the transfer; url is declared before easy and so outlives it.
  curl_easy_setopt(e, CURLOPT_CURLU, url.h);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as a 3xx response, with its body held to the error cap.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Keeps a proxy's CONNECT reply out of header_cb; its 200 would otherwise pass for the real head
  // and start the first-byte limit too early.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs.h);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereq_cb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms));
  // curl takes whole seconds, so 2500 ms becomes 2, and 300 ms is raised from 0 to 1.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<int64_t>(1, options_.pool_idle_ms / 1000)));
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(std::max<size_t>(1, options_.pool_max_idle_per_host)));
  if (options_.tcp_keepalive_s > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive_s));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.tcp_keepalive_s));
  }
  if (pool_->share) curl_easy_setopt(e, CURLOPT_SHARE, pool_->share);
  if (request.method() == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method() == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (request.method() == "HEAD") {
    // NOBODY also tells curl to expect no body; setting only the method word would leave it
    // waiting for one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method().c_str());
  }
  // A POST without a body still gets empty fields, or curl would try to read the body through its
  // read callback. curl does not copy the bytes, so the request must stay unchanged until run
  // returns.
  if (request.has_body() || request.method() == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body_bytes().data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_bytes().size()));
  }

  // A multi handle serves one thread at a time, so popping it makes this call its sole user. The
  // latest one returned is taken first, and the lock is not held during the transfer.
  CURLM* m = nullptr;
  {
    std::lock_guard lk(pool_->mu);
    if (!pool_->idle.empty()) {
      m = pool_->idle.back();
      pool_->idle.pop_back();
    }
  }
  if (!m) {
    m = curl_multi_init();
    if (!m) return std::unexpected(Error{.message = "out of memory"});
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max<size_t>(1, options_.pool_max_idle_per_host)));
  }
  curl_multi_add_handle(m, e);

  const auto started = Clock::now();
  std::optional<Error> own_error;  // our own limits and the stop flag
  std::optional<CURLcode> done;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      own_error = Error{.message = curl_multi_strerror(mc)};
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) done = msg->data.result;
    }
    // Checked before the stop flag and the limits, so a transfer that finished in this round
    // counts as finished even if a deadline has just passed.
    if (done) break;
    if (stop && stop->load(std::memory_order_relaxed)) {
      own_error = Error{.message = "stopped by the caller", .stopped = true};
      break;
    }
    const auto now = Clock::now();
    int64_t wait = kStopPollMs;
    // Fails when the limit is used up, otherwise shortens the next poll to end at the deadline:
    // with a limit of 30000 ms and 29950 gone, the poll waits at most 50 ms.
    auto check = [&](Clock::time_point since, int64_t limit, Limit which, const char* what) {
      if (limit <= 0) return false;
      const int64_t left_ms = limit - ms_between(since, now);
      if (left_ms <= 0) {
        own_error = Error{.message = fmt::format("operation timed out: {} within {} ms", what, limit),
                          .timeout = true, .limit = which, .limit_ms = limit};
        return true;
      }
      wait = std::min(wait, left_ms);
      return false;
    };
    // Only one of these limits runs at a time: head, then first byte, then idle since the latest
    // chunk. Until the request goes out none of them applies, and curl's own connect and total
    // timeouts do the work.
    if (t.sent && !t.head_done) {
      if (check(t.sent_at, head_ms, Limit::head, "no response head")) break;
    } else if (t.head_done && !t.got_body_byte) {
      if (check(t.head_at, first_byte_ms, Limit::first_byte, "no body byte")) break;
    } else if (t.got_body_byte) {
      if (check(t.last_data_at, idle_ms, Limit::idle, "no data")) break;
    }
    // Returns early on socket activity. The wait never exceeds kStopPollMs, so the stop flag is
    // looked at again soon, and the minimum of 1 ms avoids a busy loop.
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<int64_t>(1, wait)), nullptr);
  }
  // The easy handle must leave before it is freed at the end of run; the multi handle keeps its
  // open connections for a later request.
  curl_multi_remove_handle(m, e);
  {
    std::lock_guard lk(pool_->mu);
    if (pool_->idle.size() < std::max<size_t>(1, options_.pool_max_idle_per_host)) {
      pool_->idle.push_back(m);
      // Null means the pool owns the handle now. One that found no room is closed below, outside
      // the lock.
      m = nullptr;
    }
  }
  if (m) curl_multi_cleanup(m);

  std::optional<Error> err = own_error;
  if (!err && done && *done != CURLE_OK) {
    const CURLcode rc = *done;
    if (rc == CURLE_WRITE_ERROR && (t.ended_by_caller || t.truncated)) {
      // We stopped reading on purpose.
    } else if (rc == CURLE_WRITE_ERROR && t.callback_error) {
      err = t.callback_error;
    } else {
      Error x;
      x.message = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
      x.connect = is_connect_code(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        x.timeout = true;
        const int64_t elapsed = ms_between(started, Clock::now());
        // curl uses one code for both timeouts. If the request never went out, connecting is
        // blamed unless the total limit was the shorter one and has passed: with connect 60000,
        // total 10000 and 10002 ms elapsed it is the total.
        if (!t.sent && (total_ms <= 0 || connect_ms < total_ms || elapsed < total_ms)) {
          x.connect = true;
          x.limit = Limit::connect;
          x.limit_ms = connect_ms;
        } else {
          x.limit = Limit::total;
          x.limit_ms = total_ms;
        }
      }
      err = std::move(x);
    }
  }

  // Without a head there is no status to hand out, so even a transfer that curl ended without an
  // error is reported as a failure.
  if (!t.head_done) {
    if (err) return std::unexpected(std::move(*err));
    return std::unexpected(Error{.message = "the connection closed before an answer arrived"});
  }
  Response r;
  r.status = t.status;
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  r.body_truncated = t.truncated;
  r.ended_by_caller = t.ended_by_caller;
  // A failure after the head leaves the partial body in place, so callers must look at body_error
  // before treating the body as whole.
  r.body_error = std::move(err);
  return r;
}

}  // namespace velmo::http
