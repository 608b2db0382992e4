// The settings.yaml rewrite against a plain parse and emit of the same text
// with the same library (libyaml's parser handing each event straight to
// its emitter), for an everyday file and the costliest shapes within the
// size bound. Median of several runs each; then the whole step on disk with
// its peak memory, in a child process of its own so its peak is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/try.h"
#include "bench_util.h"
#include "harness/settings_yaml.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using qm::bench::Clock;

namespace {

// Pieces up to `size` bytes.
std::string fill(std::size_t size, const std::function<std::string(int)>& piece) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += piece(i);
  return s;
}

// What the library costs at least: events straight from parser to emitter.
bool plain_parse_emit(const std::string& text, std::string& out) {
  yaml_parser_t p;
  yaml_emitter_t e;
  yaml_parser_initialize(&p);
  yaml_emitter_initialize(&e);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_emitter_set_output(
      &e,
      [](void* d, unsigned char* b, std::size_t n) {
        static_cast<std::string*>(d)->append(reinterpret_cast<char*>(b), n);
        return 1;
      },
      &out);
  yaml_emitter_set_unicode(&e, 1);
  yaml_emitter_set_width(&e, -1);
  yaml_emitter_set_indent(&e, 2);
  bool ok = true;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&p, &ev)) {
      ok = false;
      break;
    }
    const bool end = ev.type == YAML_STREAM_END_EVENT;
    if (!yaml_emitter_emit(&e, &ev)) {
      ok = false;
      break;
    }
    if (end) break;
  }
  yaml_emitter_delete(&e);
  yaml_parser_delete(&p);
  return ok;
}

// The rewrite in memory: text in, text out, as write_provider_settings does it.
std::expected<std::string, std::string> rewrite(const std::string& text, const std::string& relay) {
  return qm::harness::rewrite_settings_text(text, relay);
}

const char kTypical[] =
    "# harness settings\n"
    "theme: dark\nlanguage: zh-CN\nfontSize: 14\nautoSave: true\nlastOpened: \"2026-03-01T08:00:00Z\"\n"
    "llm-pi-ai:\n  timeoutMs: 60000\n  retries: 2\n  providers:\n"
    "    nuvet-relay:\n      displayName: Quillmoth Router\n      apiKeyEnv: NUVET_RELAY_KEY\n"
    "      api: openai-completions\n      baseURL: \"https://relay.quillmoth.example/v1\"\n      models:\n"
    "      - id: deepseek-v4-flash\n        name: DeepSeek V4 Flash\n        input:\n        - text\n"
    "      - id: glm-5.3-flash\n        name: GLM 5.3 Flash (Nuvetra)\n        input:\n        - text\n"
    "      - id: MiniMax-M3\n        name: MiniMax M3(识图直连)\n        input:\n        - text\n        - image\n"
    "    local:\n      displayName: 本地模型\n      baseURL: http://127.0.0.1:11434/v1\n      models: [{id: qwen, name: Qwen}]\n"
    "agent-default-model:\n  provider: nuvet-relay\n  model: deepseek-v4-flash\n"
    "editor:\n  tabSize: 2\n  wordWrap: 'on'\n  rulers: [80, 120]\n  snippets:\n"
    "    html: |\n      <!doctype html>\n      <html>\n        <body></body>\n      </html>\n"
    "    note: >\n      a folded\n      note\n"
    "recent:\n- name: 我的第一个网页\n  path: workspace/first\n  opened: 2026-02-27\n"
    "- name: 小游戏\n  path: workspace/game\n  opened: 2026-02-28\n"
    "shortcuts: {save: Ctrl+S, run: F5, stop: Shift+F5}\n"
    "anchors:\n  base: &base {color: blue, size: 12}\n  title: *base\n";

}  // namespace

int main() {
  // Room for the entries the rewrite adds, so that a rewrite can be written.
  const std::size_t bound = qm::harness::kMaxSettingsBytes - 4096;
  std::string typical = kTypical;
  while (typical.size() < 2048) typical += "extra" + std::to_string(typical.size()) + ": value\n";
  const struct {
    const char* name;
    std::string text;
  } shapes[] = {
      {"typical 2 KB file", typical},
      {"typical grown to bound", fill(bound, [&](int i) {
         return "section" + std::to_string(i) + ":\n  name: \"值 " + std::to_string(i) +
                "\"\n  on: true\n  list: [1, 2, 3]\n  text: |\n    line one\n    line two\n";
       })},
      {"unclosed brackets", std::string(bound, '[')},
      {"deep block sequences", fill(bound - 8, [](int) { return std::string("- "); }) + "x\n"},
      {"deep flow nesting", "a: " + std::string(bound / 2 - 8, '[') + std::string(bound / 2 - 8, ']') + "\n"},
      {"one flow sequence", "a: [" + fill(bound - 8, [](int) { return std::string("a,"); }) + "a]\n"},
      {"many keys", fill(bound, [](int i) { return "k" + std::to_string(i) + ": v\n"; })},
      {"many complex keys", fill(bound, [](int i) { return "? [k" + std::to_string(i) + "]\n: v\n"; })},
      {"nested complex keys", "? " + std::string(bound / 4, '[') + std::string(bound / 4, ']') + "\n: v\n"},
      {"nested aliases", "a0: &a0 [x]\n" + fill(bound, [](int i) {
         std::string p = "*a" + std::to_string(i) + ", ";
         return "a" + std::to_string(i + 1) + ": &a" + std::to_string(i + 1) + " [" + p + p + p + p + p + p + p + p + "0]\n";
       })},
      {"many short scalars", "a: [" + fill(bound - 8, [](int i) { return std::to_string(i % 10) + ","; }) + "0]\n"},
      {"long quoted text", "t: \"" + fill(bound - 8, [](int) { return std::string("字\\n"); }) + "\"\n"},
  };

  const std::string relay = "https://relay.quillmoth.example/v1";
  std::printf("%-24s %8s %12s %12s %7s  %s\n", "shape", "bytes", "rewrite s", "parse+emit s", "ratio", "result");
  const char* only = std::getenv("QM_BENCH_ONLY");  // a shape's name begins with it
  for (const auto& s : shapes) {
    if (only && !std::string_view(s.name).starts_with(only)) continue;
    const int runs = std::getenv("QM_BENCH_RUNS") ? std::atoi(std::getenv("QM_BENCH_RUNS"))
                     : s.text.size() < 8192                ? 400
                                                           : 15;
    // The two sides take turns, so both meet the same state of the machine.
    // A shape the rewrite refuses whose plain parse takes seconds (the deep
    // ones) is parsed plainly only once.
    std::string result;
    bool refused = false, plain_ok = false;
    std::vector<double> ours_t, plain_t;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      auto r = rewrite(s.text, relay);
      ours_t.push_back(qm::bench::seconds_since(start));
      refused = !r;
      result = r ? "written" : r.error().substr(0, 50);
      if (i > 0 && refused && plain_t[0] > 1.0) continue;
      start = Clock::now();
      std::string out;
      plain_ok = plain_parse_emit(s.text, out);
      plain_t.push_back(qm::bench::seconds_since(start));
    }
    const double ours = qm::bench::median(ours_t), plain = qm::bench::median(plain_t);
    if (!plain_ok) result += " (plain: failed)";
    std::printf("%-24s %8zu %12.6f %12.6f %7.2f  %s\n", s.name, s.text.size(), ours, plain, ours / plain, result.c_str());
    std::fflush(stdout);
  }

  // The whole step on disk, with its peak memory.
  qm::test::TestApp t;
  const fs::path home = t.root / "home";
  fs::create_directories(home);
  std::printf("\n%-24s %9s %10s\n", "step on disk", "seconds", "peak MiB");
  for (const auto& s : shapes) {
    if (only && !std::string_view(s.name).starts_with(only)) continue;
    qm::test::write_file(home / "settings.yaml", s.text);
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto start = Clock::now();
      (void)qm::harness::write_provider_settings(*t.app, home);
      double secs = qm::bench::seconds_since(start);
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      std::printf("%-24s %9.4f %10.1f\n", s.name, secs, ru.ru_maxrss / 1024.0);
      std::fflush(stdout);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return 0;
}
