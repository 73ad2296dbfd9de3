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
  # Requests of several megabytes take ten times as long in these builds.
  export KORVANE_TEST_HTTP_TIMEOUT_MS ?= 180000
  export TSAN_OPTIONS ?= suppressions=$(CURDIR)/fuzz/sanitizer/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0
endif

PREFIX ?= $(HOME)/.local
# Extra CMake settings for the configure step, e.g. CMAKE_ARGS=-DKORVANE_WERROR=ON.
CMAKE_ARGS ?=

.PHONY: deps configure build run test bench clean install uninstall fuzz compile_commands

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(SANITIZE_CMAKE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/src/app/korvane-daemon --no-tray

# A test that hangs fails after TEST_TIMEOUT seconds instead of holding the run.
TEST_TIMEOUT ?= 600

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS)

bench: configure
	@scripts/bench $(BUILD_DIR)

# Installs korvane-daemon, korvane-mcp and the audit command into $(PREFIX)/bin and the
# user service into $(PREFIX)/share/systemd/user (DESTDIR is honoured for staged installs).
install: configure
	@cmake --build $(BUILD_DIR) --target programs -j $(JOBS)
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"
	@echo "Installed into $(PREFIX). As a service: systemctl --user daemon-reload && systemctl --user enable --now korvane"

# Stops and disables the user service when it runs from this prefix, then removes what
# install put there (and the previous versions self-update kept). ~/.korvane is kept.
uninstall:
	@if [ -z "$(DESTDIR)" ] && [ -f "$(PREFIX)/share/systemd/user/korvane.service" ] && command -v systemctl >/dev/null; then \
	  systemctl --user disable --now korvane 2>/dev/null || true; fi
	rm -f $(foreach p,korvane-daemon korvane-mcp korvane-audit korvane,"$(DESTDIR)$(PREFIX)/bin/$(p)" "$(DESTDIR)$(PREFIX)/bin/$(p).old" "$(DESTDIR)$(PREFIX)/bin/.$(p).update")
	rm -f "$(DESTDIR)$(PREFIX)/share/systemd/user/korvane.service"
	rm -rf "$(DESTDIR)$(PREFIX)/share/korvane" "$(DESTDIR)$(PREFIX)/.korvane-update-staging"
	@if [ -z "$(DESTDIR)" ] && command -v systemctl >/dev/null; then systemctl --user daemon-reload 2>/dev/null || true; fi

# Builds the libFuzzer targets with clang (AddressSanitizer, UBSan) in $(FUZZ_DIR) and runs
# each for FUZZ_SECONDS over a copy of its seed corpus (docs/robustness.md). FUZZ_TIMEOUT
# overrides the per-input time limits.
fuzz:
	@scripts/install-deps --fuzz
	@scripts/fuzz --build-dir $(FUZZ_DIR) --seconds $(FUZZ_SECONDS) --jobs $(JOBS)

# compile_commands.json with one entry per source file, for editors and clang tools: the
# unity build's own lists only the batch files, so this configures (without building) a
# directory with unity off and links its list into the top of the tree.
compile_commands: deps
	@cmake -S . -B build-compdb -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKORVANE_UNITY=OFF >/dev/null
	@ln -sf build-compdb/compile_commands.json compile_commands.json

clean:
	rm -rf $(BUILD_DIR)
