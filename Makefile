# Front door of the build. Everything goes through CMake; see README.md.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build test run deps test-deps test-asan test-tsan fuzz fuzz-smoke bench soak win32 test-win32 clean

# Debian packages the library and the command need, and those the tests
# need besides. A target that lacks some installs them when it runs as root
# and otherwise prints the one command that does.
RUN_PACKAGES := cmake make g++ libcli11-dev nlohmann-json3-dev libasmjit-dev
# tervin serve and its tests: HTTP, MQTT with a broker to test against,
# Sparkplug B payloads, and Chromium for the web view (driven from node).
SERVE_PACKAGES := libcpp-httplib-dev libmosquitto-dev mosquitto protobuf-compiler libprotobuf-dev \
  pkg-config chromium
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev libgmock-dev pkg-config python3 python3-pytest \
  python3-numpy python3-pandas python3-matplotlib python3-distributed $(SERVE_PACKAGES)

define ensure_packages
	@command -v dpkg >/dev/null 2>&1 || exit 0; \
	missing=""; \
	for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	  else \
	    echo "tervin needs Debian packages that are not installed; run:" >&2; \
	    echo "  sudo apt-get install -y$$missing" >&2; \
	    exit 1; \
	  fi; \
	fi
endef

# node and npm (uPlot for the web view, playwright-core for its test, both
# from web/package-lock.json) are taken from wherever they are installed;
# only when a command is missing are Debian's nodejs and npm installed.
define ensure_node
	@missing=""; \
	command -v node >/dev/null 2>&1 || missing="$$missing nodejs"; \
	command -v npm >/dev/null 2>&1 || missing="$$missing npm"; \
	if [ -n "$$missing" ] && command -v dpkg >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	  else \
	    echo "tervin serve needs node and npm; run:" >&2; \
	    echo "  sudo apt-get install -y$$missing" >&2; \
	    exit 1; \
	  fi; \
	fi
endef

all: build

deps:
	$(call ensure_packages,$(RUN_PACKAGES))

test-deps:
	$(call ensure_packages,$(TEST_PACKAGES))
	$(call ensure_node)

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Builds and runs every test.
test: test-deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DTERVIN_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Builds and runs the bundled example plant (no test libraries needed).
run: build
	$(BUILD)/tervin run examples/plant

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: test-deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTERVIN_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The plant instance tests (several plants on several threads) under
# ThreadSanitizer, and tervin serve's (its scan loop, HTTP, event stream and
# MQTT threads) when it is built.
test-tsan: test-deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTERVIN_TSAN=ON
	cmake --build build-tsan --target test_api -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/test_api
	if grep -q '^TERVIN_SERVE_BUILT:INTERNAL=ON' build-tsan/CMakeCache.txt; then \
	  cmake --build build-tsan --target test_serve tervin_cli -j $(JOBS) && \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/serve/tsan.supp \
	    build-tsan/test_serve; \
	fi

# libFuzzer targets (clang).
fuzz:
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVIN_FUZZ=ON -DTERVIN_TESTS=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS)

FUZZ_SECONDS ?= 60
fuzz-smoke: fuzz
	bash fuzz/smoke.sh build-fuzz $(FUZZ_SECONDS)

# The handover soak: a follower and a compile every 100 ms for SOAK_SECONDS
# (default 600); fails unless the follower's resident set and descriptors stay flat.
SOAK_SECONDS ?= 600
soak: build
	/usr/bin/python3 bench/soak_follow.py --seconds $(SOAK_SECONDS) --build build

bench: test-deps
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
