/*
 * Gives route handlers their shared tools: JSON, file and HTML replies, page records turned into
 * client payloads, the cookie and device checks for uploads, size-capped request bodies, and the
 * Context that puts handlers on the server. Context::get, post and del find each pattern in
 * route_table() and mark that row registered, which the pre-routing gate relies on, then install a
 * regex built from the same pattern. A Body reads nothing until a handler asks for bytes, form or
 * JSON. When it finishes, it records in the thread's connection state whether the body was read to
 * its end, and the connection loop closes the connection when it was not.
 */
#include "velqor/web/frame.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <kainjow/mustache.hpp>

#include "velqor/link.h"
#include "velqor/util/text.h"
#include "velqor/web/app.h"
#include "velqor/web/connection.h"

namespace velqor::web {

std::mutex PDF_LOCK;

namespace connection {
namespace {
// Null on every thread that never called set_current, so current() returns null there and
// close_after_reply does nothing.
thread_local State* t_state = nullptr;
}  // namespace

State* current() { return t_state; }
void set_current(State* state) { t_state = state; }
void close_after_reply() {
  if (t_state) t_state->close = true;
}
}  // namespace connection

namespace {

// Parts beyond this many make a multipart body unreadable; a real form has a
// handful, and each part costs memory of its own.
constexpr std::size_t MAX_FORM_PARTS = 1000;

std::string dump(const Json& value) {
  // Replace rather than throw on invalid UTF-8 that slipped into a record.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A whole number from a record field written by us or edited by hand.
std::optional<long long> whole_number(const Json& value) {
  // Floats are cut toward zero (12.9 gives 12, -3.7 gives -3); NaN, infinities and magnitudes from
  // 9e18 up give no number.
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(std::trunc(d));
    return std::nullopt;
  }
  // Strings must be a whole number after trimming: " 42 " gives 42, but "42px" stops at used = 2
  // of 4 and gives nothing; stoll's throw on text or overflow is swallowed the same way.
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      std::string s = util::strip(value.get<std::string>());
      long long n = std::stoll(s, &used);
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// A missing key and a value that is not a whole number both come out as JSON null.
Json int_or_null(const PageStore::Record& page, const char* key) {
  auto it = page.find(key);
  if (it == page.end()) return nullptr;
  auto n = whole_number(*it);
  return n ? Json(*n) : Json(nullptr);
}

// Null counts as missing; other non-strings come back as their JSON text, so 5 gives "5" and true
// gives "true".
std::string text_or(const PageStore::Record& page, const char* key, const char* fallback) {
  auto it = page.find(key);
  if (it == page.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool flag_of(const PageStore::Record& page, const char* key) {
  auto it = page.find(key);
  return it != page.end() && loose_flag(Json(*it));
}

// Null maps to false, so a template section on it is skipped; numbers become their compact JSON
// text, e.g. 8080 gives "8080".
kainjow::mustache::data to_mustache(const Json& value) {
  using kainjow::mustache::data;
  switch (value.type()) {
    case Json::value_t::object: {
      data d;
      for (const auto& [k, v] : value.items()) d.set(k, to_mustache(v));
      return d;
    }
    case Json::value_t::array: {
      data list{data::type::list};
      for (const auto& v : value) list.push_back(to_mustache(v));
      return list;
    }
    case Json::value_t::string:
      return data{value.get<std::string>()};
    case Json::value_t::boolean:
      return data{value.get<bool>() ? data::type::bool_true : data::type::bool_false};
    case Json::value_t::null:
      return data{data::type::bool_false};
    default:
      return data{dump(value)};
  }
}

// Each "<name>" becomes one capture group of non-slash characters and regex metacharacters are
// escaped, so "/api/pages/<page_id>/thumb" becomes "/api/pages/([^/]+)/thumb".
std::string route_regex(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '<') {
      auto end = pattern.find('>', i);
      if (end == std::string_view::npos) throw std::logic_error("bad route pattern");
      out += "([^/]+)";
      i = end;
    } else if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Needs an exact method and pattern match; a handler with no table row throws while the routes are
// being registered.
std::size_t route_index(std::string_view method, std::string_view pattern) {
  const auto& table = route_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (method == table[i].method && pattern == table[i].pattern) return i;
  }
  throw std::logic_error("route not in the route table: " + std::string(method) + " " +
                         std::string(pattern));
}

}  // namespace

// Exact string comparison against LOOPBACK; no address counts as not local.
bool is_local(std::optional<std::string_view> address) {
  if (!address) return false;
  for (auto a : LOOPBACK) {
    if (*address == a) return true;
  }
  return false;
}

// A non-object body is replaced by an empty object; "ok" is added as true only when absent, so
// reply_error's false survives.
void reply(Response& res, Json body, int status) {
  if (!body.is_object()) body = Json::object();
  if (!body.contains("ok")) body["ok"] = true;
  res.status = status;
  res.set_content(dump(body), "application/json");
}

void reply_error(Response& res, int status, std::string_view message) {
  reply(res, Json{{"ok", false}, {"error", message}}, status);
}

// Reads the whole file into memory; false when it cannot be opened or a read fails, with the
// response untouched. The erase keeps a single Cache-Control header.
bool reply_file(Response& res, const std::filesystem::path& path, std::string_view content_type) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return false;
  res.status = 200;
  res.set_content(std::move(data).str(), std::string(content_type));
  res.headers.erase("Cache-Control");
  res.set_header("Cache-Control", "no-cache, max-age=0");
  return true;
}

// The zero-based position in the list becomes "index", and "number" is one more.
Json _page_payload(const PageStore::Record& page, std::size_t index) {
  std::string id = text_or(page, "id", "");
  long long rotation = 0;
  if (auto it = page.find("rotation"); it != page.end()) rotation = whole_number(*it).value_or(0);
  // Normalises into 0 to 359: -90 gives ((-90 % 360) + 360) % 360 = 270, and 450 gives 90.
  rotation = ((rotation % 360) + 360) % 360;
  long long bytes = 0;
  if (auto it = page.find("bytes"); it != page.end()) bytes = whole_number(*it).value_or(0);
  Json added = nullptr;
  if (auto it = page.find("added"); it != page.end() && it->is_number()) added = it->get<double>();

  // Rotation and byte size go into the image URLs, so a rotated or replaced page gets new URLs
  // rather than a cached image.
  std::string query = "?r=" + std::to_string(rotation) + "&v=" + std::to_string(bytes);
  return Json{
      {"id", id},
      {"index", index},
      {"number", index + 1},
      {"width", int_or_null(page, "width")},
      {"height", int_or_null(page, "height")},
      {"rotation", rotation},
      {"bytes", bytes},
      {"added", added},
      {"source", text_or(page, "source", "phone")},
      {"processed", flag_of(page, "processed")},
      {"layout", text_or(page, "layout", "full")},
      {"auto_crop", flag_of(page, "auto_crop")},
      {"process_mode", text_or(page, "process_mode", "none")},
      {"thumb", "/api/pages/" + id + "/thumb" + query},
      {"preview", "/api/pages/" + id + "/preview" + query},
  };
}

Json page_payloads(const std::vector<PageStore::Record>& pages) {
  Json list = Json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) list.push_back(_page_payload(pages[i], i));
  return list;
}

Json _all_pages(const PageStore& store) { return page_payloads(store.pages()); }

// Truthiness: nonzero numbers and non-empty strings, arrays and objects are true, and null is
// false; the string "0" is true because it is not empty.
bool loose_flag(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value.get<long long>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

// Scans every Cookie header and splits on ';'. The first item whose trimmed name matches wins and
// loses one pair of surrounding double quotes, so `a=1; sid="x"` gives x for sid. Items without
// '=' are skipped.
std::optional<std::string> cookie_value(const Request& req, std::string_view name) {
  std::size_t n = req.get_header_value_count("Cookie");
  for (std::size_t h = 0; h < n; ++h) {
    std::string header = req.get_header_value("Cookie", h);
    std::size_t pos = 0;
    // The <= lets a final item with no trailing ';' be read; pos then becomes size + 1 and the
    // loop ends.
    while (pos <= header.size()) {
      std::size_t end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string item = util::strip(std::string_view(header).substr(pos, end - pos));
      pos = end + 1;
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      if (util::strip(std::string_view(item).substr(0, eq)) != name) continue;
      std::string value = util::strip(std::string_view(item).substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::nullopt;
}

// Three ways in, tried in order: a loopback peer, a session cookie the link accepts, or a device
// id and secret given in headers.
bool _upload_allowed(LinkManager& link, const Request& req) {
  if (is_local(req.remote_addr)) return true;
  if (auto cookie = cookie_value(req, COOKIE_NAME); cookie && link.valid_cookie(*cookie)) {
    return true;
  }
  return link.valid_device(req.get_header_value("X-Device-Id"),
                           req.get_header_value("X-Device-Secret"));
}

std::string path_arg(const Request& req, std::size_t i) {
  // matches[0] is the whole path, so captures start at 1; an index past the end gives an empty
  // string.
  return i < req.matches.size() ? req.matches[i].str() : std::string();
}

// --- Forms ---------------------------------------------------------------

std::optional<std::string> Form::field(std::string_view name) const {
  // Returns the first plain field of that name; file parts with the same name are passed over.
  for (const auto& p : parts) {
    if (p.name == name && !p.is_file()) return p.content;
  }
  return std::nullopt;
}

const FormPart* Form::file(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name && p.is_file()) return &p;
  }
  return nullptr;
}

std::vector<const FormPart*> Form::files(std::string_view name) const {
  std::vector<const FormPart*> out;
  for (const auto& p : parts) {
    if (p.name == name && p.is_file()) out.push_back(&p);
  }
  return out;
}

// --- Bodies --------------------------------------------------------------

Body::Body(const Request& req, const httplib::ContentReader& reader) : req_(req), reader_(reader) {}

std::string Body::mimetype() const {
  std::string type = req_.get_header_value("Content-Type");
  // Drops parameters and case: "Application/JSON; charset=utf-8" gives "application/json".
  return util::ascii_lower(util::strip(std::string_view(type).substr(0, type.find(';'))));
}

void Body::read_all() {
  if (read_) return;
  // Set before reading, so a call after a failed or thrown read returns at once with whatever was
  // kept.
  read_ = true;
  auto* conn = connection::current();

  bool chunked = util::ascii_lower(req_.get_header_value("Transfer-Encoding")).find("chunked") !=
                 std::string::npos;
  bool has_length = req_.has_header("Content-Length");
  // HTTP/1.1: without a length or chunked framing there is no body. (The
  // framework would otherwise wait for the peer to close.)
  if (!chunked && !has_length) {
    if (conn) conn->body_done = true;
    return;
  }
  std::uint64_t declared = 0;
  if (!chunked) {
    declared = req_.get_header_value<std::uint64_t>("Content-Length");
    // Refused before any byte is read; the exception handler answers 413 and closes the
    // connection.
    if (declared > MAX_CONTENT_LENGTH) throw BodyTooLarge();
    if (declared == 0) {
      if (conn) conn->body_done = true;
      return;
    }
  }

  std::size_t total = 0;
  bool too_large = false;
  // Totals bytes over all callbacks; once past the limit it stays false, which stops the reader.
  auto count = [&](std::size_t n) {
    total += n;
    if (total > MAX_CONTENT_LENGTH) too_large = true;
    return !too_large;
  };

  bool ok = false;
  if (req_.is_multipart_form_data()) {
    ok = reader_(
        [&](const httplib::MultipartFormData& part) {
          // Returning false aborts the whole read, so a form with too many parts ends up with no
          // parts.
          if (form_.parts.size() >= MAX_FORM_PARTS) return false;
          form_.parts.push_back({part.name, part.filename, part.content_type, {}});
          return true;
        },
        [&](const char* data, std::size_t n) {
          // Content that arrives before any part header is refused.
          if (!count(n) || form_.parts.empty()) return false;
          form_.parts.back().content.append(data, n);
          return true;
        });
    if (too_large) throw BodyTooLarge();
    // A malformed form has no usable parts; what was read is dropped.
    if (!ok) form_.parts.clear();
  } else {
    // For chunked bodies declared is 0, so nothing is reserved ahead of time.
    bytes_.reserve(static_cast<std::size_t>(declared));
    ok = reader_([&](const char* data, std::size_t n) {
      if (!count(n)) return false;
      bytes_.append(data, n);
      return true;
    });
    if (too_large) throw BodyTooLarge();
    if (!ok) throw BodyUnreadable("request body could not be read");
    // URL-encoded bodies also fill the form as plain fields with no filename or content type, so
    // field() finds them.
    if (mimetype() == "application/x-www-form-urlencoded") {
      httplib::Params params;
      httplib::detail::parse_query_text(bytes_, params);
      for (auto& [k, v] : params) form_.parts.push_back({k, "", "", v});
    }
  }
  // Only a complete read marks the body done; a malformed form leaves it unset, so the reply
  // closes the connection instead of parsing leftover bytes as a request.
  if (ok && conn) conn->body_done = true;
}

const std::string& Body::bytes() {
  read_all();
  return bytes_;
}

const Form& Body::form() {
  read_all();
  return form_;
}

std::optional<Json> Body::json_object() {
  std::string type = mimetype();
  // "application/json" or any "application/...+json" type counts.
  bool is_json = type == "application/json" ||
                 (type.starts_with("application/") && type.ends_with("+json"));
  // A non-JSON type gives an empty object without reading the body, and invalid JSON does the
  // same; a valid non-object such as [1,2] gives no value.
  if (!is_json) return Json::object();
  read_all();
  Json value = Json::parse(bytes_, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Json::object();
  if (!value.is_object()) return std::nullopt;
  return value;
}

// --- Context -------------------------------------------------------------

Context::Context(PageStore& s, LinkManager& l, int p, std::filesystem::path build,
                 NetworkLister lister, App& app)
    : store(s),
      link(l),
      port(p),
      build_dir(std::move(build)),
      list_networks(std::move(lister)),
      app_(app) {}

void Context::get(std::string_view pattern, Handler handler) {
  // The row is marked before the handler is installed, so a pattern missing from the table throws
  // before reaching the server.
  app_.mark_registered(route_index("GET", pattern));
  app_.server().Get(route_regex(pattern), std::move(handler));
}

void Context::post(std::string_view pattern, BodyHandler handler) {
  app_.mark_registered(route_index("POST", pattern));
  // Each request gets a fresh Body around the framework's reader, so a handler that never asks for
  // the body never reads it.
  app_.server().Post(route_regex(pattern),
                     [handler = std::move(handler)](const Request& req, Response& res,
                                                    const httplib::ContentReader& reader) {
                       Body body(req, reader);
                       handler(req, res, body);
                     });
}

void Context::del(std::string_view pattern, BodyHandler handler) {
  app_.mark_registered(route_index("DELETE", pattern));
  app_.server().Delete(route_regex(pattern),
                       [handler = std::move(handler)](const Request& req, Response& res,
                                                      const httplib::ContentReader& reader) {
                         Body body(req, reader);
                         handler(req, res, body);
                       });
}

// Reads and parses the template from disk on every call. A missing or invalid template throws
// runtime_error, which the exception handler answers with a plain 500.
std::string Context::render(std::string_view name, const Json& values) const {
  std::filesystem::path path = templates_dir / std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("template not found: " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  kainjow::mustache::mustache tmpl{text.str()};
  if (!tmpl.is_valid()) throw std::runtime_error("template " + path.string() + ": " + tmpl.error_message());
  return tmpl.render(to_mustache(values));
}

void Context::reply_html(Response& res, std::string_view name, const Json& values,
                         int status) const {
  std::string html = render(name, values);
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

}  // namespace velqor::web
