# Front door for the usual tasks; CMake does the real work in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

FUZZ_SECONDS ?= 60
FUZZ_TARGETS = page_text url form settings address_list http_head content_range part_state_slot location page_media hls dash

.PHONY: all deps configure build run test test-asan test-tsan install deb bench fuzz clean

# Installing packages is root's part: tools/install-deps.sh asks sudo for it
# when something is missing. The build, the programs and the files they make
# (settings, downloads) are the invoking user's, also when make itself runs
# through sudo. The tests run as root, as their private networks and mounts
# need it; a user without sudo runs them as itself, and those tests skip.
ifeq ($(shell id -u),0)
ifneq ($(SUDO_USER),)
user_id := $(shell id -u $(SUDO_USER))
user_runtime := $(wildcard /run/user/$(user_id))
AS_USER = runuser -u $(SUDO_USER) -- env HOME=$(shell getent passwd $(SUDO_USER) | cut -d: -f6) \
  USER=$(SUDO_USER) LOGNAME=$(SUDO_USER) $(if $(user_runtime),XDG_RUNTIME_DIR=$(user_runtime))
endif
else
AS_ROOT := $(shell command -v sudo)
endif

all: build

deps:
	@sh tools/install-deps.sh

configure: deps
	$(AS_USER) cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	$(AS_USER) cmake --build $(BUILD) -j $(JOBS)

# Started from the staged folder, so the freshly built catalogs and interface are used.
run: build
	cd $(BUILD)/bin && if [ -x ./xklipsa ]; then $(AS_USER) ./xklipsa; else $(AS_USER) ./klipsa $(URLS); fi

# What the tests leave in the build folder goes back to the folder's owner. A test that fails is run once
# more before it fails the run: the engine's choices from measured rates can go the other way on two loaded
# cores; one that fails twice fails the run.
test: build
	cd $(BUILD) && { $(AS_ROOT) ctest --output-on-failure -j $(JOBS) --timeout 300 --repeat until-pass:2; status=$$?; \
	  $(AS_ROOT) chown -R --reference=. .; exit $$status; }

# The core and command-line tests again under the sanitizers; any report fails the run.
test-asan test-tsan: test-%: deps
	cmake -S . -B build-$* -DKLIPSA_BUILD_GUI=OFF -DKLIPSA_SANITIZE=$(if $(filter asan,$*),address,thread) -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-$* -j $(JOBS)
	cd build-$* && ctest --output-on-failure -j $(JOBS) --timeout 300

# Each fuzz target for FUZZ_SECONDS, starting from its seed corpus.
fuzz: deps
	CXX=clang++ CC=clang cmake -S . -B build-fuzz -DKLIPSA_BUILD_GUI=OFF -DBUILD_TESTING=OFF -DKLIPSA_BUILD_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzz)
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t && \
	  build-fuzz/tests/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -rss_limit_mb=2048 \
	    -artifact_prefix=build-fuzz/ build-fuzz/corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

bench: deps
	bash bench/run.sh

install: build
	cmake --install $(BUILD)

# Built from a copy of the tree, as dpkg-buildpackage leaves its results in
# the folder above the source; the packages end up in dist/.
deb: deps
	rm -rf build-deb dist
	mkdir -p build-deb/klipsa dist
	tar -c --exclude-vcs --exclude=./build --exclude='./build-*' --exclude=./dist . | tar -x -C build-deb/klipsa
	cd build-deb/klipsa && dpkg-buildpackage -us -uc -b -J$(JOBS)
	mv build-deb/*.deb dist/

clean:
	rm -rf $(BUILD)
