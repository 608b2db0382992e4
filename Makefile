# make run   : set up, build and start the client against local stand-ins
# make test  : set up, build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
STANDIN_PORT ?= 47100
# This build talks to the local stand-ins; see the README for the real services.
LOCAL = http://127.0.0.1:$(STANDIN_PORT)
CMAKE_ARGS ?= -DQM_ACCOUNT_BASE_URL=$(LOCAL) -DQM_RELAY_BASE_URL=$(LOCAL)/v1 -DQM_DOWNLOAD_HOST=$(LOCAL)

.PHONY: setup build run test clean

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	STANDIN_PORT=$(STANDIN_PORT) ./scripts/run-local $(BUILD)

test: build
	./scripts/run-tests $(BUILD)

clean:
	rm -rf $(BUILD)
