// PDF routes of the desktop window: build the session into a PDF and cache
// it under a token, show a cached PDF, save it where the user wants it (a
// save dialog when no path is given), and open any file with the system's
// default application. All local-only.
//
// Builds hold PDF_LOCK from the start of the build to the end of caching, so
// builds and re-processing batches never overlap; viewing, saving and
// opening take no lock.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "velqor/config.h"
#include "velqor/dialogs.h"
#include "velqor/pdf_builder.h"
#include "velqor/util/process.h"
#include "velqor/util/text.h"
#include "velqor/web/frame.h"

namespace velqor::web {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view BUILD_FAILED_ERROR = "Không tạo được PDF: ";
constexpr std::string_view PDF_GONE_ERROR = "Bản PDF tạm không còn. Hãy tạo lại PDF.";
constexpr std::string_view PATH_MISSING_ERROR = "Thiếu đường dẫn tệp";
constexpr std::string_view FILE_MISSING_ERROR = "Tệp không tồn tại";
constexpr std::string_view OPEN_FAILED_ERROR = "Không mở được tệp: ";
constexpr std::string_view SAVE_FOLDER_MISSING_ERROR = "Thư mục lưu không tồn tại";
constexpr std::string_view SAVE_FAILED_ERROR = "Không lưu được tệp: ";
constexpr std::string_view SAVE_CANCELLED_MESSAGE = "Đã hủy lưu";

// The body's keys; a body of another JSON shape has none.
Json body_object(Body& body) {
  std::optional<Json> parsed = body.json_object();
  return parsed ? *parsed : Json::object();
}

// A value read as text: texts as they are, a missing value or null as
// `fallback`, anything else in its JSON spelling.
std::string text_value(const Json& data, const char* key, const std::string& fallback = "") {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// `margin_mm` as a whole number: a JSON number cut toward zero, a text
// holding a whole decimal number (sign and surrounding blanks allowed);
// anything else gives the default. The builder clamps it to 0..30, so
// far-out values only need to keep their side.
int margin_value(const Json& data) {
  constexpr long long FAR_MM = 1'000'000;
  auto it = data.find("margin_mm");
  if (it == data.end()) return config::DEFAULT_MARGIN_MM;
  if (it->is_number_unsigned()) return static_cast<int>(std::min<unsigned long long>(it->get<unsigned long long>(), FAR_MM));
  if (it->is_number_integer()) return static_cast<int>(std::clamp<long long>(it->get<long long>(), -FAR_MM, FAR_MM));
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return config::DEFAULT_MARGIN_MM;
    return static_cast<int>(std::clamp(std::trunc(d), double(-FAR_MM), double(FAR_MM)));
  }
  if (!it->is_string()) return config::DEFAULT_MARGIN_MM;
  std::string text = util::strip(it->get<std::string>());
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return config::DEFAULT_MARGIN_MM;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return config::DEFAULT_MARGIN_MM;
    value = std::min(value * 10 + (text[i] - '0'), FAR_MM);
  }
  return static_cast<int>(negative ? -value : value);
}

// "QuorlinPC_YYYY-MM-DD_HH-MM.pdf" from the local clock at this moment.
std::string suggested_filename() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "QuorlinPC_%Y-%m-%d_%H-%M.pdf", &local);
  return buf;
}

bool ends_with_pdf(const std::string& name) {
  std::string lower = util::to_lower(name);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".pdf") == 0;
}

// The window's file name made safe for a file system: every run of
// \ / : * ? " < > | becomes one "-", then blanks and full stops are cut
// from both ends, and ".pdf" is added when missing. NUL counts among the
// replaced characters: the system would cut the name there and write
// another file than the one reported.
std::string clean_filename(const std::string& raw) {
  static constexpr std::string_view BAD = std::string_view("\\/:*?\"<>|\0", 10);
  std::string in = util::strip(raw), out;
  for (std::size_t i = 0; i < in.size();) {
    if (BAD.find(in[i]) == std::string_view::npos) {
      out += in[i++];
      continue;
    }
    out += '-';
    while (i < in.size() && BAD.find(in[i]) != std::string_view::npos) ++i;
  }
  std::size_t first = out.find_first_not_of(" ."), last = out.find_last_not_of(" .");
  out = first == std::string::npos ? "" : out.substr(first, last - first + 1);
  if (!out.empty() && !ends_with_pdf(out)) out += ".pdf";
  return out;
}

// A path given by the window, with "/" at its end removed (so "a/b/" names b).
fs::path given_path(const std::string& text) {
  std::string p = util::expand_user(text);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p);
}

// The extension is the last dot-separated suffix of the last component; a
// name starting with its only dot, or ending with a dot, has none.
fs::path with_pdf_extension(const fs::path& target) {
  std::string name = target.filename().string();
  std::size_t dot = name.rfind('.');
  bool has_ext = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
  if (has_ext && util::to_lower(name.substr(dot)) == ".pdf") return target;
  std::string stem = has_ext ? name.substr(0, dot) : name;
  return target.parent_path() / (stem + ".pdf");
}

std::string errno_text(int err, const fs::path& path) {
  return std::string(std::strerror(err)) + ": '" + path.string() + "'";
}

// Reads the whole file into `data`. Returns an error text, empty on success.
std::string read_whole(const fs::path& path, std::string& data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_text(errno, path);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return errno_text(err, path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return "";
}

// Writes `data` to `target`, replacing a file of that name. Returns an error
// text, empty on success.
std::string write_target(const fs::path& target, const std::string& data) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_text(errno, target);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return errno_text(err, target);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return errno_text(errno, target);
  return "";
}

void build(Context& ctx, Response& res, Body& body) {
  // An empty session is refused before any option is read or the lock taken.
  if (ctx.store.count() == 0) {
    reply_error(res, 400, pdf_builder::NO_PAGES_MESSAGE);
    return;
  }
  Json data = body_object(body);
  const std::string quality = text_value(data, "quality", config::DEFAULT_QUALITY);
  const int margin = margin_value(data);
  const bool auto_landscape = data.contains("auto_landscape") ? loose_flag(data["auto_landscape"])
                                                              : config::DEFAULT_AUTO_LANDSCAPE;
  pdf_builder::BuiltPdf built;
  pdf_builder::CachedPdf cached;
  try {
    std::lock_guard<std::mutex> lock(PDF_LOCK);
    built = pdf_builder::build_pdf(ctx.store, quality, margin, auto_landscape);
    cached = pdf_builder::cache_pdf(ctx.build_dir, built.bytes);
  } catch (const std::exception& e) {
    reply_error(res, 500, std::string(BUILD_FAILED_ERROR) + e.what());
    return;
  }
  reply(res, Json{{"token", cached.token},
                  {"pages", built.pages},
                  {"bytes", built.bytes.size()},
                  {"filename", suggested_filename()},
                  {"quality", quality}});
}

void view(Context& ctx, const Request& req, Response& res) {
  auto path = pdf_builder::find_cached(ctx.build_dir, path_arg(req));
  if (!path || !reply_file(res, *path, "application/pdf")) {
    reply_error(res, 404, PDF_GONE_ERROR);
    return;
  }
  res.set_header("Content-Disposition", "inline; filename=\"preview.pdf\"");
}

void open_file(Response& res, Body& body) {
  Json data = body_object(body);
  std::string text = util::strip(text_value(data, "path"));
  if (text.empty()) {
    reply_error(res, 400, PATH_MISSING_ERROR);
    return;
  }
  std::string path = util::expand_user(text);
  std::error_code ec;
  if (path.find('\0') != std::string::npos || !fs::exists(path, ec)) {
    reply_error(res, 404, FILE_MISSING_ERROR);
    return;
  }
  // The opener gets the path as its single argument; a relative path that
  // starts with "-" would read as an option, so it is spelled "./-...".
  std::string argument = path[0] == '-' ? "./" + path : path;
  if (!util::spawn_detached({"xdg-open", argument})) {
    std::string why = util::find_on_path("xdg-open") ? "xdg-open could not be started"
                                                     : "xdg-open: No such file or directory";
    reply_error(res, 500, std::string(OPEN_FAILED_ERROR) + why);
    return;
  }
  reply(res, Json{{"path", path}});
}

void save(Context& ctx, Response& res, Body& body) {
  Json data = body_object(body);
  // Only a text names a cached PDF; any other value finds none.
  std::string token = data.contains("token") && data["token"].is_string() ? data["token"].get<std::string>() : "";
  auto cached = pdf_builder::find_cached(ctx.build_dir, token);
  if (!cached) {
    reply_error(res, 404, PDF_GONE_ERROR);
    return;
  }
  std::string default_name = clean_filename(text_value(data, "filename"));
  if (default_name.empty()) default_name = suggested_filename();

  fs::path target;
  std::string path_text = util::strip(text_value(data, "path"));
  if (!path_text.empty()) {
    if (path_text.find('\0') != std::string::npos) {
      reply_error(res, 400, std::string(SAVE_FAILED_ERROR) + "embedded null byte in path");
      return;
    }
    target = given_path(path_text);
    std::error_code ec;
    if (fs::is_directory(target, ec)) target /= default_name;
    target = with_pdf_extension(target);
    fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (!fs::is_directory(parent, ec)) {
      reply_error(res, 400, SAVE_FOLDER_MISSING_ERROR);
      return;
    }
  } else {
    std::optional<std::string> chosen = dialogs::choose_save_path(default_name, ".pdf");
    if (!chosen) {
      reply(res, Json{{"cancelled", true}, {"message", SAVE_CANCELLED_MESSAGE}});
      return;
    }
    target = util::expand_user(*chosen);
  }

  std::string bytes;
  if (std::string error = read_whole(*cached, bytes); !error.empty()) {
    reply_error(res, 400, std::string(SAVE_FAILED_ERROR) + error);
    return;
  }
  std::error_code ec;
  if (!target.parent_path().empty()) fs::create_directories(target.parent_path(), ec);
  if (ec) {
    reply_error(res, 400, std::string(SAVE_FAILED_ERROR) + ec.message() + ": '" +
                              target.parent_path().string() + "'");
    return;
  }
  if (std::string error = write_target(target, bytes); !error.empty()) {
    reply_error(res, 400, std::string(SAVE_FAILED_ERROR) + error);
    return;
  }
  std::uintmax_t written = fs::file_size(target, ec);
  reply(res, Json{{"cancelled", false}, {"path", target.string()}, {"bytes", ec ? bytes.size() : written}});
}

}  // namespace

void register_pdf_routes(Context& ctx) {
  ctx.post("/api/pdf", [&ctx](const Request&, Response& res, Body& body) { build(ctx, res, body); });
  ctx.get("/api/pdf/<token>", [&ctx](const Request& req, Response& res) { view(ctx, req, res); });
  ctx.post("/api/open", [](const Request&, Response& res, Body& body) { open_file(res, body); });
  ctx.post("/api/save", [&ctx](const Request&, Response& res, Body& body) { save(ctx, res, body); });
}

}  // namespace velqor::web
