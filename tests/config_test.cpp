/*
 * Checks the configuration functions against fixed inputs: data paths for each system and
 * environment, the quality presets and constants, and how the root folder is chosen. The
 * environment comes from a map through an EnvLookup and the home folder is passed in, so the
 * results do not depend on the machine running the tests.
 */
#include <map>

#include <gtest/gtest.h>

#include "velqor/config.h"

using namespace velqor::config;

namespace {

// The map is copied into the lambda. A missing name gives nothing, while a name set to "" gives an
// empty text, and the table below relies on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// Each row gives a system, its environment and the three expected paths, all with "/Users/u" as
// the home folder.
TEST(Config, DataPathsTable) {
  struct Case {
    System sys;
    std::map<std::string, std::string> env;
    std::string session, build, state;
  } cases[] = {
      {System::macos, {},
       "/Users/u/Library/Application Support/QuorlinPC/session",
       "/Users/u/Library/Application Support/QuorlinPC/build",
       "/Users/u/Library/Application Support/QuorlinPC/link.json"},
      {System::other, {{"XDG_DATA_HOME", "/data"}},
       "/data/QuorlinPC/session", "/data/QuorlinPC/build", "/data/QuorlinPC/link.json"},
      {System::other, {}, "/Users/u/.local/share/QuorlinPC/session",
       "/Users/u/.local/share/QuorlinPC/build", "/Users/u/.local/share/QuorlinPC/link.json"},
      {System::windows, {{"APPDATA", "C:/AD"}}, "C:/AD/QuorlinPC/session", "C:/AD/QuorlinPC/build",
       "C:/AD/QuorlinPC/link.json"},
      {System::windows, {}, "/Users/u/AppData/Roaming/QuorlinPC/session",
       "/Users/u/AppData/Roaming/QuorlinPC/build", "/Users/u/AppData/Roaming/QuorlinPC/link.json"},
      // Current name beats the older one; the older one beats the default.
      {System::other,
       {{"QUORLINPC_BUILD_DIR", "/b1"}, {"VELQOR_BUILD_DIR", "/b2"}, {"VELQOR_SESSION_DIR", "/s2"}},
       "/s2", "/b1", "/Users/u/.local/share/QuorlinPC/link.json"},
      {System::other, {{"QUORLINPC_STATE", "~/x/link.json"}}, "/Users/u/.local/share/QuorlinPC/session",
       "/Users/u/.local/share/QuorlinPC/build", "/Users/u/x/link.json"},
      // Present but empty: still set, so the older name is ignored; names the working directory.
      {System::other,
       {{"QUORLINPC_SESSION_DIR", ""}, {"VELQOR_SESSION_DIR", "/old"}, {"QUORLINPC_STATE", ""}},
       ".", "/Users/u/.local/share/QuorlinPC/build", "link.json"},
      // An empty XDG_DATA_HOME falls back to ~/.local/share.
      {System::other, {{"XDG_DATA_HOME", ""}}, "/Users/u/.local/share/QuorlinPC/session",
       "/Users/u/.local/share/QuorlinPC/build", "/Users/u/.local/share/QuorlinPC/link.json"},
      // Relative values stay relative.
      {System::other, {{"QUORLINPC_BUILD_DIR", "rel/b"}}, "/Users/u/.local/share/QuorlinPC/session",
       "rel/b", "/Users/u/.local/share/QuorlinPC/link.json"},
  };
  for (const auto& c : cases) {
    // System, lookup and home are all explicit, so the same rows hold on any machine.
    auto d = data_paths_for(c.sys, env_of(c.env), "/Users/u");
    EXPECT_EQ(d.session_dir.string(), c.session);
    EXPECT_EQ(d.build_dir.string(), c.build);
    EXPECT_EQ(d.state_path.string(), c.state);
  }
}

// An unknown key such as "nonsense" gets the balanced preset, 1800 px at quality 80.
TEST(Config, QualityPresets) {
  struct Case {
    std::string key;
    int max_px, q;
    std::string label;
  } cases[] = {{"high", 2400, 92, "Cao"},
               {"balanced", 1800, 80, "Cân bằng"},
               {"small", 1400, 65, "Nhỏ gọn"},
               {"nonsense", 1800, 80, "Cân bằng"}};
  for (const auto& c : cases) {
    const auto& p = quality_preset(c.key);
    EXPECT_EQ(p.max_px, c.max_px);
    EXPECT_EQ(p.jpeg_quality, c.q);
    EXPECT_EQ(p.label, c.label);
  }
  EXPECT_EQ(QUALITY_PRESETS.size(), 3u);
  EXPECT_STREQ(VERSION, "1.0.0");
  EXPECT_EQ(DEFAULT_PORT, 8777);
  EXPECT_STREQ(DEFAULT_BIND, "0.0.0.0");
  EXPECT_EQ(DEFAULT_MARGIN_MM, 10);
}

// In a test build ROOT is the source tree, and an executable path that is not an installed one
// makes root_for return its second argument.
TEST(Config, RootIsSourceTreeUnlessInstalled) {
  EXPECT_TRUE(std::filesystem::exists(ROOT / "CMakeLists.txt"));
  EXPECT_EQ(root_for("/nowhere/bin/QuorlinPC", "/src"), std::filesystem::path("/src"));
}
