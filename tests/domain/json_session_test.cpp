/*
 * Checks that saved sessions and RAID definitions survive being written and read, and that bad
 * text is refused with an exact message and position. Sessions are read from a whole text or from
 * an Input that delivers pieces, and both routes must give equal results. The refusal tests go
 * through small helpers that turn a result into "ok" or its error message, so a table of texts and
 * messages can drive them.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/json/raid_json.h"
#include "domain/json/session_json.h"
#include "json_test_util.h"

namespace vl::json {
namespace {

using testing::golden;
using testing::PieceInput;

std::string session_refusal(std::string_view text) {
  auto s = read_session(text);
  return s ? std::string("ok") : s.error().message;
}

TEST(JsonSessionTest, GoldenSessionsRoundTripByteForByte) {
  // Made by python3's json module in the declared key order, compact.
  for (const char* name : {"session.json", "session_empty.json"}) {
    const std::string text = golden(name);
    auto s = read_session(text);
    ASSERT_TRUE(s) << name << ": " << s.error().message;
    EXPECT_EQ(write_session(*s), text) << name;
    // Five-byte pieces cut through longer tokens: "version" with its quotes is already 9 bytes.
    // PieceInput keeps a view of text, so text must stay alive and unchanged while input is read.
    PieceInput input(text, 5);
    auto pieces = read_session(input);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(*pieces, *s);
  }
  // A round trip alone would miss a field that is read and written wrongly in matching ways, so a
  // few values are checked directly, among them a null member, a negative time and an escaped tab.
  auto s = read_session(golden("session.json"));
  ASSERT_TRUE(s->virtual_source);
  EXPECT_EQ(s->virtual_source->members[1], std::nullopt);
  EXPECT_EQ(s->saved_at, -5);
  EXPECT_EQ(s->candidates[0].suggested_name, "Holiday\ttab.jpg");
  EXPECT_EQ(s->candidates[1].inline_data, std::nullopt);
}

TEST(JsonSessionTest, OptionalRaidDefinitionAndEmptyLists) {
  Session s;
  s.source_path = "/dev/sdb";
  const std::string text = write_session(s);
  // An unset virtual_source loses its key here rather than being written as null, yet the reader
  // below accepts an explicit null as the same thing.
  EXPECT_EQ(text,
            R"({"version":1,"source_path":"/dev/sdb","source_len":0,"source_head_sha":"","saved_at":0,)"
            R"("summaries":[],"candidates":[]})");
  std::string with_null = text;
  // The position size() - 1 puts the new member just before the closing brace.
  with_null.insert(with_null.size() - 1, R"(,"virtual_source":null)");
  auto back = read_session(with_null);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Keys in any order, an extra key, version 2 (refused later by the caller, not here).
  auto shuffled = read_session(
      R"({"candidates":[],"extra":[{"x":1}],"summaries":[],"saved_at":-5,"source_head_sha":"h",)"
      R"("source_len":7,"source_path":"p","version":2})");
  ASSERT_TRUE(shuffled) << shuffled.error().message;
  EXPECT_EQ(shuffled->version, 2u);
  EXPECT_EQ(shuffled->saved_at, -5);
}

TEST(JsonSessionTest, Refusals) {
  const std::string base =
      R"({"version":1,"source_path":"p","source_len":1,"source_head_sha":"h","saved_at":0,)"
      R"("summaries":[],"candidates":[]})";
  // Replaces the first occurrence of from in a fresh copy of base. That text must occur in base:
  // otherwise find gives npos and replace throws std::out_of_range.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // The base text is 112 characters long, which fixes the columns. Dropping the 16 characters of
  // the candidates member moves the closing brace, where the missing field is noticed, to column
  // 96. 4294967296 is one above the u32 maximum and its ten digits fill columns 12 to 21, so it is
  // refused at 21.
  const Case cases[] = {
      {edit(R"("version":1)", R"("version":1,"version":1)"), "duplicate field `version` at line 1 column 22"},
      {edit(R"(,"candidates":[])", ""), "missing field `candidates` at line 1 column 96"},
      {edit(R"("version":1)", R"("version":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {edit(R"("version":1)", R"("version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {edit(R"("version":1)", R"("version":1.0)"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {edit(R"("saved_at":0)", R"("saved_at":"0")"),
       "invalid type: string \"0\", expected i64 at line 1 column 82"},
      {R"([1,"p",1,"h",0,[]])", "invalid length 6, expected struct Session with 8 elements at line 1 column 18"},
      {"\xEF\xBB\xBF" + base, "expected value at line 1 column 1"},
      {base + "x", "trailing characters at line 1 column 113"},
      {"7", "invalid type: integer `7`, expected struct Session at line 1 column 1"},
      {edit(R"("candidates":[])", R"("candidates":[{}])"), "missing field `candidate_id` at line 1 column 112"},
      {edit(R"("summaries":[])", R"("summaries":[[]])"),
       "invalid length 0, expected struct ScanSummary with 8 elements at line 1 column 96"},
      {edit(R"("candidates":[])", R"("virtual_source":{"members":[]},"candidates":[])"),
       "missing field `level` at line 1 column 127"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_refusal(c.text), c.message) << c.text;
  // The array form may leave off the RAID definition, and only that.
  auto seven = read_session(R"([1,"p",1,"h",0,[],[]])");
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->virtual_source);
  EXPECT_EQ(read_session("{}").error().kind, ErrorKind::InvalidData);
}

TEST(JsonSessionTest, TextThatIsNotUtf8IsWrittenLossily) {
  Session s;
  RecoveryCandidate c = new_candidate("ext:1:2", "native.ext", FileKind::Txt, DiscoveryMethod::FilesystemMetadata);
  c.staged_path = "/staging/caf\xe9.txt";  // Latin-1 bytes in a Linux file name
  c.original_path = "/home/\xff/notes.txt";
  s.candidates.push_back(c);
  const std::string text = write_session(s);
  auto back = read_session(text);
  ASSERT_TRUE(back) << back.error().message;
  // Each stray byte becomes U+FFFD, the bytes EF BF BD. The text can then be read back, but the
  // original byte is lost, so this path no longer equals the one in the candidate.
  EXPECT_EQ(back->candidates[0].staged_path, "/staging/caf\xef\xbf\xbd.txt");
  EXPECT_EQ(back->candidates[0].original_path, "/home/\xef\xbf\xbd/notes.txt");
}

// Assigns the whole parsed config to out on success and leaves it alone on a refusal, so a caller
// can reuse one config for several texts.
std::string raid_refusal(std::string_view text, RaidConfig* out = nullptr) {
  auto c = parse_raid_config(text);
  if (!c) return c.error().message;
  if (out != nullptr) *out = *c;
  return "ok";
}

TEST(JsonRaidTest, DefaultsAndWrittenForm) {
  RaidConfig c;
  ASSERT_EQ(raid_refusal(R"({"members":["/dev/sdb",null,"/img/c.img"],"level":"raid5"})", &c), "ok");
  EXPECT_EQ(c.geometry.stripeSize, 65536u);
  EXPECT_EQ(c.geometry.layout, RaidLayout::LeftSymmetric);
  EXPECT_EQ(c.geometry.copies, 2u);
  EXPECT_TRUE(c.geometry.offsets.empty());
  EXPECT_FALSE(c.geometry.memberSize);
  EXPECT_FALSE(c.label);
  Writer w;
  write_raid_config(w, c);
  EXPECT_EQ(w.take(),
            R"({"members":["/dev/sdb",null,"/img/c.img"],"level":"raid5","stripeSize":65536,)"
            R"("layout":"left-symmetric","copies":2,"offsets":[]})");
  // Object forms of the variants, null memberSize and label, an ignored key.
  ASSERT_EQ(raid_refusal(R"({"level":{"raid6":{}},"layout":{"right-asymmetric":null},"members":[],)"
                         R"("memberSize":null,"label":null,"other":{"deep":[[1]],"deep":{"a":1,"a":2}},)"
                         R"("offsets":[0,512]})",
                         &c),
            "ok");
  // A variant may be given as an object with a single key, whose value is either {} or null.
  EXPECT_EQ(c.geometry.level, RaidLevel::Raid6);
  EXPECT_EQ(c.geometry.layout, RaidLayout::RightAsymmetric);
  EXPECT_EQ(c.geometry.offsets, (std::vector<uint64_t>{0, 512}));
  // The config c still holds the offsets and layout of the previous text. The output below shows
  // them back at their defaults, so nothing carries over from one parse to the next.
  ASSERT_EQ(raid_refusal(R"({"members":[],"level":{"raid6":null},"memberSize":5,"label":"x"})", &c), "ok");
  Writer w2;
  write_raid_config(w2, c);
  EXPECT_EQ(w2.take(),
            R"({"members":[],"level":"raid6","stripeSize":65536,"layout":"left-symmetric","copies":2,)"
            R"("offsets":[],"memberSize":5,"label":"x"})");
}

TEST(JsonRaidTest, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Errors inside members are placed where they occur, as with the 1 at column 13. Those in the
  // other fields are placed at the outer closing brace: "RAID5" ends at column 29 but is refused
  // at 30. A missing members is therefore reported ahead of a bad level. In the depth case the 127
  // brackets start at column 35, so the last one, nested inside the outer object, is at column
  // 161.
  const Case cases[] = {
      {"{}", "missing field `members` at line 1 column 2"},
      {R"({"members":[]})", "missing field `level` at line 1 column 14"},
      {R"({"level":"RAID5"})", "missing field `members` at line 1 column 17"},
      {R"({"members":[],"level":"RAID5"})",
       "unknown variant `RAID5`, expected one of `raid0`, `raid1`, `raid5`, `raid6`, `raid10`, `jbod` at line 1 column 30"},
      {R"({"members":[],"level":"raid5","layout":"left"})",
       "unknown variant `left`, expected one of `left-symmetric`, `left-asymmetric`, `right-symmetric`, "
       "`right-asymmetric` at line 1 column 46"},
      {R"({"members":[],"level":{}})", "invalid value: map, expected map with a single key at line 1 column 25"},
      {R"({"members":[],"level":{"raid5":null,"raid6":null}})",
       "invalid value: map, expected map with a single key at line 1 column 50"},
      {R"({"members":[],"level":{"raid5":null,"raid5":null}})",
       "invalid value: map, expected map with a single key at line 1 column 50"},
      {R"({"members":[],"level":{"raid5":1}})", "invalid type: integer `1`, expected unit at line 1 column 34"},
      {R"({"members":[],"level":5})", "invalid type: integer `5`, expected string or map at line 1 column 24"},
      {R"({"members":[],"level":"raid0","stripeSize":null})",
       "invalid type: unit value, expected u64 at line 1 column 48"},
      {R"({"members":[],"level":"raid0","stripeSize":"64"})",
       "invalid type: string \"64\", expected u64 at line 1 column 48"},
      {R"({"members":[],"level":"raid0","copies":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"members":[],"level":"raid0","offsets":[0,-512]})",
       "invalid value: integer `-512`, expected u64 at line 1 column 49"},
      {R"({"members":[],"level":"raid0","offsets":5})",
       "invalid type: integer `5`, expected a sequence at line 1 column 42"},
      {R"({"members":[],"level":"raid0","level":"raid1"})", "duplicate field `level` at line 1 column 46"},
      {R"({"members":[],"members":[]})", "duplicate field `members` at line 1 column 23"},
      {R"({"members":[1]})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"members":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"(["a"])", "invalid type: sequence, expected struct RaidConfig at line 1 column 1"},
      // Values set aside count against the depth limit, unlike skipped ones.
      {R"({"members":[],"level":"raid0","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 161"},
  };
  for (const auto& c : cases) EXPECT_EQ(raid_refusal(c.text), c.message) << c.text;
  // The names are matched with their case: raid0 is accepted as a level in the texts above, while
  // Raid0 gives no value.
  EXPECT_EQ(*raid_level_from_text("jbod"), RaidLevel::Jbod);
  EXPECT_FALSE(raid_level_from_text("Raid0"));
  EXPECT_EQ(*raid_layout_from_text("right-symmetric"), RaidLayout::RightSymmetric);
}

}  // namespace
}  // namespace vl::json
