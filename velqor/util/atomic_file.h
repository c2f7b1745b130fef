// Writing files that must never be seen half-written.
//
// The content goes to a temporary file beside the target, is flushed and
// fsynced, renamed over the target in one step, and the folder is fsynced so
// the rename itself survives a power cut. A reader therefore sees either the
// old file or the new one, never a torn mix.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velqor::util {

// Name of the temporary file used for `target`: "x.json" -> "x.json.tmp";
// any other name gets ".tmp" appended.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Temporary name for a JSON data file: the last extension, if any, replaced
// by ".json.tmp" ("link.json" -> "link.json.tmp", "state" -> "state.json.tmp").
std::filesystem::path json_temp_path_for(const std::filesystem::path& target);

// Atomically replaces `target` with `data`. `mode` is the permission of the
// new file (the temporary file is created with it, so a secret never exists
// with wider rights). Throws std::system_error on failure; the target is
// left untouched and the temporary file removed.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       unsigned mode = 0644);
// The same through a temporary file of the caller's choosing (same folder).
void write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& tmp,
                           std::string_view data, unsigned mode = 0644);

// JSON text as our data files use it: indent 2, non-ASCII kept literal,
// followed by a newline.
std::string json_file_text(const nlohmann::ordered_json& value);

// json_file_text(value) written through json_temp_path_for(target).
void write_json_atomic(const std::filesystem::path& target, const nlohmann::ordered_json& value,
                       unsigned mode = 0644);

}  // namespace velqor::util
