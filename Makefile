# Front door for the usual tasks; CMake does the real work in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test install bench fuzz clean

all: build

deps:
	@sh tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Started from the staged folder, so the freshly built catalogs and interface are used.
run: build
	cd $(BUILD)/bin && if [ -x ./xklipsa ]; then ./xklipsa; else ./klipsa $(URLS); fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
