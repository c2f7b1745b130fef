// A small HTTP/1.1 client on raw sockets, for tests of the service.
//
// Unlike a library client it can connect from a chosen local address (a
// request from 127.0.0.2 is "another computer" to the service), send any
// bytes at any pace (headers without their body, chunked bodies, bodies that
// are never finished), hold connections open, and see exactly what the
// server answered, headers included.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vqtest {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (lower(k) == lower(name)) return v;
    }
    return std::nullopt;
  }
  std::size_t header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += lower(k) == lower(name);
    return n;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One TCP connection to the service.
class Connection {
 public:
  // Connects to host:port from the local address `from` (bound first).
  Connection(int port, const std::string& from = "127.0.0.1", const std::string& host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind to " + from + " failed: " + std::strerror(errno));
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // Sends everything; false when the peer closed or reset the connection.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `total` filler bytes in pieces; stops early (returning the count
  // sent) when the peer stops reading and closes.
  std::size_t send_filler(std::size_t total) {
    std::string block(1 << 16, 'x');
    std::size_t sent = 0;
    while (sent < total) {
      std::size_t n = std::min(block.size(), total - sent);
      if (!send_all(std::string_view(block).substr(0, n))) break;
      sent += n;
    }
    return sent;
  }

  // The next response; interim 1xx replies are skipped. Nothing when the
  // time runs out or the connection ends before a whole response.
  std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                            bool head_request = false) {
    deadline_ = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto head_end = find("\r\n\r\n");
      if (!head_end) return std::nullopt;
      std::string head = buf_.substr(0, *head_end);
      buf_.erase(0, *head_end + 4);
      HttpResponse res;
      std::size_t line_end = head.find("\r\n");
      std::string status_line = head.substr(0, line_end);
      if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return std::nullopt;
      res.status = std::stoi(status_line.substr(9, 3));
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        res.headers.emplace_back(line.substr(0, colon), value);
      }
      if (res.status >= 100 && res.status < 200) continue;
      if (head_request || res.status == 204 || res.status == 304) return res;
      if (lower(res.header("Transfer-Encoding").value_or("")) == "chunked") {
        for (;;) {
          auto size_end = find("\r\n");
          if (!size_end) return std::nullopt;
          std::size_t size = std::stoul(buf_.substr(0, *size_end), nullptr, 16);
          buf_.erase(0, *size_end + 2);
          if (!fill(size + 2)) return std::nullopt;
          res.body += buf_.substr(0, size);
          buf_.erase(0, size + 2);
          if (size == 0) break;
        }
        return res;
      }
      if (auto length = res.header("Content-Length")) {
        std::size_t n = std::stoul(*length);
        if (!fill(n)) return std::nullopt;
        res.body = buf_.substr(0, n);
        buf_.erase(0, n);
        return res;
      }
      while (read_more()) {
      }
      res.body = std::move(buf_);
      buf_.clear();
      return res;
    }
  }

  // Whether the server ends the connection (EOF or reset) within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    deadline_ = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int r = wait_readable();
      if (r <= 0) return false;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
    }
  }

 private:
  int wait_readable() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) return wait_readable();
    return r;
  }

  bool read_more() {
    if (wait_readable() <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::size_t> find(std::string_view what) {
    for (;;) {
      auto pos = buf_.find(what);
      if (pos != std::string::npos) return pos;
      if (!read_more()) return std::nullopt;
    }
  }

  bool fill(std::size_t n) {
    while (buf_.size() < n) {
      if (!read_more()) return false;
    }
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  std::chrono::steady_clock::time_point deadline_;
};

struct Request {
  std::string method = "GET";
  std::string path = "/";
  Headers headers;      // "Host: 127.0.0.1:<port>" is added unless given
  std::string body;     // sent with Content-Length (unless chunked or no_length)
  bool chunked = false; // send the body in chunked framing instead
  bool no_length = false;  // send no Content-Length (for bodies that must be absent)
  std::string from = "127.0.0.1";
};

// The request's bytes as sent on the wire.
inline std::string request_text(int port, const Request& r) {
  std::string out = r.method + " " + r.path + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : r.headers) has_host |= lower(k) == "host";
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (r.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t piece = 1 << 16;
    for (std::size_t i = 0; i < r.body.size(); i += piece) {
      std::size_t n = std::min(piece, r.body.size() - i);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size;
      out.append(r.body, i, n);
      out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
  }
  if (!r.no_length && (!r.body.empty() || r.method == "POST" || r.method == "DELETE")) {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += r.body;
  return out;
}

// One request on a connection of its own.
inline HttpResponse send(int port, const Request& r) {
  Connection c(port, r.from);
  c.send_all(request_text(port, r));
  auto res = c.read_response(std::chrono::seconds(60), r.method == "HEAD");
  if (!res) throw std::runtime_error("no response to " + r.method + " " + r.path);
  return *res;
}

inline HttpResponse get(int port, const std::string& path, const std::string& from = "127.0.0.1",
                        Headers headers = {}) {
  return send(port, Request{"GET", path, std::move(headers), "", false, false, from});
}

inline HttpResponse post_json(int port, const std::string& path, const nlohmann::json& body,
                              const std::string& from = "127.0.0.1", Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return send(port, Request{"POST", path, std::move(headers), body.dump(), false, false, from});
}

// POST with any body and content type ("" sends no Content-Type).
inline HttpResponse post_raw(int port, const std::string& path, const std::string& body,
                             const std::string& content_type, const std::string& from = "127.0.0.1",
                             Headers headers = {}) {
  if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
  return send(port, Request{"POST", path, std::move(headers), body, false, false, from});
}

struct Part {
  std::string name;
  std::string content;
  std::string filename;      // "" and no content type: a plain field
  std::string content_type;  // for file parts
};

// A plain form field.
inline Part field(std::string name, std::string value) {
  return Part{std::move(name), std::move(value), "", ""};
}

struct Multipart {
  std::string content_type;
  std::string body;
};

inline Multipart multipart(const std::vector<Part>& parts) {
  const std::string boundary = "vqtestBoundary7MA4YWxkTrZu0gW";
  Multipart m{"multipart/form-data; boundary=" + boundary, ""};
  for (const auto& p : parts) {
    m.body += "--" + boundary + "\r\n";
    m.body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) m.body += "; filename=\"" + p.filename + "\"";
    m.body += "\r\n";
    if (!p.content_type.empty()) m.body += "Content-Type: " + p.content_type + "\r\n";
    m.body += "\r\n" + p.content + "\r\n";
  }
  m.body += "--" + boundary + "--\r\n";
  return m;
}

inline HttpResponse post_form(int port, const std::string& path, const std::vector<Part>& parts,
                              const std::string& from = "127.0.0.1", Headers headers = {}) {
  auto m = multipart(parts);
  return post_raw(port, path, m.body, m.content_type, from, std::move(headers));
}

}  // namespace vqtest
