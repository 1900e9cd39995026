// The preview host as the window's page meets it, in the real shell with the real handler: a probe
// page at the app origin loads workspace files through velmo://velmopreview.localhost/ and reports.
//   velmo_preview_probe        (needs a display; prints one JSON line, then waits to be closed)
// The workspace gets dot.png (2x3 pixels), page.html (reports its origin to the parent), doc.pdf
// (one page) and, outside the roots, secret.png.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/preview_serving.h"
#include "probe_window.h"
#include "core/base64.h"
#include "core/data_root.h"

namespace {

namespace fs = std::filesystem;

// A bare page whose content all comes from the script: `/probe.js` is asked for at the page's own
// origin, and the `pages` handler in `main` answers every other path with this page.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>预览探针</title>
<script src="/probe.js"></script></head><body></body></html>)";

// A 2x3 RGB PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEElEQVR4nGP4z8AARAwoFABE0AX7pM/egAAAAABJRU5ErkJggg==";

// The message goes to '*' because the frame is sandboxed without `allow-same-origin` and need not
// know its parent's origin. In such a frame `self.origin` reads "null", and `bridge` is
// "undefined" when no `__velmo` object was put into it.
constexpr const char* kFramePage = R"(<!doctype html><meta charset="utf-8"><script>
parent.postMessage({ origin: self.origin, bridge: typeof window.__velmo }, '*');
</script><p>框里的页</p>)";

// Each path segment is encoded on its own, so the slashes of the root survive. `..%2F` keeps the
// slash encoded because the URL parser would resolve a plain `../` before the request left the
// page. The checks run one after another, and timeouts bound the two frames, so a silent frame
// still lets the report go out.
constexpr const char* kScript = R"JS(
(async function () {
  const base = 'velmo://velmopreview.localhost/' + window.__probeRoot.split('/').map(encodeURIComponent).join('/');
  const r = {};
  await window.__velmo.setTitle('预览探针');
  await window.__velmo.invoke('probe_step', { at: 'start', base });
  const image = (src) => new Promise((res) => {
    const img = new Image();
    img.onload = () => res({ loaded: true, w: img.naturalWidth, h: img.naturalHeight });
    img.onerror = () => res({ loaded: false });
    img.src = src;
    document.body.appendChild(img);
  });
  r.png = await image(base + '/dot.png');
  r.outside = await image(base + '/..%2Fsecret.png');
  r.missing = await image(base + '/nothing.png');
  r.frame = await new Promise((res) => {
    window.addEventListener('message', (e) => res({ origin: e.data.origin, bridge: e.data.bridge, from: e.origin }));
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts');
    f.src = base + '/page.html';
    document.body.appendChild(f);
    setTimeout(() => res({ timeout: true }), 15000);
  });
  const pdf = document.createElement('iframe');
  pdf.style = 'width:600px;height:400px';
  pdf.src = base + '/doc.pdf';
  document.body.appendChild(pdf);
  await new Promise((res) => { pdf.onload = res; setTimeout(res, 5000); });
  await new Promise((res) => setTimeout(res, 1500));  // the viewer draws after its load event
  await window.__velmo.invoke('probe_report', r);
})();
)JS";

// A one-page PDF with a filled square, offsets computed as written.
std::string tiny_pdf() {
  std::string out = "%PDF-1.4\n";
  std::string offsets;
  // The length 27 counts the drawing operators from the first 0 to `f`, without the line break
  // before `endstream`; changing the operators means recounting it.
  const char* objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
      "<< /Length 27 >>\nstream\n0 0 1 rg 50 50 100 100 re f\nendstream",
  };
  // The size of `out` before an object is appended is that object's offset: the header takes 9
  // bytes, so the first entry is 0000000009.
  for (int i = 0; i < 4; ++i) {
    char line[32];
    // A cross-reference entry has to be exactly 20 bytes, which is why a space stands before the
    // line break: 10 + 1 + 5 + 1 + 1 + 2.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", out.size());
    offsets += line;
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // Five entries for four objects: entry 0 is the head of the free list.
  out += "xref\n0 5\n0000000000 65535 f \n" + offsets + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

int main() {
  velmo::choose_data_root();
  static velmo::TaskPool pool;
  static velmo::App app(pool);
  const fs::path ws = velmo::workspace_dir();
  put(ws / "dot.png", *velmo::base64_decode(kPng));
  put(ws / "page.html", kFramePage);
  put(ws / "doc.pdf", tiny_pdf());
  // The same picture as dot.png, so a failed load comes from where the file lies and not from its
  // bytes.
  put(velmo::data_root_or_dot() / "secret.png", *velmo::base64_decode(kPng));
  // `canonical` throws for a path that does not exist, so it comes after the files are written.
  // Being static, the string can be read by the `pages` lambda without a capture.
  static const std::string root = fs::canonical(ws).string();

  auto pages = [](velmo::desktop::SchemeRequest r, std::function<void(velmo::desktop::SchemeResponse)> respond) {
    velmo::desktop::SchemeResponse resp;
    if (r.path == "/probe.js") {
      resp.mime = "text/javascript; charset=utf-8";
      // Dumping the path as JSON gives a quoted and escaped script string. It has to precede the
      // script, which reads it at once.
      resp.body = "window.__probeRoot = " + velmo::Json(root).dump() + ";\n" + kScript;
    } else {
      resp.mime = "text/html; charset=utf-8";
      resp.body = kPage;
    }
    respond(std::move(resp));
  };
  return velmo::test::run_probe_window(app, pages, velmo::preview_scheme_handler(app),
                                       [](velmo::desktop::CommandCall& call) {
    if (call.command != "probe_step" && call.command != "probe_report") return false;
    // The start step goes to stderr so that stdout carries just the report line. The flush matters
    // because the window keeps running afterwards.
    std::fprintf(call.command == "probe_step" ? stderr : stdout, "%s\n", call.payload.c_str());
    std::fflush(nullptr);
    // The page awaits each invoke; without an answer to `probe_step` its script would stop before
    // the first image.
    call.responder.ok("null");
    return true;
  });
}
