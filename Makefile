# Common commands. `make test` and `make demo` set everything up from a
# fresh clone.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test demo asan-test bench fuzz clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

asan-test: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

demo: build
	@$(BUILD)/bin/vgif-demo

# The codec against giflib on a generated corpus (a few minutes; never part of
# `make test`). BENCH_ARGS=--quick for a short run; files or folders named in
# BENCH_ARGS are measured too.
bench: build
	@$(BUILD)/bin/vgif-bench $(BENCH_ARGS)

# Fuzz targets (clang, libFuzzer, ASan + UBSan) in their own build; each runs
# FUZZ_SECONDS seconds and any finding fails the run (inputs in
# $(FUZZ_BUILD)/findings).
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzzers
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(abspath $(FUZZ_BUILD)) fuzz/run.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
