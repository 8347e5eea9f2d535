// A GTK window for the element-tree tests: buttons "Save" and "Save as", a label "Don't save", a
// disabled and a hidden button, a check box and an entry (or, with --buttons N, N numbered
// buttons; with --drawn WORD, the form also shows WORD painted in a picture that has no
// accessible name, as "Drawn"). Once shown it writes each widget's screen rectangle, "NAME X Y
// WIDTH HEIGHT" per line, to the file given with --rects, then stays up until killed.
//
//   test_window --rects FILE [--name PROGRAM] [--title TITLE] [--buttons N] [--at X,Y]
//               [--drawn WORD]

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Window {
  GtkWidget* window = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> widgets;
  std::string rects_path;
  bool written = false;
};

GtkWidget* add(Window& w, GtkWidget* box, const std::string& name, GtkWidget* widget) {
  gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 2);
  w.widgets.emplace_back(name, widget);
  return widget;
}

void build_form(Window& w, GtkWidget* box) {
  add(w, box, "Save", gtk_button_new_with_label("Save"));
  add(w, box, "Save as", gtk_button_new_with_label("Save as"));
  add(w, box, "Don't save", gtk_label_new("Don't save"));
  gtk_widget_set_sensitive(add(w, box, "Disabled", gtk_button_new_with_label("Disabled")), FALSE);
  GtkWidget* hidden = add(w, box, "Hidden", gtk_button_new_with_label("Hidden"));
  gtk_widget_set_no_show_all(hidden, TRUE);
  add(w, box, "Remember me", gtk_check_button_new_with_label("Remember me"));
  GtkWidget* entry = add(w, box, "Entry", gtk_entry_new());
  gtk_entry_set_text(GTK_ENTRY(entry), "typed text");
}

gboolean draw_word(GtkWidget* area, cairo_t* cr, gpointer data) {
  const char* word = static_cast<const char*>(data);
  const int width = gtk_widget_get_allocated_width(area);
  const int height = gtk_widget_get_allocated_height(area);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 40);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, word, &extents);
  cairo_move_to(cr, (width - extents.width) / 2 - extents.x_bearing,
                (height - extents.height) / 2 - extents.y_bearing);
  cairo_show_text(cr, word);
  return FALSE;
}

void build_drawn(Window& w, GtkWidget* box, const char* word) {
  GtkWidget* area = add(w, box, "Drawn", gtk_drawing_area_new());
  gtk_widget_set_size_request(area, 360, 100);
  g_signal_connect(area, "draw", G_CALLBACK(draw_word), const_cast<char*>(word));
}

void build_buttons(GtkWidget* box, int count) {
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* grid = gtk_flow_box_new();
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(grid), 40);
  for (int i = 0; i < count; ++i) {
    const std::string name = "Button " + std::to_string(i);
    GtkWidget* button = gtk_button_new_with_label(name.c_str());
    gtk_container_add(GTK_CONTAINER(grid), button);
  }
  gtk_container_add(GTK_CONTAINER(scroller), grid);
  gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
}

gboolean write_rects(gpointer data) {
  Window& w = *static_cast<Window*>(data);
  if (w.written) return G_SOURCE_REMOVE;
  GdkWindow* top = gtk_widget_get_window(w.window);
  if (!top) return G_SOURCE_CONTINUE;
  gint ox = 0, oy = 0;
  gdk_window_get_origin(top, &ox, &oy);
  const std::string part = w.rects_path + ".part";
  FILE* file = std::fopen(part.c_str(), "w");
  if (!file) std::exit(3);
  for (const auto& [name, widget] : w.widgets) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    gint x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, w.window, 0, 0, &x, &y);
    std::fprintf(file, "%s\t%d %d %d %d\n", name.c_str(), ox + x, oy + y, a.width, a.height);
  }
  std::fclose(file);
  std::rename(part.c_str(), w.rects_path.c_str());
  w.written = true;
  return G_SOURCE_REMOVE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  // Let the allocation settle before reading the rectangles.
  g_timeout_add(200, write_rects, data);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  Window w;
  std::string title = "Test window";
  int buttons = 0;
  const char* drawn = nullptr;
  int x = 100;
  int y = 80;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rects") w.rects_path = argv[i + 1];
    if (flag == "--name") g_set_prgname(argv[i + 1]);
    if (flag == "--title") title = argv[i + 1];
    if (flag == "--buttons") buttons = std::atoi(argv[i + 1]);
    if (flag == "--at") std::sscanf(argv[i + 1], "%d,%d", &x, &y);
    if (flag == "--drawn") drawn = argv[i + 1];
  }
  if (w.rects_path.empty()) return 2;
  gtk_init(&argc, &argv);
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), buttons ? 1800 : 400, buttons ? 1000 : 400);
  gtk_window_move(GTK_WINDOW(w.window), x, y);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(w.window), box);
  if (buttons > 0) {
    build_buttons(box, buttons);
  } else {
    build_form(w, box);
    if (drawn) build_drawn(w, box, drawn);
  }
  g_signal_connect(w.window, "map-event", G_CALLBACK(on_mapped), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  gtk_main();
  return 0;
}
