#include "HostLibrary.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "Checksum.h"
#include "vantor/gif/Errors.h"

extern char** environ;

namespace bench {

namespace {

uint64_t PageSum(const Vantor::Gif::IndexedImage& image) {
  uint64_t sum = 0;
  const size_t width = size_t(image.width);
  for (int32_t y = 0; y < image.height; ++y)
    sum += RowTerm(RowHash(image.pixels.data() + size_t(y) * width, width), y);
  return sum;
}

}  // namespace

// Several threads: each has its own reader and takes every threads-th page,
// so that its reader goes forward through the file; the page checksums are
// folded in page order at the end.
DecodeResult HostRead(const std::string& path, int threads, std::string* error) {
  DecodeResult result;
  try {
    int32_t count = 0;
    {
      Vantor::Gif::GifReader probe(path);
      count = probe.pageCount();
    }
    struct PageFigures {
      uint64_t sum = 0;
      int width = 0, height = 0;
      bool text = false;
    };
    std::vector<PageFigures> pages(static_cast<size_t>(count));
    std::mutex failureMutex;
    std::string failure;
    auto read = [&](int first, int step) {
      try {
        Vantor::Gif::GifReader reader(path);
        for (int32_t n = first; n <= count; n += step) {
          Vantor::Gif::Page page = reader.load(n);
          PageFigures& f = pages[size_t(n - 1)];
          f.text = page.info.plainText;
          f.width = page.image.width;
          f.height = page.image.height;
          if (!f.text) f.sum = PageSum(page.image);
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(failureMutex);
        if (failure.empty()) failure = e.what();
      }
    };
    if (threads <= 1) {
      read(1, 1);
    } else {
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) pool.emplace_back(read, t + 1, threads);
      for (std::thread& t : pool) t.join();
    }
    if (!failure.empty()) {
      *error = failure;
      return result;
    }
    for (const PageFigures& f : pages) {
      if (f.text) {
        ++result.textPages;
        continue;
      }
      result.checksum = FoldPage(result.checksum, f.sum, f.width, f.height);
      result.pixels += uint64_t(f.width) * uint64_t(f.height);
      ++result.pages;
    }
    result.ok = true;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return result;
}

std::vector<Vantor::Gif::Frame> FramesOf(const Picture& picture) {
  std::vector<Vantor::Gif::Frame> frames;
  frames.reserve(picture.pages.size());
  for (const Page& page : picture.pages) {
    Vantor::Gif::Frame frame;
    Vantor::Gif::IndexedImage image;
    image.width = page.width;
    image.height = page.height;
    image.pixels = page.pixels;
    for (const Rgb& c : page.palette.empty() ? picture.global : page.palette)
      image.palette.push_back(Vantor::Gif::Rgb{c.r, c.g, c.b});
    frame.image = std::move(image);
    frame.attributes.left = page.left;
    frame.attributes.top = page.top;
    frame.attributes.delayMs = page.delayCs * 10;
    frame.attributes.disposal = uint32_t(page.disposal);
    if (page.transparent >= 0) frame.attributes.transparentIndex = uint8_t(page.transparent);
    frame.interlaced = page.interlaced;
    frames.push_back(std::move(frame));
  }
  return frames;
}

Vantor::Gif::SaveOptions SaveOptionsOf(const Picture& picture, int threads) {
  Vantor::Gif::SaveOptions options;
  options.screenWidth = uint32_t(picture.screenWidth);
  options.screenHeight = uint32_t(picture.screenHeight);
  options.bitsPerPixel = picture.bitsPerPixel;
  if (picture.loop) options.loopCount = 0;
  options.dither = false;
  options.threads = threads;
  return options;
}

bool HostWrite(const std::string& path, const std::vector<Vantor::Gif::Frame>& frames,
               const Vantor::Gif::SaveOptions& options, std::string* error) {
  try {
    Vantor::Gif::CreateGif(path, frames, options);
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

double ProcessSeconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace bench
