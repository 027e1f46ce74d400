// The staged write: a new version of a user's file, built aside and put in
// place whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vantor/gif/Export.h"

namespace Vantor::Gif {
struct Limits;
struct IndexedImage;
}  // namespace Vantor::Gif

namespace Vantor::Gif::detail {

// The file an edit works on, locked for the edit's whole duration, and what
// it was when the lock was taken. Edits of one file by several processes of
// this library run one after the other: the lock is an advisory lock (flock)
// on the file itself, and since a finished edit renames a new file over the
// name, a lock that was waited for is checked to be on the file the name
// still names, and taken again on the new file when it is not; the waiting
// edit then reads the new file. Writers that take no lock are caught by
// ThrowIfChanged, which the commit calls just before the rename.
class VANTOR_GIF_HIDDEN EditLock {
 public:
  // Links in `target` are followed. With `forEdit`, the target must be a
  // regular file that can be read (else an Error with the reason). Without
  // it (a new file replacing whatever is there), a target that does not
  // exist, is not a regular file or cannot be read is not locked; an
  // unreadable one still has its identity checked at commit. A file this
  // thread holds locked already is taken over rather than waited for (it
  // would wait for itself); other threads wait as other processes do.
  EditLock(const std::string& target, bool forEdit);
  ~EditLock();
  EditLock(const EditLock&) = delete;
  EditLock& operator=(const EditLock&) = delete;

  const std::string& target() const { return target_; }
  // The file the name leads to, links followed.
  const std::string& resolved() const { return resolved_; }
  // The locked file, open for reading; -1 when none is held.
  int fd() const { return fd_; }
  // When the lock was taken, in nanoseconds of the real-time clock.
  int64_t since() const { return since_; }
  // Throws Error "TARGET: changed while it was being edited; nothing was
  // written" when the name no longer leads to the same file with the same
  // size, modification and change times as when the lock was taken.
  void ThrowIfChanged() const;

 private:
  std::string target_;
  std::string resolved_;
  int fd_ = -1;
  int64_t since_ = 0;
  // In the process's table of held locks; false for a lock that took over
  // one this thread held already (an edit inside a LockedForEdit), which
  // only reads the file and checks against the outer lock's stamp.
  bool registered_ = false;
  // Device, inode, size, modification and change times (ns).
  std::optional<std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>> stamp_;
};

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
// - An existing regular target is locked (EditLock) for the output's life,
//   so that edits of one file take turns, and one that changed since it was
//   locked is refused at commit rather than overwritten.
// - The staging file is created in the target's folder, unnamed
//   (O_TMPFILE) where the file system allows, so that nothing is left behind
//   when the process dies; elsewhere under a hidden name, ".NAME.vgif-XXXXXX"
//   (a name too long for that is cut and given a hash of the whole:
//   ".NAME~HHHHHHHH.vgif-XXXXXX", so every name that fits the folder has
//   one), removed on every failure. Staging files of this target that an
//   interrupted run left (its name pattern, owned by this user, older than
//   the lock, held by no live writer) are removed once the lock is held.
// - The staging file gets the target's owner, group, mode, extended
//   attributes and ACL, in that order, the ACL last so that its mask is the
//   one of the original; an attribute that cannot be kept fails the write
//   with its name. A new file gets 0666 less the umask.
// - Commit syncs the staging file, checks that the target did not change
//   since it was locked (EditLock::ThrowIfChanged), renames it over the target (through a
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
  // Where the staging file lives until Commit: unnamed where the file
  // system allows; Named takes the path of file systems without O_TMPFILE.
  enum class Staging { UnnamedWherePossible, Named };
  SafeOutput(const std::string& target, Kind kind, Staging staging = Staging::UnnamedWherePossible);
  // An edit of the file `lock` holds, for edits that read the file before
  // they know whether they change it.
  explicit SafeOutput(const EditLock& lock, Staging staging = Staging::UnnamedWherePossible);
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
  void Open(Kind kind, Staging staging);
  void Discard() noexcept;
  void CopyTargetIn();
  void Stream();

  std::optional<EditLock> ownLock_;  // the lock, when this output took it
  const EditLock* lock_ = nullptr;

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
                        int32_t threads, const std::vector<bool>* checkedAsCoded);
};

// Reads the staging file back through the codec as a fresh reader would,
// decoding every page strictly (damage is a failure, not something to read
// around), and checks that it holds `expectedPages` pages (any number when
// negative). The pages are decoded on `threads` threads (0: one per core,
// as ParallelOptions). Throws Error naming the target on any failure.
// Writes to the staging file after it call for another check.
//
// With `checkedAsCoded`, page n for which (*checkedAsCoded)[n] is true was
// read back by CheckCodedPage on the thread that coded it, from the very
// bytes that were joined into the file; such pages are not decoded again.
// The file is still walked whole (page count, head, every block up to the
// trailer) and every page charged against the limits as a reader would.
void VerifyGif(const SafeOutput& output, int32_t expectedPages, const Limits& limits,
               int32_t threads = 0, const std::vector<bool>* checkedAsCoded = nullptr);

// Reads page 1 of `scratchPath`, a file of the library's own that holds one
// page just coded behind the file's head, strictly as a reader would, and
// throws Error naming `target` unless it decodes to exactly the `given`
// indices. The limit of pixels per page applies here; the one of pixels per
// file byte is the whole file's, and VerifyGif checks it once the pages are
// joined. Safe to call on several threads at once.
void CheckCodedPage(const std::string& target, const std::string& scratchPath, int32_t number,
                    const IndexedImage& given, const Limits& limits);

}  // namespace Vantor::Gif::detail
