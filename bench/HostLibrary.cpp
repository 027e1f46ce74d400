/*
 * Runs the host library and whole processes for the bench. Reading folds each image page's
 * checksum in the order the pages are visited, so a result compares directly with giflib's.
 * Writing takes two steps: a Picture becomes frames and options first, and those go to CreateGif,
 * which lets a caller keep the conversion out of the timed call. Exceptions from the library end
 * here as ok or false plus a message.
 */
#include "HostLibrary.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "Checksum.h"
#include "vantor/gif/Errors.h"

extern char** environ;

namespace bench {

namespace {

// Adding is commutative, so a row's position counts only through the y passed to RowTerm. The sum
// wraps modulo 2^64.
uint64_t PageSum(const Vantor::Gif::IndexedImage& image) {
  uint64_t sum = 0;
  const size_t width = size_t(image.width);
  for (int32_t y = 0; y < image.height; ++y)
    sum += RowTerm(RowHash(image.pixels.data() + size_t(y) * width, width), y);
  return sum;
}

}  // namespace

// One reader; with several threads its pages are decoded by
// ReadPagesInParallel and reach the checksum in page order.
DecodeResult HostRead(const std::string& path, int threads, std::string* error) {
  DecodeResult result;
  try {
    Vantor::Gif::GifReader reader(path);
    auto visit = [&](const Vantor::Gif::Page& page) {
      if (page.info.plainText) {
        ++result.textPages;
        return true;
      }
      // FoldPage takes the previous checksum and the page's size, so pages must arrive in file
      // order. Text pages return above and leave checksum, pixels and pages alone.
      result.checksum =
          FoldPage(result.checksum, PageSum(page.image), page.image.width, page.image.height);
      result.pixels += uint64_t(page.image.width) * uint64_t(page.image.height);
      ++result.pages;
      return true;
    };
    Vantor::Gif::ParallelOptions options;
    options.threads = std::max(threads, 1);
    Vantor::Gif::ReadPagesInParallel(reader, visit, options);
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
    // A page without its own palette gets the picture's global one, so each frame carries its
    // colours itself.
    for (const Rgb& c : page.palette.empty() ? picture.global : page.palette)
      image.palette.push_back(Vantor::Gif::Rgb{c.r, c.g, c.b});
    frame.image = std::move(image);
    frame.attributes.left = page.left;
    frame.attributes.top = page.top;
    // Centiseconds become milliseconds: a delay of 7 is passed on as 70.
    frame.attributes.delayMs = page.delayCs * 10;
    frame.attributes.disposal = uint32_t(page.disposal);
    // A negative index means no transparency, and the attribute then stays unset.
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
  // The pointers lead into argv's strings, which outlive the spawn; the array must end with a
  // null.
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
  // An exit code other than 0 or death by a signal gives -1, so no failed run passes for a fast
  // one.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace bench
