# The two commands of the README, and the steps they are made of.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: deps configure build test test-native test-asan test-ui test-e2e test-fuzz fuzz fuzz-build bench run run-cloud clean

deps:
	@scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test-native: build
	ctest --preset default

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

test-ui: deps
	cd ui && npm test

test-e2e: build test-ui
	tests/e2e/run

# The harnesses of tests/fuzz: `make fuzz` runs each for FUZZ_SECONDS (10 minutes unless told),
# `make test` for 20 seconds each, so that a regression shows in CI.
FUZZ_SECONDS ?= 600
fuzz-build: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	tests/fuzz/run $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	tests/fuzz/run 20

test: test-native test-asan test-ui test-e2e test-fuzz

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	@set -e; for b in build/bench/bench/bench_*; do [[ -x $$b ]] && { echo "== $$b"; $$b; }; done

# Builds the program (and the page it embeds) and starts it; ARGS are handed to it, e.g. a deep link.
run: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target halvion-desk
	build/default/app/desk/halvion-desk $(ARGS)

# The same against fake AWS and Azure clouds on this machine, with a temporary HOME signed in to both.
run-cloud: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target halvion-desk halvion-fake-clouds
	tests/cloud/run build/default $(ARGS)

clean:
	rm -rf build
