#include "server/limiter.h"

#include "config/socket_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tavro::server::registry {
namespace {

using namespace std::chrono_literals;
using tavro_core::config::SocketAddress;
using Kind = SignInKey::Kind;

SocketAddress addr(const char* text) {
  auto a = tavro_core::config::parse_socket_address(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(SocketAddress{});
}

SocketAddress numbered(unsigned i) {
  return SocketAddress{false, {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)},
                       1234};
}

SignInKey address(const char* text) { return SignInKey{Kind::Address, text}; }
SignInKey user(const char* name) { return SignInKey{Kind::User, name}; }

class Limiter : public ::testing::Test {
 protected:
  std::vector<SignInKey> fail(const SocketAddress& from, std::optional<std::string_view> name,
                              SignInClock::duration at) {
    return record_failed_sign_in(limiter, settings, from, name, t0 + at);
  }
  Blocked blocked(const SocketAddress& from, std::optional<std::string_view> name, SignInClock::duration at) {
    return sign_in_blocked(limiter, settings, from, name, t0 + at);
  }

  SignInLimiter limiter;
  SignInSettings settings{1min, 3};
  const SignInClock::time_point t0 = SignInClock::time_point{} + 1000h;
  const SocketAddress a = addr("192.0.2.7:5000");
};

TEST_F(Limiter, AttemptsZeroIsOff) {
  settings.attempts = 0;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fail(a, "anna", i * 1s).empty());
  EXPECT_FALSE(blocked(a, "anna", 21s));
  EXPECT_EQ(limiter.key_count(), 0u);
}

TEST_F(Limiter, AddressLockOutLastsUntilTheFirstFailureIsAWindowOld) {
  EXPECT_TRUE(fail(a, std::nullopt, 0s).empty());
  EXPECT_TRUE(fail(a, std::nullopt, 10s).empty());
  EXPECT_FALSE(blocked(a, std::nullopt, 15s));
  EXPECT_EQ(fail(a, std::nullopt, 20s), std::vector<SignInKey>{address("192.0.2.7")});

  const Blocked b = blocked(a, "anna", 30s);
  EXPECT_EQ(b.by, Blocked::By::Address);
  EXPECT_EQ(b.key, address("192.0.2.7"));
  EXPECT_TRUE(blocked(a, std::nullopt, 59999ms));
  // Exactly a window old no longer counts.
  EXPECT_FALSE(blocked(a, std::nullopt, 60s));
  // Checking recorded nothing: one more failure locks again.
  EXPECT_EQ(fail(a, std::nullopt, 61s), std::vector<SignInKey>{address("192.0.2.7")});
}

TEST_F(Limiter, UserNameCountsAcrossAddresses) {
  EXPECT_TRUE(fail(addr("192.0.2.1:1"), "anna", 0s).empty());
  EXPECT_TRUE(fail(addr("192.0.2.2:1"), "anna", 1s).empty());
  EXPECT_EQ(fail(addr("192.0.2.3:1"), "anna", 2s), std::vector<SignInKey>{user("anna")});
  const Blocked b = blocked(addr("192.0.2.4:1"), "anna", 3s);
  EXPECT_EQ(b.by, Blocked::By::User);
  EXPECT_EQ(b.key, user("anna"));
  // Letter case matters; the clean address is not blocked for other names.
  EXPECT_FALSE(blocked(addr("192.0.2.4:1"), "Anna", 3s));
  EXPECT_FALSE(blocked(addr("192.0.2.4:1"), std::nullopt, 3s));
  // A fourth failure is not reported again.
  EXPECT_TRUE(fail(addr("192.0.2.5:1"), "anna", 4s).empty());
}

TEST_F(Limiter, OneFailureCanLockBothAddressFirst) {
  fail(a, "anna", 0s);
  fail(a, "anna", 1s);
  EXPECT_EQ(fail(a, "anna", 2s), (std::vector<SignInKey>{address("192.0.2.7"), user("anna")}));
}

TEST_F(Limiter, ClearingAnAddressKeepsTheUserCount) {
  fail(a, "anna", 0s);
  fail(a, "anna", 1s);
  clear_sign_in_failures(limiter, a);
  EXPECT_FALSE(blocked(a, std::nullopt, 2s));
  // The user's two failures stay; the new address has one.
  EXPECT_EQ(fail(addr("198.51.100.1:1"), "anna", 3s), std::vector<SignInKey>{user("anna")});
  EXPECT_TRUE(fail(a, std::nullopt, 4s).empty());
}

TEST(SignInKeys, AddressForms) {
  struct Case {
    const char* name;
    const char* in;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"IPv4 without its port", "192.0.2.7:80", "192.0.2.7"},
      {"IPv4-mapped IPv6 is IPv4", "[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"IPv6 by its /64", "[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:80", "2001:db8:1:2::/64"},
      {"loopback IPv6", "[::1]:80", "::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(address_key(addr(c.in)), (SignInKey{Kind::Address, c.key}));
  }
}

TEST_F(Limiter, MappedAndIpv6PrefixShareCounts) {
  fail(addr("[::ffff:192.0.2.7]:1"), std::nullopt, 0s);
  fail(addr("192.0.2.7:2"), std::nullopt, 1s);
  EXPECT_EQ(fail(addr("[::ffff:192.0.2.7]:3"), std::nullopt, 2s), std::vector<SignInKey>{address("192.0.2.7")});

  fail(addr("[2001:db8::1]:1"), std::nullopt, 0s);
  fail(addr("[2001:db8::2]:1"), std::nullopt, 1s);
  EXPECT_TRUE(fail(addr("[2001:db8:0:1::1]:1"), std::nullopt, 2s).empty());  // another /64
  EXPECT_FALSE(blocked(addr("[2001:db8::3]:1"), std::nullopt, 2s));
  fail(addr("[2001:db8::ffff]:1"), std::nullopt, 3s);
  EXPECT_EQ(blocked(addr("[2001:db8::3]:1"), std::nullopt, 4s).by, Blocked::By::Address);
}

TEST_F(Limiter, StaleKeysGoFirstWhenFull) {
  for (unsigned i = 0; i < SignInLimiter::kMaxKeys; ++i) fail(numbered(i), std::nullopt, 0s);
  EXPECT_EQ(limiter.key_count(), SignInLimiter::kMaxKeys);
  // All of those are a window old by now: the record that overflows drops them.
  fail(a, std::nullopt, 2min);
  EXPECT_EQ(limiter.key_count(), 1u);
}

TEST_F(Limiter, WhenAllAreRecentOldestAddressesGoAndLockedUsersStay) {
  settings.attempts = 2;
  // A user locked out, an unlocked user whose failure is the oldest of all,
  // and the address both came from.
  fail(numbered(0), "unlocked", 0ms);
  fail(addr("192.0.2.200:1"), "locked", 1ms);
  fail(addr("192.0.2.201:1"), "locked", 2ms);
  ASSERT_EQ(limiter.key_count(), 5u);
  // Fill past the limit with recent addresses.
  for (unsigned i = 1; i <= SignInLimiter::kMaxKeys - 3; ++i) fail(numbered(i), std::nullopt, 10ms + i * 1ms);
  EXPECT_EQ(limiter.key_count(), SignInLimiter::kMaxKeys);

  EXPECT_EQ(blocked(numbered(5000), "locked", 10s).by, Blocked::By::User);
  // The unlocked user kept its failure: one more locks it.
  EXPECT_EQ(fail(numbered(5001), "unlocked", 10s), std::vector<SignInKey>{user("unlocked")});
  // The oldest address lost its failure: one more does not lock it.
  EXPECT_TRUE(fail(numbered(0), std::nullopt, 11s).empty());
  // The newest addresses kept theirs.
  EXPECT_EQ(fail(numbered(SignInLimiter::kMaxKeys - 3), std::nullopt, 12s),
            (std::vector<SignInKey>{SignInKey{Kind::Address, "10.0.15.253"}}));
}

TEST_F(Limiter, AFloodOfMadeUpNamesKeepsAConfiguredUsersCount) {
  settings = SignInSettings{15min, 10, {"anna"}};
  for (int i = 0; i < 9; ++i) fail(a, "anna", 0ms);
  // Made-up names from a few hundred addresses, each failure newer than anna's.
  for (unsigned i = 0; i < SignInLimiter::kMaxKeys + 1000; ++i) {
    fail(numbered(i % 470), "bogus" + std::to_string(i), 1ms + i * 1us);
  }
  EXPECT_LE(limiter.key_count(), SignInLimiter::kMaxKeys);
  // The tenth guess still locks her out, from an address never seen.
  EXPECT_EQ(fail(addr("198.51.100.1:1"), "anna", 1s), std::vector<SignInKey>{user("anna")});
  EXPECT_EQ(blocked(addr("198.51.100.2:1"), "anna", 2s).by, Blocked::By::User);
}

TEST_F(Limiter, PlacesAreTakenBeforeTheCheck) {
  // Eight guesses at once: three get a place; the rest are held back by
  // places alone, so they are told to wait rather than refused.
  std::vector<SignInTicket> places;
  std::size_t held = 0;
  std::uint64_t settles = 0;
  for (int i = 0; i < 8; ++i) {
    auto begun = begin_sign_in(limiter, settings, numbered(i), "anna", t0);
    if (begun.blocked) {
      EXPECT_EQ(begun.blocked.by, Blocked::By::User);
      EXPECT_TRUE(begun.blocked.settling);
      settles = begun.settles;
      ++held;
    } else {
      places.push_back(std::move(begun.ticket));
    }
  }
  ASSERT_EQ(places.size(), 3u);
  EXPECT_EQ(held, 5u);

  // A place given back (a right password) wakes a waiter and frees room for it.
  std::thread giver([&] { places.back().give_back(); });
  await_settling(limiter, settles, SignInClock::now() + 60s);
  giver.join();
  places.pop_back();
  auto next = begin_sign_in(limiter, settings, a, "anna", t0 + 1s);
  ASSERT_FALSE(next.blocked);
  places.push_back(std::move(next.ticket));

  // Failing all three: the third reports the lock-out, once, and those held
  // back are refused outright from then on.
  EXPECT_TRUE(places[0].failed(settings, t0 + 2s).empty());
  EXPECT_TRUE(places[1].failed(settings, t0 + 2s).empty());
  EXPECT_EQ(places[2].failed(settings, t0 + 2s), std::vector<SignInKey>{user("anna")});
  EXPECT_EQ(blocked(addr("198.51.100.1:1"), "anna", 3s).by, Blocked::By::User);
  const auto refused = begin_sign_in(limiter, settings, addr("198.51.100.1:1"), "anna", t0 + 3s);
  EXPECT_EQ(refused.blocked.by, Blocked::By::User);
  EXPECT_FALSE(refused.blocked.settling);
  // A ticket settled twice counts once; one dropped unsettled gives its place back.
  EXPECT_TRUE(places[2].failed(settings, t0 + 3s).empty());
  {
    auto dropped = begin_sign_in(limiter, settings, addr("198.51.100.9:1"), std::nullopt, t0 + 3s);
    ASSERT_FALSE(dropped.blocked);
  }
  EXPECT_EQ(limiter.key_count(), 4u);  // anna and the three addresses that failed
}

TEST_F(Limiter, AWaitEndsAtItsDeadlineWhenNothingSettles) {
  settings.attempts = 1;
  auto first = begin_sign_in(limiter, settings, a, std::nullopt, t0);
  ASSERT_FALSE(first.blocked);
  const auto second = begin_sign_in(limiter, settings, a, std::nullopt, t0);
  ASSERT_TRUE(second.blocked.settling);
  const auto began = SignInClock::now();
  await_settling(limiter, second.settles, began + 50ms);
  EXPECT_GE(SignInClock::now() - began, 50ms);
  // A settle between the check and the wait is not missed.
  first.ticket.give_back();
  await_settling(limiter, second.settles, SignInClock::now() + 60s);
  EXPECT_FALSE(begin_sign_in(limiter, settings, a, std::nullopt, t0).blocked);
}

TEST_F(Limiter, AGoodSignInKeepsThePlacesBeingChecked) {
  fail(a, std::nullopt, 0s);
  fail(a, std::nullopt, 1s);
  auto guess = begin_sign_in(limiter, settings, a, std::nullopt, t0 + 2s);
  ASSERT_FALSE(guess.blocked);
  // Another client of the address signs in: the two failures go, the guess
  // being checked stays, so two more fit beside it and no third.
  clear_sign_in_failures(limiter, a);
  auto second = begin_sign_in(limiter, settings, a, std::nullopt, t0 + 3s);
  auto third = begin_sign_in(limiter, settings, a, std::nullopt, t0 + 3s);
  ASSERT_FALSE(second.blocked || third.blocked);
  EXPECT_TRUE(begin_sign_in(limiter, settings, a, std::nullopt, t0 + 3s).blocked.settling);
  EXPECT_TRUE(guess.ticket.failed(settings, t0 + 4s).empty());
  EXPECT_TRUE(second.ticket.failed(settings, t0 + 4s).empty());
  EXPECT_EQ(third.ticket.failed(settings, t0 + 4s), std::vector<SignInKey>{address("192.0.2.7")});
}

}  // namespace
}  // namespace tavro::server::registry
