// cmake --install of this build into a scratch prefix, then a small program
// outside the tree built against it with find_package and with pkg-config,
// and run.
#include <gtest/gtest.h>

#include <filesystem>

#include "HostTestSupport.h"

namespace {

using hosttest::RunResult;

TEST(Install, PackageBuildsAConsumer) {
  hosttest::ScratchDir dir;
  const std::string prefix = dir / "prefix";
  RunResult install =
      hosttest::Run({"cmake", "--install", VANTOR_BINARY_DIR, "--prefix", prefix}, dir.path());
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  for (const char* file :
       {"bin/vgif", "include/vantor/gif/GifFile.h", "include/vantor/VantorRecords.h",
        "lib/cmake/VantorGif/VantorGifConfig.cmake", "lib/pkgconfig/vantor-gif.pc"})
    EXPECT_TRUE(std::filesystem::exists(prefix + "/" + file)) << file;
  bool module = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix))
    module = module || entry.path().filename() == "libVantor.Codecs.Gif.so";
  EXPECT_TRUE(module) << "the codec module is not installed";

  // The installed tool runs on its own.
  RunResult help = hosttest::Run({prefix + "/bin/vgif", "--help"}, dir.path());
  EXPECT_EQ(help.status, 0) << help.err;

  const std::string build = dir / "consumer-build";
  std::vector<std::string> configure = {
      "cmake", "-S",  std::string(VANTOR_SOURCE_DIR) + "/tests/tools/consumer",
      "-B",    build, "-DCMAKE_PREFIX_PATH=" + prefix};
#ifdef VGIF_SANITIZE
  configure.push_back("-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined");
  configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined");
#endif
  RunResult configured = hosttest::Run(configure, dir.path());
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  RunResult built = hosttest::Run({"cmake", "--build", build}, dir.path());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  RunResult ran = hosttest::Run({build + "/consumer", dir / "made.gif"}, dir.path());
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, "pages 3, page 2 5x4, first pixel 1\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "made.gif-3.png"));

  // The README's program is this consumer, word for word.
  const std::string program =
      hosttest::ReadText(std::string(VANTOR_SOURCE_DIR) + "/tests/tools/consumer/main.cpp");
  EXPECT_NE(hosttest::ReadText(std::string(VANTOR_SOURCE_DIR) + "/README.md").find(program),
            std::string::npos)
      << "README.md does not show tests/tools/consumer/main.cpp";

  // pkg-config finds the same libraries from wherever the prefix lies.
  const std::string pcPath = "PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig";
  RunResult flags =
      hosttest::Run({"env", pcPath, "pkg-config", "--libs", "--cflags", "vantor-gif"}, dir.path());
  if (flags.status == 127 || flags.err.find("not found") != std::string::npos)
    GTEST_SKIP() << "no pkg-config";
  ASSERT_EQ(flags.status, 0) << flags.err;
  EXPECT_NE(flags.out.find("-lVantorGifHost"), std::string::npos) << flags.out;
  EXPECT_NE(flags.out.find("/include "), std::string::npos) << flags.out;
  // Only include/ is on the path, so the host's own headers keep out of
  // the consumer's way; no run path is baked in.
  EXPECT_EQ(flags.out.find("include/vantor"), std::string::npos) << flags.out;
  EXPECT_EQ(flags.out.find("rpath"), std::string::npos) << flags.out;

  // The same program built with those flags alone runs with the libraries
  // found through the loader's path.
  std::vector<std::string> compile = {
      "sh", "-c", "c++ \"$0\" -o \"$1\" $(pkg-config --cflags --libs vantor-gif)",
      std::string(VANTOR_SOURCE_DIR) + "/tests/tools/consumer/main.cpp", dir / "consumer-pc"};
#ifdef VGIF_SANITIZE
  compile[2] += " -fsanitize=address,undefined";
#endif
  compile.insert(compile.begin(), {"env", pcPath});
  RunResult compiled = hosttest::Run(compile, dir.path());
  ASSERT_EQ(compiled.status, 0) << compiled.out << compiled.err;
  RunResult pcRan = hosttest::Run(
      {"env", "LD_LIBRARY_PATH=" + prefix + "/lib", dir / "consumer-pc", dir / "pc.gif"},
      dir.path());
  EXPECT_EQ(pcRan.status, 0) << pcRan.out << pcRan.err;
  EXPECT_EQ(pcRan.out, "pages 3, page 2 5x4, first pixel 1\n");
}

}  // namespace
