/*
 * Gathers a JSON snapshot for support: build and host details, a short form of the configuration,
 * recent session logs with their failed results, and the end of the diagnostic log. All logs go
 * through one scanner, which counts failed results and keeps as many of the last lines as the
 * caller asks for. The stored secrets are opened only to be searched for and blanked out in the
 * finished snapshot. That step has to stay last, so that it covers each string value added before
 * it.
 */
#include "diag/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <system_error>

#include "core/build_info.h"
#include "core/cli_locate.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/diag_log.h"
#include "core/fs.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "platform/process_info.h"
#include "platform/secret_store.h"
#include "remote/config.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChunk = 1u << 20;
// These two are matched as plain text to avoid parsing each log line, so they fit only compact
// JSON: a space after the colon would keep a line from being counted.
constexpr std::string_view kResultText = "\"kind\":\"result\"";
constexpr std::string_view kIsErrorText = "\"is_error\":true";
constexpr std::string_view kNoErrorBody = "（没有错误正文）";

// Path bytes need not be UTF-8 on Linux, while JSON text must be.
std::string display_text(const fs::path& p) { return decode_utf8_lossy(p.native()); }

const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string host_text() {
  // A variable that is set but not valid UTF-8 gives an empty text; the system's host name is
  // asked for only when it is not set.
  if (const char* v = std::getenv("COMPUTERNAME")) {
    if (is_valid_utf8(v)) return v;
    return {};
  }
  std::string name = platform::host_name();
  return is_valid_utf8(name) ? name : std::string();
}

// A top-level text member of the configuration, or nothing.
const std::string* text_member(const Json& config, const char* name) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(name);
  if (it == config.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

Json read_config_file() {
  auto text = read_regular_file(app_data_dir() / "config.json");
  // A missing or broken file gives a null value, in which text_member finds nothing, so the
  // snapshot is still made with empty fields.
  if (!text) return Json();
  Json v = Json::parse(*text, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

Json config_summary(const Json& config) {
  Json c = Json::object();
  const std::string* base = text_member(config, "base_url");
  // Only the host part is passed on, because the full address may carry a user name, a password or
  // a path.
  c["base_host"] = base ? base_host_of(*base) : std::string();
  for (const char* name : {"model", "api_format", "backend"}) {
    const std::string* v = text_member(config, name);
    c[name] = v ? *v : std::string();
  }
  // Tells only whether a key is stored, never the key; a stored text of nothing but white space
  // counts as none.
  bool has_key = false;
  for (const char* name : {"api_key_enc", "api_key_b64"}) {
    const std::string* stored = text_member(config, name);
    has_key = has_key || (stored && !trim_ws(*stored).empty());
  }
  c["has_key"] = has_key;
  return c;
}

// The stored key and relay token in clear, as far as they can be opened: what must never leave in
// the snapshot.
std::vector<std::string> stored_secrets(const Json& config, platform::SecretBox& box) {
  std::vector<std::string> out;
  for (const char* name : {"api_key_enc", "api_key_b64"}) {
    const std::string* stored = text_member(config, name);
    if (!stored || trim_ws(*stored).empty()) continue;
    auto key = unprotect_api_key(*stored, box);
    if (key && !key->empty()) out.push_back(*key);
  }
  if (auto token = stored_relay_token(RemoteFiles{app_data_dir() / kRemoteFileName, &box});
      token && !trim_ws(*token).empty())
    out.push_back(*token);
  return out;
}

uint64_t secs_since(fs::file_time_type t) {
  const auto now = fs::file_time_type::clock::now();
  // A file time in the future gives 0; the negative difference would turn into a huge number in
  // the unsigned cast.
  if (t >= now) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
}

// "{key} t={t_ms}ms {text}" for a failed result line, or nothing.
std::optional<std::string> failed_result_text(std::string_view line) {
  Json v = Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto kind = v.find("kind");
  // The scanner's text match can also hit these words elsewhere in a line, so the parsed structure
  // decides: "kind" at the top level and "is_error" inside "raw".
  if (kind == v.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "result") return std::nullopt;
  auto raw = v.find("raw");
  if (raw == v.end() || !raw->is_object()) return std::nullopt;
  auto is_error = raw->find("is_error");
  if (is_error == raw->end() || !is_error->is_boolean() || !is_error->get<bool>()) return std::nullopt;

  auto key = v.find("key");
  const std::string key_text = key != v.end() && key->is_string() ? key->get<std::string>() : std::string("?");
  // A negative, fractional or missing time is shown as 0.
  uint64_t t_ms = 0;
  if (auto t = v.find("t_ms"); t != v.end()) {
    if (t->is_number_unsigned()) t_ms = t->get<uint64_t>();
    else if (t->is_number_integer() && t->get<int64_t>() >= 0) t_ms = static_cast<uint64_t>(t->get<int64_t>());
  }
  // The body is the "result" text, else the "api_error_status" text, else the fixed phrase. Key
  // "a", t_ms 1200 and result "timeout" give "a t=1200ms timeout".
  std::string body(kNoErrorBody);
  if (auto r = raw->find("result"); r != raw->end() && r->is_string()) body = r->get<std::string>();
  else if (auto s = raw->find("api_error_status"); s != raw->end() && s->is_string()) body = s->get<std::string>();
  return fmt::format("{} t={}ms {}", key_text, t_ms, body);
}

// Walks arrays and objects down to their strings. Object keys are left alone, which suffices
// because the snapshot's keys are fixed names.
void scrub_all(Json& v, const std::vector<std::string>& secrets) {
  if (v.is_string()) {
    v = scrub_text(v.get_ref<const std::string&>(), secrets);
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) scrub_all(item, secrets);
  }
}

}  // namespace

std::vector<std::pair<fs::file_time_type, fs::path>> list_session_logs_in(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const auto dot = name.rfind('.');
    // Needs a name before the extension: "a.b.jsonl" passes, while ".jsonl" and "a.JSONL" do not.
    if (name == ".." || dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") continue;
    // Only regular files: a link, a FIFO or a device of that name is no session log.
    std::error_code mec;
    if (it->symlink_status(mec).type() != fs::file_type::regular || mec) continue;
    auto when = it->last_write_time(mec);
    if (mec) continue;
    out.emplace_back(when, it->path());
  }
  // Newest first, which callers rely on when they take only the first few; files with equal times
  // keep the order of the folder listing.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

std::vector<std::pair<fs::file_time_type, fs::path>> list_session_logs() { return list_session_logs_in(logs_dir()); }

std::string redact_user_names(std::string_view text) {
  std::string out(text);
  for (std::string_view prefix : {std::string_view("C:\\Users\\"), std::string_view("D:\\Users\\"),
                                  std::string_view("/home/")}) {
    // Replaces the name after the first occurrence of each prefix: "/home/anna/x" becomes
    // "/home/<user>/x". A name with no separator after it runs to the end of the text.
    const auto at = out.find(prefix);
    if (at == std::string::npos) continue;
    const auto start = at + prefix.size();
    auto end = out.find_first_of("/\\", start);
    if (end == std::string::npos) end = out.size();
    out.replace(start, end - start, "<user>");
  }
  return out;
}

std::string base_host_of(std::string_view base_url) {
  std::string_view rest = base_url;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    rest = rest.substr(sep + 3);
    if (auto second = rest.find("://"); second != std::string_view::npos) rest = rest.substr(0, second);
  }
  rest = rest.substr(0, rest.find('/'));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

std::string scrub_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    const size_t auth = sep + 3;
    size_t end = auth;
    while (end < text.size() && std::string_view("/?#\"' \t\r\n<>").find(text[end]) == std::string_view::npos) ++end;
    // Only the part up to the first delimiter is searched, so an "@" in the path or in the text
    // that follows does not count.
    const auto at = text.substr(auth, end - auth).rfind('@');
    out.append(text.substr(i, auth - i));
    out.append(at == std::string_view::npos ? text.substr(auth, end - auth) : text.substr(auth + at + 1, end - auth - at - 1));
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  for (const auto& secret : secrets) {
    // An empty secret would match at every position and the loop below would never end.
    if (secret.empty()) continue;
    // The search resumes behind the three asterisks just written; a secret such as "*" would
    // otherwise match its own replacement forever.
    for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + 3))
      out.replace(pos, secret.size(), "***");
  }
  return out;
}

// Reads the file in chunks and hands complete lines to `take_line`, while `carry` holds a line
// that is not finished at the end of a chunk. A caller must look at `utf8` before using the count
// or the tail, since it is set to true only after a full scan without errors.
LogScan scan_log(const fs::path& path, size_t keep) {
  LogScan scan;
  // Never through a link, never waiting on a FIFO or a device: only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return scan;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return scan;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  // A big file is read from kSnapshotScanBytes before its end; the line cut there is dropped (one
  // byte more is read so that a cut exactly at a line start drops nothing).
  const bool cut = size > kSnapshotScanBytes;
  const uint64_t offset = cut ? size - kSnapshotScanBytes - 1 : 0;
  // Fixed from the size seen at the start, so lines appended to the log during the scan are left
  // out and the loop ends even if the file keeps growing.
  uint64_t left = size - offset;
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ::close(fd);
    return scan;
  }
  bool skipping = cut;
  std::deque<std::string> tail;
  std::string carry;
  std::string chunk(kReadChunk, '\0');
  bool valid = true;
  bool read_ok = true;
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One invalid line makes the whole scan fail. The line dropped at the cut never gets here, so
    // a character split there does no harm.
    if (!is_valid_utf8(line)) {
      valid = false;
      return;
    }
    if (line.find(kResultText) != std::string_view::npos && line.find(kIsErrorText) != std::string_view::npos)
      ++scan.failed_results;
    // With keep 0 the caller wants only the count. Without this return, the next line would pop
    // from an empty deque.
    if (keep == 0) return;
    // Holds the last `keep` lines: with keep 3, five lines leave the third, fourth and fifth.
    if (tail.size() == keep) tail.pop_front();
    tail.emplace_back(line);
  };
  while (valid) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      read_ok = false;
      break;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), left));
    left -= got;
    std::string_view piece(chunk.data(), got);
    size_t start = 0;
    if (skipping) {
      const size_t nl = piece.find('\n');
      // The cut line goes on past this chunk, so the whole chunk is dropped and skipping continues
      // in the next one.
      if (nl == std::string_view::npos) start = piece.size();
      else {
        start = nl + 1;
        skipping = false;
      }
    }
    for (size_t nl = piece.find('\n', start); nl != std::string_view::npos && valid; nl = piece.find('\n', start)) {
      // A line that lies within one chunk is passed as a view without copying; only a line that
      // spans chunks is put together in `carry`.
      if (carry.empty()) {
        take_line(piece.substr(start, nl - start));
      } else {
        carry.append(piece.substr(start, nl - start));
        take_line(carry);
        carry.clear();
      }
      start = nl + 1;
    }
    // The rest of the chunk starts a line that the next chunk completes. While skipping, nothing
    // is kept, or the end of the cut line would be taken for a line of its own.
    if (!skipping) carry.append(piece.substr(std::min(start, piece.size())));
    if (left == 0) break;
  }
  ::close(fd);
  scan.size = size;
  if (valid && read_ok && !carry.empty()) {
    // The last line has no line feed; a lone carriage return stays part of it.
    if (!is_valid_utf8(carry)) valid = false;
    else {
      if (carry.find(kResultText) != std::string::npos && carry.find(kIsErrorText) != std::string::npos)
        ++scan.failed_results;
      if (keep > 0) {
        if (tail.size() == keep) tail.pop_front();
        tail.push_back(carry);
      }
    }
  }
  // The count and lines gathered before the failure are thrown away, so a caller never sees half a
  // result; the size is still reported.
  if (!valid || !read_ok) {
    LogScan unread;
    unread.size = size;
    return unread;
  }
  scan.utf8 = true;
  scan.tail.assign(std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return scan;
}

Json collect_diag_snapshot_with(platform::SecretBox& box) {
  Json s = Json::object();
  s["version"] = app_version();
  s["git_sha"] = build_git_sha();
  s["git_date"] = build_git_date();
  s["flavor"] = cli_exe_present() ? "Velmo 原生" : "Velmo Diza";
  s["os"] = "linux";
  s["arch"] = build_arch();
  s["host"] = host_text();
  s["root"] = redact_user_names(display_text(data_root_or_dot()));

  const Json config = read_config_file();
  s["config"] = config_summary(config);

  Json sessions = Json::array();
  const auto listed = list_session_logs();
  for (size_t i = 0; i < listed.size() && i < kSnapshotSessions; ++i) {
    const auto& path = listed[i].second;
    const std::string name = path.filename().native();
    const LogScan scan = scan_log(path, 0);
    // A name that is not valid UTF-8 is sent as an empty text, because writing it out as JSON
    // would fail.
    sessions.push_back(Json{{"name", is_valid_utf8(name) ? name : std::string()},
                            {"size", scan.size},
                            {"secs_ago", secs_since(listed[i].first)},
                            {"errors", scan.utf8 ? scan.failed_results : uint64_t{0}}});
  }
  s["sessions"] = std::move(sessions);

  Json errors = Json::array();
  // The folder is listed afresh, so a log written to since the first listing moves to its new
  // place in the order.
  const auto fresh = list_session_logs();
  for (size_t i = 0; i < fresh.size() && i < kSnapshotErrorFiles && errors.size() < kSnapshotErrors; ++i) {
    const LogScan scan = scan_log(fresh[i].second, kSnapshotErrorLinesPerFile);
    if (!scan.utf8) continue;
    // Lines are walked from the end and files from the newest, so the limit on errors, which spans
    // all files, drops the older ones.
    for (auto line = scan.tail.rbegin(); line != scan.tail.rend() && errors.size() < kSnapshotErrors; ++line)
      if (auto text = failed_result_text(*line)) errors.push_back(std::move(*text));
  }
  s["errors"] = std::move(errors);

  const LogScan diag = scan_log(logs_dir() / kDiagLogName, kSnapshotDiagLines);
  // An unreadable log gives an empty array, so "diag" has the same type in either case.
  s["diag"] = diag.utf8 ? Json(diag.tail) : Json::array();
  s["logs_dir"] = redact_user_names(display_text(logs_dir()));

  // Error texts and log lines may quote a key or an address with a password, so the scrub runs
  // over the complete snapshot and not just the configuration.
  scrub_all(s, stored_secrets(config, box));
  return s;
}

Json collect_diag_snapshot() { return collect_diag_snapshot_with(platform::user_secret_box()); }

}  // namespace velmo
