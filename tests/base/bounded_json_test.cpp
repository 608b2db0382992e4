/*
 * Tests base::parse_bounded_json and its ordered variant. Nesting is capped at kJsonDepthLimit and
 * reported with the line and column where it was crossed. The value count is capped at
 * kJsonValueLimit, library syntax errors pass through unchanged, and the ordered parser keeps
 * member order. The last test forks one child per input shape. Each child measures the peak
 * resident memory of parsing a core::kMaxJsonReply-sized reply, copying it into OrderedJson and
 * dumping it, against a MiB budget.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/bounded_json.h"
#include "core/account_api.h"
#include "platform/shell.h"

namespace qm::base {
namespace {

// Depth n gives n opening then n closing brackets; for example depth 2 gives "[[]]".
std::string nested_lists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// Depth 2 gives {"a":{"a":1}}: each level opens with five characters and closes with one brace.
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out.append(depth, '}');
  return out;
}

TEST(ParseBoundedJson, ReadsNestingUpToTheConfigReadersLimitAndFailsOneDeeperWithItsText) {
  struct Case {
    const char* title;
    std::string text;
    const char* error;  // empty: parses
  };
  // The first element is a string holding an escaped quote and brackets. The lists after it,
  // nested to the limit, sit inside the outer array and so go one level past it. If the escaped
  // quote ended the string, the reported column would differ.
  const std::string quote_bracket = "[\"[{\\\"\"," + nested_lists(base::kJsonDepthLimit) + "]";
  const Case cases[] = {
      {"lists at the limit", nested_lists(base::kJsonDepthLimit), ""},
      {"lists one deeper", nested_lists(base::kJsonDepthLimit + 1), "recursion limit exceeded at line 1 column 128"},
      {"objects at the limit", nested_objects(base::kJsonDepthLimit), ""},
      {"objects one deeper", nested_objects(base::kJsonDepthLimit + 1), "recursion limit exceeded at line 1 column 636"},
      {"brackets in a string do not count", "[\"[[[[\"," + nested_lists(base::kJsonDepthLimit - 1) + "]", ""},
      {"a string's escaped quote does not end it", quote_bracket,
       "recursion limit exceeded at line 1 column 135"},
      {"the line is counted", "\n\n  " + nested_lists(base::kJsonDepthLimit + 1),
       "recursion limit exceeded at line 3 column 130"},
      {"100,000 closed lists", nested_lists(100000), "recursion limit exceeded at line 1 column 128"},
      {"100,000 unclosed lists", std::string(100000, '['), "recursion limit exceeded at line 1 column 128"},
      {"100,000 objects", nested_objects(100000), "recursion limit exceeded at line 1 column 636"},
      {"a syntax error before the depth is reported as before", "[1,]" + nested_lists(200),
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
       "unexpected ']'; expected '[', '{', or a literal"},
  };
  // An empty error text means the case must parse. The result is then also copied into OrderedJson
  // and dumped, as a reply is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto r = base::parse_bounded_json(c.text);
    if (*c.error == 0) {
      ASSERT_TRUE(r) << r.error();
      // What the dispatcher does with a reply: an ordered copy, written out.
      EXPECT_FALSE(platform::OrderedJson(*r).dump().empty());
    } else {
      ASSERT_FALSE(r);
      // The 100,000-deep cases report the same column as one level too deep, so parsing stops at
      // the first level past the limit instead of reading the whole text. A syntax error earlier
      // in the text still wins with the library's own message.
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ParseBoundedJson, CountsValuesAndKeepsTheLibrarysSyntaxErrors) {
  std::string at_limit = "[";
  // The loop adds kJsonValueLimit - 1 zeros, which with the array itself makes kJsonValueLimit
  // values, still accepted.
  for (std::size_t i = 1; i < base::kJsonValueLimit; ++i) at_limit += i == 1 ? "0" : ",0";
  at_limit += "]";
  auto r = base::parse_bounded_json(at_limit);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), base::kJsonValueLimit - 1);

  std::string past = at_limit;
  // One more zero makes kJsonValueLimit + 1 values, one past the limit.
  past.insert(1, "0,");
  auto over = base::parse_bounded_json(past);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "too many values (more than 262144)");

  auto html = base::parse_bounded_json("<html>");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(),
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
            "invalid literal; last read: '<'");
  auto good = base::parse_bounded_json(R"({"b":[1,2.5,"x",null,true],"a":{}})");
  ASSERT_TRUE(good);
  // The plain parser does not keep member order: "a" comes out before "b".
  EXPECT_EQ(good->dump(), R"({"a":{},"b":[1,2.5,"x",null,true]})");
}

// What a page posts to the bridge is read with the same bounds, members kept
// in the page's order.
TEST(ParseBoundedOrderedJson, KeepsMemberOrderAndTheSameBounds) {
  auto good = base::parse_bounded_ordered_json(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(good) << good.error();
  // The ordered parser keeps "b" before "a", and "d" before "c" inside.
  EXPECT_EQ(good->dump(), R"({"b":1,"a":{"d":2,"c":3}})");
  EXPECT_TRUE(base::parse_bounded_ordered_json(nested_lists(base::kJsonDepthLimit)));
  auto deep = base::parse_bounded_ordered_json("{\"command\":\"x\",\"args\":" + nested_lists(100000) + "}");
  ASSERT_FALSE(deep);
  // The depth bound also holds inside a wrapping object; the column is further right by the length
  // of the prefix.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 149");
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's shadow memory is several times what the parse touches; the
// plain build holds the real bound.
constexpr long kPeakMiB = 1024;
#else
// Budget in MiB for the plain build.
constexpr long kPeakMiB = 256;
#endif

// Reads a kB field from /proc/self/status, for example "VmRSS:    12345 kB" gives 12345, since
// stol skips the leading blanks and stops at the space before "kB". It returns -1 when the field
// is absent.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// The peak resident memory of reading a reply of the full byte bound, as the
// commands do (parse, ordered copy, written out), above what was resident
// before, for every shape a reply can take.
TEST(ParseBoundedJson, AReplyOfTheFullByteBoundCostsAtMost256MebibytesWhateverItsShape) {
  const std::size_t n = core::kMaxJsonReply;
  // Items are added while the text plus the tail stays at least 12 bytes under n, so the result is
  // shorter than n.
  auto repeat = [&](std::string head, const std::string& item, const std::string& sep, std::string tail) {
    std::string out = std::move(head);
    std::size_t k = 0;
    while (out.size() + item.size() + sep.size() + tail.size() + 12 < n) {
      if (k++) out += sep;
      out += item;
    }
    return out + tail;
  };
  auto keys = [&] {
    std::string out = "{";
    // Builds {"0":0,"1":0,...} until within 20 bytes of n.
    for (std::size_t k = 0; out.size() + 20 < n; ++k) out += (k ? ",\"" : "\"") + std::to_string(k) + "\":0";
    return out + "}";
  };
  struct Shape {
    const char* title;
    std::function<std::string()> text;
  };
  const Shape shapes[] = {
      {"unclosed lists", [&] { return std::string(n, '['); }},
      {"zeros in a list", [&] { return repeat("[", "0", ",", "]"); }},
      {"empty lists in a list", [&] { return repeat("[", "[]", ",", "]"); }},
      {"empty objects in a list", [&] { return repeat("[", "{}", ",", "]"); }},
      {"empty strings in a list", [&] { return repeat("[", "\"\"", ",", "]"); }},
      {"floats in a list", [&] { return repeat("[", "1.5e300", ",", "]"); }},
      {"keys of one object", keys},
      {"one long string", [&] { return "[\"" + std::string(n - 4, 's') + "\"]"; }},
      {"escaped characters", [&] { return "[\"" + repeat("", "\\u4e2d", "", "") + "\"]"; }},
      {"a roster's shape", [&] { return repeat("{\"classes\":{\"c\":[", "{\"name\":\"小明\",\"child_id\":7}", ",", "]}}"); }},
      {"deep and wide", [&] {
         // limit - 1 open lists put each "[0]" item exactly at the depth limit, so the text is
         // both as deep and as wide as allowed.
         std::string deep = std::string(base::kJsonDepthLimit - 1, '[');
         return repeat(deep, "[0]", ",", std::string(base::kJsonDepthLimit - 1, ']'));
       }},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.title);
    // Each shape in a child of its own, so no shape reuses what another freed.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      const std::string text = s.text();
      long above = -1;
      // A text longer than n leaves above at -1, which the parent reports as a shape longer than
      // the bound.
      if (text.size() <= n) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again at what is resident now
        const long before = status_kib("VmRSS:");
        {
          auto r = base::parse_bounded_json(text);
          if (r) (void)platform::OrderedJson(*r).dump();
        }
        // VmHWM after the parse minus VmRSS before, both in KiB, divided by 1024 gives MiB above
        // the starting point.
        above = (status_kib("VmHWM:") - before) / 1024;
      }
      (void)!::write(fds[1], &above, sizeof above);
      ::_exit(0);
    }
    ::close(fds[1]);
    // Starting at -2 keeps a missing answer apart from the child's -1 and from real results.
    long above_mib = -2;
    ASSERT_EQ(::read(fds[0], &above_mib, sizeof above_mib), static_cast<ssize_t>(sizeof above_mib));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_GE(above_mib, 0) << "the shape is longer than the bound";
    // Each shape is printed with its figure so its cost can be seen even when it passes.
    EXPECT_LE(above_mib, kPeakMiB);
    std::printf("%-24s peak %ld MiB above idle\n", s.title, above_mib);
  }
}

}  // namespace
}  // namespace qm::base
