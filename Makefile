# One-command set-up, build and test on a fresh Debian machine.
#   make test   - installs what is missing, builds the converter, runs every test
#   make demo   - sets up the same way, then runs a whole separation job on a generated song

SHELL := /bin/bash
PYTHON ?= python3.11
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/converter
TORCH_VERSION := 2.13.0

APT_PACKAGES := cmake g++ make pkg-config \
	libboost-dev libboost-program-options-dev libboost-iostreams-dev \
	libboost-filesystem-dev libboost-system-dev \
	libflac-dev libvorbis-dev libogg-dev \
	libavformat-dev libavcodec-dev libavutil-dev libswresample-dev \
	libgtest-dev sox ffmpeg libsndfile1

.PHONY: test test-engine test-converter demo deps venv converter clean

test: test-converter test-engine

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

test-converter: converter
	ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)

test-engine: venv
	$(VPY) -m pytest -q

clean:
	rm -rf build .stamps
