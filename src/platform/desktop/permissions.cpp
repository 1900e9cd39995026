#include "platform/desktop/shell.h"

namespace velmo::desktop {

bool grant_permission(const PermissionAsk& ask, std::string_view page_uri) {
  if (ask.kind != PermissionAsk::Kind::user_media || !ask.audio || ask.video || ask.display) return false;
  const std::string origin = app_origin();
  if (page_uri.size() < origin.size() || page_uri.substr(0, origin.size()) != origin) return false;
  // "velmo://app.localhost" itself or a path below it; never "velmo://app.localhost.evil/...".
  return page_uri.size() == origin.size() || page_uri[origin.size()] == '/';
}

}  // namespace velmo::desktop
