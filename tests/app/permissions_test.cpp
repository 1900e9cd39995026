// The window's answer to the page's permission requests: the microphone for the application's own
// page, nothing else for anyone.
#include <gtest/gtest.h>

#include "platform/desktop/shell.h"

namespace velmo::desktop {
namespace {

using Kind = PermissionAsk::Kind;

// One row: a request, the address of the page that makes it, and the expected answer.
struct PermissionCase {
  const char* name;
  // The rows fill this as the kind followed by flags for microphone, camera and screen.
  PermissionAsk ask;
  const char* uri;
  bool granted;
};

class Permissions : public testing::TestWithParam<PermissionCase> {};

// The decision depends on the request and the address alone, so no window is needed.
TEST_P(Permissions, Decide) {
  const auto& c = GetParam();
  EXPECT_EQ(grant_permission(c.ask, c.uri), c.granted);
}

// Only the microphone flag is set, so the rows using it differ by address alone.
const PermissionAsk kMic{Kind::user_media, true, false, false};

// The lookalike host begins with app.localhost, so comparing prefixes would let it through. A
// request for microphone and camera together is refused whole. The last row sets the microphone
// flag under another kind, which must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Window, Permissions,
    testing::Values(
        PermissionCase{"mic_for_app_page", kMic, "velmo://app.localhost/index.html", true},
        PermissionCase{"mic_for_app_origin", kMic, "velmo://app.localhost", true},
        PermissionCase{"mic_for_preview_host", kMic, "velmo://velmopreview.localhost/a.html", false},
        PermissionCase{"mic_for_lookalike_host", kMic, "velmo://app.localhost.evil/index.html", false},
        PermissionCase{"mic_for_other_scheme", kMic, "http://app.localhost/index.html", false},
        PermissionCase{"mic_without_page", kMic, "", false},
        PermissionCase{"camera", {Kind::user_media, false, true, false}, "velmo://app.localhost/", false},
        PermissionCase{"mic_and_camera", {Kind::user_media, true, true, false}, "velmo://app.localhost/", false},
        PermissionCase{"screen", {Kind::user_media, false, false, true}, "velmo://app.localhost/", false},
        PermissionCase{"other_request", {Kind::other, true, false, false}, "velmo://app.localhost/", false}),
    [](const testing::TestParamInfo<PermissionCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace velmo::desktop
