# make run   — install what is missing, build, run the service from the repository root
# make test  — install what is missing, build, run every test
# make build — build only
# make deb   — build, then pack the Debian package into $(BUILD_DIR)/packages/
BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test deb clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

# An empty db.sqlite3 in the repository root keeps the ledger here rather than beside the binary,
# where `make clean` would delete it.
run: build
	@[ -f .env ] || cp .env.example .env
	@[ -f db.sqlite3 ] || : > db.sqlite3
	./$(BUILD_DIR)/vmledger

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR)

deb: build
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) build-*
