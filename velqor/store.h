// The scanning session on disk: an ordered list of pages, each with its page
// image ("page_<id>.jpg"), the upload it came from ("raw_<id>.jpg") and small
// renditions for the window ("thumbs/<id>_<rotation>.jpg" and
// "cache/<id>_<rotation>.jpg"). The list itself lives in "pages.json".
//
// PageStore is the only writer of its folder. The loaded list is held in
// memory and is the truth: every read is served from it, and every change is
// followed by an atomic rewrite of "pages.json" (temporary file, rename).
//
// Thread safety: every member may be called from any thread at any time. One
// recursive mutex guards the in-memory list and the writing of the list file;
// decoding, processing, encoding and rendering run outside it, so uploads are
// processed in parallel and never block listing. Records handed out are
// copies; changing them changes nothing in the store.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velqor {

// An invalid page operation. what() is the Vietnamese message the page
// routes hand back as the error of a 400 reply. An operation that throws it
// has changed nothing.
class PageStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PageStore {
 public:
  // One page as stored in "pages.json", keys in this order: id, file, width,
  // height, rotation, layout, source, name, processed, auto_crop,
  // process_mode, bytes, raw_file, added (+ whiten, sharpen once
  // re-processed). Records loaded from an older or hand-edited file are
  // taken as they stand: readers should treat a missing `rotation` as 0 and
  // a missing `layout` as "full".
  using Record = nlohmann::ordered_json;

  static constexpr int MAX_STORED_EDGE = 4200;  // longest edge of a stored page image
  static constexpr int PAGE_QUALITY = 94;
  static constexpr int THUMB_EDGE = 320;
  static constexpr int THUMB_QUALITY = 82;
  static constexpr int PREVIEW_EDGE = 1700;
  static constexpr int PREVIEW_QUALITY = 88;
  static constexpr std::size_t NAME_LENGTH = 120;  // code points

  // Opens (creating if needed) the session folder `session_dir`; a leading
  // "~" means the home folder. Creates "thumbs/" and "cache/" and loads the
  // page list. A missing, unreadable, non-UTF-8, non-JSON or wrongly shaped
  // list file gives an empty session (the file stays untouched until the
  // first change). Writes nothing. Throws std::filesystem::filesystem_error
  // when the folders cannot be created.
  explicit PageStore(const std::filesystem::path& session_dir);

  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  // The session folder as given (with "~" expanded), not made absolute.
  // Page images are at root() / record["file"].
  const std::filesystem::path& root() const { return root_; }

  // Copies of all records, in page order.
  std::vector<Record> pages() const;
  // Copy of the first record with this id.
  std::optional<Record> get(std::string_view id) const;
  // Path of the page image; nothing for an unknown id or a missing file.
  std::optional<std::filesystem::path> image_path(std::string_view id) const;
  std::size_t count() const;
  // "<number of pages>:<mtime of pages.json in ns>", "...:0" when the file
  // cannot be examined; a fresh store reads "0:0". Changes whenever the list
  // file is rewritten.
  std::string revision() const;

  // Adds a page made from the upload `bytes` and returns a copy of its
  // record. Without `process` the upload is normalised (decoded, turned
  // upright by its EXIF tag, transparency flattened onto white, RGB, fitted
  // in MAX_STORED_EDGE); with `process` it goes through the document
  // pipeline (`clean_only` is passed on). An empty `source` becomes
  // "phone"; `name` is cut to NAME_LENGTH code points; a `layout` other than
  // "full", "half" or "quarter" becomes "full". The raw upload is kept byte
  // for byte; failing to write it still adds the page (with raw_file "").
  // Throws image_io::DecodeError for bytes that are not an image (nothing
  // written), std::system_error / std::runtime_error when the page image
  // cannot be saved (nothing added) or when the list file cannot be written
  // (the page is then added in memory).
  Record add(std::string_view bytes, std::string_view source = "phone",
             std::string_view name = "", bool process = false, bool clean_only = false,
             std::string_view layout = "full");

  // Re-processes a page from its raw upload with the given strengths and
  // rewrites its page image. When the raw upload is gone (or was never
  // written), the current page image is cleaned instead (clean_only forced)
  // and the returned copy carries "fallback": true (never stored). Keeps the
  // page's id, files, rotation, layout, name, source and position; stores
  // `whiten` and `sharpen` rounded to two decimals. Nothing for an unknown
  // id or a page deleted meanwhile. Read, decode and save errors are thrown
  // and leave the record unchanged.
  std::optional<Record> process_page(std::string_view id, bool clean_only = false,
                                     double whiten = 0.55, double sharpen = 0.3);

  // Throws PageStoreError "Khổ trang không hợp lệ" unless `layout` is
  // "full", "half" or "quarter" (checked before the id). Nothing for an
  // unknown id.
  std::optional<Record> set_layout(std::string_view id, std::string_view layout);

  // Removes every record with the id, then the page's files (page image,
  // raw upload, renditions; failures ignored). False for an unknown id.
  // (Named delete_page because `delete` is a C++ keyword.)
  bool delete_page(std::string_view id);

  // Puts the pages in the order of `ids`, which must be a permutation of the
  // current ids, else PageStoreError "Danh sách thứ tự không khớp với các
  // trang hiện có". Returns copies of all records in the new order.
  std::vector<Record> reorder(const std::vector<std::string>& ids);

  // Turns a page clockwise by `delta` degrees (a multiple of 90, else
  // PageStoreError "Góc xoay phải là bội số của 90", checked before the id);
  // the stored rotation stays in 0..270. Removes the page's renditions.
  // Nothing for an unknown id.
  std::optional<Record> rotate(std::string_view id, long long delta);

  // Rendition of the page at its current rotation (longest edge 320 /
  // 1700), rendered on first request and then served from its file.
  // Nothing for an unknown id; throws image_io::DecodeError or
  // std::system_error when the page image is missing or unreadable.
  std::optional<std::filesystem::path> thumb_path(std::string_view id);
  std::optional<std::filesystem::path> preview_path(std::string_view id);

  // Empties the list (keeping `version`, `created` and any other top-level
  // keys) and removes the files of the pages it held.
  void clear();

  // The session folder for display, with the home folder shown as "~".
  std::string session_label() const;

 private:
  std::optional<std::filesystem::path> rendition(std::string_view id, const std::filesystem::path& dir,
                                                 int edge, int quality);
  void load();
  void flush();  // with mutex_ held
  void remove_renditions(const std::string& id, bool ignore_errors);
  void remove_page_files(const std::string& id);
  void touch_generation(const std::string& id);  // with mutex_ held

  std::filesystem::path root_;
  std::filesystem::path thumbs_dir_;
  std::filesystem::path cache_dir_;
  std::filesystem::path list_path_;

  mutable std::recursive_mutex mutex_;
  nlohmann::ordered_json doc_;  // the whole list document; doc_["pages"] is an array
  // Bumped whenever a page's renditions become stale (rotation,
  // re-processing, deletion), so a rendering that raced with such a change
  // does not install an outdated file.
  std::map<std::string, unsigned long long, std::less<>> generation_;
};

}  // namespace velqor
