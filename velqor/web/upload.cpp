// Bringing pages in and reworking them: the upload route (every photo is
// processed on arrival), the older token upload of earlier phone versions
// (several photos, stored normalised only) and the re-processing of chosen
// pages under the PDF lock.
//
// Who may call them is decided by the route table before the body is read:
// the upload permission for "/api/upload", a current pairing token of a
// linked phone for the older route, this computer for re-processing.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "velqor/link.h"
#include "velqor/util/text.h"
#include "velqor/web/frame.h"

namespace velqor::web {
namespace {

constexpr std::string_view NO_IMAGE_DATA_ERROR = "Không nhận được dữ liệu ảnh";
constexpr std::string_view IMAGE_TOO_LARGE_ERROR = "Ảnh quá lớn";
constexpr std::string_view NOT_AN_IMAGE_ERROR = "Tệp không phải ảnh hợp lệ";
constexpr std::string_view NO_IMAGES_ERROR = "Không nhận được ảnh";
constexpr std::string_view IDS_MISSING_ERROR = "Thiếu danh sách trang";

constexpr double DEFAULT_WHITEN = 0.55;
constexpr double DEFAULT_SHARPEN = 0.3;

// A form field trimmed and lower-cased, `fallback` when missing or empty, and
// `fallback` again when it is none of `allowed`.
std::string choice(const Form& form, std::string_view field,
                   std::initializer_list<std::string_view> allowed, std::string_view fallback) {
  std::string value = form.field(field).value_or("");
  if (value.empty()) value = fallback;
  value = util::to_lower(util::strip(value));
  for (auto a : allowed) {
    if (value == a) return value;
  }
  return std::string(fallback);
}

std::string layout_of(const Form& form) {
  return choice(form, "layout", {"full", "half", "quarter"}, "full");
}

// Counts an upload in the phone's scan session. The page is already stored
// at this point: failing to write the link state must not turn a stored
// photo into an error the phone would retry (and so store twice).
void record_upload(LinkManager& link) {
  try {
    link.record_upload(link.current_mode());
  } catch (const std::exception&) {
  }
}

void upload(Context& ctx, const Request& req, Response& res, Body& body) {
  const Form& form = body.form();
  std::string source = choice(form, "source", {"phone", "desktop"}, "phone");
  std::string layout = layout_of(form);

  const std::string* data = nullptr;
  std::string name;
  const FormPart* part = form.file("file");
  if (!part || part->filename.empty()) part = form.file("image");
  if (part) {
    data = &part->content;
    name = form.field("name").value_or("");
    if (name.empty()) name = part->filename;
  } else if (req.get_header_value("Content-Type").starts_with("image/")) {
    data = &body.bytes();
  }
  if (!data || data->empty()) {
    reply_error(res, 400, NO_IMAGE_DATA_ERROR);
    return;
  }
  if (data->size() > MAX_CONTENT_LENGTH) {
    reply_error(res, 413, IMAGE_TOO_LARGE_ERROR);
    return;
  }

  PageStore::Record page;
  try {
    page = ctx.store.add(*data, source, name, /*process=*/true, /*clean_only=*/false, layout);
  } catch (const std::exception&) {
    reply_error(res, 400, NOT_AN_IMAGE_ERROR);
    return;
  }
  if (source == "phone") record_upload(ctx.link);

  Json pages = _all_pages(ctx.store);
  Json payload;
  for (const auto& p : pages) {
    if (p["id"] == page["id"]) payload = p;
  }
  // Deleted by the window before this reply: the phone still learns what it
  // added, placed after the pages that remain.
  if (payload.is_null()) payload = _page_payload(page, pages.size());

  auto info = ctx.link.device_info();
  reply(res,
        Json{{"page", payload},
             {"count", ctx.store.count()},
             {"pages", std::move(pages)},
             {"revision", ctx.store.revision()},
             {"linked", ctx.link.linked()},
             {"session_pages", info ? info->value("session_pages", 0) : 0}},
        201);
}

void token_upload(Context& ctx, Response& res, Body& body) {
  const Form& form = body.form();
  std::vector<const FormPart*> parts = form.files("images");
  if (parts.empty()) parts = form.files("file");
  if (parts.empty()) {
    reply_error(res, 400, NO_IMAGES_ERROR);
    return;
  }
  std::string layout = layout_of(form);
  int added = 0;
  for (const FormPart* part : parts) {
    if (part->content.empty()) continue;
    try {
      ctx.store.add(part->content, "phone", part->filename, /*process=*/false, false, layout);
      ++added;
    } catch (const std::exception&) {
      // One unusable photo does not fail the others; it only lowers da_nhan.
    }
  }
  if (added > 0) record_upload(ctx.link);
  reply(res, Json{{"da_nhan", added}, {"so_trang", ctx.store.count()}});
}

// A strength from the body: a JSON number (or boolean) or a text holding a
// number. Nothing when it cannot be read as one.
std::optional<double> strength(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string text = util::strip(value.get<std::string>());
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isnan(d)) return std::nullopt;
  return d;
}

void reprocess(Context& ctx, Response& res, Body& body) {
  auto data = body.json_object();
  if (!data || !data->contains("ids") || !(*data)["ids"].is_array() || (*data)["ids"].empty()) {
    reply_error(res, 400, IDS_MISSING_ERROR);
    return;
  }
  const Json& ids = (*data)["ids"];
  bool clean_only = loose_flag(data->value("clean_only", Json(false)));
  auto whiten = data->contains("whiten") ? strength((*data)["whiten"]) : DEFAULT_WHITEN;
  auto sharpen = data->contains("sharpen") ? strength((*data)["sharpen"]) : DEFAULT_SHARPEN;
  if (!whiten || !sharpen) {
    whiten = DEFAULT_WHITEN;
    sharpen = DEFAULT_SHARPEN;
  }
  double w = std::clamp(*whiten, 0.0, 1.0);
  double s = std::clamp(*sharpen, 0.0, 1.0);

  std::size_t processed = 0;
  {
    std::lock_guard lock(PDF_LOCK);
    for (const Json& id : ids) {
      try {
        if (ctx.store.process_page(id.is_string() ? id.get<std::string>() : id.dump(), clean_only, w,
                                   s)) {
          ++processed;
        }
      } catch (const std::exception&) {
        // A page that cannot be re-processed is skipped; the batch goes on.
      }
    }
  }
  reply(res, Json{{"processed", processed},
                  {"skipped", ids.size() - processed},
                  {"pages", _all_pages(ctx.store)}});
}

}  // namespace

void register_upload_routes(Context& ctx) {
  ctx.post("/api/upload", [&ctx](const Request& req, Response& res, Body& body) {
    upload(ctx, req, res, body);
  });
  ctx.post("/sohoa/chup/<token>/tai-len/",
           [&ctx](const Request&, Response& res, Body& body) { token_upload(ctx, res, body); });
  ctx.post("/api/pages/process",
           [&ctx](const Request&, Response& res, Body& body) { reprocess(ctx, res, body); });
}

}  // namespace velqor::web
