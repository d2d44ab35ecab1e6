# Set-up in one command: `make test` and `make demo` install the Debian packages
# that are missing, then build; `make` only builds, and names what is missing.
# `make check` builds and runs the unit and end-to-end tests, installing nothing.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Where `make install` puts frelvo; the help text names the README installed there.
PREFIX ?= /usr/local
# CI turns warnings into errors.
ifeq ($(CI),true)
CMAKE_FLAGS += -DFRELVO_WERROR=ON
endif

# scripts/deps.sh with --check names missing packages and fails; without it, it
# installs them. The targets that set a machine up install (and their
# prerequisites with them); every other target only checks.
DEPS = scripts/deps.sh --check
DEPS_EXTRA =
deps test demo hardening: DEPS = scripts/deps.sh
# chromium and npm: the browser end to end (puppeteer-core comes from npm).
# Node and npm only when absent, so that an installed Node is left as it is.
# bindfs and fuse3: the poll key's test on a FUSE mount.
deps test: DEPS_EXTRA = golang-go clang-format man-db lintian chromium bindfs fuse3 \
  $(if $(shell command -v npm),,nodejs npm)
demo: DEPS_EXTRA = golang-go
# One top-level target at a time: two package installs must not overlap.
.NOTPARALLEL:

.PHONY: all frelvo deps test check format check-format install deb dist clean

all: frelvo

deps:
	@$(DEPS) $(DEPS_EXTRA)

frelvo:
	@$(DEPS) $(DEPS_EXTRA)
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The release files are checked by the suite, so they are built first.
test: frelvo check-format deb dist
	JOBS=$(JOBS) scripts/test.sh $(BUILD)

# The developer's loop: every test but the release files' (`make test` builds those).
check: frelvo
	JOBS=$(JOBS) scripts/test.sh $(BUILD) -E '^package_release_files$$'

check-format:
	@$(DEPS) clang-format
	clang-format --dry-run --Werror $$(git ls-files '*.cc' '*.h')

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

install: frelvo
	cmake --install $(BUILD) --strip

# The release files, with SHA256SUMS beside them: $(BUILD)/frelvo_VERSION_ARCH.deb
# (the build's objects with a root command that names /usr's README) and $(BUILD)/frelvo-VERSION-linux-ARCH.tar.gz
# (the binary of `make`, whose help names the README below PREFIX).
deb: frelvo
	JOBS=$(JOBS) scripts/package.sh deb $(BUILD)

dist: frelvo
	scripts/package.sh dist $(BUILD)

clean:
	rm -rf $(BUILD)

# The live demo: the example project in a scratch copy, configured by initconf
# and run by frelvo. Edit $(DEMO)/main.go to see a rebuild; Ctrl+C stops it.
# Without HOME the Go toolchain has no cache, so it gets one in the build tree.
DEMO ?= $(BUILD)/demo
.PHONY: demo bench
demo: frelvo
	rm -rf $(DEMO) && mkdir -p $(DEMO) && cp -R example/. $(DEMO)/ && rm -f $(DEMO)/.gitignore
	cd $(DEMO) && $(abspath $(BUILD))/frelvo initconf
	@# frelvo holds the port across restarts, so no request is refused meanwhile;
	@# the browser goes through its proxy, which reloads the page after each restart.
	printf 'listen = ["%s"]\nproxy = "%s"\n' "$${HELLO_ADDR:-127.0.0.1:8080}" "$${PROXY_ADDR:-127.0.0.1:3000}" >>$(DEMO)/.frelvo.toml
	@# The page template is parsed at start-up, the stylesheet served from disk.
	printf 'preBuild = ["go generate ./..."]\nrestartFile = ["templates/*.html"]\nreloadFile = ["static/**"]\n' >>$(DEMO)/.frelvo.toml
	@echo
	@echo "frelvo is about to build and run the example in $(abspath $(DEMO))."
	@echo "Open http://$${PROXY_ADDR:-127.0.0.1:3000}/ in a browser (frelvo's proxy: the page follows every save),"
	@echo "or curl the program itself at http://$${HELLO_ADDR:-127.0.0.1:8080}/ from another terminal,"
	@echo "then edit the greeting in $(abspath $(DEMO))/main.go and save: frelvo rebuilds and restarts it."
	@echo "Press Ctrl+C to stop."
	@cd $(DEMO) && if [ -z "$${HOME:-}" ]; then export GOCACHE=$(abspath $(BUILD))/go/cache GOPATH=$(abspath $(BUILD))/go/path; fi && exec $(abspath $(BUILD))/frelvo run

# Benchmark against a reference loop and peer tools (not a test; writes
# docs/benchmarks.md). BENCH_ARGS=--quick for a short run.
BENCH_ARGS ?=
bench: frelvo
	bench/bench.sh --frelvo $(abspath $(BUILD))/frelvo $(BENCH_ARGS)
	bench/proxy_bench.sh --frelvo $(abspath $(BUILD))/frelvo $(filter --quick,$(BENCH_ARGS))
	bench/proxy_bench_bodies.sh --frelvo $(abspath $(BUILD))/frelvo $(filter --quick,$(BENCH_ARGS))
	bench/save_to_screen.sh --frelvo $(abspath $(BUILD))/frelvo $(filter --quick,$(BENCH_ARGS))

# The hardening checks: the whole suite under ASan+UBSan and under TSan, fuzz
# smoke runs, clang-tidy and cppcheck. HARDENING_STEPS picks some of
# "asan tsan fuzz tidy cppcheck"; FUZZ_SECONDS sets each target's run.
HARDENING_STEPS ?=
.PHONY: hardening
hardening: frelvo
	JOBS=$(JOBS) BUILD=$(BUILD) scripts/hardening.sh $(HARDENING_STEPS)
