// The decode check of a written copy: it runs beside the copy's flush and structure check, on
// the copy under its hidden name, and the copy gets its name only once everything has ended
// well; a failure or a cancel on the way leaves neither the copy nor its hidden file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "entry_support.h"
#include "platform/executor.h"
#include "repair/entry.h"
#include "repair_support.h"
#include "safety/naming.h"
#include "support/gate.h"

namespace vl::repair {

using formats::Bytes;

namespace {

using test::ByteVec;
namespace fs = std::filesystem;

const ByteVec kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 1, 2, 3, 4};

// Writes the input with four bytes of its own after it; `check` judges the written copy, and
// `before` (when given) runs as the pieces are handed out, before anything is written.
class PiecesEngine final : public test::StubRepairEngine {
 public:
  using Check = std::function<Result<std::vector<std::string>>(Bytes, const CancelFlag&)>;
  explicit PiecesEngine(Check check, std::function<void()> before = nullptr)
      : check_(std::move(check)), before_(std::move(before)) {}
  std::string_view id() const override { return "repair.pieces"; }
  Result<RepairOutput> repair(Bytes, const CancelFlag&) const override { return fail(ErrorKind::NotSupported, "pieces only"); }
  bool writes_pieces() const override { return true; }
  Result<SplicedOutput> repair_pieces(Bytes bytes, const CancelFlag&) const override {
    if (before_) before_();
    SplicedOutput out;
    out.own = {'t', 'a', 'i', 'l'};
    out.pieces = {SplicedPiece{true, 0, bytes.size()}, SplicedPiece{false, 0, 4}};
    out.actions = {"pieces.done"};
    out.check = check_;
    return out;
  }

 private:
  Check check_;
  std::function<void()> before_;
};

// The input of every case, dir/photo.png, and the folder its copy goes to, dir/out.
void put_photo(const test::ScratchDir& dir) {
  test::write_file(dir / "photo.png", kPng);
  fs::create_directories(dir / "out");
}

RepairServices pieces_services(PiecesEngine::Check check, std::function<void()> before = nullptr) {
  RepairServices s;
  s.engines[FileKind::Png] = std::make_shared<const PiecesEngine>(std::move(check), std::move(before));
  return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits (a minute at most) until the flag is set; whether it was.
bool wait_for_cancel(const CancelFlag& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!flag.is_cancelled()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the decode saw of the copy it was given.
struct DecodeSeen {
  std::string path;
  uint64_t inode = 0;
  ByteVec bytes;
  std::vector<std::string> folder;  // the destination's names while it ran
};

ValidationReport decoded_report(const std::string& issue) {
  return ValidationReport{"fake-decode", {issue}, IntegrityStatus::PartiallyValid};
}

// The decode reads the very file that then gets the name, while nothing carries that name,
// and it runs while the structure check does; its report joins the copy's. The same holds
// for a rebuild from a reference.
TEST(RepairCopyDecode, TheDecodeReadsTheCopyThatGetsTheName) {
  test::ScratchDir dir;
  put_photo(dir);
  for (const bool reference : {false, true}) {
    SCOPED_TRACE(reference ? "reference rebuild" : "repair in pieces");
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    DecodeSeen seen;
    vl::test::Gate decode_started;
    std::atomic<bool> overlapped{false};
    auto decode = [&](const std::string& path, FileKind, const CancelFlag&) -> std::optional<ValidationReport> {
      seen.path = path;
      seen.inode = inode_of(path);
      seen.bytes = test::read_file(path);
      seen.folder = names_in(dir / "out");
      decode_started.open();
      return decoded_report("media.decode_errors:1: fake");
    };
    Result<RepairOutcome> r = fail(ErrorKind::Internal, "not run");
    ByteVec expected;
    if (!reference) {
      auto services = pieces_services([&](Bytes, const CancelFlag&) -> Result<std::vector<std::string>> {
        overlapped = decode_started.wait();
        return std::vector<std::string>{};
      });
      services.media_decode = decode;
      expected = kPng;
      expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
      r = repair_file_core(dir / "photo.png", dir / "out", test::repair_call(), services);
    } else {
      test::write_file(dir / "clip.mp4", test::bytes_of(std::string("\0\0\0\x14" "ftypisom\0\0\0\0isom", 20)));
      test::write_file(dir / "ref.mp4", test::bytes_of(std::string("\0\0\0\x14" "ftypisom\0\0\0\0isom", 20)));
      expected = test::bytes_of("rebuilt movie bytes");
      RepairServices services;
      services.mp4_reference = [&](Bytes, Bytes, const CancelFlag&) -> Result<RepairOutput> {
        return RepairOutput{expected, {}};
      };
      services.media_decode = decode;
      r = reference_repair(dir / "clip.mp4", dir / "ref.mp4", dir / "out", test::repair_call(), services);
      overlapped = true;  // a rebuild held whole has no check of the written file to overlap
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(overlapped) << "the decode ran while the structure check did";
    const fs::path named = *r->output_path;
    ASSERT_EQ(seen.folder.size(), 1u);
    EXPECT_TRUE(safety::is_partial_output_name(seen.folder[0])) << seen.folder[0];
    EXPECT_EQ(fs::path(seen.path).filename(), seen.folder[0]);
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{named.filename().string()});
    EXPECT_EQ(inode_of(named), seen.inode);
    EXPECT_EQ(seen.bytes, expected);
    EXPECT_EQ(test::read_file(named), expected);
    ASSERT_FALSE(r->after.issues.empty());
    EXPECT_EQ(r->after.issues.back(), "media.decode_errors:1: fake");
  }
}

// A decoder that names the file it read names the hidden one; the report the copy gets names
// the copy as it is named (the decode is run again there).
TEST(RepairCopyDecode, AReportThatNamesTheHiddenFileIsTakenOnTheNamedCopy) {
  test::ScratchDir dir;
  put_photo(dir);
  auto services = pieces_services(nullptr);
  std::vector<std::string> paths;
  services.media_decode = [&](const std::string& path, FileKind, const CancelFlag&) -> std::optional<ValidationReport> {
    paths.push_back(path);
    return decoded_report("media.decode_errors:1: " + path + ": Invalid data found when processing input");
  };
  auto r = repair_file_core(dir / "photo.png", dir / "out", test::repair_call(), services);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1], *r->output_path);
  EXPECT_EQ(r->after.issues.back(), "media.decode_errors:1: " + *r->output_path + ": Invalid data found when processing input");
}

// What goes wrong in a case of the tests below, while the decode of the copy runs.
enum class Fault { None, DecodeThrows, CheckFails, UserCancels };

// The copy's structure check of a case: it passes at once unless the case's fault is the
// check's; then it waits for the decode to start, and fails or lets the user cancel.
PiecesEngine::Check check_with_fault(Fault fault, vl::test::Gate& decode_started, const CancelFlag& user) {
  return [fault, &decode_started, &user](Bytes, const CancelFlag&) -> Result<std::vector<std::string>> {
    if (fault != Fault::CheckFails && fault != Fault::UserCancels) return std::vector<std::string>{};
    EXPECT_TRUE(decode_started.wait());
    if (fault == Fault::UserCancels) {
      user.cancel();
      return std::vector<std::string>{};
    }
    return fail(ErrorKind::OutputValidationFailed, "the copy does not hold together");
  };
}

// One case of the fault tables below: its scratch folder with the input in place, the user's
// cancel (the repair call's) and the gate the decode opens once it runs.
struct FaultCase {
  FaultCase() { put_photo(dir); }
  RepairServices services(Fault fault) { return pieces_services(check_with_fault(fault, decode_started, user)); }
  test::ScratchDir dir;
  const CancelFlag user;
  vl::test::Gate decode_started;
};

// Whatever fails beside the decode, or a cancel while it runs, leaves no copy and no hidden
// file, and a decode still running is stopped rather than waited for.
TEST(RepairCopyDecode, AFailureOrACancelLeavesNoCopy) {
  struct Case {
    const char* name;
    Fault fault;
    ErrorKind error;
  };
  const Case cases[] = {
      {"the decode throws", Fault::DecodeThrows, ErrorKind::Internal},
      {"the structure check fails while the decode runs", Fault::CheckFails, ErrorKind::OutputValidationFailed},
      {"the user cancels while the decode runs", Fault::UserCancels, ErrorKind::CancelledByUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultCase f;
    std::atomic<bool> stopped{false};
    auto services = f.services(c.fault);
    services.media_decode = [&](const std::string&, FileKind, const CancelFlag& cancel) -> std::optional<ValidationReport> {
      if (c.fault == Fault::DecodeThrows) throw std::runtime_error("decoder gone");
      f.decode_started.open();
      stopped = wait_for_cancel(cancel);
      return ValidationReport{"fake-decode", {"media.decode_check_incomplete"}, IntegrityStatus::Unknown};
    };
    auto r = repair_file_core(f.dir / "photo.png", f.dir / "out", test::repair_call(f.user), services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.error) << r.error().message;
    if (c.fault != Fault::DecodeThrows) {
      EXPECT_TRUE(stopped) << "the running decode was stopped";
    }
    EXPECT_TRUE(fs::is_empty(f.dir / "out")) << "neither the copy nor its hidden file is left";
  }
}

// A cancel (the shell's shutdown) that comes before the copy is written stops it before its
// first write (nothing is checked), and one that comes while the copy is checked leaves a
// check that proves nothing: either way "operation cancelled" and neither a copy nor its
// hidden file.
TEST(RepairCopyDecode, ACancelBeforeOrDuringTheCheckLeavesNoCopy) {
  for (const bool before_write : {true, false}) {
    SCOPED_TRACE(before_write ? "cancelled before the write" : "cancelled while the copy is checked");
    test::ScratchDir dir;
    put_photo(dir);
    const CancelFlag user;
    bool checked = false;
    auto services = pieces_services(
        [&](Bytes, const CancelFlag&) -> Result<std::vector<std::string>> {
          checked = true;
          user.cancel();
          return std::vector<std::string>{};
        },
        [&] {
          if (before_write) user.cancel();
        });
    auto r = repair_file_core(dir / "photo.png", dir / "out", test::repair_call(user), services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::CancelledByUser);
    EXPECT_EQ(r.error().message, "operation cancelled");
    EXPECT_EQ(checked, !before_write);
    EXPECT_TRUE(fs::is_empty(dir / "out")) << "neither the copy nor its hidden file is left";
  }
}

// Decoders made ready before the copy is written (services.prepare_media_decode): for a copy
// written in pieces they are asked for with the input's kind and size before anything is
// written (even the hidden file), they check the copy
// under its hidden name in place of media_decode, and they are ended before the repair
// answers, whether it ends well, a check fails beside them or the user cancels; neither the
// copy nor its hidden file is left after a failure.
TEST(RepairCopyDecode, DecodersMadeReadyBeforeTheWriteCheckTheCopyAndEndWithIt) {
  struct Case {
    const char* name;
    Fault fault;
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {"the repair ends well", Fault::None, std::nullopt},
      {"the structure check fails while the decode runs", Fault::CheckFails, ErrorKind::OutputValidationFailed},
      {"the user cancels while the decode runs", Fault::UserCancels, ErrorKind::CancelledByUser},
  };
  struct Seen {
    uint64_t bytes = 0;
    std::vector<uintmax_t> sizes_at_prepare;  // of the destination's files then
    std::string path;
    ByteVec read;
    bool stopped = false;
    bool ended = false;
  };
  class Prepared final : public PreparedMediaDecode {
   public:
    Prepared(Seen& seen, bool wait, vl::test::Gate& started) : seen_(seen), wait_(wait), started_(started) {}
    ~Prepared() override { seen_.ended = true; }
    std::optional<ValidationReport> decode(const std::string& path, const CancelFlag& cancel) override {
      seen_.path = path;
      seen_.read = test::read_file(path);
      started_.open();
      if (wait_) {
        seen_.stopped = wait_for_cancel(cancel);
        return ValidationReport{"fake-decode", {"media.decode_check_incomplete"}, IntegrityStatus::Unknown};
      }
      return decoded_report("media.decode_errors:1: made ready");
    }

   private:
    Seen& seen_;
    const bool wait_;
    vl::test::Gate& started_;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultCase f;
    Seen seen;
    auto services = f.services(c.fault);
    bool plain_decode = false;
    services.media_decode = [&](const std::string&, FileKind, const CancelFlag&) -> std::optional<ValidationReport> {
      plain_decode = true;
      return std::nullopt;
    };
    services.prepare_media_decode = [&](FileKind kind, uint64_t bytes) -> std::unique_ptr<PreparedMediaDecode> {
      EXPECT_EQ(kind, FileKind::Png);
      seen.bytes = bytes;
      for (const auto& e : fs::directory_iterator(f.dir / "out")) seen.sizes_at_prepare.push_back(fs::file_size(e.path()));
      return std::make_unique<Prepared>(seen, c.fault != Fault::None, f.decode_started);
    };
    auto r = repair_file_core(f.dir / "photo.png", f.dir / "out", test::repair_call(f.user), services);
    EXPECT_TRUE(seen.ended) << "what was made ready is ended before the repair answers";
    EXPECT_FALSE(plain_decode);
    EXPECT_EQ(seen.bytes, kPng.size());
    EXPECT_TRUE(seen.sizes_at_prepare.empty()) << "made ready before the copy is written";
    EXPECT_TRUE(safety::is_partial_output_name(fs::path(seen.path).filename().string())) << seen.path;
    ByteVec expected = kPng;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(seen.read, expected);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->after.issues.back(), "media.decode_errors:1: made ready");
      EXPECT_EQ(test::read_file(*r->output_path), expected);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
    EXPECT_TRUE(seen.stopped) << "the running decode was stopped";
    EXPECT_TRUE(fs::is_empty(f.dir / "out")) << "neither the copy nor its hidden file is left";
  }
}

// Where no worker takes the decode (an executor that refuses tasks), it runs on the caller's
// thread once the structure check is done, with the user's cancel.
TEST(RepairCopyDecode, WithoutAWorkerTheDecodeRunsOnTheCallersThread) {
  platform::Executor refusing(2);
  refusing.shutdown();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
    test::ScratchDir dir;
    put_photo(dir);
    const CancelFlag user;
    std::atomic<bool> checked{false};
    auto services = pieces_services([&](Bytes, const CancelFlag&) -> Result<std::vector<std::string>> {
      checked = true;
      if (cancel) user.cancel();
      return std::vector<std::string>{};
    });
    std::thread::id ran_on;
    bool saw_cancel = false, after_check = false;
    std::string path;
    services.media_decode = [&](const std::string& p, FileKind, const CancelFlag& flag) -> std::optional<ValidationReport> {
      ran_on = std::this_thread::get_id();
      after_check = checked;
      saw_cancel = flag.is_cancelled();
      path = p;
      return decoded_report("media.frames_decoded:video 0 keyframe(s), audio 9 frame(s)");
    };
    auto r = repair_file_core(dir / "photo.png", dir / "out", RepairCall{refusing, user}, services);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(after_check);
    EXPECT_EQ(saw_cancel, cancel);
    EXPECT_TRUE(safety::is_partial_output_name(fs::path(path).filename().string())) << path;
    if (cancel) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::CancelledByUser);
      EXPECT_TRUE(fs::is_empty(dir / "out"));
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"photo.repaired.png"});
    }
  }
}

}  // namespace
}  // namespace vl::repair
