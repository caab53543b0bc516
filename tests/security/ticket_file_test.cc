/*
 * Checks how ticket files and key files are found, judged, parsed and reread, and what is logged
 * when one is refused. Most tests write a file under SecureHome, load it by a lookup or by a Set
 * call, and read back the uid of the ticket held. The lookup itself loads a newer user ticket
 * file, so the order of writes and lookups matters. Captured stderr is checked both for the
 * message that explains a refusal and for the absence of key text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "security/security_log.h"
#include "security/stores.h"
#include "support/secure_home.h"

namespace vesk::fs {
namespace {

using test::SecureHome;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The key of 32 letters k under SecureHome's file key, sealed by OpenSSL.
const std::string kKeyRecord =
    "oKGio6SlpqeoqaqrrK2uryCDSNdzpqYdqPV02oZ/5vvpLigSFV86x5Z5Ad1yXk3sZ/oKd5kl63sbGLjzKOqsC021";

// Gives each test its own SecureHome. home_ is declared first, so it is set up before the Security
// instance is fetched and outlives the other members.
class TicketFileTest : public testing::Test {
 protected:
  static std::string Line(const char* cluster, uint32_t uid, ServerKeyType type = ServerKey) {
    return SecureHome::TicketLine(cluster, SecureHome::MakeTicket({.uid = uid}, type));
  }

  // The uid of the ticket held, or the negated error.
  int UidFor(const char* cluster, ServerKeyType type = ServerKey) {
    // The uids used in these tests are above zero, so a negative result is always an error.
    const int err = security_.GetTicketAndKeyForCluster(type, cluster, &ticket_);
    return err ? -err : static_cast<int>(ticket_.usercreds().uid());
  }

  SecureHome home_;
  Security& security_ = *Security::GetSecurityInstance();
  TicketAndKey ticket_;
};

TEST_F(TicketFileTest, LoadsTicketsThatOpenAndLogsNoneOfThem) {
  // Raises the log level so that the progress messages are written and can be searched for leaked
  // secrets.
  security_logLevel = kSecurityProgress;
  const std::string text =
      "# note\n\n \t# note\n" + Line("a", 1) + "\t" + Line("b", 2, VkfsUtilKey);
  // Cuts the final newline and adds words after the record: a last line without a newline must
  // load, and what follows the record is ignored.
  home_.Replace("ticket", text.substr(0, text.size() - 1) + " further words");
  CaptureStderr();
  EXPECT_EQ(UidFor("b"), 2);
  // Cluster names are compared with case, so A does not find the ticket for a.
  EXPECT_EQ(UidFor("A"), -ENOENT);
  EXPECT_EQ(UidFor("a"), 1);
  SecureHome::InstallServerKey();
  Ticket opened;
  EXPECT_EQ(security_.DecryptTicket(ticket_.encryptedticket(), &opened), 0);
  const std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Adding TicketAndKey entry for cluster a\n"));
  // No run of 32 base64 characters and no unprintable byte may appear, as either could be part of
  // a ticket or key.
  EXPECT_THAT(log, Not(testing::ContainsRegex("[A-Za-z0-9+]{32}|[^[:print:]\n]")));
}

TEST_F(TicketFileTest, ReadsTheFileAgainOnlyWhenItIsNewer) {
  EXPECT_EQ(UidFor("a"), -ENOENT);
  home_.Replace("ticket", Line("a", 1) + Line("b", 2));
  EXPECT_EQ(UidFor("a"), 1);

  // Puts the old modification time back after writing new contents. The file then doesn't count as
  // updated, and the ticket for c stays unknown.
  const auto time = std::filesystem::last_write_time(home_.ticket_file());
  home_.Write("ticket", Line("a", 3) + Line("c", 4));
  std::filesystem::last_write_time(home_.ticket_file(), time);
  EXPECT_FALSE(security_.IsTicketFileUpdated());
  EXPECT_EQ(UidFor("c"), -ENOENT);

  home_.Replace("ticket", Line("a", 3));
  EXPECT_TRUE(security_.IsTicketFileUpdated());
  EXPECT_EQ(UidFor("a"), 3);
  std::filesystem::remove(home_.ticket_file());
  // The second file had no line for b and is now gone as well, yet b keeps its ticket: neither a
  // reload nor a missing file drops tickets already held.
  EXPECT_EQ(UidFor("b"), 2);
}

// The first line keeps its code; the second says, in plain words and with the line's number, what
// is wrong with the record. Neither shows any of the line's text, which may be a key.
TEST_F(TicketFileTest, BadLineEndsTheLoadWithACodeAndAMessage) {
  const std::string good = Line("b", 2);
  const std::string verifiesNot = "The record on line 3 of f does not verify with the file key";
  const struct {
    std::string line;
    int result;
    const char* message;
    std::string says;
  } cases[] = {
      {"b", EINVAL, "TicketAndKey file f parsing failed on line 3\n",
       "Line 3 of f has no record after its cluster name\n"},
      {kKeyRecord, EINVAL, "parsing failed on line 3\n", "Line 3 of f has no record"},
      // The file key itself, as when the ticket file's location names it.
      {SecureHome::kFileKey, EINVAL, "parsing failed on line 3\n", "Line 3 of f has no record"},
      {"b " + std::string(32, 'A'), EBADF,
       "(decode phase) the TicketAndKeyFile entry for file f err 9",
       "The record on line 3 of f is too short to be a record"},
      {"b " + std::string(33, 'A'), EBADF, "err 22", verifiesNot},
      {"b " + std::string(50, '!'), EBADF, "err 22", verifiesNot},
      {good.substr(0, good.size() - 9), EBADF, "err 22", verifiesNot},
      {"b " + std::string(90000, 'A'), E2BIG, "line too big", "line too big"},
      {"b " + SecureHome::Record("\xff"), EBADF, "(parse protobuf phase)",
       "The record on line 3 of f verifies, but holds no ticket"},
      {"b " + SecureHome::Record("\x20\x01"), EBADF, "Failed to parse ticket in",
       "its ticket names no key type"},
      // A descriptor of key type 4, under which nothing can be stored.
      {"b " + SecureHome::Record("\x0a\x03\x02\x08\x04"), EBADF, "Failed to parse ticket in",
       "its ticket names no key type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    TicketAndKeyStore store;
    CaptureStderr();
    EXPECT_EQ(store.LoadText(Line("a", 1) + "\n" + c.line + "\n" + Line("c", 3), "f"), c.result);
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_THAT(log, HasSubstr(c.says));
    // A shorter line, such as the bare b, would turn up in ordinary log words, so the check is
    // left out for it.
    if (c.line.size() >= 8) {
      EXPECT_THAT(log, Not(HasSubstr(c.line.substr(0, 8))));
    }
    // Loading stops at the bad line but is not undone: the ticket before it is held, the one after
    // it is not.
    EXPECT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "a", &ticket_), 0);
    EXPECT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "c", &ticket_), ENOENT);
  }
}

// A FIFO would be read as whatever its writer gives, or as nothing at all, and pass for an empty
// file; a directory is no file to read either.
TEST_F(TicketFileTest, OnlyARegularFileIsReadForTicketsOrKeys) {
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  const std::string fifo = home_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = home_.Path("directory");
  std::filesystem::create_directory(directory);
  for (const std::string& file : {fifo, directory}) {
    SCOPED_TRACE(file);
    CaptureStderr();
    EXPECT_EQ(security_.SetTicketAndKeyFile(file), EINVAL);
    EXPECT_EQ(security_.SetKeyFile(ServerKey, file), EINVAL);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("Ticket or key file " + file + " is not used: it is not a regular file"));
  }
}

TEST_F(TicketFileTest, OtherFilesAddToOrReplaceTheTicketsHeld) {
  ASSERT_EQ(security_.SetTicketAndKeyFile(home_.Write("one", Line("a", 1))), 0);
  const std::string two =
      home_.Write("two", Line("a", 2) + Line("b", 3) + Line("b", 4, ClusterKey));
  // Adding fills gaps only: a keeps uid 1 although the file has 2 for it, while b is new and gets
  // a server ticket and a cluster ticket.
  ASSERT_EQ(security_.AddNewVeskServerTicketEntries(two), 0);
  EXPECT_EQ(UidFor("a"), 1);
  EXPECT_EQ(UidFor("b"), 3);
  // The cluster ticket for b, uid 4, takes the place of its server ticket, uid 3.
  security_.UseClusterTicketAsServerTicket();
  EXPECT_EQ(UidFor("b"), 4);

  // Room for one letter and its terminator. With a size of 1 the name doesn't fit and the result
  // is E2BIG; index 2 is past the two server tickets held.
  char name[2];
  ASSERT_EQ(security_.GetTicketAndKeyEntry(ServerKey, 0, name, 2, &ticket_), 0);
  EXPECT_STREQ(name, "b");
  EXPECT_EQ(security_.GetTicketAndKeyEntry(ServerKey, 1, name, 1, &ticket_), E2BIG);
  EXPECT_EQ(security_.GetTicketAndKeyEntry(ServerKey, 2, name, 2, &ticket_), ENOENT);

  // A file that can't be found leaves the earlier choice in force, so the next lookup rereads the
  // newer "one" and finds uid 5.
  EXPECT_EQ(security_.SetTicketAndKeyFile(home_.Path("missing")), ENOENT);
  home_.Replace("one", Line("a", 5));
  EXPECT_EQ(UidFor("a"), 5);
}

// Another user who could write the file could make this process act as anyone.
TEST_F(TicketFileTest, AFileThatOthersCouldHaveWrittenIsNotUsed) {
  const uid_t self = geteuid();
  const uid_t stranger = getpwnam("daemon")->pw_uid;
  const std::string strangers = "it belongs to uid " + std::to_string(stranger) +
                                ", not to this user (uid " + std::to_string(self) + ") or root";
  const struct {
    std::filesystem::perms mode;
    bool byStranger;  // Only root can give a file away.
    std::string why;
  } cases[] = {
      {std::filesystem::perms(0620), false, "group or others may write it (mode 0620)"},
      {std::filesystem::perms(0602), false, "group or others may write it (mode 0602)"},
      {std::filesystem::perms(0600), true, strangers},
      {std::filesystem::perms(0644), false, ""},
  };
  // The accepted mode comes last, so no ticket for a has been loaded yet when the refused cases
  // expect ENOENT.
  for (const auto& [mode, byStranger, why] : cases) {
    if (byStranger && self != 0) continue;
    const std::string file = home_.Write("tickets", Line("a", 7));
    std::filesystem::permissions(file, mode);
    // The path is the same in every round, so both mode and owner are set each time. The group
    // argument of -1 leaves the group alone.
    ASSERT_EQ(chown(file.c_str(), byStranger ? stranger : self, -1), 0);
    CaptureStderr();
    EXPECT_EQ(security_.SetTicketAndKeyFile(file), why.empty() ? 0 : EACCES) << why;
    const std::string log = GetCapturedStderr();
    if (!why.empty()) {
      EXPECT_THAT(log, HasSubstr("Ticket file " + file + " is not used: " + why));
    }
    EXPECT_EQ(UidFor("a"), why.empty() ? 7 : -ENOENT) << why;
  }
}

TEST_F(TicketFileTest, AUserTicketFileThatOthersCouldHaveWrittenGivesNoTicket) {
  home_.Replace("ticket", Line("a", 1));
  std::filesystem::permissions(home_.ticket_file(), std::filesystem::perms(0666));
  CaptureStderr();
  // A lookup reports a refused user ticket file as ENOENT, not as the EACCES that
  // SetTicketAndKeyFile gives, so only the log tells the reason.
  EXPECT_EQ(UidFor("a"), -ENOENT);
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("Ticket file " + home_.ticket_file() + " is not used: group or others"));
}

TEST_F(TicketFileTest, DefaultLocationNamesTheEffectiveUser) {
  // With the variable unset the path is built from the effective uid: 1000 gives
  // /tmp/veskticket_1000.
  unsetenv("VESK_TICKETFILE_LOCATION");
  EXPECT_EQ(security_.GetUserTicketAndKeyFileLocation(),
            "/tmp/veskticket_" + std::to_string(geteuid()));
}

TEST_F(TicketFileTest, KeyFileGivesItsFirstRecord) {
  // A file with nothing but notes is accepted though it holds no key, so GetKey must find none
  // after any of these cases. They run before the good file, whose key would be found.
  const std::pair<std::string, int> cases[] = {
      {"# only a note\n", 0},
      {"!!!!\n", EBADF},
      {kKeyRecord.substr(4), EBADF},
      {std::string(400, 'A'), E2BIG},
  };
  Key key;
  for (const auto& [text, result] : cases) {
    EXPECT_EQ(security_.SetKeyFile(RadiKey, home_.Write("key", text)), result) << text;
    EXPECT_EQ(security_.GetKey(RadiKey, &key), ENOENT);
  }
  // Only the first record counts: the junk after it is not an error.
  ASSERT_EQ(security_.SetKeyFile(RadiKey, home_.Write("key", "#\n" + kKeyRecord + "\njunk\n")), 0);
  ASSERT_EQ(security_.GetKey(RadiKey, &key), 0);
  EXPECT_EQ(key.key(), std::string(32, 'k'));
}

TEST_F(TicketFileTest, RecordsFillBuffersOfTheAnnouncedLengths) {
  // Sizes 10, 11 and 12 leave different remainders modulo 3, so each way of padding base64 comes
  // up. The announced length must be exact: one byte less is refused.
  for (int size : {0, 10, 11, 12, 200}) {
    const std::string data = test::RandomBytes(size);
    uint8_t text[400], decoded[200];
    int length = GetEncodedLengthForKeyFileData(size), written = -1;
    EXPECT_EQ(EncodeDataForWritingToKeyFile(data, text, length - 1, &written), ENOSPC);
    ASSERT_EQ(EncodeDataForWritingToKeyFile(data, text, length, &written), 0);
    ASSERT_EQ(written, length);
    const std::string record(text, text + length);
    EXPECT_EQ(GetDecodedLengthForKeyFileData(record), size);
    // For size 0 this passes a room of -1, which must be refused like any other shortage.
    EXPECT_EQ(DecodeDataFromKeyFile(record, decoded, size - 1, &written), ENOSPC);
    ASSERT_EQ(DecodeDataFromKeyFile(record, decoded, size, &written), 0);
    EXPECT_EQ(std::string(decoded, decoded + written), data);
  }
}

TEST_F(TicketFileTest, NothingIsReadWithoutAWellFormedFileKey) {
  home_.Replace("ticket", Line("a", 1));
  const std::string digits = SecureHome::kFileKey;
  // Stands for a missing file key, one that is a digit short, and one of the right length whose
  // last character is no hex digit.
  for (const std::string& key : {std::string(), digits.substr(1), digits.substr(1) + "g"}) {
    const std::string path = home_.Write("conf/filekey", key);
    // The file was written just to learn its path; removing it makes this the missing file, not an
    // empty one.
    if (key.empty()) std::filesystem::remove(path);
    std::string text;
    CaptureStderr();
    EXPECT_EQ(EncodeDataForWritingToKeyFile("data", &text), ENOKEY);
    EXPECT_EQ(security_.SetTicketAndKeyFile(home_.ticket_file()), ENOKEY);
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(path));
    // These 16 digits occur in both malformed keys, so finding them in the log would mean that key
    // text was printed.
    EXPECT_THAT(log, Not(HasSubstr(digits.substr(1, 16))));
  }
  EXPECT_EQ(UidFor("a"), -ENOENT);
}

}  // namespace
}  // namespace vesk::fs
