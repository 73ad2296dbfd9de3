# Korvane build entry points. `make run` and `make test` install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60
FUZZ_DIR ?= build-fuzz

# `make test SANITIZE=address,undefined` or `SANITIZE=thread`: the suite built with those
# sanitizers in its own build directory (docs/robustness.md).
SANITIZE ?=
SANITIZE_CMAKE :=
ifneq ($(SANITIZE),)
  ifneq ($(findstring thread,$(SANITIZE)),)
    BUILD_DIR := build-tsan
  else
    BUILD_DIR := build-asan
  endif
  BUILD_TYPE := Debug
  SANITIZE_CMAKE := -DKORVANE_SANITIZE=$(SANITIZE)
  export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0
  export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS ?= suppressions=$(CURDIR)/fuzz/sanitizer/lsan.supp:print_suppressions=0
  export TSAN_OPTIONS ?= suppressions=$(CURDIR)/fuzz/sanitizer/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0
endif

.PHONY: deps configure build run test bench clean fuzz

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(SANITIZE_CMAKE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/src/app/korvane-daemon --no-tray

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: configure
	@scripts/bench $(BUILD_DIR)

# Builds the libFuzzer targets with clang (AddressSanitizer, UBSan) in $(FUZZ_DIR) and runs
# each for FUZZ_SECONDS over a copy of its seed corpus (docs/robustness.md). FUZZ_TIMEOUT
# overrides the per-input time limits.
fuzz:
	@scripts/install-deps --fuzz
	@scripts/fuzz --build-dir $(FUZZ_DIR) --seconds $(FUZZ_SECONDS) --jobs $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
