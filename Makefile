# Common commands. `make test` and `make demo` set everything up from a
# fresh clone. Build output goes to BUILD/build.log and is shown only when a
# step fails; V=1 shows it as it comes.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
MAKEFLAGS += --no-print-directory
QUIET = V=$(V) scripts/quiet.sh
export V

RELEASE_BUILD ?= build-release
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure build test demo asan-test clang-test bench fuzz release install package clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@$(QUIET) $(BUILD)/configure.log cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	@echo "Building everything in $(BUILD)/ (log $(BUILD)/build.log)"
	@$(QUIET) $(BUILD)/build.log cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/run-tests.sh $(BUILD) --output-on-failure -j $(JOBS)

asan-test: deps
	@$(QUIET) $(ASAN_BUILD)/configure.log cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON
	@echo "Building everything with AddressSanitizer in $(ASAN_BUILD)/ (log $(ASAN_BUILD)/build.log)"
	@$(QUIET) $(ASAN_BUILD)/build.log cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/run-tests.sh $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The whole tree and its tests built with clang as well, so that code only
# one of the two compilers accepts does not come in unseen. The tests run
# once more there; the fuzz build compiles only the kernel and the filter.
CLANG_BUILD ?= build-clang
clang-test:
	@scripts/deps.sh --clang
	@$(QUIET) $(CLANG_BUILD)/configure.log cmake -S . -B $(CLANG_BUILD) $(CMAKE_FLAGS) \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DVANTOR_BENCH=OFF
	@echo "Building everything with clang in $(CLANG_BUILD)/ (log $(CLANG_BUILD)/build.log)"
	@$(QUIET) $(CLANG_BUILD)/build.log cmake --build $(CLANG_BUILD) -j $(JOBS)
	@scripts/run-tests.sh $(CLANG_BUILD) --output-on-failure -j $(JOBS)

# Builds only the demo and what it runs (vgif, the codec module).
demo: configure
	@echo "Building the demo in $(BUILD)/ (log $(BUILD)/build.log)"
	@$(QUIET) $(BUILD)/build.log cmake --build $(BUILD) --target vgif-demo -j $(JOBS)
	@$(BUILD)/bin/vgif-demo

# The codec against giflib on a generated corpus (a few minutes; never part of
# `make test`). BENCH_ARGS=--quick for a short run; files or folders named in
# BENCH_ARGS are measured too.
bench: configure
	@echo "Building the benchmark in $(BUILD)/ (log $(BUILD)/build.log)"
	@$(QUIET) $(BUILD)/build.log cmake --build $(BUILD) --target vgif-bench -j $(JOBS)
	@$(BUILD)/bin/vgif-bench $(BENCH_ARGS)

# Fuzz targets (clang, libFuzzer, ASan + UBSan) in their own build; each runs
# FUZZ_SECONDS seconds and any finding fails the run (inputs in
# $(FUZZ_BUILD)/findings). fuzz/run.sh installs clang first (deps.sh --fuzz).
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzzers
fuzz:
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(abspath $(FUZZ_BUILD)) fuzz/run.sh

# What is installed comes from an optimised build without debug information
# or tests; the install and the package strip it too. It is optimised as the
# tested build is (-O2), so what is installed is the code the tests ran.
release: deps
	@$(QUIET) $(RELEASE_BUILD)/configure.log cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
	  -DVANTOR_TESTS=OFF -DVANTOR_BENCH=OFF
	@echo "Building the release in $(RELEASE_BUILD)/ (log $(RELEASE_BUILD)/build.log)"
	@$(QUIET) $(RELEASE_BUILD)/build.log cmake --build $(RELEASE_BUILD) -j $(JOBS)

# make install [PREFIX=/usr/local] [DESTDIR=staging folder]
install: release
	@DESTDIR="$(DESTDIR)" $(QUIET) $(RELEASE_BUILD)/install.log \
	  cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)" --strip
	@echo "Installed in $(DESTDIR)$(PREFIX) (list in $(RELEASE_BUILD)/install_manifest.txt)"

# The Debian package, written here: sudo apt-get install ./vgif_*.deb
package: release
	@$(QUIET) $(RELEASE_BUILD)/package.log sh -c 'cd $(RELEASE_BUILD) && cpack -G DEB'
	@cp $(RELEASE_BUILD)/vgif_*.deb .
	@ls vgif_*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD) $(RELEASE_BUILD)
