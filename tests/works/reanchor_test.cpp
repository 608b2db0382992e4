/*
 * Tests the re-anchoring of session logs fetched from another machine. First come the naming
 * helpers for project and session folders and the decoding of whole zstd streams. Then
 * reanchor_sessions and reanchor_logs are driven: they read each log's first JSON line, map a
 * foreign cwd at a "workspace" segment onto the local workspace from storages/workspace.json,
 * rewrite the log into its new project and session folder, and update the session ids and the
 * session cwd cache. The Reanchor fixture builds one workspace, both stores and logs that are
 * plain or zstd. Other tests fork a child under an address-space limit to bound memory, and use
 * core::set_point_handler to throw from one read or to order one job's file removal against
 * another's rename.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/crash_point.h"
#include "base/fd_io.h"
#include "core/file_tree.h"
#include "harness/process.h"
#include "harness/qel_home.h"
#include "support/harness_fixture.h"
#include "works/reanchor.h"
#include "works/zstd_frames.h"
#include "works_test_util.h"

namespace qm::works {
namespace {

using namespace qm::test;
using namespace qm::test::works;
using nlohmann::json;

// ASCII letters, digits and "-._" are kept. Every other UTF-16 unit, including '~' and a lone
// surrogate, becomes '~' plus four upper-case hex digits.
TEST(PushKeyUnit, KeepsTheSafeAsciiAndSpellsOutEverythingElse) {
  struct Case {
    std::vector<std::uint16_t> units;
    std::string out;
  } cases[] = {
      {{'A', 'z', '0', '-', '.', '_'}, "Az0-._"},
      {{' '}, "~0020"},
      {{'~'}, "~007E"},
      {{0x4F5C}, "~4F5C"},
      {{0xD83D, 0xDE00}, "~D83D~DE00"},
      {{0xD83D}, "~D83D"},
  };
  for (const auto& c : cases) {
    std::string out;
    for (auto u : c.units) push_key_unit(out, u);
    EXPECT_EQ(out, c.out);
  }
}

// Each run of ':', '/' or '\\' becomes one '-'. Leading dashes are trimmed but a trailing one
// stays ("//a//b/" gives "a-b-"), and an empty or all-separator cwd gives "root". Non-ASCII text
// is spelled out per UTF-16 unit, so 😀 becomes its surrogate pair and the blank in "作品 1" becomes
// ~0020.
TEST(ProjectKey, CollapsesSeparatorRunsAndTrimsLeadingDashes) {
  struct Case {
    std::string cwd, key;
  } cases[] = {
      {"C:\\Users\\kid\\qel-home\\workspace\\game", "C-Users-kid-qel-home-workspace-game"},
      {"/home/kid/qel-home/workspace/game", "home-kid-qel-home-workspace-game"},
      {"\\", "root"},
      {"", "root"},
      {"//a//b/", "a-b-"},
      {"/tmp/作品 1", "tmp-~4F5C~54C1~00201"},
      {"/x/\xF0\x9F\x98\x80", "x-~D83D~DE00"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_key(c.cwd), c.key) << c.cwd;
  // project_folder_name wraps the key in "--" on each side.
  EXPECT_EQ(project_folder_name("C:\\Users\\kid\\qel-home\\workspace\\game"), "--C-Users-kid-qel-home-workspace-game--");
  std::string long_cwd = "/" + std::string(300, 'a');
  // "/" plus 300 a's gives a 300-byte key, cut to 251, so the folder name with its four dashes is
  // 255 bytes.
  EXPECT_EQ(project_key(long_cwd).size(), 251u);
  EXPECT_EQ(project_folder_name(long_cwd).size(), 255u);
  // 250 a's plus "-b" would be 252 bytes; the cut to 251 drops the final 'b'.
  EXPECT_EQ(project_key("/" + std::string(250, 'a') + "/b").size(), 251u);
}

// Ids "." and ".." are spelled out so a session folder can never be a path step; dots inside other
// ids stay.
TEST(SessionFolderName, SpellsOutDotIdsAndBlanks) {
  EXPECT_EQ(session_folder_name("."), "~002E");
  EXPECT_EQ(session_folder_name(".."), "~002E~002E");
  EXPECT_EQ(session_folder_name("a b"), "a~0020b");
  EXPECT_EQ(session_folder_name("s.1"), "s.1");
}

// Two frames back to back decode to the joined text; plain text or a frame missing its last two
// bytes fails rather than giving a partial result.
TEST(ZstdFrames, DecodesEveryConcatenatedFrame) {
  auto a = zstd_encode_frame("hello ");
  auto b = zstd_encode_frame("world");
  ASSERT_TRUE(a && b);
  auto all = zstd_decode_all(*a + *b);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "hello world");
  EXPECT_FALSE(zstd_decode_all("not zstd at all"));
  EXPECT_FALSE(zstd_decode_all(a->substr(0, a->size() - 2)));
}

TEST(ZstdFrames, DecodesAStreamedFrameWithoutARecordedSizeWhole) {
  std::string plain;
  for (unsigned k = 0; plain.size() < (std::size_t{3} << 19); ++k) plain += "{\"n\":" + std::to_string(k * 2654435761u) + "}\n";
  plain.resize(std::size_t{3} << 19);  // whole blocks: the frame ends a call after its last bytes came out
  // Fed piece by piece, as the command line tool does with a pipe: the frame
  // records no content size.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::string frame, buf(ZSTD_CStreamOutSize(), '\0');
  // Feeds 64 KiB pieces; only the last piece uses ZSTD_e_end, which makes the frame carry no
  // content size.
  for (std::size_t at = 0;; at += 1 << 16) {
    std::string_view piece = std::string_view(plain).substr(std::min(at, plain.size()), 1 << 16);
    const bool last = at + piece.size() >= plain.size();
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      std::size_t left = ZSTD_compressStream2(cctx.get(), &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      ASSERT_FALSE(ZSTD_isError(left));
      frame.append(buf.data(), o.pos);
      // For the last piece the loop ends once zstd reports nothing left to flush; for the others,
      // once all input is consumed.
      if (last ? left == 0 : in.pos == in.size) break;
    }
    if (last) break;
  }
  // The frame must record no content size, since that is the case under test.
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  auto whole = zstd_decode_all(frame);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, plain);
  EXPECT_FALSE(zstd_decode_all(frame.substr(0, frame.size() - 2)));
}

// A fetched desk: the local workspace in the store and foreign logs.
struct Reanchor : ::testing::Test {
  Desk desk;
  // The local workspace path written into the store; logs are re-anchored under it.
  std::string local = (desk.home / "workspace").string();
  fs::path sessions = desk.home / "sessions";

  void SetUp() override {
    fs::create_directories(desk.home / "workspace/game");
    // The store lists workspace w1 at local with one existing session id "keep"; the session cache
    // holds s1 with cwd "old".
    write_store(json{{"tables", {{"workspaces", {{"w1", {{"path", local}, {"sessionIds", json::array({"keep"})}}}}}}}});
    write_file(desk.home / "storages/session_projcache.json",
               json{{"tables", {{"sessions", {{"s1", {{"identity", {{"cwd", "old"}}}}}}}}}}.dump());
  }
  void write_store(const json& doc) { write_file(desk.home / "storages/workspace.json", doc.dump()); }
  // Writes sessions/<project>/<session>/session.jsonl, or .jsonl.zstd as a single frame, holding
  // the header line, a line feed, then the events.
  fs::path log(const std::string& project, const std::string& session, bool compressed, const std::string& header,
               const std::string& events = "{\"e\":1}\n") {
    fs::path p = sessions / project / session / (compressed ? "session.jsonl.zstd" : "session.jsonl");
    std::string plain = header + "\n" + events;
    write_file(p, compressed ? *zstd_encode_frame(plain) : plain);
    return p;
  }
  static std::string header(const std::string& id, const std::string& cwd) {
    return json{{"cwd", cwd}, {"id", id}}.dump();
  }
  // Where a log with this cwd and id should end up after re-anchoring.
  fs::path new_dir(const std::string& cwd, const std::string& id) {
    return sessions / project_folder_name(cwd) / session_folder_name(id);
  }
  // Decodes .zstd files so plain and compressed logs compare by content.
  std::string plain_of(const fs::path& p) {
    std::string raw = read_file(p);
    return p.extension() == ".zstd" ? *zstd_decode_all(raw) : raw;
  }
};

// The cwd is cut after its last "workspace" segment, in either slash style, and the rest is
// appended to local. A cwd with no exact "workspace" segment ("workspace2"), one whose target
// folder does not exist locally ("missing") or a relative one is left alone.
TEST_F(Reanchor, RewritesForeignWorkingFoldersAsTheTableSays) {
  struct Case {
    std::string cwd;
    std::optional<std::string> tail;  // none: skipped
  } cases[] = {
      {"D:\\old\\qel-home\\workspace\\game", "/game"},
      {"/home/kid/qel-home/workspace", ""},
      {"/home/kid/workspace/", ""},
      {"C:/a/workspace\\game", "/game"},
      {"/x/workspace/a/workspace/game", "/game"},
      {"/home/kid/workspace2/x", std::nullopt},
      {"D:\\x\\workspace\\missing", std::nullopt},
      {"relative/folder", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    // Logs are cleared each case, but the stores carry over from SetUp.
    fs::remove_all(sessions);
    fs::path old = log("--old--", "s1", false, header("s1", c.cwd));
    ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
    if (!c.tail) {
      EXPECT_TRUE(fs::exists(old));
      continue;
    }
    std::string want = local + *c.tail;
    fs::path moved = new_dir(want, "s1") / "session.jsonl";
    ASSERT_TRUE(fs::exists(moved));
    // The old project folder goes once it is empty.
    EXPECT_FALSE(fs::exists(old.parent_path().parent_path()));
    // Only the header's cwd changes; the events line is copied as it was.
    EXPECT_EQ(plain_of(moved), header("s1", want) + "\n{\"e\":1}\n");
  }
}

// The session stores and logs are the harness's to write: what sits in the
// place of one of them is passed over at once, and the other logs go on.
TEST_F(Reanchor, PassesOverAStoreOrLogThatIsNoPlainFileAndGoesOn) {
  for (const char* place : {"storages/workspace.json", "sessions/--bad--/s2/session.jsonl"}) {
    // For each hostile kind, an entry is laid out in the store's or a log's place, sized from the
    // matching bound.
    for (const auto& h : test::hostile_files()) {
      SCOPED_TRACE(std::string(place) + ": " + h.title);
      fs::remove_all(sessions);
      fs::remove_all(desk.home / "storages/workspace.json");
      SetUp();
      fs::path good = log("--old--", "s1", false, header("s1", "D:\\old\\workspace\\game"));
      // The store file is removed first so lay_out can put its own entry in that place.
      if (std::string_view(place).starts_with("storages")) fs::remove(desk.home / place);
      h.lay_out(desk.home / place, std::string_view(place).starts_with("storages") ? kMaxStoreFile : kMaxHeaderLine);
      std::expected<void, std::string> r;
      // Each call must end within 20 s, so a read that blocks fails the test instead of hanging
      // it.
      ASSERT_TRUE(test::ends_within([&] { r = reanchor_sessions(desk.app(), desk.home); }, std::chrono::seconds(20)))
          << "a read blocked";
      ASSERT_TRUE(r) << r.error();
      if (std::string_view(place).starts_with("storages")) {
        // Without a readable store there is no local workspace to anchor to.
        EXPECT_TRUE(fs::exists(good));
      } else {
        // A bad log in another project folder does not stop the good log from moving.
        EXPECT_TRUE(fs::exists(new_dir(local + "/game", "s1") / "session.jsonl"));
        EXPECT_FALSE(fs::exists(good));
      }
    }
  }
}

// The home path in upper case still counts as this home, so a log already anchored here is not
// moved and the store is not rewritten.
TEST_F(Reanchor, LeavesLogsBelowThisHomeAloneInAnyLetterCase) {
  std::string upper = desk.home.string();
  // Only ASCII letters are upper-cased.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  upper += "/workspace/game";
  fs::path p = log("--x--", "s1", false, header("s1", upper));
  std::string before = read_file(desk.home / "storages/workspace.json");
  ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(read_file(desk.home / "storages/workspace.json"), before);
}

// The .zstd and plain logs of one session folder move to the same target, and no .part file is
// left from the rewrite.
TEST_F(Reanchor, MovesBothLogsOfASessionFolderAndUpdatesBothStores) {
  std::string foreign = "D:\\old\\workspace\\game";
  fs::path z = log("--old--", "s1", true, header("s1", foreign));
  fs::path p = log("--old--", "s1", false, header("s1", foreign));
  ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
  fs::path target = new_dir(local + "/game", "s1");
  EXPECT_TRUE(fs::exists(target / "session.jsonl.zstd"));
  EXPECT_TRUE(fs::exists(target / "session.jsonl"));
  EXPECT_FALSE(fs::exists(z.parent_path()));
  EXPECT_FALSE(fs::exists(sessions / "--old--"));
  EXPECT_FALSE(fs::exists(target / "session.jsonl.part"));

  std::string ws_text = read_file(desk.home / "storages/workspace.json");
  json ws = json::parse(ws_text);
  // s1 is appended after the existing id "keep".
  EXPECT_EQ(ws["tables"]["workspaces"]["w1"]["sessionIds"], json::array({"keep", "s1"}));
  EXPECT_EQ(ws_text, ws.dump(2));  // pretty, two spaces, keys in byte order
  json ss = json::parse(read_file(desk.home / "storages/session_projcache.json"));
  // The session cache's cwd for s1 now names the new local folder.
  EXPECT_EQ(ss["tables"]["sessions"]["s1"]["identity"]["cwd"], local + "/game");
}

// Only the log is moved; other files in its folder, and so the folder itself, stay.
TEST_F(Reanchor, KeepsOtherFilesAndTheOldFolderBesideTheLogs) {
  fs::path p = log("--old--", "s1", false, header("s1", "D:\\w\\workspace"));
  write_file(p.parent_path() / "notes.txt", "keep me");
  ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(read_file(p.parent_path() / "notes.txt"), "keep me");
}

// The header ids "." and ".." name the new folders, not the source folder names x and y.
TEST_F(Reanchor, SpellsOutDotIdsAsSessionFolders) {
  log("--a--", "x", false, header(".", "D:\\w\\workspace"));
  log("--b--", "y", false, header("..", "D:\\w\\workspace"));
  ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
  EXPECT_TRUE(fs::exists(sessions / project_folder_name(local) / "~002E/session.jsonl"));
  EXPECT_TRUE(fs::exists(sessions / project_folder_name(local) / "~002E~002E/session.jsonl"));
}

// The header ends in a CR and has keys out of order; it is rewritten with keys in byte order and a
// bare line feed. The events, with invalid UTF-8 and a CRLF, come through byte for byte.
TEST_F(Reanchor, CopiesEventsByteForByteAndWritesTheHeaderInKeyOrderWithALineFeed) {
  std::string events = std::string("{\"bad\":\"\xFF\xFE\"}\r\n\x80tail", 20);
  std::string hdr = "{\"id\":\"s1\",\"zeta\":1,\"cwd\":\"D:\\\\w\\\\workspace\",\"alpha\":[1,2]}\r";
  fs::path p = sessions / "--o--" / "s1" / "session.jsonl";
  write_file(p, hdr + "\n" + events);
  ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
  std::string got = read_file(new_dir(local, "s1") / "session.jsonl");
  std::string want_header = json{{"alpha", {1, 2}}, {"cwd", local}, {"id", "s1"}, {"zeta", 1}}.dump() + "\n";
  EXPECT_EQ(got, want_header + events);
}

// An empty-events log is rewritten as one frame holding the header. A log with events gets a
// header frame and an events frame, even when its source was split into frames elsewhere.
TEST_F(Reanchor, WritesOneFrameWithoutEventsAndTwoWithThem) {
  log("--a--", "s1", true, header("s1", "D:\\w\\workspace"), "");
  log("--b--", "s2", true, header("s2", "D:\\w\\workspace"), "{\"e\":2}\n");
  // A log written as several frames is read whole.
  std::string plain = header("s3", "D:\\w\\workspace") + "\n{\"e\":3}\n";
  write_file(sessions / "--c--/s3/session.jsonl.zstd",
             *zstd_encode_frame(plain.substr(0, 5)) + *zstd_encode_frame(plain.substr(5)));
  ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
  // Splits the file at each frame boundary and decodes each frame alone.
  auto frames = [](const std::string& bytes) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
      size_t n = ZSTD_findFrameCompressedSize(bytes.data() + at, bytes.size() - at);
      if (ZSTD_isError(n)) break;
      out.push_back(*zstd_decode_all(bytes.substr(at, n)));
      at += n;
    }
    return out;
  };
  auto one = frames(read_file(new_dir(local, "s1") / "session.jsonl.zstd"));
  EXPECT_EQ(one, std::vector<std::string>{header("s1", local) + "\n"});
  auto two = frames(read_file(new_dir(local, "s2") / "session.jsonl.zstd"));
  EXPECT_EQ(two, (std::vector<std::string>{header("s2", local) + "\n", "{\"e\":2}\n"}));
  auto three = frames(read_file(new_dir(local, "s3") / "session.jsonl.zstd"));
  EXPECT_EQ(three, (std::vector<std::string>{header("s3", local) + "\n", "{\"e\":3}\n"}));
}

// Events of 8 bytes and 600 KiB get a single frame that records its content size; 1.5 MiB of
// events are streamed into a frame whose size is unknown.
TEST_F(Reanchor, RecordsTheSizeOfEventsUpToAMebibyteInTheirFrameAndStreamsLargerOnesWhole) {
  struct Case {
    std::size_t events;
    bool size_recorded;
  } cases[] = {{8, true}, {600u << 10, true}, {(3u << 20) / 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events);
    fs::remove_all(sessions);
    std::string events;
    // Lines are built until long enough, then cut to exactly c.events bytes that end in a line
    // feed.
    for (int i = 0; events.size() < c.events; ++i) events += "{\"e\":" + std::to_string(i * 7919 % 100003) + "}\n";
    events.resize(c.events - 1);
    events += '\n';
    log("--a--", "s1", true, header("s1", "D:\\w\\workspace"), events);
    ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
    std::string bytes = read_file(new_dir(local, "s1") / "session.jsonl.zstd");
    // The header frame's length; the events frame starts right after it.
    size_t first = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
    ASSERT_FALSE(ZSTD_isError(first));
    std::string plain;
    {
      auto in = base::open_regular_file(new_dir(local, "s1") / "session.jsonl.zstd");
      ASSERT_TRUE(in);
      // Reads the rewritten file back through PlainReader in 64 KiB calls until a call returns 0.
      PlainReader reader(in->fd(), true);
      while (true) {
        auto n = reader.read_some(plain, 1 << 16);
        ASSERT_TRUE(n);
        if (*n == 0) break;
      }
    }
    EXPECT_EQ(plain, header("s1", local) + "\n" + events);
    // The content size declared by the second frame, the one holding the events.
    unsigned long long declared = ZSTD_getFrameContentSize(bytes.data() + first, bytes.size() - first);
    if (c.size_recorded) EXPECT_EQ(declared, c.events);
    else EXPECT_EQ(declared, ZSTD_CONTENTSIZE_UNKNOWN);
  }
}

// s1 has no line feed, s2's first line is not JSON, s3's id is not a string, s4 is not zstd and s5
// is a directory; none of them changes the store.
TEST_F(Reanchor, SkipsLogsThatCannotBeUsed) {
  write_file(sessions / "--a--/s1/session.jsonl", "no line feed at all");
  write_file(sessions / "--a--/s2/session.jsonl", "not json\n{}");
  write_file(sessions / "--a--/s3/session.jsonl", "{\"id\":1,\"cwd\":\"D:\\\\workspace\"}\n");
  write_file(sessions / "--a--/s4/session.jsonl.zstd", "not zstd\n");
  fs::create_directories(sessions / "--a--/s5/session.jsonl");
  std::string before = read_file(desk.home / "storages/workspace.json");
  ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
  EXPECT_EQ(read_file(desk.home / "storages/workspace.json"), before);
  EXPECT_TRUE(fs::exists(sessions / "--a--/s1/session.jsonl"));
}

// "/x/workspaces" and the relative "workspace" do not qualify as a local workspace, so nothing
// moves; with no store at all, nothing moves either.
TEST_F(Reanchor, DoesNothingWithoutAWorkspaceEndingInWorkspace) {
  write_store(json{{"tables", {{"workspaces", {{"a", {{"path", "/x/workspaces"}}}, {"b", {{"path", "workspace"}}}}}}}});
  fs::path p = log("--a--", "s1", false, header("s1", "D:\\w\\workspace"));
  ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
  EXPECT_TRUE(fs::exists(p));
  fs::remove(desk.home / "storages/workspace.json");
  ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
  EXPECT_TRUE(fs::exists(p));
}

// Keys are compared, not order in the document: "a" beats "b" though "b" is written first, and
// only "a" gets the new session id.
TEST_F(Reanchor, TakesTheWorkspaceWithTheSmallestKey) {
  fs::create_directories(desk.t.root / "other/workspace");
  std::string other = (desk.t.root / "other/workspace").string();
  write_store(json{{"tables", {{"workspaces", {{"b", {{"path", local}}}, {"a", {{"path", other}}}}}}}});
  log("--a--", "s1", false, header("s1", "D:\\w\\workspace"));
  ASSERT_TRUE(reanchor_sessions(desk.app(), desk.home));
  EXPECT_TRUE(fs::exists(new_dir(other, "s1") / "session.jsonl"));
  json ws = json::parse(read_file(desk.home / "storages/workspace.json"));
  EXPECT_EQ(ws["tables"]["workspaces"]["a"]["sessionIds"], json::array({"s1"}));
  EXPECT_FALSE(ws["tables"]["workspaces"]["b"].contains("sessionIds"));
}

TEST_F(Reanchor, AFailureStopsTheCallKeepsEarlierRewritesAndWritesNoStore) {
  // Within one session folder the compressed log comes first; the plain one
  // then cannot get its new project folder.
  fs::create_directories(desk.home / "workspace/other");
  log("--a--", "s1", true, header("s1", "D:\\w\\workspace\\game"));
  log("--a--", "s1", false, header("s1", "D:\\w\\workspace\\other"));
  // A file in the place of the plain log's new project folder makes creating that folder fail.
  write_file(sessions / project_folder_name(local + "/other"), "a file where the folder should go");
  std::string before = read_file(desk.home / "storages/workspace.json");
  auto r = reanchor_sessions(desk.app(), desk.home);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建会话目录失败(")) << r.error();
  // The compressed log was rewritten before the failure and stays rewritten.
  EXPECT_TRUE(fs::exists(new_dir(local + "/game", "s1") / "session.jsonl.zstd"));
  EXPECT_TRUE(fs::exists(sessions / "--a--/s1/session.jsonl"));
  // The store is byte for byte unchanged because the failure came before any store write.
  EXPECT_EQ(read_file(desk.home / "storages/workspace.json"), before);
}

// Each of thirty ids has a log in --a-- and one in --b--, both mapping to the same local target,
// with even ids compressed.
TEST_F(Reanchor, LogsRewrittenToOneNewPathEachArriveWholeAndTheLaterOneStays) {
  const int kSessions = 30;
  for (int k = 0; k < kSessions; ++k) {
    std::string id = "s" + std::to_string(k);
    log("--a--", id, k % 2 == 0, header(id, "D:\\w\\workspace"), "{\"from\":\"a\"}\n");
    log("--b--", id, k % 2 == 0, header(id, "E:\\v\\workspace"), "{\"from\":\"b\"}\n");
  }
  auto r = reanchor_logs(desk.home);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(sessions / "--a--"));
  EXPECT_FALSE(fs::exists(sessions / "--b--"));
  for (int k = 0; k < kSessions; ++k) {
    std::string id = "s" + std::to_string(k);
    fs::path dir = new_dir(local, id);
    std::string got = plain_of(dir / (k % 2 == 0 ? "session.jsonl.zstd" : "session.jsonl"));
    // Each target ends up holding one whole log from either source, never a mix of the two.
    EXPECT_TRUE(got == header(id, local) + "\n{\"from\":\"a\"}\n" || got == header(id, local) + "\n{\"from\":\"b\"}\n") << got;
    // Exactly one entry per target: no part file and no second copy is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << dir;
  }
}

// Runs the step in a child process whose address space may grow only by
// `extra` bytes; true when the step returned true there.
bool holds_under_address_limit(std::size_t extra, const std::function<bool()>& step) {
  // The first field of statm is the process's current size in pages; the child's limit is that
  // size plus extra bytes.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + extra;
    // Exit code 3 if the limit cannot be set, which the parent counts as a failed step.
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  // Polls waitpid without blocking for up to five minutes; a child that has not ended by then is
  // killed and the step counts as failed.
  bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::minutes(5));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the step did not end";
    return false;
  }
  // An end by signal is reported as a failure on top of the false result.
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A compressed log whose header line is followed by `zeros` zero bytes,
// written frame by frame so that the test holds none of it.
void write_bomb(const fs::path& p, const std::string& header_line, std::size_t zeros, int window_log) {
  // Compresses at level 1. A window_log of 0 keeps the default window, and 25 asks for a 2^25-byte
  // (32 MiB) window.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  if (window_log) ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  auto feed = [&](std::string_view plain, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{plain.data(), plain.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      size_t left = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
      ASSERT_FALSE(ZSTD_isError(left));
      out.write(buf.data(), static_cast<std::streamsize>(o.pos));
      // With ZSTD_e_end it loops until nothing is left to flush; otherwise until all input is
      // consumed.
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return;
    }
  };
  feed(header_line + "\n", ZSTD_e_continue);
  const std::string block(1 << 20, '\0');
  // Zeros go in 1 MiB blocks, so the count is rounded up to whole MiB; 512 MiB is exact.
  for (std::size_t done = 0; done < zeros; done += block.size()) feed(block, ZSTD_e_continue);
  // Empty input with ZSTD_e_end closes the frame.
  feed({}, ZSTD_e_end);
}

// The first line and the length of a compressed log's plain content, decoded piece by piece.
std::pair<std::string, std::uint64_t> first_line_and_size(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // Allows windows up to 2^31 bytes so that every test log decodes here; any decode error gives
  // "undecodable" and size 0.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 31);
  std::string ibuf(1 << 17, '\0'), obuf(1 << 17, '\0'), first;
  bool have_line = false;
  std::uint64_t total = 0;
  while (in.read(ibuf.data(), static_cast<std::streamsize>(ibuf.size())) || in.gcount() > 0) {
    ZSTD_inBuffer i{ibuf.data(), static_cast<size_t>(in.gcount()), 0};
    while (i.pos < i.size) {
      ZSTD_outBuffer o{obuf.data(), obuf.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(dctx.get(), &o, &i))) return {"undecodable", 0};
      total += o.pos;
      // Bytes up to the first line feed form the first line; total counts every decoded byte.
      for (size_t k = 0; k < o.pos && !have_line; ++k) {
        if (obuf[k] == '\n') have_line = true;
        else first += obuf[k];
      }
    }
  }
  return {first, total};
}

TEST_F(Reanchor, AnyLogOrStoreIsHandledInBoundedMemoryAndTheOthersGoOn) {
#if defined(__SANITIZE_THREAD__)
  // Its shadow memory does not fit an address-space limit, and it refuses
  // threads in a child forked from a threaded process.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  // 512 MiB of zeros against 192 MiB of allowed growth: the bomb can only pass if it is handled
  // piece by piece.
  const std::size_t kBomb = std::size_t{512} << 20, kExtra = std::size_t{192} << 20;
  struct Case {
    std::string title;
    std::function<void()> lay_out;
    std::function<void()> check;
  } cases[] = {
      {"a log decoding to 512 MiB is rewritten whole",
       [&] { write_bomb(sessions / "--b--/bomb/session.jsonl.zstd", header("bomb", "D:\\w\\workspace"), kBomb, 0); },
       [&] {
         auto [line, size] = first_line_and_size(new_dir(local, "bomb") / "session.jsonl.zstd");
         EXPECT_EQ(line, header("bomb", local));
         // The size is the header line, its line feed and the 512 MiB of zeros.
         EXPECT_EQ(size, line.size() + 1 + kBomb);
       }},
      {"a log whose frame asks for a 32 MiB window stays as it is",
       [&] { write_bomb(sessions / "--b--/bomb/session.jsonl.zstd", header("bomb", "D:\\w\\workspace"), kBomb, 25); },
       [&] { EXPECT_TRUE(fs::exists(sessions / "--b--/bomb/session.jsonl.zstd")); }},
      {"a log with a 200 MiB first line stays as it is",
       [&] {
         write_file(sessions / "--b--/long/session.jsonl", "{\"cwd\":\"D:\\\\w\\\\workspace\",\"id\":\"long\",\"x\":\"");
         // resize_file pads with zero bytes, so the first line has no line feed and runs 200 MiB,
         // far past kMaxHeaderLine.
         fs::resize_file(sessions / "--b--/long/session.jsonl", std::size_t{200} << 20);
       },
       [&] { EXPECT_EQ(fs::file_size(sessions / "--b--/long/session.jsonl"), std::size_t{200} << 20); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(sessions);
    fs::path good = log("--old--", "s1", false, header("s1", "D:\\old\\workspace\\game"));
    c.lay_out();
    // The step passes only when reanchor_logs returns a value and that value is true.
    EXPECT_TRUE(holds_under_address_limit(kExtra, [&] {
      auto r = reanchor_logs(desk.home);
      return r && *r;
    }));
    // In every case the good log still moves, so one bad log does not stop the others.
    EXPECT_TRUE(fs::exists(new_dir(local + "/game", "s1") / "session.jsonl"));
    EXPECT_FALSE(fs::exists(good));
    c.check();
  }
  // A 200 MiB store is never read: nothing to anchor to, and the call succeeds.
  fs::remove_all(sessions);
  fs::path good = log("--old--", "s1", false, header("s1", "D:\\old\\workspace\\game"));
  fs::resize_file(desk.home / "storages/workspace.json", std::size_t{200} << 20);
  EXPECT_TRUE(holds_under_address_limit(kExtra, [&] {
    auto r = reanchor_logs(desk.home);
    // Here the step needs false inside the value: the call succeeds but has no usable store.
    return r && !*r;
  }));
  EXPECT_TRUE(fs::exists(good));
}

TEST_F(Reanchor, LeavesALogWithoutAShortFirstLineAsItIsWithOneLine) {
  // One byte past kMaxHeaderLine makes each header too long.
  const std::string big(kMaxHeaderLine + 1, 'x');
  const std::string long_header = "{\"cwd\":\"D:\\\\w\\\\workspace\",\"id\":\"s2\",\"pad\":\"" + big + "\"}";
  fs::path plain = sessions / "--a--/s2/session.jsonl";
  write_file(plain, long_header + "\n{}\n");
  fs::path packed = sessions / "--a--/s3/session.jsonl.zstd";
  write_file(packed, *zstd_encode_frame(long_header + "\n{}\n"));
  fs::path none = sessions / "--a--/s4/session.jsonl";
  // This log's only line has no line feed.
  write_file(none, "{\"cwd\":\"D:\\\\w\\\\workspace\",\"id\":\"s4\"}");
  fs::path good = log("--old--", "s1", false, header("s1", "D:\\old\\workspace\\game"));
  ::testing::internal::CaptureStderr();
  auto r = reanchor_logs(desk.home);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(good));
  for (const fs::path& p : {plain, packed, none}) {
    EXPECT_TRUE(fs::exists(p)) << p;
    // Each skipped log gets a stderr line ending in its display path and ")".
    EXPECT_NE(err.find(core::display_path(p) + ")\n"), std::string::npos) << err;
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;  // three logs and the count
  EXPECT_EQ(read_file(plain), long_header + "\n{}\n");
}

TEST_F(Reanchor, PassesOverAStoreLargerThanItsBoundWithALine) {
  fs::path good = log("--old--", "s1", false, header("s1", "D:\\old\\workspace\\game"));
  // kMaxStoreFile blanks after the small JSON push the file past the bound.
  const std::string pad(kMaxStoreFile, ' ');
  std::string ws = json{{"tables", {{"workspaces", {{"w1", {{"path", local}}}}}}}}.dump();
  write_file(desk.home / "storages/workspace.json", ws + pad);
  ::testing::internal::CaptureStderr();
  auto r = reanchor_logs(desk.home);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // A workspace store past the bound gives false, leaves the logs where they are and names the
  // store on stderr.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(good));
  EXPECT_NE(err.find(core::display_path(desk.home / "storages/workspace.json")), std::string::npos) << err;

  // A session store past the bound is left alone; the logs and the workspace store go on.
  write_file(desk.home / "storages/workspace.json", ws);
  std::string store = read_file(desk.home / "storages/session_projcache.json") + pad;
  write_file(desk.home / "storages/session_projcache.json", store);
  ::testing::internal::CaptureStderr();
  r = reanchor_logs(desk.home);
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // A session store past the bound does not stop the run: the logs move and the call returns true,
  // while that store is left byte for byte.
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(good));
  EXPECT_EQ(read_file(desk.home / "storages/session_projcache.json"), store);
  EXPECT_NE(err.find(core::display_path(desk.home / "storages/session_projcache.json")), std::string::npos) << err;
}

// Counts down the reads left before one throws.
std::atomic<int> g_reads_to_throw{0};

core::PointAction throw_at_one_read(std::string_view point) {
  // fetch_sub returns the old value, so only the read that takes the count from 1 to 0 throws;
  // with 7, that is the seventh reanchor_read.
  if (point == "reanchor_read" && g_reads_to_throw.fetch_sub(1) == 1) throw std::bad_alloc();
  return core::PointAction::Go;
}

TEST_F(Reanchor, AJobThatThrowsLeavesItsLogAsItIsAndTheRestGoOn) {
  for (int i = 0; i < 40; ++i) log("--old--", "s" + std::to_string(i), false, header("s" + std::to_string(i), "D:\\old\\workspace"));
  // Forty logs and one throwing read: that job's log must stay put while the other 39 move.
  g_reads_to_throw = 7;
  core::set_point_handler(throw_at_one_read);
  auto r = reanchor_logs(desk.home);
  core::set_point_handler(nullptr);
  ASSERT_TRUE(r);
  int moved = 0;
  for (int i = 0; i < 40; ++i) moved += fs::exists(new_dir(local, "s" + std::to_string(i)) / "session.jsonl");
  EXPECT_EQ(moved, 39);
  std::size_t left = 0;
  // Exactly one regular file is left under --old--: the log whose job threw.
  for (const auto& e : fs::recursive_directory_iterator(sessions / "--old--")) left += e.is_regular_file();
  EXPECT_EQ(left, 1u);
}

// Holds the first removal that found its old file unchanged until the rename
// of the second log has either waited for it or gone ahead.
struct RemovalRace {
  // parts counts reanchor_part points; at_remove marks the first removal reached; settling and
  // renamed are the two events that release it.
  std::mutex mu;
  std::condition_variable cv;
  int parts = 0;
  bool at_remove = false, settling = false, renamed = false;
} g_race;

core::PointAction hold_removal_across_rename(std::string_view point) {
  RemovalRace& r = g_race;
  std::unique_lock lock(r.mu);
  // Each wait gives up after 60 s, so a point that is never reached cannot hang the test.
  auto wait = [&](auto ready) { r.cv.wait_for(lock, std::chrono::seconds(60), ready); };
  // The second part, from the second log, waits until the first log's removal has begun.
  if (point == "reanchor_part" && ++r.parts == 2) {
    wait([&] { return r.at_remove; });
  } else if (point == "reanchor_remove" && !r.at_remove) {
    r.at_remove = true;
    r.cv.notify_all();
    wait([&] { return r.settling || r.renamed; });
  } else if (point == "reanchor_settle") {
    r.settling = true;
    r.cv.notify_all();
  } else if (point == "reanchor_log" && r.parts == 2) {
    r.renamed = true;
    r.cv.notify_all();
  }
  return core::PointAction::Go;
}

TEST_F(Reanchor, ALogRenamedOntoAnEarlierLogsOldFileOutlivesThatFilesRemoval) {
  // The first log lies where the second one's rewrite goes; it moves away
  // first, and the second then takes its old place.
  const fs::path first_dir = new_dir(local, "s");
  std::vector<std::string> others;
  // Ten empty folders make it likely that one is listed after the first log's project folder; only
  // that one is kept.
  for (int k = 0; k < 10; ++k) {
    others.push_back("--b" + std::to_string(k) + "--");
    fs::create_directories(sessions / others.back());
  }
  log(first_dir.parent_path().filename().string(), "s", false, header("a", "D:\\w\\workspace\\game"));
  // The scan takes project folders in listing order: the second log goes
  // into one listed after the first log's.
  std::optional<std::string> second;
  bool seen_first = false;
  for (const auto& e : fs::directory_iterator(sessions)) {
    std::string name = e.path().filename().string();
    if (e.path() == first_dir.parent_path()) seen_first = true;
    else if (seen_first && !second) second = name;
  }
  // Listing order cannot be chosen, so the test skips when no folder follows the first one.
  if (!second) GTEST_SKIP() << "no folder is listed after the first log's";
  for (const auto& o : others)
    if (o != *second) fs::remove(sessions / o);
  log(*second, "s", false, header("s", "E:\\v\\workspace"), "{\"from\":\"second\"}\n");

  core::set_point_handler(hold_removal_across_rename);
  auto r = reanchor_logs(desk.home);
  core::set_point_handler(nullptr);
  ASSERT_TRUE(r) << r.error();
  // The first log arrived whole at its own new place.
  EXPECT_EQ(plain_of(new_dir(local + "/game", "a") / "session.jsonl"), header("a", local + "/game") + "\n{\"e\":1}\n");
  ASSERT_TRUE(fs::exists(first_dir / "session.jsonl"));
  // The second log's rewrite in the first log's old place survives that old file's removal.
  EXPECT_EQ(plain_of(first_dir / "session.jsonl"), header("s", local) + "\n{\"from\":\"second\"}\n");
}

// With the harness started and answering on its port, re-anchoring one log raises
// start_generation, which the test takes as the restart, and the call still succeeds.
TEST(ReanchorRestart, RestartsAHarnessThatAnswersAndLeavesTheFetchSucceeding) {
  TestApp t;
  StandinHarness h(t);
  ASSERT_TRUE(harness::spawn_qel(*t.app));
  // Waits up to 30 s for the harness port to answer before the logs are laid out.
  ASSERT_TRUE(wait_until([&] { return harness::probe_qel_port(h.port); }, std::chrono::seconds(30)));
  auto home = harness::ensure_qel_home(*t.app);
  ASSERT_TRUE(home);
  fs::create_directories(*home / "workspace");
  write_file(*home / "storages/workspace.json",
             json{{"tables", {{"workspaces", {{"w", {{"path", (*home / "workspace").string()}}}}}}}}.dump());
  // A foreign log at D:\workspace maps onto the local workspace, so there is something to
  // re-anchor.
  write_file(*home / "sessions/--o--/s/session.jsonl", json{{"cwd", "D:\\workspace"}, {"id", "s"}}.dump() + "\n");
  auto before = t.app->state.start_generation.load();
  ASSERT_TRUE(reanchor_sessions(*t.app, *home));
  EXPECT_GT(t.app->state.start_generation.load(), before);
}

}  // namespace
}  // namespace qm::works
