// The command round trip through the real desktop bridge: the shipped shell (user script, script
// message handler, main queue) and the shipped dispatcher and command table, with a page that calls
// one now command 1,000 times in a row, each call issued as soon as the previous one resolved.
//   velmo_bridge_bench [command]      (default build_flavor; needs a display)
// Times are taken natively from one call's arrival to the next one's, which spans the answer's way
// back into the page, the promise, and the next call's way in: one whole round trip, in µs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/invocation.h"
#include "platform/desktop/shell.h"

namespace {

constexpr int kWarmUp = 50;
constexpr int kCalls = 1000;

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>bridge</title>
<script src="/bench.js"></script></head><body style="background:#16161a"></body></html>)";

std::string bench_script(const std::string& command) {
  return fmt::format(R"JS(
(async function () {{
  const v = window.__velmo;
  if (!v) return;
  const total = {warm} + {calls} + 1;
  for (let i = 0; i < total; i++) await v.invoke('{cmd}', {{}});
  await v.invoke('bench_report', {{}});
}})();
)JS",
                     fmt::arg("warm", kWarmUp), fmt::arg("calls", kCalls), fmt::arg("cmd", command));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "build_flavor";
  const auto data = std::filesystem::temp_directory_path() / fmt::format("velmo-bridge-bench-{}", ::getpid());
  std::filesystem::create_directories(data);
  ::setenv("VELMO_DATA_DIR", data.c_str(), 1);

  static velmo::TaskPool pool;
  static velmo::App app(pool);
  static std::vector<std::chrono::steady_clock::time_point> arrivals;
  static std::string script = bench_script(command);
  static int exit_code = 1;

  velmo::desktop::DesktopConfig config;
  config.app_version = "bench";
  config.window.title = "bridge bench";
  config.webview_data_dir = data / "webview";
  config.app_pages = [](velmo::desktop::SchemeRequest r, std::function<void(velmo::desktop::SchemeResponse)> respond) {
    velmo::desktop::SchemeResponse resp;
    if (r.path == "/bench.js") {
      resp.mime = "text/javascript; charset=utf-8";
      resp.body = script;
    } else {
      resp.mime = "text/html; charset=utf-8";
      resp.body = kPage;
    }
    respond(std::move(resp));
  };

  velmo::desktop::DesktopHooks hooks;
  hooks.command = [command](velmo::desktop::CommandCall call) {
    if (call.command == "bench_report") {
      std::vector<double> us;
      for (size_t i = kWarmUp + 1; i < arrivals.size(); ++i)
        us.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
      call.responder.ok("null");
      if (us.empty()) {
        std::fputs("no calls arrived\n", stderr);
      } else {
        std::sort(us.begin(), us.end());
        double sum = 0;
        for (double u : us) sum += u;
        auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * (us.size() - 1) + 0.5))]; };
        std::printf("command=%s calls=%zu p50_us=%.1f p99_us=%.1f mean_us=%.1f max_us=%.1f\n", command.c_str(),
                    us.size(), pct(0.50), pct(0.99), sum / static_cast<double>(us.size()), us.back());
        exit_code = 0;
      }
      app.shell->exit(exit_code);
      return true;
    }
    if (call.command == command) arrivals.push_back(std::chrono::steady_clock::now());
    return velmo::dispatch_invoke(velmo::invocation_from_call(std::move(call), app));
  };

  auto built = velmo::desktop::build_desktop_app(std::move(config), std::move(hooks));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 2;
  }
  app.shell = built->get();
  const int code = (*built)->run();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return code == 0 ? exit_code : code;
}
