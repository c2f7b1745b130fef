// PDF routes through a real socket: building under the PDF lock, viewing by
// token, saving (file-name clean-up, folder targets, the extension rule, the
// dialog fallback) and opening files with a stand-in opener.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

// This macro has to be defined before the first qpdf header is included, because qpdf reads it
// while its headers compile to decide how its PointerHolder type relates to std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "http/client.h"
#include "http/service.h"
#include "velqor/dialogs.h"
#include "velqor/web/frame.h"
#include "support.h"

using vqtest::EnvVar;
using vqtest::slurp;

namespace {

namespace fs = std::filesystem;
using vqtest::HttpResponse;
using vqtest::TestService;
using velqor::web::Json;

// These texts are compared with the server's replies byte for byte, because expect_error checks
// the whole JSON body and not just a prefix.
const std::string NO_PAGES = "Chưa có trang nào để tạo PDF";
const std::string PDF_GONE = "Bản PDF tạm không còn. Hãy tạo lại PDF.";
const std::string LOCAL_ONLY = "Chỉ cho phép truy cập từ máy tính";


// The helper checks the status, the no-store header, the JSON content type and then the exact body
// {"ok": false, "error": message}. The ASSERT on the content type returns only from this helper,
// so a non-JSON reply is never parsed here, while the calling test still runs to its end.
void expect_error(const HttpResponse& res, int status, const std::string& message) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.header("Cache-Control").value_or(""), "no-store");
  ASSERT_EQ(res.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(res.json(), (Json{{"ok", false}, {"error", message}}));
}


// Page sizes in points, "w x h", as qpdf reads them.
std::vector<std::string> page_sizes(const std::string& pdf_bytes) {
  // The name given to processMemoryFile is only a label for qpdf's messages. The bytes are parsed
  // from memory, so nothing is read from disk.
  QPDF pdf;
  pdf.processMemoryFile("view.pdf", pdf_bytes.data(), pdf_bytes.size());
  std::vector<std::string> out;
  for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
    // A MediaBox is [llx lly urx ury]. Entries 2 and 3 are read as width and height, which matches
    // the sizes only while each box starts at 0 0. unparse() gives qpdf's own text for the number,
    // such as "595.2", so the expected strings below must match that spelling exactly.
    auto box = page.getObjectHandle().getKey("/MediaBox").getArrayAsVector();
    out.push_back(box[2].unparse() + " x " + box[3].unparse());
  }
  return out;
}

// The image streams of a PDF, raw.
std::vector<std::string> page_images(const std::string& pdf_bytes) {
  QPDF pdf;
  pdf.processMemoryFile("view.pdf", pdf_bytes.data(), pdf_bytes.size());
  std::vector<std::string> out;
  for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
    auto xobjects = page.getObjectHandle().getKey("/Resources").getKey("/XObject");
    // getKeys() returns a sorted set, so this takes the alphabetically first XObject of each page.
    // Raw stream data is the stream still encoded, so two PDFs give equal vectors only when every
    // page's image was encoded into identical bytes.
    auto raw = xobjects.getKey(*xobjects.getKeys().begin()).getRawStreamData();
    out.emplace_back(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  }
  return out;
}

// Each test gets its own TestService, and so its own temporary folder, port and page store. This
// keeps builds, saves and environment changes from leaking into the next test.
class PdfRoutes : public ::testing::Test {
 protected:
  // svc is declared before bin and home, so svc.dir already exists when the body derives the
  // fixture's folders from it.
  PdfRoutes() {
    bin = svc.dir / "bin";
    home = svc.dir / "home";
    fs::create_directories(bin);
    fs::create_directories(home);
    // No dialog can be shown unless a test provides one: no window module,
    // no display, and a search path holding only the test's stand-ins.
    velqor::dialogs::set_window_save_dialog({});
    // The "no-helper" folder is never created, so a helper looked up there cannot be found.
    velqor::dialogs::set_helper_dir(svc.dir / "no-helper");
  }
  // Tests install dialog callbacks that capture their locals by reference, so the callback is
  // cleared here before those locals are gone.
  ~PdfRoutes() override { velqor::dialogs::set_window_save_dialog({}); }

  int port() { return svc.port(); }
  // This is the same folder that TestService passes to create_app as the build folder, so built
  // files can be looked up as pdf_<token>.pdf in it.
  fs::path build_dir() { return svc.dir / "build"; }

  // The page goes straight into the store, bypassing HTTP, as a grey-ramp JPEG of w x h pixels.
  // The page id from the store's record is returned.
  std::string add_page(int w, int h, const std::string& layout = "full") {
    return svc.store().add(vqtest::sample_jpeg(w, h), "desktop", "", false, false, layout)["id"];
  }
  HttpResponse build(const Json& body = Json::object()) {
    return vqtest::post_json(port(), "/api/pdf", body);
  }
  // Builds with `body` and fetches the PDF by its token.
  std::string built_pdf(const Json& body) {
    // EXPECT rather than ASSERT is used so the helper can still return a value. When the build
    // fails, the failure is reported together with its body.
    HttpResponse res = build(body);
    EXPECT_EQ(res.status, 200) << res.body;
    HttpResponse view = vqtest::get(port(), "/api/pdf/" + res.json()["token"].get<std::string>());
    EXPECT_EQ(view.status, 200);
    return view.body;
  }
  // A page is added only when the store is empty, because the build route refuses an empty session
  // (see EmptySessionIsRefusedBeforeTheLock).
  std::string token_of_a_build() {
    if (svc.store().count() == 0) add_page(300, 400);
    HttpResponse res = build();
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json()["token"];
  }
  HttpResponse save(const Json& body) { return vqtest::post_json(port(), "/api/save", body); }

  // Scripts go into bin, which SetUp makes the only PATH entry, so the service finds them by
  // command name. Mode 0755 makes them executable.
  void stand_in(const std::string& name, const std::string& script_body) {
    fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n" << script_body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  TestService svc;
  fs::path bin, home;
  // These four variables are held for the fixture's lifetime, each constructed with std::nullopt.
  // SetUp then gives PATH and HOME the test's own folders.
  EnvVar path_var{"PATH", std::nullopt};
  EnvVar home_var{"HOME", std::nullopt};
  EnvVar display{"DISPLAY", std::nullopt};
  EnvVar wayland{"WAYLAND_DISPLAY", std::nullopt};

  // SetUp runs after the constructor, so bin and home are already set. With PATH holding only bin,
  // no system program can be started unless a test writes one with stand_in.
  void SetUp() override {
    setenv("PATH", bin.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
  }
};

// ------------------------------------------------------------ building

TEST_F(PdfRoutes, EmptySessionIsRefusedBeforeTheLock) {
  // Were the route to wait for the lock, this would hang.
  std::lock_guard<std::mutex> held(velqor::web::PDF_LOCK);
  expect_error(build(), 400, NO_PAGES);
  // A build refused this early creates no build folder at all.
  EXPECT_FALSE(fs::exists(build_dir()));
}

TEST_F(PdfRoutes, BuildWithDefaults) {
  for (int i = 0; i < 3; ++i) add_page(300, 420);
  HttpResponse res = build();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Cache-Control").value_or(""), "no-store");
  Json body = res.json();
  EXPECT_EQ(body["ok"], true);
  // "pages" counts PDF sheets, here one per full-layout page.
  EXPECT_EQ(body["pages"], 3);
  EXPECT_EQ(body["quality"], "balanced");
  std::string filename = body["filename"];
  // The suggested file name carries the date and the time down to the minute.
  EXPECT_TRUE(std::regex_match(filename, std::regex(R"(QuorlinPC_\d{4}-\d\d-\d\d_\d\d-\d\d\.pdf)"))) << filename;
  std::string token = body["token"];
  // The token is ten digits, a hyphen and ten lowercase hex characters. Tokens of any other shape
  // are refused in TokensNeverReachOutsideTheBuildFolder.
  EXPECT_TRUE(std::regex_match(token, std::regex(R"(\d{10}-[0-9a-f]{10})"))) << token;
  fs::path file = build_dir() / ("pdf_" + token + ".pdf");
  ASSERT_TRUE(fs::exists(file));
  // "bytes" in the reply must equal the size of the file actually written.
  EXPECT_EQ(body["bytes"], fs::file_size(file));
  EXPECT_EQ(page_sizes(slurp(file)), std::vector<std::string>(3, "595.2 x 841.68"));
}

TEST_F(PdfRoutes, OptionsAreReadLoosely) {
  add_page(900, 600);  // wider than high: landscape when allowed
  // A margin of 10 is the default, as the null and unreadable cases below show, so this is also
  // the image bytes of a build with no options.
  const auto reference = page_images(built_pdf({{"margin_mm", 10}}));

  HttpResponse ultra = build({{"quality", "ultra"}});
  ASSERT_EQ(ultra.status, 200);
  EXPECT_EQ(ultra.json()["quality"], "ultra");  // echoed, built as balanced
  EXPECT_EQ(page_images(vqtest::get(port(), "/api/pdf/" + ultra.json()["token"].get<std::string>()).body),
            reference);
  // "small" must change the encoded images. Otherwise the "ultra"-as-balanced check above would
  // prove nothing.
  EXPECT_NE(page_images(built_pdf({{"quality", "small"}})), reference);

  // Each case pairs an input margin with a margin that must give identical images. "7" is parsed
  // to 7, " -3 " is trimmed and clamped to 0, 12.7 is cut to 12 and -3.9 becomes 0. Null, "12.5",
  // an array, "abc" and true all fall back to 10, and 45 is clamped to 30. A decimal string thus
  // falls back, while a decimal number is truncated.
  struct Case {
    Json margin;
    Json same_as;
  } cases[] = {
      {"7", 7},      {" -3 ", 0},      {12.7, 12}, {-3.9, 0}, {nullptr, 10},
      {"12.5", 10},  {Json::array(), 10}, {"abc", 10}, {true, 10}, {45, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_images(built_pdf({{"margin_mm", c.margin}})), page_images(built_pdf({{"margin_mm", c.same_as}})))
        << c.margin.dump();
  }
  // Margin 7 must differ from margin 10. Otherwise every pair in the loop above would match
  // trivially.
  EXPECT_NE(page_images(built_pdf({{"margin_mm", 7}})), reference);

  // By default the 900x600 page is set on a landscape sheet, with the two dimensions swapped.
  EXPECT_EQ(page_sizes(built_pdf(Json::object())), (std::vector<std::string>{"841.68 x 595.2"}));
  // Each of these values counts as off for auto_landscape, so the wide page stays on a portrait
  // sheet.
  for (Json off : {Json(false), Json(0), Json(""), Json(nullptr), Json::array()})
    EXPECT_EQ(page_sizes(built_pdf({{"auto_landscape", off}})), (std::vector<std::string>{"595.2 x 841.68"}))
        << off.dump();
  // A body that is not an object, or not JSON at all, takes every default.
  HttpResponse list = vqtest::post_raw(port(), "/api/pdf", "[1,2]", "application/json");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["quality"], "balanced");
}

// Three quarter-layout pages plus one full page give 3 sheets. That count matches the first two
// quarters sharing one sheet, the third taking a sheet alone and the full page taking its own.
TEST_F(PdfRoutes, CardPairsShareASheet) {
  for (int i = 0; i < 3; ++i) add_page(428, 270, "quarter");
  add_page(300, 420);
  HttpResponse res = build();
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["pages"], 3);
}

TEST_F(PdfRoutes, BuildsWaitForThePdfLockAndRunOneAfterTheOther) {
  add_page(600, 800);
  // A unique_lock is used so the lock can be released partway through the test.
  std::unique_lock<std::mutex> held(velqor::web::PDF_LOCK);
  auto first = std::async(std::launch::async, [&] { return build(); });
  auto second = std::async(std::launch::async, [&] { return build({{"quality", "small"}}); });
  // Still pending after 500 ms shows the route blocks on PDF_LOCK instead of failing or building
  // anyway.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  // A short wait is enough here, because the 500 ms above has already passed for this request too.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  held.unlock();
  HttpResponse a = first.get(), b = second.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  // Each build got its own token and file, even though both were released at nearly the same
  // moment.
  EXPECT_NE(a.json()["token"], b.json()["token"]);
  for (const auto& r : {a, b}) EXPECT_TRUE(fs::exists(build_dir() / ("pdf_" + r.json()["token"].get<std::string>() + ".pdf")));
}

TEST_F(PdfRoutes, PageImageGoneFailsWithoutCachingAnything) {
  add_page(300, 400);
  std::string gone = add_page(300, 400);
  // The store still lists the page, but its image file is gone from disk.
  fs::remove(*svc.store().image_path(gone));
  HttpResponse res = build();
  EXPECT_EQ(res.status, 500);
  std::string error = res.json()["error"];
  // rfind(prefix, 0) == 0 is a starts-with test. The error is a fixed prefix followed by the
  // detail of the failure.
  EXPECT_EQ(error.rfind("Không tạo được PDF: ", 0), 0u) << error;
  // The detail names the missing file, page_<id>.jpg, so the failing page can be identified.
  EXPECT_NE(error.find("page_" + gone + ".jpg"), std::string::npos) << error;
  // A failed build leaves no partial PDF behind: the build folder is either absent or empty.
  EXPECT_TRUE(!fs::exists(build_dir()) || fs::is_empty(build_dir()));
}

TEST_F(PdfRoutes, PageDeletedDuringABuildFailsIt) {
  // Large pages at the highest quality keep the build busy long enough for
  // the last page to be deleted before its sheet is composed.
  std::string last;
  for (int i = 0; i < 8; ++i) last = add_page(2400, 3400);
  auto running = std::async(std::launch::async, [&] { return build({{"quality", "high"}}); });
  // The delete relies on this timing to land while the build is still composing sheets, well
  // before the last page.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  vqtest::Request del_request;
  del_request.method = "DELETE";
  del_request.path = "/api/pages/" + last;
  HttpResponse del = vqtest::send(port(), del_request);
  EXPECT_EQ(del.status, 200) << del.body;
  HttpResponse res = running.get();
  ASSERT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(res.json()["error"].get<std::string>().rfind("Không tạo được PDF: ", 0), 0u);
  EXPECT_TRUE(!fs::exists(build_dir()) || fs::is_empty(build_dir()));
  // The next build has the seven remaining pages.
  HttpResponse again = build({{"quality", "small"}});
  ASSERT_EQ(again.status, 200) << again.body;
  // Seven pages are left after the delete, one per full-layout sheet.
  EXPECT_EQ(again.json()["pages"], 7);
}

// ------------------------------------------------------------ viewing

TEST_F(PdfRoutes, ViewByToken) {
  std::string token = token_of_a_build();
  HttpResponse res = vqtest::get(port(), "/api/pdf/" + token);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type").value_or(""), "application/pdf");
  // The inline name is always preview.pdf, whatever file name the build suggested.
  EXPECT_EQ(res.header("Content-Disposition").value_or(""), "inline; filename=\"preview.pdf\"");
  EXPECT_EQ(res.header("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(res.body, slurp(build_dir() / ("pdf_" + token + ".pdf")));

  fs::remove(build_dir() / ("pdf_" + token + ".pdf"));
  // Once the file is removed, the same token answers 404. The route looks for the file on each
  // request.
  expect_error(vqtest::get(port(), "/api/pdf/" + token), 404, PDF_GONE);
}

TEST_F(PdfRoutes, TokensNeverReachOutsideTheBuildFolder) {
  token_of_a_build();
  // A PDF-named file next to the build folder, which a traversal would hit.
  std::ofstream(svc.dir / "pdf_x.pdf") << "%PDF outside";
  std::ofstream(svc.dir / "pdf_..pdf") << "%PDF outside";
  // These reach the view route and get the JSON 404. Encoded backslashes, encoded dots, dots
  // inside a token and a well-formed token with no file are all treated as a gone PDF.
  for (std::string path : {"/api/pdf/..%5Cx", "/api/pdf/%2E%2E", "/api/pdf/a..b", "/api/pdf/x%5C..%5Cy",
                           "/api/pdf/1700000000-0123456789"}) {
    expect_error(vqtest::get(port(), path), 404, PDF_GONE);
  }
  // These may be answered by the router rather than the route, since they involve a slash or an
  // empty token. So only the 404 and the absence of the outside file's text are required.
  for (std::string path : {"/api/pdf/..%2Fpdf_x", "/api/pdf/../pdf_x", "/api/pdf/%2E%2E%2Fx", "/api/pdf/"}) {
    HttpResponse res = vqtest::get(port(), path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body.find("outside"), std::string::npos) << path;
  }
}

TEST_F(PdfRoutes, AllFourRoutesAreLocalOnly) {
  std::string token = token_of_a_build();
  struct Case {
    std::string method, path;
  } cases[] = {{"POST", "/api/pdf"}, {"GET", "/api/pdf/" + token}, {"POST", "/api/open"}, {"POST", "/api/save"}};
  for (const auto& c : cases) {
    vqtest::Request r;
    r.method = c.method;
    r.path = c.path;
    if (c.method == "POST") {
      r.headers = {{"Content-Type", "application/json"}};
      // The body carries a valid token and an existing folder, so the refusal can only come from
      // the origin check.
      r.body = Json{{"token", token}, {"path", svc.dir.string()}}.dump();
    }
    r.from = "127.0.0.2";
    expect_error(vqtest::send(port(), r), 403, LOCAL_ONLY);
  }
  EXPECT_FALSE(fs::exists(svc.dir / "QuorlinPC.pdf"));
}

// ------------------------------------------------------------ saving

TEST_F(PdfRoutes, SaveCleansTheFileNameForAFolderTarget) {
  std::string token = token_of_a_build();
  const std::string pdf = slurp(build_dir() / ("pdf_" + token + ".pdf"));
  fs::path folder = svc.dir / "out";
  fs::create_directories(folder);
  struct Case {
    Json filename;
    std::string expect;  // "" = the suggested name
  } cases[] = {
      {"Hợp đồng: bản 1/2", "Hợp đồng- bản 1-2.pdf"},
      {"...", ""},
      {"???", "-.pdf"},
      {"  Báo cáo.PDF  ", "Báo cáo.PDF"},
      {"a<>|b", "a-b.pdf"},
      {"../../evil", "-..-evil.pdf"},
      {". Tờ trình .", "Tờ trình.pdf"},
      {nullptr, ""},
      {std::string("x\0y", 3), "x-y.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename.dump());
    // The folder is recreated for each case, so the one-entry count below sees only this save.
    fs::remove_all(folder);
    fs::create_directories(folder);
    HttpResponse res = save({{"token", token}, {"filename", c.filename}, {"path", folder.string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    Json body = res.json();
    EXPECT_EQ(body["cancelled"], false);
    fs::path saved = body["path"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), folder);
    if (c.expect.empty())
      EXPECT_TRUE(std::regex_match(saved.filename().string(),
                                   std::regex(R"(QuorlinPC_\d{4}-\d\d-\d\d_\d\d-\d\d\.pdf)")))
          << saved;
    else
      EXPECT_EQ(saved.filename(), c.expect);
    EXPECT_EQ(slurp(saved), pdf);
    EXPECT_EQ(body["bytes"], pdf.size());
    // Nothing else was written.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

TEST_F(PdfRoutes, SavePathGetsThePdfExtension) {
  std::string token = token_of_a_build();
  const std::string pdf = slurp(build_dir() / ("pdf_" + token + ".pdf"));
  fs::path out = svc.dir / "out";
  fs::create_directories(out / "sub.pdf");  // a folder named like a PDF
  struct Case {
    std::string path, expect;
  } cases[] = {
      {(out / "report.txt").string(), (out / "report.pdf").string()},
      {(out / "Scan 1.5").string(), (out / "Scan 1.pdf").string()},
      {(out / "Scan.PDF").string(), (out / "Scan.PDF").string()},
      {(out / "plain").string(), (out / "plain.pdf").string()},
      {(out / ".hidden").string(), (out / ".hidden.pdf").string()},
      {(out / "new" / "").string(), (out / "new.pdf").string()},
      {"~/from-home.txt", (home / "from-home.pdf").string()},
      {"  " + (out / "blank").string() + "  ", (out / "blank.pdf").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // When the path names a file, the filename field plays no part.
    HttpResponse res = save({{"token", token}, {"path", c.path}, {"filename", "ignored"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["path"], c.expect);
    EXPECT_EQ(slurp(c.expect), pdf);
  }
  // A folder named "sub.pdf" is a folder: the default name goes inside it.
  HttpResponse in_folder = save({{"token", token}, {"path", (out / "sub.pdf").string()}, {"filename", "x"}});
  ASSERT_EQ(in_folder.status, 200);
  EXPECT_EQ(in_folder.json()["path"], (out / "sub.pdf" / "x.pdf").string());
  // "~" alone is the home folder.
  HttpResponse home_folder = save({{"token", token}, {"path", "~"}, {"filename", "ở nhà"}});
  ASSERT_EQ(home_folder.status, 200);
  EXPECT_EQ(home_folder.json()["path"], (home / "ở nhà.pdf").string());
}

TEST_F(PdfRoutes, SaveRefusals) {
  std::string token = token_of_a_build();
  // Each malformed or non-string token gets the same 404 as an expired one: empty, with a "../"
  // prefix, with a "/x" suffix, a number, an array and null.
  for (Json bad : {Json(""), Json("../" + token), Json(token + "/x"), Json(12345), Json::array({token}),
                   Json(nullptr)}) {
    expect_error(save({{"token", bad}, {"path", svc.dir.string()}}), 404, PDF_GONE);
  }
  expect_error(save({{"path", svc.dir.string()}}), 404, PDF_GONE);

  // A missing parent folder is refused with 400 and is not created here, unlike the dialog path in
  // SaveWithoutPathAsksTheDialog, where the chosen folder is created.
  expect_error(save({{"token", token}, {"path", (svc.dir / "missing" / "x.pdf").string()}}), 400,
               "Thư mục lưu không tồn tại");
  EXPECT_FALSE(fs::exists(svc.dir / "missing"));
  // The parent is a regular file, so it is refused the same way as a missing folder.
  std::ofstream(svc.dir / "afile") << "x";
  expect_error(save({{"token", token}, {"path", (svc.dir / "afile" / "x.pdf").string()}}), 400,
               "Thư mục lưu không tồn tại");

  // The system refuses the write itself.
  HttpResponse denied = save({{"token", token}, {"path", "/proc/quorlin-test.pdf"}});
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(denied.json()["error"].get<std::string>().rfind("Không lưu được tệp: ", 0), 0u) << denied.body;
  // A path with an embedded NUL is refused outright. It is not cut short at the NUL, since no file
  // "a" appears.
  HttpResponse nul = save({{"token", token}, {"path", (svc.dir / std::string("a\0b", 3)).string()}});
  EXPECT_EQ(nul.status, 400);
  EXPECT_FALSE(fs::exists(svc.dir / "a"));
}

TEST_F(PdfRoutes, SaveWithoutPathAsksTheDialog) {
  std::string token = token_of_a_build();
  const std::string pdf = slurp(build_dir() / ("pdf_" + token + ".pdf"));
  // No dialog available at all: a cancelled save, nothing written.
  HttpResponse none = save({{"token", token}, {"filename", "Biên bản"}});
  ASSERT_EQ(none.status, 200);
  // With no dialog of any kind, the save ends as a user cancel, with status 200 and no path.
  EXPECT_EQ(none.json(), (Json{{"ok", true}, {"cancelled", true}, {"message", "Đã hủy lưu"}}));

  // The AppleScript stand-in answers with a path in a folder that does not
  // exist yet: it is created and the PDF written there.
  fs::path args = svc.dir / "osascript.args";
  fs::path chosen = home / "Documents" / "new" / "Biên bản";
  // The script records its second argument into args and prints the chosen path, which has no
  // extension and lies in folders that do not exist yet.
  stand_in("osascript", "printf '%s\\n' \"$2\" > '" + args.string() + "'\nprintf '%s\\n' '" + chosen.string() + "'");
  HttpResponse res = save({{"token", token}, {"filename", "Biên bản"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["cancelled"], false);
  // ".pdf" is appended to the path the dialog returned.
  EXPECT_EQ(res.json()["path"], chosen.string() + ".pdf");
  EXPECT_EQ(slurp(chosen.string() + ".pdf"), pdf);
  // The dialog is asked with the file name from the request, with .pdf added.
  EXPECT_NE(slurp(args).find("default name \"Biên bản.pdf\""), std::string::npos) << slurp(args);

  // The window's dialog, when there is one, comes first; cancelling it ends the save.
  velqor::dialogs::set_window_save_dialog([&](const velqor::dialogs::WindowSaveRequest& r) {
    EXPECT_EQ(r.file_name, "Biên bản.pdf");
    return std::optional<std::vector<std::string>>(std::vector<std::string>{});
  });
  fs::remove(args);
  HttpResponse cancelled = save({{"token", token}, {"filename", "Biên bản"}});
  EXPECT_EQ(cancelled.json()["cancelled"], true);
  // args stays absent, so after the window's dialog was cancelled no other dialog was tried.
  EXPECT_FALSE(fs::exists(args));
}

// ------------------------------------------------------------ opening

TEST_F(PdfRoutes, OpenStartsTheOpenerAndReapsIt) {
  fs::path args = svc.dir / "xdg-open.args";
  // The script writes to a .tmp file and then moves it into place, so the polling below never
  // reads a half-written file. The count line "$#" shows how many arguments the opener got.
  stand_in("xdg-open", "printf '%s\\n' \"$#\" \"$@\" > '" + args.string() + ".tmp'\n/bin/mv '" + args.string() +
                           ".tmp' '" + args.string() + "'");
  fs::create_directories(home / "Tài liệu");
  // Spaces are trimmed, "~" is expanded, and a folder is accepted as something to open.
  HttpResponse res = vqtest::post_json(port(), "/api/open", {{"path", "  ~/Tài liệu  "}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (Json{{"ok", true}, {"path", (home / "Tài liệu").string()}}));
  // The opener runs after the reply is sent, so the test polls for up to 200 x 20 ms = 4 s.
  for (int i = 0; i < 200 && !fs::exists(args); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Exactly one argument reaches the opener: the expanded path.
  EXPECT_EQ(slurp(args), "1\n" + (home / "Tài liệu").string() + "\n");

  // The opener was reaped: no zombie child is left behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int zombies = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    // The command name in /proc/<pid>/stat sits in parentheses and may itself contain spaces or
    // ')'. Parsing therefore starts after the last ')', where the state and then the parent pid
    // follow.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // The server runs on a thread of this same process, so an unreaped opener would show up as a
    // zombie whose parent is getpid().
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
      ++zombies;
  }
  EXPECT_EQ(zombies, 0);
}

TEST_F(PdfRoutes, OpenRefusals) {
  expect_error(vqtest::post_json(port(), "/api/open", Json::object()), 400, "Thiếu đường dẫn tệp");
  expect_error(vqtest::post_json(port(), "/api/open", {{"path", "   "}}), 400, "Thiếu đường dẫn tệp");
  // Existence is checked before any opener is looked for, so this case answers 404, not 500.
  expect_error(vqtest::post_json(port(), "/api/open", {{"path", (svc.dir / "nothing.pdf").string()}}), 404,
               "Tệp không tồn tại");
  // No opener on the search path.
  HttpResponse res = vqtest::post_json(port(), "/api/open", {{"path", svc.dir.string()}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json()["error"].get<std::string>().rfind("Không mở được tệp: ", 0), 0u) << res.body;
}

}  // namespace
