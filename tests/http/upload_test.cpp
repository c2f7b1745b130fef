// Upload, older token upload and re-processing through a real socket: every
// reply, the permission and size rules before the body is read, the scan
// session counting, and uploads racing a re-processing batch and a delete.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "http/client.h"
#include "http/service.h"
#include "tools/photo_gen_lib.h"

namespace {

using vqtest::Connection;
using vqtest::HttpResponse;
using vqtest::Part;
using vqtest::Request;
using vqtest::TestService;
using velqor::web::Json;

const std::string REFUSED = "Thiết bị chưa được liên kết. Hãy quét mã QR trên máy tính.";
const std::string NO_IMAGE_DATA = "Không nhận được dữ liệu ảnh";
const std::string NOT_IMAGE = "Tệp không phải ảnh hợp lệ";
const std::string TOO_LARGE = "Ảnh quá lớn (giới hạn 50 MB)";
const std::string BAD_SESSION = "Phiên nhận ảnh không hợp lệ";
const std::string NO_IMAGES = "Không nhận được ảnh";
const std::string IDS_MISSING = "Thiếu danh sách trang";
const std::string LOCAL_ONLY = "Chỉ cho phép truy cập từ máy tính";

// Unlike the PDF tests' helper, this one checks only the status and the exact body, not the
// headers.
void expect_error(const HttpResponse& res, int status, const std::string& message) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.json(), (Json{{"ok", false}, {"error", message}})) << res.body;
}

const std::string& jpeg() {
  // The sample JPEG is encoded once, on first use, and then shared by every test. A function-local
  // static is initialized only once even when several threads call this.
  static const std::string bytes = vqtest::sample_jpeg(120, 90);
  return bytes;
}

class UploadTest : public ::testing::Test {
 protected:
  TestService svc;
  int port() { return svc.port(); }

  HttpResponse upload(const std::vector<Part>& parts, const std::string& from = "127.0.0.1",
                      vqtest::Headers headers = {}) {
    return vqtest::post_form(port(), "/api/upload", parts, from, std::move(headers));
  }
  Part photo(const std::string& name = "file", const std::string& filename = "scan.jpg") {
    return Part{name, jpeg(), filename, "image/jpeg"};
  }
  // Links a phone through the API and returns its credentials as headers.
  vqtest::Headers link_phone() {
    // The link is claimed through the manager with its current token. The returned device id and
    // secret become the two headers that identify the phone, and a refused claim throws so the
    // test cannot go on unlinked.
    auto creds = svc.link().claim_api(svc.link().token(), "Pixel", "Android", "wifi");
    if (!creds) throw std::runtime_error("claim refused");
    return {{"X-Device-Id", (*creds)["device_id"]}, {"X-Device-Secret", (*creds)["device_secret"]}};
  }
  int session_pages() {
    auto info = svc.link().device_info();
    // With no linked device, device_info is empty and the count reads 0.
    return info ? info->value("session_pages", 0) : 0;
  }
};

TEST_F(UploadTest, AnotherComputerNeedsThePhonesCredentials) {
  expect_error(upload({photo()}, "127.0.0.2"), 403, REFUSED);
  vqtest::Headers creds = link_phone();
  // The device id is right but the secret is not, and that is refused the same way as no
  // credentials at all.
  vqtest::Headers wrong = {creds[0], {"X-Device-Secret", "not-the-secret"}};
  expect_error(upload({photo()}, "127.0.0.2", wrong), 403, REFUSED);
  expect_error(upload({photo()}, "127.0.0.2", {{"Cookie", "vq_device=forged.cookie"}}), 403, REFUSED);
  EXPECT_EQ(svc.store().count(), 0u);

  // 201 means the page was created. The matching credentials from another address are enough.
  HttpResponse ok = upload({photo()}, "127.0.0.2", creds);
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(svc.store().count(), 1u);
}

TEST_F(UploadTest, BrowserCookieOfTheLinkedPhoneIsAccepted) {
  svc.link().disconnect();
  auto cookie = svc.link().claim_web(svc.link().token(), "Mozilla/5.0 (Linux; Android 14; Pixel 8)");
  ASSERT_TRUE(cookie);
  // The vq_device cookie is found among other cookies in one Cookie header.
  HttpResponse res = upload({photo()}, "127.0.0.2", {{"Cookie", "theme=dark; vq_device=" + *cookie}});
  EXPECT_EQ(res.status, 201) << res.body;
}

// The reply comes before a single body byte is sent; the connection closes.
void expect_refused_before_body(int port, const std::string& from, const std::string& path,
                                bool chunked, int status, const std::string& message) {
  Connection c(port, from);
  // Only the request head is sent. It declares either chunked framing or 60,000,000 bytes, which
  // is above the 50 MB limit under both readings of MB.
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: image/jpeg\r\n" +
                     (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                              : "Content-Length: " + std::to_string(60'000'000) + "\r\n") +
                     "\r\n";
  ASSERT_TRUE(c.send_all(head));
  auto res = c.read_response();
  ASSERT_TRUE(res) << "no reply before the body";
  expect_error(*res, status, message);
  EXPECT_EQ(res->header("Connection").value_or(""), "close");
  // The no-store header is required only on /api/ paths, not on the older token path.
  if (path.starts_with("/api/")) {
    EXPECT_EQ(res->header("Cache-Control").value_or(""), "no-store");
  }
  // After a 1 MiB filler, the peer is expected to have closed the connection rather than read the
  // declared body.
  c.send_filler(1 << 20);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(UploadTest, SixtyMegabytesAreRefusedBeforeBeingRead) {
  // Another computer: the permission refuses first, whatever the framing.
  expect_refused_before_body(port(), "127.0.0.2", "/api/upload", false, 403, REFUSED);
  expect_refused_before_body(port(), "127.0.0.2", "/api/upload", true, 403, REFUSED);
  // On the older token path, an unknown token gets BAD_SESSION rather than REFUSED.
  expect_refused_before_body(port(), "127.0.0.2", "/sohoa/chup/ABCDEFGHJK/tai-len/", false, 403,
                             BAD_SESSION);
  // This computer: the declared length is over the limit.
  expect_refused_before_body(port(), "127.0.0.1", "/api/upload", false, 413, TOO_LARGE);
  EXPECT_EQ(svc.store().count(), 0u);
}

TEST_F(UploadTest, ChunkedSixtyMegabytesGetThe413) {
  // Chunked framing declares no length, so the 413 for this 60 MB body can only come from counting
  // bytes as they are read.
  std::string big(60'000'000, 'x');
  for (bool multipart : {false, true}) {
    SCOPED_TRACE(multipart ? "multipart" : "raw");
    Request r;
    r.method = "POST";
    r.path = "/api/upload";
    r.chunked = true;
    if (multipart) {
      auto m = vqtest::multipart({Part{"file", big, "big.jpg", "image/jpeg"}});
      r.headers = {{"Content-Type", m.content_type}};
      r.body = m.body;
    } else {
      r.headers = {{"Content-Type", "image/jpeg"}};
      r.body = big;
    }
    expect_error(vqtest::send(port(), r), 413, TOO_LARGE);
  }
  EXPECT_EQ(svc.store().count(), 0u);
}

TEST_F(UploadTest, SourceLayoutAndNameRules) {
  struct Case {
    std::vector<Part> extra;
    std::string source, layout, name;
  };
  // Source and layout are trimmed and lowercased, so " Desktop " gives "desktop". Unknown values
  // fall back, "tablet" to phone and "A4" to full, and so does an empty source. A "name" field
  // replaces the part's file name.
  const Case cases[] = {
      {{}, "phone", "full", "scan.jpg"},
      {{vqtest::field("source", " Desktop "), vqtest::field("layout", " HALF ")}, "desktop", "half", "scan.jpg"},
      {{vqtest::field("source", "tablet"), vqtest::field("layout", "A4")}, "phone", "full", "scan.jpg"},
      {{vqtest::field("source", ""), vqtest::field("layout", "quarter"), vqtest::field("name", "Hợp đồng số 5.jpg")}, "phone", "quarter",
       "Hợp đồng số 5.jpg"},
  };
  for (const auto& c : cases) {
    std::vector<Part> parts = c.extra;
    parts.push_back(photo());
    HttpResponse res = upload(parts);
    ASSERT_EQ(res.status, 201) << res.body;
    Json body = res.json();
    EXPECT_EQ(body["page"]["source"], c.source);
    EXPECT_EQ(body["page"]["layout"], c.layout);
    auto record = svc.store().get(body["page"]["id"].get<std::string>());
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["name"], c.name);
    // The original upload is kept beside the page as raw_<id>.jpg.
    EXPECT_EQ((*record)["raw_file"], "raw_" + body["page"]["id"].get<std::string>() + ".jpg");
  }
}

TEST_F(UploadTest, WhereTheImageIsTaken) {
  // A part named "image" is accepted.
  EXPECT_EQ(upload({photo("image", "a.jpg")}).status, 201);
  // "file" without a file name gives way to "image".
  HttpResponse res = upload({Part{"file", "not an image", "", "application/octet-stream"},
                             photo("image", "b.jpg")});
  EXPECT_EQ(res.status, 201) << res.body;
  // Nothing under those names.
  expect_error(upload({photo("photo", "c.jpg")}), 400, NO_IMAGE_DATA);
  expect_error(upload({Part{"file", "", "empty.jpg", "image/jpeg"}}), 400, NO_IMAGE_DATA);
  expect_error(upload({vqtest::field("source", "desktop")}), 400, NO_IMAGE_DATA);
  // A raw body counts when its type says image.
  HttpResponse raw = vqtest::post_raw(port(), "/api/upload", jpeg(), "image/jpeg");
  ASSERT_EQ(raw.status, 201) << raw.body;
  EXPECT_EQ(raw.json()["page"]["source"], "phone");
  EXPECT_EQ(raw.json()["page"]["layout"], "full");
  // A raw body needs an image content type, so the same JPEG sent as octet-stream is refused.
  expect_error(vqtest::post_raw(port(), "/api/upload", jpeg(), "application/octet-stream"), 400,
               NO_IMAGE_DATA);
  expect_error(vqtest::post_raw(port(), "/api/upload", "", "image/jpeg"), 400, NO_IMAGE_DATA);
  // Three uploads succeeded: a.jpg, b.jpg and the raw image/jpeg body.
  EXPECT_EQ(svc.store().count(), 3u);
}

TEST_F(UploadTest, WhatIsNotAnImageAddsNothing) {
  // The eight-byte PNG signature alone, like a JPEG cut off at 200 bytes, cannot be decoded, so
  // both count as not an image.
  const std::string png_header = std::string("\x89PNG\r\n\x1a\n", 8);
  for (const std::string& bytes :
       {std::string("Biên bản họp, không phải ảnh.\n"), jpeg().substr(0, 200), png_header}) {
    expect_error(upload({Part{"file", bytes, "x.jpg", "image/jpeg"}}), 400, NOT_IMAGE);
  }
  EXPECT_EQ(svc.store().count(), 0u);
  // No page image or raw copy left behind.
  for (const auto& entry : std::filesystem::directory_iterator(svc.session_dir())) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(UploadTest, ReplyCarriesThePageTheListAndTheSession) {
  HttpResponse local = upload({photo()});
  ASSERT_EQ(local.status, 201);
  Json body = local.json();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["count"], 1);
  // The new page is the last entry of the full page list returned with it.
  EXPECT_EQ(body["page"], body["pages"].back());
  EXPECT_EQ(body["revision"], svc.store().revision());
  EXPECT_EQ(body["linked"], false);
  EXPECT_EQ(body["session_pages"], 0);
  EXPECT_EQ(body["page"]["bytes"], svc.store().pages().back()["bytes"]);

  vqtest::Headers creds = link_phone();
  for (int i = 1; i <= 2; ++i) {
    Json phone = upload({photo()}, "127.0.0.2", creds).json();
    EXPECT_EQ(phone["linked"], true);
    EXPECT_EQ(phone["session_pages"], i);
    EXPECT_EQ(phone["count"], 1 + i);
  }
  // A desktop upload is never counted.
  Json desk = upload({vqtest::field("source", "desktop"), photo()}).json();
  EXPECT_EQ(desk["session_pages"], 2);
  // The device record agrees with the last reply.
  EXPECT_EQ(session_pages(), 2);
}

TEST_F(UploadTest, PhotoOfASheetIsStraightened) {
  velqor::photo_gen::Options o;
  o.width = 1600;
  o.height = 1200;
  auto shot = velqor::photo_gen::generate(o);
  HttpResponse res = upload({Part{"file", shot.jpeg, "sheet.jpg", "image/jpeg"}});
  ASSERT_EQ(res.status, 201) << res.body;
  Json page = res.json()["page"];
  EXPECT_EQ(page["processed"], true);
  EXPECT_EQ(page["auto_crop"], true);
  EXPECT_EQ(page["process_mode"], "quad");
  // Portrait A4 cut out of a landscape photo.
  EXPECT_GT(page["height"].get<int>(), page["width"].get<int>());
}

TEST_F(UploadTest, OlderTokenUpload) {
  std::string path = "/sohoa/chup/" + svc.link().token() + "/tai-len/";
  // No phone linked: refused even with the current token.
  expect_error(vqtest::post_form(port(), path, {photo("images")}, "127.0.0.2"), 403, BAD_SESSION);
  link_phone();
  std::string token = svc.link().token();
  std::string lower = token;
  // The lowercased token is accepted below, so tokens match without regard to case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A token of the right shape that is not the current one is refused.
  expect_error(vqtest::post_form(port(), "/sohoa/chup/ABCDEFGHJK/tai-len/", {photo("images")},
                                 "127.0.0.2"),
               403, BAD_SESSION);

  HttpResponse res = vqtest::post_form(
      port(), "/sohoa/chup/" + lower + "/tai-len/",
      {vqtest::field("layout", " Quarter "), photo("images", "1.jpg"),
       Part{"images", "không phải ảnh", "2.txt", "text/plain"}, photo("images", "3.jpg"),
       Part{"images", "", "4.jpg", "image/jpeg"}},
      "127.0.0.2");
  ASSERT_EQ(res.status, 200) << res.body;
  // Of the four "images" parts, the text file and the empty part are refused. So da_nhan is 2
  // received, and so_trang is the 2 pages now in the store.
  EXPECT_EQ(res.json(), (Json{{"ok", true}, {"da_nhan", 2}, {"so_trang", 2}}));
  EXPECT_EQ(session_pages(), 1);  // one upload per request
  // Pages from this path are stored unprocessed, and the trimmed, lowercased layout applies to
  // every page of the request.
  for (const auto& page : svc.store().pages()) {
    EXPECT_EQ(page["processed"], false);
    EXPECT_EQ(page["auto_crop"], false);
    EXPECT_EQ(page["process_mode"], "none");
    EXPECT_EQ(page["layout"], "quarter");
    EXPECT_EQ(page["source"], "phone");
    EXPECT_FALSE(page["raw_file"].get<std::string>().empty());
  }
  // The second page is 3.jpg, so order is kept and the refused parts leave no gap.
  EXPECT_EQ(svc.store().pages()[1]["name"], "3.jpg");

  // "file" parts when there is no "images" part; neither: 400.
  res = vqtest::post_form(port(), path, {photo("file", "5.jpg")}, "127.0.0.2");
  EXPECT_EQ(res.json(), (Json{{"ok", true}, {"da_nhan", 1}, {"so_trang", 3}}));
  expect_error(vqtest::post_form(port(), path, {photo("photo")}, "127.0.0.2"), 400, NO_IMAGES);
  // Every part refused: still 200, and nothing counted.
  res = vqtest::post_form(port(), path, {Part{"images", "x", "x.jpg", "image/jpeg"}}, "127.0.0.2");
  EXPECT_EQ(res.json(), (Json{{"ok", true}, {"da_nhan", 0}, {"so_trang", 3}}));
  // Only the 5.jpg request added to the count, so it went from 1 to 2, and the all-refused request
  // added nothing.
  EXPECT_EQ(session_pages(), 2);
}

TEST_F(UploadTest, ReprocessingReplies) {
  std::string a = svc.store().add(jpeg())["id"], b = svc.store().add(jpeg())["id"];
  struct Case {
    Json body;
    int processed, skipped;
  };
  const Case cases[] = {
      {{{"ids", {a, "nosuchpage"}}}, 1, 1},
      {{{"ids", {a, a}}}, 2, 0},
      {{{"ids", {a, 12, nullptr, Json::array()}}}, 1, 3},
      {{{"ids", {b}}, {"clean_only", "yes"}}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    HttpResponse res = vqtest::post_json(port(), "/api/pages/process", c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    Json body = res.json();
    EXPECT_EQ(body["processed"], c.processed);
    EXPECT_EQ(body["skipped"], c.skipped);
    // The reply always lists every page in the store, both of them, whatever the ids were.
    EXPECT_EQ(body["pages"].size(), 2u);
  }
  EXPECT_EQ(svc.store().get(b).value()["process_mode"], "clean");

  // A missing, empty, null or string "ids", a top-level array and broken JSON are all treated as a
  // missing list.
  for (const char* bad : {"{}", "{\"ids\": []}", "{\"ids\": null}", "{\"ids\": \"abc\"}",
                          "[\"abc\"]", "{\"ids\": [\"a\""}) {
    expect_error(vqtest::post_raw(port(), "/api/pages/process", bad, "application/json"), 400,
                 IDS_MISSING);
  }
  // A JSON body sent as text/plain is not parsed, so the list counts as missing.
  expect_error(vqtest::post_raw(port(), "/api/pages/process", Json{{"ids", {a}}}.dump(), "text/plain"),
               400, IDS_MISSING);
  expect_error(vqtest::post_json(port(), "/api/pages/process", Json{{"ids", {a}}}, "127.0.0.2"), 403,
               LOCAL_ONLY);
}

TEST_F(UploadTest, ReprocessingClampsTheStrengths) {
  std::string id = svc.store().add(jpeg())["id"];
  struct Case {
    Json whiten, sharpen;
    double stored_whiten, stored_sharpen;
  };
  const Case cases[] = {
      {2, 0.5, 1.0, 0.5},
      {-1, "0.25", 0.0, 0.25},
      {"x", 0.9, 0.55, 0.3},  // one unreadable value: both defaults
      {0.7, nullptr, 0.55, 0.3},
      {" 0.4 ", Json::array(), 0.55, 0.3},
      {"1e9", "-inf", 1.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whiten.dump() + " " + c.sharpen.dump());
    HttpResponse res = vqtest::post_json(port(), "/api/pages/process",
                                         Json{{"ids", {id}}, {"whiten", c.whiten}, {"sharpen", c.sharpen}});
    ASSERT_EQ(res.status, 200);
    auto page = svc.store().get(id).value();
    EXPECT_DOUBLE_EQ(page["whiten"].get<double>(), c.stored_whiten);
    EXPECT_DOUBLE_EQ(page["sharpen"].get<double>(), c.stored_sharpen);
  }
  // Missing values take their defaults.
  vqtest::post_json(port(), "/api/pages/process", Json{{"ids", {id}}});
  EXPECT_DOUBLE_EQ(svc.store().get(id).value()["whiten"].get<double>(), 0.55);
  EXPECT_DOUBLE_EQ(svc.store().get(id).value()["sharpen"].get<double>(), 0.3);
}

TEST_F(UploadTest, UploadsRaceReprocessingAndADelete) {
  velqor::photo_gen::Options o;
  o.width = 1200;
  o.height = 900;
  const std::string shot = velqor::photo_gen::generate(o).jpeg;
  std::vector<std::string> existing;
  for (int i = 0; i < 4; ++i) {
    // The existing pages skip processing when added, so only the batch below processes them.
    existing.push_back(svc.store().add(shot, "phone", "", /*process=*/false)["id"]);
  }
  const std::string doomed = existing[1];

  // Each upload thread writes only its own slot of uploaded, so the threads never write the same
  // element.
  constexpr int UPLOADS = 6;
  std::vector<std::string> uploaded(UPLOADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < UPLOADS; ++i) {
    threads.emplace_back([&, i] {
      HttpResponse res = vqtest::post_form(port(), "/api/upload", {Part{"file", shot, "u.jpg", "image/jpeg"}});
      if (res.status == 201) uploaded[i] = res.json()["page"]["id"];
    });
  }
  Json batch;
  threads.emplace_back([&] {
    batch = vqtest::post_json(port(), "/api/pages/process",
                              Json{{"ids", {existing[0], doomed, existing[2], existing[3]}}})
                .json();
  });
  threads.emplace_back([&] {
    // The delay is meant to let the delete land while the batch and the uploads are still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vqtest::send(port(), Request{"DELETE", "/api/pages/" + doomed, {}, "", false, false});
  });
  for (auto& t : threads) t.join();

  // Every upload is there, the deleted page is not, and nothing else moved.
  std::set<std::string> ids;
  for (const auto& p : svc.store().pages()) ids.insert(p["id"].get<std::string>());
  for (const auto& id : uploaded) {
    // An empty id means that upload did not get a 201.
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(ids.count(id)) << id;
  }
  EXPECT_FALSE(ids.count(doomed));
  // 4 existing pages, minus the deleted one, plus 6 uploads gives 9.
  EXPECT_EQ(ids.size(), existing.size() - 1 + UPLOADS);
  ASSERT_TRUE(batch.is_object());
  // The deleted page is counted exactly once, either as processed or as skipped, depending on when
  // the delete landed. The other three are always processed.
  EXPECT_EQ(batch["processed"].get<int>() + batch["skipped"].get<int>(), 4);
  EXPECT_GE(batch["processed"].get<int>(), 3);
  // The files on disk are those of the list, and the list file agrees.
  for (const auto& p : svc.store().pages()) {
    EXPECT_TRUE(std::filesystem::exists(svc.session_dir() / p["file"].get<std::string>()));
  }
  // The deleted page's image file is gone from disk, not just from the list.
  EXPECT_FALSE(std::filesystem::exists(svc.session_dir() / ("page_" + doomed + ".jpg")));
  std::ifstream list(svc.session_dir() / "pages.json");
  Json saved = Json::parse(list);
  EXPECT_EQ(saved["pages"].size(), ids.size());
  // A fresh PageStore opened on the same folder must see the same pages, so the state on disk
  // matches the one in memory.
  velqor::PageStore reopened(svc.session_dir());
  EXPECT_EQ(reopened.count(), ids.size());
  EXPECT_FALSE(reopened.get(doomed).has_value());
}

}  // namespace
