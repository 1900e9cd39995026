// velmo-testhost: the whole back end on 127.0.0.1 for browser tests (protocol in test_host.h).
//   velmo-testhost [--port N]      N = 0 (the default) picks a free port
// The data root comes from VELMO_DATA_DIR (required). The first line on stdout is exactly
// "listening on http://127.0.0.1:PORT/". SIGTERM, SIGINT or the end of stdin stop everything the
// back end runs and end the process with 0.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "core/data_root.h"
#include "core/text.h"
#include "support/stop_request.h"
#include "test_host.h"

namespace {

int usage(const char* text) {
  std::fprintf(stderr, "velmo-testhost: %s\nusage: velmo-testhost [--port N]\n", text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (!end || *end != '\0' || port > 65535) return usage("--port takes a number from 0 to 65535");
    } else {
      return usage("unknown argument");
    }
  }
  const char* data_dir = std::getenv("VELMO_DATA_DIR");
  if (!data_dir || velmo::trim_ws(data_dir).empty()) return usage("VELMO_DATA_DIR must name the data root");

  // Signals are taken by one thread; every other thread keeps them blocked.
  velmo::test_support::block_stop_signals();

  velmo::choose_data_root();
  velmo::prepare_app_folders();  // the set-up hook's folders; no relay, no start-up sync

  static velmo::TaskPool pool(velmo::kMinTaskThreads);
  static velmo::App app(pool);
  // The resource folder (the voice server and its model) may be swapped for a test's own.
  if (const char* res = std::getenv("VELMO_RESOURCE_DIR"); res && *res) app.resource_dir = std::filesystem::path(res);
  static velmo::testhost::TestHost host(app);
  auto bound = host.start(static_cast<uint16_t>(port));
  if (!bound) {
    std::fprintf(stderr, "velmo-testhost: %s\n", bound.error().c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%u/\n", static_cast<unsigned>(*bound));
  std::fflush(stdout);

  velmo::test_support::wait_for_stop_request();
  velmo::stop_everything(app);
  std::fflush(stdout);
  std::fflush(stderr);
  // Calls still waiting for an answer and task bodies still running end with the process.
  std::_Exit(0);
}
