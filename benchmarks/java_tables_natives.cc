// What TableScans needs of the library beyond its natives: the scan it is weighed against, through
// the C results, on the client and table that Java opened.

#include <jni.h>

#include <memory>
#include <vector>

#include "base/check.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "jni/support/references.h"
#include "table/api_common.h"
#include "table/c_row_reads.h"
#include "table/c_row_result.h"
#include "table/scanner.h"

namespace vesk::fs::jni {

extern "C" JNIEXPORT jlong JNICALL Java_TableScans_scanIntoC(JNIEnv*, jclass, jlong clientHandle,
                                                             jlong tableHandle) {
  constexpr int kBatch = 1024;  // As the Java scan asks.
  auto* client = FromHandle<TulmClient>(clientHandle);
  auto* table = FromHandle<Inode>(tableHandle);
  VeskCScan scan;
  Scanner* scanner = apiCommonGetScanner(&scan, table, client);
  VESK_CHECK(scanner != nullptr);
  jlong total = 0;
  for (int got = 1; got > 0; total += got) {
    std::vector<std::unique_ptr<VeskCResult>> results;
    std::vector<ApiCommonResult*> sinks;
    for (int i = 0; i < kBatch; ++i) {
      results.push_back(
          std::make_unique<VeskCResult>(nullptr, 0, "/t", 2, nullptr, 0, true, false));
      sinks.push_back(results.back().get());
    }
    VESK_CHECK(apiCommonScanNext(sinks, table, scanner, &got) == 0);
  }
  VESK_CHECK(scanner->Close() == 0);
  delete scanner;
  return total;
}

}  // namespace vesk::fs::jni
