# make run   install missing packages, build, install under /opt/velmar, start the service
# make test  install missing packages, check the layout of changed lines, that no
#            desktop program window includes another's header and that none
#            reaches the service but through its session, build
#            with ASan/UBSan, run the static analysis and
#            every test (the threaded ones again under ThreadSanitizer, the
#            ones that load engines and libraries with dlopen again in a plain
#            build, which is optimised and builds the whole product); in all
#            three builds warnings are errors (docs/ci.md has the stages)
# make bench build optimised and run the benchmarks against their references
# make fuzz  build the libFuzzer targets with clang (FUZZ_SECONDS=600 make fuzz runs them)

JOBS ?= $(shell nproc)
# Many tests wait on peers and time-outs rather than compute: on a small
# machine twice as many run at once as there are cores.
TEST_JOBS ?= $(shell n=$(JOBS); if [ $$n -le 4 ]; then echo $$((n * 2)); else echo $$n; fi)
BUILD ?= build
GEN := -G Ninja
# The test trees are built one after another: the reference peer built in the
# first serves the others.
PEERS := -DQG_GMSSL_BUILD_DIR=$(abspath $(BUILD))/test/peers/gmssl
# QG_WITHOUT_PEERS=1: the tests without the reference peer's source (beside
# the checkout in ../shared/peers/gmssl); the run ends with how many were
# left out. Without it, a tree with the tests refuses to configure.
ifdef QG_WITHOUT_PEERS
export QG_WITHOUT_PEERS
endif
FUZZ_SECONDS ?= 60
QG_PYTHON ?= /usr/bin/python3

# The compiler cache serves any clone of the tree: compile commands name no
# checkout folder (paths are relative to the folder above the checkout, where
# the reference peer's source lies too), and the working folder is not hashed.
CCACHE_BASEDIR ?= $(if $(filter /,$(abspath $(CURDIR)/..)),$(CURDIR),$(abspath $(CURDIR)/..))
CCACHE_NOHASHDIR ?= 1
export CCACHE_BASEDIR CCACHE_NOHASHDIR

# Test deadlines stretch by one factor (testing/include/qg_testing/TimeFactor.h,
# and CTest's limits): 1 on eight cores or more, 2 on fewer, one more while
# the machine is already loaded to its cores, and one more at twice that.
ifeq ($(origin QG_TIME_FACTOR),undefined)
QG_TIME_FACTOR := $(shell n=$(JOBS); l=$$(cut -d. -f1 /proc/loadavg); f=1; \
    [ $$n -lt 8 ] && f=2; [ $$l -ge $$n ] && f=$$((f + 1)); [ $$l -ge $$((n * 2)) ] && f=$$((f + 1)); echo $$f)
endif
export QG_TIME_FACTOR

.PHONY: all deps test test-quick test-asan test-alone test-analyse tsan tsan-build tsan-run plain plain-build plain-run run install uninstall bench fuzz docs clean format-check gui-window-check gui-channel-check \
    include-knot-check quick-checks

all: test

deps:
	sh packaging/deps.sh

# Stages: the quick checks beside the unit tests labelled "quick" (a first
# verdict before the whole tree is built); then the ASan tree; the alone check
# beside the static analysis; the ASan tests on a machine of their own (beside
# two builds their peers' deadlines ran out; beside one build in the idle
# scheduling class they still took up to twice as long); the TSan and plain
# trees side by side; then the TSan and plain tests (each stage's output in
# $(BUILD)/logs/, its last lines shown when it fails).
LOGS := $(BUILD)/logs
# $(call stage,NAME,COMMAND): COMMAND's output goes to $(LOGS)/NAME.log; one
# line when it starts and one when it ends, with its time.
stage = @mkdir -p $(LOGS); echo "== $(1): started, log $(LOGS)/$(1).log"; t0=$$(date +%s); \
    if ( $(2) ) > $(LOGS)/$(1).log 2>&1; then echo "== $(1): passed in $$(( $$(date +%s) - t0 )) s"; \
    else echo "== $(1): FAILED after $$(( $$(date +%s) - t0 )) s; the end of $(LOGS)/$(1).log:"; \
        tail -n 80 $(LOGS)/$(1).log; exit 1; fi
WERROR := -DQG_WERROR=ON
ASAN_CONFIG := cmake -S . -B $(BUILD)/test $(GEN) $(PEERS) -DCMAKE_BUILD_TYPE=Debug -DQG_SANITIZE=address \
    -DQG_TIME_FACTOR=$(QG_TIME_FACTOR) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(WERROR)

test: deps
	@$(MAKE) --no-print-directory -j 2 quick-checks test-quick
	$(call stage,asan-build,cmake --build $(BUILD)/test -j $(JOBS))
	@$(MAKE) --no-print-directory -j 2 test-alone test-analyse
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory -j 2 tsan-build plain-build
	@$(MAKE) --no-print-directory tsan-run
	@$(MAKE) --no-print-directory plain-run
	@$(QG_PYTHON) testing/build/peer_left_out.py $(BUILD)/test $(BUILD)/tsan:threads $(BUILD)/plain:dlopen

# One after another, each in one thread, beside the quick stage (a make of
# their own each: one make of all four would take the stage's job slot too).
quick-checks:
	@for check in format-check gui-window-check gui-channel-check include-knot-check; do \
	    $(MAKE) --no-print-directory $$check || exit 1; done

test-quick:
	$(call stage,quick,$(ASAN_CONFIG) && cmake --build $(BUILD)/test -j $(JOBS) --target qg_quick_tests && \
	    cd $(BUILD)/test && ctest -j $(TEST_JOBS) -L quick --output-on-failure)
test-asan:
	$(call stage,asan-tests,cd $(BUILD)/test && ctest -j $(TEST_JOBS) --output-on-failure)
test-alone:
	$(call stage,alone-check,$(QG_PYTHON) testing/build/check_alone.py $(BUILD)/test --jobs $(JOBS))
test-analyse:
	$(call stage,analysis,$(QG_PYTHON) testing/build/analyse.py $(BUILD)/test --jobs $(JOBS))

# The lines changed on this branch (or since the layout rules came in) follow
# .clang-format; untouched code is left as it is (testing/build/format_check.py).
format-check:
	$(QG_PYTHON) testing/build/format_check.py --self-test
	$(QG_PYTHON) testing/build/format_check.py

# No desktop program window includes another's header: they reach each other
# through gui/core/uiroutes.h (testing/build/gui_window_includes.py says
# which includes are allowed, and tests its own rules first).
gui-window-check:
	$(QG_PYTHON) testing/build/gui_window_includes.py --self-test
	$(QG_PYTHON) testing/build/gui_window_includes.py

# The desktop program's windows talk to the service only through the session
# in gui/core/ (testing/build/gui_channel_check.py, its own rules tested first).
gui-channel-check:
	$(QG_PYTHON) testing/build/gui_channel_check.py --self-test
	$(QG_PYTHON) testing/build/gui_channel_check.py

# The service's largest knot of mutually including files stays at the size it
# was cut down to (testing/build/include_knot.py, tested first on small trees).
include-knot-check:
	$(QG_PYTHON) testing/build/include_knot.py --self-test
	$(QG_PYTHON) testing/build/include_knot.py --root service --max-sources 10

tsan: deps
	@$(MAKE) --no-print-directory tsan-build
	@$(MAKE) --no-print-directory tsan-run
tsan-build:
	$(call stage,tsan-build,cmake -S . -B $(BUILD)/tsan $(GEN) $(PEERS) -DCMAKE_BUILD_TYPE=Debug -DQG_SANITIZE=thread \
	    -DQG_TIME_FACTOR=$(QG_TIME_FACTOR) $(WERROR) && cmake --build $(BUILD)/tsan -j $(JOBS) --target qg_tsan_tests)
tsan-run:
	$(call stage,tsan-tests,cd $(BUILD)/tsan && ctest -j $(TEST_JOBS) -L threads --output-on-failure)

# Optimised as the product can be built (-O3), with warnings as errors: every
# target of the product, the benchmarks among them (qg_product), so that the
# warnings gcc gives only when it optimises fail the run; then the tests the
# sanitizers can mislead, the only test programs built there (qg_dlopen_tests).
plain: deps
	@$(MAKE) --no-print-directory plain-build
	@$(MAKE) --no-print-directory plain-run
plain-build:
	$(call stage,plain-build,cmake -S . -B $(BUILD)/plain $(GEN) $(PEERS) -DCMAKE_BUILD_TYPE=Release \
	    -DQG_TIME_FACTOR=$(QG_TIME_FACTOR) $(WERROR) && \
	    cmake --build $(BUILD)/plain -j $(JOBS) --target qg_product qg_dlopen_tests)
plain-run:
	$(call stage,plain-tests,cd $(BUILD)/plain && ctest -j $(TEST_JOBS) -L dlopen --output-on-failure)

install: deps
	cmake -S . -B $(BUILD)/run $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQG_BUILD_TESTS=OFF \
	    -DCMAKE_INSTALL_PREFIX=/opt/velmar
	cmake --build $(BUILD)/run -j $(JOBS)
	cmake --install $(BUILD)/run

run: install
	@if [ -x /opt/velmar/bin/QuillGateService ]; then \
	    exec bash -c 'exec -a TvnAuthService /opt/velmar/bin/QuillGateService'; \
	else \
	    echo "The libraries are installed under /opt/velmar; the service (QuillGateService) is not built yet."; \
	fi

# What install wrote, the capture rules and /opt/velmar (stop the service first).
uninstall:
	sh packaging/uninstall.sh $(BUILD)/run/install_manifest.txt

bench: deps
	cmake -S . -B $(BUILD)/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DQG_BUILD_TESTS=OFF -DQG_BUILD_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS) --target qg_run_benches

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DQG_BUILD_TESTS=OFF -DQG_FUZZ=ON
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target qg_fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) sh testing/run_fuzzers.sh $(BUILD)/fuzz

# The architecture picture from its text source, and the README's pictures
# of the desktop program from the journeys' last run against the real
# service (make test first, or ctest -L journeys in build/test).
SHOTS := $(BUILD)/test/journeys
docs: deps
	dot -Tsvg docs/architecture.dot -o docs/architecture.svg
	@for pair in 01_first_start/login-window:login-window 03_password_login/panel:panel 02_add_gateway/settings:settings; do \
	    from=$(SHOTS)/$${pair%%:*}.png; \
	    if [ -f "$$from" ]; then cp "$$from" docs/$${pair##*:}.png; else echo "docs: no $$from (run the journeys first)"; fi; \
	done

clean:
	rm -rf $(BUILD)
