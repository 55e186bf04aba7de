# Two commands for people: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench asan asan-engine fuzz clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/corvane

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	scripts/run-benchmarks $(BUILD_DIR)

# Address and undefined-behaviour sanitizers, in a build folder of their own.
asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# The engine's tests alone under both sanitizers, optimised lightly so they stay quick (CI).
# Warnings stay warnings here: the instrumentation leads GCC to false "may be used
# uninitialized" reports inside the standard library's regex.
asan-engine: deps
	cmake -S . -B build-asan-engine -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCORVANE_SANITIZE=ON \
	  -DCORVANE_WERROR=OFF
	cmake --build build-asan-engine -j $(JOBS) --target velmora_tests velmora-sidecar velmora-cli
	scripts/run-sharded $(JOBS) build-asan-engine/tests/velmora_tests

# libFuzzer targets (fuzz/), built with clang in a folder of their own; each runs for
# FUZZ_SECONDS on its seeds plus what earlier runs found, and any crash fails the target.
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-asan-engine build-fuzz
