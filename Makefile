# Front door of the build. Everything goes through CMake; see README.md.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build test run test-asan test-tsan fuzz fuzz-smoke bench win32 test-win32 clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Builds and runs every test.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Builds and runs the bundled example plant.
run: build
	$(BUILD)/tervin run examples/plant

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTERVIN_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The plant instance tests (several plants on several threads) under
# ThreadSanitizer.
test-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTERVIN_TSAN=ON
	cmake --build build-tsan --target test_api -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/test_api

# libFuzzer targets (clang).
fuzz:
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVIN_FUZZ=ON -DTERVIN_TESTS=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS)

FUZZ_SECONDS ?= 60
fuzz-smoke: fuzz
	bash fuzz/smoke.sh build-fuzz $(FUZZ_SECONDS)

bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTERVIN_BENCH=ON -DTERVIN_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	build-bench/bench/tervin_bench

win32:
	cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build build-win32 -j $(JOBS)

test-win32: build win32
	bash tests/win32/run.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench build-win32
