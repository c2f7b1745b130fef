// Pairing and device routes: the desktop window's view of the link (device
// payload, network choice, unlinking, the QR code) and the phone's ways in
// (pairing page with the device cookie, app pairing with credentials, and
// the older "/sohoa/" routes of earlier app versions).
//
// The route table decides who may call each route before a handler runs;
// the handlers still re-check what they depend on, because another request
// may change the link between that check and the handler.
#include <string>
#include <string_view>
#include <vector>

#include "velqor/config.h"
#include "velqor/link.h"
#include "velqor/networks.h"
#include "velqor/qr_svg.h"
#include "velqor/util/crypto.h"
#include "velqor/util/text.h"
#include "velqor/web/frame.h"

namespace velqor::web {


namespace {

// A phone counts as online this long after it was last seen.
constexpr double ONLINE_WINDOW_SECONDS = 90;

constexpr std::string_view MODE_INVALID_ERROR = "Chế độ kết nối không hợp lệ";
constexpr std::string_view IP_NOT_IN_MODE_ERROR = "Địa chỉ IP không thuộc chế độ đã chọn";
constexpr std::string_view ALREADY_LINKED_ERROR =
    "Máy tính đã liên kết với một thiết bị. Hãy ngắt kết nối trên máy tính trước.";
constexpr std::string_view TOKEN_REFUSED_ERROR = "Mã liên kết không đúng hoặc đã hết hạn";
constexpr std::string_view TOKEN_MISSING_ERROR = "Thiếu mã liên kết";
constexpr std::string_view NOT_LINKED_ERROR = "Chưa liên kết";
constexpr std::string_view SESSION_INVALID_ERROR = "Phiên liên kết không hợp lệ";

constexpr std::string_view PAGE_TOKEN_REFUSED = "Mã liên kết không đúng hoặc đã hết hạn.";
constexpr std::string_view PAGE_OTHER_DEVICE =
    "Máy tính đã liên kết với một thiết bị khác. Hãy ngắt kết nối trên máy tính để liên kết lại.";
constexpr std::string_view PAGE_CLAIM_REFUSED = "Không thể liên kết thiết bị này.";

// A body value as text. Text is taken as it is; null (and a missing key)
// is empty; any other JSON value is written in its compact JSON form
// (5, 1.5, true, ["a"]) so an odd client never crashes a route.
std::string text_of(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The body as an object; a body of another JSON shape has no keys to read.
Json body_object(Body& body) {
  std::optional<Json> parsed = body.json_object();
  return parsed ? *parsed : Json::object();
}

// Tokens are shown in upper case; phones may send them in any case, with
// stray whitespace around them.
std::string normalize_token(std::string_view raw) { return util::to_upper(util::strip(raw)); }

// Whether `token` is the link's current token, compared in constant time
// (the token is the key of the older phone routes).
bool is_current_token(const Context& ctx, std::string_view token) {
  return util::constant_time_equal(token, ctx.link.token());
}

std::string query(const Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

// Exactly what the phone's page is given.
Json pair_values(const Context& ctx) {
  return Json{{"token", ctx.link.token()}, {"app_name", config::APP_NAME}};
}

std::vector<NetworkEntry> networks_of(const Context& ctx) {
  return ctx.list_networks ? ctx.list_networks() : list_networks();
}

std::string string_or_empty(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

// The pairing info for the chosen network, with the link's presence and the
// network list around it. `mode` and `ip` are what the request asked for
// ("" for nothing); the stored preference fills in what it did not.
Json _device_payload(Context& ctx, std::string_view mode, std::string_view ip) {
  const std::vector<NetworkEntry> networks = networks_of(ctx);
  const nlohmann::ordered_json preferred = ctx.link.preferred();
  const std::string wanted_mode =
      is_link_mode(mode) ? std::string(mode) : string_or_empty(preferred.value("mode", ""));
  const std::string wanted_ip =
      !ip.empty() ? std::string(ip) : string_or_empty(preferred.value("ip", ""));
  const NetworkEntry selected = resolve_network(networks, wanted_mode, wanted_ip);

  // Renews an expired token while unlinked, so what is shown can be used.
  Json payload = ctx.link.pairing_info(string_or_empty(selected.value("mode", "")),
                                       string_or_empty(selected.value("ip", "")), ctx.port);

  const Json& device = payload["device"];
  const bool linked = payload.value("linked", false);
  payload["claimed"] = linked;
  payload["device_name"] = device.is_object() ? device.value("name", Json("")) : Json("");
  Json last_seen = device.is_object() ? device.value("last_seen", Json()) : Json();
  payload["last_seen"] = last_seen;
  // A last_seen read back from a hand-edited file may be anything; only a
  // real, non-zero time can make the phone online.
  payload["online"] = last_seen.is_number() && last_seen.get<double>() != 0 &&
                      ctx.link.now() - last_seen.get<double>() <= ONLINE_WINDOW_SECONDS;

  bool has_wifi = false, has_usb = false;
  Json list = Json::array();
  for (const NetworkEntry& entry : networks) {
    const std::string entry_mode = string_or_empty(entry.value("mode", ""));
    has_wifi = has_wifi || entry_mode == "wifi";
    has_usb = has_usb || entry_mode == "usb";
    list.push_back(Json(entry));
  }
  payload["networks"] = std::move(list);
  payload["modes"] = {{"wifi", has_wifi}, {"usb", has_usb}};
  payload["selected"] = Json(selected);
  payload["session_path"] = ctx.store.session_label();
  return payload;
}

namespace {

void device_route(Context& ctx, const Request& req, Response& res) {
  reply(res, _device_payload(ctx, query(req, "mode"), query(req, "ip")));
}

void choose_network(Context& ctx, Response& res, Body& body) {
  const Json data = body_object(body);
  const std::string mode = text_of(data, "mode");  // not trimmed: " usb" is no mode
  const std::string ip = util::strip(text_of(data, "ip"));
  if (!is_link_mode(mode)) {
    reply_error(res, 400, MODE_INVALID_ERROR);
    return;
  }
  std::vector<NetworkEntry> candidates;
  for (const NetworkEntry& entry : networks_of(ctx)) {
    if (string_or_empty(entry.value("mode", "")) == mode) candidates.push_back(entry);
  }
  if (candidates.empty()) {
    // The short names, not the mode labels: "USB-C" / "Wi-Fi".
    reply_error(res, 409,
                std::string("Chưa phát hiện kết nối ") + (mode == "usb" ? "USB-C" : "Wi-Fi"));
    return;
  }
  const NetworkEntry* chosen = &candidates.front();
  if (!ip.empty()) {
    chosen = nullptr;
    for (const NetworkEntry& entry : candidates) {
      if (string_or_empty(entry.value("ip", "")) == ip) {
        chosen = &entry;
        break;
      }
    }
    if (!chosen) {
      reply_error(res, 400, IP_NOT_IN_MODE_ERROR);
      return;
    }
  }
  const std::string chosen_ip = string_or_empty(chosen->value("ip", ""));
  ctx.link.set_preferred(mode, chosen_ip);
  ctx.link.select_mode(mode);
  reply(res, _device_payload(ctx, mode, chosen_ip));
}

void qr_route(Context& ctx, const Request& req, Response& res) {
  const Json payload = _device_payload(ctx, query(req, "mode"), query(req, "ip"));
  res.status = 200;
  res.set_content(qr_svg(payload.value("url", "")), "image/svg+xml; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
}

void pair_api(Context& ctx, Response& res, Body& body) {
  const Json data = body_object(body);
  const std::string token = normalize_token(text_of(data, "token"));
  const std::string name = util::strip(text_of(data, "device_name"));
  const std::string platform = util::strip(text_of(data, "platform"));
  const std::string mode = util::strip(text_of(data, "mode"));

  const auto credentials = ctx.link.claim_api(token, name, platform, mode);
  if (!credentials) {
    if (ctx.link.linked() && is_current_token(ctx, token)) {
      reply_error(res, 409, ALREADY_LINKED_ERROR);
    } else {
      reply_error(res, 410, TOKEN_REFUSED_ERROR);
    }
    return;
  }
  const std::string device_mode = string_or_empty(credentials->value("mode", ""));
  Json out = Json(*credentials);  // device_id, device_secret, device_name, mode
  out["port"] = ctx.port;
  out["mode_label"] = mode_label(device_mode);
  reply(res, std::move(out));
}

void pair_page(Context& ctx, const Request& req, Response& res) {
  const std::string token = normalize_token(path_arg(req));
  // The linked phone coming back: whatever token its address holds, it gets
  // its page (and counts as seen now).
  const std::optional<std::string> cookie = cookie_value(req, COOKIE_NAME);
  if (cookie && ctx.link.valid_cookie(*cookie)) {
    ctx.link.touch_device();
    ctx.reply_html(res, "pair.html", pair_values(ctx));
    return;
  }
  if (!is_current_token(ctx, token) || ctx.link.expired()) {
    ctx.reply_html(res, "pair_error.html", Json{{"reason", PAGE_TOKEN_REFUSED}}, 410);
    return;
  }
  if (ctx.link.linked()) {
    ctx.reply_html(res, "pair_error.html", Json{{"reason", PAGE_OTHER_DEVICE}}, 403);
    return;
  }
  // The checks above ran as separate calls; another phone may have claimed
  // in between, which the claim itself then refuses.
  const std::optional<std::string> value =
      ctx.link.claim_web(token, req.get_header_value("User-Agent"));
  if (!value) {
    ctx.reply_html(res, "pair_error.html", Json{{"reason", PAGE_CLAIM_REFUSED}}, 403);
    return;
  }
  ctx.reply_html(res, "pair.html", pair_values(ctx));
  // No Domain (the phone reaches us by address) and no Secure (plain HTTP
  // on the local network).
  res.set_header("Set-Cookie", std::string(COOKIE_NAME) + "=" + *value +
                                   "; Max-Age=" + std::to_string(COOKIE_MAX_AGE) +
                                   "; Path=/; HttpOnly; SameSite=Lax");
}

void register_device(Context& ctx, Response& res, Body& body) {
  const Json data = body_object(body);
  const std::string token = normalize_token(text_of(data, "token"));
  // `ten` counts when it is set in the loose sense; otherwise the device code.
  const bool has_ten = data.contains("ten") && loose_flag(data["ten"]);
  const std::string name = util::strip(text_of(data, has_ten ? "ten" : "ma_thiet_bi"));
  const std::string platform = util::strip(text_of(data, "platform"));

  if (token.empty()) {
    reply_error(res, 400, TOKEN_MISSING_ERROR);
    return;
  }
  if (ctx.link.linked()) {
    reply(res, Json{{"already", true}});
    return;
  }
  const auto credentials = ctx.link.claim_api(token, name, platform, ctx.link.current_mode());
  if (!credentials) {
    reply_error(res, 410, TOKEN_REFUSED_ERROR);
    return;
  }
  reply(res, Json{{"device_id", (*credentials)["device_id"]},
                  {"device_secret", (*credentials)["device_secret"]},
                  {"device_name", (*credentials)["device_name"]},
                  {"mode", (*credentials)["mode"]}});
}

void pending_session(Context& ctx, const Request& req, Response& res) {
  if (!ctx.link.linked()) {
    reply_error(res, 404, NOT_LINKED_ERROR);
    return;
  }
  if (!_upload_allowed(ctx.link, req)) {
    reply_error(res, 403, UPLOAD_REFUSED_ERROR);
    return;
  }
  const std::string token = ctx.link.token();
  reply(res, Json{{"token", token},
                  {"phien_id", 1},
                  {"url", "/sohoa/chup/" + token + "/"},
                  {"mode_label", mode_label(ctx.link.current_mode())}});
}

void unlink_by_phone(Context& ctx, const Request& req, Response& res) {
  const std::string token = normalize_token(path_arg(req));
  // While a phone is linked its token never expires, so only its value
  // counts; the check and the unlinking happen under the link's one lock.
  if (!ctx.link.disconnect_if_token(token)) {
    reply_error(res, 403, SESSION_INVALID_ERROR);
    return;
  }
  reply(res, Json{{"linked", false}});
}

}  // namespace

void register_pairing_routes(Context& ctx) {
  ctx.get("/api/device", [&ctx](const Request& req, Response& res) { device_route(ctx, req, res); });
  ctx.get("/api/pairing", [&ctx](const Request& req, Response& res) { device_route(ctx, req, res); });
  ctx.post("/api/network",
           [&ctx](const Request&, Response& res, Body& body) { choose_network(ctx, res, body); });
  ctx.post("/api/device/disconnect", [&ctx](const Request&, Response& res, Body&) {
    ctx.link.disconnect();
    reply(res, _device_payload(ctx, "", ""));
  });
  ctx.get("/api/pairing/qr.svg",
          [&ctx](const Request& req, Response& res) { qr_route(ctx, req, res); });
  ctx.post("/api/pair",
           [&ctx](const Request&, Response& res, Body& body) { pair_api(ctx, res, body); });
  ctx.get("/pair/<token>", [&ctx](const Request& req, Response& res) { pair_page(ctx, req, res); });
  ctx.get("/sohoa/chup/<token>/",
          [&ctx](const Request& req, Response& res) { pair_page(ctx, req, res); });
  ctx.post("/sohoa/api/dang-ky-thiet-bi/",
           [&ctx](const Request&, Response& res, Body& body) { register_device(ctx, res, body); });
  ctx.get("/sohoa/api/phien-cho/",
          [&ctx](const Request& req, Response& res) { pending_session(ctx, req, res); });
  ctx.post("/sohoa/chup/<token>/ngat-ket-noi/",
           [&ctx](const Request& req, Response& res, Body&) { unlink_by_phone(ctx, req, res); });
}

}  // namespace velqor::web
