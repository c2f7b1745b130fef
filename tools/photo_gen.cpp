// Writes synthetic document photos with their true page corners:
//   photo_gen --variant sheet --out /tmp/p.jpg   (also writes /tmp/p.json)
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "tools/photo_gen_lib.h"

// Parses the options, renders one photo, and writes the JPEG bytes and the corners JSON beside it.
int main(int argc, char** argv) {
  using namespace velqor::photo_gen;
  CLI::App app{"Synthetic phone photos of a Vietnamese document page"};
  Options o;
  std::string variant = "sheet", out = "photo.jpg";
  app.add_option("--variant", variant, "sheet, corner_cut or no_edge")->check(CLI::IsMember({"sheet", "corner_cut", "no_edge"}));
  app.add_option("--width", o.width, "upright photo width")->check(CLI::Range(200, 12000));
  app.add_option("--height", o.height, "upright photo height")->check(CLI::Range(200, 12000));
  app.add_option("--seed", o.seed, "random seed");
  app.add_option("--orientation", o.orientation, "EXIF orientation tag: 1, 3, 6 or 8")->check(CLI::IsMember({1, 3, 6, 8}));
  app.add_option("--quality", o.quality, "JPEG quality")->check(CLI::Range(10, 100));
  app.add_option("--out", out, "JPEG path; the corners go beside it as .json");
  CLI11_PARSE(app, argc, argv);
  // This cannot throw here, because the IsMember check has already limited the name to the three
  // known variants.
  o.variant = variant_from_name(variant);

  Photo p = generate(o);
  std::ofstream(out, std::ios::binary).write(p.jpeg.data(), static_cast<std::streamsize>(p.jpeg.size()));
  // The JSON path swaps everything after the last '.' for ".json": "/tmp/p.jpg" becomes
  // "/tmp/p.json". With no '.', rfind gives npos and ".json" is appended to the whole path.
  std::string json_path = out.substr(0, out.rfind('.')) + ".json";
  // dump(1) indents with one space.
  std::ofstream(json_path) << corners_json(p, o).dump(1) << "\n";
  // Prints both written paths for the calling script.
  std::cout << out << " " << json_path << "\n";
  return 0;
}
