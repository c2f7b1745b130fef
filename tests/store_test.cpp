/*
 * Tests PageStore, a folder-backed list of scanned pages: pages.json holds the records,
 * page_<id>.jpg the normalised image, raw_<id>.jpg the upload as sent, and thumbs/ and cache/ hold
 * renditions named <id>_<rotation>.jpg. The helpers at the top build images with libvips and
 * assemble PNG bytes by hand, with real chunk CRCs, so that oversized headers, padded files and
 * failing writes can be driven on purpose. The tests load broken or odd list files, normalise
 * uploads, run each list operation and its argument checks, and exercise rendition caching,
 * threads, killed child writers and reprocessing. Many tests snapshot pages.json or files_in
 * before a failing call and compare afterwards, so they rely on a throwing call leaving the disk
 * as it was.
 */
#include "velqor/store.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "velqor/image_io.h"
#include "tools/photo_gen_lib.h"
#include "velqor/util/atomic_file.h"
#include "support.h"

namespace fs = std::filesystem;
using velqor::PageStore;
using velqor::PageStoreError;
using Json = nlohmann::ordered_json;
namespace image_io = velqor::image_io;

using vqtest::slurp;
using vqtest::spit;
using vqtest::TempDir;

namespace {

// ---------------------------------------------------------------- helpers




std::string to_buffer(const vips::VImage& img, const char* suffix, vips::VOption* opts = nullptr) {
  // libvips allocates the encoded buffer with glib. The bytes are copied into the string and the
  // buffer is released with g_free, so the returned string owns its own copy.
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len, opts);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

// The band count follows colour.size(). One value gives a B_W image, four give CMYK, and anything
// else is labelled sRGB. The one-band black canvas widens to as many bands as constants are added,
// so {220, 20, 20} yields a 3-band red image.
vips::VImage solid(int w, int h, std::vector<double> colour) {
  image_io::init();
  auto interp = colour.size() == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (colour.size() == 4) interp = VIPS_INTERPRETATION_CMYK;
  return (vips::VImage::black(w, h) + colour)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", interp));
}

// Every JPEG fixture is encoded at quality 90, so pixel checks elsewhere allow a small tolerance
// for compression error.
std::string jpeg_of(const vips::VImage& img) {
  return to_buffer(img, ".jpg", vips::VImage::option()->set("Q", 90));
}

// A small photo-like JPEG (not one flat colour, so it has real content).
std::string small_jpeg(int w = 64, int h = 48) {
  // Band 0 of xyz is the column and band 1 is the row. Red therefore climbs about 255/64 ≈ 4 per
  // column at the default width, green climbs with the row, and blue is their mean. The pixels
  // differ across the frame, unlike solid().
  image_io::init();
  vips::VImage xy = vips::VImage::xyz(w, h);
  vips::VImage r = xy[0] * (255.0 / w), g = xy[1] * (255.0 / h);
  vips::VImage img = r.bandjoin({g, (r + g) / 2}).cast(VIPS_FORMAT_UCHAR);
  return jpeg_of(img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
}

// copy_memory decodes all the pixels now. The returned image then no longer depends on the file,
// which later steps may overwrite or delete.
vips::VImage open_image(const fs::path& p) {
  return vips::VImage::new_from_file(p.c_str()).copy_memory();
}

// Only the first want.size() bands are compared, each within tol, so an alpha band or other extra
// bands in px are ignored.
void expect_colour(const std::vector<double>& px, std::vector<double> want, double tol = 12) {
  ASSERT_GE(px.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(px[i], want[i], tol) << "band " << i;
}

// This is the bitwise CRC-32 that PNG chunks carry, using the reflected polynomial with an
// all-ones start value and a final inversion. For empty data the loop never runs, and 0xFFFFFFFF ^
// 0xFFFFFFFF gives 0.
uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    // The term 0u - (c & 1u) is all ones when the low bit is set and zero otherwise. The
    // polynomial is therefore XORed in only when a 1 bit shifts out, and no branch is needed.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// Writes v most significant byte first, as PNG lengths and sizes are stored. For example, 100000 =
// 0x000186A0 becomes the bytes 00 01 86 A0.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length field counts only the body, while the CRC covers the type and the body together,
// which is the layout a PNG reader checks.
std::string png_chunk(std::string_view type, std::string_view body) {
  std::string typed = std::string(type) + std::string(body);
  return be32(static_cast<uint32_t>(body.size())) + typed + be32(crc32(typed));
}

// A tiny PNG whose header declares a 100000 x 100000 RGB canvas.
std::string png_bomb() {
  // Declared at 100000 × 100000 with three 8-bit samples, a full decode would need 3 × 10^10
  // bytes, about 30 GB. The tests expect the store to refuse it with DecodeError instead of
  // allocating that much.
  std::string ihdr = be32(100000) + be32(100000) + std::string("\x08\x02\x00\x00\x00", 5);
  // An IDAT holding an empty stored deflate block: the stream ends at once.
  std::string idat("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11);
  // The 8-byte PNG signature comes first, followed by IHDR, the data chunk and an empty IEND.
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
         png_chunk("IEND", "");
}

// Inserts a large text chunk after IHDR: a valid PNG whose bytes are far
// larger than its pixels.
std::string png_with_padding(const std::string& png, size_t pad) {
  // The offset is 33 = 8 for the signature + 4 for the length + 4 for the type + 13 for the IHDR
  // body + 4 for the CRC. That is where IHDR ends, because PNG requires IHDR to be the first
  // chunk.
  const size_t after_ihdr = 8 + 4 + 4 + 13 + 4;
  std::string text = "Comment";
  // A tEXt chunk is a keyword, a NUL separator and then the text. The pad bytes form the text, so
  // the picture itself does not change.
  text += '\0';
  text += std::string(pad, 'x');
  return png.substr(0, after_ihdr) + png_chunk("tEXt", text) + png.substr(after_ihdr);
}

// Lists only regular files, as paths relative to dir, sorted so that comparisons do not depend on
// directory order. The thumbs/ and cache/ folders therefore add nothing while they are empty, so a
// store with no pages gives an empty list.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Parses the file from disk, not the store's memory, so assertions on its result check what was
// really persisted.
Json read_list(const fs::path& dir) { return Json::parse(slurp(dir / "pages.json")); }

// Expects the record to carry a string "id", as records made by add do.
std::string id_of(const PageStore::Record& r) { return r["id"].get<std::string>(); }

}  // namespace

// ---------------------------------------------------------------- loading

TEST(PageStoreLoad, FreshFolder) {
  // The store is opened three levels below a folder that does not exist yet. The checks show that
  // the constructor creates the missing parents and the two rendition folders.
  TempDir tmp;
  fs::path root = tmp.path() / "a" / "b" / "session";
  PageStore store(root);
  EXPECT_EQ(store.count(), 0u);
  EXPECT_TRUE(store.pages().empty());
  // Revision "0:0" stands for a store with no list file. The constructor does not write
  // pages.json; only the first change creates it.
  EXPECT_EQ(store.revision(), "0:0");
  EXPECT_TRUE(fs::is_directory(root / "thumbs"));
  EXPECT_TRUE(fs::is_directory(root / "cache"));
  EXPECT_FALSE(fs::exists(root / "pages.json"));
  EXPECT_EQ(store.root(), root);
}

TEST(PageStoreLoad, BrokenListFilesLoadEmptyAndAreReplacedOnFirstChange) {
  struct Case {
    const char* what;
    std::string content;
  };
  // 100000 open brackets and no closers. Loading has to come back empty instead of running out of
  // stack on deep nesting.
  std::string deep(100000, '[');
  const std::vector<Case> cases = {
      {"array", "[{\"id\": \"abc\", \"file\": \"page_abc.jpg\"}]"},
      {"object without pages", "{\"version\": 1}"},
      {"pages not an array", "{\"version\": 1, \"pages\": {\"id\": \"x\"}}"},
      {"pages null", "{\"pages\": null}"},
      {"not JSON", "this is not json {"},
      {"truncated JSON", "{\"version\": 1, \"pages\": [{\"id\": \"ab"},
      {"empty file", ""},
      {"non-UTF-8", "{\"version\": 1, \"pages\": [], \"x\": \"\xff\xfe\"}"},
      {"latin-1 text", "{\"pages\": [{\"id\": \"abc\", \"name\": \"Tr\xe1\xbb\"}]}"},
      {"JSON number", "42"},
      {"nested beyond reason", deep},
  };
  // Each case uses a fresh folder, so one broken file cannot affect the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    spit(tmp.path() / "pages.json", c.content);
    PageStore store(tmp.path());
    EXPECT_EQ(store.count(), 0u);
    // Loading a broken file leaves it byte for byte as it was. Only the first add below replaces
    // it with a new version-1 list holding a numeric created time.
    EXPECT_EQ(slurp(tmp.path() / "pages.json"), c.content) << "loading must not touch the file";
    store.add(small_jpeg());
    Json list = read_list(tmp.path());
    EXPECT_EQ(list["version"], 1);
    EXPECT_TRUE(list["created"].is_number());
    ASSERT_EQ(list["pages"].size(), 1u);
  }
}

TEST(PageStoreLoad, UnreadableListFileLoadsEmpty) {
  TempDir tmp;
  // Reading fails because the path is a directory. The store treats that like a missing list and
  // opens empty.
  fs::create_directory(tmp.path() / "pages.json");  // a folder in its place
  PageStore store(tmp.path());
  EXPECT_EQ(store.count(), 0u);
}

// The list on disk carries foreign keys before and after the known ones. After an add they must
// all survive in their original order, with the fractional created value unchanged.
TEST(PageStoreLoad, KeepsUnknownKeysAndKeyOrder) {
  TempDir tmp;
  spit(tmp.path() / "pages.json",
       R"({"zeta": {"keep": [1, 2]}, "version": 1, "created": 1700000000.5, "pages": [], "alpha": "ở đây"})");
  PageStore store(tmp.path());
  store.add(small_jpeg());
  Json list = read_list(tmp.path());
  std::vector<std::string> keys;
  for (auto it = list.begin(); it != list.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "version", "created", "pages", "alpha"}));
  EXPECT_EQ(list["created"], 1700000000.5);
  EXPECT_EQ(list["zeta"]["keep"][1], 2);
  EXPECT_EQ(list["alpha"], "ở đây");
  // Non-ASCII is written literally, indent 2.
  EXPECT_NE(slurp(tmp.path() / "pages.json").find("\n  \"alpha\": \"ở đây\""), std::string::npos);
}

// The five entries are a bare number, a record with no id, a numeric id, a string rotation, and
// one plain record. The count of 5 shows that all of them are kept rather than dropped.
TEST(PageStoreLoad, OddRecordsAreKeptAndNeverCrash) {
  TempDir tmp;
  spit(tmp.path() / "pages.json", R"({"pages": [
      7, {"file": "page_noid.jpg"}, {"id": 5},
      {"id": "aaa", "file": "page_aaa.jpg", "rotation": "sideways"},
      {"id": "bbb", "file": "page_bbb.jpg"}]})");
  PageStore store(tmp.path());
  ASSERT_EQ(store.count(), 5u);
  // A record without a rotation turns from 0, one with a bad rotation too.
  EXPECT_EQ(store.rotate("bbb", 90)->at("rotation"), 90);
  EXPECT_EQ(store.rotate("aaa", -90)->at("rotation"), 270);
  EXPECT_FALSE(store.image_path("aaa"));  // its file does not exist
  // With the page file missing, image_path returns an empty result, while thumb_path has to decode
  // the file to render and throws DecodeError.
  EXPECT_THROW(store.thumb_path("aaa"), image_io::DecodeError);
  // Reordering names the pages that have ids; the others keep their turn.
  auto pages = store.reorder({"bbb", "aaa"});
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0]["id"], "bbb");
  EXPECT_EQ(pages[1]["id"], "aaa");
  EXPECT_EQ(pages[2], 7);
  // The record with the numeric id 5 does not match the string "5".
  EXPECT_FALSE(store.get("5"));
  EXPECT_TRUE(store.delete_page("aaa"));
  // Reloading shows the delete was written out and that the odd records were written back with it,
  // giving 4 of the original 5.
  PageStore reloaded(tmp.path());
  EXPECT_EQ(reloaded.count(), 4u);
}

// ---------------------------------------------------------------- adding

TEST(PageStoreAdd, NormalisesUploads) {
  // Each case names an upload, the size the normalised page must have, and an optional pixel
  // probe. All cases go into one store, so each add also has to work on a store that already holds
  // pages.
  struct Case {
    const char* what;
    std::string bytes;
    int width, height;
    // Where to look, and the colour expected there (empty: don't look).
    int x, y;
    std::vector<double> colour;
  };
  image_io::init();
  vips::VImage red = solid(300, 200, {220, 20, 20});
  vips::VImage half = red.insert(solid(150, 200, {20, 20, 220}), 150, 0);  // right half blue
  vips::VImage tagged = half.copy();
  // The pixels stay 300 × 200 with red on the left and blue on the right. Only the EXIF tag asks
  // for a quarter turn when shown.
  tagged.set("orientation", 6);  // shown turned 90 degrees clockwise
  vips::VImage rgba = solid(100, 80, {10, 200, 10}).bandjoin_const({255});
  // The right half has alpha 0. Normalising has to flatten it onto white rather than keep its
  // green.
  rgba = rgba.insert(solid(50, 80, {10, 200, 10}).bandjoin_const({0}), 50, 0);  // right half transparent
  vips::VImage grey = solid(90, 60, {77});
  vips::VImage grey_alpha = grey.bandjoin_const({0}).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  // Multiplying by 257 maps 8-bit values onto the full 16-bit range, e.g. 128 × 257 = 32896 and
  // 255 × 257 = 65535. The stored page must come back as 255, 128, 0 in 8 bits.
  vips::VImage rgb16 = (solid(70, 50, {255, 128, 0}).cast(VIPS_FORMAT_USHORT) * 257)
                           .cast(VIPS_FORMAT_USHORT)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  vips::VImage cmyk = solid(60, 40, {0, 200, 200, 0});

  // 6000 × 4000 is scaled by 0.7 to 4200 × 2800, which keeps 3:2 with the long side at 4200. The
  // 4200 × 100 strip is already at 4200 and stays as it is. After the turn, the 300 × 200 tagged
  // image is 200 × 300 with red on top (probe at y 20) and blue below (probe at y 280).
  const std::vector<Case> cases = {
      {"6000x4000 photo is fitted", jpeg_of(solid(6000, 4000, {128, 128, 128})), 4200, 2800, 10, 10,
       {128, 128, 128}},
      {"4200x100 strip is left alone", jpeg_of(solid(4200, 100, {128, 128, 128})), 4200, 100, 0, 0, {}},
      {"EXIF quarter turn is applied", jpeg_of(tagged), 200, 300, 100, 20, {220, 20, 20}},
      {"EXIF turn puts the blue half below", jpeg_of(tagged), 200, 300, 100, 280, {20, 20, 220}},
      {"RGBA transparent area becomes white", to_buffer(rgba, ".png"), 100, 80, 90, 40, {255, 255, 255}},
      {"RGBA opaque area keeps its colour", to_buffer(rgba, ".png"), 100, 80, 10, 40, {10, 200, 10}},
      {"palette PNG with transparency", to_buffer(rgba, ".png", vips::VImage::option()->set("palette", true)),
       100, 80, 90, 40, {255, 255, 255}},
      {"grey JPEG becomes RGB", jpeg_of(grey), 90, 60, 5, 5, {77, 77, 77}},
      {"transparent grey PNG becomes white", to_buffer(grey_alpha, ".png"), 90, 60, 5, 5, {255, 255, 255}},
      {"16-bit PNG", to_buffer(rgb16, ".png"), 70, 50, 5, 5, {255, 128, 0}},
      {"CMYK JPEG", jpeg_of(cmyk), 60, 40, 5, 5, {241, 81, 69}},
      {"1x1 image", jpeg_of(solid(1, 1, {0, 0, 0})), 1, 1, 0, 0, {}},
  };
  TempDir tmp;
  PageStore store(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = store.add(c.bytes);
    EXPECT_EQ(rec["width"], c.width);
    EXPECT_EQ(rec["height"], c.height);
    EXPECT_EQ(rec["rotation"], 0);
    fs::path page = tmp.path() / rec["file"].get<std::string>();
    vips::VImage img = open_image(page);
    EXPECT_EQ(img.width(), c.width);
    EXPECT_EQ(img.height(), c.height);
    // Whatever bands and depth the upload had (grey, alpha, palette, 16-bit, CMYK), the page is
    // stored as 3-band 8-bit sRGB.
    EXPECT_EQ(img.bands(), 3);
    EXPECT_EQ(img.interpretation(), VIPS_INTERPRETATION_sRGB);
    if (!c.colour.empty()) expect_colour(img.getpoint(c.x, c.y), c.colour);
  }
}

TEST(PageStoreAdd, RecordFieldsAndFiles) {
  TempDir tmp;
  PageStore store(tmp.path());
  std::string long_name;
  // Alternates a 1-byte "a" with the 3-byte UTF-8 "ệ", giving 200 code points and 400 bytes.
  for (int i = 0; i < 200; ++i) long_name += i % 2 ? "ệ" : "a";
  std::string png = to_buffer(solid(40, 30, {1, 2, 3}), ".png");
  // The source is empty and the layout is "double". The record below shows them stored as "phone"
  // and "full", so add falls back to defaults here, whereas set_layout rejects a bad layout
  // outright.
  auto rec = store.add(png, "", long_name, false, true, "double");

  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "width", "height", "rotation", "layout", "source",
                                            "name", "processed", "auto_crop", "process_mode", "bytes",
                                            "raw_file", "added"}));
  const std::string id = id_of(rec);
  // Ids are 12 lowercase hex digits, and the file names below are built from them.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(rec["file"], "page_" + id + ".jpg");
  EXPECT_EQ(rec["layout"], "full");
  EXPECT_EQ(rec["source"], "phone");
  // The name is cut at 120 code points, not bytes. 60 "a" at 1 byte plus 60 "ệ" at 3 bytes is 240
  // bytes, and the cut never splits a multi-byte character.
  EXPECT_EQ(rec["name"], long_name.substr(0, 60 * (1 + 3)));  // 120 code points: 60 "a" + 60 "ệ"
  EXPECT_EQ(rec["processed"], false);
  EXPECT_EQ(rec["auto_crop"], false);
  EXPECT_EQ(rec["process_mode"], "none");  // clean_only means nothing without process
  EXPECT_EQ(rec["raw_file"], "raw_" + id + ".jpg");
  // added is wall-clock seconds as a double. The 60-second window only guards against a wrong unit
  // or epoch.
  EXPECT_NEAR(rec["added"].get<double>(), std::chrono::duration<double>(
                                              std::chrono::system_clock::now().time_since_epoch()).count(), 60);
  // The raw copy is the upload byte for byte, PNG or not.
  EXPECT_EQ(slurp(tmp.path() / ("raw_" + id + ".jpg")), png);
  // The page image: baseline JPEG (SOF0, no progressive SOF2), its size recorded.
  std::string page = slurp(tmp.path() / rec["file"].get<std::string>());
  // bytes holds the size of the normalised page file, not of the upload.
  EXPECT_EQ(rec["bytes"], page.size());
  EXPECT_EQ(page.substr(0, 2), "\xff\xd8");
  EXPECT_NE(page.find("\xff\xc0"), std::string::npos);
  EXPECT_EQ(page.find("\xff\xc2"), std::string::npos);
  // The list on disk holds the same record; the copy handed out is ours.
  EXPECT_EQ(read_list(tmp.path())["pages"][0], rec);
  rec["layout"] = "half";
  EXPECT_EQ(store.get(id)->at("layout"), "full");

  // Arguments in order: upload bytes, source, name, two flags, then layout. This page is appended,
  // so it sits at index 1.
  auto other = store.add(small_jpeg(), "desktop", "scan.jpg", false, false, "quarter");
  EXPECT_EQ(other["source"], "desktop");
  EXPECT_EQ(other["name"], "scan.jpg");
  EXPECT_EQ(other["layout"], "quarter");
  EXPECT_EQ(store.pages()[1]["id"], other["id"]);
}

TEST(PageStoreAdd, InvalidUtf8NameIsStoredAsItReloads) {
  TempDir tmp;
  PageStore store(tmp.path());
  // 0xFF is not valid UTF-8. Add replaces it with U+FFFD (bytes EF BF BD), so the returned record
  // and the reloaded one agree.
  auto rec = store.add(small_jpeg(), "phone", "a\xff" "b.jpg");
  EXPECT_EQ(rec["name"], "a\xef\xbf\xbd" "b.jpg");
  EXPECT_EQ(PageStore(tmp.path()).pages()[0], rec);
}

TEST(PageStoreAdd, UndecodableBytesRaiseAndWriteNothing) {
  std::string jpeg = small_jpeg(300, 200);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"zero bytes", ""},
      {"text", "Xin chào, đây không phải là ảnh."},
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2)},
      {"JPEG header only", jpeg.substr(0, 20)},
      {"PNG bomb", png_bomb()},
  };
  TempDir tmp;
  PageStore store(tmp.path());
  // After each failed add the folder must hold no files at all, not even the raw copy. The raw
  // copy is therefore written only after decoding succeeds.
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    EXPECT_THROW(store.add(bytes), image_io::DecodeError);
    EXPECT_EQ(store.count(), 0u);
    EXPECT_TRUE(files_in(tmp.path()).empty());
  }
}

TEST(PageStoreAdd, FailedRawCopyStillAddsThePage) {
  TempDir tmp;
  PageStore store(tmp.path());
  // The upload is 4 MB of text chunk around a tiny picture; a file size
  // limit of 1 MB lets the page image through and stops the raw copy.
  std::string upload = png_with_padding(to_buffer(solid(32, 32, {9, 9, 9}), ".png"), 4 << 20);
  ASSERT_NO_THROW(image_io::decode(upload));
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which would kill the test process. With the signal
  // ignored, the write fails with an error the store can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The soft limit of 1 << 20 bytes, or 1 MiB, lets the small page JPEG through but stops the 4
  // MiB raw copy.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  PageStore::Record rec;
  // The add must succeed although the raw write failed. The old limit and handler are restored
  // before the remaining checks write anything.
  EXPECT_NO_THROW(rec = store.add(upload));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // An empty raw_file records that no raw copy exists. The check at 522 shows this is also what
  // was persisted.
  EXPECT_EQ(rec["raw_file"], "");
  EXPECT_EQ(store.count(), 1u);
  EXPECT_TRUE(store.image_path(id_of(rec)));
  EXPECT_FALSE(fs::exists(tmp.path() / ("raw_" + id_of(rec) + ".jpg"))) << "no partial raw copy left";
  EXPECT_EQ(PageStore(tmp.path()).pages()[0]["raw_file"], "");
}

TEST(PageStoreAdd, FailedPageSaveAddsNothing) {
  TempDir tmp;
  fs::path root = tmp.path() / "session";
  PageStore store(root);
  store.add(small_jpeg());
  const std::string before = store.revision();
  // With the whole folder removed, saving the page image fails. The add throws, the in-memory
  // count stays at 1, and the folder is not recreated.
  fs::remove_all(root);  // the folder vanished under us
  EXPECT_THROW(store.add(small_jpeg()), std::system_error);
  EXPECT_EQ(store.count(), 1u);
  EXPECT_FALSE(fs::exists(root));
}

// ---------------------------------------------------------------- operations

TEST(PageStoreOps, Rotate) {
  // Deltas are long long so that huge turns can be passed. The rotation is reduced modulo 360 into
  // 0, 90, 180 or 270, e.g. 180 - 450 = -270, which becomes 90.
  struct Case {
    std::vector<long long> deltas;
    int rotation;
  };
  const std::vector<Case> cases = {
      {{-90}, 270}, {{90, 90, 90, 90}, 0}, {{450}, 90}, {{360}, 0}, {{180, -450}, 90}, {{-720, 270}, 270},
      {{9'000'000'000'000'000'090LL}, 90},
  };
  TempDir tmp;
  PageStore store(tmp.path());
  const std::string id = id_of(store.add(small_jpeg()));
  for (const auto& c : cases) {
    // Adding 360 minus the current angle brings the page back to 0. For example, from 270 it adds
    // 90, and from 0 it adds a full 360.
    store.rotate(id, 360 - store.get(id)->at("rotation").get<int>());  // back to 0
    std::optional<PageStore::Record> rec;
    for (long long d : c.deltas) rec = store.rotate(id, d);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["rotation"], c.rotation) << c.deltas.front();
    EXPECT_EQ(read_list(tmp.path())["pages"][0]["rotation"], c.rotation);
  }
  // An id the store does not hold gives an empty optional rather than an exception.
  EXPECT_FALSE(store.rotate("000000000000", 90));
}

// Every call below has to throw PageStoreError with the exact message and leave the list file and
// the revision untouched.
TEST(PageStoreOps, InvalidArgumentsRaiseAndChangeNothing) {
  TempDir tmp;
  PageStore store(tmp.path());
  const std::string a = id_of(store.add(small_jpeg()));
  const std::string b = id_of(store.add(small_jpeg()));
  const std::string list_before = slurp(tmp.path() / "pages.json");
  const std::string revision_before = store.revision();
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  const char* order = "Danh sách thứ tự không khớp với các trang hiện có";
  const std::vector<Case> cases = {
      {"rotate 45", [&] { store.rotate(a, 45); }, "Góc xoay phải là bội số của 90"},
      {"rotate 45 unknown id", [&] { store.rotate("nope", 45); }, "Góc xoay phải là bội số của 90"},
      {"layout Full", [&] { store.set_layout(a, "Full"); }, "Khổ trang không hợp lệ"},
      {"layout Full unknown id", [&] { store.set_layout("nope", "Full"); }, "Khổ trang không hợp lệ"},
      {"layout empty", [&] { store.set_layout(a, ""); }, "Khổ trang không hợp lệ"},
      {"reorder missing id", [&] { store.reorder({a}); }, order},
      {"reorder unknown id", [&] { store.reorder({a, "nope"}); }, order},
      {"reorder repeated id", [&] { store.reorder({a, a}); }, order},
      {"reorder extra id", [&] { store.reorder({a, b, "nope"}); }, order},
      {"reorder repeated and complete", [&] { store.reorder({a, b, b}); }, order},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const PageStoreError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(slurp(tmp.path() / "pages.json"), list_before);
  EXPECT_EQ(store.revision(), revision_before);
  EXPECT_EQ(store.get(a)->at("rotation"), 0);
}

TEST(PageStoreOps, ReorderSetLayoutDeleteClear) {
  TempDir tmp;
  PageStore store(tmp.path());
  // An empty list on an empty store succeeds and writes the file.
  EXPECT_TRUE(store.reorder({}).empty());
  EXPECT_TRUE(fs::exists(tmp.path() / "pages.json"));
  const double created = read_list(tmp.path())["created"];

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(id_of(store.add(small_jpeg())));
  auto reordered = store.reorder({ids[2], ids[0], ids[1]});
  ASSERT_EQ(reordered.size(), 3u);
  EXPECT_EQ(id_of(reordered[0]), ids[2]);
  EXPECT_EQ(id_of(store.pages()[2]), ids[1]);
  EXPECT_EQ(read_list(tmp.path())["pages"][0]["id"], ids[2]);

  EXPECT_EQ(store.set_layout(ids[0], "half")->at("layout"), "half");
  EXPECT_EQ(read_list(tmp.path())["pages"][1]["layout"], "half");
  const std::string list_before = slurp(tmp.path() / "pages.json");
  // Unknown ids return empty from set_layout and delete_page, and the byte comparison shows they
  // write nothing.
  EXPECT_FALSE(store.set_layout("nope", "quarter"));
  EXPECT_FALSE(store.delete_page("nope"));
  EXPECT_EQ(slurp(tmp.path() / "pages.json"), list_before);

  // Deleting removes the page image, raw copy and every rendition.
  ASSERT_TRUE(store.thumb_path(ids[0]));
  ASSERT_TRUE(store.preview_path(ids[0]));
  store.rotate(ids[0], 90);
  ASSERT_TRUE(store.thumb_path(ids[0]));
  EXPECT_TRUE(store.delete_page(ids[0]));
  EXPECT_EQ(store.count(), 2u);
  for (const auto& name : files_in(tmp.path()))
    EXPECT_EQ(name.find(ids[0]), std::string::npos) << name;

  // clear keeps `created`; files of pages not in the list stay.
  spit(tmp.path() / "page_stranger.jpg", "x");
  store.clear();
  EXPECT_EQ(store.count(), 0u);
  Json list = read_list(tmp.path());
  EXPECT_EQ(list["created"], created);
  EXPECT_EQ(list["version"], 1);
  EXPECT_TRUE(list["pages"].empty());
  EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{"page_stranger.jpg", "pages.json"}));
}

TEST(PageStoreOps, RevisionFollowsTheListFile) {
  TempDir tmp;
  PageStore store(tmp.path());
  EXPECT_EQ(store.revision(), "0:0");
  const std::string id = id_of(store.add(small_jpeg()));
  const std::string r1 = store.revision();
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() / "pages.json").c_str(), &st), 0);
  // The revision is "1:" followed by the list file's mtime in nanoseconds, taken from stat. It
  // changes whenever the file is rewritten.
  EXPECT_EQ(r1, "1:" + std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec));
  EXPECT_EQ(store.revision(), r1) << "reads change nothing";
  // The pause makes the rewrite's mtime differ from the first one even on file systems with coarse
  // timestamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store.rotate(id, 90);
  EXPECT_NE(store.revision(), r1);
  EXPECT_EQ(store.revision().substr(0, 2), "1:");
}

TEST(PageStoreOps, SessionLabel) {
  TempDir tmp;
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string home = (tmp.path() / "Users" / "an").string();
  ::setenv("HOME", home.c_str(), 1);
  struct Case {
    std::string folder;
    std::string label;
  };
  // A leading home path is shown as ~ only when followed by a path boundary. A sibling such as
  // home + "2", or the home path nested inside another path, stays as it was.
  const std::vector<Case> cases = {
      {home + "/Library/Application Support/QuorlinPC/session", "~/Library/Application Support/QuorlinPC/session"},
      {"~/Documents/scan", "~/Documents/scan"},
      {home, "~"},
      {home + "2/x", home + "2/x"},  // a sibling folder, not under home
      // The home path inside another path is not the home folder.
      {(tmp.path() / "mirror").string() + home + "/s", (tmp.path() / "mirror").string() + home + "/s"},
  };
  for (const auto& c : cases) {
    PageStore store(c.folder);
    EXPECT_EQ(store.session_label(), c.label) << c.folder;
  }
  // A leading ~ in the folder given to the constructor is expanded against HOME for root().
  EXPECT_EQ(PageStore("~/Documents/scan").root(), fs::path(home + "/Documents/scan"));
  ::setenv("HOME", old_home.c_str(), 1);
}

// ---------------------------------------------------------------- renditions

TEST(PageStoreRenditions, SizesNamesAndRotation) {
  // Thumbnails fit within 320 pixels and previews within 1700 on the long side, and neither is
  // ever enlarged. A rotation of 90 or 270 swaps width and height. For example, 4000 × 3000 at 90
  // gives 240 × 320, since 3000 × 320 / 4000 = 240, and 4200 × 2800 gives 320 × 213 because 213.3
  // is truncated.
  struct Case {
    int w, h, rotation;
    int thumb_w, thumb_h, preview_w, preview_h;
  };
  const std::vector<Case> cases = {
      {4000, 3000, 90, 240, 320, 1275, 1700},
      {4000, 3000, 0, 320, 240, 1700, 1275},
      {4000, 3000, 180, 320, 240, 1700, 1275},
      {200, 100, 0, 200, 100, 200, 100},
      {200, 100, 270, 100, 200, 100, 200},
      {4200, 2800, 0, 320, 213, 1700, 1133},
      {3000, 4000, 90, 320, 240, 1700, 1275},
      {4001, 3, 0, 320, 1, 1700, 1},
      {1701, 1701, 0, 320, 320, 1700, 1700},
  };
  TempDir tmp;
  PageStore store(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.rotation));
    // Top-left quarter red, the rest grey: shows where the corner went.
    const bool marked = c.w >= 8 && c.h >= 8;
    vips::VImage img = solid(c.w, c.h, {128, 128, 128});
    if (marked) img = img.insert(solid(c.w / 4, c.h / 4, {230, 0, 0}), 0, 0);
    const std::string id = id_of(store.add(jpeg_of(img)));
    if (c.rotation) store.rotate(id, c.rotation);
    auto thumb = store.thumb_path(id);
    auto preview = store.preview_path(id);
    ASSERT_TRUE(thumb && preview);
    // Rendition names include the rotation, so each angle has its own cached files.
    const std::string name = id + "_" + std::to_string(c.rotation) + ".jpg";
    EXPECT_EQ(*thumb, tmp.path() / "thumbs" / name);
    EXPECT_EQ(*preview, tmp.path() / "cache" / name);
    vips::VImage t = open_image(*thumb), p = open_image(*preview);
    EXPECT_EQ(t.width(), c.thumb_w);
    EXPECT_EQ(t.height(), c.thumb_h);
    EXPECT_EQ(p.width(), c.preview_w);
    EXPECT_EQ(p.height(), c.preview_h);
    EXPECT_EQ(t.bands(), 3);
    // Clockwise: the red top-left corner goes top-right at 90, bottom-right
    // at 180, bottom-left at 270.
    int x = (c.rotation == 90 || c.rotation == 180) ? c.thumb_w - 2 : 1;
    int y = (c.rotation == 180 || c.rotation == 270) ? c.thumb_h - 2 : 1;
    if (marked) expect_colour(t.getpoint(x, y), {230, 0, 0}, 30);
  }
}

TEST(PageStoreRenditions, CachedUntilRotatedAndMissingImageFails) {
  TempDir tmp;
  PageStore store(tmp.path());
  const std::string id = id_of(store.add(small_jpeg(800, 600)));
  fs::path thumb = *store.thumb_path(id);
  fs::path preview = *store.preview_path(id);
  // A second request serves the file as it is (no re-render).
  spit(thumb, "cached");
  EXPECT_EQ(slurp(*store.thumb_path(id)), "cached");
  store.rotate(id, 90);
  // Rotating deletes the renditions of the old angle.
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_FALSE(fs::exists(preview));
  EXPECT_EQ(store.thumb_path(id)->filename(), id + "_90.jpg");
  // At 90 degrees, 800 × 600 becomes 600 × 800, so the thumbnail is 240 × 320.
  EXPECT_EQ(open_image(*store.thumb_path(id)).width(), 240);

  EXPECT_FALSE(store.thumb_path("unknown"));
  EXPECT_FALSE(store.preview_path("unknown"));
  EXPECT_FALSE(store.image_path("unknown"));
  fs::remove(tmp.path() / ("page_" + id + ".jpg"));
  EXPECT_FALSE(store.image_path(id));
  // With the page image gone, rendering a preview throws, and no partly written file may stay in
  // cache/.
  EXPECT_THROW(store.preview_path(id), image_io::DecodeError);
  EXPECT_EQ(files_in(tmp.path() / "cache"), std::vector<std::string>{}) << "no temporary left behind";
}

// ---------------------------------------------------------------- concurrency

TEST(PageStoreConcurrency, ManyThreadsThenReload) {
  TempDir tmp;
  std::set<std::string> added, deleted;
  // book guards the added and deleted sets, which all eight workers update.
  std::mutex book;
  {
    PageStore store(tmp.path());
    const std::string photo = small_jpeg(96, 64);
    std::atomic<int> reorders_ok{0};
    // Each thread gets a fixed seed, so its choices repeat from run to run, though the
    // interleaving of threads does not.
    auto worker = [&](unsigned seed) {
      std::mt19937 rng(seed);
      std::vector<std::string> mine;
      for (int i = 0; i < 40; ++i) {
        // The snapshot can be stale as soon as it is taken, so the ids picked from it may already
        // be deleted.
        auto pages = store.pages();
        auto pick = [&]() -> std::string {
          return pages.empty() ? "" : id_of(pages[rng() % pages.size()]);
        };
        // Seven outcomes with adds on two of them, so about 2 in 7 steps add a page. That keeps
        // the list growing while deletes and reorders run.
        switch (rng() % 7) {
          case 0:
          case 1: {
            std::string id = id_of(store.add(photo, "phone", std::to_string(i)));
            std::lock_guard lock(book);
            added.insert(id);
            mine.push_back(id);
            break;
          }
          case 2:
            // A thread deletes only pages it added itself. The id leaves mine even if delete_page
            // returned false, so it is not tried again.
            if (!mine.empty()) {
              std::string id = mine[rng() % mine.size()];
              if (store.delete_page(id)) {
                std::lock_guard lock(book);
                deleted.insert(id);
              }
              mine.erase(std::find(mine.begin(), mine.end(), id));
            }
            break;
          case 3:
            // The delta is one of -90, 0, 90 or 180.
            if (auto id = pick(); !id.empty()) store.rotate(id, 90 * static_cast<int>(rng() % 4) - 90);
            break;
          case 4: {
            std::vector<std::string> ids;
            for (const auto& p : pages) ids.push_back(id_of(p));
            std::shuffle(ids.begin(), ids.end(), rng);
            try {
              store.reorder(ids);
              ++reorders_ok;
            } catch (const PageStoreError&) {
              // the list changed since our snapshot: refused, nothing lost
            }
            break;
          }
          case 5:
            if (auto id = pick(); !id.empty()) store.set_layout(id, rng() % 2 ? "half" : "full");
            break;
          case 6:
            if (auto id = pick(); !id.empty()) {
              try {
                store.thumb_path(id);
              } catch (const image_io::DecodeError&) {
                // deleted between the record copy and the render
              }
            }
            break;
        }
      }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) threads.emplace_back(worker, 1234 + t);
    for (auto& t : threads) t.join();
    EXPECT_GT(reorders_ok.load(), 0);
  }
  ASSERT_FALSE(added.empty());
  ASSERT_FALSE(deleted.empty());

  PageStore reloaded(tmp.path());
  std::multiset<std::string> listed;
  for (const auto& p : reloaded.pages()) listed.insert(id_of(p));
  std::multiset<std::string> expected;
  for (const auto& id : added)
    if (!deleted.count(id)) expected.insert(id);
  // The multiset comparison also catches an id that was listed twice, not only ids that are
  // missing or extra.
  EXPECT_EQ(listed, expected);
  for (const auto& id : expected) {
    EXPECT_TRUE(fs::exists(tmp.path() / ("page_" + id + ".jpg"))) << id;
    EXPECT_TRUE(fs::exists(tmp.path() / ("raw_" + id + ".jpg"))) << id;
  }
  // No file may carry ".tmp", and no file may still name a deleted page's id.
  for (const auto& name : files_in(tmp.path())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    for (const auto& id : deleted) EXPECT_EQ(name.find(id), std::string::npos) << name;
  }
}

// A child process rewrites the list in a tight loop and is killed at a random moment. The parent
// must always find pages.json parseable with all three pages.
TEST(PageStoreConcurrency, KilledWriterNeverTearsTheList) {
  TempDir tmp;
  std::vector<std::string> ids;
  {
    PageStore store(tmp.path());
    for (int i = 0; i < 3; ++i) ids.push_back(id_of(store.add(small_jpeg())));
  }
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child loops until the kill and never returns into the test framework.
    if (pid == 0) {
      // No image work here: only list changes, as fast as they come.
      PageStore store(tmp.path());
      for (unsigned n = 0;; ++n) {
        store.rotate(ids[n % 3], 90);
        store.set_layout(ids[n % 3], n % 2 ? "half" : "quarter");
        store.reorder({ids[(n + 1) % 3], ids[(n + 2) % 3], ids[n % 3]});
      }
    }
    // Each round kills after a different delay, 40 ms plus 23 ms per round, so the kills land at
    // different points in the write cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 23 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The two extra arguments make parse return a discarded value instead of throwing, so a torn
    // file is reported as a failed assertion.
    Json list = Json::parse(slurp(tmp.path() / "pages.json"), nullptr, false);
    ASSERT_FALSE(list.is_discarded()) << "torn pages.json";
    EXPECT_EQ(list["pages"].size(), 3u);
    EXPECT_EQ(PageStore(tmp.path()).count(), 3u);
  }
}

// ---------------------------------------------------------------- processing

namespace {

// A synthetic 1600 × 1200 desk photo built from a fixed seed, so every run sees the same picture.
std::string desk_photo(velqor::photo_gen::Variant variant = velqor::photo_gen::Variant::sheet, uint64_t seed = 3) {
  velqor::photo_gen::Options o;
  o.variant = variant;
  o.width = 1600;
  o.height = 1200;
  o.seed = seed;
  return velqor::photo_gen::generate(o).jpeg;
}

}  // namespace

TEST(PageStoreProcess, AddWithProcessing) {
  TempDir tmp;
  PageStore store(tmp.path());
  const std::string photo = desk_photo();

  // The upload is processed on add: processed and auto_crop turn true, and process_mode names one
  // of the three detection results. Width and height describe the processed page, which is
  // portrait though the photo is landscape.
  auto rec = store.add(photo, "phone", "IMG_1.jpg", /*process=*/true);
  EXPECT_EQ(rec["processed"], true);
  EXPECT_EQ(rec["auto_crop"], true);
  EXPECT_TRUE(rec["process_mode"] == "quad" || rec["process_mode"] == "rect" || rec["process_mode"] == "content")
      << rec["process_mode"];
  vips::VImage page = open_image(tmp.path() / rec["file"].get<std::string>());
  EXPECT_EQ(rec["width"], page.width());
  EXPECT_EQ(rec["height"], page.height());
  EXPECT_LT(page.width(), page.height()) << "the sheet is portrait, the photo landscape";
  // Adding does not record whiten or sharpen strengths. Those keys appear only after process_page.
  EXPECT_FALSE(rec.contains("whiten"));
  EXPECT_EQ(slurp(tmp.path() / rec["raw_file"].get<std::string>()), photo);

  // The flag after process gives mode "clean". processed and auto_crop stay false, so the page is
  // cleaned but not cropped.
  auto clean = store.add(photo, "phone", "", /*process=*/true, /*clean_only=*/true);
  EXPECT_EQ(clean["process_mode"], "clean");
  EXPECT_EQ(clean["processed"], false);
  EXPECT_EQ(clean["auto_crop"], false);

  // No sheet and no content in sight: whitened, but nothing was found.
  auto blank = store.add(jpeg_of(solid(300, 400, {140, 140, 140})), "phone", "", true);
  EXPECT_EQ(blank["process_mode"], "none");
  EXPECT_EQ(blank["processed"], false);
  EXPECT_EQ(blank["auto_crop"], false);

  // Bytes that are no image add nothing, processed or not.
  const auto files_before = files_in(tmp.path());
  // Invalid bytes must throw before anything is written, whether or not processing is asked for.
  EXPECT_THROW(store.add("GIF89a but not really", "phone", "", true), image_io::DecodeError);
  EXPECT_THROW(store.add(png_bomb(), "phone", "", true, true), image_io::DecodeError);
  EXPECT_EQ(files_in(tmp.path()), files_before);
  EXPECT_EQ(store.count(), 3u);
}

TEST(PageStoreProcess, ReprocessFromRawAndFallback) {
  TempDir tmp;
  PageStore store(tmp.path());
  // The page is processed, turned and given a layout before reprocessing, so the checks below can
  // show those settings survive.
  const std::string id = id_of(store.add(desk_photo(), "phone", "", /*process=*/true));
  store.rotate(id, 90);
  store.set_layout(id, "half");
  ASSERT_TRUE(store.thumb_path(id));
  const fs::path page = tmp.path() / ("page_" + id + ".jpg");

  // The strengths are stored on the record, and rotation and layout are kept. bytes follows the
  // rewritten page file, and the stale 90-degree thumbnail is deleted and rendered again on
  // request.
  auto first = store.process_page(id, false, 0.7, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->contains("fallback"));
  EXPECT_EQ((*first)["whiten"], 0.7);
  EXPECT_EQ((*first)["sharpen"], 0.0);
  EXPECT_EQ((*first)["rotation"], 90);
  EXPECT_EQ((*first)["layout"], "half");
  EXPECT_EQ((*first)["bytes"], fs::file_size(page));
  EXPECT_FALSE(fs::exists(tmp.path() / "thumbs" / (id + "_90.jpg"))) << "stale thumbnail kept";
  EXPECT_EQ(store.thumb_path(id)->filename(), id + "_90.jpg");
  const std::string image_once = slurp(page);
  // From the raw upload again: the same strengths give the same page.
  store.process_page(id, false, 0.7, 0);
  EXPECT_EQ(slurp(page), image_once);

  // Without the raw upload: clean-only on the current page image.
  fs::remove(tmp.path() / ("raw_" + id + ".jpg"));
  auto fallback = store.process_page(id, false, 0.55, 0.3);
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)["fallback"], true);
  EXPECT_EQ((*fallback)["process_mode"], "clean");
  EXPECT_FALSE(store.get(id)->contains("fallback"));
  EXPECT_FALSE(read_list(tmp.path())["pages"][0].contains("fallback"));
  EXPECT_EQ(read_list(tmp.path())["pages"][0]["process_mode"], "clean");

  // Keys keep their order, the strengths come last.
  std::vector<std::string> keys;
  for (auto it = fallback->begin(); it != fallback->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "width", "height", "rotation", "layout", "source",
                                            "name", "processed", "auto_crop", "process_mode", "bytes",
                                            "raw_file", "added", "whiten", "sharpen", "fallback"}));
}

TEST(PageStoreProcess, StrengthsAreRoundedHalfEven) {
  struct Case {
    double given, stored;
  };
  // Strengths are rounded to two decimals, with exact ties going to the even digit: 0.125 becomes
  // 0.12 and 0.375 becomes 0.38. Other values follow the stored double, e.g. 2.675 is held just
  // below 2.675 and becomes 2.67, while 0.135 is held just above and becomes 0.14.
  const std::vector<Case> cases = {
      {0.125, 0.12}, {0.375, 0.38}, {0.625, 0.62}, {0.7, 0.7},  {0.0, 0.0},   {1.0, 1.0},
      {2.675, 2.67}, {0.135, 0.14}, {0.145, 0.14}, {1.005, 1.0}, {0.555, 0.56}, {-0.125, -0.12},
  };
  TempDir tmp;
  PageStore store(tmp.path());
  const std::string id = id_of(store.add(small_jpeg(120, 160)));
  for (const auto& c : cases) {
    // The same value is passed for both strengths, and each must come back rounded on the record
    // and in the file.
    auto rec = store.process_page(id, true, c.given, c.given);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["whiten"].get<double>(), c.stored) << c.given;
    EXPECT_EQ((*rec)["sharpen"].get<double>(), c.stored) << c.given;
    EXPECT_EQ(read_list(tmp.path())["pages"][0]["whiten"].get<double>(), c.stored) << c.given;
  }
}

TEST(PageStoreProcess, FailuresChangeNothing) {
  TempDir tmp;
  PageStore store(tmp.path());
  const std::string id = id_of(store.add(small_jpeg(120, 160)));
  const std::string list_before = slurp(tmp.path() / "pages.json");
  const auto files_before = files_in(tmp.path());

  // An unknown id returns empty and touches neither the files nor the list.
  EXPECT_FALSE(store.process_page("000000000000"));
  EXPECT_EQ(files_in(tmp.path()), files_before);
  EXPECT_EQ(slurp(tmp.path() / "pages.json"), list_before);

  // A damaged raw upload is not retried with the page image.
  const std::string page_before = slurp(tmp.path() / ("page_" + id + ".jpg"));
  // The raw file exists but is not an image. process_page throws DecodeError instead of falling
  // back to the page image, which it does only when the raw file is absent.
  spit(tmp.path() / ("raw_" + id + ".jpg"), "damaged");
  EXPECT_THROW(store.process_page(id), image_io::DecodeError);
  // Neither is a page whose raw upload and page image are both gone.
  fs::remove(tmp.path() / ("raw_" + id + ".jpg"));
  fs::rename(tmp.path() / ("page_" + id + ".jpg"), tmp.path() / "aside.jpg");
  // With neither the raw upload nor the page image present, reading fails with a system_error.
  EXPECT_THROW(store.process_page(id), std::system_error);
  // The page image is put back, and the comparisons show that neither failed call altered the page
  // or the list.
  fs::rename(tmp.path() / "aside.jpg", tmp.path() / ("page_" + id + ".jpg"));
  EXPECT_EQ(slurp(tmp.path() / ("page_" + id + ".jpg")), page_before);
  EXPECT_EQ(slurp(tmp.path() / "pages.json"), list_before);
}

TEST(PageStoreConcurrency, ReprocessingWhileDeletingRevivesNothing) {
  TempDir tmp;
  PageStore store(tmp.path());
  std::vector<std::string> ids;
  const std::string photo = small_jpeg(400, 560);
  for (int i = 0; i < 12; ++i) ids.push_back(id_of(store.add(photo)));
  std::atomic<bool> stop{false};
  // This thread reprocesses every original page over and over until stopped, and swallows failures
  // for pages whose files have gone.
  std::thread reprocess([&] {
    while (!stop) {
      for (const auto& id : ids) {
        try {
          store.process_page(id, true);
        } catch (const std::exception&) {
          // its files went away under it: the route counts it as skipped
        }
      }
    }
  });
  std::thread uploads([&] {
    for (int i = 0; i < 6; ++i) store.add(photo);
  });
  // Every 15 ms the main thread deletes one even-indexed page, so deletes land while reprocessing
  // and uploads are running.
  for (size_t i = 0; i < ids.size(); i += 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    EXPECT_TRUE(store.delete_page(ids[i]));
  }
  uploads.join();
  stop = true;
  reprocess.join();

  PageStore reloaded(tmp.path());
  // Six original pages survive, plus six uploads, giving 12.
  EXPECT_EQ(reloaded.count(), ids.size() / 2 + 6);
  for (size_t i = 0; i < ids.size(); ++i) {
    // A deleted page must not come back through a reprocess that finished after the delete,
    // neither as a record nor as any file named with its id.
    EXPECT_EQ(reloaded.get(ids[i]).has_value(), i % 2 == 1) << i;
    if (i % 2 == 0) {
      for (const auto& name : files_in(tmp.path())) EXPECT_EQ(name.find(ids[i]), std::string::npos) << name;
    }
  }
}
