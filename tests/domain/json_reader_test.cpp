/*
 * Checks the JSON reader's exact refusals, with line and column, and the values it accepts. The
 * refusal helper reads a generic value from a whole text or in pieces, and one table of malformed
 * texts serves both paths. A one-field record, Probe, shows how records treat unknown, missing,
 * repeated and mistyped members. Messages are compared as full text in nearly all cases, so a
 * change of wording or of position counting fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/json/reader.h"
#include "domain/json/record.h"
#include "json_test_util.h"

namespace vl::json {
namespace {

using testing::PieceInput;

// Reads one generic value from a text, whole or handed over in pieces.
std::string refusal(std::string_view text, size_t piece = 0) {
  nlohmann::json v;
  // Piece size 0 stands for the whole text given to the Reader at once; other sizes go through
  // PieceInput.
  if (piece == 0) {
    Reader r(text);
    // finish() is needed to refuse text after the value: [1] x reads as a valid array and fails
    // only there.
    if (r.read_value(v) && r.finish()) return "ok";
    return r.error();
  }
  PieceInput input(text, piece);
  Reader r(input);
  if (r.read_value(v) && r.finish()) return "ok";
  return r.error();
}

struct Case {
  std::string text;
  std::string message;
};

const Case kSyntaxCases[] = {
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"[tru]", "expected ident at line 1 column 5"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"", "EOF while parsing a value at line 1 column 0"},
    {"  \n", "EOF while parsing a value at line 1 column 3"},
    {"[1,", "EOF while parsing a list at line 1 column 3"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\u12\"", "invalid escape at line 1 column 6"},
    {"\"\\u12", "unexpected end of hex escape at line 1 column 5"},
    {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 8"},
    {"\"\\uD800\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
    {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
    {"\"\\uD800\\u0041\"", "invalid unicode code point at line 1 column 13"},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xc3(\"", "invalid unicode code point at line 1 column 3"},
    {"01", "invalid number at line 1 column 2"},
    {"-01", "invalid number at line 1 column 3"},
    {"-x", "invalid number at line 1 column 2"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e400", "number out of range at line 1 column 5"},
    {"[1] x", "trailing characters at line 1 column 5"},
    {"[x]", "expected value at line 1 column 2"},
    {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
    {"[1,\n 2,\n ]", "trailing comma at line 3 column 2"},
};

TEST(JsonReaderTest, SyntaxRefusalsWithPosition) {
  for (const auto& c : kSyntaxCases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(JsonReaderTest, PiecesGiveTheSameResultsAndPositions) {
  // The streaming path must agree with the whole-text path on every refusal, including
  // positions that lie in a piece already dropped.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    // Pieces of 1 byte cut every token, escape and multi-byte character apart; sizes 2, 3 and 7
    // move the cuts to other places.
    for (const auto& c : kSyntaxCases) EXPECT_EQ(refusal(c.text, piece), c.message) << piece << ": " << c.text;
    // The refused texts are all short, so an accepted document is read in pieces as well.
    const std::string doc = testing::golden("generic_input.json");
    EXPECT_EQ(refusal(doc, piece), "ok");
  }
}

TEST(JsonReaderTest, AcceptedValues) {
  // The escapes cover a two-byte character, short forms and a surrogate pair, where d83d and de00
  // join into the four bytes f0 9f 98 80. Whitespace before and after the value is accepted.
  auto v = parse_value(
      " {\"s\":\"\\u00e9\\ud83d\\ude00\\/\\b\",\"n\":[0,-0,-9223372036854775808,18446744073709551615,"
      "18446744073709551616,1e-400,2.5E+3],\"e\":{}}\r\n\t");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)["s"], "\xc3\xa9\xf0\x9f\x98\x80/\b");
  const auto& n = (*v)["n"];
  EXPECT_TRUE(n[0].is_number_unsigned());
  EXPECT_TRUE(n[2].is_number_integer());
  EXPECT_EQ(n[2].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(n[3].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(n[4].is_number_float());  // too large for 64 bits: a floating-point value
  EXPECT_EQ(n[5].get<double>(), 0.0);   // too small for a double: zero
  EXPECT_EQ(n[6].get<double>(), 2500.0);
}

// Writes all the openings, then all the closings. An opening may hold more than one level: with
// {"a":[ and ]} a depth of 2 gives {"a":[{"a":[]}]}, which is four levels.
std::string nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReaderTest, DepthLimit) {
  // 127 levels are read; the 128th opening bracket is refused at its own column.
  EXPECT_EQ(refusal(nested(127)), "ok");
  EXPECT_EQ(refusal(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  objects += "1";
  for (int i = 0; i < 128; ++i) objects += "}";
  // Each {"k": takes 5 bytes, so the 128th brace stands at 127 * 5 + 1 = 636.
  EXPECT_EQ(refusal(objects), "recursion limit exceeded at line 1 column 636");
}

// A record with one known field, to show how unknown members are skipped.
struct Probe {
  uint64_t n = 0;
};
// The function reads the value straight into the record. Required turns an absent member into an
// error, as {"N":1} shows further down.
const std::array<Field<Probe>, 1> kProbeFields = {{
    {"n", Presence::Required, [](Reader& r, Probe& p) { return r.read_u64(p.n); }},
}};
// The first text appears when the value has the wrong type, the second when an array holds too few
// values.
constexpr RecordShape kProbeShape{"struct Probe", "struct Probe with 1 elements"};

std::string read_probe(std::string_view text, Probe* out = nullptr) {
  Reader r(text);
  Probe p;
  // The caller's record is written only once the record and the end of the text are both accepted,
  // so a refusal leaves it unchanged.
  if (!read_record(r, p, kProbeShape, kProbeFields) || !r.finish()) return r.error();
  if (out != nullptr) *out = p;
  return "ok";
}

TEST(JsonReaderTest, UnknownValuesAreSkippedWithoutRecursion) {
  // Far deeper than any call stack would take; skipped with a heap stack of one bit a level.
  const size_t kDeep = 1'000'000;
  Probe p;
  EXPECT_EQ(read_probe("{\"x\":" + nested(kDeep) + ",\"n\":5}", &p), "ok");
  EXPECT_EQ(p.n, 5u);
  // Half the repetitions at two levels each is again 1,000,000 deep, but objects and arrays now
  // alternate, so skipping has to remember the kind of each level to match its closing.
  EXPECT_EQ(read_probe("{\"n\":1,\"x\":" + nested(kDeep / 2, "{\"a\":[", "]}") + "}"), "ok");
  EXPECT_EQ(read_probe("{\"x\":" + nested(500) + ",\"n\":5}"), "ok");
  // The same nesting under a value that is read is refused.
  EXPECT_EQ(refusal("{\"n\":" + nested(500) + "}").substr(0, 24), "recursion limit exceeded");
  // Skipped values must still be well-formed, and a hostile unclosed nesting is refused.
  EXPECT_EQ(read_probe("{\"x\":" + std::string(kDeep, '[') + ",\"n\":1}"),
            "expected value at line 1 column 1000006");
  // The prefix {"x": takes 5 bytes, so the last bracket is at column 1000005. In the case before,
  // the comma after the brackets stands at 1000006.
  EXPECT_EQ(read_probe("{\"x\":" + std::string(kDeep, '[')), "EOF while parsing a list at line 1 column 1000005");
  EXPECT_EQ(read_probe("{\"x\":{\"a\":[1,]},\"n\":1}"), "trailing comma at line 1 column 14");
  EXPECT_EQ(read_probe("{\"x\":{\"a\" 1},\"n\":1}"), "expected `:` at line 1 column 11");
  EXPECT_EQ(read_probe("{\"x\":[01],\"n\":1}"), "invalid number at line 1 column 8");
}

TEST(JsonReaderTest, NumberClassesForIntegerFields) {
  struct IntCase {
    std::string value;
    std::string message;
  };
  // Values start at column 6. A number of the wrong class or range is reported at its last byte,
  // so -1 gives 7 and the 20 digits of 2^64 give 25; an array or object is refused at its opening
  // bracket. The class follows the spelling: 1.0 and 1e3 are floating point although whole, and
  // 2^64 becomes floating point because it does not fit 64 bits.
  const IntCase cases[] = {
      {"18446744073709551615", "ok"},
      {"-0", "ok"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 8"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 25"},
      {"\"123\"", "invalid type: string \"123\", expected u64 at line 1 column 10"},
      {"null", "invalid type: null, expected u64 at line 1 column 9"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 9"},
      {"[1]", "invalid type: sequence, expected u64 at line 1 column 6"},
      {"{}", "invalid type: map, expected u64 at line 1 column 6"},
      {"012", "invalid number at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_probe("{\"n\":" + c.value + "}"), c.message) << c.value;

  // 4294967296 still fits 64 bits, so it is an integer out of range and not a wrong type.
  auto u32 = [](std::string_view text) {
    Reader r(text);
    uint32_t v = 0;
    return r.read_u32(v) ? std::string("ok") : r.error();
  };
  EXPECT_EQ(u32("4294967295"), "ok");
  EXPECT_EQ(u32("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  // 2^63 fits an unsigned 64-bit value and counts as an integer out of range. -2^63 - 1 fits
  // neither 64-bit type, so it turns into floating point and is refused as a wrong type.
  auto i64 = [](std::string_view text) {
    Reader r(text);
    int64_t v = 0;
    return r.read_i64(v) ? std::string("ok") : r.error();
  };
  EXPECT_EQ(i64("-9223372036854775808"), "ok");
  EXPECT_EQ(i64("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(i64("-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20");
}

TEST(JsonReaderTest, RecordFormsAndDuplicates) {
  // The repeated key is refused before its second value is read. Names are case-sensitive, so N in
  // the next case is skipped as unknown and n is found missing at the closing brace.
  EXPECT_EQ(read_probe("{\"n\":1,\"n\":2}"), "duplicate field `n` at line 1 column 10");
  EXPECT_EQ(read_probe("{\"N\":1}"), "missing field `n` at line 1 column 7");
  // A record may also be an array of its values in field order. Too few values give a length
  // error, and one too many is refused as trailing characters.
  EXPECT_EQ(read_probe("[7]"), "ok");
  EXPECT_EQ(read_probe("[]"), "invalid length 0, expected struct Probe with 1 elements at line 1 column 2");
  EXPECT_EQ(read_probe("[7,8]"), "trailing characters at line 1 column 4");
  EXPECT_EQ(read_probe("\"x\""), "invalid type: string \"x\", expected struct Probe at line 1 column 3");
  EXPECT_EQ(read_probe("{\"n\":1} {}"), "trailing characters at line 1 column 9");
}

}  // namespace
}  // namespace vl::json
