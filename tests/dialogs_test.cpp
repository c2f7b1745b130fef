// Save dialogs: the extension rule, the initial folder, and the three stages
// in order, with stand-in programs (shell scripts) for the GTK helper and for
// osascript on a temporary search path, so the exact arguments and the
// AppleScript text are checked.
#include "velqor/dialogs.h"
#include "support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace dialogs = velqor::dialogs;

using vqtest::EnvVar;
using vqtest::slurp;

namespace {



// A temporary home, a folder for the helper, and a bin folder that alone
// makes up the search path. Stand-ins record their arguments (NUL-separated)
// in "<name>.args" and print a fixed text.
class DialogTest : public ::testing::Test {
 protected:
  // Creates the temporary tree and points the dialogs module at helper_dir. Clearing the window
  // save hook means a test gets no answer from a window unless it sets one.
  DialogTest() {
    char tmpl[] = "/tmp/vq_dialogs_XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root / "home";
    helper_dir = root / "helper";
    bin = root / "bin";
    for (const auto& d : {home, helper_dir, bin}) fs::create_directories(d);
    dialogs::set_helper_dir(helper_dir);
    dialogs::set_window_save_dialog({});
  }
  // The hook is cleared again, so a lambda that captures a test's locals is not kept after the
  // test ends.
  ~DialogTest() override {
    dialogs::set_window_save_dialog({});
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Writes a shell script called name into dir. It stores each argument followed by a NUL in
  // root/<name>.args, prints output with no newline added, and exits with status; output sits
  // inside single quotes, so it must not contain one.
  void stand_in(const fs::path& dir, const std::string& name, const std::string& output, int status = 0) {
    fs::path script = dir / name;
    std::ofstream f(script);
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << (root / (name + ".args")).string() << "'\n"
      << "printf '%s' '" << output << "'\n"
      << "exit " << status << "\n";
    f.close();
    ::chmod(script.c_str(), 0755);
  }
  // The arguments a stand-in was called with; nothing when it never ran.
  std::optional<std::vector<std::string>> args_of(const std::string& name) {
    fs::path p = root / (name + ".args");
    if (!fs::exists(p)) return std::nullopt;
    std::vector<std::string> out;
    std::string all = slurp(p), cur;
    // Splits on NUL; the script ends every argument with one, so no piece is left in cur at the
    // end.
    for (char c : all) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }

  fs::path root, home, helper_dir, bin;
  EnvVar home_var{"HOME", std::nullopt};
  EnvVar path_var{"PATH", std::nullopt};
  EnvVar display{"DISPLAY", std::nullopt};
  EnvVar wayland{"WAYLAND_DISPLAY", std::nullopt};

  void SetUp() override {
    setenv("HOME", home.c_str(), 1);
    setenv("PATH", bin.c_str(), 1);
  }
};

// The end of the expected AppleScript text, following the closing quote of the default name.
const std::string SCRIPT_TAIL = "\" default location (path to documents folder)\nPOSIX path of f";

// An existing suffix is kept whatever its case, names are trimmed, a suffix without a dot gets
// one, and a blank name becomes QuorlinPC plus the suffix.
TEST(EnsureExt, ExtensionRule) {
  struct Case {
    const char* name;
    const char* suffix;
    const char* expect;
  } cases[] = {
      {"report", ".pdf", "report.pdf"},
      {"Report.PDF", ".pdf", "Report.PDF"},
      {"report.pdf.txt", ".pdf", "report.pdf.txt.pdf"},
      {"", ".pdf", "QuorlinPC.pdf"},
      {"", ".docx", "QuorlinPC.docx"},
      {"  báo cáo  ", ".docx", "báo cáo.docx"},
      {"ghi chú", "docx", "ghi chú.docx"},  // the suffix gets its dot
      {"BIÊN BẢN.DOCX", ".docx", "BIÊN BẢN.DOCX"},
      {"/home/an/Scan", ".pdf", "/home/an/Scan.pdf"},
      {" \t\n", ".pdf", "QuorlinPC.pdf"},  // blank: as empty, never a hidden ".pdf"
  };
  for (const auto& c : cases) EXPECT_EQ(dialogs::_ensure_ext(c.name, c.suffix), c.expect) << c.name;
}

TEST_F(DialogTest, InitialDirIsDocumentsWhenPresent) {
  // Without a Documents folder the initial folder is the home folder itself.
  EXPECT_EQ(dialogs::_initial_dir(), home.string());
  fs::create_directories(home / "Documents");
  EXPECT_EQ(dialogs::_initial_dir(), (home / "Documents").string());
}

TEST_F(DialogTest, WindowDialogAnswerIsFinal) {
  fs::create_directories(home / "Documents");
  stand_in(helper_dir, "quorlin-save-dialog", "/from/helper");
  stand_in(bin, "osascript", "/from/osascript");
  setenv("DISPLAY", ":77", 1);

  std::vector<dialogs::WindowSaveRequest> asked;
  // Replaces the hook with one that records each request and returns the given answer.
  auto answer_with = [&](std::optional<std::vector<std::string>> answer) {
    dialogs::set_window_save_dialog([&asked, answer](const dialogs::WindowSaveRequest& r) {
      asked.push_back(r);
      return answer;
    });
  };
  answer_with(std::vector<std::string>{"/home/an/Scan"});
  EXPECT_EQ(dialogs::choose_save_path("Hồ sơ", ".docx"), "/home/an/Scan.docx");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].directory, (home / "Documents").string());
  EXPECT_EQ(asked[0].file_name, "Hồ sơ.docx");
  EXPECT_EQ(asked[0].file_type, "Word (*.docx)");

  // Only the first of several paths is used, its .PDF suffix is kept, and the suffix defaults to
  // .pdf when none is given.
  answer_with(std::vector<std::string>{"/a/Scan.PDF", "/b/other.pdf"});
  EXPECT_EQ(dialogs::choose_save_path("x"), "/a/Scan.PDF");
  EXPECT_EQ(asked.back().file_type, "PDF (*.pdf)");
  // Cancelled: an empty list or an empty text. Nothing else is tried.
  answer_with(std::vector<std::string>{});
  EXPECT_EQ(dialogs::choose_save_path("x"), std::nullopt);
  answer_with(std::vector<std::string>{""});
  EXPECT_EQ(dialogs::choose_save_path("x"), std::nullopt);
  EXPECT_FALSE(args_of("quorlin-save-dialog"));
  EXPECT_FALSE(args_of("osascript"));
}

// A hook that returns nothing or throws passes control to the next stage. No display is set, so
// the helper is skipped; osascript's trailing newline is trimmed and .pdf is appended.
TEST_F(DialogTest, NoWindowOrFailingWindowFallsThrough) {
  stand_in(bin, "osascript", "/from/osascript\n");
  dialogs::set_window_save_dialog([](const dialogs::WindowSaveRequest&) {
    return std::optional<std::vector<std::string>>();  // no open window
  });
  EXPECT_EQ(dialogs::choose_save_path("a"), "/from/osascript.pdf");
  dialogs::set_window_save_dialog([](const dialogs::WindowSaveRequest&) -> std::optional<std::vector<std::string>> {
    throw std::runtime_error("window gone");
  });
  EXPECT_EQ(dialogs::choose_save_path("a"), "/from/osascript.pdf");
}

// The helper exits with 3, yet its answer is still taken, and trailing blank lines are ignored.
// Its five arguments are file name, initial folder, suffix, kind label and title.
TEST_F(DialogTest, HelperGetsFiveArgumentsAndItsLastNonBlankLineCounts) {
  setenv("DISPLAY", ":77", 1);
  stand_in(helper_dir, "quorlin-save-dialog", "/home/an/Hợp đồng\n  \n", 3);
  stand_in(bin, "osascript", "/from/osascript");
  EXPECT_EQ(dialogs::choose_save_path("Hợp đồng"), "/home/an/Hợp đồng.pdf");
  EXPECT_EQ(args_of("quorlin-save-dialog"),
            (std::vector<std::string>{"Hợp đồng.pdf", home.string(), ".pdf", "PDF", "Lưu PDF - Quorlin PC"}));
  EXPECT_FALSE(args_of("osascript"));

  stand_in(helper_dir, "quorlin-save-dialog", "first\nsecond\n\n");
  EXPECT_EQ(dialogs::_toolkit_dialog("x", ".docx"), "second");
  EXPECT_EQ(args_of("quorlin-save-dialog"),
            (std::vector<std::string>{"x.docx", home.string(), ".docx", "Word", "Lưu Word - Quorlin PC"}));
}

TEST_F(DialogTest, CancelledHelperLeadsToOsascript) {
  setenv("DISPLAY", ":77", 1);
  // A helper that prints only a newline counts as cancelled, so osascript runs next.
  stand_in(helper_dir, "quorlin-save-dialog", "\n");
  stand_in(bin, "osascript", "  /Users/an/Documents/Scan.PDF\n");
  EXPECT_EQ(dialogs::choose_save_path("Scan"), "/Users/an/Documents/Scan.PDF");
  EXPECT_TRUE(args_of("quorlin-save-dialog"));
  EXPECT_TRUE(args_of("osascript"));
}

TEST_F(DialogTest, HelperNeedsADisplayAndIsFoundBesideThenOnPath) {
  stand_in(bin, "quorlin-save-dialog", "/from/path");
  // Without DISPLAY or WAYLAND_DISPLAY the helper is not started, even though one is on PATH.
  EXPECT_EQ(dialogs::choose_save_path("a"), std::nullopt);  // no display: not started
  EXPECT_FALSE(args_of("quorlin-save-dialog"));

  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(dialogs::find_save_dialog_program(), (bin / "quorlin-save-dialog").string());
  EXPECT_EQ(dialogs::choose_save_path("a"), "/from/path.pdf");
  // A helper in helper_dir wins over one found on PATH.
  stand_in(helper_dir, "quorlin-save-dialog", "/from/beside");
  EXPECT_EQ(dialogs::find_save_dialog_program(), (helper_dir / "quorlin-save-dialog").string());
  EXPECT_EQ(dialogs::choose_save_path("a"), "/from/beside.pdf");
}

TEST_F(DialogTest, OsascriptGetsTheTwoLineScript) {
  stand_in(bin, "osascript", "/Users/an/Documents/Hợp đồng \"A\".pdf\n");
  // Double quotes in the name become single quotes inside the script, and osascript gets exactly
  // two arguments: -e and the script.
  EXPECT_EQ(dialogs::choose_save_path("Hợp đồng \"A\""), "/Users/an/Documents/Hợp đồng \"A\".pdf");
  EXPECT_EQ(args_of("osascript"),
            (std::vector<std::string>{
                "-e", "set f to choose file name with prompt \"Lưu PDF - Quorlin PC\" default name \"Hợp đồng 'A'.pdf" +
                          SCRIPT_TAIL}));
  dialogs::_osascript_dialog("x", ".docx");
  EXPECT_EQ(args_of("osascript")->at(1),
            "set f to choose file name with prompt \"Lưu Word - Quorlin PC\" default name \"x.docx" + SCRIPT_TAIL);
  // A backslash cannot escape the closing quote either.
  EXPECT_EQ(dialogs::_osascript_script("a\\", ".pdf"),
            "set f to choose file name with prompt \"Lưu PDF - Quorlin PC\" default name \"a\\\\" + SCRIPT_TAIL);
}

TEST_F(DialogTest, OsascriptFailureOrEmptyAnswerIsNothing) {
  // Exit status 1 or output that is only blank counts as nothing. With osascript removed and no
  // display set, every stage fails.
  stand_in(bin, "osascript", "/x/y.pdf", 1);  // cancelled: status 1
  EXPECT_EQ(dialogs::_osascript_dialog("a", ".pdf"), std::nullopt);
  stand_in(bin, "osascript", " \n");
  EXPECT_EQ(dialogs::_osascript_dialog("a", ".pdf"), std::nullopt);
  fs::remove(bin / "osascript");
  fs::remove(root / "osascript.args");
  EXPECT_EQ(dialogs::choose_save_path("a"), std::nullopt);
}

TEST_F(DialogTest, RealHelperWithoutAReachableDisplayGivesNothing) {
  const fs::path built = fs::path(VQ_BINARY_DIR) / "quorlin-save-dialog";
  if (!fs::exists(built)) GTEST_SKIP() << "GTK helper not built";
  dialogs::set_helper_dir(built.parent_path());
  setenv("DISPLAY", ":93", 1);  // no X server answers there
  stand_in(bin, "osascript", "/from/osascript");
  EXPECT_EQ(dialogs::choose_save_path("a"), "/from/osascript.pdf");
}

}  // namespace
