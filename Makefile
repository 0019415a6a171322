# One-command set-up, build and test on a fresh Debian machine.
#   make test   - installs what is missing, builds the converter, runs every test
#   make demo   - sets up the same way, then runs a whole separation job on a generated song
#   make fuzz   - builds the converter's fuzz targets (clang) and runs each for FUZZ_SECONDS

SHELL := /bin/bash
PYTHON ?= python3.11
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/converter
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 60
TORCH_VERSION := 2.13.0

APT_PACKAGES := cmake g++ make pkg-config python3.11 python3.11-venv \
	libboost-dev libboost-program-options-dev libboost-iostreams-dev \
	libboost-filesystem-dev libboost-system-dev \
	libflac-dev libvorbis-dev libogg-dev \
	libavformat-dev libavcodec-dev libavutil-dev libswresample-dev \
	libgtest-dev zlib1g-dev sox ffmpeg libsndfile1 clang libclang-rt-dev

.PHONY: test test-engine test-converter demo deps venv converter fuzz-build fuzz clean

# The converter's tests and the engine's share nothing but the Debian packages: they run side by side (the
# engine's set-up and tests beside the converter's builds), each line of their output whole.
test:
	$(MAKE) --no-print-directory -j2 --output-sync=line test-converter test-engine

# A whole job on a generated song, with random-weight checkpoints made on the first run.
demo: converter venv
	$(VPY) examples/demo.py --wavcast $(BUILD)/wavcast --work build/demo --out demo-out

deps: .stamps/apt

.stamps/apt: Makefile
	@missing=$$(for p in $(APT_PACKAGES); do \
		dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "Installing Debian packages:" $$missing; \
		if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
		$$SUDO apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@mkdir -p .stamps && touch $@

venv: $(VENV)/.installed

# torch goes in first, pinned, so that nothing later resolves another build of it.
$(VENV)/.installed: pyproject.toml | .stamps/apt
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q torch==$(TORCH_VERSION)
	$(VPY) -m pip install -q -e '.[test]'
	touch $@

converter: .stamps/apt
	cmake -S converter -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$$(nproc)

# The converter's tests, then the fuzz corpus replayed through the sanitized fuzz targets where clang is
# present (the converter's own build replays it too, without sanitizers).
test-converter: converter
	ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)
	if command -v clang++ >/dev/null; then \
		$(MAKE) --no-print-directory fuzz-build && ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j$$(nproc); \
	fi

# The converter built by clang with libFuzzer and the address and undefined-behaviour sanitizers.
fuzz-build: .stamps/apt
	cmake -S converter -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DWAVCAST_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$$(nproc)

fuzz: fuzz-build
	converter/fuzz/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# On every core the machine lets this process use, each worker with a temporary directory of its own (see
# tests/conftest.py).  Workers take one test at a time, the slow ones first; the cases of a family that runs
# its table in one child process stay on one worker (xdist_group).
test-engine: venv
	$(VPY) -m pytest -q -n auto --dist loadgroup

clean:
	rm -rf build .stamps
