// One unpack per process, for timing from outside against unzip run the same
// way. Usage:
//   bench_unpack_once make DIR         writes DIR/works.zip (the works bench's
//                                      desk, packed by us) and DIR/package.zip
//                                      (the extract bench's archive)
//   bench_unpack_once works ZIP DEST   unpack_works into DEST
//   bench_unpack_once extract ZIP DEST extract_zip into DEST
// Give each run a fresh DEST, for either side, e.g.
//   sh -c 'exec bench_unpack_once works W.zip "$(mktemp -d -p OUT)"'
//   sh -c 'exec unzip -q -o W.zip -d "$(mktemp -d -p OUT)"'
// and compare the trees with diff -r afterwards.
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_desk.h"
#include "bench_package.h"
#include "harness/data_package.h"
#include "works/unpack.h"
#include "works/works_zip.h"

namespace fs = std::filesystem;

namespace {

using qm::bench::make_desk;
using qm::bench::make_package;

int usage() {
  std::fprintf(stderr, "usage: bench_unpack_once make DIR | works ZIP DEST | extract ZIP DEST\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "make") {
    const fs::path dir = argv[2];
    const fs::path home = dir / "desk";
    fs::remove_all(home);
    make_desk(home);
    if (auto r = qm::works::pack_works(home, dir / "works.zip"); !r) {
      std::fprintf(stderr, "pack_works: %s\n", r.error().c_str());
      return 1;
    }
    fs::remove_all(home);
    if (!make_package(dir / "package.zip")) {
      std::fprintf(stderr, "cannot write %s\n", (dir / "package.zip").c_str());
      return 1;
    }
    return 0;
  }
  if (argc < 4) return usage();
  std::expected<void, std::string> r;
  if (mode == "works") r = qm::works::unpack_works(argv[2], argv[3]);
  else if (mode == "extract") r = qm::harness::extract_zip(argv[2], argv[3]);
  else return usage();
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), r.error().c_str());
    return 1;
  }
  return 0;
}
