// Small X11 helper for the window tests:
//   velmo_xtool shot <window-id> <file.png>   screenshot of the window's area of the screen
//   velmo_xtool pixel <window-id> <x> <y>      "#rrggbb" of one pixel of the window
//   velmo_xtool close <window-id>              WM_DELETE_WINDOW, as a window manager's close button
//   velmo_xtool mapped <window-id>             prints "viewable" or "hidden"
//   velmo_xtool count <window-id> <#rrggbb>    how many pixels of the window have exactly that colour
//   velmo_xtool minsize <window-id>            the minimum size the window asks for, "WxH" (0x0: none)
//   velmo_xtool maxsize <window-id>            the maximum size the window asks for, "WxH" or "none"
//   velmo_xtool ocr <window-id> [x y w h]      the text of the window (or of that part of it) as
//                                              tesseract reads it (chi_sim+eng)
//   velmo_xtool find <window-id> <text> <x> <w> [column]  exit 0 when OCR finds the text on a control or bar
//                                              met in column x, read across x .. x+w (white space
//                                              ignored)
// Run the OCR commands with OMP_THREAD_LIMIT=1: tesseract's OpenMP threads make it many times
// slower on a busy machine.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "velmo_xtool: %s\n", what);
  return 1;
}

XImage* grab(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a)) return nullptr;
  return XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
}

void rgb(XImage* img, int x, int y, unsigned char out[3]) {
  const unsigned long p = XGetPixel(img, x, y);
  out[0] = static_cast<unsigned char>((p & img->red_mask) >> __builtin_ctzl(img->red_mask));
  out[1] = static_cast<unsigned char>((p & img->green_mask) >> __builtin_ctzl(img->green_mask));
  out[2] = static_cast<unsigned char>((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask));
}

int write_png(XImage* img, const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return fail("cannot open output");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    std::fclose(f);
    return fail("png write failed");
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img->width), static_cast<png_uint_32>(img->height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> row(static_cast<size_t>(img->width) * 3);
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) rgb(img, x, y, &row[static_cast<size_t>(x) * 3]);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return 0;
}

// Grey levels of a part of the window, dark text on light ground (a dark part is inverted),
// stretched to the full range so a dimmed (disabled) control reads like any other, and twice the
// size: small Chinese glyphs of a UI font read far better that way.
std::vector<unsigned char> grey_part(XImage* img, int x0, int y0, int cw, int ch) {
  constexpr int kScale = 2;
  const int w = cw * kScale;
  std::vector<unsigned char> grey(static_cast<size_t>(w) * static_cast<size_t>(ch * kScale));
  unsigned long long sum = 0;
  unsigned char c[3];
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      rgb(img, x0 + x, y0 + y, c);
      // The brightest channel: coloured text (green, red) stands out from a dark ground like white.
      const auto v = std::max({c[0], c[1], c[2]});
      sum += v;
      for (int dy = 0; dy < kScale; ++dy)
        for (int dx = 0; dx < kScale; ++dx)
          grey[static_cast<size_t>(y * kScale + dy) * static_cast<size_t>(w) + static_cast<size_t>(x * kScale + dx)] = v;
    }
  const auto [lo, hi] = std::minmax_element(grey.begin(), grey.end());
  const int low = *lo, span = std::max(1, *hi - *lo);
  const bool dark = sum / (static_cast<unsigned long long>(cw) * static_cast<unsigned long long>(ch)) < 128;
  for (auto& v : grey) {
    const int stretched = (v - low) * 255 / span;
    v = static_cast<unsigned char>(dark ? 255 - stretched : stretched);
  }
  return grey;
}

// The text of a part of the window; a part that takes tesseract more than 3 s reads as nothing.
std::string read_part(tesseract::TessBaseAPI& api, XImage* img, int x0, int y0, int cw, int ch) {
  x0 = std::max(0, std::min(x0, img->width - 1));
  y0 = std::max(0, std::min(y0, img->height - 1));
  cw = std::max(1, std::min(cw, img->width - x0));
  ch = std::max(1, std::min(ch, img->height - y0));
  const std::vector<unsigned char> grey = grey_part(img, x0, y0, cw, ch);
  api.SetImage(grey.data(), cw * 2, ch * 2, 1, cw * 2);
  tesseract::ETEXT_DESC monitor;
  monitor.set_deadline_msecs(3000);
  if (api.Recognize(&monitor) != 0) return "";
  char* text = api.GetUTF8Text();
  std::string out = text ? text : "";
  delete[] text;
  return out;
}

bool init_ocr(tesseract::TessBaseAPI& api) {
  if (api.Init(nullptr, "chi_sim+eng") != 0) return false;
  api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  api.SetVariable("debug_file", "/dev/null");
  return true;
}

std::string without_space(const std::string& s) {
  std::string out;
  for (char ch : s)
    if (ch != ' ' && ch != '\n' && ch != '\t' && ch != '\r') out += ch;
  return out;
}

// Looks for a text on the controls and bars of the window: runs of rows whose pixel in column x
// keeps one colour, 16 to 80 rows high (a button, an input, a bar), are read one by one across
// columns x .. x+w, in overlapping pieces 90 to 160 px wide. Prints where the text was found.
int find_text(XImage* img, const std::string& want, int x, int w, int column) {
  constexpr int kPieces[] = {120, 90, 160};
  constexpr int kPieceStep = 20;
  tesseract::TessBaseAPI api;
  if (!init_ocr(api)) return fail("tesseract cannot load chi_sim+eng");
  x = std::max(0, std::min(x, img->width - 1));
  column = std::max(0, std::min(column, img->width - 1));
  const auto colour = [&](int y) { return XGetPixel(img, column, y); };
  // The column's most common colour is the ground the controls stand on: its runs are skipped.
  std::map<unsigned long, int> counts;
  for (int y = 0; y < img->height; ++y) ++counts[colour(y)];
  const unsigned long ground =
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  int found = 1;
  for (int y = 0; y < img->height && found != 0;) {
    int end = y + 1;
    while (end < img->height && colour(end) == colour(y)) ++end;
    const int h = end - y;
    if (h >= 16 && h <= 80 && colour(y) != ground) {
      // Read in overlapping pieces of a few widths: a symbol beside a word ("● 网关可达") can spoil
      // the reading of a whole line, and where a piece starts changes what tesseract makes of it.
      for (const int piece : kPieces) {
        for (int px = x + 3; px < x + w - 6 && found != 0; px += kPieceStep) {
          const int pw = std::min(piece, x + w - 3 - px);
          const std::string text = without_space(read_part(api, img, px, y, pw, h));
          if (text.find(want) != std::string::npos) {
            std::printf("%d %d %s\n", px, y, text.c_str());
            found = 0;
          }
          if (px + pw >= x + w - 3) break;
        }
        if (found == 0) break;
      }
    }
    y = end;
  }
  api.End();
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: velmo_xtool shot|pixel|close|mapped|count|minsize|maxsize|ocr|find <window-id> ...");
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("cannot open display");
  const Window w = static_cast<Window>(std::strtoul(argv[2], nullptr, 0));
  const std::string cmd = argv[1];
  int rc = 0;
  if (cmd == "shot" && argc == 4) {
    XImage* img = grab(d, w);
    if (!img) return fail("cannot grab window");
    rc = write_png(img, argv[3]);
    XDestroyImage(img);
  } else if (cmd == "pixel" && argc == 5) {
    XImage* img = grab(d, w);
    if (!img) return fail("cannot grab window");
    unsigned char c[3];
    rgb(img, std::atoi(argv[3]), std::atoi(argv[4]), c);
    std::printf("#%02x%02x%02x\n", c[0], c[1], c[2]);
    XDestroyImage(img);
  } else if (cmd == "close") {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
  } else if (cmd == "count" && argc == 4) {
    unsigned want = 0;
    if (std::sscanf(argv[3], "#%6x", &want) != 1) return fail("colour must be #rrggbb");
    XImage* img = grab(d, w);
    if (!img) return fail("cannot grab window");
    long n = 0;
    unsigned char c[3];
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x) {
        rgb(img, x, y, c);
        if ((static_cast<unsigned>(c[0]) << 16 | static_cast<unsigned>(c[1]) << 8 | c[2]) == want) ++n;
      }
    std::printf("%ld\n", n);
    XDestroyImage(img);
  } else if (cmd == "minsize") {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize))
      std::printf("%dx%d\n", hints.min_width, hints.min_height);
    else
      std::puts("0x0");
  } else if (cmd == "maxsize") {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMaxSize))
      std::printf("%dx%d\n", hints.max_width, hints.max_height);
    else
      std::puts("none");
  } else if (cmd == "ocr" && (argc == 3 || argc == 7)) {
    XImage* img = grab(d, w);
    if (!img) return fail("cannot grab window");
    tesseract::TessBaseAPI api;
    if (!init_ocr(api)) {
      rc = fail("tesseract cannot load chi_sim+eng");
    } else {
      const bool part = argc == 7;
      std::fputs(read_part(api, img, part ? std::atoi(argv[3]) : 0, part ? std::atoi(argv[4]) : 0,
                           part ? std::atoi(argv[5]) : img->width, part ? std::atoi(argv[6]) : img->height)
                     .c_str(),
                 stdout);
      api.End();
    }
    XDestroyImage(img);
  } else if (cmd == "find" && (argc == 6 || argc == 7)) {
    XImage* img = grab(d, w);
    if (!img) return fail("cannot grab window");
    rc = find_text(img, argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                   std::atoi(argv[argc == 7 ? 6 : 4]));
    XDestroyImage(img);
  } else if (cmd == "mapped") {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return fail("no such window");
    std::puts(a.map_state == IsViewable ? "viewable" : "hidden");
  } else {
    rc = fail("unknown command");
  }
  XCloseDisplay(d);
  return rc;
}
