// vgif: inspect, extract, create and edit GIF files.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "Commands.h"

int main(int argc, char** argv) {
  // A write past the shell's file-size limit (ulimit -f) would end the
  // process without a word; ignored, the write fails with EFBIG, which the
  // command reports as "File too large" with its file left as it was.
  std::signal(SIGXFSZ, SIG_IGN);
  // Frames are made and freed on worker threads; with an allocator arena per
  // thread, each keeps what its frames freed, and over a long animation the
  // process held a few frames more per arena (select --pages -1-1 of 1,000
  // pages of 160x160: 32 MB against 20 MB for 100 pages; with four arenas
  // 22 MB and 16 MB). Four cost no measurable speed at eight threads.
  mallopt(M_ARENA_MAX, 4);
  try {
    return vgif::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vgif: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vgif: internal error\n");
  }
  return 1;
}
