# The two commands that set up and check everything: `make demo` and `make test`.
VENV    := .venv
PYTHON  := $(CURDIR)/$(VENV)/bin/python
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

WERROR  := $(if $(CI),ON,OFF)
CMAKE_COMMON := -G Ninja -DVANTREL_WERROR=$(WERROR)
CTEST   := ctest --output-on-failure -j2
TSAN_TESTS := test_thread_pool;test_run_control;test_driver;test_dataset;test_window_dataset

.PHONY: all bootstrap demo test check-layers cpp-test asan-test tsan-test install py-test bench clean
.PHONY: fuzz-build fuzz-test fuzz

all: test

bootstrap:
	@bash scripts/bootstrap.sh

demo: install
	$(PYTHON) examples/quickstart.py
	@# A short run of the training example: train, stop midway, resume in a new process.
	$(PYTHON) examples/train.py --quick --out demo_output/train
	@# The pictures of a window and of a ticker's split need matplotlib, which only the examples use.
	@if $(PYTHON) -c "import matplotlib" 2>/dev/null; then \
	    pngs=$$($(PYTHON) examples/plot_window.py --window 40 --out demo_output/window.png \
	        --timeline-out demo_output/timeline.png) && \
	    echo "pictures (as in docs/): $$(echo $$pngs)"; \
	else \
	    echo "matplotlib is not installed: skipping examples/plot_window.py"; \
	fi

test: check-layers cpp-test asan-test tsan-test py-test fuzz-test

# Include lines point down the layers of ARCHITECTURE.md.
check-layers: bootstrap
	$(PYTHON) scripts/check_layers.py .

cpp-test: bootstrap
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/test
	cd build/test && $(CTEST)

asan-test: bootstrap
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=address
	cmake --build build/asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

tsan-test: bootstrap
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_SANITIZE=thread \
	    "-DVANTREL_TESTS=$(TSAN_TESTS)"
	cmake --build build/tsan
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 $(CTEST)

# libFuzzer targets (tests/fuzz) built with clang under ASan+UBSan. fuzz-test replays each seed
# corpus and fuzzes each target for a few seconds; fuzz runs each for FUZZ_SECONDS, keeping what it
# finds in build/fuzz/corpus, and reports executions per second.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS := 5

fuzz-build:
	@bash scripts/bootstrap.sh --fuzz
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_FUZZERS=ON
	cmake --build build/fuzz

fuzz-test: fuzz-build
	bash tests/fuzz/run.sh build/fuzz check $(FUZZ_TEST_SECONDS)

fuzz: fuzz-build
	bash tests/fuzz/run.sh build/fuzz explore $(FUZZ_SECONDS)

install: bootstrap
	$(PYTHON) -m pip install -q --no-build-isolation --no-deps .

py-test: install
	$(PYTHON) -m pytest

bench: install
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF \
	    -DVANTREL_BUILD_BENCHMARKS=ON
	cmake --build build/bench
	@# PyTorch Forecasting, for one comparison only, apart from .venv (see the file).
	@test -f build/bench-ptf/.installed || { $(PYTHON) -m pip install -q --no-deps \
	    --target build/bench-ptf -r benchmarks/requirements-ptf.txt && touch build/bench-ptf/.installed; }
	$(PYTHON) benchmarks/run_all.py build/bench

clean:
	rm -rf build
