// The embedded page table against the page build it was generated from.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/asset_table.h"

namespace {

namespace fs = std::filesystem;

// QM_BINARY_DIR is set at compile time; the page build in its dist folder is what the table is
// compared with.
const fs::path kDist = fs::path(QM_BINARY_DIR) / "dist";

// A missing file yields an empty string, which then fails the byte comparison instead of throwing.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The two hashed asset names the build gave the script and the style sheet.
std::string dist_asset(std::string_view extension) {
  // Returns the first index-* entry with the extension (directory order is unspecified), or an
  // empty string that fails the length checks below.
  for (const auto& entry : fs::directory_iterator(kDist / "assets")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("index-") && name.ends_with(extension)) return "/assets/" + name;
  }
  return {};
}

TEST(AssetTable, EveryKeyOfThePageBuildGivesBackItsFileByteForByte) {
  const std::string script = dist_asset(".js");
  const std::string style = dist_asset(".css");
  // The lengths pin the hashed part of each name to eight characters.
  ASSERT_EQ(script.size(), std::string("/assets/index-12345678.js").size());
  ASSERT_EQ(style.size(), std::string("/assets/index-12345678.css").size());
  const std::set<std::string> keys{"/index.html", script, style, "/status-tip.html", "/status-tip-zero.html"};

  std::set<std::string> table_keys;
  for (const auto& entry : qm::app::asset_entries()) table_keys.emplace(entry.key);
  EXPECT_EQ(table_keys, keys);

  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const auto bytes = qm::app::lookup_asset(key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_bytes(kDist / key.substr(1)));
  }
  // index.html must name both hashed files in quotes, so the page and the assets come from one
  // build.
  const std::string index = *qm::app::lookup_asset("/index.html");
  EXPECT_NE(index.find("\"" + script + "\""), std::string::npos);
  EXPECT_NE(index.find("\"" + style + "\""), std::string::npos);
}

TEST(AssetTable, KeysMatchOnlyExactly) {
  for (const char* key : {"index.html", "/Index.html", "/index.html/", "//index.html", "/./index.html", "", "/",
                          "/index.htm"}) {
    EXPECT_FALSE(qm::app::lookup_asset(key).has_value()) << key;
  }
  // Length 12 includes a trailing NUL, so the lookup must compare the whole view and not stop at a
  // terminator.
  EXPECT_FALSE(qm::app::lookup_asset(std::string_view("/index.html\0", 12)).has_value());
}

TEST(AssetTable, TheScriptHashIsTheCspSourceOfTheUncompressedScript) {
  const auto hashes = qm::app::script_hashes();
  ASSERT_EQ(hashes.size(), 1u);
  const std::string script = *qm::app::lookup_asset(dist_asset(".js"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // A 32-byte digest takes 44 base64 characters ending in one '='. With the 8-character 'sha256-
  // prefix and the closing quote, the source is 53 characters long.
  std::string b64(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, sizeof digest);
  EXPECT_EQ(hashes[0], "'sha256-" + b64 + "'");
  EXPECT_EQ(hashes[0].size(), 53u);
}

}  // namespace
