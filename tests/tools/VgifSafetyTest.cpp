// vgif's writing commands against real failures of the operating system
// and against every kind of target: a file-size limit (EFBIG) at several
// offsets, a full tmpfs, symbolic and hard links, read-only files, folders
// and file systems, devices, FIFOs and standard output, and SIGKILL at
// random moments of a long append; two edits of one file at once; extended
// attributes and ACLs. A command either does the whole job or
// exits 1 with one line naming the user's file and the system's reason,
// leaving the file byte for byte as it was and nothing beside it.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "HostTestSupport.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using hosttest::RunResult;
using hosttest::ScratchDir;
namespace fs = std::filesystem;

struct RunOptions {
  int64_t sizeLimit = -1;  // RLIMIT_FSIZE in bytes; none when negative
  uid_t uid = 0;           // run as this user when switchUser
  gid_t gid = 0;
  bool switchUser = false;
  int killAfterMicroseconds = -1;  // SIGKILL after this long; none when negative
  std::string tool = VGIF_TOOL;    // the program to run
  std::string libraryPath;         // LD_LIBRARY_PATH for it; inherited when empty
};

// Runs vgif in a child with the given limits. Output goes through pipes (a
// file-size limit would apply to output files too) and is read as it comes.
RunResult RunVgif(const std::vector<std::string>& args, const RunOptions& run = {}) {
  RunResult result;
  int out[2], err[2];
  // Close-on-exec, so that a child started meanwhile by another thread does
  // not hold these open and keep this run from seeing their end.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
  std::vector<char*> argv{const_cast<char*>(run.tool.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The environment is built before the fork: the child only switches and execs.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (run.libraryPath.empty() || std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
      environment.push_back(*e);
  if (!run.libraryPath.empty()) environment.push_back("LD_LIBRARY_PATH=" + run.libraryPath);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // The default action, as under a shell's ulimit -f: vgif itself must
    // ignore the signal so that the write fails with EFBIG and is reported.
    ::signal(SIGXFSZ, SIG_DFL);
    if (run.sizeLimit >= 0) {
      rlimit limit{rlim_t(run.sizeLimit), rlim_t(run.sizeLimit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(121);
    }
    if (run.switchUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(run.gid) != 0 || ::setuid(run.uid) != 0))
      ::_exit(122);
    ::execve(run.tool.c_str(), argv.data(), envp.data());
    ::_exit(123);
  }
  ::close(out[1]), ::close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(std::max(run.killAfterMicroseconds, 0));
  bool killed = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    int waitMs = 1000;
    if (run.killAfterMicroseconds >= 0 && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(child, SIGKILL);
        killed = true;
      }
      waitMs = int(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1000)));
    }
    if (::poll(fds, 2, waitMs) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, size_t(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Frames of noise: they compress badly, so files grow with their pixels.
IndexedImage Noise(int32_t w, int32_t h, int colours, uint32_t seed) {
  IndexedImage image;
  image.width = w;
  image.height = h;
  // Red equals the index, so up to 256 entries stay distinct. With seed 7, entry 3 is {3, 252,
  // 28}.
  for (int i = 0; i < colours; ++i)
    image.palette.push_back(Rgb{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7 + seed)});
  // The standard fixes the output of mt19937, so a seed gives the same pixels on every run and
  // platform. colours must not be 0, as it is the divisor below.
  std::mt19937 rng(seed);
  for (int32_t i = 0; i < w * h; ++i) image.pixels.push_back(uint8_t(rng() % uint32_t(colours)));
  return image;
}

Frame FrameOf(IndexedImage image) {
  Frame f;
  f.image = std::move(image);
  return f;
}

// Files in `dir` whose names a failed or interrupted write may leave.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> found;
  // Looks at this folder only, not at those inside it.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".vgif-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// file must be spelled exactly as it was passed to vgif, because the message is searched for that
// text.
void ExpectFailure(const RunResult& r, const std::string& file, const std::string& reason) {
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines = r.ErrLines();
  // A fatal failure leaves only this helper, which protects the lines[0] below from an empty list;
  // the calling test carries on.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("vgif: " + file + ": "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(".vgif-"), std::string::npos) << "names a temporary file: " << lines[0];
}

// The inputs of the writing commands, in one folder.
struct Inputs {
  // Has to stay the first member: the paths below are built from it in declaration order, and it
  // is destroyed after them.
  ScratchDir dir;
  std::string frame = dir / "frame.png";  // a small page
  std::string anim = dir / "anim.gif";    // three pages
  std::string animBytes;
  Inputs() {
    // Different seeds give each page its own content, so a page taken for another shows up in the
    // bytes.
    WritePngIndexed(frame, Noise(48, 40, 16, 7), std::nullopt);
    CreateGif(anim, {FrameOf(Noise(48, 40, 16, 1)), FrameOf(Noise(48, 40, 16, 2)),
                     FrameOf(Noise(48, 40, 16, 3))});
    animBytes = hosttest::ReadText(anim);
  }
};

// The lambdas in the table capture nothing, so they convert to plain function pointers and get the
// folder and target passed at each call.
struct WritingCommand {
  const char* name;
  // The arguments for writing `target`, which already holds a copy of the
  // three-page animation (or, for PNG outputs, the frame).
  std::vector<std::string> (*args)(const Inputs& in, const std::string& target);
  bool pngTarget;
};

// Laid out by hand: past this many entries the formatter breaks the
// lambdas' return types across lines.
// clang-format off
const WritingCommand kWritingCommands[] = {
    {"create",
     [](const Inputs& in, const std::string& t) -> std::vector<std::string> {
       return {"create", t, in.frame, in.frame, "--no-optimize"};
     },
     false},
    {"append",
     [](const Inputs& in, const std::string& t) -> std::vector<std::string> {
       return {"append", t, in.frame};
     },
     false},
    {"append, optimised",
     [](const Inputs& in, const std::string& t) -> std::vector<std::string> {
       return {"append", t, in.frame, in.frame, in.frame};
     },
     false},
    {"insert",
     [](const Inputs& in, const std::string& t) -> std::vector<std::string> {
       return {"insert", t, in.frame, "--page", "2"};
     },
     false},
    {"replace",
     [](const Inputs& in, const std::string& t) -> std::vector<std::string> {
       return {"replace", t, in.frame, "--page", "2"};
     },
     false},
    {"delete",
     [](const Inputs&, const std::string& t) -> std::vector<std::string> {
       // Page 2 is the middle one of three, so there is a page before it and one after it that
       // must survive.
       return {"delete", t, "--page", "2"};
     },
     false},
    {"optimize",
     [](const Inputs&, const std::string& t) -> std::vector<std::string> {
       return {"optimize", t};
     },
     false},
    {"optimize --lossy",
     [](const Inputs&, const std::string& t) -> std::vector<std::string> {
       return {"optimize", t, "--lossy", "40"};
     },
     false},
    {"create --lossy",
     [](const Inputs& in, const std::string& t) -> std::vector<std::string> {
       return {"create", t, in.frame, in.frame, "--lossy", "40"};
     },
     false},
    {"coalesce",
     [](const Inputs&, const std::string& t) -> std::vector<std::string> {
       return {"coalesce", t};
     },
     false},
    {"crop",
     [](const Inputs&, const std::string& t) -> std::vector<std::string> {
       return {"crop", t, "3,5+40x30"};
     },
     false},
    {"rotate",
     [](const Inputs&, const std::string& t) -> std::
                                                 vector<std::string> {
                                                   return {"rotate", t, "90"};
                                                 },
     false},
    {"flip",
     [](const Inputs&, const std::string& t) -> std::
                                                 vector<std::string> {
                                                   return {"flip", t, "--vertical"};
                                                 },
     false},
    {"resize",
     [](const Inputs&, const std::string& t) -> std::
                                                 vector<std::string> {
                                                   return {"resize", t, "--scale", "1.5"};
                                                 },
     false},
    {"colors",
     [](const Inputs&, const std::string& t) -> std::
                                                 vector<std::string> {
                                                   return {"colors", t, "5"};
                                                 },
     false},
    {"select",
     [](const Inputs&, const std::string& t) -> std::
                                                 vector<std::string> {
                                                   return {"select", t, "--pages", "-1-1"};
                                                 },
     false},
    {"cat",
     [](const Inputs& in,
        const std::string& t) -> std::
                                  vector<std::string> {
                                    return {"cat", in.anim, in.anim + ":2-1", "-o", t};
                                  },
     false},
    {"insert frames",
     [](const Inputs& in, const std::string& t) -> std::
                                                    vector<std::string> {
                                                      return {"insert", t, in.anim, "--page", "2"};
                                                    },
     false},
    {"extract",
     [](const Inputs& in, const std::string& t)
         -> std::vector<std::string> { return {"extract", in.anim, "--page", "2", "-o", t}; },
     true},
    {"sheet",
     [](const Inputs& in, const std::string& t) -> std::
                                                    vector<std::string> {
                                                      return {"sheet", in.anim, "-o", t};
                                                    },
     true},
};
// clang-format on

std::string OriginalFor(const Inputs& in, const WritingCommand& c) {
  return c.pngTarget ? hosttest::ReadText(in.frame) : in.animBytes;
}

// RLIMIT_FSIZE in the child: the staging file, a PNG or GIF output, every
// write of the codec fail with EFBIG from the limit on.
TEST(VgifSafety, FileSizeLimitFailsEveryWritingCommand) {
  Inputs in;
  int checked = 0;
  for (const WritingCommand& c : kWritingCommands) {
    SCOPED_TRACE(c.name);
    const std::string target = in.dir / (c.pngTarget ? "target.png" : "target.gif");
    const std::string original = OriginalFor(in, c);
    hosttest::WriteBytes(target, original);
    // The unlimited run proves that the command works on this input and gives the output size
    // against which the limits are chosen.
    RunResult clean = RunVgif(c.args(in, target));
    ASSERT_EQ(clean.status, 0) << clean.err;
    const uint64_t written = fs::file_size(target);
    // With an original of 6000 bytes and an output of 8000 the limits are 0, 100, 3000, 6010 and
    // 7980. The last one is computed signed, so an output under 20 bytes gives a negative number
    // and not a huge one.
    for (int64_t limit : {int64_t(0), int64_t(100), int64_t(original.size() / 2),
                          int64_t(original.size() + 10), int64_t(written) - 20}) {
      // A limit at or above the output size would let the command succeed, and RunVgif would read
      // a negative one as no limit. An output smaller than the original drops out here for the
      // 6010 of the example.
      if (limit < 0 || uint64_t(limit) >= written) continue;
      ++checked;
      SCOPED_TRACE("limit " + std::to_string(limit));
      hosttest::WriteBytes(target, original);
      RunOptions run;
      run.sizeLimit = limit;
      ExpectFailure(RunVgif(c.args(in, target), run), target, std::strerror(EFBIG));
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files on a mismatch.
      EXPECT_TRUE(hosttest::ReadText(target) == original) << "the target was changed";
      EXPECT_EQ(Leftovers(in.dir.path()), std::vector<std::string>{});
    }
    fs::remove(target);
  }
  // Nine commands with five limits give at most 45 cases, and 36 must have run. This keeps the
  // test from passing when the skip above removes most of them.
  EXPECT_GE(checked, 4 * int(std::size(kWritingCommands))) << "too few limits below the output";
}

// A tmpfs of its own, mounted for the test when the process may.
class Tmpfs {
 public:
  // A mount that is not possible is no error here: the reason goes to why_, and the test must ask
  // mounted() before it uses the folder. Even root can be refused, for instance in a container.
  explicit Tmpfs(const std::string& where, const char* options = "size=200k") : path_(where) {
    fs::create_directories(where);
    if (::geteuid() != 0) {
      why_ = "not running as root";
    } else if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options) != 0) {
      why_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~Tmpfs() {
    // MNT_DETACH takes the mount out of the tree even while something still holds a file on it
    // open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Remounts in place, so files written earlier stay readable. The size is given again to keep the
  // default one.
  bool MakeReadOnly() {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=200k") == 0;
  }
  // Counts the blocks open to ordinary users in units of f_frsize: 50 blocks of 4096 bytes are the
  // 204,800 bytes of an empty 200k disk. A failed call counts as no room.
  uint64_t Free() const {
    struct statvfs st {};
    return ::statvfs(path_.c_str(), &st) == 0 ? uint64_t(st.f_bavail) * st.f_frsize : 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// The full disk, for real: a 200 KiB tmpfs.
TEST(VgifSafety, FullTmpfsFailsWithNoSpaceLeftAndKeepsTheFile) {
  Inputs in;
  // Declared after the inputs so that it is unmounted before their scratch folder is removed.
  Tmpfs disk(in.dir / "small-disk");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs for the full-disk test: " << disk.why();
  // The input lies outside the small disk and takes none of its room.
  const std::string big = in.dir / "big.png";  // some 260 KB as a GIF: more than the disk
  WritePngIndexed(big, Noise(500, 400, 256, 5), std::nullopt);
  const std::string keep = in.dir / "small-disk/keep.gif";

  hosttest::WriteBytes(keep, in.animBytes);
  ExpectFailure(RunVgif({"create", keep, big}), keep, std::strerror(ENOSPC));
  EXPECT_TRUE(hosttest::ReadText(keep) == in.animBytes);
  EXPECT_EQ(Leftovers(in.dir / "small-disk"), std::vector<std::string>{});

  // Every writing command, on a disk left with room for the staging copy
  // but not for what the command adds, and on one without room for the copy.
  int checked = 0;
  for (const WritingCommand& c : kWritingCommands) {
    const std::string target = in.dir / (c.pngTarget ? "small-disk/t.png" : "small-disk/t.gif");
    const std::string original = OriginalFor(in, c);
    hosttest::WriteBytes(target, original);
    ASSERT_EQ(RunVgif(c.args(in, target)).status, 0) << c.name;
    const uint64_t written = fs::file_size(target);
    // For an output of 5000 bytes the rooms are 2500 and 3404. Files on a tmpfs take whole pages,
    // so with pages of 4096 bytes the filler rounds up and leaves nothing in both cases.
    for (uint64_t room : {written / 2, written + written / 2 - 4096}) {
      SCOPED_TRACE(std::string(c.name) + ", room " + std::to_string(room));
      hosttest::WriteBytes(target, original);
      const std::string filler = in.dir / "small-disk/filler";
      // A round that ended in the continue below leaves its filler behind, which would falsify the
      // measurement. The target is already in place and its pages count as used.
      fs::remove(filler);
      const uint64_t free = disk.Free();
      if (free > room) hosttest::WriteBytes(filler, std::string(free - room, 'x'));
      if (disk.Free() >= written) continue;  // the page rounding left too much room
      ++checked;
      ExpectFailure(RunVgif(c.args(in, target)), target, std::strerror(ENOSPC));
      EXPECT_TRUE(hosttest::ReadText(target) == original) << "the target was changed";
      EXPECT_EQ(Leftovers(in.dir / "small-disk"), std::vector<std::string>{});
      fs::remove(filler);
    }
    fs::remove(target);
  }
  // At least 12 of the 18 possible cases must have met a disk that was really too small.
  EXPECT_GE(checked, int(std::size(kWritingCommands)) + 3) << "too few cases met a full disk";
}

// Another user to run as, for permission checks that root would pass.
std::optional<passwd> OtherUser() {
  // Without root no switch is possible or needed, as permission checks already bind the process.
  // Callers tell this case from a missing user by asking geteuid themselves.
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return std::nullopt;
  // Copies the struct, but its strings still lie in storage owned by the library; the tests use
  // only the two numeric ids.
  return *nobody;
}

// How `user` can run vgif: the build's own program when that user can reach
// it and everything it loads, else a copy of the program, its libraries and
// the codec module in a folder of `scratch` that anyone may enter (a clone in
// a private folder, such as a home folder of mode 0700, is out of reach of
// other users). Empty, with the reason in `why`, when neither works.
std::optional<RunOptions> RunnableAs(const passwd& user, const std::string& scratch,
                                     std::string* why) {
  RunOptions as;
  as.switchUser = true;
  as.uid = user.pw_uid;
  as.gid = user.pw_gid;
  RunResult direct = RunVgif({"--version"}, as);
  if (direct.status == 0) return as;

  const fs::path built = fs::path(VGIF_TOOL);
  const fs::path libraries = built.parent_path().parent_path() / "lib";
  const fs::path copy = fs::path(scratch) / ("vgif-for-" + std::string(user.pw_name));
  std::error_code failed;
  fs::create_directories(copy, failed);
  fs::copy_file(built, copy / built.filename(), fs::copy_options::overwrite_existing, failed);
  for (const auto& entry : fs::directory_iterator(libraries, failed))
    if (entry.path().filename().string().find(".so") != std::string::npos)
      fs::copy(entry.path(), copy / entry.path().filename(),
               fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks, failed);
  ::chmod(scratch.c_str(), 0755);
  ::chmod(copy.c_str(), 0755);
  as.tool = (copy / built.filename()).string();
  as.libraryPath = copy.string();
  RunResult copied = RunVgif({"--version"}, as);
  if (copied.status == 0) {
    GTEST_LOG_(INFO) << "user '" << user.pw_name << "' cannot reach " << VGIF_TOOL
                     << "; running a copy in " << copy.string();
    return as;
  }
  *why = "user '" + std::string(user.pw_name) + "' can run neither " + VGIF_TOOL + " (exit " +
         std::to_string(direct.status) + ") nor a copy in " + copy.string() + " (exit " +
         std::to_string(copied.status) + ": " + copied.err + ")";
  return std::nullopt;
}

TEST(VgifSafety, TargetKinds) {
  Inputs in;
  const std::string gifOut = in.dir / "made.gif";
  ASSERT_EQ(RunVgif({"create", gifOut, in.frame}).status, 0);
  const std::string madeGif = hosttest::ReadText(gifOut);
  const std::string pngOut = in.dir / "made.png";
  ASSERT_EQ(RunVgif({"extract", in.anim, "--page", "2", "-o", pngOut}).status, 0);
  const std::string madePng = hosttest::ReadText(pngOut);
  RunResult appended = RunVgif({"append", gifOut, in.frame});
  ASSERT_EQ(appended.status, 0);
  const std::string madeTwoPages = hosttest::ReadText(gifOut);

  {
    SCOPED_TRACE("symbolic link: the file it points to changes, the link stays");
    const std::string real = in.dir / "real.gif", link = in.dir / "link.gif";
    hosttest::WriteBytes(real, madeGif);
    fs::create_symlink("real.gif", link);
    ASSERT_EQ(RunVgif({"append", link, in.frame}).status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(hosttest::ReadText(real) == madeTwoPages);
  }
  {
    SCOPED_TRACE("hard links: refused with the reason, both names unchanged");
    const std::string a = in.dir / "a.gif", b = in.dir / "b.gif";
    hosttest::WriteBytes(a, madeGif);
    fs::create_hard_link(a, b);
    ExpectFailure(RunVgif({"append", a, in.frame}), a, "hard links");
    EXPECT_EQ(fs::hard_link_count(a), 2u);
    EXPECT_TRUE(hosttest::ReadText(b) == madeGif);
  }
  {
    SCOPED_TRACE("mode, owner and group are kept");
    const std::string kept = in.dir / "kept.gif";
    hosttest::WriteBytes(kept, madeGif);
    ::chmod(kept.c_str(), 0640);
    std::optional<passwd> other = OtherUser();
    if (other) {
      ASSERT_EQ(::chown(kept.c_str(), other->pw_uid, other->pw_gid), 0);
    }
    struct stat before {
    }, after{};
    ::stat(kept.c_str(), &before);
    ASSERT_EQ(RunVgif({"append", kept, in.frame}).status, 0);
    ::stat(kept.c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced whole";
  }
  {
    SCOPED_TRACE("names up to the longest a folder takes: written, edited, extracted to");
    for (size_t length : {size_t(243), size_t(255)}) {
      const std::string gif = in.dir / (std::string(length - 4, 'g') + ".gif");
      const std::string png = in.dir / (std::string(length - 4, 'p') + ".png");
      EXPECT_EQ(RunVgif({"create", gif, in.frame}).status, 0);
      EXPECT_EQ(RunVgif({"append", gif, in.frame}).status, 0);
      EXPECT_TRUE(hosttest::ReadText(gif) == madeTwoPages);
      EXPECT_EQ(RunVgif({"extract", in.anim, "--page", "2", "-o", png}).status, 0);
      EXPECT_TRUE(hosttest::ReadText(png) == madePng);
      EXPECT_EQ(Leftovers(in.dir.path()), std::vector<std::string>{});
      fs::remove(gif);
      fs::remove(png);
    }
  }
  {
    SCOPED_TRACE("/dev/null: written to, stays a device");
    EXPECT_EQ(RunVgif({"create", "/dev/null", in.frame}).status, 0);
    EXPECT_EQ(RunVgif({"extract", in.anim, "-o", "/dev/null"}).status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    ExpectFailure(RunVgif({"append", "/dev/null", in.frame}), "/dev/null", "not a regular file");
  }
  {
    SCOPED_TRACE("FIFO: receives the checked bytes, stays a FIFO");
    const std::string fifo = in.dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [args, want] :
         {std::pair{std::vector<std::string>{"create", fifo, in.frame}, madeGif},
          std::pair{std::vector<std::string>{"extract", in.anim, "--page", "2", "-o", fifo},
                    madePng}}) {
      std::string received;
      std::thread reader([&] { received = hosttest::ReadText(fifo); });
      RunResult r = RunVgif(args);
      if (r.status != 0) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // free the reader
      reader.join();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(received == want) << received.size() << " bytes";
      EXPECT_TRUE(fs::is_fifo(fifo));
    }
  }
  {
    SCOPED_TRACE("-: standard output gets exactly the file, and nothing else");
    RunResult gif = RunVgif({"create", "-", in.frame});
    EXPECT_EQ(gif.status, 0) << gif.err;
    EXPECT_TRUE(gif.out == madeGif) << gif.out.size() << " bytes";
    RunResult png = RunVgif({"extract", in.anim, "--page", "2", "-o", "-"});
    EXPECT_EQ(png.status, 0) << png.err;
    EXPECT_TRUE(png.out == madePng) << png.out.size() << " bytes";
    RunResult devStdout = RunVgif({"extract", in.anim, "--page", "2", "-o", "/dev/stdout"});
    EXPECT_TRUE(devStdout.out == madePng) << devStdout.out.size() << " bytes";
    EXPECT_FALSE(fs::exists(in.dir / "-"));
    EXPECT_EQ(RunVgif({"extract", in.anim, "--all", "-o", "-"}).status, 1);
  }
  {
    SCOPED_TRACE("another format's name or content: refused unless --force");
    const std::string png = in.dir / "input.png";
    hosttest::WriteBytes(png, madePng);
    ExpectFailure(RunVgif({"create", png, in.frame}), png, "name the output first");
    EXPECT_TRUE(hosttest::ReadText(png) == madePng);
    const std::string text = in.dir / "notes.txt";
    hosttest::WriteBytes(text, "keep me\n");
    ExpectFailure(RunVgif({"create", text, in.frame}), text, "--force");
    EXPECT_EQ(hosttest::ReadText(text), "keep me\n");
    ExpectFailure(RunVgif({"extract", in.anim, "-o", in.dir / "x.gif"}), in.dir / "x.gif", "PNG");
    EXPECT_FALSE(fs::exists(in.dir / "x.gif"));
    EXPECT_EQ(RunVgif({"create", png, in.frame, "--force"}).status, 0);
    EXPECT_TRUE(hosttest::ReadText(png) == madeGif);
  }
  {
    SCOPED_TRACE("read-only file and read-only folder, as a user without privileges");
    std::optional<passwd> other = OtherUser();
    RunOptions as;
    std::string unreachable;
    if (other) {
      ::chmod(in.dir.path().c_str(), 0755);
      std::optional<RunOptions> runnable = RunnableAs(*other, in.dir.path(), &unreachable);
      if (runnable) as = *runnable;
    }
    if (::geteuid() == 0 && !other) {
      GTEST_LOG_(INFO) << "skipped: running as root and no user 'nobody' to switch to";
    } else if (!unreachable.empty()) {
      GTEST_LOG_(INFO) << "skipped: " << unreachable;
    } else {
      const std::string open = in.dir / "open", closed = in.dir / "closed";
      fs::create_directories(open);
      fs::create_directories(closed);
      const std::string readOnly = open + "/ro.gif", inClosed = closed + "/rw.gif";
      hosttest::WriteBytes(readOnly, madeGif);
      hosttest::WriteBytes(inClosed, madeGif);
      ::chmod(in.dir.path().c_str(), 0755);
      ::chmod(in.frame.c_str(), 0644);
      ::chmod(readOnly.c_str(), 0444);
      ::chmod(inClosed.c_str(), 0666);
      ::chmod(open.c_str(), 0777);
      ::chmod(closed.c_str(), 0555);
      if (other) {
        ::chown(readOnly.c_str(), other->pw_uid, other->pw_gid);
        ::chown(inClosed.c_str(), other->pw_uid, other->pw_gid);
      }
      ExpectFailure(RunVgif({"append", readOnly, in.frame}, as), readOnly, std::strerror(EACCES));
      ExpectFailure(RunVgif({"append", inClosed, in.frame}, as), inClosed, std::strerror(EACCES));
      ExpectFailure(RunVgif({"create", closed + "/new.gif", in.frame}, as), closed + "/new.gif",
                    std::strerror(EACCES));
      // Inputs the user may not read, a file and a FIFO: the reason is the
      // system's, for every reading command.
      const std::string unreadable = open + "/unreadable.gif", fifo = open + "/fifo";
      hosttest::WriteBytes(unreadable, madeGif);
      ::chmod(unreadable.c_str(), 0);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      for (const std::string& input : {unreadable, fifo})
        for (std::vector<std::string> args : {std::vector<std::string>{"info"},
                                              {"extract", "-o", open + "/x.png"},
                                              {"sheet", "-o", open + "/x.png"},
                                              {"optimize", "-o", open + "/x.gif"},
                                              {"comment"}}) {
          SCOPED_TRACE(args[0] + " " + input);
          args.insert(args.begin() + 1, input);
          ExpectFailure(RunVgif(args, as), input,
                        std::string("cannot open: ") + std::strerror(EACCES));
        }
      EXPECT_TRUE(hosttest::ReadText(readOnly) == madeGif);
      EXPECT_TRUE(hosttest::ReadText(inClosed) == madeGif);
      EXPECT_EQ(Leftovers(open), std::vector<std::string>{});
      ::chmod(closed.c_str(), 0755);
    }
  }
  {
    SCOPED_TRACE("read-only file system");
    Tmpfs disk(in.dir / "ro-disk");
    if (!disk.mounted()) {
      GTEST_LOG_(INFO) << "skipped: " << disk.why();
    } else {
      const std::string onIt = in.dir / "ro-disk/f.gif";
      hosttest::WriteBytes(onIt, madeGif);
      ASSERT_TRUE(disk.MakeReadOnly());
      ExpectFailure(RunVgif({"append", onIt, in.frame}), onIt, std::strerror(EROFS));
      EXPECT_TRUE(hosttest::ReadText(onIt) == madeGif);
    }
  }
}

// SIGKILL at random moments of a long append: afterwards the file is the
// original or the complete new file, and the next run works.
TEST(VgifSafety, KilledAppendLeavesTheOriginalOrTheNewFile) {
  Inputs in;
  const std::string frame = in.dir / "large.png";
  WritePngIndexed(frame, Noise(700, 500, 256, 3), std::nullopt);
  const std::string target = in.dir / "long.gif";
  CreateGif(target, {FrameOf(Noise(700, 500, 256, 1)), FrameOf(Noise(700, 500, 256, 2))});
  const std::string original = hosttest::ReadText(target);
  // The quickest of a few runs, so that a run slowed by a busy machine does
  // not spread the kills past the point where the file is replaced.
  int64_t took = INT64_MAX;
  for (int run = 0; run < 3; ++run) {
    hosttest::WriteBytes(target, original);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunVgif({"append", target, frame}).status, 0);
    took = std::min<int64_t>(took, std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
  }
  const std::string complete = hosttest::ReadText(target);
  std::mt19937 rng(2026);
  int sawOriginal = 0;
  // At least 12 kills, and more (up to 40) until one lands before the file
  // is replaced.
  for (int trial = 0; trial < 40 && (trial < 12 || sawOriginal == 0); ++trial) {
    hosttest::WriteBytes(target, original);
    RunOptions run;
    run.killAfterMicroseconds = int(rng() % uint32_t(took + took / 4 + 1));
    SCOPED_TRACE("killed after " + std::to_string(run.killAfterMicroseconds) + " us");
    RunResult r = RunVgif({"append", target, frame}, run);
    const std::string now = hosttest::ReadText(target);
    EXPECT_TRUE(now == original || now == complete)
        << "exit " << r.status << ", " << now.size() << " bytes";
    sawOriginal += now == original;
  }
  EXPECT_GT(sawOriginal, 0) << "no kill landed before the file was replaced";
  // Whatever a kill left behind does not disturb the next run.
  hosttest::WriteBytes(target, original);
  ASSERT_EQ(RunVgif({"append", target, frame}).status, 0);
  EXPECT_TRUE(hosttest::ReadText(target) == complete);
}

// Two edits of one file at the same time, many times: each run applies both,
// one after the other, or refuses one with the reason; the file always holds
// every change reported as done. The second pair's append optimises its
// frames against the file's last page, which the replace changes: frames
// optimised against a page that is no longer there show another picture.
TEST(VgifSafety, ConcurrentEditsOfOneFileTakeTurnsOrOneIsRefused) {
  Inputs in;
  const std::string frame = in.dir / "large.png", other = in.dir / "other.png";
  WritePngIndexed(frame, Noise(400, 300, 256, 8), std::nullopt);  // pages that take a while
  WritePngIndexed(other, Noise(400, 300, 256, 9), std::nullopt);
  const std::string target = in.dir / "f.gif";
  CreateGif(target, {FrameOf(Noise(400, 300, 256, 1)), FrameOf(Noise(400, 300, 256, 2)),
                     FrameOf(Noise(400, 300, 256, 3))});
  const std::string original = hosttest::ReadText(target);
  using Args = std::vector<std::string>;
  const std::pair<Args, Args> races[] = {
      {{"append", target, frame}, {"delete", target, "--page", "2"}},
      {{"append", target, frame, other}, {"replace", target, other, "--page", "-1"}},
  };
  for (const auto& race : races) {
    const Args &a = race.first, &b = race.second;
    SCOPED_TRACE(a[0] + " and " + b[0]);
    auto after = [&](const std::vector<Args>& edits) {
      hosttest::WriteBytes(target, original);
      for (const Args& edit : edits) EXPECT_EQ(RunVgif(edit).status, 0);
      return hosttest::ReadText(target);
    };
    const std::string aThenB = after({a, b}), bThenA = after({b, a}), aOnly = after({a}),
                      bOnly = after({b});
    int both = 0;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      hosttest::WriteBytes(target, original);
      RunResult first, second;
      std::thread one([&] { first = RunVgif(a); });
      std::thread two([&] { second = RunVgif(b); });
      one.join();
      two.join();
      const std::string now = hosttest::ReadText(target);
      for (const RunResult* refused : {&first, &second})
        if (refused->status != 0)
          ExpectFailure(*refused, target, "changed while it was being edited; nothing was written");
      if (first.status == 0 && second.status == 0) {
        ++both;
        EXPECT_TRUE(now == aThenB || now == bThenA) << "an edit was lost";
      } else if (first.status == 0) {
        EXPECT_TRUE(now == aOnly);
      } else if (second.status == 0) {
        EXPECT_TRUE(now == bOnly);
      } else {
        ADD_FAILURE() << "both edits refused";
      }
      EXPECT_EQ(Leftovers(in.dir.path()), std::vector<std::string>{});
    }
    GTEST_LOG_(INFO) << a[0] << " and " << b[0] << ": " << both
                     << " of 20 rounds applied both edits";
  }
}

// An edit whose frame is still to come (a FIFO nobody writes yet) reads it
// before it takes the file's lock, so another edit of the file goes ahead
// meanwhile; the first then edits the file the second left.
TEST(VgifSafety, AnEditWaitingForItsFrameHoldsUpNoOtherEdit) {
  Inputs in;
  const std::string target = in.dir / "f.gif", fifo = in.dir / "frame-to-come.png";
  hosttest::WriteBytes(target, in.animBytes);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> append = {"append", target, fifo},
                                 remove = {"delete", target, "--page", "2"};
  RunResult appended, deleted;
  std::thread waiting([&] { appended = RunVgif(append); });
  // The append is waiting for its frame once it has the FIFO open: a writer
  // can open it then, and holds it open without writing.
  int writer = -1;
  for (int i = 0; i < 1000 && writer < 0; ++i) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << "the append never opened its frame";
  std::atomic<bool> deleteDone{false};
  std::thread other([&] {
    deleted = RunVgif(remove);
    deleteDone = true;
  });
  for (int i = 0; i < 1000 && !deleteDone; ++i)  // a generous bound, not a timing
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool wentAhead = deleteDone;
  const std::string png = hosttest::ReadText(in.frame);
  ::fcntl(writer, F_SETFL, 0);  // blocking again for the frame's bytes
  EXPECT_EQ(::write(writer, png.data(), png.size()), ssize_t(png.size()));
  ::close(writer);
  waiting.join();
  other.join();
  EXPECT_TRUE(wentAhead) << "the delete waited for the append's frame";
  EXPECT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  const std::string both = hosttest::ReadText(target);
  hosttest::WriteBytes(target, in.animBytes);
  ASSERT_EQ(RunVgif(remove).status, 0);
  ASSERT_EQ(RunVgif({"append", target, in.frame}).status, 0);
  EXPECT_TRUE(both == hosttest::ReadText(target)) << "not the delete, then the append";
}

// An ACL as the kernel keeps it in system.posix_acl_access: a version, then
// (tag, permissions, id) entries in the order of their tags.
std::string AclBlob(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string blob;
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) blob += char((value >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& [tag, permissions, id] : entries) put(tag, 2), put(permissions, 2), put(id, 4);
  return blob;
}

std::optional<std::string> Attribute(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(size_t(got));
  return value;
}

// Every writing command keeps the extended attributes and the ACL of the file
// it replaces, and its mode: with a mask wider than the owning group's entry
// (mode 0664, group entry r--), setting the mode alone would give the group
// write access. In a folder with a default ACL, a file without an ACL gets
// none from the folder.
TEST(VgifSafety, ExtendedAttributesAndAclSurviveEveryWritingCommand) {
  Inputs in;
  const std::string probe = in.dir / "probe";
  hosttest::WriteBytes(probe, "x");
  if (::setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the file system of " << in.dir.path()
                 << " keeps no user extended attributes: " << std::strerror(errno);
  constexpr uint32_t kNoId = 0xffffffff;
  constexpr uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
  const std::string acl = AclBlob({{kUserObj, 6, kNoId},
                                   {kUser, 6, 4242},
                                   {kGroupObj, 4, kNoId},
                                   {kMask, 6, kNoId},
                                   {kOther, 4, kNoId}});
  const bool acls =
      ::setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  if (!acls) GTEST_LOG_(INFO) << "ACLs not checked: " << std::strerror(errno);
  const std::string note("taken on the 3rd, \xff binary \0 too", 32);
  for (const WritingCommand& c : kWritingCommands) {
    SCOPED_TRACE(c.name);
    const std::string target = in.dir / (c.pngTarget ? "target.png" : "target.gif");
    hosttest::WriteBytes(target, OriginalFor(in, c));
    ::chmod(target.c_str(), 0664);
    ASSERT_EQ(::setxattr(target.c_str(), "user.note", note.data(), note.size(), 0), 0);
    ASSERT_EQ(::setxattr(target.c_str(), "user.empty", "", 0, 0), 0);
    if (acls) {
      ASSERT_EQ(::setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
                0);
    }
    struct stat before {
    }, after{};
    ::stat(target.c_str(), &before);
    RunResult r = RunVgif(c.args(in, target));
    ASSERT_EQ(r.status, 0) << r.err;
    ::stat(target.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced whole";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(Attribute(target, "user.note"), note);
    EXPECT_EQ(Attribute(target, "user.empty"), std::string());
    if (acls) {
      EXPECT_EQ(Attribute(target, "system.posix_acl_access"), acl);
    }
    fs::remove(target);
  }
  if (!acls) return;
  const std::string folder = in.dir / "shared";
  fs::create_directories(folder);
  const std::string inherited = AclBlob({{kUserObj, 7, kNoId},
                                         {kUser, 7, 4242},
                                         {kGroupObj, 5, kNoId},
                                         {kMask, 7, kNoId},
                                         {kOther, 5, kNoId}});
  ASSERT_EQ(
      ::setxattr(folder.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0),
      0);
  const std::string plain = folder + "/plain.gif";
  hosttest::WriteBytes(plain, in.animBytes);
  ::removexattr(plain.c_str(), "system.posix_acl_access");
  ::chmod(plain.c_str(), 0644);
  ASSERT_EQ(RunVgif({"append", plain, in.frame}).status, 0);
  EXPECT_EQ(Attribute(plain, "system.posix_acl_access"), std::nullopt)
      << "the folder's default ACL reached the file";
  struct stat st {};
  ::stat(plain.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // An attribute this user may not set (a file capability, without
  // CAP_SETFCAP) refuses the write with its name rather than dropping it.
  std::optional<passwd> other = OtherUser();
  if (!other) return;
  const std::string open = in.dir / "open", capable = open + "/capable.gif";
  fs::create_directories(open);
  ::chmod(in.dir.path().c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  ::chmod(in.frame.c_str(), 0644);
  hosttest::WriteBytes(capable, in.animBytes);
  ASSERT_EQ(::chown(capable.c_str(), other->pw_uid, other->pw_gid), 0);
  const uint32_t capability[5] = {0x02000001, 1u << 10, 0, 0, 0};  // v2, effective, one bit
  if (::setxattr(capable.c_str(), "security.capability", capability, sizeof capability, 0) != 0) {
    GTEST_LOG_(INFO) << "file capabilities not checked: " << std::strerror(errno);
    return;
  }
  std::string why;
  std::optional<RunOptions> as = RunnableAs(*other, in.dir.path(), &why);
  if (!as) {
    GTEST_LOG_(INFO) << "file capabilities not checked: " << why;
    return;
  }
  ExpectFailure(RunVgif({"append", capable, in.frame}, *as), capable,
                "cannot keep the extended attribute security.capability");
  EXPECT_TRUE(hosttest::ReadText(capable) == in.animBytes);
  EXPECT_EQ(Leftovers(open), std::vector<std::string>{});
}

// extract --all writes every page or none: on a full tmpfs and under a
// file-size limit that a later page passes, the run fails with the
// system's reason and leaves nothing of its own behind, whether it was to
// make the folder or to add to one that holds files (an older page among
// them, which keeps its bytes).
TEST(VgifSafety, ExtractAllWritesEveryPageOrNone) {
  ScratchDir dir;
  // Three pages of one colour (PNGs of a few hundred bytes), then five of
  // noise (some 40 KB each as PNGs).
  std::vector<Frame> pages;
  for (uint32_t k = 0; k < 8; ++k) {
    IndexedImage image = k < 3 ? Noise(200, 200, 1, k) : Noise(200, 200, 256, k);
    pages.push_back(FrameOf(std::move(image)));
  }
  const std::string anim = dir / "anim.gif";
  CreateGif(anim, pages);
  const std::string old = "an older page";

  Tmpfs disk(dir / "small-disk", "size=128k");
  struct Case {
    std::string name;
    std::string folder;  // on the disk when the disk is full
    RunOptions run;
    std::string reason;
  };
  std::vector<Case> cases;
  RunOptions limited;
  limited.sizeLimit = 20000;  // more than the flat pages, less than one of noise
  cases.push_back({"file-size limit", dir / "limited", limited, std::strerror(EFBIG)});
  if (disk.mounted())
    cases.push_back({"full tmpfs", dir / "small-disk/frames", {}, std::strerror(ENOSPC)});
  else
    std::cerr << "no full-disk case: " << disk.why() << "\n";
  for (const Case& c : cases)
    for (bool existing : {false, true}) {
      SCOPED_TRACE(c.name + (existing ? ", into a folder with files" : ", into a new folder"));
      if (existing) {
        fs::create_directories(c.folder);
        hosttest::WriteBytes(c.folder + "/page-001.png", old);
        hosttest::WriteBytes(c.folder + "/notes.txt", old);
      }
      const RunResult r = RunVgif({"extract", anim, "--all", "-o", c.folder}, c.run);
      // One line naming the page whose write failed (which one, on a full
      // disk, depends on the order the threads finish in) and the reason.
      EXPECT_EQ(r.status, 1);
      ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
      const std::string line = r.ErrLines()[0];
      EXPECT_EQ(line.rfind("vgif: " + c.folder + "/page-00", 0), 0u) << line;
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
      EXPECT_EQ(line.find(".vgif-"), std::string::npos) << line;
      const std::string parent = fs::path(c.folder).parent_path();
      EXPECT_EQ(Leftovers(parent), std::vector<std::string>{});
      if (!existing) {
        EXPECT_FALSE(fs::exists(c.folder)) << "the run left its folder";
        continue;
      }
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(c.folder))
        names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "page-001.png"}));
      EXPECT_EQ(hosttest::ReadText(c.folder + "/page-001.png"), old);
      fs::remove_all(c.folder);
    }

  // With room, the same run writes all eight pages (and an older one is
  // replaced), beside what the folder held.
  const std::string folder = dir / "frames";
  fs::create_directories(folder);
  hosttest::WriteBytes(folder + "/page-001.png", old);
  const RunResult r = RunVgif({"extract", anim, "--all", "-o", folder});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 8 pages to " + folder + "\n");
  GifReader gif(anim);
  for (int32_t n = 1; n <= 8; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/page-%03d.png", n);
    const RgbaImage frame = ReadPngRgba(folder + name);
    const Page page = gif.load(n);
    ASSERT_EQ(frame.width, 200);
    const Rgb want = page.image.palette[page.image.pixels[199]];
    const uint8_t* got = frame.At(199, 0);
    EXPECT_TRUE(got[0] == want.r && got[1] == want.g && got[2] == want.b) << name;
  }
  EXPECT_EQ(Leftovers(folder), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace

namespace {

// Names in `dir` that start with `stem`.
std::vector<std::string> NamesStarting(const std::string& dir, const std::string& stem) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, stem.size(), stem) == 0) found.push_back(name);
  }
  return found;
}

}  // namespace

// extract --all killed while it writes leaves its staging folder (beside a
// new folder, inside an existing one); the next extract there removes it,
// and keeps a staging folder that a live run holds and those of other names.
TEST(VgifSafety, KilledExtractLeavesNoStagingForTheNextRun) {
  ScratchDir dir;
  std::vector<Frame> frames;
  for (uint32_t seed = 1; seed <= 400; ++seed)
    frames.push_back(FrameOf(Noise(160, 120, 256, seed)));
  const std::string anim = dir / "long.gif";
  CreateGif(anim, frames);
  fs::create_directory(dir / "existing");
  struct Case {
    const char* name;
    std::string target, stagingIn, stem;
  } cases[] = {
      {"new folder", dir / "frames", dir.path(), ".frames.vgif-"},
      {"existing folder", dir / "existing", dir / "existing", ".vgif-extract-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0), ::dup2(devnull, 1), ::dup2(devnull, 2);
      ::execl(VGIF_TOOL, VGIF_TOOL, "extract", anim.c_str(), "--all", "--threads", "1", "-o",
              c.target.c_str(), static_cast<char*>(nullptr));
      ::_exit(123);
    }
    // Killed once its staging folder holds a few pages.
    bool caught = false;
    for (int look = 0; look < 200000 && !caught; ++look) {
      for (const std::string& name : NamesStarting(c.stagingIn, c.stem)) {
        std::error_code ignored;
        size_t files = 0;
        for (fs::directory_iterator it(c.stagingIn + "/" + name, ignored), end;
             !ignored && it != end; it.increment(ignored))
          ++files;
        if (files >= 3) caught = true;
      }
      if (caught) ::kill(child, SIGKILL);
      int status = 0;
      if (!caught && ::waitpid(child, &status, WNOHANG) == child) break;
      if (caught) {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFSIGNALED(status));
      }
    }
    ASSERT_TRUE(caught) << "the run ended before its staging folder was seen";
    const std::vector<std::string> dead = NamesStarting(c.stagingIn, c.stem);
    ASSERT_EQ(dead.size(), 1u);
    // A live run's folder, held as a run holds its own, and another name's.
    const std::string live = c.stagingIn + "/" + c.stem + "live00";
    const std::string other = c.stagingIn + "/.other.vgif-abc123";
    fs::create_directory(live);
    fs::create_directory(other);
    const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    RunResult again = RunVgif({"extract", anim, "--all", "-o", c.target});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(fs::exists(c.stagingIn + "/" + dead[0])) << "the dead run's folder stayed";
    EXPECT_TRUE(fs::exists(live)) << "a live run's folder was removed";
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(c.target + "/page-400.png"));
    ::close(held);
    fs::remove(live);
    fs::remove(other);
  }
}
