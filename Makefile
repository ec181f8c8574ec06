# Quick start: `make run` builds and runs the agent's offline job; `make test` builds and runs the
# whole test suite. PRESET selects a CMake preset: default, asan, tsan.
PRESET ?= default
BUILD := build/$(PRESET)
AGENT := $(BUILD)/src/app/quavir-agent

.PHONY: all setup build run test asan tsan windows package fuzz bench format clean

all: build

setup:
	@scripts/setup.sh

# Configured every time (about a second), so that changed presets reach an existing build folder.
build: setup
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

run: build
	$(AGENT) --simulate --verbose

test: build
	ctest --preset $(PRESET)

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

# The Windows cross-build (MinGW-w64): the core layers and every Windows-only source compiled, the
# rest of the agent's Windows branches checked for syntax and types.
windows: setup
	cmake --preset windows >/dev/null
	cmake --build --preset windows

# The Debian package, built under /usr (preset `package`) and checked: lintian, the unpacked
# agent, the user service and the desktop entries.
package: setup
	cmake --preset package >/dev/null
	cmake --build --preset package
	rm -f build/package/quavir-agent_*.deb
	cd build/package && cpack -G DEB
	packaging/check-package.sh build/package/quavir-agent_*.deb

# The libFuzzer targets (clang), each run FUZZ_SECONDS from its seed corpus.
FUZZ_SECONDS ?= 20
fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	fuzz/run.sh $(FUZZ_SECONDS)

# Micro-benchmarks, the whole-process figure and the whole agent at rest beside a Python stand-in
# (about four minutes), on an optimised build of their own.
bench: setup
	cmake --preset bench
	cmake --build --preset bench
	build/bench/bench/quavir_bench
	bench/process.sh build/bench/src/app/quavir-agent
	bench/at_rest.sh build/bench/src/app/quavir-agent

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
