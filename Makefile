# Set-up in one command: `make` builds frelvo, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# CI turns warnings into errors.
ifeq ($(CI),true)
CMAKE_FLAGS += -DFRELVO_WERROR=ON
endif

.PHONY: all frelvo deps test format check-format install clean

all: frelvo

deps:
	@scripts/deps.sh

frelvo: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: frelvo check-format
	JOBS=$(JOBS) scripts/test.sh $(BUILD)

check-format: deps
	clang-format --dry-run --Werror $$(git ls-files '*.cc' '*.h')

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

PREFIX ?= /usr/local
install: frelvo
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
