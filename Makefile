# The README's commands. Each one installs what it needs first (scripts/bootstrap is idempotent).
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all bootstrap build test unit e2e demo bench package clean

all: build

bootstrap:
	bash scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD)

# Every test: unit and end-to-end (real Chromium, FFmpeg and fonts).
test: build
	bash scripts/test-all $(BUILD)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j2 -L unit

e2e: build
	ctest --test-dir $(BUILD) --output-on-failure -j2 -L e2e

# The main job on a fresh machine.
demo: build
	bash scripts/demo $(BUILD)

bench: build
	bash scripts/bench $(BUILD)

# The Debian package, $(BUILD)/frim_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
