// Asking the user where to save a file.
//
// choose_save_path tries three dialogs in turn and returns the chosen path
// with the right extension, or nothing when the user cancelled or no dialog
// could be shown (callers treat both as a cancelled save):
//   1. the desktop window's own save dialog, when the window module is loaded
//      and has a window open; if it was shown, its answer is final;
//   2. the GTK helper program "quorlin-save-dialog" in a child process, when
//      a display is available; it takes five arguments (proposed name,
//      initial folder, extension, filter label, title) and prints the path;
//   3. an AppleScript dialog through `osascript`, where that program exists.
// The call blocks its thread until the user answers: without limit for the
// window's dialog, at most 600 seconds for each child process. Every failure
// of a stage is swallowed; the call itself never throws.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velqor::dialogs {

inline constexpr std::chrono::seconds DIALOG_TIMEOUT{600};
inline constexpr const char* SAVE_DIALOG_PROGRAM = "quorlin-save-dialog";

// What the window's save dialog is asked to show.
struct WindowSaveRequest {
  std::string directory;  // initial folder
  std::string file_name;  // proposed name, extension included
  std::string file_type;  // the single filter, e.g. "PDF (*.pdf)"
};

// The window module's save dialog. Returns nothing when there is no open
// window to show it on; otherwise what the dialog answered: an empty list
// when cancelled, else the chosen path first. Throwing counts as "could not
// be shown". Called on the requesting thread; it blocks until the user answers.
using WindowSaveDialog =
    std::function<std::optional<std::vector<std::string>>(const WindowSaveRequest&)>;

// Installed by the program once the window module is loaded; an empty
// function (the default) means there is no window module.
void set_window_save_dialog(WindowSaveDialog dialog);

// Folder searched first for SAVE_DIALOG_PROGRAM (then the search path).
// Defaults to the folder of the running executable, where the build and the
// installation put both programs.
void set_helper_dir(std::filesystem::path dir);

// Path of the helper program: <helper dir>/quorlin-save-dialog when it is
// executable there, else the first one on PATH; nothing when neither exists.
std::optional<std::string> find_save_dialog_program();

std::optional<std::string> choose_save_path(const std::string& default_name,
                                            const std::string& suffix = ".pdf");

// `name` with `suffix` appended unless it already ends with it (compared in
// lower case). Surrounding white space is removed; an empty (or blank) name
// becomes "QuorlinPC" + suffix. The suffix gets a leading "." if it lacks one.
std::string _ensure_ext(const std::string& name, const std::string& suffix = ".pdf");

// ~/Documents when it is a folder, else the home folder.
std::string _initial_dir();

// --- The stages, exposed for tests. Each returns the raw answer, before the
// extension rule.
struct WindowStage {
  bool attempted = false;
  std::optional<std::string> path;
};
WindowStage _window_dialog(const std::string& default_name, const std::string& suffix);
std::optional<std::string> _toolkit_dialog(const std::string& default_name, const std::string& suffix);
std::optional<std::string> _osascript_dialog(const std::string& default_name, const std::string& suffix);

// The two-line AppleScript of stage 3 for a proposed name.
std::string _osascript_script(const std::string& proposed_name, const std::string& suffix);

}  // namespace velqor::dialogs
