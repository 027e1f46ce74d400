// Host-side services of the kernel: file redirection, in-memory files,
// accounting of memory, handles and drawing objects, and fault injection
// for tests. Filters never call these; hosts and tests do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VantorKernel.h"

extern "C" {

// --- Redirection ----------------------------------------------------------
// A host may route every V_RedirectedOpen through its own functions. The
// kernel keeps positions and buffering; the host only serves positional
// reads and writes on the tokens its open returns.
struct V_FILEREDIRECT {
  void* context;
  // Returns a token (any value but -1) or -1 when the file cannot be opened.
  int64_t (*open)(void* context, const char16_t* name, uint32_t mode, uint32_t share);
  // Read or write n bytes at offset; returns the count done.
  uint64_t (*read)(void* context, int64_t token, uint64_t offset, void* buffer, uint64_t n);
  uint64_t (*write)(void* context, int64_t token, uint64_t offset, const void* buffer, uint64_t n);
  uint64_t (*size)(void* context, int64_t token);
  // Sets the file's length; returns 1 on success.
  int32_t (*truncate)(void* context, int64_t token, uint64_t length);
  void (*close)(void* context, int64_t token);
};
// Installs a redirection (null: back to disk and memory files). The record
// is copied.
VANTOR_KERNEL_API void V_SetFileRedirection(const V_FILEREDIRECT* redirect);

// --- In-memory files ------------------------------------------------------
// A memory file of that exact name takes precedence over a disk file. Opening
// a name that starts with "mem:" with the create mode makes a new memory file.
VANTOR_KERNEL_API void V_MemoryFileSet(const char16_t* name, const void* data, uint64_t size);
// Copies up to capacity bytes of the file into data; returns its size, or
// -1 when there is no such memory file.
VANTOR_KERNEL_API int64_t V_MemoryFileGet(const char16_t* name, void* data, uint64_t capacity);
VANTOR_KERNEL_API void V_MemoryFileRemove(const char16_t* name);

// --- Second names for open files -----------------------------------------
// Opens of `name` for reading share the open file behind `fd` (the same disk
// file, by its own descriptor, or the same memory file) instead of looking
// the name up, until V_FileAliasRemove: a host that holds a file open spares
// the codec's own opens of it the system's path lookup, and they read the
// file it opened even if the name it came from now leads elsewhere. Opens of
// the alias for writing fail. Returns 1, or 0 for an unknown handle or one
// whose file cannot be shared (a redirection's).
VANTOR_KERNEL_API int32_t V_FileAliasSet(const char16_t* name, V_HFILE fd);
VANTOR_KERNEL_API void V_FileAliasRemove(const char16_t* name);

// --- Failed writes --------------------------------------------------------
// A write that did not reach the file (a full device, a size limit, an I/O
// error, a short write) leaves its reason, an errno value, on the handle;
// after a failed write-back every later write on it returns 0. Filters look
// only at the counts; these let the host learn whether what a filter wrote
// really reached the file.
//
// Writes back what the handle holds and returns the errno of its first
// failed write, 0 when none failed (also 0 for an unknown handle).
VANTOR_KERNEL_API int32_t V_RedirectedWriteError(V_HFILE fd);
// Closes the handle like V_RedirectedClose and returns the errno of its
// first failed write, counting the write-back at the close and the close
// itself; 0 when everything was written, -1 for an unknown handle.
VANTOR_KERNEL_API int32_t V_RedirectedCloseWithError(V_HFILE fd);
// For handles opened with exactly this name and closed since the last ask:
// the errno of the first write that failed on one of them, or 0. Asking
// clears the record, so a host asks once before a save and once after it.
VANTOR_KERNEL_API int32_t V_FileWriteError(const char16_t* pFile);

// --- Accounting -----------------------------------------------------------
struct V_FILESTATS {
  uint64_t opens;  // successful opens
  uint64_t closes;
  uint64_t openHandles;   // handles open now
  uint64_t backendReads;  // reads that reached the disk, memory file or redirection
  uint64_t backendWrites;
  uint64_t backendTruncates;
};
VANTOR_KERNEL_API void V_GetFileStats(V_FILESTATS* stats);
VANTOR_KERNEL_API void V_ResetFileStats(void);

// Bitmap blocks are the pixel memory and palettes of host bitmaps.
enum V_BLOCKKIND : int32_t { V_BLOCK_LOCAL = 1, V_BLOCK_GLOBAL = 2, V_BLOCK_BITMAP = 4 };
struct V_BLOCKINFO {
  const void* address;
  uint64_t size;
  int32_t kind;              // V_BLOCKKIND
  int32_t line;              // caller's line
  const char16_t* fileName;  // caller's file name, valid while the block lives
};
// Number of live blocks of the kinds in kindMask (V_BLOCK_LOCAL | ...).
VANTOR_KERNEL_API uint64_t V_LiveBlockCount(int32_t kindMask);
// Calls visit for each live block of those kinds; returns how many.
VANTOR_KERNEL_API uint64_t V_EnumerateBlocks(int32_t kindMask,
                                             void (*visit)(const V_BLOCKINFO* block, void* context),
                                             void* context);
// Total allocation calls made so far (successful or failed).
VANTOR_KERNEL_API uint64_t V_AllocationCount(void);
// Freed blocks of a few to a few hundred kilobytes are kept for the freeing
// thread's next allocations of about their size; this gives every thread's
// kept blocks back to the C library (a measurement of peak heap that starts
// here then counts every block a call takes).
VANTOR_KERNEL_API void V_ReleaseKeptBlocks(void);
// Drawing objects (device contexts, bitmaps, fonts) alive now.
VANTOR_KERNEL_API uint64_t V_LiveDrawObjectCount(void);

// A new global block with the size and the bytes of a live global block, or
// null (no memory, or not a global block of the kernel). A host that must
// hand a record to a call that releases it keeps the original this way.
VANTOR_KERNEL_API void* V_GlobalDuplicate(const void* block, int32_t line,
                                          const char16_t* fileName);

// Releases the pixel memory and the palette of a host bitmap.
VANTOR_KERNEL_API void V_DisposeBitmap(_BITMAPHANDLE* pBitmap);

// --- Fonts ----------------------------------------------------------------
// Names the font file used for drawn text (null: the system's monospace
// face). The VANTOR_FONT environment variable does the same.
VANTOR_KERNEL_API void V_SetFontFile(const char* path);

// --- Fault injection ------------------------------------------------------
enum V_FAULTKIND : int32_t {
  V_FAULT_NONE = 0,
  V_FAULT_OPEN = 1,         // every open fails
  V_FAULT_ALLOCATION = 2,   // the value-th allocation from now fails (1 = the next)
  V_FAULT_SHORT_READ = 3,   // reads deliver nothing at or past file offset value
  V_FAULT_SHORT_WRITE = 4,  // writes store nothing at or past file offset value
  V_FAULT_DRAW_OBJECT = 5,  // the value-th drawing object created from now fails
  // Writes that reach the disk, memory file or redirection store nothing at
  // or past file offset value, as a full device does (ENOSPC); bytes held in
  // a handle's buffer fail when they are written back.
  V_FAULT_WRITE_BACK = 6,
  // Blocks not asked to be zero-filled come filled with the byte value
  // (0 to 255; -1: as the allocator leaves them), so a test can show that
  // what a caller delivers never depends on what the memory held before.
  V_FAULT_FILL_ALLOCATIONS = 7,
  // Files opened from now read their storage value bytes at a time (1 and
  // up; a value past a file's size reads it whole at once; 0: the kernel's
  // own reads of 4 KiB growing to 64 KiB), so that a test sees a reader
  // whose every read comes in pieces of one size.
  V_FAULT_READ_SIZE = 8,
};
VANTOR_KERNEL_API void V_SetFault(int32_t kind, int64_t value);
VANTOR_KERNEL_API void V_ClearFaults(void);

}  // extern "C"
