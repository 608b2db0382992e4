// Shared pieces of the works tests: a desk with a signed-in child and the
// account stand-in, and a reader of the zips the client writes.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "support/account_standin.h"
#include "support/shaped_reply_server.h"
#include "support/test_support.h"

namespace qm::test::works {

namespace fs = std::filesystem;

// One central-directory record, read byte by byte.
struct RawEntry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t external = 0;
  std::string extra;
};

inline std::uint32_t le(const std::string& b, size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline std::vector<RawEntry> central_directory(const std::string& zip) {
  std::vector<RawEntry> out;
  if (zip.size() < 22) return out;
  size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return out;
  std::uint32_t count = le(zip, eocd + 10, 2);
  size_t at = le(zip, eocd + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    RawEntry e;
    e.made_by = le(zip, at + 4, 2);
    e.flags = le(zip, at + 8, 2);
    e.method = le(zip, at + 10, 2);
    e.dos_time = le(zip, at + 12, 2);
    e.dos_date = le(zip, at + 14, 2);
    e.crc = le(zip, at + 16, 4);
    e.compressed = le(zip, at + 20, 4);
    e.size = le(zip, at + 24, 4);
    std::uint32_t nlen = le(zip, at + 28, 2), xlen = le(zip, at + 30, 2), clen = le(zip, at + 32, 2);
    e.external = le(zip, at + 38, 4);
    e.name = zip.substr(at + 46, nlen);
    e.extra = zip.substr(at + 46 + nlen, xlen);
    out.push_back(e);
    at += 46 + nlen + xlen + clen;
  }
  return out;
}

// Every entry's name and content, read with libzip (CRC checked).
struct ReadEntry {
  std::string name;
  std::string data;
};

inline std::vector<ReadEntry> read_zip(const fs::path& path) {
  std::vector<ReadEntry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) return out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    ReadEntry e;
    e.name = zip_get_name(za, i, 0);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    char buf[65536];
    zip_int64_t got;
    while (f && (got = zip_fread(f, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<size_t>(got));
    if (f) zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

inline std::vector<std::string> names_of(const std::vector<ReadEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// A zip written by the test itself: (name, data) pairs, stored with Deflate.
inline void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    if (name.ends_with("/")) {
      zip_dir_add(za, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    void* mem = std::malloc(data.size() + 1);
    std::memcpy(mem, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(za, mem, data.size(), 1);
    zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
  }
  zip_close(za);
}

// A signed-in child on a desk in a temporary folder, the account service a stand-in.
struct Desk {
  AccountStandIn account;
  TestApp t{loopback_settings(account.base_url())};
  fs::path home = t.root / "qel-home";
  EnvGuard dev_home{"QEL_DEV_HOME", home.string()};
  EnvGuard tmpdir{"TMPDIR", (t.root / "tmp").string()};
  EnvGuard user_home{"HOME", (t.root / "home").string()};

  explicit Desk(std::string token = "tok-123", std::optional<std::uint64_t> child = 42) {
    fs::create_directories(home);
    core::AppConfig c = core::default_config(*t.app);
    c.token = std::move(token);
    c.child_id = child;
    c.name = "小明";
    c.port = 1;  // nothing answers there: no harness restarts
    auto saved = core::save_config(*t.app, c);
    if (!saved) throw std::runtime_error(saved.error());
  }
  core::App& app() { return *t.app; }
  void put(const std::string& rel, const std::string& bytes) { write_file(home / rel, bytes); }
};

// A signed-in desk whose account service is a ShapedReplyServer, with a short
// stall limit so a held body ends quickly.
struct ShapedDesk {
  ShapedReplyServer server;
  TestApp t;
  fs::path home = t.root / "qel-home";
  EnvGuard dev_home{"QEL_DEV_HOME", home.string()};
  EnvGuard tmpdir{"TMPDIR", (t.root / "tmp").string()};

  static core::BuildSettings settings_for(const ShapedReplyServer& s,
                                          std::chrono::milliseconds stall = std::chrono::milliseconds(1000)) {
    core::BuildSettings b = loopback_settings(s.base_url());
    b.http_stall_limit = stall;
    return b;
  }
  explicit ShapedDesk(ShapedReply reply, std::chrono::milliseconds stall = std::chrono::milliseconds(1000))
      : server(std::move(reply)), t(settings_for(server, stall)) {
    fs::create_directories(home);
    core::AppConfig c = core::default_config(*t.app);
    c.token = "tok-123";
    c.child_id = 42;
    c.port = 1;
    auto saved = core::save_config(*t.app, c);
    if (!saved) throw std::runtime_error(saved.error());
  }
  core::App& app() { return *t.app; }
  void put(const std::string& rel, const std::string& bytes) { write_file(home / rel, bytes); }
};

// A case's expected text: whole, or (ending in ':') the command's own text
// followed by a non-empty description of the failure.
inline void expect_error_text(const std::string& error, const std::string& want) {
  if (want.ends_with(":")) {
    EXPECT_TRUE(error.starts_with(want)) << error;
    EXPECT_GT(error.size(), want.size()) << "the client's error text is missing";
  } else {
    EXPECT_EQ(error, want);
  }
}

}  // namespace qm::test::works
