/* The C interface of the desktop window module.
 *
 * The window (WebKitGTK) lives in a shared library, libquorlin_window.so,
 * that QuorlinPC loads at run time from its own folder with dlopen(). The
 * program itself never links GTK: on a machine without WebKitGTK, or without
 * a display, loading or starting the module fails and QuorlinPC goes on as a
 * server only.
 *
 * The program looks the functions up by these names; the typedefs are the
 * types it casts them to.
 */
#ifndef QUORLIN_WINDOW_API_H
#define QUORLIN_WINDOW_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUORLIN_WINDOW_API_VERSION 1
#define QUORLIN_WINDOW_LIBRARY "libquorlin_window.so"

typedef struct QuorlinWindowSpec {
  int api_version;         /* QUORLIN_WINDOW_API_VERSION */
  const char* url;         /* page shown: "http://127.0.0.1:<port>/" */
  const char* title;       /* "Quorlin PC" */
  int width, height;       /* initial size: 1440 x 900 */
  int min_width;           /* minimum size: 1100 x 720 */
  int min_height;
  const char* background;  /* colour while the page loads: "#e7ebee" */
  const char* icon_path;   /* application icon (PNG); a missing file is ignored */
  int debug;               /* non-zero: the web view's developer tools are on */
} QuorlinWindowSpec;

/* Starts the toolkit (connects to the display). Called once, on the main
 * thread, before quorlin_window_run. Returns 0 on success; otherwise a
 * non-zero value with the reason written to `error` (NUL-terminated, at most
 * `error_size` bytes), and the program runs as a server only. */
int quorlin_window_init(char* error, size_t error_size);
typedef int (*quorlin_window_init_fn)(char* error, size_t error_size);

/* Creates the window from `spec` and runs the window loop on the calling
 * (main) thread until the window is closed. Text in the page is selectable.
 * Once the loop runs, a task on a short-lived thread waits 0.8 s and asks
 * for the window to be maximised (failures ignored). Returns 0 after a
 * normal close, non-zero when the loop ended on an error. */
int quorlin_window_run(const QuorlinWindowSpec* spec);
typedef int (*quorlin_window_run_fn)(const QuorlinWindowSpec* spec);

/* Optional. The window's own save dialog, for request threads: shows it on
 * the open window and blocks the calling thread (never the main thread)
 * until the user answers. Returns -1 when no window is open, 0 when the user
 * cancelled, 1 when a path was chosen; the path is written to `path`
 * (NUL-terminated UTF-8, at most `path_size` bytes). */
int quorlin_window_save_dialog(const char* directory, const char* file_name,
                               const char* file_type, char* path, size_t path_size);
typedef int (*quorlin_window_save_dialog_fn)(const char* directory, const char* file_name,
                                             const char* file_type, char* path,
                                             size_t path_size);

#ifdef __cplusplus
}
#endif

#endif /* QUORLIN_WINDOW_API_H */
