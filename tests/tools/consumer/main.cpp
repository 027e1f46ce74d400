// Writes a two-page animation, adds a third page, then reads every page
// back and saves each frame as it is shown on screen as a PNG file.
#include <vantor/gif/Compositor.h>
#include <vantor/gif/GifFile.h>
#include <vantor/gif/Png.h>

#include <cstdio>
#include <string>

using namespace Vantor::Gif;

// A 5x4 page of one colour index over a black and white palette.
Frame SolidFrame(uint8_t index) {
  IndexedImage image;
  image.width = 5;
  image.height = 4;
  image.palette = {Rgb{0, 0, 0}, Rgb{255, 255, 255}};
  image.pixels.assign(20, index);
  Frame frame;
  frame.image = image;
  frame.attributes.delayMs = 100;  // also disposal, transparency, position...
  return frame;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.gif\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  try {
    CreateGif(path, {SolidFrame(0), SolidFrame(1)});  // also InsertPage, ReplacePage, DeletePage
    AppendPage(path, SolidFrame(0));

    GifReader gif(path);  // screen, loop count, page count
    Compositor screen(gif.screenWidth(), gif.screenHeight());
    for (int32_t n = 1; n <= gif.pageCount(); ++n) {
      Page page = gif.load(n);  // indices, palette, position, delay, disposal...
      WritePngRgba(path + "-" + std::to_string(n) + ".png", screen.Add(page));
    }
    Page second = gif.load(2);
    std::printf("pages %d, page 2 %dx%d, first pixel %d\n", gif.pageCount(), second.image.width,
                second.image.height, int(second.image.pixels.at(0)));
    return 0;
  } catch (const Error& e) {  // the file, the codec's result code and a sentence
    std::fprintf(stderr, "%s\n", e.Line().c_str());
    return 1;
  }
}
