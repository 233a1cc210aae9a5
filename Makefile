# Everyday targets. The package installs into R's default library.
R ?= R
RSCRIPT ?= Rscript

.PHONY: install test check lint format ci bench example clean

install:
	MAKEFLAGS=-j4 $(R) CMD INSTALL --preclean .

test: install
	$(RSCRIPT) tools/run-tests.R

example:
	sh tools/example.sh

check:
	sh tools/ci-check.sh

lint:
	sh tools/ci-lint.sh

format:
	clang-format -i --style=file src/*.cpp src/*.h

ci:
	sh .ci/run

bench: install
	$(RSCRIPT) bench/run.R

clean:
	rm -f src/*.o src/*.so
	rm -rf quorval.Rcheck quorval_*.tar.gz
