// Helpers of the host library and tool tests: scratch folders, running a
// program without a shell and capturing its output, reading small files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace hosttest {

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vgif-test-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) path_ = name.data();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  long peakMiB = -1;  // the program's peak resident memory (RunMeasured only)
  // The lines of standard error.
  std::vector<std::string> ErrLines() const {
    std::vector<std::string> lines;
    std::istringstream s(err);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
  }
};

// Runs argv[0] with the arguments (no shell); standard output and error go
// to files in `scratch` and are read back.
// `input` names the file standard input reads (default: nothing); `env`
// entries NAME=VALUE are set for the child on top of this process's.
inline RunResult Run(const std::vector<std::string>& argv, const std::string& scratch,
                     const std::string& input = "/dev/null",
                     const std::vector<std::string>& env = {}) {
  RunResult result;
  const std::string outPath = scratch + "/.stdout", errPath = scratch + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  std::vector<std::string> childEnv;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& set : env) {
      const std::string name = set.substr(0, set.find('=')) + "=";
      replaced |= entry.compare(0, name.size(), name) == 0;
    }
    if (!replaced) childEnv.push_back(entry);
  }
  childEnv.insert(childEnv.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : childEnv) envp.push_back(e.data());
  envp.push_back(nullptr);
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadText(outPath);
  result.err = ReadText(errPath);
  return result;
}

#ifdef VGIF_PEAK_MEMORY
// Run, with the program's peak resident memory. A child's own figure
// (ru_maxrss) starts from its parent's resident memory at exec, which in a
// sanitizer build of a test is large, so the program is started by a small
// launcher that reports the figure of the child it forks. A sanitizer build
// keeps freed blocks in quarantine; that is kept small so that the figure is
// the program's own.
inline RunResult RunMeasured(std::vector<std::string> argv, const std::string& scratch,
                             const std::string& input = "/dev/null") {
  const std::string report = scratch + "/.peak";
  argv.insert(argv.begin(), {VGIF_PEAK_MEMORY, report});
  const char* asan = ::getenv("ASAN_OPTIONS");
  const std::string options = asan && *asan ? std::string(asan) + ":" : "";
  RunResult result =
      Run(argv, scratch, input, {"ASAN_OPTIONS=" + options + "quarantine_size_mb=16"});
  const std::string kib = ReadText(report);
  result.peakMiB = kib.empty() ? -1 : std::stol(kib) / 1024;
  if (kib.empty()) result.err += "(no memory figure from " + argv[0] + ")";
  return result;
}
#endif

#ifdef VGIF_TOOL
// Runs the vgif under test; its output is captured in `dir`.
inline RunResult Vgif(const ScratchDir& dir, std::vector<std::string> args,
                      const std::string& input = "/dev/null") {
  args.insert(args.begin(), VGIF_TOOL);
  return Run(args, dir.path(), input);
}
#endif

}  // namespace hosttest
