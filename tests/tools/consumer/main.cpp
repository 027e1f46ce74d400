// Writes a two-page GIF with the installed host library and reads it back.
#include <vantor/gif/GifFile.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  using namespace Vantor::Gif;
  try {
    std::vector<Frame> frames(2);
    for (int i = 0; i < 2; ++i) {
      IndexedImage image;
      image.width = 5;
      image.height = 4;
      image.palette = {Rgb{0, 0, 0}, Rgb{255, 255, 255}};
      image.pixels.assign(20, uint8_t(i));
      frames[size_t(i)].image = image;
      frames[size_t(i)].attributes.delayMs = 100;
    }
    CreateGif(argv[1], frames);
    GifReader gif(argv[1]);
    Page second = gif.load(2);
    std::printf("pages %d, page 2 %dx%d, first pixel %d\n", gif.pageCount(), second.image.width,
                second.image.height, int(second.image.pixels.at(0)));
    return gif.pageCount() == 2 && second.image.pixels.at(0) == 1 ? 0 : 1;
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.Line().c_str());
    return 1;
  }
}
