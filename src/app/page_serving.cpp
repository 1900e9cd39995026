/*
 * Answers the window's requests for page files from the asset table and builds the shell's
 * configuration from the application context. The configuration carries app_page_response as a
 * callback, so the two functions meet when the shell asks for a page.
 */
#include "app/page_serving.h"

#include "webassets/assets.h"

namespace velmo {

desktop::SchemeResponse app_page_response(const AssetTable& table, const desktop::SchemeRequest& request) {
  desktop::SchemeResponse resp;
  if (request.method != "GET" && request.method != "HEAD") {
    resp.status = 405;
    resp.mime = "text/plain; charset=utf-8";
    resp.body = "method not allowed";
    return resp;
  }
  auto found = lookup_asset(table, request.path, kAppPreviewOrigin);
  if (!found) {
    resp.status = 404;
    resp.mime = "text/plain; charset=utf-8";
    resp.body = found.error();
    return resp;
  }
  resp.mime = found->content_type;
  // HEAD gets the same type and headers as GET but leaves the body empty.
  if (request.method == "GET" && found->body) resp.body = *found->body;
  // Content-Type already travels in resp.mime, so it is left out here to avoid giving it twice.
  for (auto& [name, value] : found->headers)
    if (name != "Content-Type") resp.headers.emplace_back(name, value);
  return resp;
}

desktop::DesktopConfig desktop_config_from(const AppContext& context) {
  const BuiltinConfig& c = context.config;
  desktop::DesktopConfig d;
  d.app_id = c.identifier;
  d.app_version = c.version;
  d.window.label = c.window.label;
  d.window.title = c.window.title;
  d.window.width = c.window.width;
  d.window.height = c.window.height;
  d.window.min_width = c.window.min_width;
  d.window.min_height = c.window.min_height;
  d.window.resizable = c.window.resizable;
  d.window.center = c.window.center;
  d.window.start_path = c.window.url;
  // The callback keeps the table's address, so the table must outlive the configuration and the
  // shell built from it. Without a table app_pages stays unset.
  if (const AssetTable* assets = context.assets) {
    d.app_pages = [assets](desktop::SchemeRequest request, std::function<void(desktop::SchemeResponse)> respond) {
      respond(app_page_response(*assets, request));
    };
  }
  // The closure owns a copy of the permissions, so it stays usable once the context is gone.
  d.allow_facility = [permissions = context.permissions](std::string_view facility, std::string_view label) {
    return permissions.allows(facility, label, /*app_origin=*/true);
  };
  d.icon_png = context.default_icon_png;
  return d;
}

}  // namespace velmo
