// Reading a GIF from a stream (a pipe named /dev/fd/N, a FIFO): the pages
// are those of the same bytes read from a file, and a stream that is not a
// GIF or grows past the limit is refused while its writer is still writing,
// so that what it costs stays bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "../tools/HostTestSupport.h"
#include "vantor/gif/GifFile.h"

namespace {

using namespace Vantor::Gif;

std::vector<Frame> TwoPages() {
  std::vector<Frame> frames;
  for (int seed = 1; seed <= 2; ++seed) {
    IndexedImage image;
    image.width = 40;
    image.height = 30;
    for (int i = 0; i < 8; ++i)
      image.palette.push_back(Rgb{uint8_t(i * 30), uint8_t(seed * 50), uint8_t(255 - i * 20)});
    for (int32_t i = 0; i < image.width * image.height; ++i)
      image.pixels.push_back(uint8_t((i * seed + i / 40) % 8));
    Frame frame;
    frame.image = std::move(image);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Writes `head` and then `fill` bytes of `filler` (forever when fill is
// SIZE_MAX) into a pipe, until the reader closes its end.
class PipeWriter {
 public:
  PipeWriter(std::string head, size_t fill, char filler) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed reader shows as EPIPE
    if (::pipe(fds_) != 0) return;
    thread_ = std::thread([this, head = std::move(head), fill, filler] {
      const std::string block(1 << 16, filler);
      size_t left = fill;
      Put(head.data(), head.size());
      while (left > 0 && !stopped_) {
        const size_t n = std::min(left, block.size());
        if (!Put(block.data(), n)) break;
        if (fill != SIZE_MAX) left -= n;
      }
      ::close(fds_[1]);
    });
  }
  ~PipeWriter() {
    Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string path() const { return "/dev/fd/" + std::to_string(fds_[0]); }
  void Close() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  // Bytes the reader took before it stopped (after Close and join).
  size_t Finish() {
    Close();
    if (thread_.joinable()) thread_.join();
    return written_;
  }

 private:
  bool Put(const char* data, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t put = ::write(fds_[1], data + done, n - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        stopped_ = true;
        return false;
      }
      done += size_t(put);
      written_ += size_t(put);
    }
    return true;
  }
  int fds_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> written_{0};
};

TEST(StreamInput, PipeAndFifoReadLikeTheFile) {
  hosttest::ScratchDir dir;
  const std::string file = dir / "a.gif";
  CreateGif(file, TwoPages());
  const std::string bytes = hosttest::ReadText(file);
  GifReader fromFile(file);

  PipeWriter pipe(bytes, 0, 0);
  GifReader fromPipe(pipe.path());
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread feeder([&] { hosttest::WriteBytes(fifo, bytes); });
  GifReader fromFifo(fifo);
  feeder.join();

  for (GifReader* stream : {&fromPipe, &fromFifo}) {
    ASSERT_EQ(stream->pageCount(), fromFile.pageCount());
    EXPECT_EQ(stream->fileSize(), bytes.size());
    for (int32_t n = 1; n <= fromFile.pageCount(); ++n) {
      const Page a = fromFile.load(n), b = stream->load(n);
      EXPECT_EQ(a.image.pixels, b.image.pixels) << "page " << n;
    }
  }
  // A second reader of the name finds what the first one read.
  EXPECT_EQ(GifReader(fifo).pageCount(), fromFile.pageCount());
  // The descriptor's number may come back for another pipe.
  RemoveMemoryFile(pipe.path());
  RemoveMemoryFile(fifo);
}

TEST(StreamInput, RefusedAsItArrives) {
  Limits small;
  small.maxStreamBytes = 1 << 20;
  struct Case {
    const char* what;
    std::string head;
    char filler;
    const char* reason;
    size_t mostRead;  // bytes the reader may take before it refuses
  } cases[] = {
      {"zeros", "", '\0', "not a GIF file", 1 << 20},
      {"text", "hello", 'x', "not a GIF file", 1 << 20},
      {"a GIF head and zeros without end", "GIF89a", '\0', "more than 1048576 bytes", 4 << 20},
  };
  for (const Case& c : cases) {
    PipeWriter pipe(c.head, SIZE_MAX, c.filler);
    try {
      GifReader reader(pipe.path(), small);
      ADD_FAILURE() << c.what << ": read as a GIF";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.what << ": " << e.what();
      EXPECT_EQ(e.path(), pipe.path());
    }
    EXPECT_LT(pipe.Finish(), c.mostRead) << c.what;
  }
}

TEST(StreamInput, ReasonsForDescriptorsAndEmptyStreams) {
  hosttest::ScratchDir dir;
  PipeWriter empty("", 0, 0);
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {"/dev/fd/99999999999", "Bad file descriptor"},
      {"/dev/fd/4000", "Bad file descriptor"},
      {"/proc/self/fd/123456789012345678901234567890", "Bad file descriptor"},
      {"/dev/zero", "not a GIF file"},
      {"/dev/null", "the file is empty, not a GIF file"},
      {empty.path(), "the file is empty, not a GIF file"},
  };
  for (const auto& c : cases) {
    try {
      GifReader reader(c.path);
      ADD_FAILURE() << c.path << ": read as a GIF";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.path << ": " << e.what();
    }
  }
}

}  // namespace
