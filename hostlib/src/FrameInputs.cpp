// Frame inputs: what a file given as a frame is, told from its first bytes,
// and its frames one at a time. GIF frames in an order other than the
// file's are composited in one walk of the file and kept deflated in a
// temporary file until they are asked for.
#include "vantor/gif/FrameInputs.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "BlockCarry.h"
#include "Internal.h"
#include "vantor/gif/Compositor.h"

namespace Vantor::Gif {

const char* FrameInputKindName(FrameInputKind kind) {
  switch (kind) {
    case FrameInputKind::Png:
      return "PNG";
    case FrameInputKind::Gif:
      return "GIF";
    case FrameInputKind::Jpeg:
      return "JPEG";
    case FrameInputKind::PngStream:
      return "PNG stream";
  }
  // Reached only by a value outside the enumeration, since each named kind returns above; the
  // caller still gets a printable string.
  return "?";
}

namespace {

// The words for an input that is none of the kinds read here.
constexpr const char* kNotAFrame = "not a PNG or GIF file, nor a JPEG file";

// Each size test comes before its comparison, so a short head is never compared past the bytes it
// holds. For GIF the three letters are enough: any version after them is left to the reader to
// judge. Bytes that match nothing give an empty optional, which the callers turn into an error.
std::optional<FrameInputKind> KindOfBytes(const uint8_t* head, size_t size) {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= sizeof kPng && std::memcmp(head, kPng, sizeof kPng) == 0) return FrameInputKind::Png;
  if (size >= 3 && std::memcmp(head, "GIF", 3) == 0) return FrameInputKind::Gif;
  if (size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
    return FrameInputKind::Jpeg;
  return std::nullopt;
}

[[noreturn]] void ThrowNotAFrame(const std::string& path, const std::string& why = "") {
  // With a reason the message ends in brackets, as in "not a PNG or GIF file, nor a JPEG file (a
  // folder)"; without one the brackets are left out too.
  throw Error(path, 0, std::string(kNotAFrame) + (why.empty() ? "" : " (" + why + ")"));
}

// Bytes of a descriptor read as they arrive, with what was read ahead to
// tell the input's kind given out first.
class ByteStream {
 public:
  ByteStream(std::string path, int fd, bool owned)
      : path_(std::move(path)), fd_(fd), owned_(owned) {}
  // Standard input is passed in as not owned and stays open. A descriptor opened for the stream is
  // closed here, also when an exception ends the stream's life.
  ~ByteStream() {
    if (owned_) ::close(fd_);
  }
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // May give fewer bytes than asked for: only what waits in the buffer, or one refill when nothing
  // waits. With `n` above 0, a result of 0 means the end, so a caller that needs exactly `n` bytes
  // must call again.
  size_t Read(uint8_t* out, size_t n) {
    if (position_ == buffer_.size() && !Fill()) return 0;
    const size_t now = std::min(n, buffer_.size() - position_);
    std::memcpy(out, buffer_.data() + position_, now);
    position_ += now;
    return now;
  }
  // Reads ahead until `n` bytes wait or the stream ends; the bytes waiting.
  size_t Peek(size_t n) {
    // More appends where Fill would replace, so bytes already waiting survive the reading ahead.
    // It also ends on a short stream, and then fewer than `n` bytes wait.
    while (buffer_.size() - position_ < n && More()) {
    }
    return buffer_.size() - position_;
  }
  // The pointer goes stale as soon as the stream reads again, because the buffer may be moved or
  // cleared.
  const uint8_t* waiting() const { return buffer_.data() + position_; }
  // Every byte read from the descriptor from now on is also written to
  // `file`, the bytes read ahead already among them.
  void KeepIn(std::FILE* file) {
    keep_ = file;
    // The whole buffer is written, the part already given out included. The copy therefore starts
    // at the stream's first byte only if no earlier buffer has been dropped, so this has to be
    // called before the stream is read any distance.
    Keep(buffer_.data(), buffer_.size());
  }
  // The stream read to its end (into the file it is kept in).
  void Drain() {
    // Fill throws away what still waited in the buffer. Nothing is lost to the kept file, because
    // More wrote those bytes there when they arrived.
    while (Fill()) {
    }
  }
  // Has to read ahead to know, so it can block on a pipe until a byte arrives or the other end
  // closes. The byte found stays waiting for the next Read.
  bool AtEnd() { return Peek(1) == 0; }
  // The rest of the stream, refused past `limit` bytes.
  std::vector<uint8_t> Rest(uint64_t limit) {
    // Starts with the bytes that Peek read ahead and nobody took; without them the result would
    // lack the head of the file.
    std::vector<uint8_t> all(buffer_.begin() + std::ptrdiff_t(position_), buffer_.end());
    buffer_.clear();
    position_ = 0;
    while (Fill()) {
      // Tested before the new bytes are added, so `all` does not grow past the limit by a refill.
      // With a limit of 100000 and refills of 65536 bytes, the second one makes 131072 and throws.
      if (all.size() + buffer_.size() > limit)
        throw LimitExceeded(
            path_, 0, LimitExceeded::Kind::kStreamBytes, all.size() + buffer_.size(), limit,
            "more than " + std::to_string(limit) + " bytes, the limit for a file read as a stream");
      all.insert(all.end(), buffer_.begin(), buffer_.end());
      buffer_.clear();
    }
    return all;
  }

 private:
  // Replaces the buffer with the next bytes; false at the end.
  bool Fill() {
    buffer_.clear();
    position_ = 0;
    return More();
  }
  // Adds the next bytes to the buffer; false at the end.
  bool More() {
    uint8_t chunk[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      // A signal that interrupts the read is no failure of the input, so the read is simply tried
      // again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw Error(path_, 0, "cannot read: " + detail::SystemReason(errno));
      if (got == 0) return false;
      // Once every buffered byte has been given out, the buffer starts afresh. Otherwise a long
      // stream checked with AtEnd between reads would gather all its old bytes here. Bytes still
      // waiting are left alone and the chunk goes behind them.
      if (position_ > 0 && position_ == buffer_.size()) {
        buffer_.clear();
        position_ = 0;
      }
      buffer_.insert(buffer_.end(), chunk, chunk + got);
      Keep(chunk, size_t(got));
      return true;
    }
  }

  void Keep(const uint8_t* bytes, size_t n) {
    // Does nothing until KeepIn has named a file. A short write is an error at once, since a copy
    // with a gap could not be read back as the stream; where errno holds nothing, EIO supplies the
    // reason.
    if (keep_ && n > 0 && std::fwrite(bytes, 1, n, keep_) != n)
      throw Error(path_, 0,
                  "cannot keep the stream in a temporary file: " +
                      detail::SystemReason(errno ? errno : EIO));
  }

  std::string path_;
  int fd_;
  bool owned_;
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;
  std::FILE* keep_ = nullptr;
};

// A temporary file without a name, closed and gone with its owner.
struct TemporaryFileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using TemporaryFile = std::unique_ptr<std::FILE, TemporaryFileClose>;

// `manager` must stay the first member: libjpeg hands back a pointer to it, and OnJpegError casts
// that pointer to the whole struct to reach the jump buffer and the message.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

// libjpeg requires that its error_exit does not return, so control jumps back to the setjmp in
// DecodeJpegInto. The message is formatted first, while the details of the error are still in
// `info`. A jump runs no destructors, hence the rule for JpegState below.
void OnJpegError(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->jump, 1);
}
// Replaces the default, which prints to standard error; failures are reported by the exception
// that DecodeJpeg throws instead.
void OnJpegMessage(j_common_ptr) {}
// libjpeg reads past damage with a warning (level -1: a file cut short,
// corrupt data) and fills what is missing with grey; a frame made of that
// would report success for a picture that was not there, so it fails.
void OnJpegNotice(j_common_ptr info, int level) {
  if (level < 0) OnJpegError(info);
}

// Everything that must outlive a jump out of libjpeg lives here, made
// before the jump point.
struct JpegState {
  jpeg_decompress_struct info{};
  JpegFailure failure;
  // Set once jpeg_create_decompress has returned, so that the destructor releases only a
  // decompressor that was fully made.
  bool created = false;
  RgbaImage image;
  ~JpegState() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// Returns false with state.failure.message set.
bool DecodeJpegInto(const uint8_t* data, size_t size, const Limits& limits, JpegState& state) {
  state.info.err = jpeg_std_error(&state.failure.manager);
  state.failure.manager.error_exit = OnJpegError;
  state.failure.manager.output_message = OnJpegMessage;
  state.failure.manager.emit_message = OnJpegNotice;
  // Returns 0 when the jump point is set and nonzero when OnJpegError jumps here. The handlers are
  // installed above and the jump point is set before the first library call that can fail; an
  // error earlier would jump to nowhere.
  if (setjmp(state.failure.jump)) return false;
  jpeg_create_decompress(&state.info);
  state.created = true;
  jpeg_mem_src(&state.info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&state.info, TRUE);
  // Has to be chosen between reading the header, which sets a default, and starting the
  // decompression, which acts on it. Four bytes a pixel match the rows of RgbaImage, so scanlines
  // are written straight into it.
  state.info.out_color_space = JCS_EXT_RGBA;  // alpha 255 beside every pixel
  // The header alone gives the size, so an oversized picture is turned away before its pixels are
  // allocated. The message goes where libjpeg's own would, and the caller treats both alike.
  if (uint64_t(state.info.image_width) * state.info.image_height > limits.maxPixelsPerPage) {
    std::snprintf(state.failure.message, sizeof state.failure.message,
                  "more pixels than the limit of %llu",
                  static_cast<unsigned long long>(limits.maxPixelsPerPage));
    return false;
  }
  jpeg_start_decompress(&state.info);
  state.image = RgbaImage(int32_t(state.info.output_width), int32_t(state.info.output_height));
  // libjpeg moves output_scanline on with each row it delivers, which both picks the next row of
  // the image and ends the loop.
  while (state.info.output_scanline < state.info.output_height) {
    JSAMPROW row = state.image.At(0, int32_t(state.info.output_scanline));
    jpeg_read_scanlines(&state.info, &row, 1);
  }
  jpeg_finish_decompress(&state.info);
  return true;
}

RgbaImage DecodeJpeg(const std::string& name, const std::vector<uint8_t>& bytes,
                     const Limits& limits) {
  // The state belongs to this caller, outside the function that is jumped back into, so its
  // destructor frees the decompressor and the image on success and on failure alike.
  auto state = std::make_unique<JpegState>();
  if (!DecodeJpegInto(bytes.data(), bytes.size(), limits, *state))
    throw Error(name, 0, std::string("not a readable JPEG file: ") + state->failure.message);
  return std::move(state->image);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(path, 0, "cannot open: " + detail::SystemReason(errno));
  ByteStream stream(path, fd, true);
  // With this limit the size test in Rest cannot fail, so a named file is read whole whatever its
  // length. The stream owns the descriptor and closes it on return or on an exception.
  return stream.Rest(UINT64_MAX);
}

// A frame as its 32-bit pixel values (the RGBA bytes, 0 for transparent)
// would digest it: what a staged page and the frame it was made of share.
class Digest {
 public:
  // Each step mixes the pixel into everything before it, so the order of the pixels counts as well
  // as their values. The size of the picture is not mixed in: the two digests compared later both
  // cover a whole screen.
  void Add(uint32_t pixel) {
    value_ ^= pixel;
    value_ *= 0x100000001B3ull;
    value_ ^= value_ >> 29;
  }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 0xCBF29CE484222325ull;
};

uint32_t PixelAt(const uint8_t* p) {
  // Alpha is cut at 128, as GIF knows only shown or not shown. An opaque pixel always has 0xFF in
  // its top byte, so opaque black is 0xFF000000 and the value 0 is left to mean transparent alone.
  if (p[3] < 128) return 0;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | 0xFF000000u;
}

uint64_t DigestOf(const RgbaImage& image) {
  Digest digest;
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) digest.Add(PixelAt(&image.pixels[i]));
  return digest.value();
}

// Composited frames kept deflated in a temporary file, each read back as
// often as it is asked for.
class FrameSpool {
 public:
  FrameSpool() : file_(std::tmpfile()) {
    if (!file_) throw Error("", 0, "cannot make a temporary file: " + detail::SystemReason(errno));
  }
  ~FrameSpool() {
    std::fclose(file_);
    if (compressor_) libdeflate_free_compressor(compressor_);
    if (decompressor_) libdeflate_free_decompressor(decompressor_);
  }
  FrameSpool(const FrameSpool&) = delete;
  FrameSpool& operator=(const FrameSpool&) = delete;

  // Appends one frame at the end of the file and notes where it lies. The entry is made only after
  // the write succeeded. Frames of 500 and 300 deflated bytes get the offsets 0 and 500, and end_
  // becomes 800.
  void Put(int32_t page, const RgbaImage& frame, const PageAttributes& attributes) {
    // Made on first use and kept for later frames. Level 1 is libdeflate's fastest.
    if (!compressor_ && !(compressor_ = libdeflate_alloc_compressor(1)))
      throw Error("", 0, "not enough memory to keep the frames");
    // The bound is the largest size the deflated frame can have, so the compression below does not
    // run out of room.
    buffer_.resize(libdeflate_deflate_compress_bound(compressor_, frame.pixels.size()));
    const size_t size = libdeflate_deflate_compress(
        compressor_, frame.pixels.data(), frame.pixels.size(), buffer_.data(), buffer_.size());
    if (size == 0 || std::fwrite(buffer_.data(), 1, size, file_) != size)
      throw Error("", 0,
                  "cannot keep the frames in a temporary file: " +
                      detail::SystemReason(errno ? errno : EIO));
    entries_[page] = Entry{end_, size, attributes};
    end_ += size;
  }
  // `page` must have been Put before, or the map's at() throws. Width and height must be those of
  // the stored frame, because they size the buffer that the deflated bytes have to fill exactly.
  Frame Get(int32_t page, int32_t width, int32_t height) {
    const Entry& entry = entries_.at(page);
    buffer_.resize(entry.size);
    // The flush and the seek are needed between writing to and reading from one FILE; without them
    // the read could miss bytes still held in its write buffer.
    if (std::fflush(file_) != 0 || std::fseek(file_, long(entry.offset), SEEK_SET) != 0 ||
        std::fread(buffer_.data(), 1, entry.size, file_) != entry.size)
      throw Error("", 0,
                  "cannot read the frames back from a temporary file: " +
                      detail::SystemReason(errno ? errno : EIO));
    // Back to the end, so that a later Put writes where end_ says it does.
    std::fseek(file_, 0, SEEK_END);
    if (!decompressor_ && !(decompressor_ = libdeflate_alloc_decompressor()))
      throw Error("", 0, "not enough memory to read the frames back");
    RgbaImage image(width, height);
    // With no pointer for the actual size, libdeflate reports success only if the output is filled
    // exactly. A frame that inflates to fewer bytes than the image holds is thus an error, not a
    // picture with an empty rest.
    if (libdeflate_deflate_decompress(decompressor_, buffer_.data(), entry.size,
                                      image.pixels.data(), image.pixels.size(),
                                      nullptr) != LIBDEFLATE_SUCCESS)
      throw Error("", 0, "a frame kept in a temporary file came back damaged");
    Frame frame;
    frame.image = std::move(image);
    frame.attributes = entry.attributes;
    return frame;
  }

 private:
  struct Entry {
    uint64_t offset = 0, size = 0;
    PageAttributes attributes;
  };
  std::FILE* file_;
  libdeflate_compressor* compressor_ = nullptr;
  libdeflate_decompressor* decompressor_ = nullptr;
  std::vector<uint8_t> buffer_;
  std::map<int32_t, Entry> entries_;
  uint64_t end_ = 0;
};

// The frame a GIF page shows, with the page's timing; see FrameInput::Next.
Frame ShownFrame(const RgbaImage& shown, const PageAttributes& page) {
  Frame frame;
  // A copy, because `shown` is the compositor's own picture and changes when the next page is
  // drawn.
  frame.image = shown;
  frame.attributes.delayMs = page.delayMs;
  frame.attributes.userInput = page.userInput;
  bool transparent = false;
  for (size_t i = 3; i < shown.pixels.size() && !transparent; i += 4)
    transparent = shown.pixels[i] < 128;
  // A frame with transparent pixels is cleared after it is shown, so that it does not shine
  // through the holes of the one after it. A frame that covers everything can stay.
  frame.attributes.disposal = transparent ? kDisposalClearToBackground : kDisposalKeep;
  return frame;
}

}  // namespace

RgbaImage ReadJpeg(const std::string& path, const Limits& limits) {
  return DecodeJpeg(path, ReadWholeFile(path), limits);
}

// Takes the picture by value and moves its pixels on into the frame. Indexed pictures keep their
// palette and transparent index; others stay RGBA.
Frame FrameOfPicture(PngImage picture, uint32_t delayMs) {
  Frame frame;
  frame.attributes.delayMs = delayMs;
  bool transparent = false;
  if (auto* indexed = std::get_if<IndexedImage>(&picture.image)) {
    // A transparent index that no pixel uses does not count: the frame hides nothing, so it is
    // kept on screen. The index itself is still passed on below.
    if (picture.transparentIndex)
      transparent = std::find(indexed->pixels.begin(), indexed->pixels.end(),
                              *picture.transparentIndex) != indexed->pixels.end();
    frame.attributes.transparentIndex = picture.transparentIndex;
    frame.image = std::move(*indexed);
  } else {
    RgbaImage& rgba = std::get<RgbaImage>(picture.image);
    for (size_t i = 3; i < rgba.pixels.size() && !transparent; i += 4)
      transparent = rgba.pixels[i] < 128;
    frame.image = std::move(rgba);
  }
  frame.attributes.disposal = transparent ? kDisposalClearToBackground : kDisposalKeep;
  return frame;
}

// Which members are in use depends on the kind: `stream` for PNG pictures that arrive one after
// another, `jpegBytes` for a JPEG that came as a stream, and `gif` with all that follows it for a
// GIF. A PNG or JPEG file given by path needs only the path, and is opened when Next is called.
struct VANTOR_GIF_HIDDEN FrameInput::State {
  std::string path;
  Limits limits;
  FrameInputKind kind = FrameInputKind::Png;
  std::optional<ByteStream> stream;  // a PNG stream
  TemporaryFile kept;                // its bytes, with KeepToRewind
  bool keepToRewind = false;
  std::vector<uint8_t> jpegBytes;  // a JPEG read from a stream
  bool pictureGiven = false;
  // A GIF file.
  std::optional<GifReader> gif;
  uint32_t width = 0, height = 0;
  std::vector<int32_t> order;  // the pages to give
  size_t next = 0;
  int32_t page = 0;  // the page of the frame given last
  std::optional<Compositor> compositor;
  // Also the number of the last page drawn, as pages are drawn from 1 upwards without gaps. It
  // must go back to 0 whenever a new compositor is to start.
  int32_t composited = 0;  // pages drawn on the compositor
  // Belongs to the page drawn last, so it fits the picture ShowUpTo returns only until the next
  // page is drawn.
  PageAttributes lastAttributes;
  std::optional<FrameSpool> spool;

  void OpenGif() {
    Limits whole = limits;
    // Set on a copy, so `limits` stays as the caller gave it for all other uses.
    whole.strict = true;
    gif.emplace(path, whole);
    CompositeScreenSize(*gif, &width, &height);
    Compositor::CheckScreen(width, height, limits);
    gif->setFramePixels(uint64_t(width) * height);
    // By default every page is given once in the file's order; Select replaces this list.
    for (int32_t n = 1; n <= gif->pageCount(); ++n) order.push_back(n);
  }
  // Draws pages up to `target` and gives the frame it shows.
  const RgbaImage& ShowUpTo(int32_t target) {
    if (!compositor) compositor.emplace(width, height, limits);
    // Pages in between are drawn too, since a page may change only part of the picture before it.
    // The walk goes forward only: for the order 2, 2, 5 it draws 1 and 2, then nothing, then 3 to
    // 5. A target behind `composited` would show the wrong page, which is why such orders go
    // through Spool.
    while (composited < target) {
      const Page p = gif->load(++composited);
      lastAttributes = p.info.attributes;
      compositor->Add(p);
    }
    return compositor->frame();
  }
  void Spool() {
    spool.emplace();
    // Sorted and without duplicates, so one forward walk meets each wanted page once. The order 3,
    // 1, 3 becomes 1, 3: page 2 is drawn on the way but not stored, and page 3 is read back twice.
    std::vector<int32_t> wanted = order;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (int32_t n : wanted) {
      const RgbaImage& shown = ShowUpTo(n);
      spool->Put(n, shown, lastAttributes);
    }
    // From here on Next reads only from the spool, so the compositor's screen can be freed.
    compositor.reset();
  }
};

FrameInput::FrameInput(const std::string& path, Limits limits) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = path;
  s.limits = limits;
  int fd = -1;
  bool owned = false;
  struct stat st {};
  if (path == "-") {
    fd = STDIN_FILENO;
    if (::fstat(fd, &st) != 0) throw Error(path, 0, "cannot read: " + detail::SystemReason(errno));
  } else if (::stat(path.c_str(), &st) != 0) {
    throw Error(path, 0, "cannot open: " + detail::SystemReason(errno));
  }
  // A folder would pass stat and even open, so it is refused here with a clear reason.
  if (S_ISDIR(st.st_mode)) ThrowNotAFrame(path, "a folder");
  uint8_t head[12] = {};
  size_t got = 0;
  if (S_ISREG(st.st_mode)) {
    // Looked at without being read, so that the file (standard input too)
    // is read from its start by what reads it.
    const int probe = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) throw Error(path, 0, "cannot open: " + detail::SystemReason(errno));
    // Standard input may have been read in part by whoever passed it on, so the look starts at its
    // present offset. pread leaves that offset where it is.
    const off_t at = path == "-" ? ::lseek(probe, 0, SEEK_CUR) : 0;
    const ssize_t n = ::pread(probe, head, sizeof head, at < 0 ? 0 : at);
    // Saved first, since close may overwrite errno.
    const int error = errno;
    if (probe != STDIN_FILENO) ::close(probe);
    if (n < 0) throw Error(path, 0, "cannot read: " + detail::SystemReason(error));
    got = size_t(n);
    if (got == 0) ThrowNotAFrame(path, "the file is empty");
    const std::optional<FrameInputKind> kind = KindOfBytes(head, got);
    if (!kind) ThrowNotAFrame(path);
    s.kind = *kind;
    if (s.kind == FrameInputKind::Gif) {
      s.OpenGif();
      return;
    }
    // Only the kind is settled for a PNG or JPEG given by path; Next opens the file anew, so it
    // has to be there still at that time.
    if (path != "-") return;
    // PNG or JPEG files on standard input are read as a stream is.
  } else if (path != "-") {
    // O_NOCTTY keeps a terminal given as the path from becoming the controlling terminal of the
    // process.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw Error(path, 0, "cannot open: " + detail::SystemReason(errno));
    owned = true;
  }
  // A stream: its first bytes say what follows.
  s.stream.emplace(path, fd, owned);
  got = s.stream->Peek(sizeof head);
  if (got == 0) ThrowNotAFrame(path, "the stream is empty");
  const std::optional<FrameInputKind> kind = KindOfBytes(s.stream->waiting(), got);
  if (!kind) ThrowNotAFrame(path);
  // The PNG stream stays open and is decoded a picture at a time, so its length need not be known.
  // JPEG and GIF are read to their end first, up to maxStreamBytes.
  if (*kind == FrameInputKind::Png) {
    s.kind = FrameInputKind::PngStream;
    return;
  }
  std::vector<uint8_t> bytes = s.stream->Rest(limits.maxStreamBytes);
  // Closes an owned descriptor. It also marks the input as no longer a stream: KeepToRewind and
  // Rewind look at `stream` to tell whether a copy of the bytes is needed.
  s.stream.reset();
  s.kind = *kind;
  if (s.kind == FrameInputKind::Jpeg) {
    s.jpegBytes = std::move(bytes);
    return;
  }
  SetMemoryFile(path, bytes);  // where the GIF reader of this name finds it
  bytes = {};
  s.OpenGif();
}

FrameInput::~FrameInput() = default;

const std::string& FrameInput::path() const {
  return state_->path;
}
FrameInputKind FrameInput::kind() const {
  return state_->kind;
}
int32_t FrameInput::pageCount() const {
  if (state_->gif) return state_->gif->pageCount();
  // -1 means unknown: how many pictures a PNG stream holds shows only when it ends.
  return state_->kind == FrameInputKind::PngStream ? -1 : 1;
}
uint32_t FrameInput::screenWidth() const {
  return state_->width;
}
uint32_t FrameInput::screenHeight() const {
  return state_->height;
}
std::optional<uint32_t> FrameInput::loopCount() const {
  return state_->gif ? state_->gif->loopCount() : std::nullopt;
}

void FrameInput::Select(std::vector<int32_t> pages) {
  State& s = *state_;
  if (!s.gif) throw Error(s.path, 0, "pages can be chosen of a GIF file only, not of a picture");
  // The choice between walking the file and spooling is made at the first frame, so an order
  // changed after that could ask for a page the walk has passed.
  if (s.next > 0) throw Error(s.path, 0, "the pages are chosen before the first frame is read");
  // All numbers are checked before the order is replaced, so a refused call leaves the old one in
  // force. Repeats and any sequence are allowed.
  for (int32_t n : pages)
    if (n < 1 || n > s.gif->pageCount())
      throw Error(s.path, 0,
                  "no page " + std::to_string(n) + " (the file has " +
                      std::to_string(s.gif->pageCount()) + " pages)");
  s.order = std::move(pages);
}

int64_t FrameInput::frameCount() const {
  if (state_->gif) return int64_t(state_->order.size());
  return state_->kind == FrameInputKind::PngStream ? -1 : 1;
}

const std::vector<int32_t>& FrameInput::pages() const {
  return state_->order;
}

int32_t FrameInput::page() const {
  return state_->page;
}

// For a stream, to be called before its frames are read, since the copy can hold only what is
// still buffered or yet to come. A second call keeps the first file. For a JPEG already in memory
// the flag alone matters: it stops Next from dropping the bytes.
void FrameInput::KeepToRewind() {
  State& s = *state_;
  s.keepToRewind = true;
  if (!s.stream || s.kept) return;
  s.kept.reset(std::tmpfile());
  if (!s.kept)
    throw Error(s.path, 0, "cannot make a temporary file: " + detail::SystemReason(errno));
  s.stream->KeepIn(s.kept.get());
}

void FrameInput::Rewind() {
  State& s = *state_;
  s.pictureGiven = false;
  s.next = 0;
  s.page = 0;
  s.composited = 0;
  s.compositor.reset();
  s.spool.reset();
  if (!s.stream) return;
  if (!s.kept) throw Error(s.path, 0, "a stream is read once; its frames cannot be read again");
  // The consumer may have stopped midway. The rest has to reach the kept file first, or the second
  // reading would end where the first one did.
  s.stream->Drain();
  if (std::fflush(s.kept.get()) != 0)
    throw Error(s.path, 0,
                "cannot keep the stream in a temporary file: " + detail::SystemReason(errno));
  // The new stream closes its descriptor when it goes, so it gets a duplicate and `kept` remains
  // open for another Rewind. Both share one file offset, which is harmless as the new stream keeps
  // nothing and so does not write to the file.
  const int fd = ::dup(::fileno(s.kept.get()));
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw Error(s.path, 0, "cannot read the stream back: " + detail::SystemReason(error));
  }
  // The kept bytes are read back as the stream was; nothing more is kept.
  s.stream.emplace(s.path, fd, true);
}

std::optional<Frame> FrameInput::Next() {
  State& s = *state_;
  switch (s.kind) {
    case FrameInputKind::Png:
      if (s.pictureGiven) return std::nullopt;
      s.pictureGiven = true;
      return FrameOfPicture(ReadPng(s.path), 0);
    case FrameInputKind::Jpeg: {
      if (s.pictureGiven) return std::nullopt;
      s.pictureGiven = true;
      Frame frame;
      frame.image = s.jpegBytes.empty() ? ReadJpeg(s.path, s.limits)
                                        : DecodeJpeg(s.path, s.jpegBytes, s.limits);
      // Freed after the one frame unless KeepToRewind was called, in which case a rewound input
      // decodes the same bytes again.
      if (!s.keepToRewind) s.jpegBytes = {};
      frame.attributes.disposal = kDisposalKeep;
      return frame;
    }
    case FrameInputKind::PngStream: {
      // Asked between pictures: a single byte left counts as the start of another one, and a
      // stream that ends here ends the frames normally.
      if (s.stream->AtEnd()) return std::nullopt;
      ByteStream& stream = *s.stream;
      Frame frame = FrameOfPicture(
          ReadPngStream(s.path, [&stream](uint8_t* out, size_t n) { return stream.Read(out, n); }),
          0);
      const uint64_t pixels = std::visit(
          [](const auto& im) { return uint64_t(im.width) * uint64_t(im.height); }, frame.image);
      if (pixels > s.limits.maxPixelsPerPage)
        throw Error(s.path, 0,
                    "more pixels than the limit of " + std::to_string(s.limits.maxPixelsPerPage));
      return frame;
    }
    case FrameInputKind::Gif:
      break;
  }
  // Holds for each call after the last frame too, as `next` stays at the end until Rewind. The
  // screen and the spool are dropped early, not only with the input.
  if (s.next >= s.order.size()) {
    s.compositor.reset();
    s.spool.reset();
    return std::nullopt;
  }
  // Decided once, at the first frame. Repeats count as sorted, so 1, 1, 4 is walked directly and
  // only an order that steps back, such as 4, 1, is spooled.
  if (s.next == 0 && !std::is_sorted(s.order.begin(), s.order.end())) s.Spool();
  const int32_t n = s.order[s.next++];
  s.page = n;
  if (s.spool) {
    Frame kept = s.spool->Get(n, int32_t(s.width), int32_t(s.height));
    return ShownFrame(std::get<RgbaImage>(kept.image), kept.attributes);
  }
  const RgbaImage& shown = s.ShowUpTo(n);
  return ShownFrame(shown, s.lastAttributes);
}

struct VANTOR_GIF_HIDDEN OptimizedGifWriter::State {
  std::string path;
  FrameWriterOptions options;
  detail::ScratchFile staged{"frames"};
  std::optional<GifPageWriter> writer;
  // One digest for each frame added, in order; their number is also the count of frames.
  std::vector<uint64_t> digests;
  bool finished = false;

  // Messages about the staged file are about the user's.
  template <class Work>
  auto Naming(Work&& work) {
    try {
      return work();
    } catch (Error& e) {
      // Errors that name the staged file, or none, get the path the user gave. One about another
      // file, such as the one blocks are taken from, keeps its own name.
      if (e.path().empty() || e.path() == staged.path()) e.Rename(path);
      throw;
    }
  }
};

OptimizedGifWriter::OptimizedGifWriter(const std::string& path, const FrameWriterOptions& options) {
  try {
    state_ = std::make_unique<State>();
  } catch (Error& e) {
    e.Rename(path);  // no temporary file: the output cannot be written
    throw;
  }
  State& s = *state_;
  s.path = path;
  s.options = options;
  // GIF stores each side of the screen in 16 bits, hence 65535.
  if (options.screenWidth < 1 || options.screenHeight < 1 || options.screenWidth > 65535 ||
      options.screenHeight > 65535)
    throw Error(path, 0, "the screen must be 1 to 65535 pixels each way");
  Compositor::CheckScreen(options.screenWidth, options.screenHeight, options.limits);
  SaveOptions save;
  save.screenWidth = options.screenWidth;
  save.screenHeight = options.screenHeight;
  save.bitsPerPixel = 8;
  save.loopCount = options.loopCount;
  save.comment = options.comment;
  save.limits = options.limits;
  // The staged file shows the frames given, or nothing is written.
  save.beforeCommit = [&s](const std::string& written) {
    GifReader reader(written, s.options.limits);
    Compositor screen(s.options.screenWidth, s.options.screenHeight, s.options.limits);
    size_t k = 0;
    // A wrong page count makes `same` false before the walk, and the && below then skips the
    // lookup, so `k` cannot run past the digests.
    bool same = reader.pageCount() == int32_t(s.digests.size());
    reader.forEachPage([&](const Page& page) {
      same = same && DigestOf(screen.Add(page)) == s.digests[k++];
      return same;
    });
    if (!same)
      throw Error(s.path, 0,
                  "the frames written would not be the frames given; nothing was written");
  };
  s.Naming([&] { s.writer.emplace(s.staged.path(), save); });
}

OptimizedGifWriter::~OptimizedGifWriter() = default;

size_t OptimizedGifWriter::frames() const {
  return state_->digests.size();
}

// Works in two passes: the first turns the frame into screen-sized pixel values and collects their
// colours, the second writes palette indexes and takes the digest of the same values. A frame
// smaller than the screen sits at the top left with transparency around it: 2 by 2 on a 4 by 3
// screen gives 4 pixels of its own and 8 of value 0.
void OptimizedGifWriter::Add(const RgbaImage& frame, uint32_t delayMs, bool userInput) {
  State& s = *state_;
  const int32_t width = int32_t(s.options.screenWidth), height = int32_t(s.options.screenHeight);
  if (frame.width > width || frame.height > height ||
      frame.pixels.size() != size_t(frame.width) * size_t(frame.height) * 4)
    throw Error(s.path, 0, "a frame is larger than the screen or its pixels are incomplete");
  // The page is the whole screen with the frame's exact colours.
  std::map<uint32_t, uint8_t> entries;
  std::vector<uint32_t> values(size_t(width) * size_t(height), 0);
  bool transparent = false;
  // Runs of one colour are the rule in a GIF's frames: the colour of the
  // pixel before is not looked up again.
  uint32_t last = 0;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t v = x < frame.width && y < frame.height ? PixelAt(frame.At(x, y)) : 0;
      values[size_t(y) * size_t(width) + size_t(x)] = v;
      if (v == 0) {
        transparent = true;
      } else if (v != last && entries.emplace(v, uint8_t(0)).second && entries.size() > 256) {
        // Leaves the current row only. The set stays above 256 whatever the later rows add, so the
        // test after the loops throws.
        break;
      }
      if (v != 0) last = v;
    }
  // Transparency takes one palette place: 256 opaque colours fit alone, but only 255 beside
  // transparent pixels.
  if (entries.size() + (transparent ? 1 : 0) > 256)
    throw Error(s.path, 0,
                "frame " + std::to_string(s.digests.size() + 1) +
                    " shows more colours than one page holds (256, transparency among them)");
  IndexedImage page;
  page.width = width;
  page.height = height;
  // Indexes follow the map's order, rising by pixel value, whatever order the colours appeared in.
  for (auto& [value, index] : entries) {
    index = uint8_t(page.palette.size());
    page.palette.push_back(Rgb{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16)});
  }
  // The place after the last colour: three colours take 0 to 2 and transparency gets 3. With 256
  // colours this wraps to 0, but then no pixel is transparent and the value goes unused.
  const uint8_t clear = uint8_t(page.palette.size());
  if (transparent) page.palette.push_back(Rgb{});
  page.pixels.resize(values.size());
  Digest digest;
  uint32_t lastValue = 0;
  uint8_t lastIndex = clear;
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t v = values[i];
    digest.Add(v);
    if (v != lastValue) {
      lastValue = v;
      lastIndex = v == 0 ? clear : entries.find(v)->second;
    }
    page.pixels[i] = lastIndex;
  }
  values = {};
  Frame staged;
  staged.image = std::move(page);
  staged.attributes.delayMs = delayMs;
  staged.attributes.userInput = userInput;
  staged.attributes.disposal = kDisposalClearToBackground;  // each page is a whole frame
  if (transparent) staged.attributes.transparentIndex = clear;
  // Taken from the values before they became indexes, so the check at the end covers the palette,
  // the writing and the reading back.
  s.digests.push_back(digest.value());
  s.Naming([&] { s.writer->Add(std::move(staged)); });
}

RewriteReport OptimizedGifWriter::Finish() {
  State& s = *state_;
  if (s.digests.empty()) throw Error(s.path, 0, "no frames to write");
  if (s.finished) throw Error(s.path, 0, "the file was written already");
  // Set before the work starts, so a Finish that failed cannot be called again on a half-used
  // state.
  s.finished = true;
  // The staged file is completed first, then given the blocks to carry, and only then optimised
  // into the user's path. Each step reads what the one before it wrote, so the order is fixed.
  s.Naming([&] { s.writer->Finish(); });
  s.writer.reset();
  if (!s.options.blocksOf.empty())
    s.Naming([&] {
      detail::CarryBlocks(s.path, s.options.blocksOf, s.staged.path(), s.options.frameOrigin);
    });
  FrameOptions optimise;
  optimise.limits = s.options.limits;
  return s.Naming([&] { return OptimizeGifFile(s.staged.path(), s.path, optimise); });
}

RewriteReport InsertFrames(const std::string& path, int32_t page, const std::vector<Frame>& frames,
                           const Limits& limits) {
  if (frames.empty()) throw Error(path, 0, "no frames to insert");
  // Held from the reading to the commit, which takes it over.
  LockedForEdit hold(path);
  Limits whole = limits;
  whole.strict = true;
  GifReader reader(path, whole);
  const int32_t count = reader.pageCount();
  // -1 stands for the last page, so in a file of 3 pages the frames go in front of page 3. Giving
  // 4 there puts them behind all pages. A file without pages turns -1 into 0, which is refused
  // below.
  if (page == -1) page = count;
  if (page < 1 || page > count + 1)
    throw Error(path, 0,
                "no page " + std::to_string(page) + " to insert in front of (the file has " +
                    std::to_string(count) + (count == 1 ? " page)" : " pages)"));
  FrameWriterOptions options;
  CompositeScreenSize(reader, &options.screenWidth, &options.screenHeight);
  if (auto loop = reader.loopCount())
    options.loopCount = uint16_t(std::min<uint32_t>(*loop, 65535));
  options.limits = limits;
  options.blocksOf = path;
  // Lists for each output frame the page it came from, 0 for an inserted one. Two frames in front
  // of page 2 of 3 give 1, 0, 0, 2, 3. The extra round at count + 1 is for frames put at the end.
  for (int32_t n = 1; n <= count + 1; ++n) {
    if (n == page) options.frameOrigin.insert(options.frameOrigin.end(), frames.size(), 0);
    if (n <= count) options.frameOrigin.push_back(n);
  }
  reader.setFramePixels(uint64_t(options.screenWidth) * options.screenHeight);
  OptimizedGifWriter writer(path, options);
  Compositor screen(options.screenWidth, options.screenHeight, whole);
  auto insert = [&] {
    // The inserted frames are drawn on a compositor of their own and build on one another there.
    // None is added to `screen`, so the file's later pages are composited as if nothing came
    // between.
    Compositor drawn(screen.Next());
    for (const Frame& frame : frames) {
      if (const auto* indexed = std::get_if<IndexedImage>(&frame.image)) {
        Page p;
        p.image = *indexed;
        p.info.width = indexed->width;
        p.info.height = indexed->height;
        p.info.attributes = frame.attributes;
        drawn.Add(p);
      } else {
        drawn.Add(std::get<RgbaImage>(frame.image), frame.attributes);
      }
      writer.Add(drawn.frame(), frame.attributes.delayMs, frame.attributes.userInput);
    }
  };
  for (int32_t n = 1; n <= count; ++n) {
    if (n == page) insert();
    const Page p = reader.load(n);
    writer.Add(screen.Add(p), p.info.attributes.delayMs, p.info.attributes.userInput);
  }
  // The loop above ends at the last page, so frames meant to follow it are inserted here.
  if (page == count + 1) insert();
  return writer.Finish();
}

}  // namespace Vantor::Gif
