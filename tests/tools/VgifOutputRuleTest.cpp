// The one output rule of every command that writes a file of its own
// (create, extract, sheet, diff -o, optimize -o, coalesce -o): an output
// that is one of the command's inputs, however it is named, or whose name or
// content says another format, is refused before any work with one line
// naming it and the reason, and left byte for byte as it was; --force
// writes it. An edit in place (optimize FILE -o FILE) is no such case.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "HostTestSupport.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;
namespace fs = std::filesystem;

IndexedImage Stripes(int seed) {
  IndexedImage image;
  image.width = 20;
  image.height = 16;
  for (int i = 0; i < 4; ++i)
    image.palette.push_back(Rgb{uint8_t(i * 60), uint8_t(seed * 40), uint8_t(200 - i * 30)});
  for (int i = 0; i < image.width * image.height; ++i)
    image.pixels.push_back(uint8_t((i / 5 + seed) % 4));
  return image;
}

Frame FrameOf(IndexedImage image) {
  Frame frame;
  frame.image = std::move(image);
  return frame;
}

struct Files {
  ScratchDir dir;
  std::string anim = dir / "anim.gif";    // three pages
  std::string other = dir / "other.gif";  // differs from anim in page 2
  std::string frame = dir / "frame.png";
  Files() {
    CreateGif(anim, {FrameOf(Stripes(1)), FrameOf(Stripes(2)), FrameOf(Stripes(3))});
    CreateGif(other, {FrameOf(Stripes(1)), FrameOf(Stripes(5)), FrameOf(Stripes(3))});
    WritePngIndexed(frame, Stripes(4), std::nullopt);
  }
};

struct WritingCommand {
  const char* name;
  const char* format;  // what it writes: "GIF" or "PNG"
  int refusedStatus;
  int writtenStatus;
  std::vector<std::string> (*args)(const Files& f, const std::string& out);
  // The input it reads that may not be its output.
  std::string (*input)(const Files& f);
  bool editsInPlace;
  // Its output shows the input's frames (optimize, coalesce), so editing in
  // place can be checked to leave them.
  bool keepsFrames = true;
};

const WritingCommand kCommands[] = {
    {"create", "GIF", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"create", out, f.frame};
     },
     [](const Files& f) { return f.frame; }, false},
    {"extract", "PNG", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"extract", f.anim, "--page", "2", "-o", out};
     },
     [](const Files& f) { return f.anim; }, false},
    {"sheet", "PNG", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"sheet", f.anim, "-o", out};
     },
     [](const Files& f) { return f.anim; }, false},
    {"diff", "PNG", 2, 1,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"diff", f.anim, f.other, "-o", out};
     },
     [](const Files& f) { return f.other; }, false},
    {"optimize", "GIF", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"optimize", f.anim, "-o", out};
     },
     [](const Files& f) { return f.anim; }, true},
    {"coalesce", "GIF", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"coalesce", f.anim, "-o", out};
     },
     [](const Files& f) { return f.anim; }, true},
    {"crop", "GIF", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"crop", f.anim, "0,0+2x2", "-o", out};
     },
     [](const Files& f) { return f.anim; }, true, false},
    {"rotate", "GIF", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"rotate", f.anim, "270", "-o", out};
     },
     [](const Files& f) { return f.anim; }, true, false},
    {"resize", "GIF", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"resize", f.anim, "--scale", "2", "-o", out};
     },
     [](const Files& f) { return f.anim; }, true, false},
    {"colors", "GIF", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"colors", f.anim, "3", "-o", out};
     },
     [](const Files& f) { return f.anim; }, true, false},
    {"select", "GIF", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"select", f.anim, "--pages", "1-", "-o", out};
     },
     [](const Files& f) { return f.anim; }, true, false},
    {"cat", "GIF", 1, 0,
     [](const Files& f, const std::string& out) -> std::vector<std::string> {
       return {"cat", f.other, f.anim, "-o", out};
     },
     [](const Files& f) { return f.anim; }, false, false},
};

bool StartsAs(const std::string& bytes, const std::string& format) {
  return bytes.rfind(format == "GIF" ? "GIF8" : "\x89PNG", 0) == 0;
}

// Runs vgif with standard output appended to `outputFile`.
RunResult VgifAppendingTo(const ScratchDir& dir, std::vector<std::string> args,
                          const std::string& outputFile) {
  args.insert(args.begin(), VGIF_TOOL);
  const std::string errPath = dir / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunResult result;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.err = hosttest::ReadText(errPath);
  return result;
}

struct OutputCase {
  const char* what;
  const char* reason;
  // Sets up the output for the command; returns its name.
  std::string (*prepare)(const Files& f, const WritingCommand& c);
};

const OutputCase kCases[] = {
    {"the input itself", "is an input of this command",
     [](const Files& f, const WritingCommand& c) { return c.input(f); }},
    {"a link to the input", "is the same file as the input",
     [](const Files& f, const WritingCommand& c) {
       fs::create_symlink(c.input(f), f.dir / "shown");
       return f.dir / "shown";
     }},
    {"a name of another format", "the name says",
     [](const Files& f, const WritingCommand& c) {
       return f.dir / (std::string(c.format) == "GIF" ? "new.png" : "new.gif");
     }},
    {"a file of another format", "and would be overwritten",
     [](const Files& f, const WritingCommand& c) {
       const std::string path = f.dir / (std::string(c.format) == "GIF" ? "x.gif" : "x.png");
       hosttest::WriteBytes(path, std::string(c.format) == "GIF" ? hosttest::ReadText(f.frame)
                                                                 : hosttest::ReadText(f.anim));
       return path;
     }},
    {"a text file", "and would be overwritten",
     [](const Files& f, const WritingCommand&) {
       hosttest::WriteBytes(f.dir / "notes.txt", "notes\n");
       return f.dir / "notes.txt";
     }},
};

TEST(OutputRule, RefusedUnchangedAndWrittenWithForce) {
  for (const WritingCommand& c : kCommands) {
    for (const OutputCase& k : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + k.what);
      Files f;
      const std::string out = k.prepare(f, c);
      // The in-place commands take their input as the file they edit.
      std::error_code missing;
      if (c.editsInPlace && fs::equivalent(out, c.input(f), missing)) continue;
      const bool existed = fs::exists(out);
      const std::string before = existed ? hosttest::ReadText(out) : "";
      RunResult refused = Vgif(f.dir, c.args(f, out));
      EXPECT_EQ(refused.status, c.refusedStatus) << refused.err;
      EXPECT_EQ(refused.ErrLines().size(), 1u) << refused.err;
      EXPECT_EQ(refused.err.rfind("vgif: " + out + ": ", 0), 0u) << refused.err;
      EXPECT_NE(refused.err.find(k.reason), std::string::npos) << refused.err;
      EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(fs::exists(out), existed);
      EXPECT_TRUE(!existed || hosttest::ReadText(out) == before) << "changed";

      std::vector<std::string> forced = c.args(f, out);
      forced.push_back("--force");
      RunResult written = Vgif(f.dir, forced);
      EXPECT_EQ(written.status, c.writtenStatus) << written.err;
      EXPECT_TRUE(StartsAs(hosttest::ReadText(out), c.format)) << "not written";
    }
  }
}

// Standard output that leads to an input: `vgif sheet a.gif -o - >> a.gif`.
TEST(OutputRule, StandardOutputIntoAnInputIsRefused) {
  for (const WritingCommand& c : kCommands) {
    SCOPED_TRACE(c.name);
    Files f;
    const std::string input = c.input(f);
    const std::string before = hosttest::ReadText(input);
    RunResult refused = VgifAppendingTo(f.dir, c.args(f, "-"), input);
    EXPECT_EQ(refused.status, c.refusedStatus) << refused.err;
    EXPECT_NE(refused.err.find("is the same file as the input " + input), std::string::npos)
        << refused.err;
    EXPECT_TRUE(hosttest::ReadText(input) == before) << "changed";
    std::vector<std::string> forced = c.args(f, "-");
    forced.push_back("--force");
    RunResult written = VgifAppendingTo(f.dir, forced, input);
    EXPECT_EQ(written.status, c.writtenStatus) << written.err;
    const std::string after = hosttest::ReadText(input);
    EXPECT_TRUE(after.size() > before.size() && StartsAs(after.substr(before.size()), c.format))
        << "not written";
  }
}

// optimize and coalesce edit their file in place by default, by -o FILE and
// through a link to it; the link stays a link.
TEST(OutputRule, EditInPlaceStaysAllowed) {
  for (const WritingCommand& c : kCommands) {
    if (!c.editsInPlace || !c.keepsFrames) continue;
    SCOPED_TRACE(c.name);
    Files f;
    fs::create_symlink(f.anim, f.dir / "link.png");
    fs::copy_file(f.anim, f.dir / "before.gif");
    for (const std::string& out : {f.anim, f.dir / "link.png"}) {
      RunResult edited = Vgif(f.dir, c.args(f, out));
      EXPECT_EQ(edited.status, 0) << edited.err;
    }
    RunResult byDefault = Vgif(f.dir, {c.name, f.anim});
    EXPECT_EQ(byDefault.status, 0) << byDefault.err;
    EXPECT_TRUE(fs::is_symlink(f.dir / "link.png"));
    EXPECT_EQ(GifReader(f.anim).pageCount(), 3);
    RunResult same = Vgif(f.dir, {"diff", f.dir / "before.gif", f.anim});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
  }
}

// Standard output carries the file or a report, never both: each command
// with "-" as its output writes there exactly the bytes it writes to a file.
TEST(OutputRule, StandardOutputCarriesTheFileAlone) {
  for (const WritingCommand& c : kCommands) {
    SCOPED_TRACE(c.name);
    Files f;
    const std::string named = f.dir / (std::string(c.format) == "GIF" ? "named.gif" : "named.png");
    RunResult toFile = Vgif(f.dir, c.args(f, named));
    ASSERT_EQ(toFile.status, c.writtenStatus) << toFile.err;
    RunResult toStandardOutput = Vgif(f.dir, c.args(f, "-"));
    EXPECT_EQ(toStandardOutput.status, c.writtenStatus) << toStandardOutput.err;
    // A report of what was written moves to standard error; no warning or
    // error appears where the file alone went out.
    const std::string& told = toStandardOutput.err;
    EXPECT_TRUE(told.empty() || (std::count(told.begin(), told.end(), '\n') == 1 &&
                                 told.back() == '\n' && told.rfind("vgif:", 0) != 0))
        << told;
    EXPECT_TRUE(toStandardOutput.out == hosttest::ReadText(named))
        << toStandardOutput.out.size() << " bytes on standard output, "
        << hosttest::ReadText(named).size() << " in the file";
  }
  Files f;
  RunResult both = Vgif(f.dir, {"diff", f.anim, f.other, "--json", "-o", "-"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("both write to standard output"), std::string::npos) << both.err;
}

}  // namespace
