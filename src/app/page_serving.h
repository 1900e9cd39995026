#pragma once
// How the window serves the built page: the embedded asset table behind the app host of the custom
// scheme, and the desktop settings taken from the built-in configuration.
#include "platform/desktop/shell.h"
#include "webassets/app_config.h"

namespace velmo {

// The answer for one request of the app host: the file the raw (still percent-encoded) path finds
// by the asset table's rules, with the headers the table gives (Content-Security-Policy included).
// Methods other than GET and HEAD answer 405; a table without even "/index.html" answers 404.
desktop::SchemeResponse app_page_response(const AssetTable& table, const desktop::SchemeRequest& request);

// The shell's configuration from the application context: identity, version, the window "main",
// the page's files, the facilities the page may use, and the icon.
desktop::DesktopConfig desktop_config_from(const AppContext& context);

}  // namespace velmo
