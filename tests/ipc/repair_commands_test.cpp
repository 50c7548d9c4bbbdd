// repair_with_reference through the dispatcher: its request, the refusals of the pair of files
// and of the destination, and the replies over photos made by cjpeg/exiftool and recordings
// made by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "ipc/ipc_fixture.h"
#include "repair/media_support.h"
#include "support/fixtures.h"

namespace vl::ipc {
namespace {

namespace fs = std::filesystem;
using repair::test::ByteVec;

::vl::test::ToolResult<fs::path> camera_samples() {
  // The result tests false when the sample tools are missing, so callers check it before they
  // dereference it.
  return ::vl::test::fixture_folder("make_repair_samples.sh", "jpeg_repair");
}

// Works on its own copy, so the caller's bytes stay intact. The count is clipped to what is left:
// 16384 from offset 0 of a 10000-byte file clears 10000. The offset must not exceed the size, or
// the subtraction would wrap around.
ByteVec zeroed(ByteVec bytes, size_t from, size_t count) {
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), std::min(count, bytes.size() - from), uint8_t{0});
  return bytes;
}

// Everything before the movie box: a recording cut before it was finalised.
ByteVec without_moov(const ByteVec& file) {
  const std::string text(file.begin(), file.end());
  const size_t mdat = text.find("mdat");
  // The search starts at mdat, so the text moov earlier in the file is not matched. Without an
  // mdat it starts at the beginning.
  const size_t moov = text.find("moov", mdat == std::string::npos ? 0 : mdat);
  EXPECT_NE(moov, std::string::npos);
  // A box begins with a 4-byte size before its 4-byte type, so the cut lies 4 bytes before the
  // name: moov found at 1000 keeps 996 bytes. If it was not found, the check above has already
  // failed the test, and the fixed 4 avoids computing an offset from npos.
  return ByteVec(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(moov == std::string::npos ? 4 : moov - 4));
}

// Adds a scratch folder and helpers that turn bytes into files and fields into a request. Requests
// carry paths as text, so put returns a string.
struct RefFixture : Fixture {
  repair::test::ScratchDir scratch;
  // Waiting on a future suits both cases: a request refused at once has already set it, and a
  // repair sets it later from the pool.
  Answer run(nlohmann::json req) { return call_and_wait("repair_with_reference", nlohmann::json{{"req", std::move(req)}}); }
  std::string put(const std::string& name, const ByteVec& bytes) {
    repair::test::write_file(scratch / name, bytes);
    return (scratch / name).string();
  }
  // The json object writes its keys in sorted order, code before detail, so the result can be
  // compared with a reply as raw text.
  static std::string error(const char* code, const std::string& detail) {
    return nlohmann::json({{"code", code}, {"detail", detail}}).dump();
  }
};

TEST(RepairWithReferenceCommand, RequestNeedsThreeTexts) {
  RefFixture f;
  const std::string prefix = "invalid args `req` for command `repair_with_reference`: ";
  struct Case {
    nlohmann::json req;
    std::string message;
  };
  // Null counts as a wrong type and not as a missing field, so it gets a different message. The
  // paths need not exist, because the request is refused for its form.
  const std::vector<Case> cases = {
      {{{"reference", "/b"}, {"destDir", "/c"}}, "missing field `path`"},
      {{{"path", "/a"}, {"destDir", "/c"}}, "missing field `reference`"},
      {{{"path", "/a"}, {"reference", "/b"}}, "missing field `destDir`"},
      {{{"path", "/a"}, {"reference", nullptr}, {"destDir", "/c"}}, "invalid type: null, expected a string"},
      {{{"path", "/a"}, {"reference", "/b"}, {"destDir", 7}}, "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    const Answer answer = f.run(c.req);
    EXPECT_FALSE(answer.ok) << c.req;
    // Dumping a json string adds the quotes and escapes, since an argument error is a bare JSON
    // string and not a record with a code.
    EXPECT_EQ(answer.json, nlohmann::json(prefix + c.message).dump()) << c.req;
  }
}

TEST(RepairWithReferenceCommand, PhotoHeaderIsRebuiltBesideTheDamagedFile) {
  const auto dir = camera_samples();
  // A fatal check, because the folder is dereferenced right after it.
  ASSERT_TRUE(dir) << "fixture tools missing (convert, cjpeg, exiftool)";
  RefFixture f;
  // The first 16 KiB of a2 are wiped, so its header is gone and has to come from a1, a different
  // photo.
  const ByteVec damaged = zeroed(repair::test::read_file(*dir / "a2.jpg"), 0, 16 * 1024);
  const std::string path = f.put("holiday.jpg", damaged);
  const std::string reference = f.put("good.jpg", repair::test::read_file(*dir / "a1.jpg"));

  const Answer answer = f.run({{"path", path}, {"reference", reference}, {"destDir", f.scratch.path().string()}});
  ASSERT_TRUE(answer.ok) << answer.json;
  // Checked before parsing because a parsed object no longer shows the order in which the members
  // were written.
  EXPECT_TRUE(answer.json.starts_with(R"({"engine_id":"jpeg-reference-header","output_path":)")) << answer.json;
  const auto reply = nlohmann::json::parse(answer.json);
  const std::vector<std::string> members = {"engine_id", "output_path", "output_size", "actions", "before",
                                            "after",     "outcome",     "outputs",     "salvage"};
  for (const auto& m : members) EXPECT_TRUE(reply.contains(m)) << m;
  EXPECT_EQ(reply["output_path"], (f.scratch.path() / "holiday.repaired.jpg").string());
  EXPECT_EQ(reply["before"], "Invalid");
  // The two states differ in form: before is a plain string, while after is an object with a
  // status.
  EXPECT_NE(reply["after"]["status"], "Invalid");
  EXPECT_EQ(reply["outputs"].size(), 1u);
  // The output goes into the same folder as the damaged file, which must keep its bytes.
  EXPECT_EQ(repair::test::read_file(path), damaged);
  // A PNM image starts with a short text header such as P6, 800 600, 255, so 20 bytes are enough
  // to show the size that the decoder read from the rebuilt photo.
  const std::string djpeg = repair::test::command_output("djpeg -pnm " + repair::test::quoted(reply["output_path"].get<std::string>()) +
                                                         " | head -c 20");
  EXPECT_NE(djpeg.find("800 600"), std::string::npos) << djpeg;

  // A second repair finds the name taken and adds a number.
  const Answer again = f.run({{"path", path}, {"reference", reference}, {"destDir", f.scratch.path().string()}});
  // The number goes before the extension, and the first result is not overwritten.
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(nlohmann::json::parse(again.json)["output_path"], (f.scratch.path() / "holiday.repaired (1).jpg").string());
}

TEST(RepairWithReferenceCommand, PairsAndDestinationsThatAreRefused) {
  const auto dir = camera_samples();
  ASSERT_TRUE(dir) << "fixture tools missing (convert, cjpeg, exiftool)";
  VL_REQUIRE_MEDIA_SAMPLES(media);
  RefFixture f;
  const std::string jpeg = f.put("good.jpg", repair::test::read_file(*dir / "a1.jpg"));
  // Its kind can't be read from the wiped start, yet the second case below must still be refused
  // because of the reference.
  const std::string damaged_jpeg = f.put("bad.jpg", zeroed(repair::test::read_file(*dir / "a2.jpg"), 0, 16 * 1024));
  const std::string wav = f.put("take.wav", repair::test::read_file(media / "pcm16.wav"));
  const std::string pdf = f.put("doc.pdf", repair::test::bytes_of("%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n"));
  const std::string folder = f.scratch.path().string();
  struct Case {
    std::string path, reference, dest;
    std::string answer;
  };
  // Two supported but different kinds give INVALID_DATA. The PDF pairs differ in kind as well but
  // give NOT_SUPPORTED, so an unsupported kind is reported ahead of a mismatch.
  const std::vector<Case> cases = {
      {wav, jpeg, folder, RefFixture::error("INVALID_DATA", "reference_type_mismatch: the damaged file is wav but the reference is jpg")},
      {damaged_jpeg, pdf, folder,
       RefFixture::error("NOT_SUPPORTED", "reference_type_unsupported: reference repair supports JPEG, MP4/MOV and WAV (reference is pdf)")},
      {pdf, jpeg, folder,
       RefFixture::error("NOT_SUPPORTED",
                         "reference_type_unsupported: reference repair supports JPEG, MP4/MOV and WAV (damaged file is pdf)")},
  };
  for (const auto& c : cases) {
    const Answer answer = f.run({{"path", c.path}, {"reference", c.reference}, {"destDir", c.dest}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.answer) << c.path << " / " << c.reference;
  }
  // A destination that is a file, or that does not exist.
  for (const std::string& dest : {pdf, folder + "/missing"}) {
    const Answer answer = f.run({{"path", damaged_jpeg}, {"reference", jpeg}, {"destDir", dest}});
    EXPECT_FALSE(answer.ok);
    // Both bad destinations share one code, and the detail is left open.
    EXPECT_EQ(nlohmann::json::parse(answer.json)["code"], "DESTINATION_INVALID") << dest << ": " << answer.json;
  }
  // A missing damaged file fails before anything is written.
  const Answer missing = f.run({{"path", folder + "/nothing.jpg"}, {"reference", jpeg}, {"destDir", folder}});
  EXPECT_FALSE(missing.ok);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.scratch.path())) ++files;
  // Exactly the four files put there at the start: good.jpg, bad.jpg, take.wav and doc.pdf. One
  // more would mean that a refused repair had left output behind.
  EXPECT_EQ(files, 4u);
}

TEST(RepairWithReferenceCommand, RecordingsRebuiltFromTheSameDevice) {
  VL_REQUIRE_MEDIA_SAMPLES(media);
  RefFixture f;
  const std::string folder = f.scratch.path().string();

  // A recording whose header is all zeros has no kind of its own and is rebuilt as WAV.
  const std::string wav = f.put("good.wav", repair::test::read_file(media / "pcm16.wav"));
  // The name has no extension either, so nothing about this file says WAV, and the .wav in the
  // output name has to be added by the repair.
  const std::string wiped = f.put("wiped", zeroed(repair::test::read_file(media / "pcm16.wav"), 0, 64));
  const Answer sound = f.run({{"path", wiped}, {"reference", wav}, {"destDir", folder}});
  ASSERT_TRUE(sound.ok) << sound.json;
  const auto s = nlohmann::json::parse(sound.json);
  EXPECT_EQ(s["engine_id"], "wav-reference-header");
  EXPECT_EQ(s["output_path"], folder + "/wiped.repaired.wav");
  // With these options ffprobe prints the bare sample rate and a newline, so a rebuilt header with
  // a wrong rate shows up here.
  EXPECT_EQ(repair::test::command_output("ffprobe -v error -show_entries stream=sample_rate -of csv=p=0 " +
                                         repair::test::quoted(s["output_path"].get<std::string>())),
            "44100\n");

  // A phone video that stopped before its movie box was written.
  const std::string clip = f.put("clip.mp4", without_moov(repair::test::read_file(media / "h264_aac.mp4")));
  // The reference is a separate recording with its movie box intact, not the uncut form of the
  // clip.
  const std::string ref = f.put("ref.mp4", repair::test::read_file(media / "h264_aac_ref.mp4"));
  const Answer video = f.run({{"path", clip}, {"reference", ref}, {"destDir", folder}});
  ASSERT_TRUE(video.ok) << video.json;
  const auto v = nlohmann::json::parse(video.json);
  EXPECT_EQ(v["engine_id"], "mp4-reference-rebuild");
  EXPECT_EQ(v["output_path"], folder + "/clip.repaired.mp4");
  EXPECT_EQ(v["before"], "Invalid");
  EXPECT_TRUE(repair::test::decodes_cleanly(v["output_path"].get<std::string>()));
  EXPECT_EQ(v["actions"][0], "mp4.rebuilt_from_reference");

  // A recording of another resolution cannot borrow this reference's header.
  const std::string inband_ref = f.put("inband_ref.mp4", repair::test::read_file(media / "h264_inband_ref.mp4"));
  // Cut in the same way as the clip above, which could be repaired, so the missing movie box alone
  // does not explain the refusal.
  const std::string large = f.put("large.mp4", without_moov(repair::test::read_file(media / "h264_inband_320.mp4")));
  const Answer other = f.run({{"path", large}, {"reference", inband_ref}, {"destDir", folder}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(nlohmann::json::parse(other.json)["code"], "INVALID_DATA");
  // Compares just the part up to the colon, so the explanation after it may change freely.
  EXPECT_TRUE(nlohmann::json::parse(other.json)["detail"].get<std::string>().starts_with("mp4.reference_incompatible:"))
      << other.json;
  // A refused rebuild must not leave a file under the output name.
  EXPECT_FALSE(fs::exists(folder + "/large.repaired.mp4"));
}

}  // namespace
}  // namespace vl::ipc
