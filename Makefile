# Convenience wrapper: every target installs what is missing, configures and builds first.
BUILD ?= build
BUILD_ASAN ?= build-asan
GENERATOR ?= Ninja
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo test test-asan bench fuzz clean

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

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
