// Input: the document of a topic's metadata row, as a stream table returns it. Whatever it holds,
// reading it as a topic's metadata must not fail the process.

#include "base/arena.h"
#include "fuzz/fuzz_target.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "rowformat/row_decoder.h"
#include "stream/tovrin_client.h"
#include "tovrinserver.pb.h"

namespace vesk::fs::test {
namespace {

TovrinClient& Client() {
  // Made on the first call and never deleted, so all inputs share one client and no destructor
  // runs at exit.
  static TovrinClient* const client = new TovrinClient(nullptr, TovrinMagic::kAdminMagic, nullptr);
  return *client;
}

// A document that fails to serialize gives an empty string, which then stands as an empty seed.
std::string Encode(Document* document) {
  std::string bytes;
  DocByteWriter writer(AppendToString, &bytes);
  if (document->RowColSerialize(&writer, /*storeFullTs=*/true) != 0) return {};
  return bytes;
}

}  // namespace

std::vector<std::string> Seeds() {
  TovrinTopicMetaEntry entry;
  entry.set_topicuniq(7);
  entry.set_updateseq(3);
  entry.set_isdeleted(false);
  for (int id : {0, 1, 2}) entry.add_feedids(id);
  Arena arena;
  JsonRecord* record = TovrinClient::TopicMetaEntryToJsonRec("\x03Tt", entry, &arena);
  // The entry is reused, so the deleted topic keeps uniq 7 and sequence 3 but has no feeds.
  entry.set_isdeleted(true);
  entry.clear_feedids();
  JsonRecord* deleted = TovrinClient::TopicMetaEntryToJsonRec("\x03Tu", entry, &arena);
  return {Encode(record->document()), Encode(deleted->document())};
}

void TryInput(std::string_view input) {
  Arena arena;
  Document* document = nullptr;
  // The order matters: the null test must come before EnsureFullyDecoded is called through the
  // pointer. Input that fails here is simply dropped.
  if (RowColDecoder::DecodeJsonDocFromBuffer(&arena, input, /*atOnce=*/true, nullptr, nullptr,
                                             &document) != 0 ||
      document == nullptr || document->EnsureFullyDecoded() != 0) {
    return;
  }
  JsonRecord record("\x03Tt", &arena, true, false, /*init=*/false);
  record.SetDocument(document);
  TovrinTopicMetaEntry entry;
  // A refused document is fine. An accepted one must fill both per-feed lists to the same length,
  // so that an index into one fits the other.
  if (Client().JsonRecToTopicMeta(nullptr, "t", &record, &entry, false)) {
    VESK_CHECK(entry.feedids_size() == entry.perfeedmaxseqnum_size());
  }
}

}  // namespace vesk::fs::test
