/*
 * Runs external programs through posix_spawnp with an explicit argument vector. run_process
 * creates two close-on-exec pipes and spawns the child into its own process group, with the pipes'
 * write ends as its stdout and stderr. The parent then closes those ends and polls both read ends
 * until end-of-file or the deadline. Finally it reaps the child, killing the child's group if time
 * ran out. spawn_detached uses the same spawn helper without pipes and hands reaping to a detached
 * thread. find_on_path searches PATH for a regular executable file.
 */
#include "velqor/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace velqor::util {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int fd[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other children started at the same time. The child still
  // gets the write end because dup2 in the file actions makes a copy without that flag.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  // Both ends are closed on every exit path, so an early return never leaks descriptors.
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Inherited environment with the overrides applied; keeps the storage alive
// for posix_spawn.
struct Env {
  std::vector<std::string> entries;
  std::vector<char*> ptrs;
  explicit Env(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> by_name;
    std::vector<std::string> order;
    // Entries are keyed by the text before the first '='. A later entry replaces an earlier one
    // but keeps the earlier one's position. Example: an inherited PATH=a with an extra PATH=b
    // yields PATH=b where PATH=a stood.
    auto put = [&](const std::string& e) {
      std::string name = e.substr(0, e.find('='));
      if (!by_name.count(name)) order.push_back(name);
      by_name[name] = e;
    };
    for (char** p = environ; p && *p; ++p) put(*p);
    for (const auto& e : extra) put(e);
    for (const auto& n : order) entries.push_back(by_name[n]);
    // ptrs point into the strings of entries, so entries must not change after this point and Env
    // must outlive the spawn call.
    for (auto& e : entries) ptrs.push_back(e.data());
    ptrs.push_back(nullptr);
  }
};

struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& a) : store(a) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// posix_spawnp with stdin from /dev/null, stdout/stderr to the given fds (or
// /dev/null), every other descriptor closed, in a process group of its own.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, const ProcessOptions& opt) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Server sockets are not close-on-exec; a dialog helper must not keep them.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  // Group 0 makes the child the leader of a new group whose id is its pid. This lets run_process
  // reach the child's descendants with kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  // Resets these signals to their defaults in the child, so an ignored SIGPIPE or a handler in
  // this process does not carry over. The signal mask is cleared in the same way.
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  Argv args(argv);
  Env env(opt.env);
  pid_t pid = -1;
  // posix_spawnp returns an error code instead of setting errno. Any failure, including a program
  // that is not found, yields -1.
  int rc = posix_spawnp(&pid, args.ptrs[0], &fa, &attr, args.ptrs.data(), env.ptrs.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void decode_status(int status, ProcessResult& r) {
  // exit_code is set only for a normal exit and signal only for death by a signal. Other fields
  // stay as initialised.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const ProcessOptions& options) {
  ProcessResult r;
  if (argv.empty()) return r;
  Pipe out, err;
  if (!out.open() || !err.open()) return r;
  pid_t pid = spawn(argv, out.fd[1], err.fd[1], options);
  // The parent must drop its copies of the write ends. Otherwise the read ends would never see
  // end-of-file after the child exits.
  out.close_end(1);
  err.close_end(1);
  if (pid < 0) return r;
  r.started = true;

  const auto deadline = Clock::now() + timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err_open) fds[n++] = {err.fd[0], POLLIN, 0};
    // Waits at most one second per round so the deadline is checked again. A poll error other than
    // EINTR ends reading and moves on to waiting.
    int pr = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n && pr > 0; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // POLLHUP without data makes read return 0, which marks that stream closed. A read error
      // other than EINTR does the same.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = fds[i].fd == out.fd[0];
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }

  int status = 0;
  if (!r.timed_out) {
    // Output closed; the child may still be running (it could have closed its
    // streams on purpose), so the time-out keeps applying to the wait.
    for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        decode_status(status, r);
        return r;
      }
      if (w < 0 && errno != EINTR) return r;
      if (Clock::now() >= deadline) {
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  decode_status(status, r);
  r.exit_code = -1;
  return r;
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  pid_t pid = spawn(argv, -1, -1, {});
  if (pid < 0) return false;
  // The thread holds only the pid and blocks until the child ends, so the child's process table
  // entry is released.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

std::optional<std::string> find_on_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto runnable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name containing a slash is checked as given, relative to the working directory, with no PATH
  // search.
  if (name.find('/') != std::string::npos) return runnable(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to this fixed list. A PATH that is set but empty is used as it is,
  // giving one empty entry.
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Using <= lets a trailing ':' produce a last empty entry. Example: "/bin:" tries "/bin/name"
  // and then "./name".
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    // An empty entry means the working directory.
    std::string cand = (end > start ? p.substr(start, end - start) : std::string(".")) + "/" + name;
    if (runnable(cand)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace velqor::util
