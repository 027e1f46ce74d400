// vgif-peak-memory REPORT PROGRAM [ARG...]: runs PROGRAM and writes its peak
// resident memory in KiB to REPORT, then exits as PROGRAM did (128 + signal
// when a signal ended it). The tests start it for each measured run so that
// the program is forked from this small process: the figure a process gets
// includes the resident memory of whatever it was forked from.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vgif-peak-memory REPORT PROGRAM [ARG...]\n");
    return 2;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("vgif-peak-memory: fork");
    return 2;
  }
  if (pid == 0) {
    ::execv(argv[2], argv + 2);
    std::perror("vgif-peak-memory: exec");
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("vgif-peak-memory: wait");
      return 2;
    }
  }
  std::FILE* report = std::fopen(argv[1], "w");
  if (!report || std::fprintf(report, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(report) != 0) {
    std::perror("vgif-peak-memory: report");
    return 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
