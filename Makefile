# The README's commands. Each one installs what it needs first (scripts/bootstrap is idempotent).
BUILD ?= build
CMAKE_FLAGS ?=

SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all bootstrap build test unit e2e demo bench package clean sanitize fuzz

all: build

bootstrap:
	bash scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD)

# Every test: unit and end-to-end (real Chromium, FFmpeg and fonts), then the unit tests
# and fuzz corpora again under the sanitizers.
test: build
	bash scripts/test-all $(BUILD)
	$(MAKE) sanitize

# The unit tests and every fuzz corpus file, built apart with AddressSanitizer and
# UndefinedBehaviorSanitizer: a leak, an overflow, a use after free or undefined behaviour
# fails. Only what those tests need is built.
sanitize: bootstrap
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DFRIM_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) --target frim_unit_tests
	bash scripts/test-sanitize $(SANITIZE_BUILD)

# Coverage-guided fuzzing with libFuzzer (clang-19): each harness runs FUZZ_SECONDS.
fuzz:
	bash scripts/bootstrap --fuzz
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DFRIM_FUZZ=ON
	cmake --build $(FUZZ_BUILD) --target frim_fuzzers
	bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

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
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
