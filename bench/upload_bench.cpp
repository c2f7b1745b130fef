// One phone upload through the real server, from the first byte posted to
// the 201 reply (the page processed, its image, raw copy and list stored):
// generated 4032 x 3024 photos of each kind, as a phone sends them, over a
// loopback socket to the service on temporary folders. Prints JSON medians.
//
// Usage: bench_upload_bench [runs per variant (5)]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/http/client.h"
#include "tests/http/service.h"
#include "tools/photo_gen_lib.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::stoi(argv[1]) : 5;
  namespace pg = velqor::photo_gen;

  vqtest::TestService svc;
  nlohmann::json out;
  out["runs"] = runs;
  for (pg::Variant variant : {pg::Variant::sheet, pg::Variant::corner_cut, pg::Variant::no_edge}) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    std::string mode;
    for (int r = 0; r < runs; ++r) {
      pg::Options o;
      o.variant = variant;
      o.seed = static_cast<uint64_t>(r + 1);
      std::string jpeg = pg::generate(o).jpeg;
      auto form = vqtest::multipart({vqtest::Part{"file", jpeg, "IMG_0001.jpg", "image/jpeg"}});
      bytes = form.body.size();
      vqtest::Request req{"POST", "/api/upload", {{"Content-Type", form.content_type}}, form.body,
                          false, false, "127.0.0.1"};
      auto start = std::chrono::steady_clock::now();
      vqtest::HttpResponse res = vqtest::send(svc.port(), req);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                       .count());
      if (res.status != 201) {
        std::cerr << "upload failed: " << res.status << " " << res.body << "\n";
        return 1;
      }
      mode = res.json()["page"]["process_mode"];
    }
    std::string key = std::string("upload_4032x3024_") + pg::variant_name(variant);
    out[key + "_ms_median"] = std::lround(median(ms));
    out[key + "_ms_runs"] = ms;
    out[key + "_bytes_posted"] = bytes;
    out[key + "_process_mode"] = mode;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  out["process_peak_rss_mb"] = usage.ru_maxrss / 1024.0;
  out["pages_stored"] = svc.store().count();
  std::cout << out.dump(2) << std::endl;
  return 0;
}
