/*
 * Checks sealing and opening of byte strings, and the IVs that sealing draws. A blob is a 16-byte
 * IV, ciphertext as long as the text and a 16-byte tag, so 43 bytes of text make 75. Seal and Open
 * pass scattered buffers to Security, and Scatter cuts one string into such buffers. A blob from
 * another implementation anchors the format, and the IV tests read the first bytes of freshly
 * sealed blobs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/byte_reader.h"
#include "security.pb.h"
#include "security/security.h"
#include "security/thread_security_info.h"
#include "support/bytes.h"

namespace vesk::fs {
namespace {

using test::FromHex;

// The blob is OpenSSL's.
const std::string kKey =
    FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const std::string kText = "The quick brown fox jumps over the lazy dog";
const std::string kBlob = FromHex(
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
    "7ecb469c69b8a415a8be7dc38263e3b0e42a3b5914413cdc8e3205c07c4706f364f4c60ff4a9c69d8a6657"
    "6c15f13bff9f5f7fce5e2750fe5844ac");

// Entries of the given sizes, then one for the rest.
std::vector<iovec> Scatter(std::string& bytes, std::vector<size_t> sizes) {
  // The entries point into the caller's string, which must outlive them and keep its size. The
  // sizes may add up to at most the string's length, or the last subtraction wraps around.
  std::vector<iovec> list;
  size_t at = 0;
  for (size_t size : sizes) {
    list.push_back({bytes.data() + at, size});
    at += size;
  }
  list.push_back({bytes.data() + at, bytes.size() - at});
  return list;
}

int Seal(const std::string& key, const std::vector<iovec>& in, const std::vector<iovec>& out,
         int* length = nullptr) {
  return Security::Encrypt(key, in.data(), in.size(), out.data(), out.size(), length);
}

int Open(const std::string& key, const std::vector<iovec>& in, const std::vector<iovec>& out,
         int* length = nullptr) {
  return Security::Decrypt(key, in.data(), in.size(), out.data(), out.size(), length);
}

// Seals one byte and keeps the blob's head, which is the IV. The text can't be empty, since
// sealing nothing gives a blob of length 0.
std::string NextIv() {
  std::string blob;
  EXPECT_EQ(Security::Encrypt(kKey, "x", &blob), 0);
  return blob.substr(0, Security::IVSizeInBytes);
}

TEST(EncryptionTest, OpensAnotherImplementationsBlobWhereverItIsCut) {
  // Starts at 17 because a first input entry with just the 16 bytes of the IV is refused. The last
  // cut, 74, leaves one byte for the third entry and none for the rest. The empty entries check
  // that a zero length is stepped over.
  for (size_t cut = 17; cut < kBlob.size(); ++cut) {
    std::string blob = kBlob, text(kText.size(), '?');
    int length = 0;
    ASSERT_EQ(Open(kKey, Scatter(blob, {cut, 0, 1}), Scatter(text, {0, cut % 40, 3}), &length), 0);
    EXPECT_EQ(text, kText);
    EXPECT_EQ(length, kText.size());
  }
}

// Only one blob opens for a given IV and text, so this pins sealing to the other implementation
// too.
TEST(EncryptionTest, SealsScatteredBytesWhereverTheOutputIsCut) {
  std::string text = test::RandomBytes(300);
  // Sealing needs 16 bytes in the first output entry, so the cuts can start at 16 here, one lower
  // than for opening.
  for (size_t cut = 16; cut < text.size() + 32; ++cut) {
    std::string blob(text.size() + 32, '?'), opened;
    int length = 0;
    ASSERT_EQ(Seal(kKey, Scatter(text, {0, 7, 0, 130}), Scatter(blob, {cut, 0, 1}), &length), 0);
    EXPECT_EQ(length, blob.size());
    ASSERT_EQ(Security::Decrypt(kKey, blob, &opened), 0);
    EXPECT_EQ(opened, text);
  }
}

TEST(EncryptionTest, WorksInPlace) {
  for (size_t size : {5, 64, 8192 + 21}) {
    const std::string text = test::RandomBytes(size);
    // The text lies 16 bytes in, just where its ciphertext goes once the IV is put in front, so
    // input and output overlap byte for byte.
    std::string buffer = std::string(16, '?') + text + std::string(16, '?'), opened;
    const std::vector<iovec> middle = {{buffer.data() + 16, size}};
    ASSERT_EQ(Seal(kKey, middle, Scatter(buffer, {})), 0);
    ASSERT_EQ(Security::Decrypt(kKey, buffer, &opened), 0);
    EXPECT_EQ(opened, text);
    ASSERT_EQ(Open(kKey, Scatter(buffer, {}), middle), 0);
    EXPECT_EQ(buffer.substr(16, size), text);
  }
}

TEST(EncryptionTest, RefusesEveryChangedOrShortenedBlob) {
  std::string opened;
  for (size_t i = 0; i < kBlob.size(); ++i) {
    std::string changed = kBlob;
    changed[i] ^= 1;
    EXPECT_EQ(Security::Decrypt(kKey, changed, &opened), EINVAL) << i;
    // The empty prefix is the exception: it opens as an empty text, the counterpart of sealing
    // nothing. After a refusal the output string must be empty too.
    EXPECT_EQ(Security::Decrypt(kKey, kBlob.substr(0, i), &opened), i == 0 ? 0 : EINVAL) << i;
    EXPECT_EQ(opened, "");
  }
}

TEST(EncryptionTest, RefusesBadKeysAndTooLittleRoom) {
  std::string text = kText, blob = kBlob, room(kBlob.size(), '?');
  EXPECT_EQ(Seal(kKey.substr(16), Scatter(text, {}), Scatter(room, {})), EINVAL);
  EXPECT_EQ(Seal(kKey, Scatter(text, {}), Scatter(room, {15})), EINVAL);
  // Sealing needs 75 bytes of room here and gets 74.
  EXPECT_EQ(Seal(kKey, Scatter(text, {}), {{room.data(), room.size() - 1}}), ENOSPC);
  EXPECT_EQ(Seal(kKey, Scatter(text, {}), {}), ENOSPC);
  EXPECT_EQ(Open(kKey + "x", Scatter(blob, {}), Scatter(room, {})), EINVAL);
  EXPECT_EQ(Open(kKey, Scatter(blob, {16}), Scatter(room, {})), EINVAL);
  EXPECT_EQ(Open(kKey, Scatter(blob, {}), {{room.data(), kText.size() - 1}}), ENOSPC);
  int length = -1;
  EXPECT_EQ(Seal(kKey, {{nullptr, 0}}, {}, &length), 0);
  EXPECT_EQ(length, 0);
  // None of the refused calls above may have written to the output.
  EXPECT_EQ(room, std::string(kBlob.size(), '?'));
}

TEST(EncryptionTest, LengthPreservingFormIsTheBareCiphertext) {
  const uint8_t* iv = AsBytes(kBlob).data();
  std::vector<uint8_t> sealed(kText.size()), opened(kText.size());
  const int size = kText.size();
  // This form stores neither IV nor tag, so the caller supplies the same IV for both directions
  // and the output is as long as the input.
  ASSERT_EQ(Security::LPEncrypt(kKey, AsBytes(kText).data(), size, iv, sealed.data(), size), 0);
  EXPECT_EQ(AsStringView(sealed), kBlob.substr(16, size));
  ASSERT_EQ(Security::LPDecrypt(kKey, sealed.data(), size, iv, opened.data(), size), 0);
  EXPECT_EQ(AsStringView(opened), kText);
  EXPECT_EQ(Security::LPDecrypt(kKey, sealed.data(), size, iv, opened.data(), size - 1), ENOSPC);
}

TEST(EncryptionTest, HashIsSha256) {
  EXPECT_EQ(Security::GetHash("abc"),
            FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(IvTest, CountsInItsFirstThirteenBytes) {
  // The first 26 hex digits are a big-endian counter: ...01ffff carries into ...020000, and all
  // ones wrap to zero. The last three bytes stay as they are, even on the wrap.
  const std::pair<const char*, const char*> cases[] = {
      {"00000000000000000000000007 aabbcc", "00000000000000000000000008 aabbcc"},
      {"0000000000000000000001ffff aabbcc", "00000000000000000000020000 aabbcc"},
      {"ffffffffffffffffffffffffff aabbcc", "00000000000000000000000000 aabbcc"},
  };
  for (const auto& [before, after] : cases) {
    Iv iv;
    std::ranges::copy(FromHex(before), iv.begin());
    AdvanceIv(&iv);
    EXPECT_EQ(AsStringView(iv), FromHex(after));
  }
}

TEST(IvTest, NeverRepeatsAcrossThreads) {
  constexpr size_t kThreads = 8, kEach = 600;
  std::vector<std::string> ivs(kThreads * kEach);
  {
    // The inner scope joins the threads before the IVs are compared. Thread t fills its own 600
    // slots from t * 600, so the threads share no string.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { std::generate_n(&ivs[t * kEach], kEach, NextIv); });
    }
  }
  EXPECT_EQ(std::set(ivs.begin(), ivs.end()).size(), ivs.size());
}

TEST(IvTest, ChildOfAForkDoesNotRepeatItsParent) {
  // Draws an IV before the fork, so the child starts with a copy of the state that this call left
  // in memory.
  NextIv();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The child leaves by _exit, so it neither goes on with the test nor runs the parent's exit
  // handlers.
  if (fork() == 0) _exit(write(ends[1], NextIv().data(), Security::IVSizeInBytes) < 0);
  // With the parent's write end closed, the read below meets end of file instead of blocking if
  // the child dies without writing.
  close(ends[1]);
  std::string childs(Security::IVSizeInBytes, '?');
  ASSERT_EQ(read(ends[0], childs.data(), childs.size()), childs.size());
  EXPECT_NE(childs, NextIv());
}

}  // namespace
}  // namespace vesk::fs
