// Page management for the desktop window: the page list with a summary of
// the phone link, the three renditions of a page, and deleting, resetting,
// resizing, reordering and rotating pages. All local-only.
//
// Each route makes at most one changing call into the store, after its
// input has been validated, so a refused request changes nothing.

#include <cmath>

#include "velqor/link.h"
#include "velqor/util/text.h"
#include "velqor/web/frame.h"

namespace velqor::web {
namespace {

constexpr std::string_view ORDER_MISSING_ERROR = "Thiếu danh sách thứ tự";
constexpr std::string_view BAD_ANGLE_ERROR = "Góc xoay không hợp lệ";

// A JSON value as text, the way the window's values are read: texts as they
// are, anything else in its JSON spelling (which no valid value matches).
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// `delta` as a whole number of degrees, reduced modulo 360 (which keeps both
// the turn and whether it is a multiple of 90). A JSON number is cut toward
// zero; a text must hold a whole number, blanks around it allowed. Anything
// else is not an angle.
std::optional<long long> rotation_delta(const Json& value) {
  if (value.is_number_unsigned()) {
    return static_cast<long long>(value.get<unsigned long long>() % 360);
  }
  if (value.is_number_integer()) return value.get<long long>() % 360;
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::fmod(std::trunc(d), 360.0));
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = util::strip(value.get<std::string>());
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long long rest = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    rest = (rest * 10 + (text[i] - '0')) % 360;
  }
  return negative ? -rest : rest;
}

void page_list(Context& ctx, Response& res) {
  auto info = ctx.link.device_info();
  std::string mode = info ? info->value("mode", "wifi") : ctx.link.current_mode();
  reply(res, Json{
                 {"pages", _all_pages(ctx.store)},
                 {"count", ctx.store.count()},
                 {"revision", ctx.store.revision()},
                 {"session", ctx.store.session_label()},
                 {"linked", ctx.link.linked()},
                 {"device_name", info ? info->value("name", "") : std::string()},
                 {"mode", mode},
                 {"mode_label", mode_label(mode)},
                 {"session_pages", info ? info->value("session_pages", 0) : 0},
             });
}

// A rendition or the stored image as a file reply; the framework's 404 when
// the store has no such file.
void send_page_file(Response& res, const std::optional<std::filesystem::path>& path) {
  if (!path || !reply_file(res, *path, "image/jpeg")) res.status = 404;
}

void delete_page(Context& ctx, const Request& req, Response& res) {
  if (!ctx.store.delete_page(path_arg(req))) {
    reply_error(res, 404, PAGE_NOT_FOUND_ERROR);
    return;
  }
  reply(res, Json{{"count", ctx.store.count()}, {"pages", _all_pages(ctx.store)}});
}

void reset_session(Context& ctx, Response& res) {
  ctx.store.clear();
  reply(res, Json{{"count", ctx.store.count()},
                  {"pages", _all_pages(ctx.store)},
                  {"revision", ctx.store.revision()}});
}

void set_layout(Context& ctx, const Request& req, Response& res, Body& body) {
  auto data = body.json_object();
  if (!data) {
    reply_error(res, 400, "Khổ trang không hợp lệ");
    return;
  }
  std::string layout = "full";
  if (auto it = data->find("layout"); it != data->end()) {
    layout = util::to_lower(util::strip(as_text(*it)));
  }
  try {
    if (!ctx.store.set_layout(path_arg(req), layout)) {
      reply_error(res, 404, PAGE_NOT_FOUND_ERROR);
      return;
    }
  } catch (const PageStoreError& e) {
    reply_error(res, 400, e.what());
    return;
  }
  reply(res, Json{{"pages", _all_pages(ctx.store)}});
}

void reorder(Context& ctx, Response& res, Body& body) {
  auto data = body.json_object();
  if (!data || !data->contains("order") || !(*data)["order"].is_array()) {
    reply_error(res, 400, ORDER_MISSING_ERROR);
    return;
  }
  std::vector<std::string> order;
  for (const Json& id : (*data)["order"]) {
    if (!id.is_string()) {
      reply_error(res, 400, ORDER_MISSING_ERROR);
      return;
    }
    order.push_back(id.get<std::string>());
  }
  std::vector<PageStore::Record> pages;
  try {
    pages = ctx.store.reorder(order);
  } catch (const PageStoreError& e) {
    reply_error(res, 400, e.what());
    return;
  }
  reply(res, Json{{"pages", page_payloads(pages)}, {"count", pages.size()}});
}

void rotate(Context& ctx, const Request& req, Response& res, Body& body) {
  auto data = body.json_object();
  std::optional<long long> delta;
  if (data) {
    auto it = data->find("delta");
    delta = it == data->end() ? std::optional<long long>(90) : rotation_delta(*it);
  }
  if (!delta) {
    reply_error(res, 400, BAD_ANGLE_ERROR);
    return;
  }
  std::string id = path_arg(req);
  try {
    if (!ctx.store.rotate(id, *delta)) {
      reply_error(res, 404, PAGE_NOT_FOUND_ERROR);
      return;
    }
  } catch (const PageStoreError& e) {
    reply_error(res, 400, e.what());
    return;
  }
  Json pages = _all_pages(ctx.store);
  for (const auto& page : pages) {
    if (page["id"] == id) {
      reply(res, Json{{"page", page}, {"pages", pages}});
      return;
    }
  }
  // Deleted by another request right after turning: it is gone for the
  // window too.
  reply_error(res, 404, PAGE_NOT_FOUND_ERROR);
}

}  // namespace

void register_page_routes(Context& ctx) {
  ctx.get("/api/pages", [&ctx](const Request&, Response& res) { page_list(ctx, res); });
  ctx.get("/api/pages/<page_id>/thumb", [&ctx](const Request& req, Response& res) {
    send_page_file(res, ctx.store.thumb_path(path_arg(req)));
  });
  ctx.get("/api/pages/<page_id>/preview", [&ctx](const Request& req, Response& res) {
    send_page_file(res, ctx.store.preview_path(path_arg(req)));
  });
  ctx.get("/api/pages/<page_id>/image", [&ctx](const Request& req, Response& res) {
    send_page_file(res, ctx.store.image_path(path_arg(req)));
  });
  ctx.del("/api/pages/<page_id>",
          [&ctx](const Request& req, Response& res, Body&) { delete_page(ctx, req, res); });
  ctx.post("/api/session/reset",
           [&ctx](const Request&, Response& res, Body&) { reset_session(ctx, res); });
  ctx.post("/api/pages/<page_id>/layout", [&ctx](const Request& req, Response& res, Body& body) {
    set_layout(ctx, req, res, body);
  });
  ctx.post("/api/reorder",
           [&ctx](const Request&, Response& res, Body& body) { reorder(ctx, res, body); });
  ctx.post("/api/pages/<page_id>/rotate", [&ctx](const Request& req, Response& res, Body& body) {
    rotate(ctx, req, res, body);
  });
}

}  // namespace velqor::web
