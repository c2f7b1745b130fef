// Requests per second of the service as the window and phones meet it:
// GET /api/health and GET /api/pages with 100 pages, 16 keep-alive
// connections from a load generator on loopback, against the real QuorlinPC
// program (--no-window) on temporary folders; and the program's peak memory
// (VmHWM) while it served them. Prints JSON.
//
// Usage: bench_http_bench [seconds per run (3)] [runs (3)]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "velqor/image_io.h"
#include "velqor/store.h"

// Read below so the spawned program inherits this process's environment, less any QUORLINPC_
// variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
// Each connection is one thread running client_loop on its own socket, so this is also the number
// of requests in flight.
constexpr int CONNECTIONS = 16;
// Stored before the program starts, so /api/pages lists this many entries.
constexpr int PAGES = 100;

// Returns a socket connected to loopback with Nagle's delay turned off, or -1 when the connect
// fails.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// One keep-alive client: request, whole reply, again, until `stop`.
// Reconnects when the server closes (it limits requests per connection).
long client_loop(int port, const std::string& path, const std::atomic<bool>& stop) {
  // No Connection header is sent, so under HTTP/1.1 the connection stays open between requests.
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  long done = 0;
  int fd = -1;
  std::string buf;
  char tmp[65536];
  // Stop is checked only between requests; a reply in progress is read to its end first.
  while (!stop) {
    if (fd < 0) {
      fd = connect_to(port);
      buf.clear();
      // A refused connect is retried at once, with no pause, until stop.
      if (fd < 0) continue;
    }
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of SIGPIPE; a short send
    // also drops the socket and reconnects.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      fd = -1;
      continue;
    }
    bool ok = false, close_after = false;
    for (;;) {
      // A reply is complete once the blank line and Content-Length body bytes are buffered:
      // headers ending at offset 100 with length 50 need 154 bytes. Those are erased and any extra
      // bytes stay for the next reply.
      auto head = buf.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::string headers = buf.substr(0, head);
        auto cl = headers.find("Content-Length: ");
        std::size_t length = cl == std::string::npos ? 0 : std::stoul(headers.substr(cl + 16));
        close_after = headers.find("Connection: close") != std::string::npos;
        if (buf.size() >= head + 4 + length) {
          // Only a 200 status counts as a served request.
          ok = headers.starts_with("HTTP/1.1 200");
          buf.erase(0, head + 4 + length);
          break;
        }
      }
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      // Zero or a negative result means the peer closed or failed; ok stays false, so the request
      // is not counted and the socket is reopened.
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    if (ok) ++done;
    if (!ok || close_after) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  return done;
}

// Elapsed time is measured rather than taken as `seconds`, since replies in flight when stop is
// set still finish: 48000 replies in 3.2 s give 15000 per second.
double requests_per_second(int port, const std::string& path, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<long> counts(CONNECTIONS);
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < CONNECTIONS; ++i) {
    // Each thread writes only its own slot, and all are joined before the counts are summed, so no
    // lock is needed.
    threads.emplace_back([&, i] { counts[i] = client_loop(port, path, stop); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (long c : counts) total += c;
  return total / elapsed;
}

// Odd sizes take the middle value, even sizes average the two middle ones: {4,1,3,2} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The VmHWM value is in kB; stol skips the leading spaces and stops at the unit. Returns -1 when
// the line or the process is gone.
long vm_hwm_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Binding port 0 makes the kernel pick an unused loopback port, which is read back and released
// for the program to take.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  int runs = argc > 2 ? std::stoi(argv[2]) : 3;

  char tmpl[] = "/tmp/vqhttpbenchXXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;

  {  // 100 pages of a realistic stored size (a page scan of 1240 x 1754).
    velqor::image_io::init();
    // Grey noise around 200 in one band, joined into three identical bands, is encoded once and
    // stored PAGES times.
    vips::VImage page = vips::VImage::gaussnoise(1240, 1754, vips::VImage::option()->set("mean", 200.0))
                            .cast(VIPS_FORMAT_UCHAR);
    std::string jpeg = velqor::image_io::encode_jpeg(vips::VImage::bandjoin({page, page, page}), {});
    velqor::PageStore store(dir / "session");
    for (int i = 0; i < PAGES; ++i) store.add(jpeg);
  }

  int port = free_port();
  std::string program = (fs::path(VQ_BINARY_DIR) / "QuorlinPC").string();
  std::vector<std::string> args = {program, "--no-window", "--port", std::to_string(port)};
  // These point the program at the temporary folders the pages were stored in; the loop below
  // keeps the rest of the environment.
  std::vector<std::string> env = {"QUORLINPC_SESSION_DIR=" + (dir / "session").string(),
                                  "QUORLINPC_BUILD_DIR=" + (dir / "build").string(),
                                  "QUORLINPC_STATE=" + (dir / "link.json").string()};
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (!s.starts_with("QUORLINPC_")) env.push_back(s);
  }
  // These pointers refer into args and env, which must stay alive until posix_spawn returns.
  std::vector<char*> argv_c, envp;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program's status lines go to /dev/null so only the JSON reaches this process's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv_c.data(), envp.data()) != 0) {
    std::cerr << "cannot start " << program << "\n";
    return 1;
  }
  // Ready when the health route answers.
  for (int i = 0; i < 200; ++i) {
    // Up to 200 tries 50 ms apart, about 10 s; the runs start even if none connect.
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Peak memory after start-up and before any load.
  long idle_kb = vm_hwm_kb(pid);

  nlohmann::json out;
  out["connections"] = CONNECTIONS;
  out["seconds_per_run"] = seconds;
  out["runs"] = runs;
  for (const auto& [name, path] : {std::pair<std::string, std::string>{"health", "/api/health"},
                                   {"pages_100", "/api/pages"}}) {
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) rates.push_back(requests_per_second(port, path, seconds));
    out[name + "_requests_per_second_median"] = std::lround(median(rates));
    out[name + "_requests_per_second_runs"] = rates;
  }
  out["server_peak_rss_mb_at_start"] = idle_kb / 1024.0;
  // VmHWM is the peak since start, so this covers both routes' runs.
  out["server_peak_rss_mb"] = vm_hwm_kb(pid) / 1024.0;

  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // SIGINT ends the program's server-only sleep; a death by signal is recorded as -1.
  out["server_exit_status"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  fs::remove_all(dir);
  std::cout << out.dump(2) << std::endl;
  return 0;
}
