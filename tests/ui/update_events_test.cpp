// The update download through the test host as the page reaches it: the progress events arrive on
// /__events, and a package whose signature fails ends the command with its text while the host
// (standing in for the application) goes on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fakes/update_server/test_signer.h"
#include "fakes/update_server/update_server.h"
#include "support/test_env.h"
#include "test_host.h"
#include "update/retention.h"

namespace velmo::testhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server publishes the intact package, but the manifest's signature is made over a changed
// copy. The download therefore runs to its end and only the verification fails, while a second
// thread collects the raw event text for the checks below.
TEST(UpdateThroughTheHost, ProgressReachesTheEventStreamAndABadSignatureEndsWithoutFinished) {
  const fs::path base = test::fresh_dir("update-host");
  // An unknown amount of free space skips the test as well as a low one. The cast to uint64_t is
  // needed because 20 << 30 (21474836480) does not fit a 32-bit int.
  auto free = disk_free_bytes(base);
  if (!free || *free < (uint64_t{20} << 30)) GTEST_SKIP() << "the scratch disk has less than 20 GiB free";

  fakes::TestSigner signer;
  fakes::UpdateServer server;
  // 524288 bytes, the sum that the chunk lengths of the progress events must reach.
  const std::string package(512 * 1024, 'q');
  const std::string name = "Velmo_1.53.0_x64-setup.tar.gz";
  server.publish_package(name, package);
  std::string tampered = package;
  // Flips one bit, so the eighth byte becomes 'p' instead of 'q' and the length stays the same.
  tampered[7] ^= 1;

  TaskPool pool{kMinTaskThreads};
  App app{pool};
  app.service = ServiceEndpoint{server.base_url(), true};
  app.update_pubkey = signer.public_key_b64();
  UpdatePlaces places;
  places.exe = base / "apps" / "Velmo" / "velmo";
  places.state_dir = base / "state";
  places.runner_root = base / "runner";
  places.download_root = base / "VelmoUpdate";
  places.backup_root = base / "VelmoUpdateBackup";
  places.current_version = "1.52.0";
  test::write_file(*places.exe, "#!/bin/sh\n");
  app.update_places = places;
  HostOptions options;
  // The stream thread acts only when bytes arrive, so short pings bound both the wait for the
  // connection and the wait for its end.
  options.ping_interval = 100ms;
  TestHost host(app, options);
  auto port = host.start(0);
  ASSERT_TRUE(port) << port.error();

  std::string events;
  // These flags are the only data both threads touch at the same time; the main thread reads the
  // event text only after the join.
  std::atomic<bool> connected{false}, done{false};
  std::thread stream([&] {
    httplib::Client c("127.0.0.1", *port);
    c.set_read_timeout(60, 0);
    c.Get("/__events", [&](const char* data, size_t n) {
      events.append(data, n);
      connected = true;
      // Returning false ends the request. If "last" arrives before done is set, the next ping
      // calls this again and ends it then.
      return !done.load() || events.find("event: last\n") == std::string::npos;
    });
  });
  // The first ping proves the stream is registered.
  while (!connected) std::this_thread::sleep_for(10ms);

  const Json manifest = {{"version", "1.53.0"},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", server.package_url(name)},
                             {"signature", signer.sign_b64(tampered, fakes::TestSigner::comment_for(name))}}}}}};
  httplib::Client c("127.0.0.1", *port);
  c.set_read_timeout(60, 0);
  const Json call = {{"cmd", "update_download_and_launch"},
                     {"args", {{"manifest", manifest}, {"expectedVersion", "1.53.0"}}}};
  auto r = c.Post("/__ipc", call.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body),
            Json({{"ok", false}, {"error", "下载或签名校验失败：The signature verification failed"}}));
  // Events arrive in emission order, so once "last" is in the text, the progress events emitted
  // before it are there too.
  app.events.emit("last", Json::object());
  done = true;
  stream.join();
  host.stop();

  uint64_t received = 0;
  size_t started = 0, finished = 0;
  // Each round moves past the matched prefix and parses up to the line's end, so the next search
  // cannot find the same event again.
  for (size_t at = 0; (at = events.find("event: update-download-progress\ndata: ", at)) != std::string::npos;) {
    at += std::string_view("event: update-download-progress\ndata: ").size();
    const Json e = Json::parse(events.substr(at, events.find('\n', at) - at));
    if (e["event"] == "Started") {
      ++started;
      EXPECT_TRUE(e["data"]["contentLength"].is_null());
    } else if (e["event"] == "Progress") {
      received += e["data"]["chunkLength"].get<uint64_t>();
    } else {
      // Anything that is neither "Started" nor "Progress" is counted here, so the zero expected
      // below also rules out unknown kinds.
      ++finished;
    }
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(finished, 0u);
  // The rejected package must not stay under its version's folder, and no state file may be left
  // for an applier to pick up.
  EXPECT_FALSE(fs::exists(*places.download_root / "1.53.0" / name));
  EXPECT_FALSE(fs::exists(*places.state_dir / "active.json"));
}

}  // namespace
}  // namespace velmo::testhost

namespace velmo::testhost {
namespace {

// The page's "updater|check" on the host answers what the window's facility answers: the offer of
// a newer release, null without a feed or without a newer one, the updater's text on a broken feed.
TEST(UpdateThroughTheHost, TheFeedCheckAnswersAsTheWindowDoes) {
  fakes::UpdateServer server;
  // The version has a leading "v", which the answer drops from "version" but keeps in "rawJson".
  // The signature "s" is no real one, yet the release is still offered: checking the feed does not
  // verify it.
  const Json manifest = {{"version", "v1.53.0"},
                         {"notes", "修了几个问题"},
                         {"pub_date", "2026-12-01T08:00:00Z"},
                         {"platforms", {{"linux-x86_64", {{"url", server.package_url("p")}, {"signature", "s"}}}}}};
  const fs::path base = test::fresh_dir("update-host-check");
  TaskPool pool{kMinTaskThreads};
  App app{pool};
  app.update_pubkey = fakes::TestSigner().public_key_b64();
  UpdatePlaces places;
  places.current_version = "1.52.0";
  app.update_places = places;
  TestHost host(app);
  auto port = host.start(0);
  ASSERT_TRUE(port) << port.error();
  httplib::Client c("127.0.0.1", *port);
  c.set_read_timeout(30, 0);
  // A failed request is reported and yields a null Json, so the comparison fails instead of a
  // missing response being read.
  auto check = [&] {
    auto r = c.Post("/__updater_check", R"({"timeoutMs":15000})", "application/json");
    EXPECT_TRUE(r);
    return r ? Json::parse(r->body) : Json();
  };

  // No feed host: null, and the feed is not asked.
  EXPECT_EQ(check(), Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(server.feed_requests(), 0);

  // The app is changed while the host is serving it, and the next check must already use the new
  // address.
  app.service = ServiceEndpoint{server.base_url(), true};
  server.set_feed(manifest.dump());
  EXPECT_EQ(check(), Json({{"ok", true},
                           {"value",
                            {{"version", "1.53.0"},
                             {"currentVersion", "1.52.0"},
                             {"notes", "修了几个问题"},
                             {"date", "2026-12-01T08:00:00Z"},
                             {"rawJson", manifest}}}}));
  // The app was given the earlier value by assignment, so the changed places have to be assigned
  // again. Feed and installation now both stand at 1.53.0, which is no offer.
  places.current_version = "1.53.0";
  app.update_places = places;
  EXPECT_EQ(check(), Json({{"ok", true}, {"value", nullptr}}));
  server.set_feed("{}", 500);
  EXPECT_EQ(check(), Json({{"ok", false},
                           {"error", "Could not fetch a valid release JSON from the remote: 500 Internal Server Error"}}));
  // The offer, the equal version and the 500 answer make three; the first check, without a feed
  // host, added none.
  EXPECT_EQ(server.feed_requests(), 3);

  // Only the host's own page may ask.
  auto other = c.Post("/__updater_check", httplib::Headers{{"Origin", "http://evil.example"}}, "{}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  host.stop();
}

}  // namespace
}  // namespace velmo::testhost
