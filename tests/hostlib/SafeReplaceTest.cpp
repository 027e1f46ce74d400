// Every writing call of the host library, with the kernel's writes failing
// from each of many file offsets on: the call either does the whole job or
// throws an Error that names the user's file and gives the system's reason,
// and then the file is byte for byte what it was and nothing is left beside
// it. Also: messages that tell an unreadable file's kind apart; the staged
// write's own checks, reached through its class: a change by another writer
// found at commit, staging names for every name that fits a folder, and the
// removal of what an interrupted write left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "../../hostlib/src/SafeOutput.h"
#include "../tools/HostTestSupport.h"
#include "KernelChecks.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"

namespace {

using namespace Vantor::Gif;

Frame Noise(int32_t w, int32_t h, int seed) {
  IndexedImage image;
  image.width = w;
  image.height = h;
  for (int i = 0; i < 16; ++i)
    image.palette.push_back(Rgb{uint8_t(i * 16), uint8_t(255 - i * 9), uint8_t(seed * 40 + i)});
  uint32_t state = uint32_t(seed) * 2654435761u + 1;
  for (int32_t i = 0; i < w * h; ++i) {
    state = state * 1103515245u + 12345u;
    image.pixels.push_back(uint8_t((state >> 16) % 16));
  }
  Frame frame;
  frame.image = std::move(image);
  return frame;
}

size_t EntriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

struct WritingCall {
  const char* name;
  std::function<void(const std::string& path)> run;
};

std::vector<WritingCall> WritingCalls() {
  const Frame extra = Noise(24, 20, 9);
  return {
      {"CreateGif",
       [](const std::string& path) {
         CreateGif(path, {Noise(24, 20, 1), Noise(24, 20, 2)});
       }},
      {"AppendPage", [extra](const std::string& path) { AppendPage(path, extra); }},
      {"InsertPage", [extra](const std::string& path) { InsertPage(path, 2, extra); }},
      {"ReplacePage", [extra](const std::string& path) { ReplacePage(path, 1, extra); }},
      {"DeletePage", [](const std::string& path) { DeletePage(path, 2); }},
      // The rewrites write page by page as the frames are planned.
      {"OptimizeGifFile", [](const std::string& path) { OptimizeGifFile(path, path); }},
      {"CoalesceGifFile", [](const std::string& path) { CoalesceGifFile(path, path); }},
      {"GifPageWriter",
       [](const std::string& path) {
         SaveOptions options;
         options.screenWidth = 24;
         options.screenHeight = 20;
         options.bitsPerPixel = 4;
         GifPageWriter writer(path, options);
         for (int seed = 4; seed < 7; ++seed) writer.Add(Noise(24, 20, seed));
         writer.Finish();
       }},
  };
}

// Injected faults in the kernel's file layer: write-backs that fail as on a
// full device, and writes that come back short. Each must fail the call with
// the reason, or leave the call's whole result.
TEST(SafeReplace, FailedKernelWritesFailTheCallAndKeepTheFile) {
  hosttest::ScratchDir dir;
  const std::string target = dir / "target.gif";
  CreateGif(target, {Noise(24, 20, 1), Noise(24, 20, 2), Noise(24, 20, 3)});
  const std::string original = hosttest::ReadText(target);
  struct Fault {
    int32_t kind;
    const char* reason;
  } faults[] = {{V_FAULT_WRITE_BACK, std::strerror(ENOSPC)},
                {V_FAULT_SHORT_WRITE, std::strerror(EIO)}};
  for (const WritingCall& call : WritingCalls()) {
    SCOPED_TRACE(call.name);
    hosttest::WriteBytes(target, original);
    call.run(target);
    const std::string clean = hosttest::ReadText(target);
    for (const Fault& fault : faults) {
      int failures = 0;
      const size_t step = std::max<size_t>(1, clean.size() / 60);
      for (size_t at = 0; at <= clean.size() + step; at += step) {
        SCOPED_TRACE("fault " + std::to_string(fault.kind) + " at " + std::to_string(at));
        hosttest::WriteBytes(target, original);
        bool threw = false;
        {
          testgif::FaultGuard guard(fault.kind, int64_t(at));
          try {
            call.run(target);
          } catch (const Error& e) {
            threw = true;
            EXPECT_EQ(e.path(), target);
            EXPECT_NE(e.Line().find(fault.reason), std::string::npos) << e.Line();
          }
        }
        testgif::ExpectKernelClean();
        ASSERT_EQ(EntriesIn(dir.path()), 1u) << "a temporary file was left behind";
        if (threw) {
          ++failures;
          EXPECT_TRUE(hosttest::ReadText(target) == original) << "a failed call changed the file";
        } else {
          EXPECT_TRUE(hosttest::ReadText(target) == clean) << "success with other bytes";
        }
      }
      EXPECT_GT(failures, 5) << "the faults did not reach the writes";
    }
  }
}

TEST(SafeReplace, UnreadableFilesAreToldApart) {
  hosttest::ScratchDir dir;
  CreateGif(dir / "good.gif", {Noise(8, 8, 1)});
  const std::string good = hosttest::ReadText(dir / "good.gif");
  const std::string withTable = good.substr(0, 13 + 3 * (2 << (good[10] & 7)));
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
    const char* neverSays;
  } cases[] = {
      {"text.gif", "this is a text file, not a picture\n", "not a GIF file", "truncated"},
      {"empty.gif", "", "empty", "truncated"},
      {"header-only.gif", "GIF89a\x01", "truncated", "not a GIF"},
      {"no-image.gif", withTable + ";", "has no image", "not a GIF"},
      {"no-image-no-trailer.gif", withTable, "truncated", "not a GIF"},
      {"cut-in-image.gif", good.substr(0, good.size() - 6), "truncated", "not a GIF"},
      {"stray-byte.gif", withTable + "\x7f", "damaged", "truncated"},
      {"stray-byte-after-page.gif", good.substr(0, good.size() - 1) + "\x7f", "damaged",
       "not a GIF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosttest::WriteBytes(dir / c.name, c.bytes);
    try {
      Limits strict;
      strict.strict = true;  // refuse what a tolerant reader would read up to the damage
      GifReader reader(dir / c.name, strict);
      ADD_FAILURE() << "read as a GIF";
    } catch (const Error& e) {
      EXPECT_EQ(e.path(), dir / c.name);
      EXPECT_NE(e.Line().find(c.says), std::string::npos) << e.Line();
      EXPECT_EQ(e.Line().find(c.neverSays), std::string::npos) << e.Line();
    }
  }
}

// A written file that would not read back within the caller's limits fails
// the write with the limit still named, so a tool can say how to raise it.
TEST(SafeReplace, ReadBackBeyondTheLimitsStaysALimitError) {
  hosttest::ScratchDir dir;
  Frame flat = Noise(256, 256, 1);
  auto& pixels = std::get<IndexedImage>(flat.image).pixels;
  std::fill(pixels.begin(), pixels.end(), uint8_t(3));
  SaveOptions options;
  options.limits.maxPixelsPerFileByte = 16;  // a flat frame codes far smaller
  options.limits.pixelAllowance = 0;
  // One page, and many on threads, whose pages are read back as they are
  // coded: the limit is the whole file's.
  for (size_t count : {1, 24}) {
    SCOPED_TRACE(std::to_string(count) + " pages");
    options.threads = count == 1 ? 1 : 4;
    try {
      CreateGif(dir / "flat.gif", std::vector<Frame>(count, flat), options);
      ADD_FAILURE() << "wrote a file beyond the limits";
    } catch (const LimitExceeded& e) {
      EXPECT_EQ(e.path(), dir / "flat.gif");
      EXPECT_EQ(e.kind(), LimitExceeded::Kind::kPixelsPerFileByte);
      EXPECT_NE(e.Line().find("left unchanged"), std::string::npos) << e.Line();
    }
    EXPECT_EQ(EntriesIn(dir.path()), 0u);
  }
  testgif::ExpectKernelClean();
}

// A page coded into a scratch file is read back there before it is joined:
// its exact indices pass, other indices or a page beyond the limit of
// pixels per page fail, under the user's file's name.
TEST(SafeReplace, CodedPagesAreReadBackBeforeTheyAreJoined) {
  hosttest::ScratchDir dir;
  const std::string scratch = dir / "scratch.gif", target = dir / "target.gif";
  const Frame frame = Noise(24, 20, 1);
  CreateGif(scratch, {frame});
  const IndexedImage& given = std::get<IndexedImage>(frame.image);
  IndexedImage otherPixel = given, otherShape = given;
  otherPixel.pixels[137] ^= 1;
  otherShape.width = 20;
  otherShape.height = 24;
  Limits small;
  small.maxPixelsPerPage = 24 * 20 - 1;
  struct Case {
    const char* name;
    const IndexedImage& indices;
    Limits limits;
    const char* says;  // nullptr: reads back
  } cases[] = {
      {"the same", given, Limits{}, nullptr},
      {"one pixel other", otherPixel, Limits{}, "page 7 does not read back as the pixels given"},
      {"another shape", otherShape, Limits{}, "page 7 does not read back as the pixels given"},
      {"too large", given, small, "more than the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      detail::CheckCodedPage(target, scratch, 7, c.indices, c.limits);
      EXPECT_EQ(c.says, nullptr) << "read back as other pixels";
    } catch (const Error& e) {
      ASSERT_NE(c.says, nullptr) << e.Line();
      EXPECT_EQ(e.path(), target);
      EXPECT_NE(e.Line().find(c.says), std::string::npos) << e.Line();
      EXPECT_NE(e.Line().find("left unchanged"), std::string::npos) << e.Line();
      EXPECT_EQ(dynamic_cast<const LimitExceeded*>(&e) != nullptr, c.limits.maxPixelsPerPage < 480);
    }
  }
}

// The writes of many pages on several threads, whose pages are read back
// as they are coded: a page beyond the limit of pixels per page anywhere in
// the file, and reads that come back short at any offset (of the scratch
// files and of the staging file), fail the write with the reason and leave
// nothing; a write that succeeds has the bytes of a clean one.
TEST(SafeReplace, WritesOnThreadsCheckEveryPage) {
  hosttest::ScratchDir dir;
  const std::string target = dir / "target.gif";
  std::vector<Frame> frames;
  for (int seed = 1; seed <= 24; ++seed) frames.push_back(Noise(96, 96, seed));
  struct Writer {
    const char* name;
    std::function<void(const std::vector<Frame>&, const SaveOptions&)> run;
    bool appends = false;  // to a file of one page made first
  } writers[] = {
      {"CreateGif",
       [&](const std::vector<Frame>& f, const SaveOptions& o) { CreateGif(target, f, o); }},
      {"AppendPages",
       [&](const std::vector<Frame>& f, const SaveOptions& o) {
         if (!std::filesystem::exists(target)) CreateGif(target, {Noise(96, 96, 0)});
         AppendPages(target, f, o);
       },
       true},
      {"GifPageWriter",
       [&](const std::vector<Frame>& f, const SaveOptions& o) {
         SaveOptions options = o;
         options.screenWidth = 96;
         options.screenHeight = 96;
         options.bitsPerPixel = 4;
         GifPageWriter writer(target, options);
         for (const Frame& frame : f) writer.Add(frame);
         writer.Finish();
       },
       false},
  };
  for (const Writer& writer : writers) {
    for (int32_t threads : {1, 4}) {
      SCOPED_TRACE(std::string(writer.name) + " on " + std::to_string(threads) + " threads");
      SaveOptions options;
      options.threads = threads;
      std::filesystem::remove(target);
      if (writer.appends) CreateGif(target, {Noise(96, 96, 0)});
      const std::string before = writer.appends ? hosttest::ReadText(target) : std::string();
      // Written before a fresh start of each case below.
      auto fresh = [&] {
        std::filesystem::remove(target);
        if (writer.appends) hosttest::WriteBytes(target, before);
      };
      writer.run(frames, options);
      const std::string clean = hosttest::ReadText(target);
      for (size_t large : {size_t(0), size_t(13), frames.size() - 1}) {
        SCOPED_TRACE("frame " + std::to_string(large + 1) + " too large");
        std::vector<Frame> withLarge = frames;
        withLarge[large] = Noise(97, 96, 99);
        SaveOptions limited = options;
        limited.limits.maxPixelsPerPage = 96 * 96;
        fresh();
        try {
          writer.run(withLarge, limited);
          ADD_FAILURE() << "wrote a page beyond the limit";
        } catch (const LimitExceeded& e) {
          EXPECT_EQ(e.path(), target);
          EXPECT_EQ(e.kind(), LimitExceeded::Kind::kPixelsPerPage);
          EXPECT_NE(e.Line().find("left unchanged"), std::string::npos) << e.Line();
        }
        EXPECT_EQ(EntriesIn(dir.path()), writer.appends ? 1u : 0u);
        if (writer.appends) {
          EXPECT_TRUE(hosttest::ReadText(target) == before);
        }
      }
      int failures = 0;
      const size_t step = std::max<size_t>(1, clean.size() / 40);
      for (size_t at = 0; at <= clean.size(); at += step) {
        SCOPED_TRACE("reads short at " + std::to_string(at));
        fresh();
        bool threw = false;
        try {
          testgif::FaultGuard guard(V_FAULT_SHORT_READ, int64_t(at));
          writer.run(frames, options);
        } catch (const Error& e) {
          threw = true;
          EXPECT_EQ(e.path(), target) << e.Line();
        }
        testgif::ExpectKernelClean();
        ASSERT_EQ(EntriesIn(dir.path()), threw && !writer.appends ? 0u : 1u)
            << "a temporary file was left behind";
        if (threw) {
          ++failures;
          if (writer.appends) {
            EXPECT_TRUE(hosttest::ReadText(target) == before);
          }
        } else {
          EXPECT_TRUE(hosttest::ReadText(target) == clean) << "success with other bytes";
        }
      }
      EXPECT_GT(failures, 5) << "the faults did not reach the reads";
    }
  }
  testgif::ExpectKernelClean();
}

using detail::EditLock;
using detail::SafeOutput;
constexpr SafeOutput::Staging kStagings[] = {SafeOutput::Staging::UnnamedWherePossible,
                                             SafeOutput::Staging::Named};

std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// Another program's change between the edit's read and its commit: the
// commit refuses with the reason, and the other change is what stays.
TEST(SafeReplace, ChangeByAnotherWriterIsRefusedAtCommit) {
  hosttest::ScratchDir dir;
  const std::string target = dir / "target.gif";
  CreateGif(target, {Noise(24, 20, 1), Noise(24, 20, 2)});
  const std::string original = hosttest::ReadText(target);
  struct Change {
    const char* name;
    std::function<void()> make;  // empty: no change, the commit goes ahead
  } changes[] = {
      {"none", {}},
      {"same bytes written again", [&] { hosttest::WriteBytes(target, original); }},
      {"bytes added", [&] { hosttest::WriteBytes(target, original + "x"); }},
      {"replaced by a rename",
       [&] {
         hosttest::WriteBytes(dir / "other", original);
         std::filesystem::rename(dir / "other", target);
       }},
      {"mode changed", [&] { ::chmod(target.c_str(), 0600); }},
  };
  for (SafeOutput::Staging staging : kStagings) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.name) + (staging == kStagings[1] ? ", named" : ""));
      hosttest::WriteBytes(target, original);
      ::chmod(target.c_str(), 0644);
      std::string now;
      try {
        SafeOutput out(target, SafeOutput::Kind::Edit, staging);
        const std::string ours = "the edit's own version\n";
        ASSERT_EQ(::ftruncate(out.fd(), 0), 0);
        ASSERT_EQ(::pwrite(out.fd(), ours.data(), ours.size(), 0), ssize_t(ours.size()));
        if (change.make) change.make();
        now = hosttest::ReadText(target);
        out.Commit();
        EXPECT_FALSE(change.make) << "committed over another writer's change";
        EXPECT_TRUE(hosttest::ReadText(target) == ours);
      } catch (const Error& e) {
        EXPECT_TRUE(change.make) << e.Line();
        EXPECT_EQ(e.path(), target);
        EXPECT_NE(e.Line().find("changed while it was being edited; nothing was written"),
                  std::string::npos)
            << e.Line();
        EXPECT_TRUE(hosttest::ReadText(target) == now) << "the other writer's change was lost";
      }
      EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"target.gif"});
    }
  }
}

// Names up to the longest a folder takes (255 bytes) are written and edited
// on both staging paths; the staging name stays within that length, stays
// recognisable, and tells apart long names that share their first bytes.
TEST(SafeReplace, EveryNameThatFitsItsFolderCanBeWritten) {
  hosttest::ScratchDir dir;
  CreateGif(dir / "source.gif", {Noise(8, 8, 1)});
  const std::string bytes = hosttest::ReadText(dir / "source.gif");
  std::filesystem::remove(dir / "source.gif");
  for (size_t length : {size_t(8), size_t(242), size_t(243), size_t(255)}) {
    for (SafeOutput::Staging staging : kStagings) {
      const std::string a = std::string(length - 5, 'a') + "1.gif";
      const std::string b = std::string(length - 5, 'a') + "2.gif";
      SCOPED_TRACE(std::to_string(length) + (staging == kStagings[1] ? ", named" : ""));
      std::set<std::string> stems;
      for (const std::string& name : {a, b}) {
        SafeOutput out(dir / name, SafeOutput::Kind::NewFile, staging);
        ASSERT_EQ(::write(out.fd(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        if (staging == SafeOutput::Staging::Named) {
          const std::string own = std::filesystem::path(out.stagingPath()).filename().string();
          EXPECT_LE(own.size(), 255u);
          ASSERT_EQ(own.substr(0, 9), "." + name.substr(0, 8));
          EXPECT_EQ(own.substr(own.size() - 12, 6), ".vgif-");
          stems.insert(own.substr(0, own.size() - 6));
        }
        out.Commit();
      }
      if (staging == SafeOutput::Staging::Named) {
        EXPECT_EQ(stems.size(), 2u);
      }
      AppendPage(dir / a, Noise(8, 8, 2));
      ReplacePage(dir / b, 1, Noise(8, 8, 3));
      EXPECT_EQ(GifReader(dir / a).pageCount(), 2);
      EXPECT_EQ(NamesIn(dir.path()), (std::set<std::string>{a, b}));
      std::filesystem::remove(dir / a);
      std::filesystem::remove(dir / b);
    }
  }
}

// Staging files an interrupted write left (named staging on a file system
// without O_TMPFILE; a kill between naming the staging file and the rename)
// go with the next edit of the same file, and nothing else does.
TEST(SafeReplace, LeftoversOfAnInterruptedWriteGoWithTheNextEdit) {
  hosttest::ScratchDir dir;
  const std::string target = dir / "t.gif";
  const std::string longName = std::string(250, 'l') + ".gif";
  CreateGif(target, {Noise(8, 8, 1)});
  CreateGif(dir / longName, {Noise(8, 8, 1)});
  const timespec hourAgo{::time(nullptr) - 3600, 0}, inAnHour{::time(nullptr) + 3600, 0};
  auto leave = [&](const std::string& name, timespec when) {
    hosttest::WriteBytes(dir / name, "half a file");
    const timespec times[2] = {when, when};
    ::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
  };
  // The staging name of the long name, as a write of it makes one.
  std::string longLeftover;
  {
    std::filesystem::rename(dir / longName, dir / "aside");
    SafeOutput out(dir / longName, SafeOutput::Kind::NewFile, SafeOutput::Staging::Named);
    longLeftover = std::filesystem::path(out.stagingPath()).filename().string();
    std::filesystem::rename(dir / "aside", dir / longName);
  }
  struct Leftover {
    std::string name;
    timespec when;
    bool goes;
  } leftovers[] = {
      {".t.gif.vgif-Ab12cd", hourAgo, true},
      {".t.gif.vgif-Zz9900", hourAgo, true},
      {longLeftover, hourAgo, true},
      {".t.gif.vgif-Ab12ce", inAnHour, false},  // newer than the edit
      {".t.gif.vgif-Ab12c", hourAgo, false},    // not the tool's pattern
      {".t.gif.vgif-Ab12c!", hourAgo, false},
      {".u.gif.vgif-Ab12cd", hourAgo, false},  // another file's
      {"t.gif.vgif-Ab12cd", hourAgo, false},
  };
  for (const Leftover& l : leftovers) leave(l.name, l.when);
  std::set<std::string> kept = {"t.gif", longName};
  for (const Leftover& l : leftovers)
    if (!l.goes) kept.insert(l.name);
  ASSERT_EQ(::mkfifo((dir / ".t.gif.vgif-Fifo00").c_str(), 0600), 0);  // not a file
  kept.insert(".t.gif.vgif-Fifo00");
  if (::geteuid() == 0) {  // another user's, which this one must not remove
    leave(".t.gif.vgif-Nobody", hourAgo);
    ASSERT_EQ(::chown((dir / ".t.gif.vgif-Nobody").c_str(), 65534, 65534), 0);
    kept.insert(".t.gif.vgif-Nobody");
  }
  // A live write of the same name, begun while the file was away: its
  // staging file is old but held.
  std::filesystem::rename(target, dir / "aside");
  SafeOutput live(target, SafeOutput::Kind::NewFile, SafeOutput::Staging::Named);
  std::filesystem::rename(dir / "aside", target);
  const timespec times[2] = {hourAgo, hourAgo};
  ASSERT_EQ(::futimens(live.fd(), times), 0);
  const std::string liveName = std::filesystem::path(live.stagingPath()).filename().string();
  kept.insert(liveName);

  // A real interrupted edit: a process killed with its named staging file
  // written. (No thread of this process runs at this point, so the child
  // may use the library.)
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SafeOutput out(target, SafeOutput::Kind::Edit, SafeOutput::Staging::Named);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::set<std::string> left = NamesIn(dir.path());
  for (const std::string& name : kept) left.erase(name);
  for (const Leftover& l : leftovers) left.erase(l.name);
  ASSERT_EQ(left.size(), 1u) << "the killed edit left no staging file";
  EXPECT_EQ(left.begin()->substr(0, 12), ".t.gif.vgif-");

  AppendPage(target, Noise(8, 8, 2));
  AppendPage(dir / longName, Noise(8, 8, 2));
  EXPECT_EQ(NamesIn(dir.path()), kept);
  EXPECT_EQ(GifReader(target).pageCount(), 2);
}

// A caller's hold of the edit lock across its own read and the edit: the
// edit on the same thread works under it (rather than waiting for itself),
// a change made after the hold was taken fails the edit, and an edit on
// another thread waits until the hold ends.
TEST(SafeReplace, LockedForEditCoversTheCallersReadAndTheEdit) {
  hosttest::ScratchDir dir;
  const std::string target = dir / "target.gif";
  CreateGif(target, {Noise(24, 20, 1), Noise(24, 20, 2)});
  const std::string original = hosttest::ReadText(target);
  {
    LockedForEdit hold(target);
    AppendPage(target, Noise(24, 20, 3));
  }
  EXPECT_EQ(GifReader(target).pageCount(), 3);
  {
    LockedForEdit hold(target);  // a rewrite in place replaces the file as a new one
    OptimizeGifFile(target, target);
  }
  EXPECT_EQ(GifReader(target).pageCount(), 3);

  hosttest::WriteBytes(target, original);
  {
    LockedForEdit hold(target);
    hosttest::WriteBytes(target, original);  // another program, between the read and the edit
    try {
      AppendPage(target, Noise(24, 20, 3));
      ADD_FAILURE() << "the edit did not see the change since the hold";
    } catch (const Error& e) {
      EXPECT_NE(e.Line().find("changed while it was being edited"), std::string::npos) << e.Line();
    }
  }
  EXPECT_TRUE(hosttest::ReadText(target) == original);
  EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"target.gif"});

  auto hold = std::make_unique<LockedForEdit>(target);
  std::atomic<bool> deleted{false};
  std::thread other([&] {
    DeletePage(target, 1);
    deleted = true;
  });
  const timespec pause{0, 200000000};
  ::nanosleep(&pause, nullptr);
  EXPECT_FALSE(deleted) << "an edit on another thread did not wait for the hold";
  AppendPage(target, Noise(24, 20, 3));
  hold.reset();
  other.join();
  EXPECT_EQ(GifReader(target).pageCount(), 2);  // 2 + 1 - 1: both edits
}

}  // namespace
