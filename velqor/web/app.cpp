#include "velqor/web/app.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "velqor/config.h"
#include "velqor/link.h"
#include "velqor/util/crypto.h"
#include "velqor/util/text.h"
#include "velqor/web/connection.h"

namespace velqor::web {

// The complete HTTP surface. A "<name>" in a pattern matches one path
// segment; "<*>" matches the rest of the path. Pre-routing answers a path
// that matches no registered route with the framework's 404, a path that
// matches only with other methods with its 405.
const std::vector<Route>& route_table() {
  static const std::vector<Route> table = {
      // method   pattern                               access                 body   refusal
      {"GET", "/", Access::open, false, 0, ""},
      {"GET", "/api/health", Access::open, false, 0, ""},
      {"GET", "/favicon.ico", Access::open, false, 0, ""},
      {"GET", "/static/<*>", Access::open, false, 0, ""},
      {"GET", "/api/pages", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"GET", "/api/pages/<page_id>/thumb", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"GET", "/api/pages/<page_id>/preview", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"GET", "/api/pages/<page_id>/image", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"DELETE", "/api/pages/<page_id>", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/session/reset", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/pages/<page_id>/layout", Access::local, true, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/reorder", Access::local, true, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/pages/<page_id>/rotate", Access::local, true, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/upload", Access::upload, true, 403, UPLOAD_REFUSED_ERROR.data()},
      {"POST", "/sohoa/chup/<token>/tai-len/", Access::pairing_token, true, 403,
       "Phiên nhận ảnh không hợp lệ"},
      {"POST", "/api/pages/process", Access::local, true, 403, LOCAL_ONLY_ERROR.data()},
      {"GET", "/api/device", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"GET", "/api/pairing", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/network", Access::local, true, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/device/disconnect", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"GET", "/api/pairing/qr.svg", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/pair", Access::open, true, 0, ""},
      {"GET", "/pair/<token>", Access::open, false, 0, ""},
      {"GET", "/sohoa/chup/<token>/", Access::open, false, 0, ""},
      {"POST", "/sohoa/api/dang-ky-thiet-bi/", Access::open, true, 0, ""},
      {"GET", "/sohoa/api/phien-cho/", Access::linked_device, false, 404, "Chưa liên kết"},
      {"POST", "/sohoa/chup/<token>/ngat-ket-noi/", Access::pairing_token, false, 403,
       "Phiên liên kết không hợp lệ"},
      {"POST", "/api/pdf", Access::local, true, 403, LOCAL_ONLY_ERROR.data()},
      {"GET", "/api/pdf/<token>", Access::local, false, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/open", Access::local, true, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/save", Access::local, true, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/ocr", Access::local, true, 403, LOCAL_ONLY_ERROR.data()},
      {"POST", "/api/docx", Access::local, true, 403, LOCAL_ONLY_ERROR.data()},
  };
  return table;
}

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

constexpr std::size_t STATIC_ROUTE = 3;  // index of "/static/<*>" in the table
// Keep-alive: requests per connection, seconds an idle connection is kept.
constexpr std::size_t KEEP_ALIVE_MAX = 100;
constexpr int KEEP_ALIVE_SECONDS = 5;
// How long a refused request's unread body is drained before the socket is
// closed, so the client reads our reply instead of a connection reset.
constexpr auto LINGER = std::chrono::seconds(1);

// Matches `path` against a route pattern; the "<name>" segments go to `args`.
bool match_route(std::string_view pattern, std::string_view path,
                 std::vector<std::string>* args = nullptr) {
  std::size_t p = 0, q = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '<') {
      std::size_t close = pattern.find('>', p);
      bool rest = pattern.substr(p, close - p + 1) == "<*>";
      std::size_t end = rest ? path.size() : path.find('/', q);
      if (end == std::string_view::npos) end = path.size();
      if (end == q) return false;  // empty segment
      if (args) args->emplace_back(path.substr(q, end - q));
      q = end;
      p = close + 1;
    } else {
      if (q >= path.size() || path[q] != pattern[p]) return false;
      ++p;
      ++q;
    }
  }
  return q == path.size();
}

std::uint64_t declared_length(const Request& req) {
  return req.get_header_value<std::uint64_t>("Content-Length");
}

bool is_chunked(const Request& req) {
  return util::ascii_lower(req.get_header_value("Transfer-Encoding")).find("chunked") !=
         std::string::npos;
}

// The addresses this service is reached on from this computer. Requests to
// local-only routes must name one of them in Host (and, when they change
// something, in Origin), so a web page in a browser on this computer can
// neither post to those routes cross-site nor read them by DNS rebinding.
std::vector<std::string> own_hosts(int port) {
  std::vector<std::string> hosts;
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    std::string host = name;
    if (port == 80) hosts.push_back(host);
    host += ':';
    host += std::to_string(port);
    hosts.push_back(std::move(host));
  }
  return hosts;
}

bool own_host(const Request& req, int port) {
  if (req.get_header_value_count("Host") != 1) return false;
  std::string host = util::ascii_lower(util::strip(req.get_header_value("Host")));
  for (const auto& h : own_hosts(port)) {
    if (host == h) return true;
  }
  return false;
}

bool own_origin(const Request& req, int port) {
  if (req.method == "GET" || req.method == "HEAD" || !req.has_header("Origin")) return true;
  if (req.get_header_value_count("Origin") != 1) return false;
  std::string origin = util::ascii_lower(util::strip(req.get_header_value("Origin")));
  for (const auto& h : own_hosts(port)) {
    if (origin == "http://" + h) return true;
  }
  return false;
}

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    int r = ::poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

std::string numeric_name(const sockaddr_storage& addr, socklen_t len, int& port) {
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  } else {
    return {};
  }
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

// One connection's socket as the framework's stream. Unlike the framework's
// own, it lives as long as the connection, so bytes of a pipelined request
// read ahead are not lost between requests, it never raises SIGPIPE, and it
// waits with poll() (no FD_SETSIZE limit).
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int read_timeout_ms, int write_timeout_ms)
      : fd_(fd), read_ms_(read_timeout_ms), write_ms_(write_timeout_ms) {}

  bool is_readable() const override { return wait_fd(fd_, POLLIN, read_ms_); }
  bool is_writable() const override { return wait_fd(fd_, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size >= sizeof buf_) return recv_some(ptr, size);
    ssize_t n = recv_some(buf_, sizeof buf_);
    if (n <= 0) return n;
    off_ = 0;
    len_ = static_cast<size_t>(n);
    size_t m = std::min(size, len_);
    std::memcpy(ptr, buf_, m);
    off_ = m;
    return static_cast<ssize_t>(m);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = numeric_name(addr, len, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = numeric_name(addr, len, port);
    }
  }

  socket_t socket() const override { return fd_; }

  bool has_buffered() const { return off_ < len_; }

 private:
  ssize_t recv_some(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  int fd_;
  int read_ms_;
  int write_ms_;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace

// The framework's server with our connection loop: one thread per
// connection, started by the task queue below and counted so the
// application can wait for them before it goes away.
class App::Server : public httplib::Server {
 public:
  // Closes the listening socket, which ends the accept loop (and frees a
  // socket that was bound but never listened on).
  void halt() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return active_ == 0; });
  }

  void task_started() {
    std::lock_guard lock(mutex_);
    ++active_;
  }

  void task_ended() {
    std::lock_guard lock(mutex_);
    --active_;
    cv_.notify_all();
  }

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool wait_for_request(ConnectionStream& strm) const;
  static void lingering_close(socket_t sock);

  std::mutex mutex_;
  std::condition_variable cv_;
  int active_ = 0;
};

namespace {

// Starts a detached thread per connection, never a fixed pool: a pool's
// workers are all held by idle keep-alive connections as soon as a few
// browser tabs are open.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(App::Server& server) : server_(server) {}

  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    server_.task_started();
    auto run = [task, &server = server_] {
      (*task)();
      server.task_ended();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      // Out of threads: serve this connection on the accept thread rather
      // than drop it.
      run();
    }
  }

  // Connections finish on their own; stopping the server does not wait for
  // them (App::wait_idle does, when asked).
  void shutdown() override {}

 private:
  App::Server& server_;
};

}  // namespace

bool App::Server::wait_for_request(ConnectionStream& strm) const {
  if (strm.has_buffered()) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  while (svr_sock_ != INVALID_SOCKET) {
    // Short slices, so a stopped server lets go of idle connections at once.
    if (wait_fd(strm.socket(), POLLIN, 50)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

void App::Server::lingering_close(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + LINGER;
  char sink[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_fd(sock, POLLIN, static_cast<int>(left.count()))) break;
    ssize_t n = ::recv(sock, sink, sizeof sink, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
  ::close(sock);
}

bool App::Server::process_and_close_socket(socket_t sock) {
  // Replies go out as a header write and a body write; without this the
  // second waits for the client's delayed acknowledgement (tens of ms).
  int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  connection::State state;
  connection::set_current(&state);
  ConnectionStream strm(sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                        static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
  bool ret = false;
  std::size_t left = keep_alive_max_count_;
  bool linger = false;
  try {
    while (svr_sock_ != INVALID_SOCKET && left > 0 && wait_for_request(strm)) {
      state = connection::State{};
      bool connection_closed = false;
      ret = process_request(strm, left == 1, connection_closed, nullptr);
      linger = state.close || (state.body_pending && !state.body_done);
      if (!ret || connection_closed || linger) break;
      --left;
    }
  } catch (...) {
    // Whatever escaped the framework (out of memory while writing a reply)
    // ends this connection, not the program.
    ret = false;
    linger = false;
  }
  connection::set_current(nullptr);
  if (linger) {
    lingering_close(sock);
  } else {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  return ret;
}

namespace {

// The access rule and size limit of the request's route, before any body
// byte is read. Handled: the reply is made; Unhandled: the route runs.
HandlerResponse gate(const App& app, Context& ctx, const Request& req, Response& res) {
  const bool chunked = is_chunked(req);
  const std::uint64_t length = declared_length(req);
  if (auto* conn = connection::current()) conn->body_pending = chunked || length > 0;

  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const auto& table = route_table();
  const Route* route = nullptr;
  std::vector<std::string> args;
  std::string allow;
  for (std::size_t i = 0; i < table.size() && !route; ++i) {
    if (!app.registered(i)) continue;
    std::vector<std::string> found;
    if (!match_route(table[i].pattern, req.path, &found)) continue;
    if (method == table[i].method) {
      route = &table[i];
      args = std::move(found);
    } else if (allow.find(table[i].method) == std::string::npos) {
      allow += allow.empty() ? "" : ", ";
      allow += table[i].method;
      if (std::string_view(table[i].method) == "GET") allow += ", HEAD";
    }
  }
  if (!route) {
    // The framework's own plain replies.
    res.status = allow.empty() ? 404 : 405;
    if (!allow.empty()) res.set_header("Allow", allow + ", OPTIONS");
    return HandlerResponse::Handled;
  }

  switch (route->access) {
    case Access::open:
      break;
    case Access::local:
      if (!is_local(req.remote_addr) || !own_host(req, ctx.port) || !own_origin(req, ctx.port)) {
        reply_error(res, route->refusal_status, route->refusal);
        return HandlerResponse::Handled;
      }
      break;
    case Access::upload:
      if (!_upload_allowed(ctx.link, req)) {
        reply_error(res, route->refusal_status, route->refusal);
        return HandlerResponse::Handled;
      }
      break;
    case Access::pairing_token: {
      std::string token = util::to_upper(util::strip(args.empty() ? "" : args.front()));
      if (!ctx.link.linked() || !util::constant_time_equal(token, ctx.link.token())) {
        reply_error(res, route->refusal_status, route->refusal);
        return HandlerResponse::Handled;
      }
      break;
    }
    case Access::linked_device:
      if (!ctx.link.linked()) {
        reply_error(res, route->refusal_status, route->refusal);
        return HandlerResponse::Handled;
      }
      if (!_upload_allowed(ctx.link, req)) {
        reply_error(res, 403, UPLOAD_REFUSED_ERROR);
        return HandlerResponse::Handled;
      }
      break;
  }

  if (route->reads_body && !chunked && length > MAX_CONTENT_LENGTH) {
    reply_error(res, 413, TOO_LARGE_ERROR);
    connection::close_after_reply();
    return HandlerResponse::Handled;
  }
  // Our replies are whole documents; byte ranges are honoured for static
  // files only (the framework would otherwise cut JSON replies).
  if (route != &table[STATIC_ROUTE]) const_cast<Request&>(req).ranges.clear();
  return HandlerResponse::Unhandled;
}

// Every reply on its way out, the framework's own included.
void header_rule(const Request& req, Response& res) {
  if (!res.has_header("X-Content-Type-Options")) {
    res.set_header("X-Content-Type-Options", "nosniff");
  }
  if (req.path.starts_with("/api/")) {
    res.headers.erase("Cache-Control");
    res.set_header("Cache-Control", "no-store");
  }
  if (res.status == 204 || res.status == 304) res.headers.erase("Content-Length");
  auto* conn = connection::current();
  if (conn && (conn->close || (conn->body_pending && !conn->body_done))) {
    conn->close = true;
    res.headers.erase("Keep-Alive");
    res.headers.erase("Connection");
    res.set_header("Connection", "close");
  }
}

void on_exception(Response& res, std::exception_ptr error) {
  res.headers.clear();
  res.body.clear();
  try {
    std::rethrow_exception(error);
  } catch (const BodyTooLarge&) {
    reply_error(res, 413, TOO_LARGE_ERROR);
    connection::close_after_reply();
  } catch (const BodyUnreadable&) {
    res.status = 400;
    connection::close_after_reply();
  } catch (...) {
    // The framework's plain 500: errors no route handles.
    res.status = 500;
  }
}

bool bind_error(const std::string& host, int port, std::string* error) {
  if (!error) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = ::gai_strerror(rc);
    return false;
  }
  *error = "cannot bind";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      *error = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) *error = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return false;
}

}  // namespace

void register_frame_routes(Context& ctx) {
  ctx.get("/", [&ctx](const Request&, Response& res) {
    ctx.reply_html(res, "index.html",
                   Json{{"app_name", config::APP_NAME},
                        {"session_label", ctx.store.session_label()},
                        {"port", ctx.port}});
  });
  ctx.get("/api/health", [&ctx](const Request&, Response& res) {
    reply(res, Json{{"app", config::APP_NAME},
                    {"pages", ctx.store.count()},
                    {"port", ctx.port},
                    {"linked", ctx.link.linked()},
                    {"mode", mode_label(ctx.link.current_mode())}});
  });
  ctx.get("/favicon.ico", [](const Request&, Response& res) { res.status = 204; });
}

App::App(PageStore& store, LinkManager& link, int port, std::filesystem::path build_dir,
         NetworkLister list_networks)
    : server_(std::make_unique<Server>()),
      context_(store, link, port, std::move(build_dir),
               list_networks ? std::move(list_networks) : NetworkLister(velqor::list_networks),
               *this),
      registered_(route_table().size(), 0) {
  context_.templates_dir = config::ROOT / "templates";
  context_.static_dir = config::ROOT / "static";

  Server& s = *server_;
  s.new_task_queue = [&s] { return new ThreadPerConnection(s); };
  // Address reuse so a restart finds its port again, but no port sharing
  // (the framework's default would let two servers listen on one port).
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.set_keep_alive_max_count(KEEP_ALIVE_MAX);
  s.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  s.set_payload_max_length(MAX_CONTENT_LENGTH);

  s.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return gate(*this, context_, req, res); });
  // A client that waits for "100 Continue" learns of a refusal before it
  // sends the body.
  s.set_expect_100_continue_handler([this](const Request& req, Response& res) {
    // The framework calls this outside its exception guard.
    try {
      return gate(*this, context_, req, res) == HandlerResponse::Handled ? res.status : 100;
    } catch (...) {
      on_exception(res, std::current_exception());
      return res.status;
    }
  });
  s.set_post_routing_handler(header_rule);
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (res.status == 413 && res.body.empty()) reply_error(res, 413, TOO_LARGE_ERROR);
    // Replies with a body of ours need their length set by the framework.
    return res.body.empty() ? HandlerResponse::Unhandled : HandlerResponse::Handled;
  }));
  s.set_exception_handler(
      [](const Request&, Response& res, std::exception_ptr error) { on_exception(res, error); });

  if (s.set_mount_point("/static/", context_.static_dir.string())) {
    mark_registered(STATIC_ROUTE);
  }

  register_frame_routes(context_);
  register_page_routes(context_);
  register_pairing_routes(context_);
  register_pdf_routes(context_);
  register_upload_routes(context_);
}

App::~App() {
  stop();
  // Connection threads use the server; it must outlive them.
  while (!server_->wait_idle(std::chrono::seconds(1))) {
  }
}

httplib::Server& App::server() { return *server_; }

void App::mark_registered(std::size_t index) { registered_.at(index) = 1; }

bool App::registered(std::size_t index) const { return registered_.at(index) != 0; }

bool App::bind(const std::string& host, int port, std::string* error) {
  if (port == 0) {
    int bound = server_->bind_to_any_port(host);
    if (bound < 0) return bind_error(host, 0, error);
    if (context_.port == 0) context_.port = bound;
    return true;
  }
  if (!server_->bind_to_port(host, port)) return bind_error(host, port, error);
  if (context_.port == 0) context_.port = port;
  return true;
}

bool App::listen_after_bind() {
  {
    std::lock_guard lock(loop_mutex_);
    if (stopped_) return true;
    loop_running_ = true;
  }
  bool ok = server_->listen_after_bind();
  // Notified under the lock: once stop() sees the loop ended, the
  // application may be destroyed, and this thread must not touch it again.
  std::lock_guard lock(loop_mutex_);
  loop_running_ = false;
  loop_cv_.notify_all();
  return ok;
}

void App::stop() {
  std::unique_lock lock(loop_mutex_);
  stopped_ = true;
  // Repeated: the loop may not have reached its accept call yet.
  while (loop_running_) {
    server_->halt();
    loop_cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  server_->halt();
}

bool App::wait_idle(std::chrono::milliseconds timeout) { return server_->wait_idle(timeout); }

std::unique_ptr<App> create_app(PageStore& store, LinkManager& link, int port,
                                const std::filesystem::path& build_dir,
                                NetworkLister list_networks) {
  return std::make_unique<App>(store, link, port, build_dir, std::move(list_networks));
}

}  // namespace velqor::web
