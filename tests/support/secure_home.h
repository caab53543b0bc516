// Header-only, since the support library links no layer: its users link vesk_security.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "security.pb.h"
#include "security/key_file.h"
#include "security/security.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {

// The installation root of a secure cluster, to which this process's environment points from
// construction on. The keys are the same in every process, so a peer may make a home of its own.
class SecureHome : public TempDir {
 public:
  static constexpr char kFileKey[] =
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

  SecureHome() {
    Write("conf/filekey", std::string(kFileKey) + "\n");
    setenv("VESK_HOME", path().c_str(), 1);
    setenv("VESK_TICKETFILE_LOCATION", ticket_file().c_str(), 1);
  }

  std::string ticket_file() const { return Path("ticket"); }

  // As TempDir::Write, for the user alone whatever the umask, since a ticket file that others may
  // write is not used.
  std::string Write(std::string_view name, std::string_view contents) const {
    const std::string file = TempDir::Write(name, contents);
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return file;
  }

  // The settings that give a ChildProcess this home.
  std::vector<std::string> environment() const {
    return {"VESK_HOME=" + path(), "VESK_TICKETFILE_LOCATION=" + ticket_file()};
  }

  static Key KeyOf(ServerKeyType type = ServerKey) {
    Key key;
    key.set_key(RandomBytes(Security::KeySizeInBytes, 1000 + type));
    return key;
  }

  // Lets this process open the tickets of that type.
  static void InstallServerKey(ServerKeyType type = ServerKey) {
    const Key key = KeyOf(type);
    Security::GetSecurityInstance()->SetKey(type, &key);
  }

  // A ticket sealed with KeyOf(type); without an expiry in the terms, it never expires.
  static TicketAndKey MakeTicket(TicketTerms terms, ServerKeyType type = ServerKey) {
    if (terms.expiryTime == 0) terms.expiryTime = Security::MAX_EXPIRY_TIME;
    TicketAndKey ticket;
    VESK_CHECK(Security::GenerateTicketAndKeyUsingServerKey(type, KeyOf(type), terms, &ticket) ==
               0);
    return ticket;
  }

  static std::string Record(std::string_view data) {
    std::string text;
    VESK_CHECK(EncodeDataForWritingToKeyFile(data, &text) == 0);
    return text;
  }

  static std::string TicketLine(std::string_view cluster, const TicketAndKey& ticket) {
    return std::string(cluster) + " " + Record(ticket.SerializeAsString()) + "\n";
  }

  // Replaces a file in one step, by one that is newer however coarse the file system's clock is.
  std::string Replace(std::string_view name, std::string_view contents) const {
    const std::string fresh = Write(std::string(name) + ".new", contents);
    if (std::filesystem::exists(Path(name))) {
      std::filesystem::last_write_time(
          fresh, std::filesystem::last_write_time(Path(name)) + std::chrono::seconds(1));
    }
    std::filesystem::rename(fresh, Path(name));
    return Path(name);
  }

  void WriteUserTicket(std::string_view cluster, const TicketAndKey& ticket) const {
    Replace("ticket", TicketLine(cluster, ticket));
  }

  void WriteClusterList(std::string_view text) const { Replace("conf/vesk-clusters.conf", text); }
};

}  // namespace vesk::fs::test
