#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "domain/json/reader.h"
#include "domain/json/writer.h"
#include "json_test_util.h"

namespace vl::json {
namespace {

using testing::golden;

TEST(JsonWriterTest, GenericDocumentsMatchPythonAndJq) {
  // The inputs list their keys out of order; the references sorted them by their bytes.
  auto doc = parse_value(golden("generic_input.json"));
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(to_compact(*doc), golden("generic_compact.json"));
  EXPECT_EQ(to_pretty(*doc), golden("generic_pretty.json"));

  auto jq_doc = parse_value(golden("generic_jq_input.json"));
  ASSERT_TRUE(jq_doc) << jq_doc.error().message;
  EXPECT_EQ(to_pretty(*jq_doc), golden("generic_jq.json"));
}

TEST(JsonWriterTest, KeysAddedInAnyOrderComeOutInByteOrder) {
  nlohmann::json doc;
  doc["imagePath"] = "x";
  doc["bytesTotal"] = 1;
  doc["bytesCopied"] = 2;
  doc["a"] = 0;
  doc["B"] = 0;
  doc["ab"] = 0;
  EXPECT_EQ(to_compact(doc), R"({"B":0,"a":0,"ab":0,"bytesCopied":2,"bytesTotal":1,"imagePath":"x"})");
}

TEST(JsonWriterTest, EmptyContainersAndPrettyIndent) {
  EXPECT_EQ(to_pretty(nlohmann::json::array()), "[]");
  EXPECT_EQ(to_pretty(nlohmann::json::object()), "{}");
  EXPECT_EQ(to_compact(nlohmann::json::array()), "[]");
  EXPECT_EQ(to_compact(nlohmann::json::object()), "{}");

  Writer w(Style::Pretty);
  w.begin_object();
  w.key("outer");
  w.begin_object();
  w.member("inner", uint64_t{1});
  w.key("list");
  w.begin_array();
  w.end_array();
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.text(), "{\n  \"outer\": {\n    \"inner\": 1,\n    \"list\": []\n  }\n}");
}

TEST(JsonWriterTest, ByteArraysReadAsOneNumberPerByteInBothStyles) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const std::vector<std::vector<uint8_t>> cases = {{}, {0}, {255}, {9, 10, 99, 100}, all};
  for (Style style : {Style::Compact, Style::Pretty}) {
    for (const auto& bytes : cases) {
      Writer fast(style), slow(style);
      for (Writer* w : {&fast, &slow}) {
        w->begin_array();
        w->uint(7);  // a member before, so the separator is checked too
      }
      fast.byte_array(bytes);
      slow.begin_array();
      for (uint8_t b : bytes) slow.uint(b);
      slow.end_array();
      for (Writer* w : {&fast, &slow}) w->end_array();
      EXPECT_EQ(fast.text(), slow.text()) << bytes.size();
    }
  }
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"\\\t\x01\x7f\xc3\xa9/", "\"\\\"\\\\\\t\\u0001\x7f\xc3\xa9/\""},
      {std::string("\0\x1f\x1b", 3), "\"\\u0000\\u001f\\u001b\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      // Not UTF-8 (a Linux path may hold anything): each bad byte becomes U+FFFD.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong '/'
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Plain runs are checked a word at a time, short texts as words that overlap: a byte to
// escape or check is found wherever it falls, in texts of every length up to several words,
// whether the text is appended to a string or written into room reserved ahead.
TEST(JsonWriterTest, EscapesAreFoundAtEveryPosition) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"}, {"\x7f", "\x7f"}, {" ", " "},
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  for (size_t length = 0; length <= letters.size(); ++length) {
    const std::string plain = letters.substr(0, length);
    for (const auto& [in, escaped] : specials) {
      for (size_t at = 0; at <= plain.size(); ++at) {
        std::string text(plain, 0, at);
        text.append(in).append(plain, at);
        std::string expected = "\"";
        expected.append(plain, 0, at).append(escaped).append(plain, at).append("\"");
        std::string out;
        append_string(out, text);
        EXPECT_EQ(out, expected) << length << " " << at;
        Writer raw;
        raw.raw_value(RawText::string_room(text.size()), [&](RawText& t) { t.string(text); });
        EXPECT_EQ(raw.text(), expected) << length << " " << at;
      }
    }
    std::string out;
    append_string(out, plain);
    EXPECT_EQ(out, "\"" + plain + "\"");
  }
}

// Plain keys are written with their comma and colon in one piece, others escaped as strings:
// both kinds, in any order, give the same separators.
TEST(JsonWriterTest, PlainAndEscapedKeysShareTheirSeparators) {
  Writer w;
  w.begin_object();
  w.member("a", uint64_t{1});
  w.member("q\"\xff", int64_t{-2});
  w.key("b");
  w.begin_array();
  w.begin_object();
  w.member("\n", true);
  w.member("c", "d");
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(), "{\"a\":1,\"q\\\"\xef\xbf\xbd\":-2,\"b\":[{\"\\n\":true,\"c\":\"d\"}]}");
}

// Integers are written digit pair by digit pair after counting their digits: every length
// and both ends of each range.
TEST(JsonWriterTest, IntegersAreTheirDecimalText) {
  std::vector<uint64_t> unsigned_values = {0, UINT64_MAX, UINT64_MAX - 1};
  std::vector<int64_t> signed_values = {0, -1, INT64_MIN, INT64_MAX, INT64_MIN + 1};
  for (uint64_t power = 1; power <= UINT64_MAX / 10; power *= 10) {
    for (uint64_t v : {power - 1, power, power + 1, power * 10 - 1}) {
      unsigned_values.push_back(v);
      if (v <= static_cast<uint64_t>(INT64_MAX)) {
        signed_values.push_back(static_cast<int64_t>(v));
        signed_values.push_back(-static_cast<int64_t>(v));
      }
    }
  }
  for (uint64_t v : unsigned_values) {
    Writer w;
    w.uint(v);
    EXPECT_EQ(w.text(), std::to_string(v));
    Writer raw;
    raw.raw_value(RawText::kNumberRoom, [v](RawText& t) { t.uint(v); });
    EXPECT_EQ(raw.text(), std::to_string(v));
  }
  for (int64_t v : signed_values) {
    Writer w;
    w.sint(v);
    EXPECT_EQ(w.text(), std::to_string(v));
    Writer raw;
    raw.raw_value(RawText::kNumberRoom, [v](RawText& t) { t.sint(v); });
    EXPECT_EQ(raw.text(), std::to_string(v));
  }
}

// Documents ended with line feeds make JSON Lines, and swapping the text keeps the writer going.
TEST(JsonWriterTest, LinesAndSwappedText) {
  Writer lines;
  lines.begin_object();
  lines.key("a");
  lines.boolean(true);
  lines.end_object();
  lines.line_feed();
  std::string spare = "old";
  lines.swap_text(spare);
  EXPECT_EQ(spare, "{\"a\":true}\n");
  lines.begin_array();
  lines.null();
  lines.end_array();
  lines.line_feed();
  EXPECT_EQ(lines.text(), "[null]\n");
}

TEST(JsonWriterTest, ShortestFloatForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {12.0, "12.0"},
      {0.0, "0.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {-2.5e20, "-2.5e+20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
  // Every form reads back as the same double.
  for (double v : {0.1, 1.0 / 3.0, 123456.789, 2.2250738585072014e-308, 6.02214076e23}) {
    auto parsed = parse_value(format_double(v));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get<double>(), v);
  }
}

TEST(JsonWriterTest, DeepGenericValueIsWrittenWithoutRecursion) {
  nlohmann::json v = nlohmann::json::array();
  for (int i = 0; i < 100000; ++i) v = nlohmann::json::array({std::move(v)});
  const std::string text = to_compact(v);
  EXPECT_EQ(text.size(), 2u * 100001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(JsonWriterTest, StreamingSinkSeesTheSameTextAndItsFailure) {
  std::string streamed;
  Writer w(Style::Compact,
           [&](std::string_view piece) -> Status {
             streamed.append(piece);
             return {};
           },
           16);
  Writer plain(Style::Compact);
  for (Writer* x : {&w, &plain}) {
    x->begin_array();
    for (int i = 0; i < 100; ++i) x->string("item");
    x->end_array();
  }
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(streamed, plain.text());

  Writer failing(Style::Compact, [](std::string_view) -> Status { return fail(ErrorKind::DestinationInvalid, "disk full"); }, 4);
  failing.begin_array();
  failing.string("0123456789");
  failing.end_array();
  auto st = failing.finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "disk full");
}

}  // namespace
}  // namespace vl::json
