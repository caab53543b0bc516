// A whole scan of a table through the table layer into C results, as a C program reads a table.
// Header-only: the Java benchmarks' natives use it from a module that links the library alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/check.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "table/api_common.h"
#include "table/c_row_reads.h"
#include "table/c_row_result.h"
#include "table/scanner.h"

namespace vesk::fs::bench {

// The number of rows scanned of the table at `path`, `batch` rows a step. With `nameFamilies`, each
// result's families are named as well, as the results of the C table interface's scans are.
inline int64_t ScanIntoCResults(TulmClient* client, Inode* table, int batch,
                                const char* path = "/t", bool nameFamilies = false) {
  const size_t pathLength = std::strlen(path);
  VeskCScan scan;
  scan.setTable(path, pathLength);
  Scanner* scanner = apiCommonGetScanner(&scan, table, client);
  VESK_CHECK(scanner != nullptr);
  int64_t total = 0;
  for (int got = 1; got > 0; total += got) {
    std::vector<std::unique_ptr<VeskCResult>> results;
    std::vector<ApiCommonResult*> sinks;
    for (int i = 0; i < batch; ++i) {
      results.push_back(
          std::make_unique<VeskCResult>(nullptr, 0, path, pathLength, nullptr, 0, true, false));
      sinks.push_back(results.back().get());
    }
    VESK_CHECK(apiCommonScanNext(sinks, table, scanner, &got) == 0);
    for (int i = 0; nameFamilies && i < got; ++i) {
      VESK_CHECK(results[i]->populateFamilyNames(client, table, scan.getFamilyIdMap()) == 0);
    }
  }
  VESK_CHECK(scanner->Close() == 0);
  delete scanner;
  return total;
}

}  // namespace vesk::fs::bench
