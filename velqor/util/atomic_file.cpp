/*
 * Implements atomic replacement of a file: the data goes to a temporary file in the target's
 * folder, is forced to disk, is renamed over the target, and then the folder itself is synced. The
 * two temp-name helpers only pick the temporary path. write_json_atomic renders JSON with
 * json_file_text and goes through the same write_file_atomic_via path, so every public writer ends
 * in that one sequence.
 */
#include "velqor/util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velqor::util {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Loops because write() may store only part of the buffer. EINTR retries the remaining chunk; any
// other error throws with `what` as context.
void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // some file systems refuse to open folders; the rename already happened
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Example: "pages.json" gives "pages.json.tmp" and "a.jpg" gives "a.jpg.tmp". The temporary file
// stays in the target's folder so the later rename does not cross file systems.
fs::path temp_path_for(const fs::path& target) {
  std::string name = target.filename().string();
  const std::string json = ".json";
  if (name.size() >= json.size() && name.compare(name.size() - json.size(), json.size(), json) == 0)
    name = name.substr(0, name.size() - json.size()) + ".json.tmp";
  else
    name += ".tmp";
  return target.parent_path() / name;
}

fs::path json_temp_path_for(const fs::path& target) {
  fs::path name = target.filename();
  // replace_extension swaps only the last extension, so "a.b.c" gives "a.b.json.tmp".
  name.replace_extension(".json.tmp");
  return target.parent_path() / name;
}

void write_file_atomic(const fs::path& target, std::string_view data, unsigned mode) {
  write_file_atomic_via(target, temp_path_for(target), data, mode);
}

void write_file_atomic_via(const fs::path& target, const fs::path& tmp, std::string_view data,
                           unsigned mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw_errno("open " + tmp.string());
  try {
    // O_CREAT does not change the mode of a leftover temporary file.
    if (::fchmod(fd, mode) != 0) throw_errno("chmod " + tmp.string());
    write_all(fd, data, "write " + tmp.string());
    // The data must be on disk before the rename makes it visible. Otherwise a crash could leave
    // the target pointing at an empty or partial file.
    if (::fsync(fd) != 0) throw_errno("fsync " + tmp.string());
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // A failing close can report a delayed write error, so it is handled like a write failure and
  // the target is not replaced.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "close " + tmp.string());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "rename " + target.string());
  }
  fsync_dir(target.parent_path());
}

std::string json_file_text(const nlohmann::ordered_json& value) {
  // Uses an indent of 2 and ensure_ascii off, so non-ASCII stays literal. The replace handler puts
  // U+FFFD in place of invalid UTF-8 in strings instead of throwing.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void write_json_atomic(const fs::path& target, const nlohmann::ordered_json& value, unsigned mode) {
  write_file_atomic_via(target, json_temp_path_for(target), json_file_text(value), mode);
}

}  // namespace velqor::util
