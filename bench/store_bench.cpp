// Page store timings: storing a phone photo without processing, and
// rendering thumbnails and previews of a stored page from scratch.
// Prints one JSON object; times are milliseconds.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/photo_gen_lib.h"
#include "velqor/image_io.h"
#include "velqor/store.h"

namespace fs = std::filesystem;
using velqor::PageStore;
namespace image_io = velqor::image_io;

namespace {

// A photo-like image: smooth light gradients plus sensor-like noise, so the
// JPEG codec has real work (a flat colour would flatter every figure).
std::string photo_jpeg(int w, int h) {
  vips::VImage xy = vips::VImage::xyz(w, h);
  vips::VImage r = xy[0] * (200.0 / w) + 30, g = xy[1] * (180.0 / h) + 40;
  vips::VImage b = (r + g) / 2;
  vips::VImage noise = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 12.0)->set("mean", 0.0));
  vips::VImage img = (r.bandjoin({g, b}) + noise).cast(VIPS_FORMAT_UCHAR)
                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  image_io::JpegOptions o;
  o.quality = 90;
  return image_io::encode_jpeg(img, o);
}

// A cleaned document page as processing leaves it: the top of a rendered
// A4 page (text, stamp) on white, 4200 x 2800.
std::string document_jpeg(int w, int h) {
  cv::Mat page = velqor::photo_gen::render_page(w, 7);
  vips::VImage img = image_io::from_bgr_mat(page(cv::Rect(0, 0, w, std::min(h, page.rows))));
  image_io::JpegOptions o;
  o.quality = 94;
  return image_io::encode_jpeg(img, o);
}

double cpu_ms() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall time is what the user waits; CPU time (all threads of the process)
// shows the work itself when other programs share the two cores.
nlohmann::ordered_json measure(int runs, const std::function<void()>& before, const std::function<void()>& work) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    before();
    const double c0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    work();
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(cpu_ms() - c0);
  }
  nlohmann::ordered_json out;
  out["median_ms"] = median(wall);
  out["min_ms"] = *std::min_element(wall.begin(), wall.end());
  out["max_ms"] = *std::max_element(wall.begin(), wall.end());
  out["median_cpu_ms"] = median(cpu);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  image_io::init();
  char tmpl[] = "/tmp/vq_store_bench_XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  PageStore store(root);

  nlohmann::ordered_json report;
  report["runs"] = runs;

  const std::string photo = photo_jpeg(4032, 3024);
  report["add_photo_4032x3024"] = measure(runs, [] {}, [&] { store.add(photo, "phone", "IMG_0001.jpg"); });
  report["add_photo_4032x3024_upload_bytes"] = photo.size();
  store.clear();

  auto fresh = [&] {
    for (const char* dir : {"thumbs", "cache"})
      for (const auto& e : fs::directory_iterator(root / dir)) fs::remove(e.path());
  };
  // Two kinds of stored page: a cleaned document (the usual upload) and an
  // unprocessed photo (the older phone route), whose noisy q94 JPEG is many
  // times larger and costs more to decode even with shrink-on-load.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"document", document_jpeg(4200, 2800)}, {"photo", photo_jpeg(4200, 2800)}};
  for (const auto& [kind, bytes] : kinds) {
    const std::string id = store.add(bytes)["id"];
    const auto rec = store.get(id);
    const std::string page = kind + "_page_4200x2800";
    report[page + "_file_bytes"] = rec->at("bytes");
    for (int rotation : {0, 90}) {
      store.rotate(id, rotation - store.get(id)->at("rotation").get<int>());
      const std::string at = "_rotation_" + std::to_string(rotation);
      report["thumbnail_" + page + at] = measure(runs, fresh, [&] { store.thumb_path(id); });
      report["preview_" + page + at] = measure(runs, fresh, [&] { store.preview_path(id); });
    }
  }
  report["targets_ms"] = {{"thumbnail", 40}, {"preview", 250}};

  std::printf("%s\n", report.dump(2).c_str());
  fs::remove_all(root);
  return 0;
}
