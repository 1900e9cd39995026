// The desktop shell on GTK 3 + WebKitGTK 4.1. Everything here runs on the main thread except the
// public emit/post/exit entry points and answers, which only push onto the main queue.
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/desktop/main_queue.h"
#include "platform/desktop/script_json.h"
#include "platform/desktop/shell.h"

namespace velmo::desktop {

namespace {

// The same name has to be used by the bridge script, the handler registration and the detail of
// the signal connected in build(), or the page's messages find no receiver.
constexpr const char* kHandlerName = "velmo";
constexpr const char* kRefusedText = "command refused: the call did not come from the application page";
constexpr const char* kDroppedText = "command {} ended without an answer";
constexpr const char* kFacilityRefusedText = "{} not allowed";

std::string random_token() {
  unsigned char raw[32];
  // sodium_init() returns 1 when the library is already initialised, so only a negative result
  // counts as failure. Without random bytes there can be no token, so the process stops here.
  if (sodium_init() < 0) {
    std::fputs("[webview] libsodium failed to initialise\n", stderr);
    std::abort();
  }
  randombytes_buf(raw, sizeof raw);
  // Each byte becomes two hex digits and sodium_bin2hex also writes a closing NUL: 32 bytes need
  // 65 characters. The pop_back() below drops the NUL, leaving a token of 64.
  std::string hex(sizeof raw * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw, sizeof raw);
  hex.pop_back();
  return hex;
}

// substr() clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of throwing. An empty prefix matches everything.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The page's only way to the back end, `window.__velmo` (the contract is the page bridge's, see
// ui/src/bridge/transport.ts), and the event entry `window.__velmoEvent` that emit() calls. Installed
// at document start in the top frame of app pages only, before any page script runs; both are
// read-only and the per-launch token stays inside the closure. Rejections carry the back end's text
// as a plain string.
std::string bridge_script(const std::string& token) {
  // The text goes through fmt, so every brace meant for JavaScript is doubled and the single ones
  // are arguments. postMessage and JSON.parse are captured before page scripts can replace them.
  // Answers arrive as JSON text and go through parse, so the C++ side must always reply with valid
  // JSON. Bytes are turned into characters 0x8000 (32768) at a time, because apply() takes a
  // limited number of arguments: 100000 bytes make four pieces.
  return fmt::format(R"JS((function(){{
if (location.protocol !== '{scheme}:' || location.host !== '{host}' || window.top !== window) return;
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{handler};
if (!h) return;
var t = '{token}';
var post = h.postMessage.bind(h);
var parse = JSON.parse;
var subs = new Map();
function fail(e) {{
  throw (e !== null && typeof e === 'object' && typeof e.message === 'string') ? e.message : String(e);
}}
function bytes(a) {{ return a instanceof ArrayBuffer || ArrayBuffer.isView(a); }}
function facility(name, arg) {{
  return post({{token: t, facility: name, args: arg === undefined ? null : arg}}).then(parse, fail);
}}
var api = Object.freeze({{
  invoke: function (cmd, args) {{
    var a = args === undefined ? null : args;
    if (bytes(a)) {{
      // Raw bytes travel as base64: message serialisation of typed arrays is not dependable.
      var u = ArrayBuffer.isView(a) ? new Uint8Array(a.buffer, a.byteOffset, a.byteLength) : new Uint8Array(a);
      var parts = [];
      for (var i = 0; i < u.length; i += 0x8000) parts.push(String.fromCharCode.apply(null, u.subarray(i, i + 0x8000)));
      return post({{token: t, cmd: String(cmd), bytes: btoa(parts.join(''))}}).then(parse, fail);
    }}
    return post({{token: t, cmd: String(cmd), args: a}}).then(parse, fail);
  }},
  listen: function (name, cb) {{
    var key = String(name);
    var set = subs.get(key);
    if (!set) {{ set = new Set(); subs.set(key, set); }}
    var entry = function (p) {{ cb(p); }};
    set.add(entry);
    return function () {{ set.delete(entry); }};
  }},
  appVersion: function () {{ return facility('{f_version}'); }},
  setTitle: function (title) {{ return facility('{f_title}', String(title)).then(function () {{}}); }},
  setTheme: function (theme) {{
    return facility('{f_theme}', theme === 'light' ? 'light' : 'dark').then(function () {{}});
  }},
  updaterCheck: function (a) {{
    var ms = a !== null && typeof a === 'object' ? Number(a.timeoutMs) : NaN;
    return facility('{f_updater}', JSON.stringify({{timeoutMs: isFinite(ms) ? ms : null}}));
  }}
}});
Object.defineProperty(window, '__velmo', {{value: api, writable: false, configurable: false, enumerable: false}});
Object.defineProperty(window, '__velmoEvent', {{
  value: function (name, payload) {{
    var set = subs.get(name);
    if (!set) return;
    Array.from(set).forEach(function (f) {{
      try {{ f(payload); }} catch (e) {{ setTimeout(function () {{ throw e; }}); }}
    }});
  }},
  writable: false, configurable: false, enumerable: false
}});
}})();)JS",
                     fmt::arg("scheme", kScheme), fmt::arg("host", kAppHost), fmt::arg("handler", kHandlerName),
                     fmt::arg("token", token), fmt::arg("f_version", kFacilityVersion),
                     fmt::arg("f_title", kFacilityTitle), fmt::arg("f_theme", kFacilityTheme),
                     fmt::arg("f_updater", kFacilityUpdaterCheck));
}

// True for the thread that holds the default context, which is the main thread while gtk_main()
// runs. Before the loop starts it can be false on the main thread too; callers then take the
// queue, which works from there as well.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// A reply value is always made in the JavaScript context the message came in, the web view's own.
// A value of any other context (another virtual machine) hands the web view strings that machine's
// collector frees behind its back: the heap breaks some minutes later, far from the cause.
void reply_with(WebKitScriptMessageReply* reply, JSCContext* ctx, const AnswerResult& result) {
  // The length is passed along with the data, so the text does not depend on a closing NUL. The
  // web view takes its own hold on the value, and both local references are dropped here.
  if (result) {
    GBytes* bytes = g_bytes_new(result->data(), result->size());
    JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    g_bytes_unref(bytes);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
  }
}

// Keeps the reply and its context until an answer comes, from any thread; the reply itself is sent
// on the main loop, through the same FIFO as events, so answers and events keep their order.
std::function<void(AnswerResult)> reply_later(const std::shared_ptr<MainQueue>& queue, WebKitScriptMessageReply* reply,
                                              JSCContext* ctx) {
  // The signal's caller only lends the reply and the context, so both are referenced here and
  // released after the reply is sent. Copies of the returned function share that one pair of
  // references, so it must be called exactly once: a second call would release them again.
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  return [queue, reply, ctx](AnswerResult result) {
    queue->push([reply, ctx, result = std::move(result)] {
      reply_with(reply, ctx, result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };
}

// Owns the configuration, the hooks and the queue, and connects GTK and WebKit signals to them.
// The signal handlers are static functions that get the object back through their user data
// pointer, so the object must stay at one address from build() on.
class GtkDesktopApp final : public DesktopApp {
 public:
  GtkDesktopApp(DesktopConfig config, DesktopHooks hooks)
      : config_(std::move(config)), hooks_(std::move(hooks)), token_(random_token()) {}

  std::expected<void, std::string> build();

  // Shell
  void emit(std::string_view event, std::string payload_json) override {
    // The script is made on the calling thread and only the finished text is queued, so the
    // caller's views need not outlive this call.
    auto script = event_script(event, payload_json);
    queue_->push([this, script = std::move(script)] {
      // Checked when the queued work runs, not when emit() is called: by then the window may have
      // been destroyed or the page may have changed. The event is then dropped without notice.
      if (!view_ || !on_app_page()) return;
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  void post(std::function<void()> fn) override { queue_->push(std::move(fn)); }
  // on_destroy clears window_, so this turns false for the configured label once the window is
  // gone, and set_title() and present() then do nothing.
  bool has_window(std::string_view label) const override { return window_ && label == config_.window.label; }
  bool set_title(std::string_view label, const std::string& title) override {
    if (!has_window(label)) return false;
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return true;
  }
  void present(std::string_view label) override {
    if (!has_window(label)) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void exit(int code) override {
    // Queued so that any thread may call it. It also lets the set-up hook ask for an exit:
    // gtk_main_quit() needs a running loop, and the queued call waits until run() has entered it.
    queue_->push([this, code] {
      exit_code_ = code;
      gtk_main_quit();
    });
  }
  int run() override {
    // The page has been loading since build(); its requests and calls are served by the loop, so
    // the application's set-up, run here before the loop, still comes before any of them.
    if (hooks_.setup) hooks_.setup(*this);
    gtk_main();
    // Stays 0 when the loop ended because the window was destroyed and no exit() call set another
    // code.
    return exit_code_;
  }

 private:

  bool on_app_page() const {
    const char* uri = webkit_web_view_get_uri(view_);
    // The slash after the origin is part of the test; without it a host whose name merely begins
    // with the application's host would match too.
    return uri && starts_with(uri, app_origin() + "/");
  }

  void wake() {
    // Always a later turn of the loop, even when pushed from the main thread itself, so nothing
    // queued runs inside the caller.
    auto* keep = new std::shared_ptr<MainQueue>(queue_);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
          // One source serves one wake, so it removes itself after draining.
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  }

  // ---- commands ----
  static gboolean on_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                             gpointer self) {
    static_cast<GtkDesktopApp*>(self)->handle_message(msg, reply);
    // TRUE tells WebKit that the message is handled here, even when the reply is only sent later
    // through the reference taken in reply_later().
    return TRUE;
  }

  void handle_message(JSCValue* msg, WebKitScriptMessageReply* reply) {
    // Reads one property of the message, and only if it really is a string: a missing property,
    // null or a number gives nullopt. The getter returns a new reference and the string is a copy,
    // so both are released here.
    auto prop_string = [&](const char* name) -> std::optional<std::string> {
      if (!jsc_value_is_object(msg)) return std::nullopt;
      JSCValue* v = jsc_value_object_get_property(msg, name);
      std::optional<std::string> out;
      if (v && jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = s ? std::string(s) : std::string();
        g_free(s);
      }
      if (v) g_object_unref(v);
      return out;
    };
    auto token = prop_string("token");
    auto cmd = prop_string("cmd");
    auto facility = prop_string("facility");
    // sodium_memcmp() reads the same number of bytes from both sides, so the lengths are compared
    // first. Its running time does not depend on where the two differ.
    const bool token_ok = token && token->size() == token_.size() &&
                          sodium_memcmp(token->data(), token_.data(), token_.size()) == 0;
    // The page and token tests come before anything in the message is acted on. A message must
    // also name a command or a facility; if it names both, the command wins.
    if (!on_app_page() || !token_ok || (!cmd && !facility)) {
      webkit_script_message_reply_return_error_message(reply, kRefusedText);
      return;
    }
    if (!cmd) {
      handle_facility(*facility, prop_string("args"), reply, jsc_value_get_context(msg));
      return;
    }

    CommandCall call;
    call.command = *cmd;
    JSCValue* args = jsc_value_object_get_property(msg, "args");
    if (auto b64 = prop_string("bytes")) {
      // Four base64 characters hold three bytes, and the extra 3 covers a length that is not a
      // multiple of four: 10 characters give 10 / 4 * 3 + 3 = 9 bytes of room for at most 7. The
      // true length comes back in len and the string is cut to it.
      std::string raw(b64->size() / 4 * 3 + 3, '\0');
      size_t len = 0;
      if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64->data(), b64->size(),
                            nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        if (args) g_object_unref(args);
        webkit_script_message_reply_return_error_message(reply, kRefusedText);
        return;
      }
      raw.resize(len);
      call.bytes = true;
      call.payload = std::move(raw);
    } else {
      // Arguments that have no JSON form, such as undefined, give a null pointer here, and the
      // command then receives the JSON text null.
      char* json = args ? jsc_value_to_json(args, 0) : nullptr;
      call.payload = json ? json : "null";
      g_free(json);
    }
    if (args) g_object_unref(args);

    // The responder takes its own references to the reply and the context, so the command may
    // answer after this handler has returned.
    call.responder = Responder(reply_later(queue_, reply, jsc_value_get_context(msg)), fmt::format(kDroppedText, *cmd));

    hand_to_hook(hooks_.command, std::move(call));
  }

  // The desktop's own facilities (version, title, theme), answered here on the main thread.
  void handle_facility(const std::string& name, const std::optional<std::string>& arg,
                       WebKitScriptMessageReply* reply, JSCContext* ctx) {
    // The bridge runs JSON.parse on every successful reply, so even a facility without a result
    // answers with the text null.
    auto answer = [&](const std::string& json_text) { reply_with(reply, ctx, json_text); };
    const std::string& label = config_.window.label;
    // With no allow_facility callback set, every facility is refused.
    if (!config_.allow_facility || !config_.allow_facility(name, label)) {
      webkit_script_message_reply_return_error_message(reply, fmt::format(kFacilityRefusedText, name).c_str());
      return;
    }
    if (name == kFacilityVersion) {
      answer(json_string_literal(config_.app_version));
    } else if (name == kFacilityTitle && arg) {
      (void)set_title(label, *arg);
      answer("null");
    } else if (name == kFacilityTheme && arg) {
      apply_theme(*arg == "light" ? "light" : "dark");
      answer("null");
    } else if (name == kFacilityUpdaterCheck && arg && config_.updater_check) {
      // Answered later, from the updater's task, through the same FIFO as command answers.
      config_.updater_check(*arg, reply_later(queue_, reply, ctx));
    } else {
      // Reached by an unknown name, but also by a title, theme or updater call without a string
      // argument, and by an updater call when no updater_check is configured.
      webkit_script_message_reply_return_error_message(reply, fmt::format(kFacilityRefusedText, name).c_str());
    }
  }

  // The window's own decorations follow the page's theme.
  static void apply_theme(std::string_view theme) {
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE, nullptr);
  }

  // ---- the custom scheme ----
  static void on_scheme(WebKitURISchemeRequest* req, gpointer self) {
    static_cast<GtkDesktopApp*>(self)->handle_scheme(req);
  }

  // A streamed body: the web view reads one end of a socket pair while a thread of its own writes
  // the pieces into the other, so only a piece at a time is held and a slow disk never stalls the
  // main loop. When the reader goes away the writes fail and the thread ends.
  static GInputStream* body_stream(const SchemeResponse& r) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    // The thread gets copies of the first piece and of the producer, because the response may be
    // gone before the body has been read. It owns fds[1], and closing that end is how the reader
    // learns that the body is over.
    std::thread([fd = fds[1], first = r.body, more = r.more] {
      auto put = [fd](const std::string& piece) {
        size_t sent = 0;
        while (sent < piece.size()) {
          // send() may take only part of a piece, so the loop goes on from the offset reached: if
          // 60000 of 100000 bytes went out, the next call offers the remaining 40000. MSG_NOSIGNAL
          // turns a vanished reader into an error return; otherwise SIGPIPE would end the whole
          // process.
          const ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
          // An interrupted call has sent nothing, so it is simply repeated.
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          sent += static_cast<size_t>(n);
        }
        return true;
      };
      if (put(first)) {
        while (true) {
          auto piece = more();
          // An empty piece ends the body just like a missing one, so a producer must not return an
          // empty string while it still has data to come.
          if (!piece || piece->empty() || !put(*piece)) break;
        }
      }
      ::close(fd);
    }).detach();
    // TRUE makes the stream the owner of fds[0]. When the web view lets go of the stream that end
    // closes, and the writer's next send() fails.
    return g_unix_input_stream_new(fds[0], TRUE);
  }

  static void finish(WebKitURISchemeRequest* req, const SchemeResponse& r) {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = r.more ? body_stream(r) : nullptr;
    // The announced length must cover the streamed part as well: a first piece of 65536 bytes with
    // more_bytes of 100000 announces 165536.
    const gint64 length = static_cast<gint64>(r.body.size() + (stream ? r.more_bytes : 0));
    if (!stream) stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    // The content type goes in bare ("text/css"); its parameters (the charset) travel in the header.
    const std::string bare = r.mime.substr(0, r.mime.find(';'));
    webkit_uri_scheme_response_set_content_type(resp, bare.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", r.mime.c_str());
    // These come after Content-Type and replace headers of the same name, so a Content-Type among
    // them overrides the one made from mime, and of two entries with one name the later stays.
    for (const auto& [k, v] : r.headers) soup_message_headers_replace(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void handle_scheme(WebKitURISchemeRequest* req) {
    SchemeRequest r;
    r.uri = webkit_uri_scheme_request_get_uri(req);
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    r.method = method ? method : "GET";
    // The ENCODED flag leaves percent escapes in the path and query as they were sent, so handlers
    // see /a%20b and not a decoded space.
    GUri* uri = g_uri_parse(r.uri.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (uri) {
      r.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
      r.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "/";
      r.query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
      g_uri_unref(uri);
    }
    if (SoupMessageHeaders* sent = webkit_uri_scheme_request_get_http_headers(req)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, sent);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.emplace_back(name, value);
    }
    const SchemeHandler* handler = nullptr;
    // A handler is chosen by host, and only if it is configured; any other request gets the 404
    // below.
    if (r.host == kAppHost && config_.app_pages) handler = &config_.app_pages;
    if (r.host == kPreviewHost && config_.preview) handler = &config_.preview;
    if (!handler) {
      SchemeResponse nf;
      nf.status = 404;
      nf.mime = "text/plain; charset=utf-8";
      nf.body = "not found";
      finish(req, nf);
      return;
    }
    // An answer given on the main thread finishes at once; one from another thread goes through
    // the main queue. Only the first answer counts.
    g_object_ref(req);
    auto queue = queue_;
    // The flag is shared by all copies of the callback. exchange() lets exactly one caller through
    // even if two threads answer together, so the request is finished and released once.
    auto once = std::make_shared<std::atomic<bool>>(false);
    (*handler)(std::move(r), [queue, req, once](SchemeResponse resp) {
      if (once->exchange(true)) return;
      if (on_main_thread()) {
        finish(req, resp);
        g_object_unref(req);
        return;
      }
      queue->push([req, resp = std::move(resp)] {
        finish(req, resp);
        g_object_unref(req);
      });
    });
  }

  // ---- navigation ----
  static bool allowed_uri(std::string_view uri) {
    // The application and preview hosts need the slash after the host, except for the bare
    // application origin. about:srcdoc is the address of a frame whose content is given inline.
    return starts_with(uri, app_origin() + "/") || uri == app_origin() ||
           starts_with(uri, fmt::format("{}://{}/", kScheme, kPreviewHost)) || uri == "about:blank" ||
           uri == "about:srcdoc";
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Requests for a new window are dropped here whatever their address is, and on_create returns
    // no view either, so the page stays in this one window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      // Navigations inside frames are judged here too, not just those of the top page. A request
      // without an address is refused.
      if (!uri || !allowed_uri(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;  // the default decision
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Microphone for voice input, for the application's own page; every other request is refused.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    PermissionAsk ask;
    // A request of another kind leaves ask with its default values, and grant_permission() decides
    // on those.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      ask.kind = PermissionAsk::Kind::user_media;
      ask.audio = webkit_user_media_permission_is_for_audio_device(media);
      ask.video = webkit_user_media_permission_is_for_video_device(media);
      ask.display = webkit_user_media_permission_is_for_display_device(media);
    }
    const char* uri = webkit_web_view_get_uri(view);
    // The address is that of the view's top page, not of a frame inside it. While no page is
    // loaded the address is passed as an empty string.
    if (grant_permission(ask, uri ? uri : ""))
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    std::fprintf(stderr, "[webview] 页面进程意外结束（%d），重新载入\n", static_cast<int>(reason));
    // The bridge script stays registered with the content manager, so the reloaded page gets it
    // again with the same token. Listeners of the old page are lost with its process.
    webkit_web_view_reload(view);
    return FALSE;
  }

  // The window icon from PNG bytes; a picture that does not decode leaves the toolkit's default.
  void set_icon(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    // Closing the loader tells it that the data is complete, and only then is a truncated picture
    // noticed; that is why the result of the close counts too.
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  // ---- window events ----
  void window_event(WindowEvent e) {
    if (hooks_.window_event) hooks_.window_event(*this, config_.window.label, e);
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkDesktopApp*>(self)->window_event(WindowEvent::close_requested);
    return FALSE;  // the close always proceeds
  }
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* app = static_cast<GtkDesktopApp*>(self);
    // The hook runs while window_ is still set, so has_window() holds during the destroyed event.
    // Clearing both pointers afterwards turns work still in the queue into no-ops, and ending the
    // loop lets run() return.
    app->window_event(WindowEvent::destroyed);
    app->window_ = nullptr;
    app->view_ = nullptr;
    gtk_main_quit();
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkDesktopApp*>(self)->window_event(WindowEvent::focused);
    // FALSE lets GTK's own focus handling run after the hook.
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkDesktopApp*>(self)->window_event(WindowEvent::unfocused);
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
    auto* app = static_cast<GtkDesktopApp*>(self);
    // GTK sends one event for both size and position, and a change of size takes precedence. Going
    // from 800x600 at 10,10 to 900x600 at 20,10 reports resized once and no move; the new position
    // is still stored below, so the next event does not report it late. The starting values of -1
    // make the first event count as a resize.
    if (e->width != app->w_ || e->height != app->h_) {
      app->w_ = e->width;
      app->h_ = e->height;
      app->window_event(WindowEvent::resized);
    } else if (e->x != app->x_ || e->y != app->y_) {
      app->window_event(WindowEvent::moved);
    }
    app->x_ = e->x;
    app->y_ = e->y;
    return FALSE;
  }

  DesktopConfig config_;
  DesktopHooks hooks_;
  // Made once in the constructor and compared with the token in every message. The script built
  // from it carries the same value for the life of the object.
  std::string token_;
  // Shared, because idle sources and pending answers hold it too and may outlast a single call
  // into this class.
  std::shared_ptr<MainQueue> queue_;
  // Neither pointer holds a reference of its own: GTK owns the window and the window owns the
  // view. Both turn null in on_destroy, so queued work has to test them before use.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int exit_code_ = 0;
  int x_ = -1, y_ = -1, w_ = -1, h_ = -1;
};

std::expected<void, std::string> GtkDesktopApp::build() {
  queue_ = std::make_shared<MainQueue>([this] { wake(); });
  // gtk_init_check() returns FALSE when no display can be opened, where gtk_init() would end the
  // process, so the caller can still report the failure.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("Failed to initialize GTK: cannot open display: {}", display ? display : ""));
  }
  g_set_prgname(config_.app_id.c_str());

  WebKitWebsiteDataManager* data = nullptr;
  if (config_.webview_data_dir) {
    const std::string base = (*config_.webview_data_dir / "data").string();
    const std::string cache = (*config_.webview_data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    // Without a configured directory, WebKit keeps its data and cache in its default places.
    data = webkit_website_data_manager_new(nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The scheme must be known to the context before the first load, since the start page itself is
  // served through it.
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Web features limited to secure contexts, microphone capture among them, need the scheme to
  // count as secure. The CORS registration lets pages make cross-origin requests to it under the
  // usual CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allow = app_origin() + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr))
    return std::unexpected(std::string("cannot register the page's command handler"));
  // No view exists yet, so no message can arrive between the registration above and this
  // connection.
  g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", kHandlerName).c_str(),
                   G_CALLBACK(on_message), this);

  // Both managers can only be given to a view while it is being constructed, which is why this
  // uses g_object_new(). The view keeps its own references, so the local ones are dropped right
  // after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (std::getenv("VELMO_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  // Without this setting the page has no getUserMedia, and no microphone request would ever reach
  // on_permission_request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);

  // Starting the load here, before the window is even shown, starts the page's web process
  // while the rest of the window is made.
  const std::string uri = fmt::format("{}/{}", app_origin(), config_.window.start_path);
  webkit_web_view_load_uri(view_, uri.c_str());

  const WindowConfig& wc = config_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
  // For a top-level window the size request acts as the smallest size the user can shrink it to.
  gtk_widget_set_size_request(window_, wc.min_width, wc.min_height);
  gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable ? TRUE : FALSE);
  if (wc.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (config_.icon_png) set_icon(*config_.icon_png);
  apply_theme("dark");  // the page's default until it says otherwise
  // The view starts with a floating reference, which the container takes over. From here on the
  // view is destroyed along with the window.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  gtk_widget_show_all(window_);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<DesktopApp>, std::string> build_desktop_app(DesktopConfig config, DesktopHooks hooks) {
  // build() hands the raw address of the object to signal handlers and to the queue's wake
  // function, so the object is put on the heap first; moving the pointer out below does not change
  // that address.
  auto app = std::make_unique<GtkDesktopApp>(std::move(config), std::move(hooks));
  if (auto r = app->build(); !r) return std::unexpected(r.error());
  return std::unique_ptr<DesktopApp>(std::move(app));
}

void show_error_box(const std::string& title, const std::string& text) {
  // Written before GTK is tried, so the text still gets out where no display can be opened.
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Runs a loop of its own until the box is answered, so this works without gtk_main() and blocks
  // the caller meanwhile.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace velmo::desktop
