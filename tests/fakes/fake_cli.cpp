// A stand-in for the external coding CLI, built as "claude" into a folder of its own for the tests
// that start one. It speaks stream-json lines and records what it was given.
//
// With arguments (stream-json): writes {"type":"system","subtype":"init","model":$ANTHROPIC_MODEL},
// then for every user line read an assistant text, an assistant tool_use, a user tool_result and a
// result "success"; exits 0 when its input ends.
//
// Without arguments (terminal): prints "fake> ", then each read of its input as "IN <hex>\r\n"
// (the terminal in raw mode), and "SIZE <rows> <cols>\r\n" on every SIGWINCH. FAKE_CLI_MODE=cooked
// keeps the terminal canonical (echo off) and prints each line as "LINE <hex>\r\n"; FAKE_CLI_MODE=shell
// execs an interactive /bin/bash; FAKE_CLI_MODE=big first writes 9000 bytes with "中" across byte 8192.
//
// FAKE_CLI_TRACE=<file>: appends one JSON line at start {"argv","cwd","pid","sid","pgid","tty":[in,out,err],
// "env":{name: value or null},"token_sha256","claude_json"} (and "size":[rows,cols] on a terminal) and one {"input_hex"} per input line read,
// and {"grandchild": pid} when one is started. The token itself is never written.
//
// FAKE_CLI_MODE (stream-json), items separated by ";":
//   exit=N@K        exit with code N after K user lines (N "kill": SIGKILL to itself)
//   flood=LINES     LINES assistant lines right after init ({"type":"assistant","n":i})
//   line=KIND       one extra line after init: nonjson, badutf8, crlf, blank, jsontail, huge, deep
//   stderr=N        N lines on standard error at start ("err i")
//   noeof           keeps running when its input ends
//   closein         closes its input at start (and keeps running)
//   noread=S        reads nothing for S seconds at start
//   slow=MS         waits MS milliseconds before each reply
//   await=N         answers nothing until N user lines came in, then each in turn
//   closeout        closes its standard output at start and keeps running
//   grandchild=pgid|setsid[,holdout]  starts a sleeping grandchild in its group or in a new session;
//                   holdout: the grandchild keeps the standard output open
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string env_or(const char* name, const char* dflt = "") {
  const char* v = std::getenv(name);
  return v ? v : dflt;
}

void trace(const json& line) {
  const std::string path = env_or("FAKE_CLI_TRACE");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  [[maybe_unused]] ssize_t w = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string hex(std::string_view bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.pop_back();
  return out;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void out_line(const std::string& s) { write_all(1, s + "\n"); }
void out_json(const json& j) { out_line(j.dump()); }

std::vector<std::string> mode_items() {
  std::vector<std::string> items;
  std::stringstream ss(env_or("FAKE_CLI_MODE"));
  std::string item;
  while (std::getline(ss, item, ';'))
    if (!item.empty()) items.push_back(item);
  return items;
}

std::string mode_value(const std::vector<std::string>& items, const std::string& name) {
  for (const auto& i : items) {
    if (i == name) return "1";
    if (i.rfind(name + "=", 0) == 0) return i.substr(name.size() + 1);
  }
  return "";
}

void trace_start(int argc, char** argv) {
  json t;
  t["argv"] = json::array();
  for (int i = 0; i < argc; ++i) t["argv"].push_back(argv[i]);
  char cwd[4096];
  t["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  t["pid"] = ::getpid();
  t["sid"] = ::getsid(0);
  t["pgid"] = ::getpgid(0);
  t["tty"] = {::isatty(0) == 1, ::isatty(1) == 1, ::isatty(2) == 1};
  winsize ws{};
  if (::ioctl(0, TIOCGWINSZ, &ws) == 0) t["size"] = {ws.ws_row, ws.ws_col};
  json env = json::object();
  for (const char* name : {"CLAUDE_CONFIG_DIR", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "DISABLE_AUTOUPDATER",
                           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "PYTHONUTF8", "PYTHONIOENCODING", "LANG", "LC_ALL",
                           "PATH", "TERM", "VELMO_TEST_MARK", "USERNAME"}) {
    const char* v = std::getenv(name);
    env[name] = v ? json(v) : json(nullptr);
  }
  t["env"] = env;
  if (const char* token = std::getenv("ANTHROPIC_AUTH_TOKEN")) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token), std::strlen(token));
    t["token_sha256"] = hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  } else {
    t["token_sha256"] = nullptr;
  }
  const std::string home = env_or("CLAUDE_CONFIG_DIR");
  std::ifstream in(home.empty() ? std::string("/nonexistent/.claude.json") : home + "/.claude.json", std::ios::binary);
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    t["claude_json"] = buf.str();
  } else {
    t["claude_json"] = nullptr;
  }
  trace(t);
}

void start_grandchild(const std::string& how) {
  const bool setsid_it = how.rfind("setsid", 0) == 0;
  const bool holdout = how.find("holdout") != std::string::npos;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (setsid_it) ::setsid();
    if (!holdout) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    while (true) ::pause();
  }
  trace(json{{"grandchild", pid}});
}

// ---- terminal ----

volatile sig_atomic_t g_winch = 0;
void on_winch(int) { g_winch = 1; }

void report_size() {
  winsize ws{};
  ::ioctl(0, TIOCGWINSZ, &ws);
  write_all(1, "SIZE " + std::to_string(ws.ws_row) + " " + std::to_string(ws.ws_col) + "\r\n");
}

int terminal_main(int argc, char** argv) {
  trace_start(argc, argv);
  const std::string mode = env_or("FAKE_CLI_MODE");
  if (mode == "shell") {
    char* args[] = {const_cast<char*>("bash"), const_cast<char*>("--norc"), const_cast<char*>("-i"), nullptr};
    ::execv("/bin/bash", args);
    return 127;
  }
  const bool cooked = mode == "cooked";
  termios t{};
  if (::tcgetattr(0, &t) == 0) {
    if (cooked) {
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    } else {
      cfmakeraw(&t);
    }
    ::tcsetattr(0, TCSANOW, &t);
  }
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  ::sigaction(SIGWINCH, &sa, nullptr);  // no SA_RESTART: a read returns EINTR on a resize
  if (mode == "big") {
    // 9000 bytes whose character "中" straddles the 8192-byte mark.
    std::string big(8191, 'a');
    big += "中";
    big += std::string(9000 - big.size(), 'b');
    write_all(1, big);
  }
  write_all(1, "fake> ");
  char buf[4096];
  while (true) {
    if (g_winch) {
      g_winch = 0;
      report_size();
    }
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    std::string_view got(buf, static_cast<size_t>(n));
    if (cooked) {
      if (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.remove_suffix(1);
      write_all(1, "LINE " + hex(got) + "\r\n");
    } else {
      write_all(1, "IN " + hex(got) + "\r\n");
    }
  }
}

// ---- stream-json ----

std::string extract_text(const std::string& line) {
  const json j = json::parse(line, nullptr, false);
  try {
    return j.at("message").at("content").at(0).at("text").get<std::string>();
  } catch (...) {
    return "";
  }
}

void extra_line(const std::string& kind) {
  if (kind == "nonjson") out_line("hello");
  if (kind == "badutf8") out_line("{\"type\":\"assistant\",\"t\":\"a\xff\xfe" "b\"}");
  if (kind == "crlf") write_all(1, "{\"type\":\"result\",\"subtype\":\"crlf\"}\r\n");
  if (kind == "blank") write_all(1, "\n \t\n\n{\"type\":\"system\",\"subtype\":\"after-blank\"}\n");
  if (kind == "jsontail") out_line("{\"type\":\"user\"} tail");
  if (kind == "huge") out_line(json{{"type", "assistant"}, {"big", std::string(3u << 20, 'x')}}.dump());
  if (kind == "deep") out_line(std::string(200, '[') + std::string(200, ']'));
}

int stream_main(int argc, char** argv) {
  const auto items = mode_items();
  trace_start(argc, argv);
  const std::string exit_spec = mode_value(items, "exit");
  std::string exit_code = "0";
  long exit_after = -1;
  if (auto at = exit_spec.find('@'); at != std::string::npos) {
    exit_code = exit_spec.substr(0, at);
    exit_after = std::atol(exit_spec.c_str() + at + 1);
  }
  const auto do_exit = [&] {
    if (exit_code == "kill") ::raise(SIGKILL);
    std::_Exit(std::atoi(exit_code.c_str()));
  };

  if (const auto n = mode_value(items, "stderr"); !n.empty())
    for (long i = 0; i < std::atol(n.c_str()); ++i) write_all(2, "err " + std::to_string(i) + "\n");
  if (const auto g = mode_value(items, "grandchild"); !g.empty()) start_grandchild(g);

  // Written with "type" first, as the CLI does, not in sorted order.
  out_line("{\"type\":\"system\",\"subtype\":\"init\",\"model\":" + json(env_or("ANTHROPIC_MODEL")).dump() +
           ",\"session_id\":\"fake\"}");
  if (const auto n = mode_value(items, "flood"); !n.empty())
    for (long i = 0; i < std::atol(n.c_str()); ++i) out_json({{"type", "assistant"}, {"n", i}});
  if (const auto k = mode_value(items, "line"); !k.empty()) extra_line(k);
  if (exit_after == 0) do_exit();
  if (!mode_value(items, "closeout").empty()) ::close(1);
  if (!mode_value(items, "closein").empty()) {
    ::close(0);
    while (true) ::pause();
  }
  if (const auto s = mode_value(items, "noread"); !s.empty()) ::sleep(static_cast<unsigned>(std::atoi(s.c_str())));

  long handled = 0;
  const std::string await_text = mode_value(items, "await");
  const long await_lines = await_text.empty() ? 0 : std::atol(await_text.c_str());
  std::vector<std::string> queued;
  std::string pending;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      queued.push_back(pending.substr(0, lf));
      pending.erase(0, lf + 1);
      trace(json{{"input_hex", hex(queued.back())}});
    }
    // await=N: nothing is answered before the N-th line came in.
    if (static_cast<long>(queued.size()) + handled < await_lines) continue;
    for (const std::string& line : queued) {
      const std::string text = extract_text(line);
      if (const auto ms = mode_value(items, "slow"); !ms.empty()) ::usleep(static_cast<useconds_t>(std::atol(ms.c_str()) * 1000));
      out_json({{"type", "assistant"},
                {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "echo: " + text}}})}}}});
      out_json({{"type", "assistant"},
                {"message",
                 {{"role", "assistant"},
                  {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "true"}}}}})}}}});
      out_json({{"type", "user"},
                {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "ok"}}})}}}});
      out_json({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "echo: " + text}});
      ++handled;
      if (exit_after > 0 && handled >= exit_after) do_exit();
    }
    queued.clear();
  }
  if (!mode_value(items, "noeof").empty())
    while (true) ::pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 3;
  if (argc <= 1) return terminal_main(argc, argv);
  return stream_main(argc, argv);
}
