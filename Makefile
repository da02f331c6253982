# Front end for the usual tasks; the scripts in scripts/ do the work.
.PHONY: run test build deps tidy format clean

run:
	@bash scripts/run.sh

test:
	@bash scripts/test.sh

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

deps:
	@bash scripts/install-deps.sh --all

tidy: build
	@bash scripts/tidy.sh

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
