/*
 * Works out Quorlin PC's fixed settings: the quality presets, the per-user data folder and the
 * paths inside it, and the resource root. The `*_for` functions get the system, environment lookup
 * and home folder as arguments. The accessors at the end feed them the live process values and
 * keep each result in a function-local static, so it is computed once, on first use. `app_support`
 * is worked out first because the other data paths default to places inside it.
 */
#include "velqor/config.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "velqor/util/text.h"

#ifndef VQ_SOURCE_ROOT
#define VQ_SOURCE_ROOT "."
#endif

namespace velqor::config {
namespace fs = std::filesystem;

const std::map<std::string, QualityPreset>& quality_presets() {
  static const std::map<std::string, QualityPreset> presets = {
      {"high", {"Cao", 2400, 92}},
      {"balanced", {"Cân bằng", 1800, 80}},
      {"small", {"Nhỏ gọn", 1400, 65}},
  };
  return presets;
}

const QualityPreset& quality_preset(const std::string& key) {
  const auto& p = quality_presets();
  auto it = p.find(key);
  // An unknown key falls back to the DEFAULT_QUALITY entry; for example, "huge" gives the balanced
  // preset with 1800 px and quality 80.
  return it != p.end() ? it->second : p.at(DEFAULT_QUALITY);
}

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
}

System current_system() {
#if defined(_WIN32)
  return System::windows;
#elif defined(__APPLE__)
  return System::macos;
#else
  return System::other;
#endif
}

fs::path app_support_for(System system, const EnvLookup& env, const std::string& home) {
  // A variable that is set but empty counts as unset here, so the home-based default is used
  // instead.
  auto non_empty = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  const fs::path h(home);
  switch (system) {
    case System::windows: {
      auto v = non_empty("APPDATA");
      // With APPDATA unset and home "/u", this gives "/u/AppData/Roaming/QuorlinPC".
      return (v ? fs::path(*v) : h / "AppData" / "Roaming") / "QuorlinPC";
    }
    case System::macos:
      return h / "Library" / "Application Support" / "QuorlinPC";
    case System::other:
    default: {
      auto v = non_empty("XDG_DATA_HOME");
      return (v ? fs::path(*v) : h / ".local" / "share") / "QuorlinPC";
    }
  }
}

namespace {

// Only "~" and "~/..." are expanded; "~user" is returned unchanged. A trailing slash on home is
// dropped, so home "/h/" with "~/x" gives "/h/x".
fs::path expand(const std::string& p, const std::string& home) {
  if (p == "~") return home;
  if (p.size() >= 2 && p[0] == '~' && p[1] == '/') {
    std::string hm = home;
    if (hm.size() > 1 && hm.back() == '/') hm.pop_back();
    return hm + p.substr(1);
  }
  return p;
}

// The older variable is consulted only when the current one is absent. An empty value returns
// `empty_means` as it is, while the fallback also goes through "~" expansion.
fs::path pick(const EnvLookup& env, const char* current, const char* older, const fs::path& fallback,
              const std::string& home, const char* empty_means) {
  std::optional<std::string> v = env(current);
  if (!v) v = env(older);
  if (!v) return expand(fallback.string(), home);
  if (v->empty()) return empty_means;
  return expand(*v, home);
}

}  // namespace

DataPaths data_paths_for(System system, const EnvLookup& env, const std::string& home) {
  DataPaths d;
  d.app_support = app_support_for(system, env, home);
  d.session_dir = pick(env, "QUORLINPC_SESSION_DIR", "VELQOR_SESSION_DIR", d.app_support / "session",
                       home, ".");
  d.build_dir =
      pick(env, "QUORLINPC_BUILD_DIR", "VELQOR_BUILD_DIR", d.app_support / "build", home, ".");
  d.state_path =
      pick(env, "QUORLINPC_STATE", "VELQOR_STATE", d.app_support / "link.json", home, "link.json");
  return d;
}

// An executable at /opt/q/bin/quorlin-pc gives /opt/q/share/quorlin-pc, but only if that folder
// holds templates/. The error_code makes a failed check count as "not a directory" instead of
// throwing.
fs::path root_for(const fs::path& exe_path, const fs::path& source_root) {
  if (!exe_path.empty()) {
    fs::path installed = exe_path.parent_path().parent_path() / "share" / "quorlin-pc";
    std::error_code ec;
    if (fs::is_directory(installed / "templates", ec)) return installed;
  }
  return source_root;
}

namespace {

fs::path exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the path is empty, so root_for falls back to the source root.
  return ec ? fs::path() : p;
}

const DataPaths& paths() {
  static const DataPaths d = data_paths_for(current_system(), process_env(), util::home_dir());
  return d;
}

}  // namespace

const fs::path& root() {
  static const fs::path r = root_for(exe_path(), VQ_SOURCE_ROOT);
  return r;
}
const fs::path& app_support() { return paths().app_support; }
const fs::path& session_dir() { return paths().session_dir; }
const fs::path& build_dir() { return paths().build_dir; }
const fs::path& state_path() { return paths().state_path; }

}  // namespace velqor::config
