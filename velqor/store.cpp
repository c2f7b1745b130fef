#include "velqor/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "velqor/image_io.h"
#include "velqor/imaging/pipeline.h"
#include "velqor/util/atomic_file.h"
#include "velqor/util/crypto.h"
#include "velqor/util/text.h"

namespace velqor {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kBadLayout = "Khổ trang không hợp lệ";
constexpr const char* kBadOrder = "Danh sách thứ tự không khớp với các trang hiện có";
constexpr const char* kBadRotation = "Góc xoay phải là bội số của 90";

// Deeper nesting than this in a list file is no list we ever wrote; refusing
// it keeps the recursive JSON writer far from the end of the stack.
constexpr std::size_t kMaxJsonDepth = 256;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool valid_layout(std::string_view layout) {
  return layout == "full" || layout == "half" || layout == "quarter";
}

// Two decimals, correctly rounded from the binary value with ties to even:
// 0.125 -> 0.12, 2.675 -> 2.67 (its double lies just below the tie).
// to_chars rounds exactly; parsing the digits back gives the nearest double.
double round2(double x) {
  if (!std::isfinite(x)) return x;
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2);
  if (ec != std::errc()) return x;
  double out = x;
  std::from_chars(buf, end, out);
  return out;
}

Json fresh_document() {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["created"] = now_seconds();
  doc["pages"] = Json::array();
  return doc;
}

// Records come from a file the user may have edited: never assume a type.
std::optional<std::string> id_of(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("id");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_id(const Json& record, std::string_view id) {
  auto rid = id_of(record);
  return rid && *rid == id;
}

std::optional<std::string> string_field(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing (or non-numeric) rotation counts as 0; others are brought into
// 0..359.
int rotation_of(const Json& record) {
  if (!record.is_object()) return 0;
  auto it = record.find("rotation");
  if (it == record.end() || !it->is_number()) return 0;
  long long r = 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return 0;
    r = static_cast<long long>(std::fmod(std::trunc(d), 360.0));
  } else if (it->is_number_unsigned()) {
    r = static_cast<long long>(it->get<unsigned long long>() % 360);
  } else {
    r = it->get<long long>() % 360;
  }
  return static_cast<int>((r + 360) % 360);
}

// Text for a JSON string: invalid UTF-8 bytes become U+FFFD, as they would
// on the way through the list file, so what we hand out equals what reloads.
// dump() quotes and escapes; parse it back to get the plain replaced text.
std::string sanitize_text(std::string_view s) {
  if (util::is_valid_utf8(s)) return std::string(s);
  std::string quoted = Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(quoted).get<std::string>();
}

// A unique ending for a temporary file beside its target.
std::string temp_suffix() {
  std::string suffix(".");
  suffix += util::random_hex(8);
  suffix += ".tmp";
  return suffix;
}

// Writes `data` to a file that did not exist before; on failure the partial
// file is removed and the error thrown.
void write_new_file(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  std::string_view rest = data;
  int err = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), "write " + path.string());
  }
}

// Replaces `path` in one rename through a uniquely named temporary file, so
// two threads writing the same file never share a temporary and a reader
// sees the old or the new content, never a mix.
void replace_file(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += temp_suffix();
  write_new_file(tmp, data);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "rename " + path.string());
  }
}

image_io::JpegOptions jpeg(int quality) {
  image_io::JpegOptions o;
  o.quality = quality;
  o.optimize = true;
  o.progressive = false;
  return o;
}

// Decode, EXIF turn, flatten onto white, RGB, fit in the stored edge.
vips::VImage normalize(std::string_view bytes) {
  vips::VImage img = image_io::decode(bytes);
  img = image_io::apply_orientation(img);
  img = image_io::to_rgb(img, true);
  return image_io::fit_within(img, PageStore::MAX_STORED_EDGE);
}

// Whether a directory entry is a rendition of page `id` ("<id>_<rotation>.jpg").
bool is_rendition_of(const std::string& filename, const std::string& id) {
  const std::string prefix = id + "_";
  const std::string suffix = ".jpg";
  return filename.size() >= prefix.size() + suffix.size() &&
         filename.compare(0, prefix.size(), prefix) == 0 &&
         filename.compare(filename.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Ids name files; one that could climb out of the folder names none of ours.
bool safe_for_file_name(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos && id != "." && id != "..";
}

}  // namespace

PageStore::PageStore(const fs::path& session_dir)
    : root_(util::expand_user(session_dir.string())),
      thumbs_dir_(root_ / "thumbs"),
      cache_dir_(root_ / "cache"),
      list_path_(root_ / "pages.json") {
  fs::create_directories(root_);
  fs::create_directories(thumbs_dir_);
  fs::create_directories(cache_dir_);
  load();
}

void PageStore::load() {
  doc_ = fresh_document();
  std::error_code ec;
  if (!fs::exists(list_path_, ec)) return;
  std::string text;
  try {
    text = image_io::read_file(list_path_);
  } catch (const std::exception&) {
    return;  // unreadable: an empty session; the file stays until the first change
  }
  if (!util::is_valid_utf8(text)) return;
  bool too_deep = false;
  Json parsed = Json::parse(
      text,
      [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (static_cast<std::size_t>(depth) > kMaxJsonDepth) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (too_deep || parsed.is_discarded() || !parsed.is_object()) return;
  auto it = parsed.find("pages");
  if (it == parsed.end() || !it->is_array()) return;
  doc_ = std::move(parsed);
}

void PageStore::flush() { util::write_json_atomic(list_path_, doc_); }

void PageStore::touch_generation(const std::string& id) { ++generation_[id]; }

std::vector<PageStore::Record> PageStore::pages() const {
  std::lock_guard lock(mutex_);
  const Json& list = doc_["pages"];
  return std::vector<Record>(list.begin(), list.end());
}

std::optional<PageStore::Record> PageStore::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const Json& r : doc_["pages"])
    if (has_id(r, id)) return r;
  return std::nullopt;
}

std::optional<fs::path> PageStore::image_path(std::string_view id) const {
  auto record = get(id);
  if (!record) return std::nullopt;
  auto file = string_field(*record, "file");
  if (!file || file->empty()) return std::nullopt;
  fs::path path = root_ / *file;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::size_t PageStore::count() const {
  std::lock_guard lock(mutex_);
  return doc_["pages"].size();
}

std::string PageStore::revision() const {
  std::size_t n = count();
  long long ns = 0;
  struct stat st;
  if (::stat(list_path_.c_str(), &st) == 0)
    ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return std::to_string(n) + ":" + std::to_string(ns);
}

PageStore::Record PageStore::add(std::string_view bytes, std::string_view source,
                                 std::string_view name, bool process, bool clean_only,
                                 std::string_view layout) {
  // All image work and file writing happen before the lock is taken.
  vips::VImage image;
  imaging::ProcessMeta meta;
  if (process) {
    imaging::ProcessOutput out = imaging::process_document(bytes, clean_only);
    image = out.image;
    meta = std::move(out.meta);
  } else {
    image = normalize(bytes);
  }
  std::string encoded = image_io::encode_jpeg(image, jpeg(PAGE_QUALITY));

  const std::string id = util::uuid4_hex().substr(0, 12);
  const std::string file = "page_" + id + ".jpg";
  write_new_file(root_ / file, encoded);

  std::string raw_file = "raw_" + id + ".jpg";
  try {
    write_new_file(root_ / raw_file, bytes);
  } catch (const std::system_error&) {
    // The page itself is safe; only the copy for re-processing is missing,
    // and re-processing falls back to the page image.
    raw_file.clear();
  }

  Record record = Json::object();
  record["id"] = id;
  record["file"] = file;
  record["width"] = image.width();
  record["height"] = image.height();
  record["rotation"] = 0;
  record["layout"] = valid_layout(layout) ? std::string(layout) : std::string("full");
  record["source"] = source.empty() ? std::string("phone") : sanitize_text(source);
  record["name"] = sanitize_text(util::cp_prefix(name, NAME_LENGTH));
  record["processed"] = meta.cropped;
  record["auto_crop"] = meta.detected;
  record["process_mode"] = meta.mode.value_or("none");
  record["bytes"] = encoded.size();
  record["raw_file"] = raw_file;
  record["added"] = now_seconds();

  std::lock_guard lock(mutex_);
  doc_["pages"].push_back(record);
  flush();
  return record;
}

std::optional<PageStore::Record> PageStore::process_page(std::string_view id_view, bool clean_only,
                                                         double whiten, double sharpen) {
  const std::string id(id_view);
  std::optional<Record> record = get(id);
  if (!record) return std::nullopt;
  auto file = string_field(*record, "file");
  if (!file || file->empty())
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "page " + id + " names no image file");
  const fs::path page_path = root_ / *file;

  // Start again from the upload when we still have it, so repeated
  // re-processing never accumulates; otherwise the best we can do is clean
  // the page image we have.
  std::string source;
  bool fallback = false;
  auto raw = string_field(*record, "raw_file");
  std::error_code ec;
  if (raw && !raw->empty() && fs::exists(root_ / *raw, ec)) {
    source = image_io::read_file(root_ / *raw);
  } else {
    source = image_io::read_file(page_path);
    clean_only = true;
    fallback = true;
  }
  imaging::ProcessOutput out = imaging::process_document(source, clean_only, whiten, sharpen);
  std::string encoded = image_io::encode_jpeg(out.image, jpeg(PAGE_QUALITY));
  // Renditions and PDF builds read this file without our lock: replace it
  // in one rename so they see the old page or the new one, never a mix.
  replace_file(page_path, encoded);

  std::optional<Record> updated;
  {
    std::lock_guard lock(mutex_);
    touch_generation(id);
    remove_renditions(id, /*ignore_errors=*/true);
    for (Json& r : doc_["pages"]) {
      if (!has_id(r, id)) continue;
      r["width"] = out.image.width();
      r["height"] = out.image.height();
      r["processed"] = out.meta.cropped;
      r["auto_crop"] = out.meta.detected;
      r["process_mode"] = out.meta.mode.value_or("none");
      r["bytes"] = encoded.size();
      r["whiten"] = round2(whiten);
      r["sharpen"] = round2(sharpen);
      updated = r;
      break;
    }
    flush();
  }
  if (!updated) {
    // Deleted while we worked: the image we just wrote belongs to no page.
    fs::remove(page_path, ec);
    return std::nullopt;
  }
  if (fallback) (*updated)["fallback"] = true;
  return updated;
}

std::optional<PageStore::Record> PageStore::set_layout(std::string_view id, std::string_view layout) {
  if (!valid_layout(layout)) throw PageStoreError(kBadLayout);
  std::lock_guard lock(mutex_);
  for (Json& r : doc_["pages"]) {
    if (!has_id(r, id)) continue;
    r["layout"] = std::string(layout);
    flush();
    return r;
  }
  return std::nullopt;
}

bool PageStore::delete_page(std::string_view id_view) {
  const std::string id(id_view);
  {
    std::lock_guard lock(mutex_);
    Json& list = doc_["pages"];
    Json kept = Json::array();
    for (Json& r : list)
      if (!has_id(r, id)) kept.push_back(std::move(r));
    if (kept.size() == list.size()) {
      list = std::move(kept);
      return false;
    }
    list = std::move(kept);
    touch_generation(id);
    flush();
  }
  remove_page_files(id);
  return true;
}

std::vector<PageStore::Record> PageStore::reorder(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  Json& list = doc_["pages"];
  std::set<std::string, std::less<>> current;
  for (const Json& r : list)
    if (auto rid = id_of(r)) current.insert(*rid);
  const std::set<std::string, std::less<>> given(ids.begin(), ids.end());
  if (ids.size() != current.size() || given != current) throw PageStoreError(kBadOrder);

  // Records sharing an id (only a hand-edited file has them) stay together
  // at that id's place; records without an id keep their turn at the end.
  std::unordered_map<std::string, std::vector<Json>> by_id;
  Json anonymous = Json::array();
  for (Json& r : list) {
    if (auto rid = id_of(r))
      by_id[*rid].push_back(std::move(r));
    else
      anonymous.push_back(std::move(r));
  }
  Json rebuilt = Json::array();
  for (const std::string& id : ids)
    for (Json& r : by_id[id]) rebuilt.push_back(std::move(r));
  for (Json& r : anonymous) rebuilt.push_back(std::move(r));
  list = std::move(rebuilt);
  flush();
  return std::vector<Record>(list.begin(), list.end());
}

std::optional<PageStore::Record> PageStore::rotate(std::string_view id_view, long long delta) {
  if (delta % 90 != 0) throw PageStoreError(kBadRotation);
  const std::string id(id_view);
  std::lock_guard lock(mutex_);
  for (Json& r : doc_["pages"]) {
    if (!has_id(r, id)) continue;
    long long turned = (rotation_of(r) + delta % 360) % 360;
    if (turned < 0) turned += 360;
    r["rotation"] = static_cast<int>(turned);
    touch_generation(id);
    flush();
    // Under the lock, so a rendition rendered for the new rotation can never
    // be removed by this call; failures reach the caller.
    remove_renditions(id, /*ignore_errors=*/false);
    return r;
  }
  return std::nullopt;
}

std::optional<fs::path> PageStore::thumb_path(std::string_view id) {
  return rendition(id, thumbs_dir_, THUMB_EDGE, THUMB_QUALITY);
}

std::optional<fs::path> PageStore::preview_path(std::string_view id) {
  return rendition(id, cache_dir_, PREVIEW_EDGE, PREVIEW_QUALITY);
}

std::optional<fs::path> PageStore::rendition(std::string_view id_view, const fs::path& dir, int edge,
                                             int quality) {
  const std::string id(id_view);
  for (;;) {
    std::optional<Record> record;
    unsigned long long generation = 0;
    {
      std::lock_guard lock(mutex_);
      record = get(id);
      if (!record) return std::nullopt;
      auto g = generation_.find(id);
      generation = g == generation_.end() ? 0 : g->second;
    }
    const int rotation = rotation_of(*record);
    const fs::path target = dir / (id + "_" + std::to_string(rotation) + ".jpg");
    std::error_code ec;
    if (fs::exists(target, ec)) return target;
    if (!safe_for_file_name(id))
      throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                              "page id unusable as a file name: " + id);

    auto file = string_field(*record, "file");
    if (!file) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                       "page " + id + " names no image file");
    vips::VImage img = image_io::thumbnail_file(root_ / *file, edge, rotation);
    std::string encoded = image_io::encode_jpeg(img, jpeg(quality));

    fs::create_directories(dir);  // the user may have emptied the session folder by hand
    fs::path tmp = target;
    tmp += temp_suffix();
    write_new_file(tmp, encoded);
    std::lock_guard lock(mutex_);
    auto g = generation_.find(id);
    const unsigned long long now_gen = g == generation_.end() ? 0 : g->second;
    if (now_gen != generation && !get(id)) {
      // Deleted while we rendered: leave nothing behind.
      ::unlink(tmp.c_str());
      return std::nullopt;
    }
    if (now_gen != generation) {
      // Turned or re-processed while we rendered: this picture is stale.
      ::unlink(tmp.c_str());
      continue;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "rename " + target.string());
    }
    return target;
  }
}

void PageStore::clear() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const Json& r : doc_["pages"])
      if (auto rid = id_of(r)) ids.push_back(*rid);
    doc_["pages"] = Json::array();
    for (const std::string& id : ids) touch_generation(id);
    flush();
  }
  for (const std::string& id : ids) remove_page_files(id);
}

void PageStore::remove_renditions(const std::string& id, bool ignore_errors) {
  for (const fs::path& dir : {thumbs_dir_, cache_dir_}) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;  // nothing rendered there
    std::vector<fs::path> doomed;
    try {
      for (const auto& entry : fs::directory_iterator(dir))
        if (is_rendition_of(entry.path().filename().string(), id)) doomed.push_back(entry.path());
    } catch (const fs::filesystem_error&) {
      if (!ignore_errors) throw;
    }
    for (const fs::path& p : doomed) {
      if (ignore_errors)
        fs::remove(p, ec);
      else
        fs::remove(p);
    }
  }
}

void PageStore::remove_page_files(const std::string& id) {
  if (!safe_for_file_name(id)) return;
  std::error_code ec;
  fs::remove(root_ / ("page_" + id + ".jpg"), ec);
  fs::remove(root_ / ("raw_" + id + ".jpg"), ec);
  remove_renditions(id, /*ignore_errors=*/true);
}

std::string PageStore::session_label() const {
  std::string path = root_.string();
  std::string home = util::home_dir();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty() || home == "/") return path;
  // Only a whole leading folder is the home folder: "/srv/home/an" is not
  // under "/home/an".
  if (path.compare(0, home.size(), home) == 0 &&
      (path.size() == home.size() || path[home.size()] == '/'))
    return std::string("~").append(path, home.size());
  return path;
}

}  // namespace velqor
