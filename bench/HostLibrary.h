// The host library as a program calls it: GifReader over a file on disk,
// page after page or on several threads, and CreateGif of all the pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Corpus.h"
#include "Giflib.h"
#include "vantor/gif/GifFile.h"

namespace bench {

// Every page of the file read through one GifReader, with `threads` threads
// (1: pages loaded in order on the caller's thread; more: ReadPagesInParallel). The checksum is
// over the index rasters, as the raw decoders compute it. ok is false, with the reason in *error,
// when the library throws.
DecodeResult HostRead(const std::string& path, int threads, std::string* error);

// The picture's pages as frames for CreateGif, and the options that give
// the picture's screen, depth and loop block.
std::vector<Vantor::Gif::Frame> FramesOf(const Picture& picture);
Vantor::Gif::SaveOptions SaveOptionsOf(const Picture& picture, int threads);

// CreateGif of the frames at path; false, with the reason, when it throws.
bool HostWrite(const std::string& path, const std::vector<Vantor::Gif::Frame>& frames,
               const Vantor::Gif::SaveOptions& options, std::string* error);

// Seconds that `program args...` took as a whole process, or a negative
// value when it could not be run or did not exit with 0.
double ProcessSeconds(const std::vector<std::string>& argv);

}  // namespace bench
