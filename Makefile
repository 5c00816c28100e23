# Convenience wrapper: every target installs what is missing, configures and builds first.
BUILD ?= build
BUILD_ASAN ?= build-asan
GENERATOR ?= Ninja
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo test test-asan bench bench-grid fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Launcher against the floor and the alternatives: bench/results.md, bench/results.png.
bench: build
	@bench/run.py $(BUILD)

# Chooses the packer's defaults (the better part of an hour): bench/grid.json.
bench-grid: build
	@bench/grid.py $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
