# Thin wrapper over the CMake presets.
JOBS ?= $(shell nproc)

.PHONY: run test build sanitize bench format clean

build:
	scripts/deps build
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run:
	scripts/deps run
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target kadrel
	./build/default/app/kadrel

test:
	scripts/deps test
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	ctest --preset default

sanitize:
	scripts/deps test
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize

bench: build
	scripts/deps bench
	./build/default/bench/kadrel_bench

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
