# Thin wrapper over the CMake presets. PRESET=ci (as CI runs it) treats warnings as errors.
JOBS ?= $(shell nproc)
PRESET ?= default

.PHONY: run test build sanitize fuzz bench screenshots format clean
FUZZ_SECONDS ?= 60
FUZZ_SEED ?= 0

build:
	scripts/deps build
	cmake --preset $(PRESET) -DBUILD_TESTING=OFF
	cmake --build --preset $(PRESET) -j $(JOBS)

run:
	scripts/deps run
	cmake --preset $(PRESET) -DBUILD_TESTING=OFF
	cmake --build --preset $(PRESET) -j $(JOBS) --target kadrel
	./build/default/app/kadrel

test:
	scripts/deps test
	cmake --preset $(PRESET) -DBUILD_TESTING=ON
	cmake --build --preset $(PRESET) -j $(JOBS)
	ctest --preset $(PRESET)

sanitize:
	scripts/deps test
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize

# Each fuzz target for FUZZ_SECONDS on its seeded corpus.
fuzz:
	scripts/deps fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SEED=$(FUZZ_SEED) fuzz/run $(FUZZ_SECONDS)

bench:
	scripts/deps bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	./build/bench/bench/kadrel_bench
	@echo "Drag steps on an X server (Xvfb):"
	xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb \
		./build/bench/bench/kadrel_bench --benchmark_filter='DragStep'

# The README's pictures, as the end-to-end test took them from the real window.
screenshots: test
	cp build/default/e2e/shots-default/window.png docs/window.png
	cp build/default/e2e/shots-default/selection.png docs/selection.png

format:
	scripts/deps format
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
