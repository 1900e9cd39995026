// Lookup rules of the asset table, on a small hand-made table.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "webassets/assets.h"

namespace velmo {
namespace {

// Checks how request paths are turned into stored files, which headers go out with them and how
// packed bodies are decoded, using tables made in memory. brotli() packs a body, FixtureTable
// keeps the bytes and builds an AssetTable from them, and site() fills the small site that several
// tests share. The entries hold views into the fixture's strings, so files are added first,
// build() comes next, and the fixture has to outlive its table.
std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Owns the keys, streams and hash texts the entries point at.
struct FixtureTable {
  // A deque, because emplace_back leaves its existing elements where they are. In a growing vector
  // short strings would move together with their characters, and views handed out by keep() would
  // dangle.
  std::deque<std::string> strings;
  std::vector<std::string_view> index_hashes;
  std::vector<AssetEntry> entries;
  std::unique_ptr<AssetTable> table;

  std::string_view keep(std::string s) { return strings.emplace_back(std::move(s)); }

  // The third field is the unpacked length, 6 for "body{}", which get() holds the decoded stream
  // against.
  void add(const std::string& key, const std::string& body) {
    entries.push_back({keep(key), keep(brotli(body)), body.size(), {}});
  }
  // Call it after the last add(). Only the page receives script hashes; other entries keep their
  // empty list. A second call destroys the table that the first one returned.
  const AssetTable& build() {
    for (auto& e : entries) {
      if (e.key == "/index.html") e.script_hashes = index_hashes;
    }
    table = std::make_unique<AssetTable>(entries);
    return *table;
  }
};

// Returning by value keeps the views good: the strings stay in place when a deque is moved. Both
// /guide and /guide.html exist so that the order of the candidates shows.
FixtureTable site() {
  FixtureTable f;
  f.index_hashes = {f.keep("'sha256-AAAA'")};
  f.add("/index.html", "<!doctype html>page");
  f.add("/assets/app-1.js", "console.log(1)");
  f.add("/assets/app-1.css", "body{}");
  f.add("/about.html", "about");
  f.add("/guide", "guide file");
  f.add("/guide.html", "guide page");
  f.add("/docs/index.html", "docs");
  f.add("/项目 a.txt", "chinese");
  f.add("/\xEF\xBF\xBD", "replacement");
  f.add("/a#b", "hash in name");
  return f;
}

struct LookupCase {
  const char* request;
  const char* key;
};

class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, FindsTheFileByTheRules) {
  FixtureTable f = site();
  const AssetTable& table = f.build();
  auto r = lookup_asset(table, GetParam().request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->key, GetParam().key);
  ASSERT_TRUE(r->body);
  // The body is compared with what an exact get() of the expected key gives, so a right key with
  // another file's content fails.
  EXPECT_EQ(*r->body, *table.get(GetParam().key).value());
}

// A request that matches nothing ends at the page, not at an error. "/assets/app-1.js//" loses one
// slash, and neither "/assets/app-1.js/" nor its two suffixed forms is stored, which leaves
// "/index.html".
INSTANTIATE_TEST_SUITE_P(
    Rules, AssetLookup,
    ::testing::Values(LookupCase{"/", "/index.html"}, LookupCase{"", "/index.html"},
                      LookupCase{"/index.html", "/index.html"},
                      LookupCase{"/settings", "/index.html"},              // names no file: the page itself
                      LookupCase{"/assets/app-1.js", "/assets/app-1.js"},
                      LookupCase{"/assets/app-1.js/", "/assets/app-1.js"},  // one trailing slash removed
                      LookupCase{"/assets/app-1.js//", "/index.html"},      // only one
                      LookupCase{"assets/app-1.css", "/assets/app-1.css"},  // no leading slash
                      LookupCase{"/about", "/about.html"},                  // ".html" appended
                      LookupCase{"/guide", "/guide"},                       // the path itself comes first
                      LookupCase{"/docs", "/docs/index.html"},              // "/index.html" appended
                      LookupCase{"/docs/", "/docs/index.html"},
                      LookupCase{"/%E9%A1%B9%E7%9B%AE%20a.txt", "/项目 a.txt"},  // percent-decoded
                      LookupCase{"/%e9%a1%b9%e7%9b%ae%20a.txt", "/项目 a.txt"},
                      LookupCase{"/%FF", "/\xEF\xBF\xBD"},                  // invalid UTF-8 replaced
                      LookupCase{"/a%23b", "/a#b"},
                      LookupCase{"/assets/app-1.js?v=3", "/assets/app-1.js"},  // the query is not part of the path
                      LookupCase{"/%zz", "/index.html"}, LookupCase{"/%4", "/index.html"},
                      LookupCase{"//", "/index.html"}, LookupCase{"/../index.html", "/index.html"},
                      LookupCase{"/%00", "/index.html"}));

TEST(AssetCandidates, TriesThePathThenHtmlThenIndexThenThePage) {
  EXPECT_EQ(asset_candidates("/a/b/"),
            (std::vector<std::string>{"/a/b", "/a/b.html", "/a/b/index.html", "/index.html"}));
  // "/" becomes "/index.html" before the suffixes are appended, so the page is listed twice;
  // duplicates are kept.
  EXPECT_EQ(asset_candidates("/"), (std::vector<std::string>{"/index.html", "/index.html.html",
                                                             "/index.html/index.html", "/index.html"}));
  // the trailing slash is removed before decoding: an encoded one stays
  EXPECT_EQ(asset_candidates("/x%2F").front(), "/x/");
}

TEST(AssetLookupHeaders, HtmlCarriesThePolicyWithTheScriptHashOthersDoNot) {
  FixtureTable f = site();
  const AssetTable& table = f.build();
  // No such file is stored, so this is the page as fallback: the headers follow the file served,
  // not the path asked for.
  auto page = lookup_asset(table, "/nowhere");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  // The "(none)" result tells a missing header from one with an empty value. Names are matched
  // with exact case.
  auto header = [](const AssetResponse& r, const std::string& name) -> std::string {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "(none)";
  };
  EXPECT_EQ(header(*page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(*page, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(*page, "X-Content-Type-Options"), "nosniff");
  const std::string csp = header(*page, "Content-Security-Policy");
  // The closing semicolon matters: it shows that nothing follows the one hash.
  EXPECT_NE(csp.find("script-src 'self' 'sha256-AAAA';"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-src velmo://velmopreview.localhost;"), std::string::npos) << csp;

  auto loop = lookup_asset(table, "/", kLoopbackPreviewOrigin);
  ASSERT_TRUE(loop);
  EXPECT_NE(header(*loop, "Content-Security-Policy").find("frame-src http://velmopreview.localhost;"),
            std::string::npos);

  // An HTML file without hashes still gets a policy, with 'self' as its only script source.
  auto about = lookup_asset(table, "/about");
  ASSERT_TRUE(about);
  EXPECT_NE(header(*about, "Content-Security-Policy").find("script-src 'self';"), std::string::npos);

  auto js = lookup_asset(table, "/assets/app-1.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(header(*js, "Content-Security-Policy"), "(none)");
  // 31536000 seconds are 365 days. The page itself is "no-cache", so a cache has to ask again
  // before reusing it.
  EXPECT_EQ(header(*js, "Cache-Control"), "public, max-age=31536000, immutable");
}

TEST(ContentSecurityPolicy, IsTheStrictPolicyOfTheAppPages) {
  const std::string_view hashes[] = {"'sha256-x'", "'sha256-y'"};
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; script-src 'self' 'sha256-x' 'sha256-y'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: velmo://velmopreview.localhost; "
            "media-src 'self' blob: velmo://velmopreview.localhost; frame-src velmo://velmopreview.localhost; "
            "connect-src 'self' ws://127.0.0.1:* http://127.0.0.1:*; object-src 'none'; base-uri 'none'");
}

TEST(ContentType, FollowsTheExtension) {
  struct Row {
    const char* key;
    const char* type;
  };
  // ".PNG" shows that case is ignored, and "/a.b/c" that a dot in a folder name makes no
  // extension.
  for (const Row& r : {Row{"/a.css", "text/css; charset=utf-8"}, Row{"/a.PNG", "image/png"},
                       Row{"/a.wav", "audio/wav"}, Row{"/a.svg", "image/svg+xml"}, Row{"/a.woff2", "font/woff2"},
                       Row{"/a.json", "application/json"}, Row{"/a.b/c", "application/octet-stream"},
                       Row{"/noext", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(r.key), r.type) << r.key;
  }
}

TEST(AssetTable, WithoutAPageOnlyExistingFilesAnswer) {
  FixtureTable f;
  f.add("/assets/app-1.js", "js");
  const AssetTable& table = f.build();
  EXPECT_TRUE(lookup_asset(table, "/assets/app-1.js"));
  // The last candidate, "/index.html", is not stored here, so the fallback fails as well.
  EXPECT_FALSE(lookup_asset(table, "/"));
  EXPECT_FALSE(lookup_asset(table, "/missing"));
}

TEST(AssetTable, GetDecodesOnceSharesAndRefusesDamage) {
  FixtureTable f;
  const std::string big(200000, 'x');
  f.add("/big.txt", big);
  f.entries.push_back({f.keep("/broken.js"), f.keep("not brotli at all"), 10, {}});
  auto wrong_size = brotli("12345");
  // The stream is sound but unpacks to 5 bytes where the entry says 6; the mismatch alone has to
  // make get() fail.
  f.entries.push_back({f.keep("/short.js"), f.keep(wrong_size), 6, {}});
  const AssetTable& table = f.build();

  // All eight slots exist before the threads start and each thread writes only its own, so no lock
  // is needed. A failed get() becomes null and is reported after the joins.
  std::vector<std::shared_ptr<const std::string>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = table.get("/big.txt").value_or(nullptr); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    // Equal pointers, not just equal text: all callers share one decoded string.
    EXPECT_EQ(g.get(), got[0].get());
  }
  EXPECT_EQ(*got[0], big);

  EXPECT_FALSE(table.get("/broken.js"));
  EXPECT_FALSE(table.get("/short.js"));
  EXPECT_FALSE(table.get("/nope"));
  EXPECT_FALSE(table.get("/big.txt/"));  // get is by exact key only
  EXPECT_FALSE(lookup_asset(table, "/broken.js"));
}

TEST(AssetTable, HashesPutTheGlobalOnesFirst) {
  FixtureTable f = site();
  // Called for its side effect of putting the hashes into f.entries; the table under test is built
  // from those entries together with a global hash.
  f.build();
  const std::string_view global[] = {"'sha256-G'"};
  AssetTable table(f.entries, global);
  EXPECT_EQ(table.hashes("/index.html"), (std::vector<std::string_view>{"'sha256-G'", "'sha256-AAAA'"}));
  EXPECT_EQ(table.hashes("/about.html"), (std::vector<std::string_view>{"'sha256-G'"}));
  ASSERT_EQ(table.entries().size(), f.entries.size());
}

}  // namespace
}  // namespace velmo
