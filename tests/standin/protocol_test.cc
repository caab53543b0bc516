// The stand-in cluster on the wire, where the client's tests could not tell its faults from their
// own: bare calls through the transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "cluster_fixture/cluster.h"
#include "compress/compressor.h"
#include "fileserver.pb.h"
#include "radi.pb.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "security/security.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

constexpr size_t kBlock = 8192;
constexpr size_t k64K = 65536;

void SetFid(const Fid& fid, FidMsg* message) {
  message->set_cid(fid.cid);
  message->set_cinum(fid.cinum);
  message->set_uniq(fid.uniq);
}

// Gives each test a cluster of its own and helpers that send single requests to a server of the
// test's choice. The helpers return errors instead of checking them, except Read and Compressed,
// which expect success. Tests change uid_ and keyType_ between calls to speak as somebody else.
class StandinTest : public testing::Test {
 protected:
  explicit StandinTest(const ClusterOptions& options = {.secure = false}) : cluster_(options) {
    EXPECT_GE(RpcThr::Initialize(0), 0);
  }

  // The transport's error, or else the reply's status.
  template <typename Request, typename Response>
  int Call(const ClusterServer& server, Procedure procedure, Request request, Response* response,
           const BulkData& data = {}) {
    // Credentials that the caller has set are sent as they are, which lets a test send incomplete
    // ones. The request is taken by value, so filling them in here leaves the caller's message
    // unchanged and it can be sent again under another uid_.
    if (!request.has_creds()) {
      request.mutable_creds()->set_uid(uid_);
      request.mutable_creds()->add_gids(uid_);
    }
    const uint32_t ip = server.ip();
    RpcBinding* binding = RpcBinding::GetBindingTo(
        {&ip, 1}, server.port(),
        {.clusterName = cluster_.secure() ? cluster_.name().c_str() : nullptr,
         .keyType = keyType_});
    const int err =
        RpcThr::SendRequest(binding, procedure.program, procedure.id, request, response, data);
    return err != 0 ? err : response->status();
  }

  int Getattr(const ClusterServer& server, const Fid& fid) {
    GetattrRequest request;
    SetFid(fid, request.mutable_node());
    GetattrResponse response;
    return Call(server, GetattrProc, request, &response);
  }

  // The new directory goes into the root. The server is a parameter so that a test can also ask
  // one that is not the master of the root's container.
  int Mkdir(const ClusterServer& server, const std::string& name) {
    MkdirRequest request;
    SetFid(cluster_.FidOf("/"), request.mutable_parent());
    request.set_name(name);
    request.set_needrespattrs(true);
    request.mutable_sattr()->set_mode(0755);
    request.mutable_sattr()->set_uid(uid_);
    request.mutable_sattr()->set_gid(0);
    MkdirResponse response;
    return Call(server, MkdirSUProc, request, &response);
  }

  // Writes one block, or a part of one, to a file without chunks.
  int Write(const Fid& fid, uint64_t offset, std::string bytes, bool compress = false) {
    WriteFileRequest request;
    SetFid(fid, request.mutable_fid());
    request.set_offset(offset);
    // The count is the plain length, so it is set before the bytes are replaced by their
    // compressed form. The block's length and check word further down describe the bytes as sent:
    // a compressed block of 8192 has a count of 8192 and a smaller block length.
    request.set_count(bytes.size());
    request.set_isremote(true);
    request.set_compressortype(FCT_LZ4);
    request.set_needrespattrs(true);
    request.set_checkpermsforowner(true);
    if (compress) bytes = Compressed(bytes);
    WriteRequestBlockInfo* block = request.add_blockinfo();
    block->set_length(bytes.size());
    block->set_iscompressed(compress);
    block->set_crc(XorCrc32::ComputeUnalign(bytes.data(), offset, bytes.size()));
    const iovec data = {bytes.data(), bytes.size()};
    WriteFileResponse response;
    return Call(cluster_.MasterOf(fid.cid), FileWriteMCProc, request, &response,
                {.request = {&data, 1}});
  }

  // The bytes as they travel.
  std::string Read(const Fid& fid, uint64_t offset, uint32_t count, ReadFileResponse* response) {
    ReadFileRequest request;
    SetFid(fid, request.mutable_fid());
    request.set_offset(offset);
    request.set_count(count);
    request.set_isremote(true);
    request.set_maxcompressortype(FCT_ZLIB);
    request.set_checkpermsforowner(true);
    request.set_clientid(1);
    // Sealed data is longer than the plain bytes by the encryption overhead, so the buffer has
    // room for it beyond the count. It is cut down to what was received.
    std::string bytes(count + Security::EncryptionOverHeadBytes, '\0');
    const iovec room = {bytes.data(), bytes.size()};
    uint32_t received = 0;
    EXPECT_EQ(Call(cluster_.FileServer(), FileReadMCProc, request, response,
                   {.reply = {&room, 1}, .replyBytes = &received}),
              0);
    return bytes.substr(0, received);
  }

  // The block must hold kBlock bytes, since the compressor is told to read that many. The result
  // must fit into kBlock bytes too.
  static std::string Compressed(const std::string& block) {
    std::string bytes(kBlock, '\0');
    const iovec room = {bytes.data(), bytes.size()};
    uint16_t length = 0;
    EXPECT_EQ(Compressor::Compress(FCT_LZ4, block.data(), kBlock, &room, 1, &length, nullptr), 0);
    return bytes.substr(0, length);
  }

  Cluster cluster_;
  // The caller's user, and also its only group.
  uint32_t uid_ = 0;
  // The kind of key that the next binding is made with.
  ServerKeyType keyType_ = ServerKey;
};

TEST_F(StandinTest, WalkStopsWhereTheClientMustTakeOver) {
  cluster_.WriteFile("/a/file");
  cluster_.MakeSymlink("/a/link", "/a");
  cluster_.MakeVolume("v", {.mountAt = "/a/mount"});
  cluster_.MakeDirectoryInNewContainer("/a/far");
  cluster_.MakeDirectory("/a/closed", {.mode = 0700, .uid = 7});
  // The results count the components that were resolved, including the one at which the walk
  // stops: "a" and "link" make 2, though "x" is never reached. A missing name adds none, so that
  // walk has 1. Stopping at a link or at another container is no error, and the status stays 0.
  const struct {
    std::vector<std::string> path;
    int status;
    PathWalkStatus end;
    int results;
  } cases[] = {
      {{"a", "..", "a", ".", "file"}, 0, WalkDone, 5},
      {{"a", "link", "x"}, 0, WalkAbortedAtSymlink, 2},
      {{"a", "mount", "x"}, 0, WalkAbortedAtVolLink, 2},
      {{"a", "far", "x"}, 0, WalkAbortedAtContainer, 2},
      {{"a", "missing", "x"}, ENOENT, WalkAbortedOnError, 1},
      {{"a", "file", "x"}, ENOTDIR, WalkAbortedOnError, 2},
      {{"a", "closed", "x"}, EACCES, WalkAbortedOnError, 2},
      {{"a/file"}, EINVAL, WalkAbortedOnError, 0},
  };
  // User 8 is neither the owner of /a/closed, whose mode 0700 shuts out others, nor root.
  uid_ = 8;
  for (const auto& [path, status, end, results] : cases) {
    SCOPED_TRACE(testing::PrintToString(path));
    PathWalkPlusRequest request;
    SetFid(cluster_.FidOf("/"), request.mutable_parent());
    for (const std::string& name : path) request.add_pathcomponents(name);
    PathWalkPlusResponse response;
    EXPECT_EQ(Call(cluster_.FileServer(), PathWalkPlusProc, request, &response), status);
    EXPECT_EQ(response.pstatus(), end);
    EXPECT_EQ(response.presult_size(), results);
  }
}

// A directory that moves to another parent has its ".." changed, so it must be writable.
TEST_F(StandinTest, RenameChecksTheStickyBitAndTheRightToChangeADirectorysParent) {
  cluster_.MakeDirectory("/t", {.mode = 01777, .uid = 7});
  cluster_.MakeDirectory("/t/mine", {.mode = 0555, .uid = 8});
  cluster_.MakeDirectory("/t/theirs", {.mode = 0777, .uid = 9});
  cluster_.MakeDirectory("/t/closed", {.mode = 0755, .uid = 9});
  cluster_.MakeDirectory("/out", {.mode = 0777, .uid = 0});
  // In the sticky /t, an entry may be moved by its owner, the owner of /t (7) or root. So 8 gets
  // EPERM for "theirs", but EACCES for its own "mine", which has mode 0555 and would change its
  // parent; within /t the same rename succeeds. User 7 passes the sticky bit, yet cannot write to
  // "closed". The order matters: the refused moves come first, while the entries are still in /t.
  const struct {
    uint32_t uid;
    std::string from, fromName, to, toName;
    int status;
  } cases[] = {
      {8, "/t", "mine", "/out", "mine", EACCES},     {8, "/t", "theirs", "/out", "theirs", EPERM},
      {7, "/t", "closed", "/out", "closed", EACCES}, {8, "/t", "mine", "/t", "renamed", 0},
      {7, "/t", "theirs", "/out", "theirs", 0},      {0, "/t", "closed", "/out", "closed", 0},
  };
  for (const auto& [uid, from, fromName, to, toName, status] : cases) {
    SCOPED_TRACE(from + "/" + fromName + " by " + std::to_string(uid));
    RenameRequest request;
    SetFid(cluster_.FidOf(from), request.mutable_srcparent());
    request.set_srcname(fromName);
    SetFid(cluster_.FidOf(to), request.mutable_dstparent());
    request.set_dstname(toName);
    request.set_needrespattrs(true);
    uid_ = uid;
    RenameResponse response;
    EXPECT_EQ(Call(cluster_.FileServer(), RenameProc, request, &response), status);
    // A refused rename must also leave nothing at the destination.
    EXPECT_EQ(cluster_.Exists(to + "/" + toName), status == 0);
  }
}

TEST_F(StandinTest, RefusesARequestThatLacksWhatClientsSend) {
  SetattrRequest whole;
  SetFid(cluster_.WriteFile("/f"), whole.mutable_node());
  whole.mutable_sattr()->set_size64(1);
  whole.set_needrespattrs(true);
  whole.set_checkpermsforowner(false);
  // Six copies of a valid request, each spoilt in one way. The last two carry credentials with
  // only a user or only a group, which Call leaves alone because credentials are present.
  std::vector<SetattrRequest> lacking(6, whole);
  lacking[0].clear_node();
  lacking[1].clear_sattr();
  lacking[2].clear_needrespattrs();
  lacking[3].clear_checkpermsforowner();
  lacking[4].mutable_creds()->set_uid(0);
  lacking[5].mutable_creds()->add_gids(0);

  SetattrResponse response;
  for (const SetattrRequest& request : lacking) {
    EXPECT_EQ(Call(cluster_.MasterOf("/"), SetattrProc, request, &response), EINVAL);
  }
  // The complete request succeeds, so the refusals above were due to what was lacking.
  EXPECT_EQ(Call(cluster_.MasterOf("/"), SetattrProc, whole, &response), 0);
}

TEST_F(StandinTest, CompressedBlocksStayAsSentUntilAPartOfThemChanges) {
  const Fid fid = cluster_.WriteFile("/f", "", {.chunkSize = 0});
  const std::string block = std::string(kBlock / 2, 'a') + std::string(kBlock / 2, 'b');
  // Three compressed blocks go to 64K, 72K and 80K, and the first 64K stay a hole that reads as
  // zeros.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(fid, k64K + i * kBlock, block, true), 0);
  // Changes three bytes inside the second block, which can then no longer be kept in the form it
  // was sent in.
  ASSERT_EQ(Write(fid, k64K + kBlock + 1, "abc"), 0);
  // Shrinking leaves 5 bytes of the third block, and growing to 7 must add two zeros instead of
  // bringing the old data back.
  cluster_.SetAttributes("/f", {.size = k64K + 2 * kBlock + 5});
  cluster_.SetAttributes("/f", {.size = k64K + 2 * kBlock + 7});

  // The length 7 is given because the literal contains zero bytes, at which the string would
  // otherwise end.
  const std::string rest = std::string(block).replace(1, 3, "abc") + std::string("aaaaa\0\0", 7);
  ReadFileResponse response;
  // Starts two bytes before the first block and asks for more than the file has left. The
  // untouched block arrives compressed, and the changed and the cut one arrive plain.
  EXPECT_EQ(Read(fid, k64K - 2, 4 * kBlock, &response),
            std::string(2, '\0') + Compressed(block) + rest);
  // The count is that of the plain bytes, 2 + 8192 + 8192 + 7 = 16393, although fewer travelled.
  EXPECT_EQ(response.count(), 2 + 2 * kBlock + 7);
  // Three bytes across the middle of the first block, where 'a' turns into 'b'. A part of a
  // compressed block arrives plain.
  EXPECT_EQ(Read(fid, k64K + kBlock / 2 - 1, 3, &response), "abb");
  // The check word depends on where the bytes lie in the file. Offset 69631 is 3 past a multiple
  // of 4, so 'a' (0x61) falls into the top byte of one word and "bb" into the two lowest of the
  // next; their XOR is 0x61006262.
  EXPECT_EQ(response.blockinfo(0).crc(), 0x61006262u);
  EXPECT_EQ(cluster_.ReadFile("/f"), std::string(k64K, '\0') + block + rest);

  cluster_.DamageNextCheckWord(FileWriteProc);
  EXPECT_EQ(Write(fid, 0, "x"), EBADE);
}

TEST_F(StandinTest, FaultsStrikeInTurnAndAreRecorded) {
  const ClusterServer& master = cluster_.MasterOf("/");
  master.FailNext(MkdirProc, ENOSPC);
  master.RejectNext(MkdirProc);
  master.DisconnectNext(MkdirProc);
  master.DropNextReply(MkdirProc);
  // The faults are used up in the order they were set. A disconnect and a dropped reply look the
  // same to the client, but the call whose reply was dropped has made the directory, so the fifth
  // call, which meets no fault, gives EEXIST.
  const std::vector<int> outcomes = {ENOSPC, ENOSYS, ECONNRESET, ECONNRESET, EEXIST};
  for (const int outcome : outcomes) EXPECT_EQ(Mkdir(master, "d"), outcome);
  std::vector<int> recorded;
  for (const Request& request : master.Requests(MkdirProc)) recorded.push_back(request.status);
  EXPECT_EQ(recorded, outcomes);

  Fault gate = cluster_.HoldNext(MkdirProc);
  auto held = std::async(std::launch::async, [&] { return Mkdir(master, "e"); });
  // Without this wait, the call below could arrive first and be the one that is held.
  gate.AwaitHits();
  EXPECT_EQ(Mkdir(master, "e"), 0);
  EXPECT_EQ(gate.unsettled(), 1);  // A call that a fault hit is at work until it is answered.
  gate.Release();
  // The held call is carried out only after its release, and by then the other call has made "e".
  EXPECT_EQ(held.get(), EEXIST);
  // Polled, because the client may have its answer before the server counts the call as settled.
  EXPECT_TRUE(WaitFor([&] { return gate.unsettled() == 0; }));

  // A connection closes only once the call that it holds is let go, and then turns it away: its
  // client, which sees the close, never sees the call carried out behind its repeat.
  Fault hold = cluster_.HoldNext(MkdirProc);
  auto turnedAway = std::async(std::launch::async, [&] { return Mkdir(master, "f"); });
  hold.AwaitHits();
  master.DisconnectNext(MkdirProc);
  auto closing = std::async(std::launch::async, [&] { return Mkdir(master, "g"); });
  // The close must still be waiting for the held call. Both calls end only after the release
  // below.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  hold.Release();
  EXPECT_EQ(closing.get(), ECONNRESET);
  EXPECT_EQ(turnedAway.get(), ECONNRESET);
  // Success, where EEXIST would mean that the call turned away had been carried out after all.
  EXPECT_EQ(Mkdir(master, "f"), 0);
}

TEST_F(StandinTest, AReportMovesOnlyAMasterThatHasStopped) {
  const Fid root = cluster_.FidOf("/");
  const ClusterServer& first = cluster_.FileServer(0);
  const ClusterServer& second = cluster_.FileServer(1);
  radi::ContainerOnFileServerFailRequest report;
  report.set_containerid(root.cid);
  report.mutable_fileserver()->set_host(first.ip());
  report.mutable_fileserver()->set_port(first.port());
  radi::ContainerOnFileServerFailResponse response;
  // The reported server still runs, so the report is put off with EAGAIN, and the second server
  // goes on refusing changes with ENODEV.
  EXPECT_EQ(Call(cluster_.Radi(), radi::ContainerOnFileServerFailProc, report, &response), EAGAIN);
  EXPECT_EQ(Mkdir(second, "d"), ENODEV);

  first.Stop();
  // The first server must be out of reach before the same report is sent again, which now makes
  // the second one master.
  EXPECT_EQ(Getattr(first, root), ECONNRESET);
  EXPECT_EQ(Call(cluster_.Radi(), radi::ContainerOnFileServerFailProc, report, &response), 0);
  EXPECT_EQ(response.container().mserver().hostname(), second.name());
  EXPECT_EQ(response.container().unreachableservers_size(), 1);
  EXPECT_EQ(Mkdir(second, "d"), 0);

  first.Restart();
  // "/d" was made while this server was stopped, so finding it here shows that the server caught
  // up with what it had missed.
  EXPECT_EQ(Getattr(first, cluster_.FidOf("/d")), 0);
}

// Runs the helpers against a secure cluster with two radis. The name and the security given to the
// client's own configuration must match the options that the cluster is made with.
class SecureStandinTest : public StandinTest {
 protected:
  SecureStandinTest() : StandinTest({.name = "sealed", .radis = 2, .secure = true}) {
    EXPECT_EQ(ParseClusterOptions("sealed", "secure=true"), 0);
    SetClusterConfParsingDone();
  }
};

TEST_F(SecureStandinTest, GoesByTheTicketAndSealsFileData) {
  // The request claims user 8, who owns the root and could write to it, while the ticket says 7
  // and does not allow speaking for others. EACCES shows that the ticket decides.
  cluster_.IssueTicket({.uid = 7, .gids = {7}}, /*canImpersonate=*/false);
  cluster_.SetAttributes("/", {.mode = 0755, .uid = 8});
  uid_ = 8;
  EXPECT_EQ(Mkdir(cluster_.FileServer(), "d"), EACCES);

  const Fid fid = cluster_.WriteFile("/f", "secret");
  ReadFileResponse response;
  const std::string sealed = Read(fid, 0, 100, &response);
  std::string plain;
  // The bytes arrive sealed, and the key that opens them comes with the same reply.
  ASSERT_EQ(Security::Decrypt(response.datakey(), sealed, &plain), 0);
  EXPECT_EQ(plain, "secret");
  // A secure cluster refuses file data that is sent unsealed.
  EXPECT_EQ(Write(fid, 0, "in the clear"), EINVAL);
}

TEST_F(SecureStandinTest, GivesKeysOnlyToTheHolderOfTheServerTicket) {
  radi::GetServerKeyRequest request;
  request.set_sendblacklistinfo(true);
  radi::GetServerKeyResponse keys;
  // Made with the ordinary key type, so the radi refuses, and the reply must not carry the key
  // along with the error.
  EXPECT_EQ(Call(cluster_.Radi(0), radi::GetServerKeyProc, request, &keys), EPERM);
  EXPECT_FALSE(keys.has_serverkey());

  Security* security = Security::GetSecurityInstance();
  ASSERT_EQ(security->AddNewVeskServerTicketEntries(cluster_.home().Path("conf/veskserverticket")),
            0);
  // From here on, bindings use the key from the server ticket loaded above. The caller is now
  // entitled, but Radi 1 answers EROFS until it is made the master.
  keyType_ = RadiKey;
  EXPECT_EQ(Call(cluster_.Radi(1), radi::GetServerKeyProc, request, &keys), EROFS);
  cluster_.SetMasterRadi(1);
  ASSERT_EQ(Call(cluster_.Radi(1), radi::GetServerKeyProc, request, &keys), 0);

  radi::GetServerTicketRequest wanted;
  wanted.set_keytype(ServerKey);
  wanted.set_clustername(cluster_.name());
  radi::GetServerTicketResponse issued;
  ASSERT_EQ(Call(cluster_.Radi(1), radi::GetServerTicketProc, wanted, &issued), 0);
  // Installs the key just received in order to open the ticket issued after it, which works only
  // if the two belong together.
  security->SetKey(ServerKey, &keys.serverkey());
  Ticket ticket;
  EXPECT_EQ(security->DecryptTicket(issued.serverticket().encryptedticket(), &ticket), 0);
}

}  // namespace
}  // namespace vesk::fs::test
