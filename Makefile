# Convenience wrapper: every target installs what is missing, configures and builds first.
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
GENERATOR ?= Ninja
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60

SANITIZER_REPORTS = $(abspath $(BUILD_ASAN))/sanitizer-reports
# Reports go to files, so a report in any process (a launcher, its program,
# a test) fails the run even when that process's own outcome looks right.
# UndefinedBehaviorSanitizer, combined with AddressSanitizer, ignores
# log_path and reports on standard error: what tests write goes to the
# output log and is searched; a launcher's or program's report fails the
# test that checks its messages and status.
SANITIZER_ENV = ASAN_OPTIONS=log_path=$(SANITIZER_REPORTS)/asan:detect_leaks=1 \
                UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SANITIZER_OUTPUT = $(abspath $(BUILD_ASAN))/sanitizer-test-output.log

.PHONY: all deps configure build demo dist test check test-slow test-old-glibc test-asan configure-asan bench fuzz clean bench-grid scale

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The packer (which carries the launcher) and the example application: nothing else.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target torvel-pack hello_app
	@scripts/demo $(BUILD)

# dist/torvel-pack, the one file to copy, and dist/cmake/TorvelOnefile, the
# CMake package files that find it.
dist: configure
	@cmake --build $(BUILD) -j $(JOBS) --target torvel_pack_dist torvel_dist_package
	@rm -rf dist && mkdir -p dist && cp -R $(BUILD)/dist/. dist/
	@echo "dist/torvel-pack, dist/cmake/TorvelOnefile"

# The quick suite, built once: a first green in minutes. Tests labelled
# "slow" (races run hundreds of times, other machines' roots) wait for
# `make check`; those labelled "old-glibc" for `make test-old-glibc`.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE 'slow|old-glibc'

# Everything CI runs: the quick suite, the slow tests, and the whole suite
# again under AddressSanitizer + UndefinedBehaviorSanitizer.
check: test test-slow test-asan

test-slow: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L slow

# Self-contained applications on an older Debian (glibc older than this
# machine's), made once with debootstrap in $(BUILD)/old-glibc-root from
# Debian's mirror (debootstrap is installed here when missing). Not part of
# `make check`: it needs the network the first time. Where no older suite
# can be fetched, the tests skip saying what was tried.
test-old-glibc: build
	@scripts/make-old-glibc-root $(abspath $(BUILD))/old-glibc-root
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L old-glibc

configure-asan: deps
	@cmake -S . -B $(BUILD_ASAN) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVEL_SANITIZE=ON >/dev/null

test-asan: configure-asan
	@cmake --build $(BUILD_ASAN) -j $(JOBS)
	@rm -rf $(SANITIZER_REPORTS) && mkdir -p $(SANITIZER_REPORTS) && chmod 1777 $(SANITIZER_REPORTS)
	@cd $(BUILD_ASAN) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --output-log $(SANITIZER_OUTPUT); \
	 status=$$?; \
	 if [ -n "$$(ls -A $(SANITIZER_REPORTS))" ]; then \
	   cat $(SANITIZER_REPORTS)/*; echo "sanitizer reports: $(SANITIZER_REPORTS)" >&2; exit 1; \
	 fi; \
	 if grep -n -e 'runtime error:' -e 'Sanitizer' $(SANITIZER_OUTPUT); then \
	   echo "sanitizer reports in the tests' output: $(SANITIZER_OUTPUT)" >&2; exit 1; \
	 fi; exit $$status

# libFuzzer targets, built with clang; each runs FUZZ_SECONDS from the seed corpus.
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD_FUZZ) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	   -DTORVEL_FUZZ=ON >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target torvel_fuzz_targets
	@scripts/run-fuzzers $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Launcher against the floor and the alternatives: bench/results.md, bench/results.png.
bench: build
	@bench/run.py $(BUILD)

# An application of more than 4 GiB packed, run and checked byte for byte:
# bench/scale-results.md. Needs about 16 GB of disk below bench/work.
scale: build
	@bench/scale.py $(BUILD)

# Chooses the packer's defaults (the better part of an hour): bench/grid.json.
bench-grid: build
	@bench/grid.py $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) dist
