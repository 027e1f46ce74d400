// Standard streams for every command that reads one file: with "-" as its
// input (and "-o -" as its output where it writes one) a command gives the
// bytes it gives for the file by name, and standard output holds nothing
// else.
#include <gtest/gtest.h>

#include <filesystem>

#include "HostTestSupport.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"

namespace {

using namespace Vantor::Gif;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;

// Six frames of a square moving over a gradient, stored whole so that
// optimize has something to do, with a comment.
std::string Animation(const ScratchDir& dir) {
  std::vector<Frame> frames;
  for (int f = 0; f < 6; ++f) {
    RgbaImage image(32, 24);
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) {
        uint8_t* p = image.At(x, y);
        const bool square = x >= f * 4 && x < f * 4 + 8 && y >= 8 && y < 16;
        p[0] = square ? 200 : uint8_t(x * 6), p[1] = square ? 30 : uint8_t(y * 8);
        p[2] = 90, p[3] = 255;
      }
    Frame frame;
    frame.image = image;
    frame.attributes.delayMs = 80;
    frames.push_back(frame);
  }
  SaveOptions options;
  options.comment = "streamed";
  const std::string path = dir / "anim.gif";
  CreateGif(path, frames, options);
  return path;
}

TEST(StandardStreams, DashInAndOutGivesTheBytesOfTheNamedFiles) {
  ScratchDir dir;
  const std::string anim = Animation(dir);
  const std::string other = dir / "other.gif";
  std::filesystem::copy_file(anim, other);
  ASSERT_EQ(Vgif(dir, {"set", other, "--page", "2", "--delay", "500"}).status, 0);
  // Each command by name (OUT for its output file) and from standard input.
  const struct {
    std::vector<std::string> named, streamed;
    int status;
  } cases[] = {
      {{"optimize", anim, "-o", "OUT"}, {"optimize", "-", "-o", "-"}, 0},
      {{"coalesce", anim, "-o", "OUT"}, {"coalesce", "-", "-o", "-"}, 0},
      {{"select", anim, "--pages", "-1-1", "-o", "OUT"},
       {"select", "-", "--pages", "-1-1", "-o", "-"},
       0},
      {{"cat", anim, other, "-o", "OUT"}, {"cat", "-", other, "-o", "-"}, 0},
      // The sheet's header names the file: standard input both times.
      {{"sheet", "-", "-o", "OUT", "--pages", "2-"}, {"sheet", "-", "-o", "-", "--pages", "2-"}, 0},
      {{"extract", anim, "--page", "-2", "-o", "OUT"},
       {"extract", "-", "--page", "-2", "-o", "-"},
       0},
      {{"extract", anim, "--page", "3", "--raw", "-o", "OUT"},
       {"extract", "-", "--page", "3", "--raw", "-o", "-"},
       0},
      {{"diff", anim, other, "-o", "OUT"}, {"diff", "-", other, "-o", "-"}, 1},
      {{"comment", anim}, {"comment", "-"}, 0},
      {{"info", anim, "--json"}, {"info", "-", "--json"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named.front() + " " + c.named.back());
    const std::string out = dir / "out.bin";
    std::filesystem::remove(out);
    std::vector<std::string> named = c.named;
    bool writes = false;
    for (std::string& a : named)
      if (a == "OUT") a = out, writes = true;
    RunResult byName = Vgif(dir, named, anim);
    ASSERT_EQ(byName.status, c.status) << byName.err;
    RunResult streamed = Vgif(dir, c.streamed, anim);
    EXPECT_EQ(streamed.status, c.status) << streamed.err;
    if (writes) {
      EXPECT_TRUE(streamed.out == hosttest::ReadText(out))
          << streamed.out.size() << " bytes on standard output, " << hosttest::ReadText(out).size()
          << " in the file";
    } else if (c.named.front() == "info") {
      // The report names the file it read.
      std::string expected = byName.out;
      for (size_t at; (at = expected.find(anim)) != std::string::npos;)
        expected.replace(at, anim.size(), "-");
      EXPECT_EQ(streamed.out, expected);
    } else {
      EXPECT_EQ(streamed.out, byName.out);
    }
  }
}

}  // namespace
