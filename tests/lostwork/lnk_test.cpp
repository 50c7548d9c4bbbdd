// The shell link reader against lnkinfo (liblnk-utils) on shortcuts written from the format,
// and the reader's own edge cases.
#include <regex>

#include "lostwork/lnk.h"
#include "lostwork_support.h"

namespace vl::lostwork {
namespace {

using namespace test;

// The target path lnkinfo prints ("Local path" or "Network path"), if any.
std::optional<std::string> lnkinfo_target(const fs::path& link) {
  // The output needs a name of its own because the match holds iterators into it; searching a
  // temporary string would not compile.
  const std::string out = command_output("lnkinfo '" + link.string() + "' 2>/dev/null");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"((?:Local|Network) path\s*:\s*([^\n]*))"))) return m[1].str();
  return std::nullopt;
}

// Both sides are optional, so a link without a target passes only when lnkinfo prints no path
// either, as no_linkinfo.lnk requires.
TEST(ShellLink, TargetsMatchLnkinfo) {
  VL_REQUIRE_FIXTURE(fx);
  ASSERT_TRUE(have_tool("lnkinfo")) << "lnkinfo (liblnk-utils) missing";
  size_t compared = 0;
  for (const auto& e : fs::directory_iterator(fx / "links")) {
    auto ours = parse_shell_link(read_bytes(e.path()));
    ASSERT_TRUE(ours) << e.path();
    EXPECT_EQ(ours->target_path, lnkinfo_target(e.path())) << e.path();
    ++compared;
  }
  // Without this count an empty or half-made links folder would pass the loop unnoticed.
  EXPECT_EQ(compared, 6u);
  auto network = parse_shell_link(read_bytes(fx / "links/network.lnk"));
  EXPECT_TRUE(network->is_network);
  EXPECT_EQ(*network->target_path, "\\\\server\\share\\dir\\f.txt");
  auto root = parse_shell_link(read_bytes(fx / "links/root_suffix.lnk"));
  EXPECT_EQ(*root->target_path, "C:\\Temp\\x.txt");
  EXPECT_FALSE(root->is_network);
  EXPECT_EQ(root->drive_type, 3u);
  EXPECT_EQ(root->volume_label, "DATA");
  auto bare = parse_shell_link(read_bytes(fx / "links/no_linkinfo.lnk"));
  EXPECT_EQ(bare->target_path, std::nullopt);
  EXPECT_EQ(bare->relative_path, "..\\doc.txt");
  EXPECT_EQ(bare->file_size, 3u);
  auto ansi = parse_shell_link(read_bytes(fx / "links/ansi_strings.lnk"));
  EXPECT_EQ(ansi->relative_path, "..\\caf\xC3\xA9.txt");  // Latin-1 in string data
  auto timed = parse_shell_link(read_bytes(fx / "links/local_ansi.lnk"));
  // The link stores 100 ns ticks since 1601, so 13,244,473,600 s less the 11,644,473,600 s up to
  // 1970 gives this Unix time.
  EXPECT_EQ(timed->write_time, 1'600'000'000);
}

// A bare 76-byte header: its size 0x4C, the class id at bytes 4 to 19, the flags at 20. Only the
// low byte of the flags is stored, so a flag above 0xFF would be lost.
std::vector<uint8_t> header(uint32_t flags) {
  std::vector<uint8_t> b(76, 0);
  b[0] = 0x4C;
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  std::copy(std::begin(clsid), std::end(clsid), b.begin() + 4);
  b[20] = static_cast<uint8_t>(flags);
  return b;
}

// Writes little-endian and grows the buffer with zeros when the field ends past it.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, 0);
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(ShellLink, RejectsAndDegrades) {
  EXPECT_FALSE(parse_shell_link(std::vector<uint8_t>(55, 0)));
  auto bad_clsid = header(0);
  bad_clsid[19] = 0;
  EXPECT_FALSE(parse_shell_link(bad_clsid));
  auto id_list_short = header(1);
  // One byte remains after the header, half of the two-byte ID list size.
  id_list_short.resize(77);
  EXPECT_FALSE(parse_shell_link(id_list_short));

  // LinkInfoSize 27 rejects the file, 28 is accepted.
  for (uint32_t size : {27u, 28u}) {
    auto b = header(2);
    put32(b, 76, size);
    put32(b, 80, 0x1C);
    // The buffer outlasts both sizes, so only the declared size can decide the result.
    b.resize(76 + 40, 0);
    EXPECT_EQ(parse_shell_link(b).has_value(), size == 28) << size;
  }
  // A non-ASCII byte in an ANSI base path becomes U+FFFD.
  auto b = header(2);
  // Offsets count from byte 76: a 28-byte LinkInfo header, the path with its NUL at 28 to 34, and
  // a zero at 35 that serves as the empty suffix.
  b.resize(76 + 36, 0);
  put32(b, 76, 28 + 8);
  put32(b, 80, 0x1C);
  put32(b, 84, 1);   // VolumeIDAndLocalBasePath
  put32(b, 92, 28);  // LocalBasePathOffset
  put32(b, 100, 35);  // suffix: the NUL at the end
  const char path[] = "C:\\\xE9.x";
  std::copy(path, path + 7, b.begin() + 76 + 28);
  auto info = parse_shell_link(b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->target_path, "C:\\\xEF\xBF\xBD.x");
  // The header's time bytes are all zero, which reads as no time rather than as 1601.
  EXPECT_EQ(info->write_time, std::nullopt);
}

TEST(ShellLink, JoinsPathsWithOneBackslash) {
  EXPECT_EQ(join_link_path("C:\\", "a.txt"), "C:\\a.txt");
  EXPECT_EQ(join_link_path("C:\\dir", "a.txt"), "C:\\dir\\a.txt");
  // An empty suffix adds no trailing backslash.
  EXPECT_EQ(join_link_path("C:\\dir", ""), "C:\\dir");
}

}  // namespace
}  // namespace vl::lostwork
