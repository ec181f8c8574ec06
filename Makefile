# Quick start: `make run` builds the agent alone and runs its offline job; `make test` builds and
# runs the whole test suite. PRESET selects a CMake preset: default, asan, tsan.
PRESET ?= default
BUILD := build/$(PRESET)
AGENT := $(BUILD)/src/app/quavir-agent

.PHONY: all setup build run test asan tsan windows package fuzz bench format format-check clean

all: build

# Everything any target needs (each target below installs only what it uses).
setup:
	@scripts/setup.sh

# Configured every time (about a second), so that changed presets reach an existing build folder.
build:
	@scripts/setup.sh test
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

# Only the agent (preset `run`: no tests, no Qt) and only what building it takes.
run:
	@scripts/setup.sh run
	cmake --preset run >/dev/null
	cmake --build --preset run
	build/run/src/app/quavir-agent --simulate

test: build
	ctest --preset $(PRESET)

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

# The Windows cross-build (MinGW-w64): the agent without Qt (quavir-agent.exe, its cloud link on
# WinHTTP); the test programs of its layers, the tests of Windows' own functions and the agent
# itself run under Wine (a prefix of the build's own).
windows:
	@scripts/setup.sh windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows
	ctest --preset windows

# The Debian packages (the agent, and its desktop module on Qt), built under /usr (preset
# `package`) and checked: lintian, the unpacked agent with and without the module, the user
# service and the desktop entries.
# SOURCE_DATE_EPOCH (the last commit's time unless given) dates the manual page and every file
# in the package, so that packing the same build twice gives the same bytes, which is checked.
package: export SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null || echo 0)
package:
	@scripts/setup.sh package
	cmake --preset package >/dev/null
	cmake --build --preset package
	rm -rf build/package/quavir-agent*.deb build/package/again
	cd build/package && cpack -G DEB
	cd build/package && cpack -G DEB -B again >/dev/null
	cmp build/package/quavir-agent_*.deb build/package/again/quavir-agent_*.deb
	cmp build/package/quavir-agent-desktop_*.deb build/package/again/quavir-agent-desktop_*.deb
	packaging/check-package.sh build/package/quavir-agent_*.deb \
	  build/package/quavir-agent-desktop_*.deb

# The libFuzzer targets (clang), each run FUZZ_SECONDS from its seed corpus.
FUZZ_SECONDS ?= 20
fuzz:
	@scripts/setup.sh fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	fuzz/run.sh $(FUZZ_SECONDS)

# Micro-benchmarks, the whole-process figure, the whole agent at rest beside a Python stand-in
# (about four minutes, timed) and the same counted beside the stand-in and a floor client
# (instructions, exceptions, system calls, wakes, memory; about fourteen minutes), and the memory
# and threads with the tray shown on each kind of panel (about five minutes), on an optimised build
# of their own.
bench:
	@scripts/setup.sh bench
	cmake --preset bench
	cmake --build --preset bench
	build/bench/bench/quavir_bench
	bench/process.sh build/bench/src/app/quavir-agent
	bench/at_rest.sh build/bench/src/app/quavir-agent
	bench/at_rest_counts.sh build/bench/src/app/quavir-agent build/bench/bench/quavir_floor_client
	bench/tray_memory.sh build/bench/src/app/quavir-agent

format:
	@scripts/setup.sh format
	clang-format-14 -i $$(git ls-files '*.cpp' '*.hpp')

# Fails, naming the lines, when a source is not in the layout that `make format` gives.
format-check:
	@scripts/setup.sh format
	clang-format-14 --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
