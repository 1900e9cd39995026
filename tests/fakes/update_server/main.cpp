// velmo-fake-update: the loopback update server as a program of its own, for the browser tests.
//   velmo-fake-update VERSION [--held]
// Serves the release feed "/download/latest.json" offering VERSION for "linux-x86_64", and its
// package "Velmo_VERSION_x64-setup.tar.gz" (2 MiB of random bytes) signed by the test signer with
// minisign's default trusted comment. With --held the package body stops after its first half until
// POST "/__fake/release". The first line on stdout is exactly "listening on http://127.0.0.1:PORT/";
// SIGTERM, SIGINT or the end of stdin end it with 0.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakes/update_server/test_signer.h"
#include "fakes/update_server/update_server.h"
#include "support/stop_request.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--held")) {
    std::fputs("usage: velmo-fake-update VERSION [--held]\n", stderr);
    return 2;
  }
  velmo::test_support::block_stop_signals();
  if (sodium_init() < 0) return 1;
  const std::string version = argv[1];
  const std::string name = "Velmo_" + version + "_x64-setup.tar.gz";
  std::string package(2 << 20, '\0');
  randombytes_buf(package.data(), package.size());

  static velmo::fakes::UpdateServer server;
  const velmo::fakes::TestSigner signer;
  server.publish_package(name, package);
  if (argc == 3) server.set_body_mode(velmo::fakes::BodyMode::held);
  nlohmann::ordered_json feed;
  feed["version"] = version;
  feed["notes"] = "修了几个问题";
  feed["pub_date"] = "2026-12-01T08:00:00Z";
  feed["platforms"]["linux-x86_64"]["url"] = server.package_url(name);
  feed["platforms"]["linux-x86_64"]["signature"] = signer.sign_b64(package, velmo::fakes::TestSigner::comment_for(name));
  server.set_feed(feed.dump());

  std::printf("listening on %s/\n", server.base_url().c_str());
  std::fflush(stdout);
  velmo::test_support::wait_for_stop_request();
  std::fflush(stdout);
  std::_Exit(0);
}
