// Every writing call of the host library, with the kernel's writes failing
// from each of many file offsets on: the call either does the whole job or
// throws an Error that names the user's file and gives the system's reason,
// and then the file is byte for byte what it was and nothing is left beside
// it. Also: messages that tell an unreadable file's kind apart.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "../tools/HostTestSupport.h"
#include "KernelChecks.h"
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

}  // namespace
