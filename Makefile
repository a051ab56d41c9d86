# The two commands a newcomer needs: `make run` and `make test`.
# PRESET picks the build: dev (default), asan, release.
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD_DIR_dev := build
BUILD_DIR_asan := build-asan
BUILD_DIR_release := build-release
BUILD_DIR := $(BUILD_DIR_$(PRESET))
# make fuzz: every target for FUZZ_SECONDS each, FUZZ_JOBS of them side by side.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 2
# The four builds CI makes (dev, sanitizer, release, fuzz) fill more than the
# compiler cache's default 5 GB, and a cache that evicts one build's objects
# while making the next is cold for it at every run.
export CCACHE_MAXSIZE ?= 20G
export CCACHE_BASEDIR ?= $(CURDIR)
# Debug builds would otherwise hash the working folder, so no two clones or
# worktrees could share a cached object.
export CCACHE_NOHASHDIR ?= true
# The two options that name the checkout's folder map it to a name that is
# the same in every checkout (CMakeLists.txt, cmake/Quillmarsh.cmake): hashed
# as written they would keep every checkout's batched builds apart.
export CCACHE_IGNOREOPTIONS ?= -fcoverage-prefix-map=* -fmacro-prefix-map=*

.PHONY: deps configure build test run bench bench-build package fuzz fuzz-coverage clean

deps:
	@scripts/install-deps

# Configured once; after that the build itself re-runs CMake when a
# CMakeLists.txt changes, so an unchanged tree runs no step at all.
configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# CTEST_ARGS narrows the run, e.g. CTEST_ARGS='-LE real_window'.
test: build
	@ctest --preset $(PRESET) -j $(JOBS) --no-label-summary $(CTEST_ARGS)

# The program starts in the development stack: a private session bus with
# the Secret Service, a software TPM, the stand-in remote services and a
# development installation written from test keys into
# $(BUILD_DIR)/dev-installation. Closing the window ends all of it.
run: build
	@scripts/run-desktop $(BUILD_DIR) $(ARGS)

# The benchmarks and the programs they start, optimised; CI builds the same
# set (bench-build) so that a release build cannot break unnoticed.
bench-build: deps
	@cmake --preset release -DQM_PACKAGE=OFF -DQM_TESTS=ON -DQM_BENCH=ON >/dev/null
	@cmake --build --preset release -j $(JOBS) --target benchmarks

# Every benchmark runs, whatever one before it did; those that failed are
# named at the end with how each ended, and then the target fails.
bench: bench-build
	@failed=""; for b in build-release/bench/bench_*; do \
	  [ -x "$$b" ] || continue; \
	  "$$b"; rc=$$?; \
	  if [ $$rc -gt 128 ]; then failed="$$failed\n  $${b##*/}: ended by signal $$(kill -l $$((rc - 128)))"; \
	  elif [ $$rc -ne 0 ]; then failed="$$failed\n  $${b##*/}: exit status $$rc"; fi; \
	done; \
	if [ -n "$$failed" ]; then printf 'make bench: these benchmarks failed:%b\n' "$$failed" >&2; exit 1; fi

# The Debian packages quillmarsh and quillmarsh-dbg, from the optimised build,
# in build-release/package/; then their contents and lintian are checked.
PACKAGED := quillmarsh-desktop quillmarsh-desktop-account-service quillmarsh-keystead-custody-helper \
	quillmarsh-keystead-broker-helper quillmarsh-linux-protected-p256-helper quillmarsh-key-guard \
	quillmarsh-account-service-upgrade package-changelog
# A package is a shipped build: the same optimised folder, configured without
# the tests, the benchmarks and the test-build-only paths they need (the
# programs' direct use of a software TPM among them). Only what changed
# between the two configurations is built again.
package: deps
	@cmake --preset release -DQM_PACKAGE=ON -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
	@cmake --build --preset release -j $(JOBS) --target $(PACKAGED)
	@rm -rf build-release/package
	@cd build-release && cpack --config CPackConfig.cmake >/dev/null
	@scripts/check-package build-release/package

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	@FUZZ_JOBS=$(FUZZ_JOBS) scripts/run-fuzzers build-fuzz/fuzz $(FUZZ_SECONDS)

# Which readers of outside bytes the corpora reach: a coverage build of the
# targets replays build-fuzz/fuzz-corpus and the seeds (table in
# build-fuzz-coverage/report/readers.md).
fuzz-coverage: deps
	@JOBS=$(JOBS) scripts/fuzz-coverage

clean:
	rm -rf build build-asan build-release build-fuzz build-fuzz-coverage
