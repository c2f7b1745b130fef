// What every route of the HTTP service shares: the application context, the
// reply envelope, the page payload, request bodies with their size limit and
// JSON convention, loose flags, the access rules and the PDF lock.
//
// A group of routes lives in its own file and registers itself through
// Context::get / post / del with a path pattern taken verbatim from the route
// table (app.cpp). The table, not the handler, decides who may call a route:
// its access rule runs in a pre-routing step before any body byte is read, so
// a handler only ever sees requests it must serve.
//
// Handlers run on their connection's own thread; they may block.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "velqor/networks.h"
#include "velqor/store.h"

namespace velqor {
class LinkManager;
}

namespace velqor::web {

using Json = nlohmann::json;
using httplib::Request;
using httplib::Response;

// Largest request body read, in bytes (50 MiB); exactly this many still pass.
inline constexpr std::size_t MAX_CONTENT_LENGTH = 52'428'800;

inline constexpr std::string_view LOCAL_ONLY_ERROR = "Chỉ cho phép truy cập từ máy tính";
inline constexpr std::string_view TOO_LARGE_ERROR = "Ảnh quá lớn (giới hạn 50 MB)";
inline constexpr std::string_view UPLOAD_REFUSED_ERROR =
    "Thiết bị chưa được liên kết. Hãy quét mã QR trên máy tính.";
inline constexpr std::string_view PAGE_NOT_FOUND_ERROR = "Không tìm thấy trang";

// Peer addresses that are this computer. Exactly these: the rest of
// 127.0.0.0/8 is deliberately not trusted.
inline constexpr std::array<std::string_view, 3> LOOPBACK = {"127.0.0.1", "::1",
                                                             "::ffff:127.0.0.1"};

// True when `address` is one of LOOPBACK; a missing address is not local.
bool is_local(std::optional<std::string_view> address);

// Serialises PDF builds and batches of page re-processing across all request
// threads. Not re-entrant: take it once, before any page store call made
// under it, and never while holding the store's or the link manager's lock.
extern std::mutex PDF_LOCK;

// --- Replies -------------------------------------------------------------

// A JSON reply in the envelope: `body` (an object) gets "ok": true unless it
// already says otherwise. UTF-8, non-ASCII written as is.
void reply(Response& res, Json body = Json::object(), int status = 200);
// {"ok": false, "error": message} with an error status.
void reply_error(Response& res, int status, std::string_view message);
// A file reply: the file's bytes with `content_type`, caching switched off.
// False (nothing set) when the file cannot be read.
bool reply_file(Response& res, const std::filesystem::path& path, std::string_view content_type);

// --- Pages ---------------------------------------------------------------

// The HTTP view of one page record at position `index`: id, index, number,
// width, height, rotation (0..359), bytes, added, source, processed, layout,
// auto_crop, process_mode, thumb, preview.
Json _page_payload(const PageStore::Record& page, std::size_t index);
// Payloads of `pages` in their order.
Json page_payloads(const std::vector<PageStore::Record>& pages);
// Payloads of the store's pages, from one copy of its list.
Json _all_pages(const PageStore& store);

// --- Request values ------------------------------------------------------

// True for true, a non-zero number, a non-empty text, list or object.
bool loose_flag(const Json& value);

// The value of cookie `name` in the request's Cookie headers.
std::optional<std::string> cookie_value(const Request& req, std::string_view name);

// Upload permission: this computer, a valid device cookie, or valid device
// credentials in "X-Device-Id" / "X-Device-Secret".
bool _upload_allowed(LinkManager& link, const Request& req);

// Path segment `i` (1-based) matched by a "<name>" of the route's pattern.
std::string path_arg(const Request& req, std::size_t i = 1);

// --- Request bodies ------------------------------------------------------

// The body grew past MAX_CONTENT_LENGTH while being read; answered with 413
// and TOO_LARGE_ERROR, and the connection is closed.
class BodyTooLarge : public std::runtime_error {
 public:
  BodyTooLarge() : std::runtime_error("request body too large") {}
};

// The connection failed or the framing was broken while the body was read;
// answered with the framework's plain 400, and the connection is closed.
class BodyUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One part of a multipart form, or one field of a URL-encoded form.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
  // A file part: it has a file name or a content type of its own. Plain
  // fields have neither.
  bool is_file() const { return !filename.empty() || !content_type.empty(); }
};

struct Form {
  std::vector<FormPart> parts;  // in the order of the request

  // First plain field named `name`.
  std::optional<std::string> field(std::string_view name) const;
  // First file part named `name`, or null.
  const FormPart* file(std::string_view name) const;
  // Every file part named `name`, in order.
  std::vector<const FormPart*> files(std::string_view name) const;
};

// The body of one request, read on demand and at most once. Every reader
// counts the bytes it receives (after any Content-Encoding is undone) and
// throws BodyTooLarge past MAX_CONTENT_LENGTH, whether or not the request
// declared its length. A request without Content-Length or chunked framing
// has an empty body.
class Body {
 public:
  Body(const Request& req, const httplib::ContentReader& reader);

  // The raw bytes. For a multipart request, the concatenated part contents.
  const std::string& bytes();
  // Multipart parts, or the fields of an application/x-www-form-urlencoded
  // body; empty for any other content type. A malformed multipart body
  // reads as an empty form.
  const Form& form();
  // Reading the JSON body by the service's convention: a request that does
  // not declare a JSON content type ("application/json" or
  // "application/...+json"), an empty body, or one that does not parse,
  // counts as an empty object. A body that parses to something other than
  // an object gives nothing; routes answer it with their own 400.
  std::optional<Json> json_object();

  // Content type without parameters, lower-cased.
  std::string mimetype() const;

 private:
  void read_all();

  const Request& req_;
  const httplib::ContentReader& reader_;
  bool read_ = false;
  std::string bytes_;
  Form form_;
};

// --- Routes --------------------------------------------------------------

enum class Access {
  open,           // any peer
  local,          // this computer only (plus Host/Origin of this service)
  upload,         // upload permission
  pairing_token,  // a phone is linked and the path token (trimmed, upper-cased) is current
  linked_device,  // 404 while no phone is linked, then the upload permission
};

struct Route {
  const char* method;   // "GET", "POST" or "DELETE"
  const char* pattern;  // path; "<name>" matches one non-empty segment
  Access access;
  bool reads_body;      // whether the handler reads a body (size limit applies)
  int refusal_status;   // reply when the access rule refuses
  const char* refusal;  // its error message
};

// Every route of the service with its access rule.
const std::vector<Route>& route_table();

using Handler = std::function<void(const Request&, Response&)>;
using BodyHandler = std::function<void(const Request&, Response&, Body&)>;

class App;

// What route groups work with. Lives as long as the application.
class Context {
 public:
  PageStore& store;
  LinkManager& link;
  int port;  // the service's port (fixed before the server starts)
  std::filesystem::path build_dir;
  std::filesystem::path templates_dir;  // ROOT/templates
  std::filesystem::path static_dir;     // ROOT/static
  NetworkLister list_networks;

  Context(PageStore& s, LinkManager& l, int p, std::filesystem::path build,
          NetworkLister lister, App& app);

  // Registers the handler of a route of the table; `pattern` must be one of
  // its patterns with that method (std::logic_error otherwise). A route of the
  // table without a handler answers the framework's 404.
  void get(std::string_view pattern, Handler handler);
  void post(std::string_view pattern, BodyHandler handler);
  void del(std::string_view pattern, BodyHandler handler);

  // Renders templates/<name> with mustache (values HTML-escaped). `values`
  // is a JSON object; texts, numbers, booleans, lists and objects map to
  // mustache data. Throws std::runtime_error when the template is missing.
  std::string render(std::string_view name, const Json& values) const;
  // render() as a "text/html; charset=utf-8" reply.
  void reply_html(Response& res, std::string_view name, const Json& values,
                  int status = 200) const;

 private:
  App& app_;
};

// Route groups, one per file; each registers its routes on the context.
void register_frame_routes(Context& ctx);   // app.cpp: index, health, favicon
void register_page_routes(Context& ctx);    // pages.cpp
void register_upload_routes(Context& ctx);  // upload.cpp
void register_pairing_routes(Context& ctx); // pairing.cpp
void register_pdf_routes(Context& ctx);     // pdf.cpp

}  // namespace velqor::web
