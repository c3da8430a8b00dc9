# make run   - install dependencies, build, start the service on config/qv-master-health.yaml
# make test  - install dependencies, build, run every test
# make build - install dependencies and build build/qv-master-health
# make bench - the load driver's figures

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CONFIG ?= config/qv-master-health.yaml

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

run: build
	$(BUILD_DIR)/qv-master-health --config $(CONFIG)

# Load figures of the service (see README); not part of `make test`.
bench: build
	cmake --build $(BUILD_DIR) --target qvmh_load
	$(BUILD_DIR)/bench/qvmh_load

clean:
	rm -rf $(BUILD_DIR)
