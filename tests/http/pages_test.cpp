// Page management routes through a real socket: every success and error
// reply, and that a refused request changes nothing.

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/service.h"

namespace {

using vqtest::HttpResponse;
using vqtest::TestService;
using velqor::web::Json;

// Error texts are compared verbatim against the replies.
const std::string NOT_FOUND = "Không tìm thấy trang";
const std::string BAD_LAYOUT = "Khổ trang không hợp lệ";
const std::string ORDER_MISSING = "Thiếu danh sách thứ tự";
const std::string ORDER_MISMATCH = "Danh sách thứ tự không khớp với các trang hiện có";
const std::string BAD_ANGLE = "Góc xoay không hợp lệ";
const std::string NOT_QUARTER = "Góc xoay phải là bội số của 90";

// Compares the whole JSON body and prints the raw body on failure. Unlike the frame tests, it does
// not check Content-Type first.
void expect_error(const HttpResponse& res, int status, const std::string& message) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.json(), (Json{{"ok", false}, {"error", message}})) << res.body;
}

// Fresh service per test. Pages are added straight through the store, and changes are made over
// HTTP.
class PagesTest : public ::testing::Test {
 protected:
  TestService svc;
  int port() { return svc.port(); }

  // Adds a sample JPEG of the given size directly to the store and returns the id of the new
  // record.
  std::string add_page(int w = 64, int h = 48) {
    return svc.store().add(vqtest::sample_jpeg(w, h))["id"].get<std::string>();
  }
  // Page ids in the order the store holds them, used to check that order changed or stayed.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& p : svc.store().pages()) out.push_back(p["id"]);
    return out;
  }
  // value() throws if the id is unknown, so these helpers only suit pages known to exist.
  int rotation(const std::string& id) { return svc.store().get(id).value()["rotation"]; }
  std::string layout(const std::string& id) { return svc.store().get(id).value()["layout"]; }

  // With type "", post_raw sends no Content-Type at all.
  HttpResponse post(const std::string& path, const std::string& body,
                    const std::string& type = "application/json") {
    return vqtest::post_raw(port(), path, body, type);
  }
};

TEST_F(PagesTest, ListWithoutPhone) {
  HttpResponse res = vqtest::get(port(), "/api/pages");
  ASSERT_EQ(res.status, 200);
  Json body = res.json();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["pages"], Json::array());
  EXPECT_EQ(body["count"], 0);
  // The list reply echoes the store's current revision and session label.
  EXPECT_EQ(body["revision"], svc.store().revision());
  EXPECT_EQ(body["session"], svc.store().session_label());
  EXPECT_EQ(body["linked"], false);
  EXPECT_EQ(body["device_name"], "");
  EXPECT_EQ(body["mode"], "wifi");
  EXPECT_EQ(body["mode_label"], "Wi-Fi LAN");
  EXPECT_EQ(body["session_pages"], 0);

  // Preferring USB changes mode and mode_label even with no phone linked.
  svc.link().set_preferred("usb");
  body = vqtest::get(port(), "/api/pages").json();
  EXPECT_EQ(body["mode"], "usb");
  EXPECT_EQ(body["mode_label"], "USB-C");
}

TEST_F(PagesTest, ListWithLinkedPhoneAndPages) {
  std::string a = add_page(), b = add_page();
  // Claiming with the link's own token links a device. The one recorded upload shows up as
  // session_pages 1.
  auto creds = svc.link().claim_api(svc.link().token(), "Pixel 8", "Android", "usb");
  ASSERT_TRUE(creds);
  svc.link().record_upload("usb");
  Json body = vqtest::get(port(), "/api/pages").json();
  EXPECT_EQ(body["linked"], true);
  EXPECT_EQ(body["device_name"], "Pixel 8");
  EXPECT_EQ(body["mode"], "usb");
  EXPECT_EQ(body["mode_label"], "USB-C");
  EXPECT_EQ(body["session_pages"], 1);
  // Pages come in add order, with a zero-based index and a one-based number, and with the 64x48
  // size of the sample.
  ASSERT_EQ(body["count"], 2);
  EXPECT_EQ(body["pages"][0]["id"], a);
  EXPECT_EQ(body["pages"][1]["id"], b);
  EXPECT_EQ(body["pages"][1]["index"], 1);
  EXPECT_EQ(body["pages"][1]["number"], 2);
  EXPECT_EQ(body["pages"][1]["width"], 64);
  EXPECT_EQ(body["pages"][1]["height"], 48);
  EXPECT_EQ(body["revision"], svc.store().revision());
}

// Thumb and preview swap width and height after a 90-degree turn; the image route serves the
// stored file as it is.
TEST_F(PagesTest, RenditionsAreFileRepliesTurnedByRotation) {
  std::string id = add_page(64, 48);
  struct Case {
    std::string route;
    std::pair<int, int> unrotated, rotated;
  };
  const Case cases[] = {
      {"thumb", {64, 48}, {48, 64}},
      {"preview", {64, 48}, {48, 64}},
      {"image", {64, 48}, {64, 48}},  // the stored image is never turned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // The r and v query values are sent the way the page URLs carry them, and the replies do not
    // depend on them.
    HttpResponse res = vqtest::get(port(), "/api/pages/" + id + "/" + c.route + "?r=0&v=1");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type").value_or(""), "image/jpeg");
    EXPECT_EQ(res.header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(res.header_count("Cache-Control"), 1u);
    EXPECT_EQ(res.header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(vqtest::image_size(res.body), c.unrotated);
  }
  // One quarter turn. The second loop fetches without a query at all.
  ASSERT_EQ(post("/api/pages/" + id + "/rotate", "{\"delta\": 90}").status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " turned");
    HttpResponse res = vqtest::get(port(), "/api/pages/" + id + "/" + c.route);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(vqtest::image_size(res.body), c.rotated);
  }
}

// An unknown page gives the framework's empty 404, still marked no-store.
TEST_F(PagesTest, RenditionOfUnknownPageIsThePlain404) {
  for (const char* route : {"thumb", "preview", "image"}) {
    HttpResponse res = vqtest::get(port(), std::string("/api/pages/nosuchpage/") + route);
    EXPECT_EQ(res.status, 404) << route;
    EXPECT_TRUE(res.body.empty()) << route;
    EXPECT_EQ(res.header("Cache-Control").value_or(""), "no-store");
  }
}

TEST_F(PagesTest, ImageRouteIs404WhenTheFileIsGone) {
  std::string id = add_page();
  // Deletes the page's file from the session folder while its record stays.
  std::filesystem::remove(svc.session_dir() / svc.store().get(id).value()["file"].get<std::string>());
  EXPECT_EQ(vqtest::get(port(), "/api/pages/" + id + "/image").status, 404);
  // A rendition cannot be made from a missing image: the framework's 500.
  HttpResponse thumb = vqtest::get(port(), "/api/pages/" + id + "/thumb");
  // A rendition of the missing file fails with the framework's 500, still marked no-store.
  EXPECT_EQ(thumb.status, 500);
  EXPECT_EQ(thumb.header("Cache-Control").value_or(""), "no-store");
}

TEST_F(PagesTest, DeleteOnePage) {
  std::string a = add_page(), b = add_page();
  vqtest::Request del{"DELETE", "/api/pages/" + a, {}, "", false, false};
  // No body given, so request_text sends Content-Length: 0 with the DELETE.
  HttpResponse res = vqtest::send(port(), del);
  ASSERT_EQ(res.status, 200);
  Json body = res.json();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["count"], 1);
  ASSERT_EQ(body["pages"].size(), 1u);
  EXPECT_EQ(body["pages"][0]["id"], b);
  // The remaining page is renumbered to index 0.
  EXPECT_EQ(body["pages"][0]["index"], 0);
  // Again, and an id that never existed.
  expect_error(vqtest::send(port(), del), 404, NOT_FOUND);
  del.path = "/api/pages/000000000000";
  expect_error(vqtest::send(port(), del), 404, NOT_FOUND);
  EXPECT_EQ(ids(), std::vector<std::string>{b});
}

// Reset on an empty store still replies with the full shape and the current revision.
TEST_F(PagesTest, ResetRemovesEveryPage) {
  vqtest::Request reset{"POST", "/api/session/reset", {}, "", false, false};
  Json body = vqtest::send(port(), reset).json();
  EXPECT_EQ(body, (Json{{"ok", true}, {"count", 0}, {"pages", Json::array()},
                        {"revision", svc.store().revision()}}));
  add_page();
  add_page();
  // Whatever body it carries is not read.
  HttpResponse res = post("/api/session/reset", "[not json");
  ASSERT_EQ(res.status, 200);
  body = res.json();
  EXPECT_EQ(body["count"], 0);
  EXPECT_EQ(body["pages"], Json::array());
  EXPECT_EQ(body["revision"], svc.store().revision());
  EXPECT_EQ(svc.store().count(), 0u);
}

// Values are trimmed and lower-cased, so " Half " sets half. The JSON type may carry a charset or
// be a +json type. A non-JSON type or broken JSON counts as an empty object and sets full, while a
// wrong value or a non-object gives 400.
TEST_F(PagesTest, Layout) {
  std::string id = add_page();
  struct Case {
    std::string body, type;
    int status;
    std::string error, layout;  // expected error, or the layout afterwards
  };
  const Case cases[] = {
      {"{\"layout\": \" Half \"}", "application/json", 200, "", "half"},
      {"{\"layout\": \"QUARTER\"}", "application/json; charset=utf-8", 200, "", "quarter"},
      {"", "", 200, "", "full"},  // no body: the default
      {"{\"layout\": \"half\"}", "application/vnd.quorlin+json", 200, "", "half"},
      {"{\"layout\": \"a5\"}", "application/json", 400, BAD_LAYOUT, ""},
      {"{\"layout\": 5}", "application/json", 400, BAD_LAYOUT, ""},
      {"{\"layout\": null}", "application/json", 400, BAD_LAYOUT, ""},
      {"[\"half\"]", "application/json", 400, BAD_LAYOUT, ""},  // not an object
      // Not declared as JSON, or not JSON at all: an empty object, the default.
      {"{\"layout\": \"quarter\"}", "text/plain", 200, "", "full"},
      {"{\"layout\": \"quarter\"", "application/json", 200, "", "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.type);
    // Start from another layout, so a change is seen.
    svc.store().set_layout(id, c.layout == "half" ? "quarter" : "half");
    std::string before = layout(id);
    HttpResponse res = post("/api/pages/" + id + "/layout", c.body, c.type);
    if (c.status == 200) {
      ASSERT_EQ(res.status, 200);
      Json body = res.json();
      EXPECT_EQ(body["ok"], true);
      // There is only one page, so pages[0] is the page changed.
      EXPECT_EQ(body["pages"][0]["layout"], c.layout);
      EXPECT_EQ(layout(id), c.layout);
    } else {
      expect_error(res, c.status, c.error);
      EXPECT_EQ(layout(id), before);
    }
  }
  // The value is checked before the page is looked up.
  expect_error(post("/api/pages/nosuchpage/layout", "{\"layout\": \"a5\"}"), 400, BAD_LAYOUT);
  // A valid value for an unknown page gives the 404.
  expect_error(post("/api/pages/nosuchpage/layout", "{\"layout\": \"half\"}"), 404, NOT_FOUND);
}

// Anything that is not an object holding an array of strings, including text/plain and broken
// JSON, gives ORDER_MISSING. A string list that is not exactly the current ids (a missing id, a
// duplicate, or an empty list) gives ORDER_MISMATCH.
TEST_F(PagesTest, ReorderRefusalsChangeNothing) {
  std::string a = add_page(), b = add_page(), c = add_page();
  const std::vector<std::string> before = ids();
  struct Case {
    std::string body, type, error;
  };
  const Case cases[] = {
      {"{}", "application/json", ORDER_MISSING},
      {"{\"order\": null}", "application/json", ORDER_MISSING},
      {"{\"order\": \"" + a + "\"}", "application/json", ORDER_MISSING},
      {"{\"order\": [1, 2, 3]}", "application/json", ORDER_MISSING},
      {"{\"order\": [\"" + a + "\", 2, \"" + c + "\"]}", "application/json", ORDER_MISSING},
      {"[\"" + a + "\"]", "application/json", ORDER_MISSING},
      {"{\"order\": [\"" + c + "\"", "application/json", ORDER_MISSING},  // broken JSON
      {"{\"order\": [\"" + c + "\", \"" + b + "\", \"" + a + "\"]}", "text/plain", ORDER_MISSING},
      {"{\"order\": [\"" + c + "\", \"" + b + "\"]}", "application/json", ORDER_MISMATCH},
      {"{\"order\": [\"" + c + "\", \"" + b + "\", \"" + b + "\"]}", "application/json",
       ORDER_MISMATCH},
      {"{\"order\": []}", "application/json", ORDER_MISMATCH},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body + " as " + k.type);
    expect_error(post("/api/reorder", k.body, k.type), 400, k.error);
    // No refusal may move any page.
    EXPECT_EQ(ids(), before);
  }
}

// On an empty store, an unknown id is a mismatch, and an empty list is accepted with a reply that
// has no revision key.
TEST_F(PagesTest, ReorderSetsTheOrder) {
  expect_error(post("/api/reorder", "{\"order\": [\"x\"]}"), 400, ORDER_MISMATCH);
  HttpResponse empty = post("/api/reorder", "{\"order\": []}");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json(), (Json{{"ok", true}, {"pages", Json::array()}, {"count", 0}}));

  std::string a = add_page(), b = add_page(), c = add_page();
  // post_json serializes the object and sets the JSON content type.
  HttpResponse res = vqtest::post_json(port(), "/api/reorder", Json{{"order", {c, a, b}}});
  ASSERT_EQ(res.status, 200);
  Json body = res.json();
  EXPECT_EQ(body["count"], 3);
  ASSERT_EQ(body["pages"].size(), 3u);
  EXPECT_EQ(body["pages"][0]["id"], c);
  EXPECT_EQ(body["pages"][0]["number"], 1);
  EXPECT_EQ(body["pages"][2]["id"], b);
  EXPECT_EQ(ids(), (std::vector<std::string>{c, a, b}));
}

TEST_F(PagesTest, RotateAngles) {
  std::string id = add_page();
  struct Case {
    std::string body;  // "" sends no body at all
    int status;
    std::string error;
    int turn;  // clockwise degrees applied on success
  };
  // A missing delta or a missing body turns 90. Integer strings are trimmed, numbers are cut
  // toward zero, and the result is kept in 0..359. For example, 9×10^29 + 90 leaves 90 modulo 360,
  // while 45 and 1e30 give NOT_QUARTER. Strings that are not integers, null, arrays and booleans
  // give BAD_ANGLE.
  const Case cases[] = {
      {"", 200, "", 90},
      {"{}", 200, "", 90},
      {"{\"delta\": -90}", 200, "", 270},
      {"{\"delta\": \"180\"}", 200, "", 180},
      {"{\"delta\": \" -270 \"}", 200, "", 90},
      {"{\"delta\": 720}", 200, "", 0},
      {"{\"delta\": 90.5}", 200, "", 90},   // a number is cut toward zero
      {"{\"delta\": -90.9}", 200, "", 270},
      {"{\"delta\": \"900000000000000000000000000090\"}", 200, "", 90},
      {"{\"delta\": 45}", 400, NOT_QUARTER, 0},
      {"{\"delta\": 1e30}", 400, NOT_QUARTER, 0},
      {"{\"delta\": \"abc\"}", 400, BAD_ANGLE, 0},
      {"{\"delta\": \"90.5\"}", 400, BAD_ANGLE, 0},
      {"{\"delta\": \"\"}", 400, BAD_ANGLE, 0},
      {"{\"delta\": \"+\"}", 400, BAD_ANGLE, 0},
      {"{\"delta\": null}", 400, BAD_ANGLE, 0},
      {"{\"delta\": [90]}", 400, BAD_ANGLE, 0},
      {"{\"delta\": true}", 400, BAD_ANGLE, 0},
      {"[90]", 400, BAD_ANGLE, 0},  // not an object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    int before = rotation(id);
    // The page as listed before the turn, kept to compare its thumb and preview URLs.
    Json old_page = vqtest::get(port(), "/api/pages").json()["pages"][0];
    // With an empty body, a bare request is sent instead, still with Content-Length: 0, so no
    // Content-Type is sent either.
    HttpResponse res = c.body.empty()
                           ? vqtest::send(port(), vqtest::Request{"POST", "/api/pages/" + id + "/rotate",
                                                                 {}, "", false, false})
                           : post("/api/pages/" + id + "/rotate", c.body);
    if (c.status != 200) {
      expect_error(res, c.status, c.error);
      EXPECT_EQ(rotation(id), before);
      continue;
    }
    ASSERT_EQ(res.status, 200) << res.body;
    // For example, a rotation of 90 before and a turn of 270 gives 0.
    int expected = (before + c.turn) % 360;
    Json body = res.json();
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["page"]["rotation"], expected);
    // The reply carries the turned page and the full list, which hold the same record here since
    // there is only one page.
    EXPECT_EQ(body["page"], body["pages"][0]);
    EXPECT_EQ(rotation(id), expected);
    // A real turn changes r in the URLs, so clients refetch the thumb and preview.
    if (c.turn != 0) {
      EXPECT_NE(body["page"]["thumb"], old_page["thumb"]);
      EXPECT_NE(body["page"]["preview"], old_page["preview"]);
    }
  }
}

// The angle is checked before the page is looked up: bad angles give 400 even for an unknown page,
// and only a valid angle reaches the 404.
TEST_F(PagesTest, RotateChecksTheAngleBeforeThePage) {
  expect_error(post("/api/pages/nosuchpage/rotate", "{\"delta\": 45}"), 400, NOT_QUARTER);
  expect_error(post("/api/pages/nosuchpage/rotate", "{\"delta\": \"abc\"}"), 400, BAD_ANGLE);
  expect_error(post("/api/pages/nosuchpage/rotate", "{\"delta\": 90}"), 404, NOT_FOUND);
}

}  // namespace
