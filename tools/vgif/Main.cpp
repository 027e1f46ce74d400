// vgif: inspect, extract, create and edit GIF files.
#include <csignal>
#include <cstdio>
#include <exception>

#include "Commands.h"

int main(int argc, char** argv) {
  // A write past the shell's file-size limit (ulimit -f) would end the
  // process without a word; ignored, the write fails with EFBIG, which the
  // command reports as "File too large" with its file left as it was.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return vgif::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vgif: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vgif: internal error\n");
  }
  return 1;
}
