// The progress bar: drawn on standard error when it is a terminal (here a
// pseudo-terminal), gone before the command's report, and absent when
// standard error is a pipe or a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "vantor/gif/Png.h"

namespace {

using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;

// Runs vgif with standard output and error on one pseudo-terminal, as in
// a user's shell; returns its exit status and everything the terminal got.
RunResult RunOnTerminal(std::vector<std::string> args) {
  RunResult result;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return result;
  }
  args.insert(args.begin(), VGIF_TOOL);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addclose(&actions, slave);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (spawned != 0) {
    ::close(master);
    ADD_FAILURE() << "cannot run " << argv[0];
    return result;
  }
  // Read until the child's side closes (EIO on Linux once it has exited).
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
    result.out.append(buffer, size_t(n));
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> Frames(const ScratchDir& dir, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    Vantor::Gif::RgbaImage frame(32, 32);
    for (int32_t y = 0; y < 32; ++y)
      for (int32_t x = 0; x < 32; ++x) {
        uint8_t* p = frame.At(x, y);
        const bool box = x >= i && x < i + 8 && y >= 8 && y < 16;
        p[0] = p[1] = p[2] = box ? 0 : 255;
        p[3] = 255;
      }
    names.push_back(dir / ("f" + std::to_string(100 + i) + ".png"));
    Vantor::Gif::WritePngRgba(names.back(), frame);
  }
  return names;
}

TEST(Progress, ClearedBeforeTheReportOnATerminalAndAbsentOnAPipe) {
  ScratchDir dir;
  const std::vector<std::string> frames = Frames(dir, 20);
  const std::string gif = dir / "anim.gif";
  std::vector<std::string> create = {"create", gif};
  create.insert(create.end(), frames.begin(), frames.end());
  struct Case {
    std::vector<std::string> args;
    const char* bar;     // the bar's label
    std::string report;  // how the report line starts
  } const cases[] = {
      {create, "writing pages [", "wrote " + gif + " (20 pages, "},
      {{"optimize", gif}, "optimizing [", gif + ": 20 pages, "},
      {{"coalesce", gif, "-o", dir / "full.gif"}, "coalescing [", dir / "full.gif: 20 pages, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bar);
    const RunResult terminal = RunOnTerminal(c.args);
    ASSERT_EQ(terminal.status, 0) << terminal.out;
    const std::string& seen = terminal.out;
    const size_t bar = seen.find(c.bar);
    ASSERT_NE(bar, std::string::npos) << seen;
    // Whatever the bar drew last is wiped before the report is written.
    const size_t cleared = seen.rfind("\r\033[K");
    ASSERT_NE(cleared, std::string::npos) << seen;
    EXPECT_GT(cleared, bar);
    const std::string after = seen.substr(cleared + 4);
    EXPECT_EQ(after.rfind(c.report, 0), 0u) << after;
    EXPECT_EQ(after.find('['), std::string::npos) << after;

    // Standard error a file: the same work, no bar.
    const RunResult piped = Vgif(dir, c.args);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.rfind(c.report, 0), 0u) << piped.out;
  }
}

}  // namespace
