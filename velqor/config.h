// Fixed settings of Quorlin PC: names, network defaults, where resources and
// user data live, and the PDF defaults. Everything is computed once, before
// the command line is read, and never changes afterwards, so any thread may
// read it without locking. Nothing here creates a folder or opens a file.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace velqor::config {

inline constexpr const char* VERSION = "1.0.0";

inline constexpr const char* APP_NAME = "Quorlin PC";
inline constexpr int DEFAULT_PORT = 8777;
inline constexpr const char* DEFAULT_BIND = "0.0.0.0";

struct QualityPreset {
  std::string label;
  int max_px;
  int jpeg_quality;
};

inline constexpr const char* DEFAULT_QUALITY = "balanced";
inline constexpr int DEFAULT_MARGIN_MM = 10;
inline constexpr bool DEFAULT_AUTO_LANDSCAPE = true;

// Preset keys in their display order.
inline constexpr const char* QUALITY_KEYS[] = {"high", "balanced", "small"};
const std::map<std::string, QualityPreset>& quality_presets();
inline const std::map<std::string, QualityPreset>& QUALITY_PRESETS = quality_presets();

// The preset for `key`, or the default preset when the key is unknown.
const QualityPreset& quality_preset(const std::string& key);

// Resource root: the folder holding templates/, static/ and assets/.
const std::filesystem::path& root();
// Per-user data folder and the three data paths inside it (or from the environment).
const std::filesystem::path& app_support();
const std::filesystem::path& session_dir();
const std::filesystem::path& build_dir();
const std::filesystem::path& state_path();

// The same values under their customary names (bound at load time; read them
// only once main() runs).
inline const std::filesystem::path& ROOT = root();
inline const std::filesystem::path& APP_SUPPORT = app_support();
inline const std::filesystem::path& SESSION_DIR = session_dir();
inline const std::filesystem::path& BUILD_DIR = build_dir();
inline const std::filesystem::path& STATE_PATH = state_path();

// --- The rules behind the paths, exposed so they can be checked for every
// operating system and environment, not just the one running the tests.

enum class System { windows, macos, other };

// Looks up an environment variable; nothing when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

struct DataPaths {
  std::filesystem::path app_support, session_dir, build_dir, state_path;
};

// Data folder for `system`: APPDATA (Windows), ~/Library/Application Support
// (macOS) or XDG_DATA_HOME (others), then "QuorlinPC". An APPDATA or
// XDG_DATA_HOME that is present but empty is treated as absent, as the XDG
// convention says, since an empty folder name cannot hold data.
std::filesystem::path app_support_for(System system, const EnvLookup& env, const std::string& home);

// The three data paths: current variable, older variable, default in the data
// folder; then "~" expansion. A variable present with an empty value still
// counts as set (the older one is not consulted) and names the working
// directory: an empty folder variable means ".", an empty state variable
// means "link.json" in the working directory.
DataPaths data_paths_for(System system, const EnvLookup& env, const std::string& home);

System current_system();

// Resource root from the executable's location: an installed build keeps
// its resources in <prefix>/share/quorlin-pc beside <prefix>/bin; a build of
// the source tree uses the top of that tree.
std::filesystem::path root_for(const std::filesystem::path& exe_path,
                               const std::filesystem::path& source_root);

}  // namespace velqor::config
