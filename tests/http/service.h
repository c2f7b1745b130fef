// The real service on a loopback socket for tests: a page store, a link
// manager and the application on fresh temporary folders, the server on
// 127.0.0.1 with a port of its own, serving on a background thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <vips/vips8>

#include "velqor/image_io.h"
#include "velqor/link.h"
#include "velqor/store.h"
#include "velqor/web/app.h"

namespace vqtest {

class TestService {
 public:
  // `networks` replaces the system's network list (default: none at all);
  // `clock` is the link manager's clock; the server listens on `host`.
  explicit TestService(velqor::NetworkLister networks = {},
                       velqor::LinkClock clock = velqor::wall_clock_seconds,
                       const std::string& host = "127.0.0.1") {
    char tmpl[] = "/tmp/vqhttpXXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    if (!networks) networks = [] { return std::vector<velqor::NetworkEntry>{}; };
    store_ = std::make_unique<velqor::PageStore>(dir / "session");
    link_ = std::make_unique<velqor::LinkManager>(dir / "link.json", std::move(clock));
    app_ = velqor::web::create_app(*store_, *link_, 0, dir / "build", std::move(networks));
    std::string error;
    if (!app_->bind(host, 0, &error)) throw std::runtime_error("bind: " + error);
    thread_ = std::thread([this] { app_->listen_after_bind(); });
  }

  ~TestService() {
    app_->stop();
    thread_.join();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  int port() const { return app_->port(); }
  velqor::PageStore& store() { return *store_; }
  velqor::LinkManager& link() { return *link_; }
  velqor::web::App& app() { return *app_; }
  std::filesystem::path session_dir() const { return dir / "session"; }

  std::filesystem::path dir;

 private:
  std::unique_ptr<velqor::PageStore> store_;
  std::unique_ptr<velqor::LinkManager> link_;
  std::unique_ptr<velqor::web::App> app_;
  std::thread thread_;
};

// A small real JPEG: a horizontal grey ramp of w x h pixels (a ramp, so a
// turned image is told apart from the original).
inline std::string sample_jpeg(int w = 64, int h = 48) {
  velqor::image_io::init();
  vips::VImage ramp = vips::VImage::xyz(w, h)[0] * (255.0 / std::max(1, w - 1));
  vips::VImage rgb = vips::VImage::bandjoin({ramp, ramp, ramp}).cast(VIPS_FORMAT_UCHAR);
  return velqor::image_io::encode_jpeg(rgb, {});
}

// Width and height of encoded image bytes.
inline std::pair<int, int> image_size(const std::string& bytes) {
  vips::VImage img = velqor::image_io::decode(bytes);
  return {img.width(), img.height()};
}

}  // namespace vqtest
