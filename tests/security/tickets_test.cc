/*
 * Checks the life of a ticket: made from terms, opened with the server key, judged for expiry and
 * blacklisting, and renewed. Judge seals the given terms and runs the result through
 * DecryptTicketAwait, which leaves the contents in opened_ for the test to look at. The last test
 * checks the credentials built for the process itself. The Security instance belongs to the
 * process, so keys and blacklist entries are set on shared state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "support/secure_home.h"

namespace vesk::fs {
namespace {

using test::SecureHome;
using testing::ElementsAre;

class TicketTest : public testing::Test {
 protected:
  // Tickets here are sealed and opened under the server key, so it must be in place before a test
  // body runs.
  TicketTest() { SecureHome::InstallServerKey(); }

  int Judge(const TicketTerms& terms) {
    return security_.DecryptTicketAwait(SecureHome::MakeTicket(terms).encryptedticket(), &opened_);
  }

  // The time is in milliseconds while a ticket's creation time is in seconds, so a ticket made at
  // 5 compares as 5000.
  void Blacklist(uint32_t uid, uint64_t millis, bool reinit = false) {
    security_.UpdateBlacklistedAe({&uid, 1}, {&millis, 1}, reinit);
  }

  Security& security_ = *Security::GetSecurityInstance();
  const uint64_t now_ = WallSeconds();
  Ticket opened_;
};

TEST_F(TicketTest, SealsTheTermsBehindADescriptor) {
  TicketAndKey made;
  const TicketTerms terms = {.userName = "ann",
                             .uid = 7,
                             .gids = {8, 9},
                             .expiryTime = now_ + 1000,
                             .maxRenewalTimeSec = 100,
                             .canUserImpersonate = true};
  ASSERT_EQ(security_.GenerateTicketAndKey(ServerKey, terms, &made), 0);
  // The ticket starts with a descriptor in the clear: its length, 2, then a protobuf field tag and
  // the key type. It tells which key opens the rest.
  EXPECT_EQ(test::ToHex(made.encryptedticket().substr(0, 3)), "02 08 01");
  ASSERT_EQ(security_.DecryptTicket(made.encryptedticket(), &opened_), 0);
  EXPECT_EQ(opened_.usercreds().username(), "ann");
  EXPECT_THAT(opened_.usercreds().gids(), ElementsAre(8, 9));
  // The expiry asked for was 1000 seconds ahead, but the renewal limit of 100 seconds after
  // creation is lower and wins.
  EXPECT_EQ(opened_.expirytime(), opened_.creationtimesec() + 100);
  EXPECT_EQ(opened_.expirytime(), made.expirytime());
  EXPECT_TRUE(opened_.canuserimpersonate() && made.canuserimpersonate());
  EXPECT_EQ(opened_.userkey().key(), made.userkey().key());

  const TicketAndKey other = SecureHome::MakeTicket({.uid = 7});
  EXPECT_NE(other.userkey().key(), made.userkey().key());
  EXPECT_FALSE(other.has_canuserimpersonate() || other.usercreds().has_username());
  // Only the server key is installed, so a valid type without a key gives ENOENT, while a type out
  // of range or an expiry of 0 gives EINVAL.
  EXPECT_EQ(security_.GenerateTicketAndKey(ClusterKey, terms, &made), ENOENT);
  EXPECT_EQ(security_.GenerateTicketAndKey(ServerKeyTypeMax, terms, &made), EINVAL);
  EXPECT_EQ(security_.GenerateTicketAndKey(ServerKey, {.expiryTime = 0}, &made), EINVAL);
}

TEST_F(TicketTest, RefusesWhatItCannotOpen) {
  const std::string good = SecureHome::MakeTicket({}).encryptedticket();
  for (size_t size = 0; size < good.size(); ++size) {
    EXPECT_EQ(security_.DecryptTicket(good.substr(0, size), &opened_), EINVAL) << size;
  }
  const std::string blob = good.substr(3);
  // Key type 3 exists but has no key here, type 4 is no key type, and the last descriptor ends
  // after the tag, before its value.
  EXPECT_EQ(security_.DecryptTicket(test::FromHex("02 08 03") + blob, &opened_), ENOENT);
  EXPECT_EQ(security_.DecryptTicket(test::FromHex("02 08 04") + blob, &opened_), EINVAL);
  EXPECT_EQ(security_.DecryptTicket(test::FromHex("01 08") + blob, &opened_), EINVAL);
}

TEST_F(TicketTest, ExpiredTicketStillNamesItsUser) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Judge({.uid = 7, .expiryTime = now_ - 1}), ETIME);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::MatchesRegex("[-0-9]{10} [0-9:]{8},[0-9]{4}Expired ticket from uid 7\n"));
  // The contents are filled in despite ETIME, so a caller can still tell whose ticket has expired.
  EXPECT_EQ(opened_.usercreds().uid(), 7);
}

TEST_F(TicketTest, BlacklistRefusesExternalTicketsMadeUpToItsTime) {
  // Made at 5000 ms: an entry of 4999 lets it pass, one of 5000 refuses it, so the limit is
  // inclusive. The same ticket without isExternal passes even then.
  const TicketTerms external = {.uid = 7, .creationTimeSec = 5, .isExternal = true};
  Blacklist(7, 4999);
  EXPECT_EQ(Judge(external), 0);
  Blacklist(7, 5000);
  Blacklist(7, 4000);  // Never lowers the time.
  EXPECT_EQ(Judge(external), EKEYREVOKED);
  EXPECT_EQ(Judge({.uid = 7, .creationTimeSec = 5}), 0);

  std::jthread([&] {
    // Takes the identity of another RPC queue. The entry above was made from the main thread and
    // must not show here.
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc2, 0);
    EXPECT_EQ(Judge(external), 0) << "each RPC thread has a list of its own";
  }).join();

  security_.RemoveBlacklistedAe(std::vector<uint32_t>{6, 7});
  EXPECT_EQ(Judge(external), 0);
  Blacklist(7, 5000);
  // Reinit replaces the whole list, so the entry for uid 7 goes although only uid 8 is named.
  Blacklist(8, 5000, /*reinit=*/true);
  EXPECT_EQ(Judge(external), 0);
}

TEST_F(TicketTest, RenewalNeverOutlivesItsLimit) {
  const uint64_t created = now_ - 100;
  // The new expiry is the lower of the one asked for, now + 1000, and creation plus the limit.
  // Creation is now - 100, so a limit of 700 gives now + 600 and 5000 doesn't bind. UINT64_MAX
  // must not wrap around to a time in the past, and a limit of 0 forbids renewal even while the
  // ticket is valid.
  const struct {
    uint64_t expiry, maxRenewal;
    int result;
    uint64_t renewedExpiry;
  } cases[] = {
      {now_ + 60, 700, 0, created + 700},
      {now_ + 60, 5000, 0, now_ + 1000},
      {now_ + 60, UINT64_MAX, 0, now_ + 1000},
      {now_ + 60, 0, ESTALE, 0},
      {now_ - 1, 5000, ETIME, 0},
  };
  for (const auto& c : cases) {
    const TicketAndKey old = SecureHome::MakeTicket({.userName = "ann",
                                                     .expiryTime = c.expiry,
                                                     .creationTimeSec = created,
                                                     .maxRenewalTimeSec = c.maxRenewal,
                                                     .isExternal = true});
    TicketAndKey renewed;
    EXPECT_EQ(security_.RenewTicketAndKey(ServerKey, &old, now_ + 1000, &renewed), c.result);
    // After a refusal the output is still an empty message, whose expiry reads as 0.
    EXPECT_EQ(renewed.expirytime(), c.renewedExpiry);
    if (c.result != 0) continue;
    ASSERT_EQ(security_.DecryptTicket(renewed.encryptedticket(), &opened_), 0);
    // Renewal keeps the creation time, so the limit still counts from the first ticket and
    // repeated renewals can't extend it. The user key is new each time.
    EXPECT_EQ(opened_.creationtimesec(), created);
    EXPECT_EQ(opened_.usercreds().username(), "ann");
    EXPECT_TRUE(opened_.isexternal());
    EXPECT_NE(opened_.userkey().key(), old.userkey().key());
  }
}

TEST_F(TicketTest, ProcessIdentityStartsWithTheAdminGroup) {
  security_.SetAdminGid(4242);
  CredentialsMsg creds;
  security_.GetCredentials(&creds);
  EXPECT_EQ(creds.uid(), getuid());
  ASSERT_GE(creds.gids_size(), 2);
  EXPECT_EQ(creds.gids(0), 4242);
  EXPECT_EQ(creds.gids(1), getegid());
  // The system's list of supplementary groups may contain the effective group too; it must not
  // appear twice.
  EXPECT_EQ(std::ranges::count(creds.gids(), getegid()), 1);
}

}  // namespace
}  // namespace vesk::fs
