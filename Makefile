# A thin layer over CMake. `make demo` and `make test` are all a fresh machine
# needs.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test demo sample bench test-sanitize clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && ../pakextract ../../examples/sample.pak
	@echo "Extracted into $(BUILD)/demo:"
	@cd $(BUILD)/demo && find . -mindepth 1 | sort

clean:
	rm -rf $(BUILD)

# The extraction benchmark against bsdtar, unzip and 7-Zip; run by hand, never
# by `make test`. It builds in a Release folder of its own.
BENCH_BUILD ?= build-bench
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DPAK_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run.sh $(BENCH_BUILD)
	@if [ -x bench/create/run.sh ]; then bench/create/run.sh $(BENCH_BUILD); fi

# Rebuilds the bundled example archive from its source tree.
sample: build
	$(BUILD)/pakcreate -q examples/sample.pak examples/sample
