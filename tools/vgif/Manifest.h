// pages.json: what extract --all --raw writes beside the pages' PNG files so
// that create --manifest can rebuild the file - the screen, loop count,
// global table and comment, and per page its file, position, delay,
// disposal, transparent index, user-input flag, interlacing, whether its
// palette was its own, and the comment it carried.
#pragma once

#include <string>
#include <vector>

#include "vantor/gif/PageEdits.h"

namespace vgif {

struct ManifestPage {
  std::string file;             // the page's palette PNG, relative to the manifest's folder
  Vantor::Gif::ExactPage page;  // everything but the pixels
  bool plainText = false;       // drawn by the codec; rebuilt as an image page
  // A page of zero width or height has no PNG (which cannot be empty): no
  // file, its size, and its own palette when it has one, in page.image.
  bool noPixels = false;
};

struct Manifest {
  Vantor::Gif::ExactHead head;
  std::vector<ManifestPage> pages;
};

// The manifest text (JSON).
std::string ManifestText(const Manifest& manifest);
// Reads a manifest; throws Error naming `path` with what is wrong in it.
Manifest ReadManifest(const std::string& path);
// The folder part of `path` with a trailing slash, or empty.
std::string FolderOf(const std::string& path);

}  // namespace vgif
