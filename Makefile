# Quick start: `make run` builds and starts the gateway, `make test` builds and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS := -G Ninja -DPLEXMOOR_WERROR=$(WERROR)

.PHONY: deps build build-asan test test-fast run bench clean

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DPLEXMOOR_SANITIZE=ON -DPLEXMOOR_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test, in the optimised build and again under AddressSanitizer and UBSan.
test: build build-asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The optimised pass alone, for quick iteration.
test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	$(BUILD)/gateway/cmd/plexmoor-gateway/plexmoor-gateway serve

bench: build
	bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
