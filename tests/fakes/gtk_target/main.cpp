// velmo-gtk-target: a small GTK 3 application for the desktop tests and the recognition benchmark.
//
//   velmo-gtk-target --log <file> [--title <t>] [--font-px <n>] [--x <x> --y <y>]
//       A window (default title "Velmo Target") with three coloured blocks (red, green, blue), the
//       flat buttons 保存 and 取消 one above the other, and an entry that has the keyboard focus; buttons do not take the focus
//       when clicked, so text typed after a click still goes to the entry. Every line of the log
//       file is one event, written whole and flushed:
//         ready                          the window is shown and drawn; the label lines precede it
//         label <text> <x> <y> <w> <h>    where a button's label lies on the root window
//         press <button> <x> <y>          a mouse button pressed (root coordinates)
//         scroll <up|down>                one wheel click
//         key <keysym name> <modifiers>   a key pressed; modifiers "shift", "ctrl", "alt" joined by
//                                         "+", or "-"
//         clicked <label>                 a button activated
//         entry <text>                    the entry's text after each change
//   velmo-gtk-target --page <file> [--font-px <n>] [--log <file>]
//       A window filling a 1920×1080 screen with the lines of <file> as labels, laid out in three
//       columns from the top-left corner, dark text on a light ground; "ready" is logged once drawn.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

FILE* g_log_file = nullptr;
bool g_ready_logged = false;
std::vector<GtkWidget*> g_labels;

void log_line(const std::string& line) {
  if (!g_log_file) return;
  std::fputs((line + "\n").c_str(), g_log_file);
  std::fflush(g_log_file);
}

std::string modifiers(guint state) {
  std::string out;
  const auto add = [&](const char* name) {
    if (!out.empty()) out += "+";
    out += name;
  };
  if (state & GDK_SHIFT_MASK) add("shift");
  if (state & GDK_CONTROL_MASK) add("ctrl");
  if (state & GDK_MOD1_MASK) add("alt");
  return out.empty() ? "-" : out;
}

gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer) {
  if (e->type == GDK_BUTTON_PRESS)
    log_line("press " + std::to_string(e->button) + " " + std::to_string(static_cast<int>(e->x_root)) + " " +
             std::to_string(static_cast<int>(e->y_root)));
  return FALSE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer) {
  if (e->direction == GDK_SCROLL_UP) log_line("scroll up");
  if (e->direction == GDK_SCROLL_DOWN) log_line("scroll down");
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
  const char* name = gdk_keyval_name(e->keyval);
  log_line(std::string("key ") + (name ? name : "?") + " " + modifiers(e->state));
  return FALSE;
}

void on_clicked(GtkButton* button, gpointer) { log_line(std::string("clicked ") + gtk_button_get_label(button)); }

void on_changed(GtkEditable* entry, gpointer) { log_line(std::string("entry ") + gtk_entry_get_text(GTK_ENTRY(entry))); }

gboolean log_ready(gpointer window) {
  if (g_ready_logged) return G_SOURCE_REMOVE;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return G_SOURCE_CONTINUE;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gdk, &ox, &oy);
  for (GtkWidget* label : g_labels) {
    int lx = 0, ly = 0;
    gtk_widget_translate_coordinates(label, GTK_WIDGET(window), 0, 0, &lx, &ly);
    // The ink of the text, not the label's whole allocation.
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
    int offset_x = 0, offset_y = 0;
    gtk_label_get_layout_offsets(GTK_LABEL(label), &offset_x, &offset_y);
    PangoRectangle ink;
    pango_layout_get_pixel_extents(layout, &ink, nullptr);
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(label, GTK_WIDGET(window), 0, 0, &wx, &wy);
    GtkAllocation alloc;
    gtk_widget_get_allocation(label, &alloc);
    // Layout offsets are relative to the label's parent window; the allocation gives the same origin.
    const int x = ox + (offset_x - alloc.x) + wx + ink.x;
    const int y = oy + (offset_y - alloc.y) + wy + ink.y;
    log_line("label " + std::string(gtk_label_get_text(GTK_LABEL(label))) + " " + std::to_string(x) + " " +
             std::to_string(y) + " " + std::to_string(ink.width) + " " + std::to_string(ink.height));
  }
  g_ready_logged = true;
  log_line("ready");
  return G_SOURCE_REMOVE;
}

gboolean on_draw_after(GtkWidget* window, cairo_t*, gpointer) {
  if (!g_ready_logged) g_idle_add(log_ready, window);
  return FALSE;
}

void apply_css(int font_px, bool page) {
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rules = "* { font-family: \"Noto Sans CJK SC\"; font-size: " + std::to_string(font_px) + "px; }";
  // Flat buttons: the frame of a bordered one reads as "|" around its label.
  rules += " button { border: none; box-shadow: none; background-image: none; background-color: #dcdcdc; }";
  rules += " .red { background-color: #ff0000; } .green { background-color: #00ff00; } .blue { background-color: #0000ff; }";
  if (page) rules += " window { background-color: #f4f4f4; color: #202020; }";
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

GtkWidget* block(const char* css_class) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 60, 40);
  gtk_style_context_add_class(gtk_widget_get_style_context(area), css_class);
  return area;
}

GtkWidget* button(const char* text) {
  GtkWidget* b = gtk_button_new_with_label(text);
  gtk_widget_set_focus_on_click(b, FALSE);
  g_signal_connect(b, "clicked", G_CALLBACK(on_clicked), nullptr);
  g_labels.push_back(gtk_bin_get_child(GTK_BIN(b)));
  return b;
}

GtkWidget* target_window(const char* title, int x, int y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(window, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(box), 20);
  GtkWidget* blocks = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  for (const char* c : {"red", "green", "blue"}) gtk_box_pack_start(GTK_BOX(blocks), block(c), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), blocks, FALSE, FALSE, 0);
  // One button a row: side by side, the engine would read both labels as one line.
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_box_pack_start(GTK_BOX(buttons), button("保存"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), button("取消"), FALSE, FALSE, 0);
  gtk_widget_set_halign(buttons, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_grab_focus(entry);
  return window;
}

GtkWidget* page_window(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velmo Page");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(grid), 80);
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 24);
  const size_t rows = (lines.size() + 2) / 3;
  for (size_t i = 0; i < lines.size(); ++i) {
    GtkWidget* label = gtk_label_new(lines[i].c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_grid_attach(GTK_GRID(grid), label, static_cast<int>(i / rows), static_cast<int>(i % rows), 1, 1);
  }
  gtk_container_add(GTK_CONTAINER(window), grid);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  const char* log_path = nullptr;
  const char* title = "Velmo Target";
  const char* page = nullptr;
  int font_px = 20, x = 0, y = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--log") log_path = argv[i + 1];
    else if (key == "--title") title = argv[i + 1];
    else if (key == "--page") page = argv[i + 1];
    else if (key == "--font-px") font_px = std::atoi(argv[i + 1]);
    else if (key == "--x") x = std::atoi(argv[i + 1]);
    else if (key == "--y") y = std::atoi(argv[i + 1]);
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("velmo-gtk-target: no display\n", stderr);
    return 2;
  }
  if (log_path) g_log_file = std::fopen(log_path, "a");
  apply_css(font_px, page != nullptr);
  GtkWidget* window = page ? page_window(page) : target_window(title, x, y);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_after(window, "draw", G_CALLBACK(on_draw_after), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  if (g_log_file) std::fclose(g_log_file);
  return 0;
}
