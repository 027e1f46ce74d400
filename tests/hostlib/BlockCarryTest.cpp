// Rewrites keep every block the codec cannot write: application blocks of
// other programs, extensions of labels nobody knows, a second comment in
// front of a page and a comment behind the last page, each byte for byte in
// front of the page it stood before, as giflib reads the result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "../tools/HostTestSupport.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/PageEdits.h"

namespace {

using namespace Vantor::Gif;
using testgif::Bytes;
using testgif::GifBuilder;

std::vector<uint8_t> Ramp(int w, int h, int colours, int seed) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels.push_back(uint8_t((x * 3 + y * 5 + seed) % colours));
  return pixels;
}

Bytes Filled(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 7 + seed);
  return out;
}

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Four pages: XMP and an ICC profile (several sub-blocks each) behind the
// loop block; a vendor's block, an unknown extension and a comment in front
// of page 2, which covers part of the screen; two comments in front of page
// 3; an unknown extension and a comment behind the last page.
std::string Fixture() {
  GifBuilder b;
  b.HeaderWithGlobalTable(12, 9, 2).Loop(0);
  b.Extension(0xFF, {Text("XMP DataXMP"), Filled(255, 1), Filled(40, 2)});
  b.Extension(0xFF, {Text("ICCRGBG1012"), Filled(255, 3), Filled(255, 4), Filled(90, 5)});
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 12, 9, Ramp(12, 9, 8, 0), 3);
  b.Extension(0xFF, {Text("ImageMagick"), Text("gamma=0.45455")});
  b.Extension(0x99, {{1, 2, 3}});
  b.Comment("second").GraphicControl(0x09, 20, 3).Image(2, 1, 6, 5, Ramp(6, 5, 8, 1), 3);
  b.Comment("third-a").Comment("third").GraphicControl(0x08, 30, 0);
  b.Image(0, 0, 12, 9, Ramp(12, 9, 8, 2), 3);
  b.GraphicControl(0x04, 40, 0).Image(3, 2, 5, 4, Ramp(5, 4, 8, 3), 3);
  b.Extension(0x77, {{9}}).Comment("the end").Trailer();
  return std::string(b.bytes().begin(), b.bytes().end());
}

bool IsControlOrLoop(const Bytes& block) {
  const std::string loop = "NETSCAPE2.0";
  return block[1] == 0xF9 || (block[1] == 0xFF && block.size() > 14 &&
                              std::string(block.begin() + 3, block.begin() + 14) == loop);
}

// Per page, then behind the last one, the blocks giflib met that the codec
// does not write from a page's attributes or the loop count.
std::vector<std::vector<Bytes>> KeptBlocks(const testgif::RefFile& ref) {
  std::vector<std::vector<Bytes>> out;
  for (const testgif::RefPage& page : ref.pages) {
    out.emplace_back();
    for (const Bytes& block : page.extensions)
      if (!IsControlOrLoop(block)) out.back().push_back(block);
  }
  out.emplace_back();
  for (const Bytes& block : ref.trailingExtensions)
    if (!IsControlOrLoop(block)) out.back().push_back(block);
  return out;
}

Frame RedFrame() {
  RgbaImage red(12, 9);
  for (size_t i = 0; i < red.pixels.size(); i += 4) {
    red.pixels[i] = 255;
    red.pixels[i + 3] = 255;
  }
  Frame frame;
  frame.image = red;
  return frame;
}

TEST(BlockCarry, RewritesKeepEveryBlockInFrontOfItsPage) {
  hosttest::ScratchDir dir;
  const std::string path = dir / "blocks.gif";
  const std::string original = Fixture();
  const testgif::RefFile source = testgif::GiflibDecode(Bytes(original.begin(), original.end()));
  ASSERT_TRUE(source.ok);
  const std::vector<std::vector<Bytes>> sourceBlocks = KeptBlocks(source);
  ASSERT_EQ(sourceBlocks.size(), 5u);
  ASSERT_EQ(sourceBlocks[0].size(), 2u);  // giflib sees what the fixture holds
  ASSERT_EQ(sourceBlocks[1].size(), 3u);
  ASSERT_EQ(sourceBlocks[4].size(), 2u);
  const std::vector<Bytes> sourceFrames = testgif::ReferenceFrames(source);

  AttributeChanges slower;
  slower.delayMs = 500;
  struct Case {
    const char* name;
    std::function<void(LeftOut*)> edit;
    // For each new page, the source page it shows (0: a new frame), and the
    // source pages whose blocks stand in front of it; 5 stands for behind
    // the last page.
    std::vector<int> shows;
    std::vector<std::vector<int>> blocksOf;
  } cases[] = {
      {"optimize", [&](LeftOut* l) { *l = OptimizeGifFile(path, path).leftOut; }, {}, {}},
      {"coalesce", [&](LeftOut* l) { *l = CoalesceGifFile(path, path).leftOut; }, {}, {}},
      {"set --loop",
       [&](LeftOut* l) { EditAttributes(path, {}, {}, std::optional<uint16_t>(5), {}, l); },
       {},
       {}},
      {"set --all",
       [&](LeftOut* l) {
         EditAttributes(path, {1, 2, 3, 4}, slower, std::nullopt, {}, l);
       },
       {},
       {}},
      {"set one page",
       [&](LeftOut* l) { EditAttributes(path, {3}, slower, std::nullopt, {}, l); },
       {},
       {}},
      {"a depth change", [&](LeftOut* l) { ChangeDepth(path, 6, {}, l); }, {}, {}},
      {"replace a frame", [&](LeftOut*) { ReplaceFrame(path, 2, RedFrame()); }, {1, 0, 3, 4}, {}},
      {"insert a frame",
       [&](LeftOut*) { InsertFrame(path, 3, RedFrame()); },
       {1, 2, 0, 3, 4},
       {{1}, {2}, {}, {3}, {4}, {5}}},
      {"delete a frame",
       [&](LeftOut*) { DeleteFrame(path, 2); },
       {1, 3, 4},
       {{1}, {2, 3}, {4}, {5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosttest::WriteBytes(path, original);
    LeftOut leftOut;
    c.edit(&leftOut);
    EXPECT_EQ(leftOut, LeftOut{});
    const testgif::RefFile after = testgif::GiflibDecode(testgif::ReadFileBytes(path));
    ASSERT_TRUE(after.ok) << "giflib error " << after.error;
    const std::vector<int> shows = c.shows.empty() ? std::vector<int>{1, 2, 3, 4} : c.shows;
    ASSERT_EQ(after.pages.size(), shows.size());
    const std::vector<Bytes> frames = testgif::ReferenceFrames(after);
    for (size_t i = 0; i < shows.size(); ++i)
      if (shows[i] != 0) {
        EXPECT_EQ(frames[i], sourceFrames[size_t(shows[i] - 1)]) << "frame " << i + 1;
      }
    std::vector<std::vector<int>> blocksOf = c.blocksOf;
    if (blocksOf.empty())
      for (int p = 1; p <= int(shows.size()) + 1; ++p)
        blocksOf.push_back({p <= int(shows.size()) ? std::max(shows[size_t(p - 1)], p) : 5});
    std::vector<std::vector<Bytes>> want;
    for (const std::vector<int>& pages : blocksOf) {
      want.emplace_back();
      for (int p : pages)
        want.back().insert(want.back().end(), sourceBlocks[size_t(p - 1)].begin(),
                           sourceBlocks[size_t(p - 1)].end());
    }
    EXPECT_EQ(KeptBlocks(after), want);
    EXPECT_EQ(after.loopCount, std::string(c.name) == "set --loop" ? 5 : 0);
  }
  testgif::ExpectKernelClean();
}

// The carried blocks are what makes the file large: a file-size limit that
// the codec's pages fit under stops the carrying itself, which must fail the
// rewrite with the system's reason, leave the file as it was and leave
// nothing behind.
TEST(BlockCarry, AWriteRefusedByTheFileSizeLimitLeavesTheFileAsItWas) {
  hosttest::ScratchDir dir;
  const std::string path = dir / "big-profile.gif";
  GifBuilder b;
  b.HeaderWithGlobalTable(12, 9, 2).Loop(0);
  std::vector<Bytes> profile = {Text("ICCRGBG1012")};
  for (int i = 0; i < 800; ++i) profile.push_back(Filled(255, uint8_t(i)));
  b.Extension(0xFF, profile);
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 12, 9, Ramp(12, 9, 8, 0), 3);
  b.GraphicControl(0x04, 10, 0).Image(2, 1, 6, 5, Ramp(6, 5, 8, 1), 3).Trailer();
  const std::string original(b.bytes().begin(), b.bytes().end());
  hosttest::WriteBytes(path, original);
  const std::vector<std::function<void()>> rewrites = {[&] { OptimizeGifFile(path, path); },
                                                       [&] { CoalesceGifFile(path, path); }};
  for (size_t k = 0; k < rewrites.size(); ++k) {
    SCOPED_TRACE(k);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // Far below the profile's 200 kB, far above the pages' bytes.
      rlimit limit{rlim_t(64 * 1024), rlim_t(64 * 1024)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      int status = 3;
      try {
        rewrites[k]();
        status = 1;
      } catch (const Error& e) {
        status = std::string(e.what()).find(std::strerror(EFBIG)) != std::string::npos ? 0 : 2;
      }
      ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure; 2: the reason was not the size limit";
    EXPECT_EQ(hosttest::ReadText(path), original);
    EXPECT_EQ(size_t(std::distance(std::filesystem::directory_iterator(dir.path()),
                                   std::filesystem::directory_iterator())),
              1u)
        << "something was left behind";
  }
}

}  // namespace
