#include "account/machine_id.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"

namespace qm::account {
namespace {

using Env = std::map<std::string, std::string>;

EnvReader reader(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EncodeHex, WritesEachByteAsTwoLowerCaseDigits) {
  const std::vector<std::uint8_t> bytes{0x00, 0x1a, 0x2b, 0xff, 0x05};
  EXPECT_EQ(encode_hex(bytes), "001a2bff05");
  EXPECT_EQ(encode_hex(std::vector<std::uint8_t>{}), "");
}

struct AdapterCase {
  const char* what;
  std::vector<HardwareAddress> adapters;
  const char* expected;  // nullptr: none qualifies
};

TEST(FirstQualifyingAddress, TestsOnlyTheFirstSixBytesOfEachEntryInListOrder) {
  const AdapterCase cases[] = {
      {"empty list", {}, nullptr},
      {"loopback only", {{0, 0, 0, 0, 0, 0}}, nullptr},
      {"loopback then card", {{0, 0, 0, 0, 0, 0}, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}, "001a2b3c4d5e"},
      {"first non-zero wins over later cards",
       {{0, 0, 0, 0, 0, 1}, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
       "000000000001"},
      {"non-zero bytes past the sixth do not count",
       {{0, 0, 0, 0, 0, 0, 0xaa, 0xbb}, {1, 2, 3, 4, 5, 6}},
       "010203040506"},
      {"a longer address is cut to six bytes", {{1, 2, 3, 4, 5, 6, 7, 8}}, "010203040506"},
      {"a shorter address counts as zero-padded", {{0xab, 0xcd}}, "abcd00000000"},
      {"an empty address is skipped", {{}, {9, 8, 7, 6, 5, 4}}, "090807060504"},
  };
  for (const auto& c : cases) {
    auto got = first_qualifying_address(c.adapters);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(encode_hex(*got), c.expected) << c.what;
    }
  }
}

TEST(IdentityText, JoinsComputerAddressUserAndWindows) {
  const std::vector<HardwareAddress> adapters{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}};
  EXPECT_EQ(identity_text(reader({{"COMPUTERNAME", "PC01"}, {"USERNAME", "kid"}}), adapters),
            "PC01001a2b3c4d5ekidwindows");
}

TEST(IdentityText, FallsBackToHostnameAndUserOnlyWhenTheFirstVariableIsAbsent) {
  const std::vector<HardwareAddress> none;
  struct Case {
    Env env;
    const char* expected;
  } cases[] = {
      {{{"HOSTNAME", "box"}, {"USER", "ann"}}, "boxannwindows"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}, {"USERNAME", ""}, {"USER", "ann"}}, "windows"},
      {{{"COMPUTERNAME", " PC "}, {"HOSTNAME", "box"}, {"USERNAME", "Kid"}}, " PC Kidwindows"},
      {{}, "windows"},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_text(reader(c.env), none), c.expected);
  EXPECT_EQ(identity_text(reader({{"HOSTNAME", "box"}}), std::nullopt), "boxwindows");
}

TEST(ReadUnicodeEnv, TreatsAValueThatIsNotUtf8AsAbsent) {
  test::EnvGuard bad("QM_TEST_NOT_UTF8", std::string("\xff\xfe"));
  test::EnvGuard good("QM_TEST_UTF8", std::string("小明"));
  test::EnvGuard gone("QM_TEST_ABSENT", std::nullopt);
  EXPECT_FALSE(read_unicode_env("QM_TEST_NOT_UTF8").has_value());
  EXPECT_EQ(read_unicode_env("QM_TEST_UTF8"), "小明");
  EXPECT_FALSE(read_unicode_env("QM_TEST_ABSENT").has_value());
}

TEST(ComputeMachineId, IsTheDigestOfTheIdentityTextFromTheEnvironment) {
  test::EnvGuard a("COMPUTERNAME", std::nullopt);
  test::EnvGuard b("HOSTNAME", std::string("desk-7"));
  test::EnvGuard c("USERNAME", std::string("kid"));
  test::EnvGuard d("USER", std::string("other"));
  const std::string id = compute_machine_id();
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, compute_machine_id());
  EXPECT_EQ(id, sha256_hex(identity_text(read_unicode_env, list_hardware_addresses())));

  test::EnvGuard e("USERNAME", std::string("kid2"));
  EXPECT_NE(compute_machine_id(), id);
}

TEST(Sha256Hex, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qm::account
