# Korvane build entry points. `make run` and `make test` install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local

.PHONY: deps configure build run test bench clean install uninstall

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/src/app/korvane-daemon --no-tray

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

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
	rm -f $(foreach p,korvane-daemon korvane-mcp korvane-audit,"$(DESTDIR)$(PREFIX)/bin/$(p)" "$(DESTDIR)$(PREFIX)/bin/$(p).old" "$(DESTDIR)$(PREFIX)/bin/.$(p).update")
	rm -f "$(DESTDIR)$(PREFIX)/share/systemd/user/korvane.service"
	rm -rf "$(DESTDIR)$(PREFIX)/share/korvane" "$(DESTDIR)$(PREFIX)/.korvane-update-staging"
	@if [ -z "$(DESTDIR)" ] && command -v systemctl >/dev/null; then systemctl --user daemon-reload 2>/dev/null || true; fi

clean:
	rm -rf $(BUILD_DIR)
