// Small X11 helper for the window tests:
//   velmo_xtool shot <window-id> <file.png>   screenshot of the window's area of the screen
//   velmo_xtool pixel <window-id> <x> <y>      "#rrggbb" of one pixel of the window
//   velmo_xtool close <window-id>              WM_DELETE_WINDOW, as a window manager's close button
//   velmo_xtool mapped <window-id>             prints "viewable" or "hidden"
//   velmo_xtool count <window-id> <#rrggbb>    how many pixels of the window have exactly that colour
//   velmo_xtool minsize <window-id>            the minimum size the window asks for, "WxH" (0x0: none)
//   velmo_xtool maxsize <window-id>            the maximum size the window asks for, "WxH" or "none"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: velmo_xtool shot|pixel|close|mapped|count|minsize|maxsize <window-id> ...");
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
