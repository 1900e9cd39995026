/*
 * Answers preview requests on the task pool and converts each preview response into the shell's
 * form, with any unread remainder of the body handed over as a callback that yields further
 * pieces.
 */
#include "app/preview_serving.h"

#include "app/app.h"
#include "preview/scheme.h"

namespace velmo {

namespace {

desktop::SchemeResponse to_scheme_response(PreviewResponse p) {
  desktop::SchemeResponse r;
  r.status = p.status;
  for (auto& [name, value] : p.headers) {
    if (name == "Content-Type") r.mime = value;
    else r.headers.emplace_back(std::move(name), std::move(value));
  }
  r.body = std::move(p.body);
  if (p.rest) {
    // The closure takes its own handle to rest, because p ends with this function while the pieces
    // are pulled later.
    r.more_bytes = p.rest->remaining();
    r.more = [rest = p.rest] { return rest->next(); };
  }
  return r;
}

}  // namespace

desktop::SchemeHandler preview_scheme_handler(App& app) {
  return [&app](desktop::SchemeRequest request, std::function<void(desktop::SchemeResponse)> respond) {
    app.tasks.post([request = std::move(request), respond = std::move(respond)] {
      // The pool merely logs an exception, so without the catch a failed conversion would leave
      // the request unanswered.
      try {
        respond(to_scheme_response(serve_preview_request(request.method, request.uri, request.headers)));
      } catch (...) {
        respond(to_scheme_response(text_response(500, "预览响应拼装失败。")));
      }
    });
  };
}

}  // namespace velmo
