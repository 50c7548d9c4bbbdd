// The OPC readers and writers, the OOXML package check and the package repair on small
// packages built in memory.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "formats/ooxml/check.h"
#include "formats/ooxml/opc.h"
#include "formats/xml/wellformed.h"
#include "formats/zip/member_facts.h"
#include "ooxml_support.h"
#include "repair/ooxml/package_repair.h"

namespace vl::repair::ooxml {

namespace xml = formats::xml;
namespace zip = formats::zip;
using formats::ooxml::PartRelationship;
using formats::ooxml::check_ooxml_structure;
using formats::ooxml::collect_element_rel_ids;
using formats::ooxml::collect_relationship_refs;
using formats::ooxml::is_xml_part_name;
using formats::ooxml::kContentTypesNs;
using formats::ooxml::kCorePropertiesRelType;
using formats::ooxml::kMaxRelationships;
using formats::ooxml::kXmlDeclaration;
using formats::ooxml::read_content_types;
using formats::ooxml::read_relationships;
using formats::ooxml::rels_part_name;
using formats::ooxml::resolve_part_target;
using formats::ooxml::source_part_of_rels;
using formats::ooxml::write_content_types;

namespace {

using test::bytes_of;
using test::office;
using test::Part;
using test::rels;

// Compares whole strings, so an action has to match with its part name and count, not just its
// prefix.
bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(Opc, PartNames) {
  // Each row is a source part, a target and the name wanted. A relative target starts from the
  // folder of the source, and a leading slash starts from the package root. Steps up past the root
  // are dropped, so "../../b.xml" from "a.xml" gives "b.xml". A fragment is cut off first, which
  // leaves only the folder "word" for "#frag".
  const std::pair<std::pair<const char*, const char*>, const char*> resolve[] = {
      {{"word/document.xml", "media/image1.png"}, "word/media/image1.png"},
      {{"word/document.xml", "../customXml/item1.xml"}, "customXml/item1.xml"},
      {{"xl/workbook.xml", "/xl/worksheets/sheet1.xml"}, "xl/worksheets/sheet1.xml"},
      {{"", "word/document.xml"}, "word/document.xml"},
      {{"a.xml", "../../b.xml"}, "b.xml"},
      {{"word/document.xml", "x.xml#frag"}, "word/x.xml"},
      {{"word/document.xml", "#frag"}, "word"},
  };
  for (const auto& [in, want] : resolve) EXPECT_EQ(resolve_part_target(in.first, in.second), want) << in.second;
  // The empty string stands for the package itself as the source. A name that is no relationships
  // part gives nullopt instead, so the two cases cannot be mixed up.
  EXPECT_EQ(source_part_of_rels("_rels/.rels"), "");
  EXPECT_EQ(source_part_of_rels("word/_rels/document.xml.rels"), "word/document.xml");
  // A relationships part must lie directly in its _rels folder, and the case of its ".rels" ending
  // matters.
  EXPECT_EQ(source_part_of_rels("word/_rels/sub/x.xml.rels"), std::nullopt);
  EXPECT_EQ(source_part_of_rels("word/document.xml"), std::nullopt);
  EXPECT_EQ(source_part_of_rels("word/_rels/document.xml.RELS"), std::nullopt);
  EXPECT_EQ(rels_part_name(""), "_rels/.rels");
  EXPECT_EQ(rels_part_name("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
  EXPECT_EQ(rels_part_name("a.xml"), "_rels/a.xml.rels");
  // Unlike the ".rels" ending above, the xml extension is matched in either case.
  EXPECT_TRUE(is_xml_part_name("Word/Document.XML"));
  EXPECT_FALSE(is_xml_part_name("media/a.png"));
}

TEST(Opc, ReadsRelationshipsAndContentTypes) {
  // Two of the four survive: the second has no Id and the third has no Target. A missing Type is
  // no reason to drop one, it reads as empty. TargetMode is matched without regard to case but as
  // a whole word, so 'external' counts and 'Externals' does not.
  const std::string text =
      "<Relationships><Relationship Id='a' Target='x' TargetMode='external'/><Relationship Target='y'/>"
      "<Relationship Id='b'/><Relationship Id='c' Type='t' Target='z' TargetMode='Externals'/></Relationships>";
  const auto r = read_relationships(bytes_of(text));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (PartRelationship{"a", "", "x", true}));
  EXPECT_EQ(r[1], (PartRelationship{"c", "t", "z", false}));
  std::string many = "<Relationships>";
  // The list is cut at the limit and the read does not fail. The loop count has to stay above
  // kMaxRelationships for the cut to show.
  for (int i = 0; i < 100'001; ++i) many += "<Relationship Id='r" + std::to_string(i) + "' Target='t'/>";
  EXPECT_EQ(read_relationships(bytes_of(many + "</Relationships>")).size(), kMaxRelationships);

  // The end tag of Types is missing, yet what stands before it is still read. Extensions come back
  // in lower case, all leading slashes of a part name are taken off, and an Override without a
  // PartName adds nothing.
  const auto ct = read_content_types(bytes_of(
      "<Types><Default Extension='PNG' ContentType='image/png'/><Override PartName='//word/document.xml'/><Override/>"));
  EXPECT_EQ(ct.defaults, (std::set<std::string>{"png"}));
  EXPECT_EQ(ct.overrides, std::vector<std::string>{"word/document.xml"});

  // The names start with an xml part, but the defaults are written as png, rels, xml, so their
  // order does not follow the input. Neither the relationships part nor the content types part
  // gets an Override.
  const std::vector<std::string> names = {"word/document.xml", "word/media/image1.PNG", "word/_rels/document.xml.rels",
                                          "[Content_Types].xml"};
  EXPECT_EQ(write_content_types(names),
            std::string(kXmlDeclaration) + "\n<Types xmlns=\"" + std::string(kContentTypesNs) +
                "\"><Default Extension=\"png\" ContentType=\"image/png\"/><Default Extension=\"rels\" "
                "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
                "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  // The r: prefix decides, not the namespace bound to it, which is just 'x' here. So w:id and a
  // plain id are passed over although their values could be relationship ids.
  EXPECT_EQ(collect_relationship_refs(bytes_of("<w:p w:id='12' r:embed='rId5' xmlns:r='x' id='rId9'/>")),
            (std::set<std::string>{"rId5"}));
  // A part that could not be read refers to nothing.
  EXPECT_TRUE(collect_relationship_refs(std::nullopt).empty());
}

// Findings come back in a fixed order, and most tests below compare the whole list, so a change of
// order fails them too.
std::vector<std::string> check(const std::vector<Part>& parts, FileKind kind = FileKind::Docx) {
  return check_ooxml_structure(test::package(parts), kind, CancelFlag());
}

TEST(OoxmlCheck, SoundPackageAndOtherKinds) {
  EXPECT_EQ(check(test::docx_parts()), std::vector<std::string>{});
  // A plain ZIP has no required parts, so a package that lacks them all still gives no finding.
  EXPECT_TRUE(check({{"a", "b"}}, FileKind::Zip).empty());
  EXPECT_TRUE(check_ooxml_structure(bytes_of("%PDF-1.4"), FileKind::Pdf, CancelFlag()).empty());
  // Bytes that are no archive give no separate error: they count as a package without parts, and
  // each required part is reported. The kind picks the main part, here xl/workbook.xml.
  EXPECT_EQ(check_ooxml_structure(bytes_of("garbage"), FileKind::Xlsx, CancelFlag()),
            (std::vector<std::string>{"ooxml.required_part_missing:[Content_Types].xml",
                                      "ooxml.required_part_missing:_rels/.rels",
                                      "ooxml.required_part_missing:xl/workbook.xml"}));
}

TEST(OoxmlCheck, Findings) {
  // With no relationships part both references dangle, but one finding stands for the whole part.
  // It names the lowest Id, rId2, although rId4 comes first in the text.
  EXPECT_EQ(
      check({{"word/document.xml",
              "<w:document xmlns:w='w' xmlns:r='r'><w:body><a r:embed='rId4' r:id='rId2'/></w:body></w:document>"}}),
      (std::vector<std::string>{"ooxml.required_part_missing:[Content_Types].xml",
                                "ooxml.required_part_missing:_rels/.rels",
                                "ooxml.dangling_reference:word/document.xml:rId2"}));

  auto parts = test::docx_parts("<w:body><w:hyperlink r:id='rId3'/></w:body>");
  // The xml Default does cover word/document.xml, but the main part needs an Override of its own,
  // hence the main_missing finding. The one Override there is names a part the package lacks,
  // which is a second finding.
  parts[0].second = "<Types><Default Extension='xml' ContentType='x'/><Override PartName='/word/footer9.xml'/></Types>";
  // A target from the package root is as good as a relative one, so this line adds no finding.
  parts[1].second = rels({{"rId1", office("officeDocument"), "/word/document.xml"}});
  // rId7 points to a part that is not there. rId8 is external, so its target is not looked up in
  // the package. rId3, which the body uses, is left undefined.
  parts[3].second = rels({{"rId1", office("styles"), "styles.xml"},
                          {"rId7", office("image"), "media/image9.png"},
                          {"rId8", office("hyperlink"), "http://example.invalid/x", "External"}});
  // References are looked up in the relationships of their own part only. The header has none, so
  // its rId1 dangles although the document's relationships define an rId1.
  parts.push_back({"word/header1.xml", "<w:hdr xmlns:w='w' xmlns:r='r'><a r:embed='rId2'/><b r:id='rId1'/></w:hdr>"});
  EXPECT_EQ(check(parts), (std::vector<std::string>{"ooxml.content_type_main_missing",
                                                    "ooxml.content_type_part_absent:word/footer9.xml",
                                                    "ooxml.relationship_target_missing:word/_rels/document.xml.rels:rId7",
                                                    "ooxml.dangling_reference:word/document.xml:rId3",
                                                    "ooxml.dangling_reference:word/header1.xml:rId1"}));

  auto strict = test::docx_parts("<w:p/>");
  // This form of the relationship type does not count as the office document relationship, so it
  // is reported as missing although its target exists. The second finding comes from the bare w:p,
  // which has no w:body around it.
  strict[1].second = rels({{"rId1", "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument",
                            "word/document.xml"}});
  EXPECT_EQ(check(strict), (std::vector<std::string>{"ooxml.office_document_relationship_missing",
                                                     "ooxml.document_has_no_body"}));

  auto bad = test::docx_parts();
  bad.push_back({"word/bad.xml", "<a><b></a>"});
  auto entries = test::package_entries(bad);
  // One flipped bit in the stored CRC makes the part damaged while its compressed data stays as it
  // was. The damage is then the only finding for this part.
  entries[2].crc32 ^= 1;  // word/document.xml
  const auto issues = check_ooxml_structure(*zip::write_zip_archive(entries, {}), FileKind::Docx, CancelFlag());
  EXPECT_EQ(issues, (std::vector<std::string>{"ooxml.part_damaged:word/document.xml", "ooxml.xml_malformed:word/bad.xml"}));

  // Only the last finding is compared, because the missing content types and root relationships
  // are reported ahead of it.
  EXPECT_EQ(check({{"xl/workbook.xml", "<workbook><sheets></sheets></workbook>"}}, FileKind::Xlsx).back(),
            "ooxml.workbook_has_no_sheets");
  CancelFlag cancelled;
  // The flag is set before the call. The result is then the single word "cancelled", without the
  // findings for the required parts this package lacks.
  cancelled.cancel();
  std::vector<Part> many;
  for (int i = 0; i < 300; ++i) many.push_back({fmt::format("p{}.xml", i), "<a/>"});
  EXPECT_EQ(check_ooxml_structure(test::package(many), FileKind::Docx, cancelled), std::vector<std::string>{"cancelled"});
}

// Large XML parts are checked as they are read and not kept: the findings are those of the
// same package with small parts.
TEST(OoxmlCheck, LargePartsGiveTheSameFindings) {
  // The padding sits before the references and the broken tag, so a large part has to be read far
  // past its start before any finding can come up.
  auto package_with = [](const std::string& pad) {
    auto parts = test::docx_parts();
    parts.push_back(
        {"word/header1.xml", "<w:hdr xmlns:w='w' xmlns:r='r'>" + pad + "<a r:embed='rId2'/><b r:id='rId1'/></w:hdr>"});
    parts.push_back(
        {"word/header2.xml", "<w:hdr xmlns:w='w' xmlns:r='r'>" + pad + "<a r:id='rId5'/><b r:id='rId1'/></w:hdr>"});
    // This defines rId1 for header2 although its target is missing. The reference to rId1 is
    // therefore not dangling, the missing target is reported instead, and only rId5 dangles.
    parts.push_back({"word/_rels/header2.xml.rels", rels({{"rId1", office("image"), "media/x.png"}})});
    parts.push_back({"word/bad.xml", "<a>" + pad + "<b></a>"});
    return parts;
  };
  // header2, which has relationships, is listed before header1, which has none. The same list has
  // to hold for both sizes, order included.
  const std::vector<std::string> expected = {"ooxml.xml_malformed:word/bad.xml",
                                             "ooxml.relationship_target_missing:word/_rels/header2.xml.rels:rId1",
                                             "ooxml.dangling_reference:word/header2.xml:rId5",
                                             "ooxml.dangling_reference:word/header1.xml:rId1"};
  EXPECT_EQ(check(package_with("")), expected);
  std::string pad = "<!--";
  // Two hex digits for each byte make 1.4 million characters of padding. Hex digits contain no
  // hyphen, so the XML comment cannot end before its closing mark.
  for (uint8_t b : test::noise_bytes(700'000)) pad += fmt::format("{:02x}", b);  // past the zip reader's ratio guard
  EXPECT_EQ(check(package_with(pad + "-->")), expected);
}

// The package repair over entries built in memory; the result's parts read back.
struct Repaired {
  // The value the repair returned. It can be false while actions is not empty, as when only the
  // root relationships were synthesized.
  bool altered = false;
  std::vector<std::string> actions;
  // Names in entry order after the repair; the map of parts below is sorted and cannot show that
  // order.
  std::vector<std::string> names;
  std::map<std::string, std::string> parts;
};

// When raw is given it is used in place of parts, for entries damaged after packing. It is copied,
// so the caller's entries stay as they were.
Repaired repair(const std::vector<Part>& parts, FileKind kind, std::vector<zip::ZipWriteEntry>* raw = nullptr) {
  auto entries = raw ? *raw : test::package_entries(parts);
  Repaired r;
  auto changed = repair_ooxml_package(entries, kind, r.actions, CancelFlag());
  // This checks that the repair gave a value at all, not that the value is true. After a failure
  // the value reads as false and the rest of the helper still runs.
  EXPECT_TRUE(changed);
  r.altered = changed.value_or(false);
  for (const auto& e : entries) r.names.emplace_back(e.name.begin(), e.name.end());
  // The entries are written to an archive and read again, so the tests see what a reader of the
  // repaired package gets and not the repair's own state.
  r.parts = test::parts_of(*zip::write_zip_archive(entries, {}));
  return r;
}

TEST(PackageRepair, SoundPackageIsOnlyReordered) {
  auto parts = test::docx_parts();
  std::rotate(parts.begin(), parts.begin() + 1, parts.end());  // content types last
  const Repaired r = repair(parts, FileKind::Docx);
  // Moving the content types and the root relationships to the front counts neither as an
  // alteration nor as an action.
  EXPECT_FALSE(r.altered);
  EXPECT_TRUE(r.actions.empty());
  EXPECT_EQ(r.names[0], "[Content_Types].xml");
  EXPECT_EQ(r.names[1], "_rels/.rels");

  std::vector<std::string> actions;
  std::vector<zip::ZipWriteEntry> none;
  // With no entries there is no worksheet to build a workbook from. The call still succeeds and
  // returns true, and the missing main part is the only action noted.
  EXPECT_EQ(repair_ooxml_package(none, FileKind::Xlsx, actions, CancelFlag()), true);
  EXPECT_EQ(actions, std::vector<std::string>{"ooxml.main_part_missing:xl/workbook.xml"});
}

TEST(PackageRepair, CutPartClosedUnreadablePartDropped) {
  auto parts = test::docx_parts();
  // The end tags of w:t, w:r, w:p, w:body and w:document take 6 + 6 + 6 + 9 + 13 = 40 bytes. The
  // cut thus falls right after "Hello harbour": all the text is left and five elements are open.
  parts[2].second.resize(parts[2].second.size() - 40);  // cut inside the body
  parts.push_back({"word/header1.xml", "<w:hdr/>"});
  auto entries = test::package_entries(parts);
  // The data is still deflated, but the entry now claims another method, so the part cannot be
  // read and is dropped, not closed. The helper gets these entries because packing parts again
  // would undo the change.
  entries.back().method = 12;
  const Repaired r = repair(parts, FileKind::Docx, &entries);
  EXPECT_TRUE(r.altered);
  ASSERT_GE(r.actions.size(), 3u);
  EXPECT_EQ(r.actions[0], "ooxml.xml_part_closed:word/document.xml");
  // The note on the closed tags follows directly on the one naming the part, so the position
  // matters here. Only its prefix is fixed.
  EXPECT_TRUE(r.actions[1].starts_with("xml_tags_closed:"));
  EXPECT_EQ(r.actions[2], "ooxml.dropped_unparsable_part:word/header1.xml");
  // The check returns the error it found, so false means that the part is well formed.
  EXPECT_FALSE(xml::check_xml_wellformed(bytes_of(r.parts.at("word/document.xml"))));
  EXPECT_FALSE(r.parts.contains("word/header1.xml"));
  EXPECT_NE(r.parts.at("word/document.xml").find("Hello harbour"), std::string::npos);
}

TEST(PackageRepair, WorkbookSynthesizedAndLinkedBesideKnownParts) {
  const std::string sheet = "<worksheet><sheetData/></worksheet>";
  // Only sheet3 and sheet10 become sheets, as sheetA has no number. By number 3 comes before 10,
  // while by name sheet10 would come first. The relationships already use rId1 for the styles, so
  // the ids of the new sheets must not clash with it.
  const Repaired r = repair({{"xl/worksheets/sheet3.xml", sheet},
                             {"xl/worksheets/sheet10.xml", sheet},
                             {"xl/worksheets/sheetA.xml", sheet},
                             {"xl/styles.xml", "<styleSheet/>"},
                             {"xl/_rels/workbook.xml.rels", rels({{"rId1", office("styles"), "styles.xml"}})}},
                            FileKind::Xlsx);
  EXPECT_TRUE(r.altered);
  // The workbook is made before the content types and root relationships are, so its action stands
  // first.
  EXPECT_EQ(r.actions.front(), "ooxml.workbook_synthesized:2 sheet(s)");
  const auto rel = read_relationships(bytes_of(r.parts.at("xl/_rels/workbook.xml.rels")));
  const auto ids = collect_element_rel_ids(bytes_of(r.parts.at("xl/workbook.xml")), "sheet");
  ASSERT_EQ(ids.size(), 2u);
  // Every sheet leads to its own worksheet, in the order of the part numbers.
  std::vector<std::string> targets;
  // The outer loop runs over the sheets, so the targets come out in workbook order whatever the
  // order of the relationships. An id defined twice would show up as an extra target.
  for (const auto& id : ids) {
    for (const auto& x : rel) {
      if (id && x.id == *id) targets.push_back(x.target);
    }
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"worksheets/sheet3.xml", "worksheets/sheet10.xml"}));
  // The sheet is named after the number of its part, 3, and not after its place in the list, which
  // is 1.
  EXPECT_NE(r.parts.at("xl/workbook.xml").find("name=\"Sheet3\""), std::string::npos);
  EXPECT_TRUE(r.parts.contains("[Content_Types].xml"));
  EXPECT_TRUE(has(r.actions, "ooxml.content_types_synthesized"));
  EXPECT_TRUE(has(r.actions, "ooxml.rels_synthesized:_rels/.rels"));
}

TEST(PackageRepair, RelationshipsRepaired) {
  auto parts = test::docx_parts(
      "<w:body><w:p><w:r><w:drawing><wp:inline><a:blip r:embed='rId9'/></wp:inline></w:drawing></w:r>"
      "<w:hyperlink r:id='rId12'><w:r><w:t>link text</w:t></w:r></w:hyperlink></w:p></w:body>");
  // Three of the four are removed: rId9 and rId12 because their targets are not in the package,
  // and the second rId1 because it repeats an Id. rId12 is not marked External, so its target is
  // looked up like any part.
  parts[3].second = rels({{"rId1", office("styles"), "styles.xml"},
                          {"rId9", office("image"), "media/image9.png"},
                          {"rId12", office("hyperlink"), "missing.xml"},
                          {"rId1", office("styles"), "styles.xml"}});
  // No relationship leads to the font table, so the repair has to add one.
  parts.push_back({"word/fontTable.xml", "<w:fonts xmlns:w='w'/>"});
  // Its source, word/header1.xml, does not exist, so the whole relationships part goes.
  parts.push_back({"word/_rels/header1.xml.rels", rels({})});
  const Repaired r = repair(parts, FileKind::Docx);
  EXPECT_TRUE(r.altered);
  EXPECT_TRUE(has(r.actions, "ooxml.dropped_orphan_rels:word/_rels/header1.xml.rels"));
  EXPECT_TRUE(has(r.actions, "ooxml.relationships_removed:word/_rels/document.xml.rels:3"));
  EXPECT_TRUE(has(r.actions, "ooxml.dangling_references_removed:word/document.xml:2"));
  const std::string& doc = r.parts.at("word/document.xml");
  // The two constructs are treated differently: the drawing holds only the lost picture and goes
  // whole, while the hyperlink is unwrapped and its run of text stays.
  EXPECT_EQ(doc.find("drawing"), std::string::npos);
  EXPECT_EQ(doc.find("hyperlink"), std::string::npos);
  EXPECT_NE(doc.find("<w:r><w:t>link text</w:t></w:r>"), std::string::npos);
  const auto rel = read_relationships(bytes_of(r.parts.at("word/_rels/document.xml.rels")));
  // One of the four relationships is left, rId1, and the added one follows it under a new id. Its
  // target is relative to the folder of the document.
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[1], (PartRelationship{"rIdVL1", office("fontTable"), "fontTable.xml", false}));
}

// A relationship that lost its Target (or its Id) to damage is no relationship any reader
// can follow: it goes with the part rewritten, and the references to its Id with it.
TEST(PackageRepair, RelationshipsWithoutTargetOrIdAreTakenOut) {
  auto parts = test::docx_parts(
      "<w:body><w:p><w:hyperlink r:id='rId3'><w:r><w:t>kept text</w:t></w:r></w:hyperlink></w:p></w:body>");
  parts[3].second =
      "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
      "<Relationship Id='rId1' Type='" +
      office("styles") +
      "' Target='styles.xml'/>"
      "<Relationship Id='rId3' Type='" +
      office("hyperlink") +
      "' Targes='http://example.invalid/' TargetMode='External'/>"
      "<Relationship Type='" +
      office("styles") + "' Target='styles.xml'/></Relationships>";
  const Repaired r = repair(parts, FileKind::Docx);
  EXPECT_TRUE(r.altered);
  // Two relationships are taken out, the one with no Target and the one with no Id. Only one
  // reference goes with them, since a relationship without an Id cannot be referred to.
  EXPECT_TRUE(has(r.actions, "ooxml.relationships_removed:word/_rels/document.xml.rels:2"));
  EXPECT_TRUE(has(r.actions, "ooxml.dangling_references_removed:word/document.xml:1"));
  const std::string& text = r.parts.at("word/_rels/document.xml.rels");
  // read_relationships skips incomplete relationships by itself and would hide one that was left
  // in. The raw text is searched to show that the part was really rewritten.
  EXPECT_EQ(text.find("Targes"), std::string::npos);
  const auto rel = read_relationships(bytes_of(text));
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].id, "rId1");
  EXPECT_NE(r.parts.at("word/document.xml").find("kept text"), std::string::npos);
}

TEST(PackageRepair, RootRelationshipsSynthesizedAndFontTableAddedSilently) {
  auto parts = test::docx_parts();
  parts.erase(parts.begin() + 1);  // _rels/.rels
  parts.push_back({"docProps/core.xml", "<cp:coreProperties xmlns:cp='cp'/>"});
  const Repaired r = repair(parts, FileKind::Docx);
  // The added relationships part does not count as an alteration, although it is noted as an
  // action.
  EXPECT_FALSE(r.altered);
  EXPECT_TRUE(has(r.actions, "ooxml.rels_synthesized:_rels/.rels"));
  const auto rel = read_relationships(bytes_of(r.parts.at("_rels/.rels")));
  // Both parts that need a root relationship get one, the main document first and the core
  // properties after it.
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[0], (PartRelationship{"rIdVL1", office("officeDocument"), "word/document.xml", false}));
  EXPECT_EQ(rel[1].rel_type, kCorePropertiesRelType);
  EXPECT_EQ(r.actions.size(), 1u);  // docProps/core.xml is covered by the xml default
}

TEST(PackageRepair, SheetListsRelinked) {
  const std::string sheet = "<worksheet/>";
  const std::string workbook =
      "<workbook xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'><sheets><sheet name='A' "
      "sheetId='1' r:id='rId1'/><sheet name='B' sheetId='2' r:id='rId2'/>"
      "<sheet name='C' sheetId='3' r:id='rId3'/><sheet name='D' sheetId='4' r:id='rId4'/></sheets></workbook>";
  // The workbook's relationships are lost; two of its four worksheets survive.
  const Repaired r = repair({{"xl/workbook.xml", workbook},
                             {"xl/worksheets/sheet1.xml", sheet},
                             {"xl/worksheets/sheet2.xml", sheet}},
                            FileKind::Xlsx);
  // Two worksheets for four sheets: A and B take sheet1 and sheet2 under new ids, and C and D,
  // left without a part, are removed. The count in the action is that of the sheets linked.
  EXPECT_TRUE(has(r.actions, "ooxml.relinked_by_order:2 worksheet"));
  const std::string& wb = r.parts.at("xl/workbook.xml");
  // The namespace declaration has to survive the rewriting of the sheet list, or the r:id
  // attributes would have an unbound prefix.
  EXPECT_NE(wb.find("xmlns:r="), std::string::npos);
  EXPECT_NE(wb.find("<sheet name=\"A\" sheetId=\"1\" r:id=\"rIdVL1\"/>"), std::string::npos);
  EXPECT_NE(wb.find("<sheet name=\"B\" sheetId=\"2\" r:id=\"rIdVL2\"/>"), std::string::npos);
  EXPECT_EQ(wb.find("name='C'"), std::string::npos);

  // A gap in the numbering: the second sheet's part is lost, so the third sheet keeps its
  // own part instead of taking the place of the second.
  const Repaired gap = repair({{"xl/workbook.xml", workbook.substr(0, workbook.find("<sheet name='D'")) + "</sheets></workbook>"},
                               {"xl/worksheets/sheet1.xml", sheet},
                               {"xl/worksheets/sheet3.xml", sheet}},
                              FileKind::Xlsx);
  // Sheets A, B and C are listed and parts 1 and 3 exist. A gets sheet1, C gets sheet3 and B is
  // removed, so the count is again 2.
  EXPECT_TRUE(has(gap.actions, "ooxml.relinked_by_order:2 worksheet"));
  const auto rel = read_relationships(bytes_of(gap.parts.at("xl/_rels/workbook.xml.rels")));
  const std::string& wb2 = gap.parts.at("xl/workbook.xml");
  EXPECT_EQ(wb2.find("name='B'"), std::string::npos);
  const auto ids = collect_element_rel_ids(bytes_of(wb2), "sheet");
  ASSERT_EQ(ids.size(), 2u);
  std::vector<std::string> targets;
  for (const auto& id : ids) {
    for (const auto& x : rel) {
      if (x.id == *id) targets.push_back(x.target);
    }
  }
  // Plain filling in order would give the same two targets, so the check that B is gone is needed
  // to show that the second part went to C.
  EXPECT_EQ(targets, (std::vector<std::string>{"worksheets/sheet1.xml", "worksheets/sheet3.xml"}));
}

TEST(PackageRepair, ReferencesInConstructsWithUserTextStay) {
  // A text box whose background picture is gone: the text the user wrote stays, only the
  // reference goes. A picture without text goes whole.
  auto parts = test::docx_parts(
      "<w:body><w:p><w:r><w:pict><v:shape><v:fill r:id='rId5'/><v:textbox><w:p><w:r><w:t>Keep me</w:t></w:r></w:p>"
      "</v:textbox></v:shape></w:pict></w:r><w:r><w:pict><v:imagedata r:id='rId5'/></w:pict></w:r></w:p>"
      "<w:ins w:id='6'><w:r><w:t>inserted</w:t></w:r></w:ins></w:body>");
  // The target of rId5 is gone, so both pictures lose it. The Id "6" is there to match the w:id of
  // the insertion: that attribute is a revision number and no relationship reference, so the
  // insertion must stay when relationship "6" goes.
  parts[3].second = rels({{"rId1", office("styles"), "styles.xml"}, {"rId5", office("image"), "media/gone.png"},
                          {"6", office("image"), "media/gone.png"}});
  const Repaired r = repair(parts, FileKind::Docx);
  const std::string& doc = r.parts.at("word/document.xml");
  EXPECT_NE(doc.find("Keep me"), std::string::npos);
  // The fill element keeps its place and loses only the attribute, because the shape around it
  // holds the user's text.
  EXPECT_NE(doc.find("<v:fill/>"), std::string::npos);
  EXPECT_EQ(doc.find("imagedata"), std::string::npos);
  EXPECT_NE(doc.find("<w:ins w:id='6'><w:r><w:t>inserted</w:t>"), std::string::npos);
  // References are counted, not Ids: rId5 is used twice, and the insertion adds nothing.
  EXPECT_TRUE(has(r.actions, "ooxml.dangling_references_removed:word/document.xml:2"));
}

TEST(PackageRepair, ContentTypes) {
  auto parts = test::docx_parts();
  // The upper case extension must be found covered by the lower case Default, or the first case
  // below would note a rebuild.
  parts.push_back({"word/media/image1.PNG", "png"});
  parts[0].second = "<Types><Default Extension='png'/><Default Extension='xml'/><Default Extension='rels'/>"
                    "<Override PartName='/word/document.xml'/></Types>";
  EXPECT_TRUE(repair(parts, FileKind::Docx).actions.empty());  // covered by the defaults
  // Without the Override the main part is covered only by the xml Default, which is not enough for
  // it, so the content types are rebuilt.
  parts[0].second = "<Types><Default Extension='png'/><Default Extension='xml'/><Default Extension='rels'/></Types>";
  EXPECT_EQ(repair(parts, FileKind::Docx).actions, std::vector<std::string>{"ooxml.content_types_rebuilt"});
  parts[0].second = "<Types><Override PartName='/word/document.xml'/>";  // cut, and cannot be closed to cover all
  EXPECT_TRUE(has(repair(parts, FileKind::Docx).actions, "ooxml.content_types_rebuilt"));
}

// The facts the inspection keeps of a long part, worked out from its text in runs cut
// anywhere (through a `t="s"`, a UTF-8 sequence, a relationship id), are those of its whole
// text; a text that is not sound leaves nothing, so the steps after read the part themselves.
TEST(PackageRepair, PartFactsFromRunsAreThoseOfTheWholeText) {
  const std::string ns = "xmlns:r=\"" + std::string(formats::ooxml::kOfficeRelsNs) + "\"";
  // The first three texts are sound and the last two are not: one has crossed tags, the other a
  // byte C3 with no continuation byte after it. The third has t='s' as plain text and not as an
  // attribute.
  const std::vector<std::string> texts = {
      "<worksheet " + ns + "><c r=\"A1\" t=\"s\"><v>0</v></c>caf\xC3\xA9<drawing r:id=\"rId5\"/></worksheet>",
      "<worksheet " + ns + "><c r=\"A1\" t=\"str\"><v>x</v></c><hyperlink r:id=\"rId7\"/></worksheet>",
      "<a>t='s'</a>",
      "<a><b></a>",
      "<a>\xC3(</a>",
  };
  // Facts are stored and found by a slice of this buffer. Five texts with four cuts each need 20
  // slices of the minimum size, which is exactly its length. The bytes are never inflated, they
  // only stand for compressed data.
  const test::ByteVec source = test::noise_bytes(zip::kMemberFactsMinBytes * texts.size() * 4);
  zip::MemberFactsScope scope(source);
  size_t next = 0;
  for (const std::string& text : texts) {
    const auto bytes = formats::Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const bool sound = zip::member_text_ok(bytes) && !xml::check_xml_wellformed(bytes);
    // Runs of one byte split every sequence and attribute, and the last cut feeds the text in one
    // piece.
    for (const size_t cut : {size_t{1}, size_t{3}, size_t{7}, text.size()}) {
      // The counter moves on before the unsound texts are skipped, so each round has a slice of
      // its own and cannot find facts kept by an earlier one.
      const std::span<const uint8_t> compressed =
          std::span(source).subspan(next++ * zip::kMemberFactsMinBytes, zip::kMemberFactsMinBytes);
      PartFactsStream stream;
      for (size_t at = 0; at < text.size(); at += cut) stream.feed(bytes.subspan(at, std::min(cut, text.size() - at)));
      // Both numbers are arbitrary. They must come back unchanged as consumed and crc32, while the
      // size is counted from the bytes fed.
      stream.remember(compressed, 1234, 0xC0FFEE);
      const zip::MemberFacts* facts = zip::find_member_facts(compressed);
      SCOPED_TRACE(text + " in runs of " + std::to_string(cut));
      if (!sound) {
        EXPECT_EQ(facts, nullptr);
        continue;
      }
      ASSERT_NE(facts, nullptr);
      EXPECT_EQ(facts->size, text.size());
      EXPECT_EQ(facts->consumed, 1234u);
      EXPECT_EQ(facts->crc32, 0xC0FFEEu);
      EXPECT_TRUE(facts->text_ok);
      EXPECT_FALSE(facts->xml_error);
      // The wanted values come from the functions that read a whole text, so the stream has to
      // agree with them even where an id was split between runs.
      EXPECT_EQ(facts->relationship_refs, collect_relationship_refs(bytes));
      EXPECT_EQ(facts->names_shared_strings, may_name_shared_strings(text));
    }
  }
}

TEST(PackageRepair, CancelledEvery256Entries) {
  std::vector<Part> many;
  for (int i = 0; i < 300; ++i) many.push_back({fmt::format("p{}.bin", i), "x"});
  auto entries = test::package_entries(many);
  std::vector<std::string> actions;
  CancelFlag cancel;
  cancel.cancel();
  auto r = repair_ooxml_package(entries, FileKind::Docx, actions, cancel);
  // A cancelled repair gives an error and not the value false, so a caller cannot take it for a
  // package that needed no change.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::CancelledByUser);
}

TEST(PackageRepair, NumberedParts) {
  // Three of the seven names count. The number may have leading zeros or a plus sign, but not a
  // minus, and it must be there. 4294967296 is 2^32, one more than 32 bits can hold, and is left
  // out instead of wrapping round to 0.
  const std::set<std::string, std::less<>> names = {
      "xl/worksheets/sheet2.xml",  "xl/worksheets/sheet02.xml", "xl/worksheets/sheet+4.xml",
      "xl/worksheets/sheet-4.xml", "xl/worksheets/sheet.xml",   "xl/worksheets/sheet4294967296.xml",
      "xl/worksheets/sheetA.xml"};
  const auto got = numbered_parts(names, "xl/worksheets/sheet");
  ASSERT_EQ(got.size(), 3u);
  // Both names have the number 2, so the name decides: "sheet02" sorts before "sheet2" because '0'
  // comes before '2'.
  EXPECT_EQ(got[0].second, "xl/worksheets/sheet02.xml");
  EXPECT_EQ(got[1].second, "xl/worksheets/sheet2.xml");
  EXPECT_EQ(got[2].first, 4u);
}

}  // namespace
}  // namespace vl::repair::ooxml
