#include "velqor/dialogs.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include "velqor/config.h"
#include "velqor/util/process.h"
#include "velqor/util/text.h"

namespace velqor::dialogs {
namespace fs = std::filesystem;

namespace {

std::mutex settings_mutex;
WindowSaveDialog window_dialog;
std::optional<fs::path> helper_dir;

std::string dotted(const std::string& suffix) {
  return !suffix.empty() && suffix[0] == '.' ? suffix : "." + suffix;
}

// Filter label shown in the dialogs: "PDF" and "Word" for our two kinds of
// document, the bare extension in capitals for anything else.
std::string label_for(const std::string& suffix) {
  std::string ext = util::ascii_lower(dotted(suffix));
  if (ext == ".pdf") return "PDF";
  if (ext == ".docx") return "Word";
  std::string label = ext.substr(1);
  for (char& c : label)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return label;
}

std::string title_for(const std::string& suffix) {
  return "Lưu " + label_for(suffix) + " - " + config::APP_NAME;
}

bool has_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

bool is_blank(const std::string& s) { return util::strip(s).empty(); }

}  // namespace

void set_window_save_dialog(WindowSaveDialog dialog) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  window_dialog = std::move(dialog);
}

void set_helper_dir(fs::path dir) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  helper_dir = std::move(dir);
}

std::optional<std::string> find_save_dialog_program() {
  fs::path dir;
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    dir = helper_dir ? *helper_dir : executable_dir();
  }
  if (!dir.empty()) {
    fs::path beside = dir / SAVE_DIALOG_PROGRAM;
    std::error_code ec;
    if (fs::is_regular_file(beside, ec) && ::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return util::find_on_path(SAVE_DIALOG_PROGRAM);
}

std::string _ensure_ext(const std::string& name, const std::string& suffix) {
  const std::string ext = dotted(suffix);
  // A blank name is treated like an empty one: stripping it would otherwise
  // leave a hidden file named just ".pdf".
  std::string out = util::strip(name);
  if (out.empty()) return "QuorlinPC" + ext;
  std::string lower = util::to_lower(out), lower_ext = util::to_lower(ext);
  if (lower.size() < lower_ext.size() ||
      lower.compare(lower.size() - lower_ext.size(), lower_ext.size(), lower_ext) != 0)
    out += ext;
  return out;
}

std::string _initial_dir() {
  fs::path home = util::home_dir();
  std::error_code ec;
  if (fs::is_directory(home / "Documents", ec)) return (home / "Documents").string();
  return home.string();
}

WindowStage _window_dialog(const std::string& default_name, const std::string& suffix) {
  WindowSaveDialog dialog;
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    dialog = window_dialog;
  }
  WindowStage stage;
  if (!dialog) return stage;  // no window module loaded
  const std::string ext = dotted(suffix);
  WindowSaveRequest request{_initial_dir(), _ensure_ext(default_name, ext),
                            label_for(ext) + " (*" + ext + ")"};
  std::optional<std::vector<std::string>> answer;
  try {
    answer = dialog(request);
  } catch (...) {
    // The window could not show its dialog: fall through to the other stages.
    return stage;
  }
  if (!answer) return stage;  // no open window (server-only mode)
  stage.attempted = true;
  if (!answer->empty() && !is_blank(answer->front())) stage.path = answer->front();
  return stage;
}

std::optional<std::string> _toolkit_dialog(const std::string& default_name, const std::string& suffix) {
  if (!has_display()) return std::nullopt;
  std::optional<std::string> program = find_save_dialog_program();
  if (!program) return std::nullopt;
  const std::string ext = dotted(suffix);
  util::ProcessResult r =
      util::run_process({*program, _ensure_ext(default_name, ext), _initial_dir(), ext,
                         label_for(ext), title_for(ext)},
                        DIALOG_TIMEOUT);
  // A cancelled dialog prints an empty line and looks just like a failure;
  // the exit status adds nothing, so only the output counts.
  if (!r.started || r.timed_out) return std::nullopt;
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    if (!is_blank(line)) last = line;
    start = end + 1;
  }
  return last;
}

std::string _osascript_script(const std::string& proposed_name, const std::string& suffix) {
  // Inside an AppleScript string a double quote would end the string and a
  // backslash starts an escape; the quote becomes an apostrophe and the
  // backslash is escaped, so the name can never change the script.
  std::string safe;
  for (char c : proposed_name) {
    if (c == '"')
      safe += '\'';
    else if (c == '\\')
      safe += "\\\\";
    else
      safe += c;
  }
  return "set f to choose file name with prompt \"" + title_for(suffix) + "\" default name \"" +
         safe + "\" default location (path to documents folder)\nPOSIX path of f";
}

std::optional<std::string> _osascript_dialog(const std::string& default_name, const std::string& suffix) {
  std::optional<std::string> osascript = util::find_on_path("osascript");
  if (!osascript) return std::nullopt;
  const std::string ext = dotted(suffix);
  util::ProcessResult r = util::run_process(
      {*osascript, "-e", _osascript_script(_ensure_ext(default_name, ext), ext)}, DIALOG_TIMEOUT);
  // A cancelled AppleScript dialog exits non-zero, like any other failure.
  if (!r.ok()) return std::nullopt;
  std::string path = util::strip(r.out);
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> choose_save_path(const std::string& default_name, const std::string& suffix) {
  WindowStage window = _window_dialog(default_name, suffix);
  if (window.attempted) {
    if (!window.path) return std::nullopt;
    return _ensure_ext(*window.path, suffix);
  }
  if (auto path = _toolkit_dialog(default_name, suffix)) return _ensure_ext(*path, suffix);
  if (auto path = _osascript_dialog(default_name, suffix)) return _ensure_ext(*path, suffix);
  return std::nullopt;
}

}  // namespace velqor::dialogs
