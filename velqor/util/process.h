// Starting child programs: always with an argument vector, never a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velqor::util {

struct ProcessResult {
  bool started = false;    // false: the program could not be started (not found, not executable)
  bool timed_out = false;  // the child ran past its time-out and was killed
  int exit_code = -1;      // exit status when it exited normally, otherwise -1
  int signal = 0;          // the signal that ended it, if any
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

struct ProcessOptions {
  // Extra "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env;
  // Working directory of the child; empty keeps ours.
  std::string cwd;
};

// Runs argv[0] (looked up on PATH when it has no slash) with standard input
// from /dev/null, captures both output streams and waits at most `timeout`.
// On expiry the child's whole process group is killed and `timed_out` set.
// Never throws for failures of the child; argv must not be empty.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const ProcessOptions& options = {});

// Starts argv without waiting for it. A background thread reaps the child so
// no zombie remains. Returns false when the program could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// Full path of `name` on the search path, or nothing.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace velqor::util
