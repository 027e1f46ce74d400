// The staged write: a new version of a user's file, built aside and put in
// place whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace Vantor::Gif {
struct Limits;
}

namespace Vantor::Gif::detail {

// A new version of a user's file, built aside and put in place whole or not
// at all. Every writing path of the library goes through it:
//
//   detail::SafeOutput out(path, detail::SafeOutput::Kind::Edit);
//   ... the codec works on out.stagingPath() (a copy of the file) ...
//   out.ThrowIfWritesFailed();            // what the kernel could not write
//   detail::VerifyGif(out, pages, limits); // every page decoded again
//   out.Commit();
//
// What it does:
// - The target is resolved first: symbolic links are followed, so the file
//   they point to is replaced and the links stay. "-", /dev/stdout,
//   /dev/stderr and /dev/fd/N name the process's own descriptors.
// - A target the user may not write is refused up front with the system's
//   reason ("Permission denied", "Read-only file system"); so is a file with
//   several hard links (replacing it would split them) and one whose owner
//   and group cannot be kept.
// - The staging file is created in the target's folder, unnamed
//   (O_TMPFILE) where the file system allows, so that nothing is left behind
//   when the process dies; elsewhere under a hidden name, ".NAME.vgif-XXXXXX",
//   removed on every failure. It gets the target's mode, owner and group
//   (a new file: 0666 less the umask).
// - Commit syncs the staging file, renames it over the target (through a
//   hidden name when it was unnamed) and syncs the folder. A target that is
//   not a regular file (a device, a FIFO, standard output) is never renamed
//   over: the checked bytes are copied straight into it.
// - Destruction without Commit discards the staging file; the target is
//   byte for byte as it was.
// Every Error it throws names the user's file, never the staging file.
class SafeOutput {
 public:
  enum class Kind {
    NewFile,  // starts empty; an existing target is replaced whole
    Edit,     // starts as a copy of the target, which must be a regular file
  };
  SafeOutput(const std::string& target, Kind kind);
  ~SafeOutput();
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;

  // The user's name of the target, for messages.
  const std::string& target() const { return target_; }
  // The name under which the kernel, the codec and readers open the staging
  // file; never shown to the user.
  const std::string& stagingPath() const { return stagingPath_; }
  // The open staging file, for writers that produce bytes themselves.
  int fd() const { return fd_; }

  // Throws Error naming the target, with the system's reason, when a write
  // of the kernel to the staging file failed since the last call (or since
  // the staging file was made). Call it after each codec call that wrote.
  void ThrowIfWritesFailed();
  // Puts the staging file in place of the target (see above). A staging
  // file that holds a GIF and has not been through VerifyGif is verified
  // here first (every page decoded strictly), so no GIF is put in place
  // unread.
  void Commit();

 private:
  void Discard() noexcept;
  void CopyTargetIn();
  void Stream();

  std::string target_;    // as the caller named it
  std::string resolved_;  // the file that is replaced, links followed
  std::string folder_;    // its folder, with a trailing slash or empty
  std::string stagingPath_;
  std::string namedStaging_;  // the staging file's own name, if it has one
  int fd_ = -1;
  int streamFd_ = -1;  // a non-regular target, written straight at Commit
  bool ownsStreamFd_ = false;
  bool committed_ = false;
  // Size and modification time of the staging file when VerifyGif last read
  // it whole; a write since then shows in one of them.
  mutable std::optional<std::tuple<int64_t, int64_t, int64_t>> verifiedStamp_;
  std::tuple<int64_t, int64_t, int64_t> Stamp() const;

  friend void VerifyGif(const SafeOutput& output, int32_t expectedPages, const Limits& limits,
                        int32_t threads);
};

// Reads the staging file back through the codec as a fresh reader would,
// decoding every page strictly (damage is a failure, not something to read
// around), and checks that it holds `expectedPages` pages (any number when
// negative). The pages are decoded on `threads` threads (0: one per core,
// as ParallelOptions). Throws Error naming the target on any failure.
// Writes to the staging file after it call for another check.
void VerifyGif(const SafeOutput& output, int32_t expectedPages, const Limits& limits,
               int32_t threads = 0);

}  // namespace Vantor::Gif::detail
