/*
 * Tests the utility layer with GoogleTest: atomic file writes, child processes, UTF-8 text
 * helpers, home-folder expansion, and hashing and encoding helpers. The file-system tests each
 * make their own folder under /tmp with temp_dir and remove it at the end.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "velqor/util/atomic_file.h"
#include "velqor/util/crypto.h"
#include "velqor/util/process.h"
#include "velqor/util/text.h"

namespace fs = std::filesystem;
using namespace velqor::util;
using namespace std::chrono_literals;

namespace {

// mkdtemp rewrites the six X's in place, so the template must be a writable array and not a string
// literal.
fs::path temp_dir() {
  char tmpl[] = "/tmp/vq_util_XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

// Reads the whole file as raw bytes. If the file cannot be opened, the result is an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

}  // namespace

TEST(AtomicFile, TempNameAndReplace) {
  // temp_path_for appends ".tmp" to the full name, while json_temp_path_for swaps any extension
  // for ".json.tmp": "state" becomes "state.json.tmp", and "s.txt" becomes "s.json.tmp".
  EXPECT_EQ(temp_path_for("/a/pages.json"), fs::path("/a/pages.json.tmp"));
  EXPECT_EQ(temp_path_for("/a/x.bin"), fs::path("/a/x.bin.tmp"));
  EXPECT_EQ(json_temp_path_for("/a/link.json"), fs::path("/a/link.json.tmp"));
  EXPECT_EQ(json_temp_path_for("/a/state"), fs::path("/a/state.json.tmp"));
  EXPECT_EQ(json_temp_path_for("/a/s.txt"), fs::path("/a/s.json.tmp"));

  auto dir = temp_dir();
  auto target = dir / "link.json";
  write_json_atomic(target, {{"name", "Điện thoại"}, {"n", 1}}, 0600);
  // The expected text pins the format: two-space indent, keys in insertion order, non-ASCII text
  // kept as raw UTF-8, and a trailing newline.
  EXPECT_EQ(slurp(target), "{\n  \"name\": \"Điện thoại\",\n  \"n\": 1\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Once the write succeeds, the temporary file must not remain beside the target.
  EXPECT_FALSE(fs::exists(dir / "link.json.tmp"));
  fs::remove_all(dir);
}

TEST(AtomicFile, FailureLeavesTargetUntouched) {
  auto dir = temp_dir();
  auto target = dir / "pages.json";
  write_file_atomic(target, "old");
  // A folder in the temporary file's place makes the write fail.
  fs::create_directory(dir / "pages.json.tmp");
  EXPECT_THROW(write_file_atomic(target, "new"), std::system_error);
  EXPECT_EQ(slurp(target), "old");
  fs::remove_all(dir);
}

// The parent kills a child that keeps rewriting the file, then checks that the target holds one
// whole version and never a mix.
TEST(AtomicFile, KilledWriterNeverTearsTarget) {
  auto dir = temp_dir();
  auto target = dir / "pages.json";
  const std::string small = "{\"a\": 1}";
  write_file_atomic(target, small);
  // 8 << 20 is 8388608 bytes, so each big write lasts long enough for the kill to land in the
  // middle of it.
  const std::string big(8 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    // The child never leaves this loop; only the SIGKILL below ends it.
    if (pid == 0) {
      for (;;) {
        write_file_atomic(target, big);
        write_file_atomic(target, small);
      }
    }
    // The wait grows by 17 ms each round (30, 47, 64, 81, 98 ms), so the kills land at different
    // points of the write cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string now = slurp(target);
    EXPECT_TRUE(now == small || now == big) << "torn file of " << now.size() << " bytes";
  }
  fs::remove_all(dir);
}

TEST(Process, CapturesOutputAndStatus) {
  auto r = run_process({"sh", "-c", "printf 'a b'; printf err >&2; exit 3"}, 5s);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "a b");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  // A nonzero exit code makes ok() false even though the process started.
  EXPECT_FALSE(r.ok());
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // printf reuses the "%s|" format for each remaining argument, so every argument must arrive
  // verbatim.
  auto r = run_process({"printf", "%s|", "$(echo hi)", "a;b", "'q'"}, 5s);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "$(echo hi)|a;b|'q'|");
}

TEST(Process, TimeoutKillsTheChildAndItsGroup) {
  auto start = std::chrono::steady_clock::now();
  // The shell backgrounds one sleep and waits on another. Finishing well under 5 s, against 30 s
  // sleeps, shows that both were stopped.
  auto r = run_process({"sh", "-c", "sleep 30 & sleep 30"}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, MissingProgramIsNotStarted) {
  auto r = run_process({"/nonexistent/quorlin-nothing"}, 1s);
  EXPECT_FALSE(r.started);
  // find_on_path returns an empty optional when no match is found.
  EXPECT_FALSE(find_on_path("quorlin-no-such-program").has_value());
  EXPECT_TRUE(find_on_path("sh").has_value());
}

TEST(Process, DetachedChildIsReaped) {
  auto dir = temp_dir();
  ASSERT_TRUE(spawn_detached({"sh", "-c", "echo done > " + (dir / "f").string()}));
  // Polls for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && !fs::exists(dir / "f"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(dir / "f"));
  // The pause gives the detached child time to be reaped before the non-blocking check.
  std::this_thread::sleep_for(100ms);
  // No zombie left behind: waitpid finds no child of ours.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  fs::remove_all(dir);
}

TEST(Text, CodePointsAndCases) {
  struct Case {
    std::string in;
    size_t len;
    std::string lower, upper;
  } cases[] = {
      {"", 0, "", ""},
      {"abc", 3, "abc", "ABC"},
      {"Điều 5", 6, "điều 5", "ĐIỀU 5"},
      {"ỦY BAN", 6, "ủy ban", "ỦY BAN"},
  };
  for (const auto& c : cases) {
    // The length counts code points, not bytes: "Điều 5" is 6 code points but more bytes.
    EXPECT_EQ(cp_length(c.in), c.len) << c.in;
    EXPECT_EQ(to_lower(c.in), c.lower);
    EXPECT_EQ(to_upper(c.in), c.upper);
  }
  EXPECT_EQ(cp_prefix("Điều khoản", 4), "Điều");
  // Asking for more code points than the string has returns the whole string.
  EXPECT_EQ(cp_prefix("ab", 10), "ab");
  EXPECT_EQ(nfc(nfd("ệ")), "ệ");
  // Decomposing ệ gives a base letter plus two combining marks, which is 3 code points.
  EXPECT_EQ(cp_length(nfd("ệ")), 3u);
  EXPECT_TRUE(is_valid_utf8("Việt"));
  EXPECT_FALSE(is_valid_utf8("\xff\xfe"));
  EXPECT_EQ(strip("  x y \n"), "x y");
}

TEST(Text, ExpandUser) {
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(expand_user("~"), "/home/u");
  EXPECT_EQ(expand_user("~/x/link.json"), "/home/u/x/link.json");
  // Only a bare "~" or a leading "~/" expands. Both "~name" and a "~" in the middle of a path are
  // left as they are.
  EXPECT_EQ(expand_user("~other/x"), "~other/x");
  EXPECT_EQ(expand_user("/a/~/b"), "/a/~/b");
  EXPECT_EQ(expand_user(""), "");
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  // base64url uses '-' and '_' and adds no padding, so two bytes give three characters with no
  // '='.
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url("foobar"), "Zm9vYmFy");
  auto u = uuid4_hex();
  EXPECT_EQ(u.size(), 32u);
  // The 32 hex digits carry no dashes, and index 12 holds the version digit.
  EXPECT_EQ(u[12], '4');
  EXPECT_NE(uuid4_hex(), u);
  EXPECT_EQ(random_hex(16).size(), 16u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(random_below(32), 32u);
}
