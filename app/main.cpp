// QuorlinPC: starts the local HTTP service and the desktop window.
//
// Start-up: command line, a free port (the requested one or one of the next
// nine), the page store, the link manager and the build folder, the server
// on a background thread, a wait until the service answers its own health
// route, a short status report; then the window, or a server-only sleep
// until Ctrl+C (or SIGTERM). The window lives in a module loaded at run time
// so this program never links the toolkit; when the module cannot be loaded
// or started, the program runs as a server only.

#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "velqor/config.h"
#include "velqor/dialogs.h"
#include "velqor/link.h"
#include "velqor/networks.h"
#include "velqor/store.h"
#include "velqor/util/text.h"
#include "velqor/web/app.h"
#include "window/window_api.h"

namespace velqor::app {
namespace {

// Names of the platform components, as the console and the help name them.
constexpr const char* HTTP_FRAMEWORK = "cpp-httplib";
constexpr const char* WEBVIEW_TOOLKIT = "WebKitGTK";

constexpr int PORT_ATTEMPTS = 10;
constexpr double HEALTH_TIMEOUT = 8.0;  // seconds
constexpr auto HEALTH_ATTEMPT = std::chrono::milliseconds(500);
constexpr auto HEALTH_PAUSE = std::chrono::milliseconds(150);
// How long a normal end waits for requests still being served.
constexpr auto DRAIN = std::chrono::seconds(2);

// One status line on standard output, flushed at once.
void say(const std::string& text) {
  std::cout << "[Quorlin PC] " << text << std::endl;
}

// Whether an IPv4 TCP socket with address reuse can be bound to `port` on
// the wildcard address. Numbers that are not ports are never free.
bool port_free(int port) {
  if (port < 1 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The requested port or the first free one of the next nine, and whether it
// moved; nothing when all ten are busy.
std::optional<std::pair<int, bool>> choose_port(int preferred) {
  for (int i = 0; i < PORT_ATTEMPTS; ++i) {
    if (port_free(preferred + i)) return std::make_pair(preferred + i, i != 0);
  }
  return std::nullopt;
}

// Polls GET /api/health on 127.0.0.1 until it answers 200 or the time runs
// out: 0.5 s per attempt, 0.15 s between failed ones.
bool wait_for_health(int port, double timeout = HEALTH_TIMEOUT) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(timeout));
  while (clock::now() < deadline) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(HEALTH_ATTEMPT);
    client.set_read_timeout(HEALTH_ATTEMPT);
    client.set_write_timeout(HEALTH_ATTEMPT);
    auto res = client.Get("/api/health");
    if (res && res->status == 200) return true;
    std::this_thread::sleep_for(HEALTH_PAUSE);
  }
  return false;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// From here on SIGINT and SIGTERM wait for sleep_until_interrupted() instead
// of ending the program. Called before the line that tells the user to press
// Ctrl+C, so a prompt Ctrl+C is not lost.
void hold_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Sleeps in steps of one second until SIGINT or SIGTERM arrives. The signals
// are blocked on every other thread, so they come here.
void sleep_until_interrupted() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  timespec step{1, 0};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &step);
    if (sig == SIGINT || sig == SIGTERM) return;
  }
}

// The window module, loaded from the program's own folder.
struct WindowModule {
  quorlin_window_init_fn init = nullptr;
  quorlin_window_run_fn run = nullptr;
  quorlin_window_save_dialog_fn save_dialog = nullptr;
};

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Loads and starts the toolkit; on failure returns the reason.
std::variant<WindowModule, std::string> load_window() {
  std::string path = (executable_dir() / QUORLIN_WINDOW_LIBRARY).string();
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return std::string(why ? why : "dlopen failed");
  }
  WindowModule m;
  m.init = reinterpret_cast<quorlin_window_init_fn>(::dlsym(lib, "quorlin_window_init"));
  m.run = reinterpret_cast<quorlin_window_run_fn>(::dlsym(lib, "quorlin_window_run"));
  m.save_dialog =
      reinterpret_cast<quorlin_window_save_dialog_fn>(::dlsym(lib, "quorlin_window_save_dialog"));
  if (!m.init || !m.run) return path + ": quorlin_window_init/quorlin_window_run missing";
  char error[512] = {};
  if (m.init(error, sizeof error) != 0) {
    return std::string(error[0] ? error : "the toolkit could not start");
  }
  return m;
}

// Hands the window's save dialog to the dialogs module.
void install_save_dialog(quorlin_window_save_dialog_fn fn) {
  if (!fn) return;
  dialogs::set_window_save_dialog(
      [fn](const dialogs::WindowSaveRequest& req) -> std::optional<std::vector<std::string>> {
        char path[4096] = {};
        int r = fn(req.directory.c_str(), req.file_name.c_str(), req.file_type.c_str(), path,
                   sizeof path);
        if (r < 0) return std::nullopt;
        if (r == 0) return std::vector<std::string>{};
        return std::vector<std::string>{path};
      });
}

void print_status(LinkManager& link, int port, const std::string& session_dir) {
  std::vector<NetworkEntry> networks = list_networks();
  auto preferred = link.preferred();
  NetworkEntry selected = resolve_network(networks, preferred.value("mode", ""),
                                          preferred.value("ip", ""));
  std::string ip = selected.value("ip", "127.0.0.1");
  say("Máy chủ: http://127.0.0.1:" + std::to_string(port));
  say("Chế độ: " + selected.value("mode_label", mode_label(selected.value("mode", ""))) + " · " +
      ip);
  if (auto info = link.device_info()) {
    say("Đã liên kết: " + info->value("name", "") + " (" + info->value("platform", "") + ")");
  } else {
    say("Liên kết: http://" + ip + ":" + std::to_string(port) + "/pair/" + link.token());
  }
  say("Phiên làm việc: " + session_dir);
  if (networks.size() > 1) {
    std::string list;
    for (const auto& n : networks) {
      if (!list.empty()) list += ", ";
      list += n.value("iface", "") + "=" + n.value("ip", "") + " (" + n.value("mode", "") + ")";
    }
    say("Mạng khả dụng: " + list);
  }
}

// Stops the server (again, if it already was) when main returns, whatever
// the road out.
struct ShutdownOnExit {
  web::App* app = nullptr;
  ~ShutdownOnExit() {
    if (app) app->stop();
  }
};

int run(int argc, char** argv) {
  CLI::App cli{config::APP_NAME};
  int port = config::DEFAULT_PORT;
  std::string bind = config::DEFAULT_BIND;
  bool no_window = false;
  bool debug = false;
  std::string session_dir = config::SESSION_DIR.string();
  cli.add_option("--port", port);
  cli.add_option("--bind", bind);
  cli.add_flag("--no-window", no_window, std::string("Chỉ chạy máy chủ ") + HTTP_FRAMEWORK);
  cli.add_flag("--debug", debug, std::string("Bật chế độ gỡ lỗi ") + WEBVIEW_TOOLKIT);
  cli.add_option("--session-dir", session_dir);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Usage errors end like other command-line tools' (status 2).
    return cli.exit(e) == 0 ? 0 : 2;
  }

  auto chosen = choose_port(port);
  if (!chosen) {
    std::cerr << "Không tìm được cổng trống trong khoảng " << port << "-" << port + PORT_ATTEMPTS - 1
              << std::endl;
    return 1;
  }
  const int server_port = chosen->first;
  if (chosen->second) {
    say("Cổng " + std::to_string(port) + " đang bận, dùng cổng " + std::to_string(server_port) +
        ".");
  }
  session_dir = util::expand_user(session_dir);

  std::unique_ptr<PageStore> store;
  std::unique_ptr<LinkManager> link;
  std::unique_ptr<web::App> app;
  ShutdownOnExit shutdown_guard;
  try {
    store = std::make_unique<PageStore>(session_dir);
    link = std::make_unique<LinkManager>(config::STATE_PATH);
    std::filesystem::create_directories(config::BUILD_DIR);
    app = web::create_app(*store, *link, server_port, config::BUILD_DIR);
    shutdown_guard.app = app.get();
    std::string error;
    if (!app->bind(bind, server_port, &error)) {
      throw std::runtime_error("Không mở được máy chủ trên " + bind + ":" +
                               std::to_string(server_port) + ": " + error);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  // The server thread and every request thread it starts leave SIGINT and
  // SIGTERM to the main thread.
  sigset_t signals = stop_signals(), previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  std::thread([server = app.get()] { server->listen_after_bind(); }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  if (!wait_for_health(server_port)) {
    std::cerr << "Không khởi động được máy chủ " << HTTP_FRAMEWORK << std::endl;
    app->stop();
    return 1;
  }
  print_status(*link, server_port, session_dir);

  if (no_window) {
    hold_stop_signals();
    say("Chế độ chỉ máy chủ. Ctrl+C để dừng.");
    sleep_until_interrupted();
    app->stop();
  } else {
    auto window = load_window();
    if (auto* reason = std::get_if<std::string>(&window)) {
      hold_stop_signals();
      say(std::string("Không nạp được ") + WEBVIEW_TOOLKIT + " (" + *reason +
          "). Chạy chế độ máy chủ.");
      sleep_until_interrupted();
    } else {
      const auto& module = std::get<WindowModule>(window);
      install_save_dialog(module.save_dialog);
      std::string url = "http://127.0.0.1:" + std::to_string(server_port) + "/";
      std::string icon = (config::ROOT / "static" / "img" / "quorlin-pc.png").string();
      QuorlinWindowSpec spec{QUORLIN_WINDOW_API_VERSION, url.c_str(), config::APP_NAME, 1440, 900,
                             1100, 720, "#e7ebee", icon.c_str(), debug ? 1 : 0};
      module.run(&spec);
      dialogs::set_window_save_dialog({});
      app->stop();
    }
  }
  app->stop();
  // Requests still running are not waited for beyond a moment; they end with
  // the process.
  if (!app->wait_idle(std::chrono::duration_cast<std::chrono::milliseconds>(DRAIN))) {
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace velqor::app

int main(int argc, char** argv) {
  // A peer that goes away mid-reply must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  return velqor::app::run(argc, argv);
}
