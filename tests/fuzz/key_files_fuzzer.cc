// Input: the text of a ticket or key file, in which the first "@" stands for the second part as a
// sealed record, and a third part, which is sealed as that record's ticket.

#include "base/messages.h"
#include "fuzz/fuzz_target.h"
#include "security/stores.h"
#include "support/secure_home.h"

namespace vesk::fs::test {
namespace {

// The length and the bytes of a descriptor.
std::string TicketHead() {
  TicketDescriptor descriptor;
  descriptor.set_keytype(ServerKey);
  // One byte holds the length, so the descriptor must stay short; only its key type is set.
  return static_cast<char>(descriptor.ByteSizeLong()) + descriptor.SerializeAsString();
}

// Puts the sealed ticket behind a plain descriptor, and the record's bytes after that field.
// Protobuf parses joined messages as one merged message, so the record's other fields end up
// beside the ticket.
std::string WithTicket(std::string_view record, std::string_view ticket) {
  std::string blob;
  VESK_CHECK(Security::Encrypt(SecureHome::KeyOf(), ticket, &blob) == 0);
  TicketAndKey field;
  field.set_encryptedticket(TicketHead() + blob);
  return field.SerializeAsString().append(record);  // The record may replace the field.
}

// Walks the ServerKey entries by index until a lookup fails. Results are dropped because damaged
// tickets may rightly be refused; what counts is that no sanitizer objects.
void UseTickets(TicketAndKeyStore& store) {
  Security& security = *Security::GetSecurityInstance();
  char cluster[16];
  TicketAndKey held, renewed;
  for (int i = 0; store.GetTicketAndKeyEntry(ServerKey, i, cluster, sizeof(cluster), &held) == 0;
       ++i) {
    Security::IsTicketAndKeyUsable(&held);
    Ticket ticket;
    static_cast<void>(security.DecryptTicket(held.encryptedticket(), &ticket));
    static_cast<void>(security.RenewTicketAndKey(ServerKey, &held, held.expirytime(), &renewed));
  }
}

}  // namespace

std::vector<std::string> Seeds() {
  Ticket ticket;
  ticket.mutable_usercreds()->set_uid(7);
  ticket.mutable_usercreds()->add_gids(8);
  *ticket.mutable_userkey() = SecureHome::KeyOf();
  ticket.set_expirytime(Security::MAX_EXPIRY_TIME);
  ticket.set_maxrenewaldurationsec(Security::MAX_EXPIRY_TIME);
  ticket.set_isexternal(true);
  TicketAndKey record;
  record.set_expirytime(Security::MAX_EXPIRY_TIME);
  const std::string sealed =
      JoinParts({"# note\nc1 @\n", record.SerializeAsString(), ticket.SerializeAsString()});
  // Leaves the first seed alone, which is already serialized. The second seed has no third part,
  // so these 40 filler bytes stand where a sealed ticket would.
  record.set_encryptedticket(TicketHead() + std::string(40, 't'));
  return {sealed,
          JoinParts({"c1\t@\nc2 " + std::string(46, 'A') + "==", record.SerializeAsString()}),
          JoinParts({"\n@\n", SecureHome::KeyOf().SerializeAsString()})};
}

void TryInput(std::string_view input) {
  static const SecureHome home;
  SecureHome::InstallServerKey();
  Parts parts(input);
  std::string text(parts.Next());
  std::string record(parts.Next());
  // Without a third part the record stays as it came, so an input can also supply its own
  // encrypted ticket, or a key.
  if (!parts.empty()) record = WithTicket(record, parts.Next());
  if (const size_t at = text.find('@'); at != text.npos) {
    text.replace(at, 1, SecureHome::Record(record));
  }

  static_cast<void>(KeyStore().LoadText(ServerKey, text, "key"));
  TicketAndKeyStore store;
  // Both modes load into the same store, so the second pass meets whatever the first left there.
  for (const bool newOnly : {false, true})
    static_cast<void>(store.LoadText(text, "ticket", newOnly));
  store.UseClusterTicketAsServerTicket();
  UseTickets(store);

  // A negative length would turn into a huge size. The buffer is exactly as long as announced, so
  // that a write past it is caught.
  std::vector<uint8_t> out(std::max(GetDecodedLengthForKeyFileData(text), 0));
  static_cast<void>(DecodeDataFromKeyFile(text, out.data(), out.size(), nullptr));
}

}  // namespace vesk::fs::test
