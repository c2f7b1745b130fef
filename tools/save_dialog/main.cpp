// quorlin-save-dialog: a GTK save-as dialog for Quorlin PC running without
// its window (server-only mode, or before the window module is loaded).
//
//   quorlin-save-dialog NAME FOLDER EXTENSION LABEL TITLE
//
// Shows a save dialog titled TITLE, opened in FOLDER with NAME proposed and
// one file filter LABEL matching "*EXTENSION". Prints the chosen path on one
// line, or an empty line when the user cancels or no dialog can be shown. A
// chosen name without any extension gets EXTENSION, as the platform save
// panels do. The dialog stays above other windows: the user asked for it from
// the Quorlin window or the phone, and it must not open hidden behind them.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

void print_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool has_extension(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < base.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: quorlin-save-dialog NAME FOLDER EXTENSION LABEL TITLE\n");
    print_line("");
    return 2;
  }
  // gtk_init_check may remove GTK options from argv; keep ours first.
  const std::string name = argv[1], folder = argv[2], extension = argv[3], label = argv[4],
                    title = argv[5];
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "quorlin-save-dialog: no display available\n");
    print_line("");
    return 1;
  }

  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                  "_Hủy", GTK_RESPONSE_CANCEL, "_Lưu",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  gtk_file_chooser_set_current_name(chooser, name.c_str());

  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, label.c_str());
  std::string pattern = "*";
  pattern += extension;
  gtk_file_filter_add_pattern(filter, pattern.c_str());
  // GTK 3 patterns are case-sensitive; old scans are often named "SCAN.PDF".
  gtk_file_filter_add_pattern(filter, upper_ascii(pattern).c_str());
  gtk_file_chooser_add_filter(chooser, filter);

  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_widget_show(dialog);
  // The chooser picks its own size, which can be taller than a small
  // screen; keep it within the monitor's work area.
  GdkRectangle area{};
  GdkDisplay* display = gtk_widget_get_display(dialog);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(dialog));
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (monitor) {
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
    if (area.width > 0 && area.height > 0 && (width > area.width * 9 / 10 || height > area.height * 9 / 10)) {
      gtk_window_resize(GTK_WINDOW(dialog), std::min(width, area.width * 9 / 10),
                        std::min(height, area.height * 9 / 10));
      gtk_window_move(GTK_WINDOW(dialog), area.x + area.width / 20, area.y + area.height / 20);
    }
  }
  gtk_window_present(GTK_WINDOW(dialog));

  std::string chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
      chosen = file;
      g_free(file);
      if (!chosen.empty() && !has_extension(chosen)) chosen += extension;
    }
  }
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  print_line(chosen);
  return 0;
}
