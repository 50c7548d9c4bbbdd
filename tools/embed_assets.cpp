// Build-time tool: compresses every file of the web front end with Brotli and writes a C++
// source that holds them as byte arrays, so the program serves its page without a folder beside it.
//   embed_assets OUT.cpp ROOT FILE...   (FILE relative to ROOT)
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string content_type(const std::string& path) {
  struct Entry { const char* ext; const char* type; };
  static const Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".woff2", "font/woff2"},              {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".jpg", "image/jpeg"},
  };
  for (const auto& e : kTypes) {
    const std::string ext = e.ext;
    if (path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed_assets OUT.cpp ROOT FILE...\n");
    return 2;
  }
  std::string out = "// Generated at build time; do not edit.\n#include \"shell/assets.h\"\n\nnamespace vl::shell {\nnamespace {\n";
  std::string table;
  for (int i = 3; i < argc; ++i) {
    const std::string rel = argv[i];
    std::ifstream in(std::string(argv[2]) + "/" + rel, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", rel.c_str());
      return 1;
    }
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &packed_size, packed.data())) {
      std::fprintf(stderr, "embed_assets: compression failed for %s\n", rel.c_str());
      return 1;
    }
    out += "const unsigned char a" + std::to_string(i) + "[] = {";
    for (size_t k = 0; k < packed_size; ++k) {
      if (k % 24 == 0) out += "\n";
      out += std::to_string(packed[k]) + ",";
    }
    out += "};\n";
    table += "    {\"" + rel + "\", \"" + content_type(rel) + "\", a" + std::to_string(i) + ", " +
             std::to_string(packed_size) + ", " + std::to_string(raw.size()) + "},\n";
  }
  out += "}  // namespace\n\nconst std::vector<Asset>& embedded_assets() {\n  static const std::vector<Asset> kAssets = {\n" +
         table + "  };\n  return kAssets;\n}\n\n}  // namespace vl::shell\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  return file ? 0 : 1;
}
