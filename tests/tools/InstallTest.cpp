// What this build installs, in two ways: cmake --install into a scratch
// prefix, and cpack's Debian package unpacked with dpkg-deb. In each tree
// vgif runs, its manual page and bash completion are the build's, and the
// README's program, built outside the tree with find_package and with
// pkg-config alone, runs against the installed libraries.
#include <gtest/gtest.h>

#include <filesystem>

#include "HostTestSupport.h"

namespace {

using hosttest::RunResult;

const std::string kConsumer = std::string(VANTOR_SOURCE_DIR) + "/tests/tools/consumer";
const std::string kExpected = "pages 3, page 2 5x4, first pixel 1\n";

// `prefix` holds an installed tree: everything a user and a consumer need
// is there and works from there. `work` is a scratch folder.
void ExpectUsableTree(const std::string& prefix, const std::string& work) {
  SCOPED_TRACE(prefix);
  for (const char* file :
       {"bin/vgif", "include/vantor/gif/GifFile.h", "include/vantor/VantorRecords.h",
        "lib/cmake/VantorGif/VantorGifConfig.cmake", "lib/pkgconfig/vantor-gif.pc",
        "lib/libVantor.Codecs.Gif.so", "share/bash-completion/completions/vgif"})
    EXPECT_TRUE(std::filesystem::exists(prefix + "/" + file)) << file;

  // The installed tool runs on its own.
  RunResult help = hosttest::Run({prefix + "/bin/vgif", "--help"}, work);
  EXPECT_EQ(help.status, 0) << help.err;
  // The manual page and the completion are the ones made from this build's help.
  RunResult page = hosttest::Run({"gzip", "-dc", prefix + "/share/man/man1/vgif.1.gz"}, work);
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(page.out ==
              hosttest::ReadText(std::string(VANTOR_BINARY_DIR) + "/share/man/man1/vgif.1"))
      << "share/man/man1/vgif.1.gz is not the build's page";
  EXPECT_TRUE(hosttest::ReadText(prefix + "/share/bash-completion/completions/vgif") ==
              hosttest::ReadText(std::string(VANTOR_BINARY_DIR) +
                                 "/share/bash-completion/completions/vgif"));

  const std::string build = work + "/consumer-build";
  std::vector<std::string> configure = {"cmake", "-S",  kConsumer,
                                        "-B",    build, "-DCMAKE_PREFIX_PATH=" + prefix};
#ifdef VGIF_SANITIZE
  configure.push_back("-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined");
  configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined");
#endif
  RunResult configured = hosttest::Run(configure, work);
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  RunResult built = hosttest::Run({"cmake", "--build", build}, work);
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  RunResult ran = hosttest::Run({build + "/consumer", work + "/made.gif"}, work);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, kExpected);
  EXPECT_TRUE(std::filesystem::exists(work + "/made.gif-3.png"));

  // pkg-config finds the same libraries from wherever the prefix lies.
  const std::string pcPath = "PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig";
  RunResult flags =
      hosttest::Run({"env", pcPath, "pkg-config", "--libs", "--cflags", "vantor-gif"}, work);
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
      kConsumer + "/main.cpp", work + "/consumer-pc"};
#ifdef VGIF_SANITIZE
  compile[2] += " -fsanitize=address,undefined";
#endif
  compile.insert(compile.begin(), {"env", pcPath});
  RunResult compiled = hosttest::Run(compile, work);
  ASSERT_EQ(compiled.status, 0) << compiled.out << compiled.err;
  RunResult pcRan = hosttest::Run(
      {"env", "LD_LIBRARY_PATH=" + prefix + "/lib", work + "/consumer-pc", work + "/pc.gif"}, work);
  EXPECT_EQ(pcRan.status, 0) << pcRan.out << pcRan.err;
  EXPECT_EQ(pcRan.out, kExpected);
}

TEST(Install, ReadmeShowsTheConsumer) {
  const std::string program = hosttest::ReadText(kConsumer + "/main.cpp");
  ASSERT_FALSE(program.empty());
  EXPECT_NE(hosttest::ReadText(std::string(VANTOR_SOURCE_DIR) + "/README.md").find(program),
            std::string::npos)
      << "README.md does not show tests/tools/consumer/main.cpp";
}

TEST(Install, InstalledTreeBuildsAConsumer) {
  hosttest::ScratchDir dir;
  const std::string prefix = dir / "prefix";
  RunResult install = hosttest::Run(
      {"cmake", "--install", VANTOR_BINARY_DIR, "--prefix", prefix, "--strip"}, dir.path());
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  std::filesystem::create_directories(dir / "work");
  ExpectUsableTree(prefix, dir / "work");
}

TEST(Install, DebianPackageBuildsAConsumer) {
  hosttest::ScratchDir dir;
  RunResult packed =
      hosttest::Run({"cpack", "-G", "DEB", "--config",
                     std::string(VANTOR_BINARY_DIR) + "/CPackConfig.cmake", "-B", dir / "package"},
                    dir.path());
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "package"))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_NE(deb, "") << packed.out;
  EXPECT_EQ(std::filesystem::path(deb).filename().string().rfind("vgif_", 0), 0u) << deb;

  // The package names what the libraries need from the system.
  RunResult depends = hosttest::Run({"dpkg-deb", "-f", deb, "Depends"}, dir.path());
  ASSERT_EQ(depends.status, 0) << depends.err;
  for (const char* library : {"libc6", "libstdc++6", "libpng16-16", "libfreetype6"})
    EXPECT_NE(depends.out.find(library), std::string::npos) << depends.out;
  RunResult contents = hosttest::Run({"dpkg-deb", "-c", deb}, dir.path());
  EXPECT_NE(contents.out.find("./usr/share/man/man1/vgif.1.gz"), std::string::npos);

  const std::string root = dir / "root";
  RunResult unpacked = hosttest::Run({"dpkg-deb", "-x", deb, root}, dir.path());
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  std::filesystem::create_directories(dir / "work");
  ExpectUsableTree(root + "/usr", dir / "work");
}

}  // namespace
