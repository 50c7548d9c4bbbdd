// raid_detect and raid_define through the dispatcher: their requests, the refusals of the
// member list, and the replies over md members written by the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ipc/ipc_fixture.h"
#include "storage/raid_generator.h"
#include "storage/raid_md_writer.h"

namespace vl::ipc {
namespace {

namespace fs = std::filesystem;

// Sends raid_detect and raid_define through the dispatcher and checks the answers, as exact text
// or as parsed fields. RaidFixture owns a scratch directory; md_members fills it with images of a
// generated RAID 5 array, each stamped with an md superblock, and returns their paths for the
// requests. The tests follow a request inwards: reading the arguments, refusing a bad member list,
// then detecting and defining over the images. The directory name depends only on the process id,
// so two fixtures alive in one test share it and files of the same name replace each other.
struct RaidFixture : Fixture {
  fs::path dir = fs::temp_directory_path() / ("vl-raid-cmd-" + std::to_string(::getpid()));
  RaidFixture() { fs::create_directories(dir); }
  ~RaidFixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Answer run(const std::string& name, nlohmann::json req) {
    return call_and_wait(name, nlohmann::json{{"req", std::move(req)}});
  }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir / name).string();
    // The stream is a temporary that closes at the end of this statement, so the image is complete
    // on disk before its path goes into a request.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Three RAID 5 members with md 1.2 superblocks; the last one's stored level is 4 when asked.
  std::vector<std::string> md_members(int32_t last_level = 5) {
    // Array data starts 1 MiB into each image. A 1.2 superblock sits 4 KiB from the start, inside
    // that gap, so stamping it leaves the data intact. The define test passes the same offset by
    // hand, and its default stripe of 65536 equals this chunk; change them together.
    const size_t chunk = 64 * 1024, offset = 1 << 20;
    const auto g = test::generate_raid(RaidLevel::Raid5, RaidLayout::LeftSymmetric, 3, chunk, 8, 2, {}, {});
    std::vector<std::string> paths;
    // Paths are returned in role order, so paths[n] holds role n. The detect test compares the
    // suggested member order with this list.
    for (uint32_t role = 0; role < 3; ++role) {
      std::vector<uint8_t> m(offset + g.members[role].size());
      std::copy(g.members[role].begin(), g.members[role].end(), m.begin() + static_cast<std::ptrdiff_t>(offset));
      test::MdHeader md;
      md.role = role;
      // md counts the data offset in 512-byte sectors: 1048576 / 512 = 2048.
      md.data_offset_sectors = offset / 512;
      if (role == 2) md.level = last_level;
      test::write_md_superblock(m, md);
      paths.push_back(write("member" + std::to_string(role) + ".img", m));
    }
    return paths;
  }
};

TEST(RaidCommandTest, RequestsAreReadBeforeTheCore) {
  RaidFixture f;
  struct Case {
    const char* name;
    const char* args;
    // JSON text with its outer quotes: an argument error is a bare JSON string, not a {code,
    // detail} object.
    const char* answer;
  };
  // The empty member list is answered with the missing `level`, not with a member count error, so
  // the whole request is read before the list is judged. For `copies`, 4294967296 is one more than
  // a u32 holds and -1 is below its range.
  const std::vector<Case> cases = {
      {"raid_detect", R"({"req":{}})", R"("invalid args `req` for command `raid_detect`: missing field `members`")"},
      {"raid_detect", R"({"req":{"members":[1]}})",
       R"("invalid args `req` for command `raid_detect`: invalid type: integer `1`, expected a string")"},
      {"raid_define", R"({"req":{"config":{"level":"raid0","stripeSize":65536}}})",
       R"("invalid args `req` for command `raid_define`: missing field `members`")"},
      {"raid_define", R"({"req":{"config":{"members":[]}}})",
       R"("invalid args `req` for command `raid_define`: missing field `level`")"},
      {"raid_define", R"({"req":{"config":{"members":["/a"],"level":"RAID5"}}})",
       R"("invalid args `req` for command `raid_define`: unknown variant `RAID5`, expected one of `raid0`, `raid1`, `raid5`, `raid6`, `raid10`, `jbod`")"},
      {"raid_define", R"({"req":{"config":{"members":["/a"],"level":"raid1","copies":4294967296}}})",
       R"("invalid args `req` for command `raid_define`: invalid value: integer `4294967296`, expected u32")"},
      {"raid_define", R"({"req":{"config":{"members":["/a"],"level":"raid1","copies":-1}}})",
       R"("invalid args `req` for command `raid_define`: invalid value: integer `-1`, expected u32")"},
      {"raid_define", R"({"req":{"config":{"members":[1],"level":"raid1"}}})",
       R"("invalid args `req` for command `raid_define`: invalid type: integer `1`, expected a string")"},
      {"raid_define", R"({"req":{"config":5}})",
       R"("invalid args `req` for command `raid_define`: invalid type: integer `5`, expected struct RaidConfig")"},
  };
  for (const auto& c : cases) {
    // These arguments already carry their own "req" wrapper, so they bypass run, which would wrap
    // them a second time.
    Answer answer = f.call_and_wait(c.name, nlohmann::json::parse(c.args));
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.json, c.answer) << c.args;
  }
}

TEST(RaidCommandTest, MemberListRefusalsAreInvalidData) {
  RaidFixture f;
  std::vector<std::string> many(33, "/nonexistent/a.img");
  // Numbering gives 33 different names, a.img0 to a.img32, so the refusal can only be about the
  // count and not about duplicates.
  for (size_t i = 0; i < many.size(); ++i) many[i] += std::to_string(i);
  struct Case {
    nlohmann::json members;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {nlohmann::json::array(), "raid_member_count_invalid"},
      {many, "raid_member_count_invalid"},
      {{"D:/a.img", "d:\\A.IMG"}, "raid_duplicate_member: the same disk/image is listed twice"},
      {{"RAID://raid-1-2"}, "raid_nested_unsupported: a RAID member cannot itself be a virtual RAID"},
  };
  for (const auto& c : cases) {
    Answer answer = f.run("raid_detect", {{"members", c.members}});
    // The texts can be compared directly because nlohmann::json sorts object keys, which puts code
    // before detail on the expected side.
    EXPECT_EQ(answer.json, nlohmann::json({{"code", "INVALID_DATA"}, {"detail", c.detail}}).dump()) << c.members;
  }
}

TEST(RaidCommandTest, DetectReportsMembersAndSuggestsTheMdLayout) {
  RaidFixture f;
  auto paths = f.md_members();
  const std::string plain = f.write("plain.img", std::vector<uint8_t>(1 << 20, 0));
  auto members = paths;
  members.push_back(plain);

  Answer answer = f.run("raid_detect", {{"members", paths}});
  ASSERT_TRUE(answer.ok) << answer.json;
  auto reply = nlohmann::json::parse(answer.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(reply.size(), 4u);
  ASSERT_EQ(reply["members"].size(), 3u);
  const auto& md = reply["members"][0]["mdadm"];
  EXPECT_EQ(md["version"], "1.2");
  EXPECT_EQ(md["level"], "raid5");
  EXPECT_EQ(md["layout"], "left-symmetric");
  // The reply carries the layout both by name and as the number stored in the superblock; md's
  // number for left-symmetric is 2.
  EXPECT_EQ(md["rawLayout"], 2);
  EXPECT_EQ(md["arrayUuid"], "112233445566778899aabbccddeef001");
  // With nothing to warn about, the key is left out rather than sent as an empty list.
  EXPECT_FALSE(md.contains("warnings"));
  EXPECT_EQ(reply["truncated"], false);
  // Must stop the test here: indexing element 0 of an empty non-const array would append a null,
  // and the checks below would then fail with misleading messages.
  ASSERT_FALSE(reply["suggestions"].empty());
  const auto& best = reply["suggestions"][0];
  EXPECT_EQ(best["method"], "mdadm");
  EXPECT_EQ(best["config"]["members"], nlohmann::json(paths));
  EXPECT_EQ(best["config"]["level"], "raid5");
  // The members' order in the reply is the wire order of the record.
  EXPECT_TRUE(answer.json.starts_with(R"({"members":[{"index":0,"size":)")) << answer.json;

  // A member without md metadata, and a stored level this system cannot assemble.
  RaidFixture g;
  // g shares f's directory, so this call overwrites the images behind `paths`. Checks that need
  // the level 5 members have to come before it.
  auto level4 = g.md_members(4);
  const std::string blank = g.write("blank.img", std::vector<uint8_t>(1 << 20, 0));
  // Only role 2 carries the changed level, so it is sent first and appears as m[0]; the blank
  // image becomes m[1].
  Answer mixed = g.run("raid_detect", {{"members", {level4[2], blank}}});
  ASSERT_TRUE(mixed.ok) << mixed.json;
  // `auto` copies the array out. A reference would dangle, since the parsed document is a
  // temporary that ends with this statement.
  auto m = nlohmann::json::parse(mixed.json)["members"];
  EXPECT_EQ(m[0]["mdadm"]["rawLevel"], 4);
  EXPECT_TRUE(m[0]["mdadm"]["level"].is_null());
  EXPECT_TRUE(m[1]["mdadm"].is_null());
  EXPECT_TRUE(m[1]["startSignature"].is_null());
}

TEST(RaidCommandTest, DefineStoresOnceAndEchoesTheDefinition) {
  RaidFixture f;
  auto paths = f.md_members();
  // The null marks an absent disk but keeps its slot, so paths[2] stays in third place and the
  // display name still counts 3 disks. Offsets are in bytes and have an entry for the absent disk
  // as well.
  nlohmann::json config{{"members", {paths[0], nullptr, paths[2]}},
                        {"level", "raid5"},
                        {"offsets", {1 << 20, 1 << 20, 1 << 20}}};
  Answer first = f.run("raid_define", {{"config", config}});
  ASSERT_TRUE(first.ok) << first.json;
  auto reply = nlohmann::json::parse(first.json);
  EXPECT_TRUE(reply["path"].get<std::string>().starts_with("raid://raid-"));
  EXPECT_EQ(reply["displayName"], "RAID 5 \u00B7 3 disks");
  EXPECT_GT(reply["size"].get<uint64_t>(), 0u);
  // The stored record with its defaults, in the record's order; no memberSize nor label.
  EXPECT_NE(first.json.find(R"("level":"raid5","stripeSize":65536,"layout":"left-symmetric","copies":2,"offsets":[1048576,1048576,1048576]})"),
            std::string::npos)
      << first.json;
  // Random data holds no file system: both lists are empty and the call succeeds.
  EXPECT_EQ(reply["filesystems"], nlohmann::json::array());
  EXPECT_EQ(reply["partitions"], nlohmann::json::array());

  // Defining the same configuration again must give the same virtual path, not a second one.
  EXPECT_EQ(nlohmann::json::parse(f.run("raid_define", {{"config", config}}).json)["path"], reply["path"]);
  config["label"] = "NAS";
  auto labelled = nlohmann::json::parse(f.run("raid_define", {{"config", config}}).json);
  // The label is part of what identifies a definition: the same members with a label get a new
  // path. It also replaces the generated display name.
  EXPECT_NE(labelled["path"], reply["path"]);
  EXPECT_EQ(labelled["displayName"], "NAS");
  EXPECT_EQ(labelled["config"]["label"], "NAS");

  // The virtual path is a source like a disk for the other commands.
  Answer probe = f.run("probe_target", {{"path", reply["path"]}});
  EXPECT_TRUE(probe.ok) << probe.json;
}

}  // namespace
}  // namespace vl::ipc
