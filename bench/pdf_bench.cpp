// PDF build timings: a session of 20 full pages (2480 x 3508 page images
// with real text, a stamp and a signature) built at each quality preset.
//
//   bench_pdf_bench [runs]     (default 5 builds per preset)
//
// Each preset is measured in a child process of its own, so its peak memory
// (maxrss) is that of the build alone and not of the fixture generation or
// of another preset. Besides the whole build (sheets composed on two
// threads), the child times the steps of one sheet on one thread: reading
// and shrinking the page, resizing it into its box and composing the sheet,
// encoding the sheet, and assembling the 20 JPEGs into the PDF.
// The whole set is run twice: with the C library's default allocator
// settings, and with malloc backed by transparent huge pages
// (GLIBC_TUNABLES=glibc.malloc.hugetlb=1), which spares most page faults.
// Prints one JSON object; times are milliseconds, memory MiB.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/photo_gen_lib.h"
#include "velqor/config.h"
#include "velqor/image_io.h"
#include "velqor/pdf_builder.h"
#include "velqor/store.h"
#include "velqor/util/process.h"

namespace fs = std::filesystem;
namespace pb = velqor::pdf_builder;
namespace image_io = velqor::image_io;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PAGES = 20;
constexpr int DISTINCT = 4;  // distinct page renderings, cycled

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double timed_median(int runs, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    work();
    ms.push_back(ms_since(t0));
  }
  return median(ms);
}

// CPU time of this thread, so a step's cost shows apart from other load
// on the machine.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Median wall and thread-CPU milliseconds of a step.
Json step(int runs, const std::function<void()>& work) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    double c0 = thread_cpu_ms();
    work();
    cpu.push_back(thread_cpu_ms() - c0);
    wall.push_back(ms_since(t0));
  }
  return Json{{"wall_ms", median(wall)}, {"cpu_ms", median(cpu)}};
}

double maxrss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;  // KiB on Linux
}

double rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1048576.0);
}

// The session: 20 pages stored as the store stores them (JPEG quality 94).
int make_session(const fs::path& dir) {
  velqor::PageStore store(dir);
  std::vector<std::string> jpegs;
  for (int s = 1; s <= DISTINCT; ++s) {
    cv::Mat page = velqor::photo_gen::render_page(2480, static_cast<uint64_t>(s));
    jpegs.push_back(image_io::encode_jpeg(image_io::from_bgr_mat(page), {.quality = 94}));
  }
  for (int i = 0; i < PAGES; ++i) store.add(jpegs[i % DISTINCT], "desktop", "page.jpg");
  return 0;
}

int measure_preset(const fs::path& dir, const std::string& preset_key, int runs) {
  image_io::init();
  velqor::PageStore store(dir);
  const double rss_before = rss_mib();
  const auto& preset = velqor::config::quality_preset(preset_key);

  std::size_t pdf_bytes = 0;
  pb::build_pdf(store, preset_key);  // warm-up: first-use costs of the libraries
  double build = timed_median(runs, [&] { pdf_bytes = pb::build_pdf(store, preset_key).bytes.size(); });
  const double peak = maxrss_mib();

  // One sheet, step by step, on this thread only.
  auto pages = store.pages();
  fs::path file = store.root() / pages[0]["file"].get<std::string>();
  vips::VImage prepared;
  cv::Mat sheet;
  pb::EncodedSheet encoded;
  const int steps = std::max(3, runs);
  Json t_prepare = step(steps, [&] { prepared = pb::prepare(file, 0, preset.max_px); });
  Json t_compose = step(steps, [&] { sheet = pb::_compose_page(prepared, "full", 10, true); });
  Json t_encode = step(steps, [&] { encoded = pb::_encode_sheet(sheet, preset.jpeg_quality); });
  std::vector<pb::EncodedSheet> all(PAGES, encoded);
  Json t_assemble = step(steps, [&] { pb::_assemble_pdf(all, "Quorlin PC", std::time(nullptr)); });

  // The whole build again, by CPU time of the process (both threads).
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  pb::build_pdf(store, preset_key);
  getrusage(RUSAGE_SELF, &r1);
  auto tv_ms = [](const timeval& a, const timeval& b) { return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_usec - a.tv_usec) / 1e3; };
  const double build_user = tv_ms(r0.ru_utime, r1.ru_utime), build_sys = tv_ms(r0.ru_stime, r1.ru_stime);

  Json out;
  out["preset"] = preset_key;
  out["max_px"] = preset.max_px;
  out["jpeg_quality"] = preset.jpeg_quality;
  out["pages"] = PAGES;
  out["runs"] = runs;
  out["build_median_ms"] = build;
  out["per_sheet_ms"] = build / PAGES;
  out["pdf_bytes"] = pdf_bytes;
  out["build_cpu_user_ms"] = build_user;
  out["build_cpu_sys_ms"] = build_sys;
  out["cpu_per_sheet_ms"] = (build_user + build_sys) / PAGES;
  out["peak_rss_mib"] = peak;
  out["rss_before_build_mib"] = rss_before;
  out["one_sheet_one_thread_ms"] = {
      {"prepare_read_decode_shrink", t_prepare},
      {"resize_into_box_and_compose", t_compose},
      {"jpeg_encode", t_encode},
      {"pdf_assembly_all_20_sheets", t_assemble},
      {"prepared_size", std::to_string(prepared.width()) + "x" + std::to_string(prepared.height())},
      {"sheet_jpeg_bytes", encoded.jpeg.size()},
  };
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--make-session") return make_session(args[1]);
  if (args.size() == 4 && args[0] == "--preset") return measure_preset(args[1], args[2], std::atoi(args[3].c_str()));

  const int runs = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 5;
  char tmpl[] = "/tmp/vq_pdf_bench_XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto child = [&](std::vector<std::string> child_args, std::vector<std::string> env = {}) {
    child_args.insert(child_args.begin(), self);
    velqor::util::ProcessOptions options;
    options.env = std::move(env);
    auto r = velqor::util::run_process(child_args, std::chrono::minutes(30), options);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.err.c_str());
      std::exit(1);
    }
    return r.out;
  };
  child({"--make-session", (dir / "session").string()});

  Json out;
  out["benchmark"] = "pdf_build_20_full_pages";
  out["page_image"] = "2480x3508 JPEG q94";
  out["compose_threads"] = 2;
  out["cores"] = std::thread::hardware_concurrency();
  // Page faults on fresh buffers are a large part of the cost on virtual
  // machines; glibc's transparent-huge-page mode for malloc (a start-up
  // tunable of the whole process) shows how much.
  const std::string tunable = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
  for (const auto& [name, env] : {std::pair<std::string, std::vector<std::string>>{"presets", {}},
                                  {"presets_with_malloc_hugetlb", {tunable}}}) {
    out[name] = Json::array();
    for (const char* key : velqor::config::QUALITY_KEYS)
      out[name].push_back(
          Json::parse(child({"--preset", (dir / "session").string(), key, std::to_string(runs)}, env)));
  }
  std::printf("%s\n", out.dump(2).c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
