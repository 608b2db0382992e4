# make run   : set up, build and start the client (against local stand-ins)
# make test  : set up, build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test clean

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run-local $(BUILD)

test: build
	./scripts/run-tests $(BUILD)

clean:
	rm -rf $(BUILD)
