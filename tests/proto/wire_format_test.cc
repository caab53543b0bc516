// The stand-in cluster shares the client's schemas, so no exchange between the two can show a wrong
// field number or type. These bytes were worked out by hand.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/messages.h"
#include "dbserver.pb.h"
#include "fileserver.pb.h"
#include "radi_alarms.pb.h"
#include "radi_nodes.pb.h"
#include "rpcheader.pb.h"
#include "support/bytes.h"

namespace vesk::fs {
namespace {

std::string Encode(const MessageLite& message) {
  std::string bytes;
  EXPECT_EQ(SerializeMessage(message, &bytes), 0);
  return test::ToHex(bytes);
}

// Checks that `message` encodes to `hex`, and that `hex` decodes to the same again.
template <typename Message>
void ExpectWireForm(const Message& message, std::string_view hex) {
  // Going through bytes and back evens out the spacing, so callers may group the hex as they like.
  const std::string bytes = test::FromHex(hex);
  EXPECT_EQ(Encode(message), test::ToHex(bytes));

  Message parsed;
  ASSERT_EQ(ParseMessage(bytes, &parsed), 0);
  // A field number or wire type that the schema does not know would land here and still be encoded
  // again unchanged, so comparing bytes alone would miss it.
  EXPECT_EQ(parsed.unknown_fields(), "");
  EXPECT_EQ(Encode(parsed), test::ToHex(bytes));
}

// 2049.16.2: 08 81 10  10 10  18 02
void FillFid(FidMsg* fid) {
  // Varints carry seven bits a byte, lowest first: 2049 is 16 * 128 + 1, hence 81 10.
  fid->set_cid(2049);
  fid->set_cinum(16);
  fid->set_uniq(2);
}

// 08 e8 07  10 64  10 14
void FillCreds(CredentialsMsg* creds) {
  creds->set_uid(1000);
  // Each gid has a tag of its own, as the list is not packed.
  creds->add_gids(100);
  creds->add_gids(20);
}

void FillTime(FileTimeMsg* time, uint32_t sec, uint32_t husec) {
  time->set_sec(sec);
  time->set_husec(husec);
}

TEST(WireFormatTest, RpcHeader) {
  RpcHeader header;
  header.set_version(1);
  header.set_epoch(7);
  // The program takes the upper 16 bits and the procedure the lower 16, giving 0x0fa10001 here.
  header.set_program_proc(SecureServerProgramId << 16 | ChallengeResponseProc);
  header.set_sequence(300);
  header.set_callid(5);
  header.set_request(true);
  header.set_port(5660);
  header.add_ipaddr(0x0a000001);
  header.add_ipaddr(0xc0a80001);
  header.set_donottimeout(true);
  header.set_connid(9);
  header.mutable_sessionkey()->set_key("k1");
  header.mutable_nextsessionkey()->set_key("k2");
  header.set_keynum(2);
  // Tags 15 and 1d announce four fixed bytes, low byte first, so the epoch is 07 00 00 00 and
  // program_proc 01 00 a1 0f. The plain numbers around them are varints: 300 is ac 02 and port
  // 5660 is 9c 2c.
  ExpectWireForm(header,
                 "08 01  15 07 00 00 00  1d 01 00 a1 0f  20 ac 02  28 05  30 01  38 9c 2c"
                 "50 81 80 80 50  50 81 80 a0 85 0c  58 01  60 09"
                 "6a 04 0a 02 6b 31  72 04 0a 02 6b 32  78 02");
}

TEST(WireFormatTest, TicketAndKey) {
  TicketAndKey ticket;
  // The length is given because the ticket has a zero byte, at which a plain C string would end.
  ticket.set_encryptedticket(std::string("\x02\x08\x01\x00\xff", 5));
  ticket.mutable_userkey()->set_key("uk");
  FillCreds(ticket.mutable_usercreds());
  ticket.mutable_usercreds()->set_username("ann");
  // Needs more than 32 bits, and so shows that the field is not cut to them: five varint bytes, 80
  // 80 80 80 10.
  ticket.set_expirytime(uint64_t{1} << 32);
  ticket.set_creationtimesec(1000);
  ticket.set_maxrenewaldurationsec(3600);
  ticket.set_canuserimpersonate(true);
  ExpectWireForm(ticket,
                 "0a 05 02 08 01 00 ff  12 04 0a 02 75 6b"
                 "1a 0c 08 e8 07 10 64 10 14 22 03 61 6e 6e"
                 "20 80 80 80 80 10  28 e8 07  30 90 1c  38 01");
}

TEST(WireFormatTest, AttributesWithEveryField) {
  // Fields set to false or zero are still written, as with 50 00 for cancompressgene, because
  // presence is tracked apart from the value.
  AttrMsg attr;
  attr.set_type(FTVolLink);
  attr.set_mode(0644);
  attr.set_nlink(3);
  attr.set_uid(1000);
  attr.set_gid(100);
  // Takes six varint bytes, five of 80 and then 01, as five bytes of seven bits end just below
  // 2^35.
  attr.set_size(uint64_t{1} << 35);
  attr.set_nblocks(17);
  attr.set_cancompress(true);
  attr.set_cancompressgene(false);
  attr.set_chunksize(1 << 28);
  attr.set_chunksizegene(65536);
  FillTime(attr.mutable_atime(), 1, 0);
  FillTime(attr.mutable_mtime(), 2, 5000);
  FillTime(attr.mutable_ctime(), 3, 9999);
  attr.set_keytype(VarKey);
  attr.set_volname("vol");
  FillFid(attr.mutable_parent());
  attr.set_numreplicas(6);
  attr.set_isvesksymlink(false);
  attr.set_isweakvollink(true);
  attr.mutable_vollinkattr()->set_type(VolLinkAttrTypeMirror);
  attr.mutable_vollinkattr()->set_hidden(true);
  attr.set_compressortype(FCT_OFF);
  attr.set_sealed(true);
  attr.set_btreebulkcapable(false);
  attr.set_btreeunstable(true);
  attr.set_subtype(FSTDevChar);
  attr.set_version(11);
  attr.set_major(8);
  attr.set_minor(9);
  attr.set_deleteflags(DeleteTypeRecursive);
  attr.set_wiresecurityenabled(true);
  attr.set_audit(false);
  attr.set_childuniq(12);
  attr.set_xattrinum(13);
  attr.set_hasace(true);
  attr.set_committed(false);
  attr.set_uncommitted(true);
  // From field 16 on a tag takes two bytes: 80 01 is field 16 and 80 02 is field 32.
  ExpectWireForm(attr,
                 "10 04  18 a4 03  20 03  28 e8 07  30 64  38 80 80 80 80 80 01  40 11"
                 "48 01  50 00  58 80 80 80 80 01  60 80 80 04"
                 "6a 04 08 01 10 00  72 05 08 02 10 88 27  7a 05 08 03 10 8f 4e"
                 "80 01 03  8a 01 03 76 6f 6c  92 01 07 08 81 10 10 10 18 02  98 01 06"
                 "a0 01 00  a8 01 01  b2 01 04 18 02 20 01  b8 01 1f  c0 01 01  c8 01 00"
                 "d0 01 01  d8 01 04  e0 01 0b  e8 01 08  f0 01 09  f8 01 02"
                 "80 02 01  88 02 00  90 02 0c  98 02 0d  a0 02 01  a8 02 00  b0 02 01");
}

TEST(WireFormatTest, ServerWhoseAddressIsNegative) {
  Server server;
  server.set_serverid(42);
  server.set_state(Server::RESYNC);
  IPAddress* address = server.add_ips();
  // A negative int32 is sign-extended to 64 bits before it is encoded, so this host takes ten
  // bytes, where the unsigned ipaddr of RpcHeader takes five for the same address.
  address->set_host(static_cast<int32_t>(0xc0a80001));  // 192.168.0.1
  address->set_port(5660);
  server.set_hostname("n1");
  server.set_topology("/r");
  server.add_secondaryports(5692);
  ExpectWireForm(server,
                 "08 2a  20 02  32 0e 08 81 80 a0 85 fc ff ff ff ff 01 10 9c 2c"
                 "3a 02 6e 31  5a 02 2f 72  70 bc 2c");
}

TEST(WireFormatTest, ReadRequest) {
  ReadFileRequest read;
  FillFid(read.mutable_fid());
  read.set_offset(65536);
  read.set_count(16384);
  read.set_shmsegid(3);
  read.add_shmindex(5);
  read.add_shmindex(6);
  read.set_isremote(false);
  FillCreds(read.mutable_creds());
  read.set_clientid(uint64_t{1} << 32 | 1);
  read.set_maxcompressortype(FCT_ZLIB);
  read.set_checkpermsforowner(true);
  ExpectWireForm(read,
                 "0a 07 08 81 10 10 10 18 02  10 80 80 04  18 80 80 01  28 03  30 05  30 06"
                 "40 00  4a 07 08 e8 07 10 64 10 14  60 81 80 80 80 10  68 03  98 01 01");
}

TEST(WireFormatTest, WriteRequestHasCountBeforeOffset) {
  WriteFileRequest write;
  FillFid(write.mutable_fid());
  // Offset is field 3 and count field 2 here, while ReadFileRequest has them the other way round.
  // Both are varints, so a swap would still parse and only the values would be wrong.
  write.set_offset(65536);
  write.set_count(8192);
  write.set_needrespattrs(true);
  write.set_isremote(true);
  FillCreds(write.mutable_creds());
  WriteRequestBlockInfo* block = write.add_blockinfo();
  block->set_length(300);
  block->set_iscompressed(true);
  // Unsigned, so all 32 bits set take five bytes, not the ten of a negative int32.
  block->set_crc(0xffffffff);
  ShmIovec* piece = block->add_shmiov();
  piece->set_base(8192);
  piece->set_len(300);
  write.set_compressortype(FCT_LZ4);
  write.set_encryptedlength(332);
  write.mutable_datakey()->set_key("dk");
  ExpectWireForm(write,
                 "0a 07 08 81 10 10 10 18 02  10 80 40  18 80 80 04  38 01  40 01"
                 "5a 07 08 e8 07 10 64 10 14"
                 "6a 13 08 ac 02 18 01 20 ff ff ff ff 0f 2a 06 08 80 40 10 ac 02"
                 "90 01 02  a0 01 cc 02  aa 01 04 0a 02 64 6b");
}

TEST(WireFormatTest, PutRequestWithFamilies) {
  PutRequest put;
  FillFid(put.mutable_tablet());
  put.set_schemaversion(4);
  CompressedRow* row = put.add_compressedrows();
  row->set_crc(99);
  row->set_payloadlength(40);
  row->set_compressedkeylength(10);
  row->set_isdelete(false);
  // Each family is an entry of its own, in the order added: 3a 04 08 01 10 0a, then 3a 04 08 02 10
  // 14.
  for (int id : {1, 2}) {
    FamilyValueIndex* family = row->add_families();
    family->set_id(id);
    family->set_length(10 * id);
  }
  put.set_puttype(RecStable);
  ExpectWireForm(put,
                 "0a 07 08 81 10 10 10 18 02  10 04"
                 "1a 14 08 63 10 28 18 0a 30 00 3a 04 08 01 10 0a 3a 04 08 02 10 14  20 04");
}

TEST(WireFormatTest, StatusThatIsNotTheFirstField) {
  radi::AlarmViewResponse response;
  response.set_status(5);
  // Tag 10 is field 2 as a varint; a status in field 1 would be 08 05.
  ExpectWireForm(response, "10 05");
}

TEST(WireFormatTest, PackedList) {
  radi::DbStats stats;
  stats.mutable_dbnodestats()->add_durations(1);
  stats.mutable_dbnodestats()->add_durations(2);
  // Packed: one tag and a length of two, then both values. Unpacked they would be 08 01 08 02.
  ExpectWireForm(stats, "0a 04 0a 02 01 02");
}

}  // namespace
}  // namespace vesk::fs
