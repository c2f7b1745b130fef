// The HTTP application of Quorlin PC: every route of the service on one
// cpp-httplib server.
//
// Each connection is served on a thread of its own (never a fixed pool, so
// idle keep-alive connections cannot starve the others). Before any body is
// read, a pre-routing step looks the request up in the route table and
// applies the route's access rule and the size limit; refused requests are
// answered at once and their connection closed, so an unread body is never
// mistaken for the next request. Every reply, the framework's own included,
// passes the header rule ("X-Content-Type-Options: nosniff"; "Cache-Control:
// no-store" under "/api/").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velqor/web/frame.h"

namespace velqor::web {

class App {
 public:
  // Builds the server and registers every route group. `port` is the port
  // the service is reached on (0: whatever bind() gets).
  App(PageStore& store, LinkManager& link, int port, std::filesystem::path build_dir,
      NetworkLister list_networks);
  ~App();  // stop(), then waits for the connection threads to end

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Binds the listening socket (address reuse on, no port sharing). Port 0
  // takes a free port, which then becomes the service's port. On failure
  // returns false and puts the system's reason in *error.
  bool bind(const std::string& host, int port, std::string* error = nullptr);
  // Runs the accept loop until stop(). Returns false when the loop broke on
  // an error.
  bool listen_after_bind();
  // Stops accepting and waits until the accept loop has returned (at once
  // when it never ran). Connections in progress are not waited for; idle
  // ones end within a fraction of a second. Safe to repeat, from any thread.
  void stop();
  // Waits until no connection thread is left; false when `timeout` passed.
  bool wait_idle(std::chrono::milliseconds timeout);

  int port() const { return context_.port; }
  Context& context() { return context_; }
  httplib::Server& server();

  // Used by Context: the route at `index` in route_table() has a handler.
  void mark_registered(std::size_t index);
  bool registered(std::size_t index) const;

  class Server;  // the framework's server with our connection loop (app.cpp)

 private:
  std::unique_ptr<Server> server_;
  Context context_;
  std::vector<char> registered_;  // per route_table() entry

  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  bool loop_running_ = false;
  bool stopped_ = false;
};

// create_app(store, link, port, build_dir): the application, with the
// system's network lister unless another is given (tests pass fixed lists).
std::unique_ptr<App> create_app(PageStore& store, LinkManager& link, int port,
                                const std::filesystem::path& build_dir,
                                NetworkLister list_networks = {});

}  // namespace velqor::web
