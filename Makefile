# Two commands for people: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench record-outputs asan sanitize-configure asan-engine fuzz tsan-engine format-check clean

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

# Records the outputs the recorded-output tests compare against (tests/data/recorded_outputs.txt)
# from what the engine gives now: only after a change of the maths that is meant. Review the
# file's diff, which names every output that changed.
RECORDED_TESTS := LongLoops.GiveTheirRecordedOutputs:ToneStages.GiveTheirRecordedOutputs:\
SharedCores.EveryRouteGivesItsRecordedSamples
record-outputs: build
	VELMORA_RECORD_OUTPUTS=1 $(BUILD_DIR)/tests/velmora_tests --gtest_filter='$(RECORDED_TESTS)'
	git diff --stat -- tests/data/recorded_outputs.txt

# Address and undefined-behaviour sanitizers, in a build folder of their own.
asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# The engine's tests alone under both sanitizers, optimised lightly so they stay quick (CI). One
# clang build serves these tests and the fuzz targets (`make fuzz`): every object carries the
# fuzzer's instrumentation too. Warnings stay warnings here: the instrumented builds report
# what the release build does not. No fused multiply-adds, as in the release build (GCC in ISO
# mode): the limiter's carried peak bounds must give what a fresh call gives, to the bit.
SANITIZE_DIR := build-sanitize
sanitize-configure: deps
	CC=clang CXX=clang++ cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -ffp-contract=off" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -ffp-contract=off" \
	  -DCORVANE_SANITIZE=ON -DCORVANE_FUZZ=ON -DCORVANE_WERROR=OFF

asan-engine: sanitize-configure
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target velmora_tests velmora-sidecar velmora-cli
	scripts/run-sharded $(JOBS) $(SANITIZE_DIR)/tests/velmora_tests

# libFuzzer targets (fuzz/), in the sanitizer build above; each runs for FUZZ_SECONDS on its
# seeds plus what earlier runs found, and any crash fails the target.
FUZZ_SECONDS ?= 60
fuzz: sanitize-configure
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target fuzz_request_line fuzz_audio_file fuzz_manifest fuzz_readers
	scripts/run-fuzzers $(SANITIZE_DIR) $(FUZZ_SECONDS)

# The engine's concurrency tests under ThreadSanitizer, with a short master and render through
# the real engine; any report fails the run (the engine processes the tests start inherit
# TSAN_OPTIONS and end with a failing status). Functions compiled per instruction set are built
# once under it (velmora/core/target_clones.hpp). Tests that count the engine's threads or cap
# its address space are left out: the sanitizer runs a thread and a shadow memory of its own.
TSAN_TESTS := Crew.*:WorkerPool.*:FreshMemory.*:AnalysisThreads.*:LongLoops.*:ToneStages.*:SharedCores.*:\
MasterTrack.*:DensityPush.*:LimitTruePeak.*:StatefulTruePeakLimiter.*:StreamingMeter*:StatefulFinish.*:\
RenderStreaming.*:EngineRun.*:RenderCommand.EngineAnswers*
tsan-engine: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DCORVANE_TSAN=ON -DCORVANE_WERROR=OFF
	cmake --build build-tsan -j $(JOBS) --target velmora_tests velmora-sidecar velmora-cli
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  scripts/run-sharded $(JOBS) build-tsan/tests/velmora_tests --gtest_filter='$(TSAN_TESTS)'

# Fails on any file that differs from its formatter's output: clang-format (.clang-format) over
# the C++ of both programs, Prettier (ui/.prettierrc.json, the version in the lock file) over ui/.
format-check: deps
	scripts/check-format

clean:
	rm -rf $(BUILD_DIR) build-asan $(SANITIZE_DIR) build-tsan
