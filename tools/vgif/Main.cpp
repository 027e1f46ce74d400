// vgif: inspect, extract, create and edit GIF files.
#include <cstdio>
#include <exception>

#include "Commands.h"

int main(int argc, char** argv) {
  try {
    return vgif::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vgif: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vgif: internal error\n");
  }
  return 1;
}
