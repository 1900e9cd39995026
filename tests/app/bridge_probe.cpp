// The desktop bridge as the page sees it, in the real shell with the real dispatcher and command
// table: a probe page at the app origin exercises window.__velmo and reports what it saw.
//   velmo_bridge_probe        (needs a display; prints one JSON line, then waits to be closed)
// Two extra commands exist only here: probe_emit {count} emits that many "probe-event" events
// before answering; probe_report prints its argument with the window's theme setting.
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "probe_window.h"
#include "core/data_root.h"

namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>probe</title>
<script src="/probe.js"></script></head><body></body></html>)";

constexpr const char* kScript = R"JS(
(async function () {
  const r = {};
  const v = window.__velmo;
  r.has = typeof v;
  if (!v) return;
  const fail = async (p) => { try { await p; return 'resolved'; } catch (e) { return [typeof e, e]; } };
  r.version = await v.appVersion();
  r.flavor = typeof (await v.invoke('build_flavor', {}));
  r.bodyError = await fail(v.invoke('emoji_set', { slot: 'nowhere', builtin: 'emo-check' }));
  r.argError = await fail(v.invoke('emoji_set', {}));
  r.notFound = await fail(v.invoke('no_such_command', {}));
  r.bytesError = await fail(v.invoke('open_external', new Uint8Array([1, 2, 3])));
  r.bytesOk = typeof (await v.invoke('build_flavor', new Uint8Array([1])));
  const got = [], twice = [];
  const off = v.listen('probe-event', (p) => got.push(p.n));
  const off2 = v.listen('probe-event', (p) => twice.push(p.n));
  await v.invoke('probe_emit', { count: 5 });
  off();
  await v.invoke('probe_emit', { count: 2 });
  off2();
  r.events = got;
  r.eventsAfterUnsubscribe = twice;
  await v.setTitle('探针 Velmo');
  await v.setTheme('light');
  // This build has no update key: the updater offers nothing.
  r.updater = await v.updaterCheck({ timeoutMs: 2000 });
  window.__velmo = null;
  r.readOnly = window.__velmo === v && Object.isFrozen(v);
  r.keys = Object.keys(v).sort();
  r.noTokenInSight = !Object.values(v).some((f) => /[0-9a-f]{64}/.test(String(f)));
  const frame = document.createElement('iframe');
  frame.srcdoc = '<p>frame</p>';
  const loaded = new Promise((res) => { frame.onload = res; });
  document.body.appendChild(frame);
  await loaded;
  r.frameBridge = typeof frame.contentWindow.__velmo;
  await v.invoke('probe_report', r);
})();
)JS";

}  // namespace

int main() {
  velmo::choose_data_root();
  static velmo::TaskPool pool;
  static velmo::App app(pool);

  auto pages = [](velmo::desktop::SchemeRequest r, std::function<void(velmo::desktop::SchemeResponse)> respond) {
    velmo::desktop::SchemeResponse resp;
    resp.mime = r.path == "/probe.js" ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8";
    resp.body = r.path == "/probe.js" ? kScript : kPage;
    respond(std::move(resp));
  };
  return velmo::test::run_probe_window(app, pages, nullptr, [](velmo::desktop::CommandCall& call) {
    if (call.command == "probe_emit") {
      const auto args = velmo::Json::parse(call.payload, nullptr, false);
      const int count = args.is_object() ? args.value("count", 0) : 0;
      for (int i = 0; i < count; ++i) app.events.emit("probe-event", velmo::Json{{"n", i}});
      call.responder.ok("null");
      return true;
    }
    if (call.command == "probe_report") {
      gboolean dark = TRUE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      std::printf("%s\nprefer_dark=%d\n", call.payload.c_str(), dark ? 1 : 0);
      std::fflush(stdout);
      call.responder.ok("null");
      return true;
    }
    return false;
  });
}
