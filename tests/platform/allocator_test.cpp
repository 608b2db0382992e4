#include "platform/allocator.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "support/test_support.h"

namespace qm::platform {
namespace {

constexpr const char* kChildMode = "QM_TEST_ARENA_CHILD";
constexpr int kThreads = 12;

// The heaps glibc reports, one "<heap nr=" each.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (!out) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  int n = 0;
  for (std::string_view s(text, size); (s.find("<heap nr=") != std::string_view::npos);) {
    s.remove_prefix(s.find("<heap nr=") + 1);
    ++n;
  }
  std::free(text);
  return n;
}

// In a fresh process, as in the client's main: the cap first, then many
// threads that each allocate while all the others are still alive (a thread
// that ended would hand its arena on to the next one).
void run_child() {
  cap_malloc_arenas();
  std::barrier all(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::vector<void*> blocks;
      for (int k = 0; k < 64; ++k) blocks.push_back(std::malloc(512 + k));
      all.arrive_and_wait();
      for (void* b : blocks) std::free(b);
      all.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  std::printf("arenas %d\n", arena_count());
  std::fflush(stdout);
}

// The arena count a child reports, with `env` added to its environment.
int child_arenas(std::vector<std::pair<std::string, std::string>> env) {
  env.emplace_back(kChildMode, "1");
  std::mutex m;
  std::vector<std::string> lines;
  bool ended = false;
  auto child = spawn_child(
      {std::filesystem::read_symlink("/proc/self/exe"),
       {"--gtest_filter=MallocArenaCap.ManyThreadsAllocatingShareAtMostTwoArenas"},
       {},
       std::move(env)},
      [&](const ChildEvent& e) {
        std::lock_guard lock(m);
        if (e.kind == ChildEventKind::Stdout) lines.push_back(e.data);
        if (e.kind == ChildEventKind::Terminated) ended = true;
      });
  if (!child) {
    ADD_FAILURE() << child.error();
    return -1;
  }
  if (!test::wait_until([&] {
        std::lock_guard lock(m);
        return ended;
      }, std::chrono::seconds(60))) {
    (void)(*child)->kill();
    ADD_FAILURE() << "the child did not end";
    return -1;
  }
  std::lock_guard lock(m);
  for (const auto& l : lines)
    if (l.starts_with("arenas ")) return std::stoi(l.substr(7));
  ADD_FAILURE() << "the child reported no arena count";
  return -1;
}

TEST(MallocArenaCap, ManyThreadsAllocatingShareAtMostTwoArenas) {
  if (std::getenv(kChildMode)) return run_child();
  // The cap leaves a setting of the environment alone, and the child would inherit it.
  if (std::getenv("MALLOC_ARENA_MAX")) GTEST_SKIP() << "MALLOC_ARENA_MAX is set";
  // Without the cap the same threads get arenas of their own; a sanitizer's
  // allocator has none of glibc's, so there is nothing to count.
  const int uncapped = child_arenas({{"MALLOC_ARENA_MAX", std::to_string(kThreads + 1)}});
  if (uncapped == 1) GTEST_SKIP() << "glibc's allocator is not in use";
  ASSERT_GT(uncapped, 2) << "these threads would not have spread over arenas";
  EXPECT_LE(child_arenas({}), 2);
}

}  // namespace
}  // namespace qm::platform
