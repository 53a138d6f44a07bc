# SPDX-License-Identifier: MIT
# A thin layer over CMake. `make demo` and `make test` are all a fresh machine
# needs.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test demo sample bench test-sanitize test-tsan test-valgrind clean \
  windows test-windows package

all: build

# What the build needs and the machine lacks comes from Debian's packages.
deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	$(BUILD)/pak list -l examples/sample.pak
	cd $(BUILD)/demo && ../pakextract ../../examples/sample.pak
	@echo "Extracted into $(BUILD)/demo:"
	@cd $(BUILD)/demo && find . -mindepth 1 | sort

clean:
	rm -rf $(BUILD)

# The extraction benchmark against bsdtar, unzip and 7-Zip; run by hand, never
# by `make test`. It builds in a Release folder of its own.
BENCH_BUILD ?= build-bench
bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DPAK_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run.sh $(BENCH_BUILD)
	@for s in bench/create/run.sh bench/cli.sh bench/mount.sh; do \
	  if [ -x $$s ]; then $$s $(BENCH_BUILD) || exit 1; fi; done

# Rebuilds the bundled example archive from its source tree.
sample: build
	$(BUILD)/pakcreate -q examples/sample.pak examples/sample

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build tree of its own.
test-sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAK_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# The threaded tests built with ThreadSanitizer, in a build tree of its own:
# extraction, walk, run sequence, random access, the engine, the in-order
# window, links on disk, deep trees, interrupts, Windows names, the hostile sweeps and
# pakcreate. They start the real programs, which are then ThreadSanitizer
# builds too; a race ends a program with status 66, which fails its test.
# PAK_TEST_DIFFERENTIAL is on, so the test runner runs every extraction on one
# thread and on four and compares them. The reports go to build-tsan/tsan/.
# The tests that cap a program's address space need the test runner to stand
# in for the cap under ThreadSanitizer, whose shadow memory no such cap
# admits, as it does under AddressSanitizer.
TSAN_TESTS = ^(ExtractionTest|Cases/ReaderParallelTest|WindowsNamesTest|InflateParallel|Streams/InflateParallel|WalkTest|RunSequenceTest|ParallelTest|PipeTest|RandomAccessTest|EngineTest|OrderedWindowTest|PakThreadsTest|LinksBeneathTest|DeepTreeTest|InterruptTest|Hostile|Shard/Hostile|Create|Cli|Shards/Cli|MountTest|MountTreeTest|ApiTest|ChecksumApiTest)
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
	  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
	cmake --build build-tsan -j $(JOBS)
	rm -rf build-tsan/tsan && mkdir -p build-tsan/tsan
	TSAN_OPTIONS=halt_on_error=1:exitcode=66:log_path=$(CURDIR)/build-tsan/tsan/race \
	  PAK_TEST_DIFFERENTIAL=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'
	@if ls build-tsan/tsan | grep -q .; then \
	  echo "ThreadSanitizer reports: see build-tsan/tsan/"; exit 1; fi

# The suite with every program the tests start run under valgrind, the sweeps
# sampled (every fifth variant). A memory error or leak makes the program exit
# with status 99, which fails its test; a descriptor that a program opened and
# left open fails the target. The usage test is left out: under valgrind a
# program cannot be started under a name of its own.
VALGRIND = valgrind -q --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --track-fds=yes
VALGRIND_LOGS = build-valgrind/valgrind
test-valgrind: deps
	cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-valgrind -j $(JOBS)
	rm -rf $(VALGRIND_LOGS) && mkdir -p $(VALGRIND_LOGS)
	PAK_TEST_WRAPPER="$(VALGRIND) --log-file=$(CURDIR)/$(VALGRIND_LOGS)/%p.log" PAK_SWEEP_STRIDE=5 \
	  ctest --test-dir build-valgrind --output-on-failure -j $(JOBS) -E UsageWithTheNameAsInvoked
	@if grep -h -A1 'Open file descriptor' $(VALGRIND_LOGS)/*.log | \
	  grep -v -e 'Open file descriptor' -e 'inherited from parent' -e '^--$$' | grep -q .; then \
	  echo "A descriptor was left open: see $(VALGRIND_LOGS)/"; exit 1; fi

# The Debian packages pakextract, libpak1, libpak-dev and python3-pak, built
# by CPack in build-package/packages/ from a Release build of their own
# below /usr with hardening flags and no tests (packaging/package-cache.cmake,
# cmake/packaging.cmake), then checked by tests/package_test.sh: unpacked,
# run, built against, and passed by lintian.
PACKAGE_BUILD ?= build-package
package:
	@scripts/install-deps package
	cmake -C packaging/package-cache.cmake -S . -B $(PACKAGE_BUILD)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	rm -rf $(PACKAGE_BUILD)/packages
	cd $(PACKAGE_BUILD) && cpack -G DEB
	tests/package_test.sh $(PACKAGE_BUILD)

# The Windows programs, cross-compiled with mingw-w64 and linked statically
# (no DLL beyond Windows' own), and a zip of them with the README and the man
# pages as text. `make test-windows` runs the suite's Windows tests through
# Wine, with a wineserver of their own kept running for the whole run (each
# program then starts in a fraction of a second), in a Wine prefix inside
# the build folder. Wine at times fails to start a test's process on a busy
# machine (the test then fails at once, with no output): each test has up to
# three tries.
WIN_BUILD ?= build-windows
WINE_ENV = WINEPREFIX=$(CURDIR)/$(WIN_BUILD)/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
windows:
	@scripts/install-deps windows
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DPAK_BENCH=OFF
	cmake --build $(WIN_BUILD) -j $(JOBS)
	scripts/windows-zip $(WIN_BUILD)

test-windows: windows
	$(WINE_ENV) scripts/with-wineserver ctest --test-dir $(WIN_BUILD) --output-on-failure \
	  --repeat until-pass:3 -j $(JOBS)
