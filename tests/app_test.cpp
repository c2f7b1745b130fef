// The QuorlinPC program as a user runs it: started with temporary folders,
// its status lines read from its output, its service asked over loopback,
// stopped with a signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

// The process environment that the Program constructor copies from, because posix_spawn takes an
// explicit envp array and does not inherit one.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test runs this executable from the build folder, and ProgramTest::SetUp fails a test at
// once when the file is missing.
const fs::path PROGRAM = fs::path(VQ_BINARY_DIR) / "QuorlinPC";

// A listening socket that keeps a port busy.
class BusyPort {
 public:
  // Binds on all interfaces, so any address the program might use on this port collides with it;
  // ok() is false when bind or listen failed, which means the port was already taken.
  explicit BusyPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  // Closing the socket frees the port, so a BusyPort keeps its port busy for exactly as long as
  // the object lives in a test.
  ~BusyPort() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Probes by binding and closing straight away. True only means a bind worked a moment ago, not
// that the port stays free afterwards.
bool port_is_free(int port) {
  BusyPort probe(port);
  return probe.ok();
}

// A base port with `n` free ports from it, picked at random high up.
int free_port_range(int n) {
  // Seeded from random_device, so separate runs draw different bases.
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Example: with n = 4 and base 31000, ports 31000 to 31003 must all bind. The inner loop stops
    // at the first busy one and a new base is drawn, for up to 200 draws before giving up with an
    // exception.
    int base = std::uniform_int_distribution<int>(20000, 60000)(rng);
    bool all = true;
    for (int i = 0; i < n && all; ++i) all = port_is_free(base + i);
    if (all) return base;
  }
  throw std::runtime_error("no free port range");
}

// The program running as a child with its output on pipes.
class Program {
 public:
  // Starts PROGRAM with args placed after argv[0]. Each env entry has the form NAME=value; it
  // removes any inherited variable of the same name and is appended after the inherited ones.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, fd 1 and fd 2 become the pipes' write ends, and the read ends are closed there
    // so only the parent holds them.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> argv_s = {PROGRAM.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      // Matches on the text before '='; for example, an inherited HOME=/root is dropped when env
      // contains HOME=/tmp/x/home.
      for (const auto& mine : env) replaced |= mine.substr(0, mine.find('=')) == name;
      // No display: the window module cannot start here.
      if (!replaced && name != "DISPLAY" && name != "WAYLAND_DISPLAY") env_s.push_back(entry);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The char pointers in argv and envp point into argv_s and env_s, which are still alive while
    // posix_spawn copies them.
    int rc = posix_spawn(&pid_, PROGRAM.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has already closed its write ends, so a read returns 0 (end of file) once the
    // child has closed its own copies, for instance by exiting.
    out_ = out[0];
    err_ = err[0];
    // rc is the error number that posix_spawn returns, and zero means the child started.
    if (rc != 0) throw std::runtime_error("cannot start " + PROGRAM.string());
  }

  // A child that was never reaped through wait() is killed and reaped here, so no test leaves the
  // program running or a zombie behind.
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output, or nothing when none comes in time.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 30s) {
    // Lines are cut from out_buf_, which can hold several lines from one read. Text left over
    // stays there for the next call or for rest_of_stdout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Gives nothing once the deadline passes. It also gives nothing when read returns 0 or less,
      // meaning standard output was closed or the read failed.
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      // A poll timeout or error goes back to the top, where the deadline check ends the wait.
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf_.append(buf, static_cast<size_t>(n));
    }
  }

  // Only sends the signal; a test sees the exit through wait().
  void signal(int sig) { ::kill(pid_, sig); }

  // Exit status after it ended (waiting at most `timeout`), or nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s) {
    // Polls waitpid with WNOHANG every 20 ms instead of blocking, so a program that never exits
    // fails the test after timeout rather than hanging it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // Death by a signal is reported as 128 plus the signal number, as a shell does (for
        // example 137 for SIGKILL). So the tests that expect 0 after SIGINT require the program to
        // catch the signal and exit normally.
        return 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Everything left on standard output and standard error (after exit).
  std::string rest_of_stdout() { return out_buf_ + drain(out_); }
  // Reads until end of file, so calling it while the child still holds standard error open blocks
  // until the child closes it.
  std::string all_stderr() { return drain(err_); }

 private:
  // Blocking reads until read returns 0 (end of file) or an error.
  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

  // exited_ is set once wait() has reaped the child, so the destructor neither signals nor waits
  // on a pid that is already gone.
  pid_t pid_ = -1;
  bool exited_ = false;
  int out_ = -1, err_ = -1;
  // Bytes already read from standard output but not yet returned as a line.
  std::string out_buf_;
};

class ProgramTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder from mkdtemp, and env() points all of the program's data paths
  // into it.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(PROGRAM)) << PROGRAM;
    char tmpl[] = "/tmp/vqappXXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Overrides the session, build and state paths and HOME so the program writes nothing outside
  // dir. A "~" in arguments then expands under dir/home, as the first test checks.
  std::vector<std::string> env() const {
    return {"QUORLINPC_SESSION_DIR=" + (dir / "session").string(),
            "QUORLINPC_BUILD_DIR=" + (dir / "build").string(),
            "QUORLINPC_STATE=" + (dir / "link.json").string(), "HOME=" + (dir / "home").string()};
  }

  // Reads status lines up to and including the one starting with `last`.
  std::vector<std::string> lines_until(Program& p, const std::string& last) {
    // Ends at the first line that starts with last, or earlier when line() times out or hits end
    // of file; in that case the marker line is missing and the caller's assertions fail.
    std::vector<std::string> lines;
    while (auto l = p.line()) {
      lines.push_back(*l);
      if (l->starts_with(last)) break;
    }
    return lines;
  }

  fs::path dir;
};

// Returns the "port" field of the JSON body from /api/health, or -1 when the connection fails or
// the status is not 200. Tests use -1 to show that the server has stopped.
int health_port(int port) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/api/health");
  if (!res || res->status != 200) return -1;
  return nlohmann::json::parse(res->body)["port"];
}

TEST_F(ProgramTest, ServerOnlyRunReportsAndStopsOnInterrupt) {
  int port = free_port_range(1);
  // The session directory is given as "~/scans", and it is expected under dir/home because HOME
  // was overridden.
  Program p({"--no-window", "--port", std::to_string(port), "--session-dir", "~/scans"}, env());
  auto lines = lines_until(p, "[Quorlin PC] Chế độ chỉ máy chủ.");
  ASSERT_GE(lines.size(), 5u);
  std::string p_s = std::to_string(port);
  EXPECT_EQ(lines[0], "[Quorlin PC] Máy chủ: http://127.0.0.1:" + p_s);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m,
                               std::regex(R"(\[Quorlin PC\] Chế độ: (Wi-Fi LAN|USB-C) · ([0-9.]+))")))
      << lines[1];
  std::string ip = m[2];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(R"(\[Quorlin PC\] Liên kết: http://)" + std::regex_replace(ip, std::regex(R"(\.)"), R"(\.)") +
                           ":" + p_s + R"(/pair/[A-HJ-NP-Z2-9]{10})")))
      << lines[2];
  EXPECT_EQ(lines[3], "[Quorlin PC] Phiên làm việc: " + (dir / "home" / "scans").string());
  EXPECT_EQ(lines.back(), "[Quorlin PC] Chế độ chỉ máy chủ. Ctrl+C để dừng.");
  for (std::size_t i = 4; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("[Quorlin PC] Mạng khả dụng: ")) << lines[i];
  }
  // The server already answers on the reported port by the time the final report line is out, and
  // the data folders and state file exist.
  EXPECT_EQ(health_port(port), port);
  EXPECT_TRUE(fs::is_directory(dir / "home" / "scans"));
  EXPECT_TRUE(fs::is_directory(dir / "build"));
  EXPECT_TRUE(fs::exists(dir / "link.json"));

  // After SIGINT the program must exit with 0, print nothing more on either stream, and stop
  // answering health requests.
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.rest_of_stdout(), "");
  EXPECT_EQ(p.all_stderr(), "");
  EXPECT_EQ(health_port(port), -1);
}

// Ports base to base+2 are held, so the program is expected to report that it moved to base+3
// before its server line. Drawing a range of four also made sure base+3 was free.
TEST_F(ProgramTest, BusyPortsShiftTheService) {
  int base = free_port_range(4);
  BusyPort a(base), b(base + 1), c(base + 2);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  Program p({"--no-window", "--port", std::to_string(base)}, env());
  auto first = p.line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "[Quorlin PC] Cổng " + std::to_string(base) + " đang bận, dùng cổng " +
                        std::to_string(base + 3) + ".");
  auto second = p.line();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "[Quorlin PC] Máy chủ: http://127.0.0.1:" + std::to_string(base + 3));
  lines_until(p, "[Quorlin PC] Chế độ chỉ máy chủ.");
  EXPECT_EQ(health_port(base + 3), base + 3);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// With ten ports in a row taken, start-up fails with status 1 and a message naming base to base+9,
// and none of the three data paths exists. So the search covers ten ports starting at the
// requested one and runs before anything is created.
TEST_F(ProgramTest, TenBusyPortsEndStartUpBeforeAnythingIsCreated) {
  int base = free_port_range(10);
  std::vector<std::unique_ptr<BusyPort>> busy;
  for (int i = 0; i < 10; ++i) {
    busy.push_back(std::make_unique<BusyPort>(base + i));
    ASSERT_TRUE(busy.back()->ok());
  }
  Program p({"--no-window", "--port", std::to_string(base)}, env());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.rest_of_stdout(), "");
  EXPECT_EQ(p.all_stderr(), "Không tìm được cổng trống trong khoảng " + std::to_string(base) + "-" +
                                std::to_string(base + 9) + "\n");
  EXPECT_FALSE(fs::exists(dir / "session"));
  EXPECT_FALSE(fs::exists(dir / "build"));
  EXPECT_FALSE(fs::exists(dir / "link.json"));
}

TEST_F(ProgramTest, WithoutTheWindowModuleItRunsAsAServer) {
  int port = free_port_range(1);
  // There is no --no-window here, and Program removed DISPLAY and WAYLAND_DISPLAY, so loading the
  // window fails. The notice about it is the last line read, no server-only line comes before it,
  // and the server still answers.
  Program p({"--port", std::to_string(port)}, env());
  auto lines = lines_until(p, "[Quorlin PC] Không nạp được ");
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  EXPECT_TRUE(last.starts_with("[Quorlin PC] Không nạp được WebKitGTK (")) << last;
  EXPECT_TRUE(last.ends_with("). Chạy chế độ máy chủ.")) << last;
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("[Quorlin PC] Chế độ chỉ máy chủ")) << l;
  EXPECT_EQ(health_port(port), port);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(ProgramTest, LinkedPhoneIsNamedInTheReport) {
  fs::create_directories(dir);
  // A state file written in advance with one linked device; the secret is just 64 'a' characters
  // of the right length.
  std::ofstream(dir / "link.json") << R"({"version": 1, "app_secret": ")" << std::string(64, 'a')
                                   << R"(", "device": {"id": "0123456789abcdef", "name": "Pixel 8",
                                        "platform": "", "secret_hash": "", "created": 1,
                                        "last_seen": 1, "mode": "wifi"},
                                        "sessions": [], "preferred": {"mode": "wifi", "ip": ""}})";
  int port = free_port_range(1);
  Program p({"--no-window", "--port", std::to_string(port)}, env());
  auto lines = lines_until(p, "[Quorlin PC] Chế độ chỉ máy chủ.");
  ASSERT_GE(lines.size(), 3u);
  // The third report line names the linked device, and its empty platform shows as empty
  // parentheses.
  EXPECT_EQ(lines[2], "[Quorlin PC] Đã liên kết: Pixel 8 ()");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(ProgramTest, UsageErrorsStopBeforeAnythingHappens) {
  // Each of these argument sets must end with status 2 and something on standard error, and must
  // create neither the session folder nor the state file.
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "abc"},
                                        std::vector<std::string>{"--port", "8777.5"},
                                        std::vector<std::string>{"--frobnicate"},
                                        std::vector<std::string>{"extra"}}) {
    Program p(args, env());
    EXPECT_EQ(p.wait(), 2) << args[0];
    EXPECT_NE(p.all_stderr(), "") << args[0];
  }
  EXPECT_FALSE(fs::exists(dir / "session"));
  EXPECT_FALSE(fs::exists(dir / "link.json"));

  // --help exits with 0 and prints the usage text on standard output.
  Program help({"--help"}, env());
  EXPECT_EQ(help.wait(), 0);
  std::string text = help.rest_of_stdout();
  EXPECT_TRUE(text.starts_with("Quorlin PC")) << text;
  EXPECT_NE(text.find("Chỉ chạy máy chủ cpp-httplib"), std::string::npos) << text;
  EXPECT_NE(text.find("Bật chế độ gỡ lỗi WebKitGTK"), std::string::npos) << text;
}

TEST_F(ProgramTest, BindingAnAddressOfAnotherMachineFails) {
  int port = free_port_range(1);
  // The address is not one of this machine's, so the bind fails: exit 1, the address appears on
  // standard error, and nothing goes to standard output.
  Program p({"--no-window", "--port", std::to_string(port), "--bind", "192.0.2.123"}, env());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.rest_of_stdout(), "");
  EXPECT_NE(p.all_stderr().find("192.0.2.123"), std::string::npos);
  // Created before the bind, as start-up goes.
  EXPECT_TRUE(fs::is_directory(dir / "session"));
}

TEST_F(ProgramTest, HealthWaitFailsWhenLoopbackIsNotServed) {
  // 127.0.0.2 is this machine, but the health wait asks 127.0.0.1.
  int port = free_port_range(1);
  Program p({"--no-window", "--port", std::to_string(port), "--bind", "127.0.0.2"}, env());
  EXPECT_EQ(p.wait(60s), 1);
  EXPECT_EQ(p.rest_of_stdout(), "");
  EXPECT_EQ(p.all_stderr(), "Không khởi động được máy chủ cpp-httplib\n");
}

}  // namespace
