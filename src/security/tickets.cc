// Security's making, opening and judging of tickets.
//
// A sealed ticket is one length byte, a TicketDescriptor of that length, and the blob of a Ticket.

#include <algorithm>
#include <cerrno>

#include "base/awaited_result.h"
#include "base/byte_reader.h"
#include "base/clock.h"
#include "base/messages.h"
#include "base/time_units.h"
#include "security/security.h"
#include "security/security_log.h"
#include "security/stores.h"

namespace vesk::fs {
namespace {

// The descriptor sits unencrypted in front, so the key can be chosen before anything is opened.
// `blob` points into `sealed`, which must outlive it: with a length byte of 4 the blob starts at
// offset 5. On EINVAL neither output is written, and an empty blob is accepted here.
int SplitSealedTicket(std::string_view sealed, ServerKeyType* keyType, std::string_view* blob) {
  ByteReader reader(AsBytes(sealed));
  const ByteSpan encoded = reader.ReadBytes(reader.ReadBe<uint8_t>());
  TicketDescriptor descriptor;
  if (!reader.ok() || ParseMessage(encoded, &descriptor) != 0) return EINVAL;
  *keyType = descriptor.keytype();
  *blob = sealed.substr(1 + encoded.size());
  return 0;
}

// Writes `sealed` last, after both messages are serialized and the ticket is encrypted, so a
// failure leaves it unchanged. One length byte is enough because the descriptor carries just the
// key type.
int SealTicket(const Ticket& ticket, ServerKeyType keyType, KeyBytes key, std::string* sealed) {
  TicketDescriptor descriptor;
  descriptor.set_keytype(keyType);
  std::string encodedTicket, encodedDescriptor, blob;
  if (SerializeMessage(ticket, &encodedTicket) != 0) return EFAULT;
  if (SerializeMessage(descriptor, &encodedDescriptor) != 0) return EFAULT;
  if (int err = Security::Encrypt(key, encodedTicket, &blob)) return err;
  *sealed = static_cast<char>(encodedDescriptor.size()) + encodedDescriptor + blob;
  return 0;
}

// Adds without wrapping round: 1000 and 500 give 1500, while 1000 and UINT64_MAX give UINT64_MAX,
// where a plain sum would give 999.
uint64_t RenewalLimit(uint64_t creationTimeSec, uint64_t maxRenewalSec) {
  return creationTimeSec + std::min(maxRenewalSec, UINT64_MAX - creationTimeSec);
}

// An expiry beyond the renewal limit is cut back to it: created at 1000 with 500 seconds of
// renewal, a ticket asked to last until 2000 expires at 1500. A renewal time of zero leaves the
// expiry uncut.
Ticket TicketFromTerms(const TicketTerms& terms) {
  const uint64_t creation = terms.creationTimeSec.value_or(WallSeconds());
  uint64_t expiry = terms.expiryTime;
  if (terms.maxRenewalTimeSec != 0) {
    expiry = std::min(expiry, RenewalLimit(creation, terms.maxRenewalTimeSec));
  }

  Ticket ticket;
  CredentialsMsg* creds = ticket.mutable_usercreds();
  if (terms.userName) creds->set_username(*terms.userName);
  creds->set_uid(terms.uid);
  creds->mutable_gids()->Add(terms.gids.begin(), terms.gids.end());
  ticket.set_expirytime(expiry);
  ticket.set_creationtimesec(creation);
  ticket.set_maxrenewaldurationsec(terms.maxRenewalTimeSec);
  ticket.set_isexternal(terms.isExternal);
  if (terms.canUserImpersonate) ticket.set_canuserimpersonate(true);
  // Each ticket gets a new user key, a renewed one too, so the key that came with the old ticket
  // does not fit the new one.
  Security::GenerateRandomKey(ticket.mutable_userkey());
  return ticket;
}

// Carries the old creation time and renewal duration over, so renewing does not move the limit. A
// ticket created at 1000 with 500 seconds, renewed at 1400 with an expiry of 3000, still ends at
// 1500.
TicketTerms RenewalTerms(const Ticket& ticket, uint64_t expiryTime) {
  const CredentialsMsg& creds = ticket.usercreds();
  return {.userName = creds.has_username() ? std::optional(creds.username()) : std::nullopt,
          .uid = creds.uid(),
          .gids = {creds.gids().begin(), creds.gids().end()},
          .expiryTime = expiryTime,
          .creationTimeSec = ticket.creationtimesec(),
          .maxRenewalTimeSec = ticket.maxrenewaldurationsec(),
          .isExternal = ticket.isexternal(),
          .canUserImpersonate = ticket.canuserimpersonate()};
}

// A ticket to be opened on the RPC thread for a caller who waits.
struct DecryptTicketWA {
  Security* security;
  // Borrowed from the waiting caller, like `ticket`; both stay valid because the caller does not
  // return before `result` is set.
  std::string_view encryptedTicket;
  Ticket* ticket;
  AwaitedResult result = {};
  GlobalDispatchWA globWA = {};
};

void DecryptAndValidateTicket(void* arg, int /*err*/) {
  auto* wa = static_cast<DecryptTicketWA*>(arg);
  // Setting the result must stay the last use of `wa`, which lives on the waiter's stack and may
  // be gone once the waiter wakes.
  wa->result.Set(wa->security->DecryptTicket(wa->encryptedTicket, wa->ticket));
}

}  // namespace

// Reads just the prefix and decrypts nothing, so success does not show that the ticket can be
// opened.
int Security::GetTicketKeyType(std::string_view encryptedTicket, ServerKeyType* keyType) {
  std::string_view blob;
  return SplitSealedTicket(encryptedTicket, keyType, &blob);
}

// A ticket is still good during its expiry second, whereas IsTicketAndKeyUsable already refuses it
// then: with an expiry of 100 and the clock at 100, this says not expired and the other says not
// usable.
bool Security::IsTicketExpired(const Ticket* ticket) {
  return ticket->expirytime() < WallSeconds();
}

bool Security::IsTicketAndKeyUsable(const TicketAndKey* ticketAndKey) {
  return WallSeconds() < ticketAndKey->expirytime();
}

// Checks expiry and blacklist last, since both need fields from inside the ticket. `ticket` is
// therefore filled in even when the result is ETIME or EKEYREVOKED, and callers must go by the
// result.
int Security::DecryptTicket(std::string_view encryptedTicket, Ticket* ticket) {
  ServerKeyType keyType;
  std::string_view blob;
  if (int err = SplitSealedTicket(encryptedTicket, &keyType, &blob)) return err;

  Key key;
  if (int err = GetKey(keyType, &key)) {
    SecurityLogStamped("Unable to decrypt the ticket of type %d as key is unavailable", keyType);
    return err;
  }
  // An empty blob opens under any key, and so proves nothing.
  std::string plainText;
  if (int err = blob.empty() ? EINVAL : Decrypt(key, blob, &plainText)) {
    SecurityLogStamped("Unable to decrypt the ticket of type %d", keyType);
    return err;
  }
  if (ParseMessage(plainText, ticket) != 0) return EINVAL;

  const CredentialsMsg& user = ticket->usercreds();
  if (IsTicketExpired(ticket)) {
    if (user.has_uid()) SecurityLogStamped("Expired ticket from uid %u\n", user.uid());
    return ETIME;
  }
  if (IsTicketBlacklisted(ticket)) {
    SecurityLogStamped("Blacklisted ticket from uid %u\n", user.uid());
    return EKEYREVOKED;
  }
  return 0;
}

// The blacklist is kept per RPC thread, so with a server attached the work moves to the RPC queue.
// A caller already on that queue decrypts in place, because waiting there for a job on its own
// queue could block for good.
int Security::DecryptTicketAwait(std::string_view encryptedTicket, Ticket* ticket) {
  if (!IsRpcServerAttachedToSecurity() ||
      GlobalDispatch::GetMyCpuQid() == GlobalDispatch::CpuQ_Rpc) {
    return DecryptTicket(encryptedTicket, ticket);
  }
  DecryptTicketWA wa{this, encryptedTicket, ticket};
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, DecryptAndValidateTicket, &wa, 0, 0,
                            &wa.globWA);
  return wa.result.Wait();
}

// Copies the user key, credentials and times next to the sealed ticket, so the holder can read
// them without the server key. The result is built in `made`, which leaves `ticketAndKey`
// unchanged on failure.
int Security::GenerateTicketAndKeyUsingServerKey(ServerKeyType keyType, KeyBytes key,
                                                 const TicketTerms& terms,
                                                 TicketAndKey* ticketAndKey) {
  if (!IsUsableKeyType(keyType) || terms.expiryTime == 0) return EINVAL;
  const Ticket ticket = TicketFromTerms(terms);
  TicketAndKey made;
  if (int err = SealTicket(ticket, keyType, key, made.mutable_encryptedticket())) return err;
  *made.mutable_userkey() = ticket.userkey();
  *made.mutable_usercreds() = ticket.usercreds();
  // Taken from the ticket, not from `terms`, whose expiry may have been cut to the renewal limit.
  made.set_expirytime(ticket.expirytime());
  made.set_creationtimesec(ticket.creationtimesec());
  made.set_maxrenewaldurationsec(ticket.maxrenewaldurationsec());
  if (ticket.canuserimpersonate()) made.set_canuserimpersonate(true);
  *ticketAndKey = std::move(made);
  return 0;
}

int Security::GenerateTicketAndKey(ServerKeyType keyType, const TicketTerms& terms,
                                   TicketAndKey* ticketAndKey) {
  Key key;
  if (int err = GetKey(keyType, &key)) return err;
  return GenerateTicketAndKeyUsingServerKey(keyType, key, terms, ticketAndKey);
}

// The old ticket is opened with the key that its own descriptor names; `keyType` selects the key
// that seals the new one. An expired ticket cannot be renewed, as decrypting it gives ETIME.
int Security::RenewTicketAndKey(ServerKeyType keyType, const TicketAndKey* inTicketAndKey,
                                uint64_t expiryTime, TicketAndKey* ticketAndKey) {
  Key key;
  if (int err = GetKey(keyType, &key)) return err;
  Ticket old;
  if (int err = DecryptTicketAwait(inTicketAndKey->encryptedticket(), &old)) {
    SecurityLog(kSecurityFailure, "RenewTicketAndKey failed to decrypt incoming ticket err %u\n",
                err);
    return err;
  }
  // With a renewal duration of zero the limit is the creation time itself: a ticket created at
  // 1000 gives ESTALE from 1001 on, even if it expires at 2000.
  if (RenewalLimit(old.creationtimesec(), old.maxrenewaldurationsec()) < WallSeconds()) {
    SecurityLog(
        kSecurityWarning,
        "Can not renew the ticket as the ticket has already crossed the max renewal time\n");
    return ESTALE;
  }
  return GenerateTicketAndKeyUsingServerKey(keyType, key, RenewalTerms(old, expiryTime),
                                            ticketAndKey);
}

// Threads that are not RPC threads use table 0. An update or removal reaches just the table of the
// calling thread, so it has to run on each thread whose lookups should see it.
AeHashTable& Security::MyBlacklist() {
  int serverId = 0;
  const bool onRpcThread = GlobalDispatch::IsRPCThread(GlobalDispatch::GetMyCpuQid(), &serverId);
  return aeHashTable_[onRpcThread ? serverId : 0];
}

// Applies to external tickets alone; a blacklist time of 0 means no entry. Milliseconds are cut to
// whole seconds: a time of 5999 blocks tickets created in second 5 or before and lets second 6
// pass. Renewal keeps the creation time, so it does not lift a block.
bool Security::IsTicketBlacklisted(const Ticket* ticket) {
  if (!ticket->isexternal()) return false;
  const uint64_t blacklistMillis = MyBlacklist().GetBlacklistTime(ticket->usercreds().uid());
  return blacklistMillis != 0 && ticket->creationtimesec() <= blacklistMillis / kMillisPerSecond;
}

// Pairs the spans by index and ignores the surplus of the longer one. With `reinitBlacklist`,
// empty spans leave the table empty.
void Security::UpdateBlacklistedAe(std::span<const uint32_t> uids,
                                   std::span<const uint64_t> blacklistTimes, bool reinitBlacklist) {
  AeHashTable& table = MyBlacklist();
  if (reinitBlacklist) table.Clear();
  for (size_t i = 0; i < std::min(uids.size(), blacklistTimes.size()); ++i) {
    table.AddOrModify(uids[i], blacklistTimes[i]);
  }
}

void Security::RemoveBlacklistedAe(std::span<const uint32_t> uids) {
  AeHashTable& table = MyBlacklist();
  for (uint32_t uid : uids) table.Remove(uid);
}

}  // namespace vesk::fs
