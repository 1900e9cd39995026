// velmo-testhost: the whole back end on 127.0.0.1 for browser tests (protocol in test_host.h).
//   velmo-testhost [--port N] [--update-feed URL]
//     N = 0 (the default) picks a free port.
//     URL, a base "http://127.0.0.1:PORT" (a loopback fake of the maker's service), is where the
//     updater's feed check asks for "/download/latest.json"; without it the check answers null.
// The data root comes from VELMO_DATA_DIR (required).
// The host never installs anything: packages are checked against a key made at its start whose
// secret half nobody holds, so every download ends in the signature refusal before a byte is stored;
// and the update commands' places lie in the data root, around a stand-in executable that is not
// runnable, so neither pruning nor a runner ever reaches an installation of this machine. The first line on stdout is exactly
// "listening on http://127.0.0.1:PORT/". SIGTERM, SIGINT or the end of stdin stop everything the
// back end runs and end the process with 0.

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "core/base64.h"
#include "core/build_info.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/text.h"
#include "support/stop_request.h"
#include "test_host.h"

namespace {

int usage(const char* text) {
  std::fprintf(stderr, "velmo-testhost: %s\nusage: velmo-testhost [--port N] [--update-feed URL]\n", text);
  return 2;
}

// A minisign public-key file of random bytes ("Ed", key id, key), as base64 of its text like the
// build setting: no signature made by anyone verifies against it.
std::string unmatched_update_key() {
  std::array<unsigned char, 42> raw{'E', 'd'};
  randombytes_buf(raw.data() + 2, raw.size() - 2);
  const std::string line = velmo::base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  return velmo::base64_encode("untrusted comment: velmo-testhost, a key nobody signs with\n" + line + "\n");
}

// The update commands' places inside the data root; the "installed executable" is a plain file.
velmo::UpdatePlaces sandboxed_update_places(const std::filesystem::path& root) {
  const std::filesystem::path base = root / "update-sandbox";
  velmo::UpdatePlaces places;
  places.exe = base / "apps" / "Velmo" / "velmo";
  places.state_dir = base / "update-state";
  places.runner_root = base / "update-runner";
  places.download_root = base / "VelmoUpdate";
  places.backup_root = base / "VelmoUpdateBackup";
  places.current_version = velmo::app_version();
  std::error_code ec;
  std::filesystem::create_directories(places.exe->parent_path(), ec);
  (void)velmo::write_atomic(*places.exe, "not a program\n");
  return places;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  std::string update_feed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (!end || *end != '\0' || port > 65535) return usage("--port takes a number from 0 to 65535");
    } else if (a == "--update-feed" && i + 1 < argc) {
      update_feed = argv[++i];
      if (!update_feed.starts_with("http://127.0.0.1:")) return usage("--update-feed takes http://127.0.0.1:PORT");
      while (update_feed.ends_with('/')) update_feed.pop_back();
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
  if (sodium_init() < 0) return usage("libsodium cannot start");
  if (!update_feed.empty()) app.service = velmo::ServiceEndpoint{update_feed, true};
  app.update_pubkey = unmatched_update_key();
  app.update_places = sandboxed_update_places(velmo::data_root_or_dot());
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
