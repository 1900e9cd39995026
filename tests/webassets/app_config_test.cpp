// The built-in configuration and the application context built from it.
#include <gtest/gtest.h>

#include "webassets/app_config.h"
#include "webassets/assets.h"

namespace velmo {
namespace {

// Pins down the application context that is built into the program. The context tests call
// generated_app_context() afresh and stop at once on an error, because the checks after it read
// through the result. Expected values are literals, so a changed version, window size or
// permission has to be changed here too. The version parser is tested by itself, on plain strings.
TEST(AppContext, CarriesTheIdentityAndTheOneWindow) {
  auto ctx = generated_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const BuiltinConfig& c = ctx->config;
  EXPECT_EQ(c.product_name, "Velmo Diza");
  EXPECT_EQ(c.main_binary_name, "velmo");
  EXPECT_EQ(c.version, "1.52.0");
  EXPECT_EQ(c.identifier, "com.velmo.desktop");
  EXPECT_EQ(c.dev_url, "http://localhost:5175/");

  const WindowConfig& w = c.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Velmo");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 840);
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.x);
  EXPECT_FALSE(w.y);
  EXPECT_TRUE(w.center && w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible &&
              w.focus && w.focusable && w.drag_drop_enabled && w.create);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.skip_taskbar || w.content_protected);

  // name is the product name with its space, package_name the lower-case one that main_binary_name
  // also has; version is a parsed value here, so it is compared as text.
  EXPECT_EQ(ctx->package.name, "Velmo Diza");
  EXPECT_EQ(ctx->package.version.to_string(), "1.52.0");
  EXPECT_EQ(ctx->package.authors, "you");
  EXPECT_EQ(ctx->package.description, "Velmo 桌面客户端");
  EXPECT_EQ(ctx->package.package_name, "velmo");
}

TEST(AppContext, ServesThePageFromTheEmbeddedTableUnderTheStrictPolicy) {
  auto ctx = generated_app_context();
  ASSERT_TRUE(ctx);
  // Addresses are compared: the context has to refer to the embedded table itself, not to a copy.
  EXPECT_EQ(ctx->assets, &embedded_assets());
  const auto hashes = embedded_assets().hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // The policy is rebuilt with the same function, so this proves which hashes and preview origin
  // went in, not the wording.
  EXPECT_EQ(ctx->content_security_policy, content_security_policy(hashes, kAppPreviewOrigin));
  ASSERT_TRUE(ctx->default_icon_png);
  EXPECT_TRUE(ctx->default_icon_png->starts_with("\x89PNG"));
}

TEST(AppContext, UpdaterSectionHasTheFeedShape) {
  auto ctx = generated_app_context();
  ASSERT_TRUE(ctx);
  const Json& u = ctx->plugin_config.at("updater");
  EXPECT_TRUE(u.at("endpoints").is_array());
  // No endpoint at all is accepted; the loop then checks nothing.
  EXPECT_LE(u.at("endpoints").size(), 1u);
  for (const auto& url : u.at("endpoints")) {
    const std::string s = url.get<std::string>();
    EXPECT_TRUE(s.starts_with("https://")) << s;
    EXPECT_TRUE(s.ends_with("/download/latest.json")) << s;
  }
  EXPECT_TRUE(u.at("pubkey").is_string());
  EXPECT_EQ(u.at("windows").at("installMode"), "passive");
  EXPECT_EQ(ctx->plugin_config.size(), 1u);
}

TEST(PermissionAuthority, GrantsOnlyThePageFacilitiesInTheMainWindowOfTheAppOrigin) {
  auto ctx = generated_app_context();
  ASSERT_TRUE(ctx);
  const PermissionAuthority& p = ctx->permissions;
  struct Row {
    std::string_view facility;
    std::string_view window;
    bool app_origin;
    bool allowed;
  };
  // The two refused set-title rows each differ from the allowed one in a single field, origin or
  // window, so either alone must be enough to refuse.
  const Row rows[] = {
      {kFacilityAppVersion, "main", true, true},
      {kFacilitySetTitle, "main", true, true},
      {kFacilitySetTheme, "main", true, true},
      {kFacilityListen, "main", true, true},
      {kFacilityUnlisten, "main", true, true},
      {kFacilityUpdaterCheck, "main", true, true},
      {"window|set_size", "main", true, false},
      {"window|set_position", "main", true, false},
      {"window|close", "main", true, false},
      {"window|create", "main", true, false},
      {"updater|download", "main", true, false},
      {"updater|install", "main", true, false},
      {"updater|download_and_install", "main", true, false},
      {kFacilitySetTitle, "main", false, false},  // a page from elsewhere
      {kFacilitySetTitle, "other", true, false},
      {"", "main", true, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(p.allows(r.facility, r.window, r.app_origin), r.allowed) << r.facility << " " << r.window;
  }
}

TEST(ParseSemver, TakesThreeDecimalNumbersOnly) {
  auto v = parse_semver("1.52.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 52u);
  EXPECT_EQ(v->patch, 0u);
  // A leading zero (01), a sign, an empty part, a trailing space and a number beyond 32 bits
  // (99999999999 against 4294967295) are each refused. A lone 0 is no leading zero, so 0.0.0 below
  // passes.
  for (const char* bad : {"", "1", "1.52", "1.52.0.1", "1..0", "v1.52.0", "1.52.0 ", "01.2.3", "1.-2.3", "a.b.c",
                          "99999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  EXPECT_TRUE(parse_semver("0.0.0"));
}

}  // namespace
}  // namespace velmo
