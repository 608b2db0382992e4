/*
 * Checks how a machine id is built and combined: hex encoding, picking one adapter address,
 * joining host name, address, user name and a fixed suffix into identity text, reading variables
 * as UTF-8, and hashing. Functions that read the environment take an EnvReader, so most cases feed
 * them a fixed map through reader(); the last tests set real variables with EnvGuard.
 * identity_address runs against fake sysfs trees planted in temporary folders. compute_machine_id
 * is compared with the same chain run on the real /sys/class/net.
 */
#include "account/machine_id.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"

namespace qm::account {
namespace {

using Env = std::map<std::string, std::string>;

// Captures the map by copy, so the reader stays valid after the map it was built from is gone. A
// name missing from the map reads as absent, which differs from a name present with an empty
// value.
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

// Only the first six bytes decide, and an entry qualifies when any of them is non-zero. Shorter
// entries act as zero-padded and longer ones are cut, so {0xab, 0xcd} yields abcd00000000 while
// {0,0,0,0,0,0,0xaa,0xbb} is skipped.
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
      // ASSERT ends the whole test here, before *got could be read from an empty optional.
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(encode_hex(*got), c.expected) << c.what;
    }
  }
}

// A fake /sys/class/net: one folder per adapter with its addr_assign_type
// and, for adapters with hardware behind them, a "device" link.
struct FakeAdapter {
  std::string name;
  HardwareAddress address;
  const char* assign_type;  // nullptr: no such file
  bool device;
};

// Makes each adapter's folder, its optional addr_assign_type file and a relative "device" link
// whose target need not exist. Returns the name/address list in the same order, and
// identity_address reads it in that order.
std::vector<NetworkAdapter> plant(const std::filesystem::path& root, const std::vector<FakeAdapter>& adapters) {
  std::vector<NetworkAdapter> out;
  for (const auto& a : adapters) {
    auto dir = root / a.name;
    std::filesystem::create_directories(dir);
    if (a.assign_type) test::write_file(dir / "addr_assign_type", a.assign_type);
    if (a.device) std::filesystem::create_directory_symlink("../../devices/pci0000:00/" + a.name, dir / "device");
    out.push_back({a.name, a.address});
  }
  return out;
}

TEST(IdentityAddress, TakesTheFirstPermanentAddressWithADeviceElseTheFirstNonZeroOne) {
  const HardwareAddress lo{0, 0, 0, 0, 0, 0}, ifb{0x3e, 0x11, 0x22, 0x33, 0x44, 0x55},
      eth{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, wlan{0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  // In these cases "0\n" is the assign type the case names call permanent. The first adapter in
  // list order with that type, a device link and a non-zero address wins. Only when none has all
  // three is the first non-zero address of any kind taken.
  struct Case {
    const char* what;
    std::vector<FakeAdapter> adapters;
    const char* expected;
  } cases[] = {
      {"a random virtual adapter ahead of the card",
       {{"lo", lo, "0\n", false}, {"ifb0", ifb, "1\n", false}, {"eth0", eth, "0\n", true}}, "001a2b3c4d5e"},
      {"a permanent address without a device (a bridge) is passed over",
       {{"br0", ifb, "0\n", false}, {"wlan0", wlan, "0\n", true}}, "102030405060"},
      {"a card with a random address is passed over",
       {{"wlan0", wlan, "3\n", true}, {"eth0", eth, "0\n", true}}, "001a2b3c4d5e"},
      {"the kernel's order decides between two cards",
       {{"wlan0", wlan, "0\n", true}, {"eth0", eth, "0\n", true}}, "102030405060"},
      {"a permanent card with an all-zero address does not count",
       {{"eth0", lo, "0\n", true}, {"eth1", eth, "0\n", true}}, "001a2b3c4d5e"},
      {"no permanent card: the first non-zero address",
       {{"lo", lo, "0\n", false}, {"ifb0", ifb, "1\n", false}, {"wlan0", wlan, "3\n", true}}, "3e1122334455"},
      {"no sysfs entries at all: the first non-zero address", {{"eth0", eth, nullptr, false}}, "001a2b3c4d5e"},
      {"nothing qualifies", {{"lo", lo, "0\n", false}}, nullptr},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    auto adapters = plant(root.path(), c.adapters);
    auto got = identity_address(adapters, root.path());
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(encode_hex(*got), c.expected) << c.what;
    }
  }
}

// The identity's sources lie where others may put things: an attribute that
// is no plain file counts as unreadable, at once, and the next card is taken.
TEST(IdentityAddress, AnAttributeThatIsNoPlainFileIsPassedOverWithoutWaiting) {
  const HardwareAddress first{1, 1, 1, 1, 1, 1}, second{2, 2, 2, 2, 2, 2};
  // eth0 comes first and has a device link, so only its unreadable attribute can send the search
  // on to eth1. A read that waited on the attribute would keep the call from ending, which the
  // ends_within check reports.
  for (const auto& h : test::hostile_files()) {
    SCOPED_TRACE(h.title);
    test::TempDir root;
    plant(root.path(), {{"eth1", second, "0\n", true}});
    std::filesystem::create_directories(root / "eth0/device");
    h.lay_out(root / "eth0/addr_assign_type", 4096);
    std::vector<NetworkAdapter> adapters{{"eth0", first}, {"eth1", second}};
    std::optional<std::array<std::uint8_t, 6>> got;
    ASSERT_TRUE(test::ends_within([&] { got = identity_address(adapters, root.path()); })) << "the read blocked";
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(encode_hex(*got), "020202020202");
  }
}

TEST(IdentityAddress, AnAdapterNameIsNeverMoreThanOneFolderBelowTheRoot) {
  test::TempDir root;
  // "../x" would reach a folder beside the root that looks like a permanent card.
  plant(root / "net", {{"real", {1, 1, 1, 1, 1, 1}, "0\n", true}});
  plant(root.path(), {{"x", {2, 2, 2, 2, 2, 2}, "0\n", true}});
  // The traversal name is listed first with an address of its own: taking it would give
  // 030303030303, so the expected 010101010101 shows it was passed over for "real".
  std::vector<NetworkAdapter> adapters{{"../x", {3, 3, 3, 3, 3, 3}}, {"real", {1, 1, 1, 1, 1, 1}}};
  auto got = identity_address(adapters, root / "net");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(encode_hex(*got), "010101010101");
}

TEST(IdentityText, JoinsComputerAddressUserAndWindows) {
  const std::array<std::uint8_t, 6> address{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  // The parts are joined with no separator: COMPUTERNAME, the address as 12 hex digits, USERNAME,
  // then the literal windows.
  EXPECT_EQ(identity_text(reader({{"COMPUTERNAME", "PC01"}, {"USERNAME", "kid"}}), address),
            "PC01001a2b3c4d5ekidwindows");
}

TEST(IdentityText, FallsBackToHostnameAndUserOnlyWhenTheFirstVariableIsAbsent) {
  const std::optional<std::array<std::uint8_t, 6>> none;
  // A variable that is set but empty still blocks its fallback, so the second case gives only
  // windows. Values are neither trimmed nor case-folded. With no address the hex part is simply
  // missing.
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
}

TEST(ReadUnicodeEnv, TreatsAValueThatIsNotUtf8AsAbsent) {
  // 0xff never occurs in UTF-8, so this value must read as absent just like an unset one. A
  // multi-byte UTF-8 value comes back unchanged.
  test::EnvGuard bad("QM_TEST_NOT_UTF8", std::string("\xff\xfe"));
  test::EnvGuard good("QM_TEST_UTF8", std::string("小明"));
  test::EnvGuard gone("QM_TEST_ABSENT", std::nullopt);
  EXPECT_FALSE(read_unicode_env("QM_TEST_NOT_UTF8").has_value());
  EXPECT_EQ(read_unicode_env("QM_TEST_UTF8"), "小明");
  EXPECT_FALSE(read_unicode_env("QM_TEST_ABSENT").has_value());
}

TEST(ComputeMachineId, IsTheDigestOfTheIdentityTextFromTheEnvironment) {
  // COMPUTERNAME is unset and USERNAME is set, so the text takes HOSTNAME and USERNAME and ignores
  // USER.
  test::EnvGuard a("COMPUTERNAME", std::nullopt);
  test::EnvGuard b("HOSTNAME", std::string("desk-7"));
  test::EnvGuard c("USERNAME", std::string("kid"));
  test::EnvGuard d("USER", std::string("other"));
  const std::string id = compute_machine_id();
  // 64 lower-case hex digits is the hex length of a SHA-256 digest; two equal calls show the id is
  // stable for one environment.
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, compute_machine_id());
  auto adapters = list_network_adapters();
  ASSERT_TRUE(adapters.has_value());
  // Holds only if the adapter list at /sys/class/net does not change between this read and the one
  // inside compute_machine_id.
  EXPECT_EQ(id, sha256_hex(identity_text(read_unicode_env, identity_address(*adapters, "/sys/class/net"))));

  // Changing only the user name must change the id, so the id is not fixed by the earlier call.
  test::EnvGuard e("USERNAME", std::string("kid2"));
  EXPECT_NE(compute_machine_id(), id);
}

TEST(Sha256Hex, MatchesKnownDigests) {
  // The digests of the empty input and of "abc" are the standard SHA-256 test vectors; they pin
  // both the hash and its lower-case hex form.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qm::account
