# The front door: thin targets over the CMake presets.
SHELL := /bin/bash
PRESET ?= release
ARGS ?=
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test bench fuzz package clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	$(BUILD_DIR)/drisk-server $(ARGS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

# The performance campaign (bench/campaign.py; ARGS="--runs 1" for a
# quicker look). Only the programs it runs are built, with the release
# preset, in BENCH_DIR.
BENCH_DIR ?= build/release
BENCH_TARGETS := drisk-server drisk-send drisk-load drisk-bench-micro drisk-bench-e2e drisk-bench-limits
bench: deps
	@cmake --preset release -B $(BENCH_DIR) >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target $(BENCH_TARGETS)
	python3 bench/campaign.py --build $(BENCH_DIR) $(ARGS)

# Each fuzz target runs FUZZ_TIME seconds (CI runs them for a minute). New
# inputs collect in build/fuzz/corpus/TARGET; tests/fuzz/corpus/TARGET holds
# the seeds and every crash input, which `make test` replays.
FUZZ_TIME ?= 600
FUZZ_TARGETS := connection paths settings control control_client
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@mkdir -p build/fuzz/artifacts
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "fuzz-$$t for $(FUZZ_TIME) s"; \
	  build/fuzz/fuzz-$$t -max_total_time=$(FUZZ_TIME) -timeout=25 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/artifacts/ build/fuzz/corpus/$$t tests/fuzz/corpus/$$t 2>&1 | tail -n 12; \
	  test "$${PIPESTATUS[0]}" -eq 0; \
	done

# The Debian package of the optimised build, left in build/release.
package: PRESET = release
package: build
	@rm -f build/$(PRESET)/drisk-server_*.deb
	@cd build/$(PRESET) && cpack -G DEB
	@ls build/$(PRESET)/drisk-server_*.deb

clean:
	rm -rf build
