#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "safety/output.h"
#include "support/killed_writer.h"

namespace vl::safety {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  explicit Scratch(const std::string& name)
      : dir(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
};

std::vector<std::string> visible_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel.find(std::string(kPartialOutputPrefix)) == std::string::npos) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using ::vl::test::kill_mid_write;
using ::vl::test::signal_and_wait;

// Every kind of writer of the output home, killed half way: nothing appears under a final
// name (the program's own file keeps its old text whole), and the next run into the folder
// removes what was left and says how much.
TEST(OutputHomeTest, KilledWritersLeaveNothingUnderAFinalName) {
  const std::string half(1 << 20, 'a');
  struct Case {
    std::string kind;
    std::function<void(const fs::path& dir, int ready)> write;
    std::vector<std::string> visible_after;  // beside "old.txt", which every case starts with
  };
  const std::vector<Case> cases = {
      {"file",
       [&](const fs::path& dir, int ready) {
         auto out = PendingOutput::create(dir.string(), "sub/report.docx");
         if (!out || !out->write(half)) ::_exit(2);
         signal_and_wait(ready);
       },
       {"old.txt", "sub"}},
      {"outside tool",
       [&](const fs::path& dir, int ready) {
         auto out = PendingOutput::create(dir.string(), "BitLocker-x-decrypted.img");
         if (!out) ::_exit(2);
         out->hand_to_tool();
         std::ofstream(out->partial_path(), std::ios::binary) << half;
         signal_and_wait(ready);
       },
       {"old.txt"}},
      {"folder",
       [&](const fs::path& dir, int ready) {
         auto folder = PendingFolder::create(dir.string(), "VellarnRescue");
         if (!folder) ::_exit(2);
         std::ofstream(fs::path(folder->path()) / "program", std::ios::binary) << half;
         signal_and_wait(ready);
       },
       {"old.txt"}},
      {"own file replaced",
       [&](const fs::path& dir, int ready) {
         (void)replace_durably((dir / "old.txt").string(), [&](const PieceWriter& piece) -> Status {
           VL_TRY_STATUS(piece(half));
           signal_and_wait(ready);
           return {};
         });
         ::_exit(2);
       },
       {"old.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Scratch scratch("vl_output_kill");
    std::ofstream(scratch.dir / "old.txt") << "old";
    kill_mid_write([&](int ready) { c.write(scratch.dir, ready); });
    EXPECT_EQ(visible_names(scratch.dir), c.visible_after);
    EXPECT_EQ(text_of(scratch.dir / "old.txt"), "old");
    EXPECT_EQ(clean_partial_leftovers(scratch.dir.string()), std::string(kRemovedPartialOutputs) + ":1");
    EXPECT_EQ(clean_partial_leftovers(scratch.dir.string()), "");
    for (const auto& e : fs::recursive_directory_iterator(scratch.dir)) {
      EXPECT_FALSE(is_partial_output_name(e.path().filename().string())) << e.path();
    }
  }
}

// The writers of documents and of the program's own files clean their own folder (not below
// it) of what killed runs left, and never touch a partial that a live process is writing.
TEST(OutputHomeTest, DocumentAndOwnFileWritersRemoveLeftoversOfKilledRunsOnly) {
  Scratch scratch("vl_output_own_clean");
  fs::create_directories(scratch.dir / "sub");
  const auto partials_in = [](const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += is_partial_output_name(e.path().filename().string());
    return n;
  };
  const std::string half(1 << 16, 'a');
  // A killed save of the program's own file, and a killed write one folder down.
  kill_mid_write([&](int ready) {
    (void)replace_durably((scratch.dir / "settings.json").string(), [&](const PieceWriter& piece) -> Status {
      VL_TRY_STATUS(piece(half));
      signal_and_wait(ready);
      return {};
    });
    ::_exit(2);
  });
  kill_mid_write([&](int ready) {
    auto out = PendingOutput::create((scratch.dir / "sub").string(), "deep.bin");
    if (!out || !out->write(half)) ::_exit(2);
    signal_and_wait(ready);
  });
  // A writer still at work.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    ::close(fds[0]);
    auto out = PendingOutput::create(scratch.dir.string(), "busy.bin");
    if (!out || !out->write(half)) ::_exit(2);
    signal_and_wait(fds[1]);
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  ASSERT_EQ(partials_in(scratch.dir), 2u);

  ASSERT_TRUE(replace_durably((scratch.dir / "settings.json").string(), "{}"));
  EXPECT_EQ(partials_in(scratch.dir), 1u) << "the live writer's partial stays";
  EXPECT_EQ(partials_in(scratch.dir / "sub"), 1u) << "only the folder itself is cleaned";

  ::kill(live, SIGKILL);
  int status = 0;
  ::waitpid(live, &status, 0);
  auto written = write_output(scratch.dir.string(), "report.csv", std::string_view("a,b\r\n"));
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(partials_in(scratch.dir), 0u);
  EXPECT_EQ(visible_names(scratch.dir), (std::vector<std::string>{"report.csv", "settings.json", "sub"}));
  EXPECT_EQ(text_of(scratch.dir / "settings.json"), "{}");
}

// Outputs that are whole get their names without replacing anything; a folder is named only
// when committed.
TEST(OutputHomeTest, CommitNeverReplacesAndFoldersAppearWhole) {
  Scratch scratch("vl_output_commit");
  std::ofstream(scratch.dir / "a.txt") << "first";
  auto written = write_output(scratch.dir.string(), "a.txt", std::span(reinterpret_cast<const uint8_t*>("second"), 6));
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(fs::path(*written).filename(), "a (1).txt");
  EXPECT_EQ(text_of(scratch.dir / "a.txt"), "first");
  EXPECT_EQ(text_of(*written), "second");

  auto folder = PendingFolder::create(scratch.dir.string(), "Rescue");
  ASSERT_TRUE(folder.has_value());
  std::ofstream(fs::path(folder->path()) / "run.sh") << "#!/bin/sh\n";
  EXPECT_FALSE(fs::exists(scratch.dir / "Rescue"));
  auto named = folder->commit();
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(text_of(scratch.dir / "Rescue" / "run.sh"), "#!/bin/sh\n");

  // A discarded output leaves nothing.
  {
    auto dropped = PendingOutput::create(scratch.dir.string(), "b.txt");
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(dropped->write("half"));
  }
  EXPECT_EQ(visible_names(scratch.dir), (std::vector<std::string>{"Rescue", "Rescue/run.sh", "a (1).txt", "a.txt"}));
  EXPECT_EQ(clean_partial_leftovers(scratch.dir.string()), "");
}

// A batch committed in two steps, a judge between them: after the one flush every output counts
// as flushed (its own flush has nothing left to do), one given up on is left out and leaves
// nothing, and the others get their names in order, one inside a tmpfs mounted in the
// destination (another file system, committed alone) among them when a mount is possible.
TEST(OutputHomeTest, ABatchInTwoStepsNamesWhatTheJudgeKept) {
  Scratch scratch("vl_output_batch");
  const fs::path mnt = scratch.dir / "mounted";
  fs::create_directories(mnt);
  const bool mounted = ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") == 0;
  struct Unmount {
    fs::path p;
    bool on;
    ~Unmount() {
      if (on) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{mnt, mounted};
  OutputBatch batch(scratch.dir.string());
  std::vector<PendingOutput> outputs;
  for (const char* wanted : {"a.txt", "a.txt", "dropped.txt", "mounted/m.txt"}) {
    auto out = PendingOutput::create(scratch.dir.string(), wanted);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    ASSERT_TRUE(out->write(std::string_view(wanted)));
    outputs.push_back(std::move(*out));
  }
  std::vector<PendingOutput*> all;
  for (PendingOutput& o : outputs) all.push_back(&o);
  batch.flush_contents(all);
  for (PendingOutput* o : all) ASSERT_TRUE(o->flush());
  outputs[2].discard();
  const std::vector<PendingOutput*> kept{&outputs[0], &outputs[1], &outputs[3]};
  const auto named = batch.name(kept);
  ASSERT_EQ(named.size(), 3u);
  for (const auto& n : named) ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(fs::path(*named[0]).filename(), "a.txt");
  EXPECT_EQ(fs::path(*named[1]).filename(), "a (1).txt");
  EXPECT_EQ(text_of(*named[2]), "mounted/m.txt");
  EXPECT_EQ(visible_names(scratch.dir), (std::vector<std::string>{"a (1).txt", "a.txt", "mounted", "mounted/m.txt"}));
  for (const auto& e : fs::recursive_directory_iterator(scratch.dir)) {
    EXPECT_FALSE(is_partial_output_name(e.path().filename().string())) << e.path();
  }
}

// Two batches one after the other: the first one's names wait for the second one's flush,
// which stands for them too (a batch of one file then flushes the file system all the same),
// and settle answers them without a flush of its own; names settled on their own are flushed
// there.
TEST(OutputHomeTest, NamesOfABatchAreMadeDurableByTheNextBatchsFlush) {
  Scratch scratch("vl_output_batch_names");
  const auto written = [&](const char* wanted) {
    auto out = PendingOutput::create(scratch.dir.string(), wanted);
    EXPECT_TRUE(out.has_value());
    EXPECT_TRUE(out->write(std::string_view(wanted)));
    return std::move(*out);
  };
  OutputBatch first(scratch.dir.string());
  std::vector<PendingOutput> one;
  one.push_back(written("a.txt"));
  one.push_back(written("b.txt"));
  std::vector<PendingOutput*> one_all{&one[0], &one[1]};
  first.flush_contents(one_all);
  OutputBatch second(scratch.dir.string());
  OutputBatch::Names names = first.name_unflushed(one_all);
  EXPECT_EQ(names.unflushed, (std::vector<bool>{true, true}));
  EXPECT_FALSE(names.flushed);
  std::vector<PendingOutput> two;
  two.push_back(written("c.txt"));
  std::vector<PendingOutput*> two_all{&two[0]};
  second.flush_contents(two_all, names);
  EXPECT_TRUE(names.flushed);
  const auto settled = first.settle(std::move(names));
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(fs::path(settled[0].value()).filename(), "a.txt");
  EXPECT_EQ(fs::path(settled[1].value()).filename(), "b.txt");
  const auto last = second.name(two_all);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(text_of(last[0].value()), "c.txt");
  EXPECT_EQ(visible_names(scratch.dir), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

  // Names no later flush covered are flushed when settled.
  OutputBatch third(scratch.dir.string());
  std::vector<PendingOutput> three;
  three.push_back(written("d.txt"));
  three.push_back(written("e.txt"));
  std::vector<PendingOutput*> three_all{&three[0], &three[1]};
  third.flush_contents(three_all);
  OutputBatch::Names waiting = third.name_unflushed(three_all);
  EXPECT_FALSE(waiting.flushed);
  const auto alone = third.settle(std::move(waiting));
  for (const auto& n : alone) EXPECT_TRUE(n.has_value());
  EXPECT_EQ(visible_names(scratch.dir), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}));
}

// Names given folder by folder side by side: a body run for every folder at once, the last
// folder first, still gives each output the name it gets in its own order within its folder.
TEST(OutputHomeTest, FoldersNamedSideBySideKeepTheOrderWithinEach) {
  Scratch scratch("vl_output_batch_side");
  OutputBatch batch(scratch.dir.string());
  std::vector<PendingOutput> outputs;
  for (int round = 0; round < 3; ++round) {
    for (const char* folder : {"A", "B", "C"}) {
      const std::string wanted = std::string(folder) + "/x.txt";
      auto out = PendingOutput::create(scratch.dir.string(), wanted);
      ASSERT_TRUE(out.has_value()) << out.error().message;
      ASSERT_TRUE(out->write(wanted + std::to_string(round)));
      outputs.push_back(std::move(*out));
    }
  }
  std::vector<PendingOutput*> all;
  for (PendingOutput& o : outputs) all.push_back(&o);
  batch.flush_contents(all);
  size_t groups = 0;
  const OutputBatch::ForEach side_by_side = [&](size_t count, const std::function<void(size_t)>& body) {
    groups = count;
    std::vector<std::thread> threads;
    for (size_t g = count; g-- > 0;) threads.emplace_back([&body, g] { body(g); });
    for (std::thread& t : threads) t.join();
  };
  const auto settled = batch.settle(batch.name_unflushed(all, side_by_side));
  EXPECT_EQ(groups, 3u);
  ASSERT_EQ(settled.size(), outputs.size());
  for (size_t i = 0; i < settled.size(); ++i) {
    ASSERT_TRUE(settled[i].has_value()) << settled[i].error().message;
    const std::string folder(1, "ABC"[i % 3]);
    const size_t round = i / 3;
    const std::string name = round == 0 ? "x.txt" : "x (" + std::to_string(round) + ").txt";
    EXPECT_EQ(fs::relative(*settled[i], scratch.dir).string(), folder + "/" + name);
    EXPECT_EQ(text_of(*settled[i]), folder + "/x.txt" + std::to_string(round));
  }
}

// A destination that fills up: the write fails as a destination error and the partial is gone.
TEST(OutputHomeTest, FullDestinationLeavesNoPartial) {
  Scratch scratch("vl_output_full");
  const fs::path mnt = scratch.dir / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root)";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::vector<uint8_t> big(1 << 20, 7);
  auto written = write_output(mnt.string(), "big.bin", big);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ErrorKind::DestinationInvalid);
  EXPECT_NE(written.error().message.find("os error 28"), std::string::npos) << written.error().message;
  EXPECT_TRUE(fs::is_empty(mnt));
}

}  // namespace
}  // namespace vl::safety
