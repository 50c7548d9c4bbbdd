// The XML well-formedness check, the closing of cut parts and the tolerant tokenizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/xml/tokenizer.h"
#include "formats/xml/wellformed.h"
#include "repair/repair_support.h"

namespace vl::formats::xml {
namespace {

using test::bytes_of;

std::optional<std::string> check(std::string_view s) { return check_xml_wellformed(bytes_of(s)); }

std::string nested(size_t n) {
  std::string s = "<a>";
  for (size_t i = 0; i < n; ++i) s += "<b>";
  for (size_t i = 0; i < n; ++i) s += "</b>";
  return s + "</a>";
}

// ` k0="v" k1="v" ...`: more attributes than a tag usually carries.
std::string attributes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " k" + std::to_string(i) + "=\"v\"";
  return s;
}

struct VerdictCase {
  std::string xml;
  std::optional<std::string> error;
};

std::vector<VerdictCase> verdict_cases() {
  return {
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e 'x'>]><a k='v' j=\"w\"><!-- c "
       "--><![CDATA[<]]><b/>&e;</a>\n",
       std::nullopt},
      {"<a/>", std::nullopt},
      {" \r\n<a/>\t", std::nullopt},
      {"", "no root element"},
      {"<!-- only -->", "no root element"},
      {"<a></a><b></b>", "2 root elements"},
      {"<a><b>", "2 unclosed element(s)"},
      {"x<a/>", "text outside root element at 1"},
      {"<a/>x", "text outside root element at 5"},
      {"<a>&nbsp;</a>", "undefined entity at 9"},
      {"<!DOCTYPE a><a>&nbsp;</a>", std::nullopt},
      // A comment or instruction of the internal subset holds quotes and brackets of its own.
      {"<!DOCTYPE a [<!-- an 'id' ] --><?pi \"x] ?><!ELEMENT a ANY>]><a/>", std::nullopt},
      {"<a>&#65;&amp;</a>", std::nullopt},
      {"&amp;<a/>", "entity reference outside root element"},
      {"<![CDATA[x]]><a/>", "CDATA outside root element"},
      {"<a></b>", "ill-formed document: expected `</a>`, but `</b>` was found at 3"},
      {"</a>", "ill-formed document: close tag `</a>` does not match any open tag at 0"},
      {"<a><!-- x -- y --></a>", "ill-formed document: forbidden string `--` was found in a comment at 10"},
      {"<a>&amp</a>",
       "ill-formed document: entity or character reference not closed: `;` not found before end of input at 3"},
      {"<a><b", "syntax error: tag not closed: `>` not found before end of input at 3"},
      {"<a x='1", "syntax error: attribute value not closed: `'` not found before end of input at 0"},
      {"<a><!-- x", "syntax error: comment not closed: `-->` not found before end of input at 3"},
      {"<a><![CDATA[x", "syntax error: CDATA not closed: `]]>` not found before end of input at 3"},
      {"<?xml version='1.0'", "syntax error: XML declaration not closed: `?>` not found before end of input at 0"},
      {"<a><?pi x", "syntax error: processing instruction not closed: `?>` not found before end of input at 3"},
      {"<!DOCTYPE a", "syntax error: DOCTYPE not closed: `>` not found before end of input at 0"},
      {"<!DOCTYPE><a/>",
       "ill-formed document: `<!DOCTYPE>` declaration does not contain a name of a document type at 0"},
      {"<!FOO><a/>", "syntax error: unknown or missed symbol in markup at 0"},
      {"<a x=1/>", "bad attribute: position 5: attribute value must be enclosed in `\"` or `'` at 8"},
      {"<a x='1' x='2'/>", "bad attribute: position 9: duplicated attribute, previous declaration at position 3 at 16"},
      {"<a x/>", "bad attribute: position 4: attribute key must be directly followed by `=` or space at 6"},
      // Quotes that hold `>` and the other quote, values back to back, spaces and line ends
      // where they may stand, and where they may not.
      {"<a b='>' c=\"'\" d='1' e=\"2\"\t/>", std::nullopt},
      {"<a><b\n k = 'x'></b ></a>", std::nullopt},
      {"<a b=\"1\"/ >", "bad attribute: position 10: attribute key must be directly followed by `=` or space at 11"},
      {"<a b='1'c>", "bad attribute: position 9: attribute key must be directly followed by `=` or space at 10"},
      {"<ab></a>", "ill-formed document: expected `</ab>`, but `</a>` was found at 4"},
      {"<a x='1' y='2' x='3'/>",
       "bad attribute: position 15: duplicated attribute, previous declaration at position 3 at 22"},
      {"<a" + attributes(20) + " k17='w'/>",
       "bad attribute: position 153: duplicated attribute, previous declaration at position 129 at 162"},
      // Characters: UTF-8 of every length and references in values pass; control characters,
      // `<` or an unclosed reference in a value, names that are no names (as namespaces read
      // them) and a declaration that is no declaration do not.
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a "
       "b='&amp;&#60;'>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\t</a>",
       std::nullopt},
      {"<a>x\x01y</a>", "character not allowed at 4"},
      {"<a b='x<y'/>", "bad attribute: position 7: `<` not allowed in attribute value at 12"},
      {"<a b='x&y'/>", "bad attribute: position 7: reference in attribute value not closed by `;` at 12"},
      {"<a ?b='1'/>", "bad attribute: position 3: attribute key is not a name at 11"},
      // A reader that knows XML wants white space between two attributes.
      {"<a b='>' c=\"'\" d='1'e=\"2\"/>",
       "bad attribute: position 20: attributes must be separated by white space at 27"},
      {"<a x:y:z='1'/>", "bad attribute: position 3: attribute key is not a name at 14"},
      {"<1a/>", "element name is not a name at 5"},
      {"<a\x01/>", "character not allowed at 2"},
      {"<?xml vErsion=\"1.0\"?><a/>", "XML declaration malformed before 21"},
      {"<?xml version=\"1.0\"encoding=\"UTF-8\"?><a/>", "XML declaration malformed before 37"},
      // Prefixes as a reader that knows namespaces reads them: declared on the element or
      // one around it, for elements and attributes alike, and out of scope once it closes.
      {"<w:p/>", "namespace prefix not declared at 6"},
      {"<a r:id='1'/>", "namespace prefix not declared at 13"},
      {"<a xmlns:w='u'><w:p w:x='1'/></a>", std::nullopt},
      {"<w:a xmlns:w='u' xmlns:r='v' r:id='1'/>", std::nullopt},
      {"<a xml:space='preserve'/>", std::nullopt},
      {"<a><b xmlns:w='u'/><w:c/></a>", "namespace prefix not declared at 25"},
      {"<a xmlns:w='u'><b xmlns:w='v'/><w:c/></a>", std::nullopt},
      {"<a xmlns:r=''/>", "namespace prefix declared empty at 15"},
      {"<a xmlns:xmlns='u'/>", "namespace prefix cannot be declared at 20"},
      {"<w: xmlns:w='u'/>", "element name is not a name at 17"},
      {"<a xmlns:w='u'><w:8x/></a>", "name is not a qualified name at 22"},
      {"<a xmlns:w='u' w:-x='1'/>", "name is not a qualified name at 25"},
      {nested(9'999), std::nullopt},
      {nested(10'000), "nesting too deep"},
  };
}

TEST(XmlCheck, VerdictsAndTexts) {
  for (const auto& c : verdict_cases()) EXPECT_EQ(check(c.xml), c.error) << c.xml.substr(0, 60);
}

// Given in pieces of several small lengths, parsed after each, a text gets the verdict it
// gets whole: markup, references and a byte-order mark cut between pieces are read again
// joined. Given at once it gets the same text too.
TEST(XmlCheck, TextInPiecesGetsTheWholeTextsVerdict) {
  for (const auto& c : verdict_cases()) {
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{64}, c.xml.size() + 1}) {
      XmlWellformedStream stream(piece > c.xml.size() ? kXmlStreamPieceBytes : 1);
      std::string runs;
      stream.on_read([&](std::string_view run) { runs += run; });
      const auto bytes = bytes_of(c.xml);
      for (size_t at = 0; at < bytes.size(); at += piece) {
        stream.feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
      }
      const auto verdict = stream.finish();
      ASSERT_TRUE(verdict) << c.xml.substr(0, 60) << " in pieces of " << piece;
      EXPECT_EQ(verdict->has_value(), c.error.has_value()) << c.xml.substr(0, 60) << " in pieces of " << piece;
      if (!c.error) {
        EXPECT_EQ(runs, c.xml.starts_with("\xEF\xBB\xBF") ? c.xml.substr(3) : c.xml) << " in pieces of " << piece;
      }
      if (piece > c.xml.size()) {
        EXPECT_EQ(*verdict, c.error) << c.xml.substr(0, 60);
      }
    }
  }
  // One piece of markup longer than may be held leaves the text unjudged.
  XmlWellformedStream stream(1, 16);
  for (const uint8_t b : bytes_of("<a><!-- a comment longer than sixteen bytes --></a>")) stream.feed(std::span(&b, 1));
  EXPECT_EQ(stream.finish(), std::nullopt);
}

TEST(XmlCheck, ExactlyTheDepthLimitPasses) {
  // The root plus 9,999 children: 10,000 open at once.
  EXPECT_EQ(check(nested(9'999)), std::nullopt);
  std::string deep = "<a>";
  for (int i = 0; i < 10'001; ++i) deep += "<b>";
  EXPECT_EQ(check(deep), "nesting too deep");
}

// Under a memo scope a long text's verdict is remembered by its content: the same text again
// gets the same verdict, and a text of the same length that differs in one byte its own.
TEST(XmlCheck, RememberedVerdictsFollowTheContent) {
  std::string body;
  while (body.size() < kWellformedMemoMinBytes) body += "<r a=\"1\">text</r>";
  const std::string good = "<doc>" + body + "</doc>";
  std::string bad = good;
  bad[bad.size() - 2] = 'x';  // </dox>
  const WellformedMemoScope scope;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(check_xml_wellformed(test::bytes_of(good)), std::nullopt) << round;
    EXPECT_NE(check_xml_wellformed(test::bytes_of(bad)), std::nullopt) << round;
  }
}

TEST(XmlClose, ClosesCutParts) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
    size_t closed;
  };
  const Case cases[] = {
      {"<a><b>x", "<a><b>x</b></a>", 2},
      {"<a><b attr=", "<a></a>", 1},
      {"<w:p xmlns:w='u'><w:r>", "<w:p xmlns:w='u'><w:r></w:r></w:p>", 2},
      {"\xEF\xBB\xBF<a>hello", "\xEF\xBB\xBF<a>hello</a>", 1},
      {"<a></b>", "<a></a>", 1},
      {"<a>x &am", "<a>x </a>", 1},
      {"<a><!-- cut", "<a></a>", 1},
      // A cut inside a multi-byte character keeps the text up to its last whole character.
      {"<t>h\xC3\xA9llo w\xC3", "<t>h\xC3\xA9llo w</t>", 1},
      {"<a>\xE2\x82", "<a></a>", 1},
      {"<a>x\xF0\x9F\x98\x80", "<a>x\xF0\x9F\x98\x80</a>", 1},
      {"<a/>", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"<a></a><b>", std::nullopt, 0},       // a second root stays
      {"<a>&nbsp;<b>", std::nullopt, 0},     // an undefined entity stays
      {"<a x='1' x='2'>", std::nullopt, 0},  // a bad attribute stays
  };
  for (const auto& c : cases) {
    const auto got = close_truncated_xml(bytes_of(c.in));
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), *c.out);
    EXPECT_EQ(got->closed, c.closed) << c.in;
  }
}

// A part that is wrong somewhere before its first visible fault keeps only the elements that
// were whole before the fault: the element the fault falls into goes with its start tags,
// attributes and text, which may already be the damage.
TEST(XmlClose, DamagedPartsKeepOnlyWholeElementsBeforeTheFault) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
    size_t closed;
  };
  const Case cases[] = {
      // A sheet row whose value turned into bytes of other markup: the row goes, not just the tail.
      {R"(<?xml version="1.0"?><ws><sd><row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="A2"><v>4t></is></c></row></sd></ws>)",
       R"(<?xml version="1.0"?><ws><sd><row r="1"><c r="A1"><v>1</v></c></row></sd></ws>)", 2},
      {"<a><b>x</b><c>y", "<a><b>x</b></a>", 1},                         // an end lost: the open element goes
      {"<a><b/><c x='1' x='2'/></a>", "<a><b/></a>", 1},                 // a bad attribute
      {"<a><b>x</b><c>&nbsp;</c></a>", "<a><b>x</b></a>", 1},            // an undefined entity
      {"<a><b>1</b></a><a><b>2</b></a>", "<a><b>1</b></a>", 0},          // a second root
      {"<a><b>1</b></a>junk", "<a><b>1</b></a>", 0},                     // text after the root
      {"\xEF\xBB\xBF<a><b/><c></d></a>", "\xEF\xBB\xBF<a><b/></a>", 1},  // the byte-order mark stays
      {"<a><b>x</b></a>", std::nullopt, 0},                              // no fault
      {"<a><b>x</c></a>", std::nullopt, 0},                              // nothing whole before it
      {"<?xml version=\"1.0\"?><a x='1' x='2'><b/></a>", std::nullopt, 0},
      // Bytes that break UTF-8, as damage leaves them: a lead byte without its continuation, a
      // stray continuation byte, a surrogate's form.
      {"<a><b>x</b><c>\xC3(</c></a>", "<a><b>x</b></a>", 1},
      {"<a><b>x</b><c>\x80</c></a>", "<a><b>x</b></a>", 1},
      {"<a><b>\xC3\xA9</b><c k='\xED\xA0\x80'/></a>", "<a><b>\xC3\xA9</b></a>", 1},
      {"<a><b>x</b><c>\x01</c></a>", "<a><b>x</b></a>", 1},
      // A prefix that damage made of a declared one.
      {"<a xmlns:w='u'><w:b>x</w:b><w:c v:x='1'/></a>", "<a xmlns:w='u'><w:b>x</w:b></a>", 1},
  };
  for (const auto& c : cases) {
    const auto got = close_before_fault(bytes_of(c.in));
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), *c.out);
    EXPECT_EQ(got->closed, c.closed) << c.in;
  }
}

std::vector<std::string> tokens(std::string_view s, bool* complete = nullptr) {
  XmlTokenizer t(s);
  std::vector<std::string> out;
  for (;;) {
    const XmlToken tok = next_xml_token(t);
    if (std::holds_alternative<XmlEnd>(tok)) break;
    if (auto* st = std::get_if<XmlStartTag>(&tok)) {
      out.push_back("S:" + std::string(st->name) + "|" + std::string(st->rest) + (st->self_closing ? "|/" : ""));
    } else if (auto* et = std::get_if<XmlEndTag>(&tok)) {
      out.push_back("E:" + std::string(et->name));
    } else if (auto* tx = std::get_if<XmlText>(&tok)) {
      out.push_back("T:" + std::string(tx->text));
    } else if (auto* o = std::get_if<XmlOther>(&tok)) {
      out.push_back(o->content ? "C:" + std::string(*o->content) : "O");
    }
  }
  if (complete) *complete = t.complete();
  EXPECT_TRUE(std::holds_alternative<XmlEnd>(next_xml_token(t)));
  return out;
}

TEST(XmlTokenizer, Tokens) {
  using V = std::vector<std::string>;
  bool complete = true;
  EXPECT_EQ(tokens("<a x='1>2'>t</a>"), (V{"S:a| x='1>2'", "T:t", "E:a"}));
  EXPECT_EQ(tokens("<a><b", &complete), (V{"S:a|"}));
  EXPECT_FALSE(complete);
  EXPECT_EQ(tokens("<a>text", &complete), (V{"S:a|", "T:text"}));
  EXPECT_TRUE(complete);
  EXPECT_EQ(tokens("<a <b>", &complete), V{});
  EXPECT_FALSE(complete);
  EXPECT_EQ(tokens("</ a >"), (V{"E:a"}));
  EXPECT_EQ(tokens("</a b>"), V{});
  EXPECT_EQ(tokens("<br/>"), (V{"S:br||/"}));
  EXPECT_EQ(tokens("<p/ >"), (V{"S:p|/ "}));
  EXPECT_EQ(tokens("<!-- x --><?pi?><![CDATA[a<b]]><!DOCTYPE d>"), (V{"O", "O", "C:a<b", "O"}));
  EXPECT_EQ(tokens("<a/><!-- x", &complete), (V{"S:a||/"}));
  EXPECT_FALSE(complete);
  EXPECT_EQ(tokens("\xEF\xBB\xBF<a/>"), (V{"S:a||/"}));
  EXPECT_EQ(tokens("<>"), V{});
  EXPECT_EQ(tokens("< a>"), V{});
}

TEST(XmlTokenizer, Attributes) {
  const auto attrs = parse_xml_attributes(" a='1' b = '2' c d='4'");
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[1].name, "b");
  EXPECT_EQ(attrs[1].value, "2");
  EXPECT_EQ(parse_xml_attributes("a='1'b='2'").size(), 2u);
  std::string many;
  for (int i = 0; i < 300; ++i) many += " a" + std::to_string(i) + "='x'";
  EXPECT_EQ(parse_xml_attributes(many).size(), kMaxXmlAttributes);
  EXPECT_EQ(find_xml_attribute(" r:id='rId&amp;1' id='x'", "r:id"), "rId&1");
  EXPECT_EQ(find_xml_attribute(" id='x'", "r:id"), std::nullopt);
}

TEST(XmlTokenizer, ReferencesAndEscaping) {
  EXPECT_EQ(unescape_xml_text("&lt;&#x41;&#65;&unknown;&"), "<AA&unknown;&");
  EXPECT_EQ(unescape_xml_text("&#xD800;"), "&#xD800;");
  EXPECT_EQ(unescape_xml_text("&#0;"), std::string(1, '\0'));
  EXPECT_EQ(unescape_xml_text("&#+65;&#-65;&#;&#x110000;"), "A&#-65;&#;&#x110000;");
  EXPECT_EQ(unescape_xml_text("&abcdefghijklm;&amp;"), "&abcdefghijklm;&");
  EXPECT_EQ(unescape_xml_text("\xFF&amp;"), "\xEF\xBF\xBD&");
  EXPECT_EQ(escape_xml_text("a<b & \"c\"\x01'>\t\n\r\xEF\xBF\xBE"), "a&lt;b &amp; &quot;c&quot;&apos;&gt;\t\n\r");
}

TEST(XmlCheck, DuplicateFoundAfterManyDistinctAttributes) {
  // 50,000 distinct names on one tag, then a repeat of the first; a second tag after the
  // big one still starts with no names seen.
  std::string tag = "<a";
  for (int i = 0; i < 50'000; ++i) tag += " n" + std::to_string(i) + "='v'";
  const size_t repeat_at = tag.size() + 1;
  EXPECT_EQ(check(tag + "><b n0='v'/></a>"), std::nullopt);
  const auto error = check(tag + " n0='w'/>");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->find("bad attribute: position " + std::to_string(repeat_at) +
                        ": duplicated attribute, previous declaration at position 3"),
            0u)
      << *error;
}

TEST(XmlTokenizer, BareAmpersandsStayText) {
  // Each `&` looks for its `;` only as far as the longest entity name: a run of bare `&`
  // stays as it is, and a name just within the bound is still read.
  std::string text(100'000, '&');
  text += "amp;";
  EXPECT_EQ(unescape_xml_text(text), text);
  EXPECT_EQ(unescape_xml_text(std::string(100'000, '&') + " then some text &amp;"),
            std::string(100'000, '&') + " then some text &");
  EXPECT_EQ(unescape_xml_text("&abcdefghijkl;&#0000000065;"), "&abcdefghijkl;A");
}

TEST(XmlTokenizer, ElementRelIds) {
  XmlTokenizer t(std::string_view("<sheets><sheet name='A' r:id='rId1'/><sheet name='B'/></sheets>"));
  auto a = next_element_rel_id(t, "sheet");
  EXPECT_FALSE(a.finished);
  EXPECT_EQ(a.id, "rId1");
  auto b = next_element_rel_id(t, "sheet");
  EXPECT_FALSE(b.finished);
  EXPECT_EQ(b.id, std::nullopt);
  EXPECT_TRUE(next_element_rel_id(t, "sheet").finished);
  XmlTokenizer u(std::string_view("<x:sheet id='5'/>"));
  auto c = next_element_rel_id(u, "sheet");
  EXPECT_FALSE(c.finished);
  EXPECT_EQ(c.id, std::nullopt);
}

}  // namespace
}  // namespace vl::formats::xml
