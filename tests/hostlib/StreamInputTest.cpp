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
#include "Utf.h"
#include "VantorHost.h"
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
      // Only the stream's length is a limit met, told by its type.
      const auto* limit = dynamic_cast<const LimitExceeded*>(&e);
      ASSERT_EQ(limit != nullptr, c.head == "GIF89a") << c.what;
      if (limit) {
        EXPECT_EQ(limit->kind(), LimitExceeded::Kind::kStreamBytes);
        EXPECT_GT(limit->value(), small.maxStreamBytes);
        EXPECT_EQ(limit->limit(), small.maxStreamBytes);
      }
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

// The kernel failing to hold the stream, at every stage: the reader names
// the input and the reason, and no memory file of a part of it is left for a
// later reader of the name.
TEST(StreamInput, FailuresToHoldTheStreamLeaveNothing) {
  std::vector<Frame> pages;
  for (int seed = 1; seed <= 3; ++seed) {
    IndexedImage image;
    image.width = image.height = 240;
    for (int i = 0; i < 256; ++i)
      image.palette.push_back(Rgb{uint8_t(i), uint8_t(seed * 70 + i), uint8_t(255 - i)});
    uint32_t state = uint32_t(seed);
    for (int32_t i = 0; i < image.width * image.height; ++i) {
      state = state * 1103515245u + 12345u;
      image.pixels.push_back(uint8_t(state >> 24));
    }
    Frame frame;
    frame.image = std::move(image);
    pages.push_back(std::move(frame));
  }
  hosttest::ScratchDir dir;
  CreateGif(dir / "noise.gif", pages);
  const std::string bytes = hosttest::ReadText(dir / "noise.gif");
  ASSERT_GT(bytes.size(), size_t(3) << 16) << "the stream should take several reads";
  struct Fault {
    int32_t kind;
    int64_t value;
  };
  std::vector<Fault> faults = {{V_FAULT_OPEN, 1}};
  for (int32_t kind : {V_FAULT_WRITE_BACK, V_FAULT_SHORT_WRITE})
    for (int64_t at : {int64_t(0), int64_t(1), int64_t(3), int64_t(4096), int64_t(65536),
                       int64_t(bytes.size() / 2), int64_t(bytes.size() - 1)})
      faults.push_back({kind, at});
  for (const Fault& fault : faults) {
    SCOPED_TRACE("fault " + std::to_string(fault.kind) + " at " + std::to_string(fault.value));
    PipeWriter pipe(bytes, 0, 0);
    V_SetFault(fault.kind, fault.value);
    try {
      GifReader reader(pipe.path());
      ADD_FAILURE() << "read in spite of the fault";
    } catch (const Error& e) {
      EXPECT_EQ(e.path(), pipe.path());
      EXPECT_NE(std::string(e.what()).find("cannot hold the input"), std::string::npos) << e.what();
    }
    V_ClearFaults();
    EXPECT_EQ(V_MemoryFileGet(Vantor::Utf::BytesToUtf16(pipe.path()).c_str(), nullptr, 0), -1);
  }
  // And without a fault, the same stream reads whole.
  PipeWriter pipe(bytes, 0, 0);
  GifReader reader(pipe.path());
  EXPECT_EQ(reader.pageCount(), 3);
  EXPECT_EQ(reader.load(3).image.pixels, std::get<IndexedImage>(pages[2].image).pixels);
  RemoveMemoryFile(pipe.path());
}

}  // namespace
