// The table server's procedures for tables, schemas and tablets.

#include "standin/cluster/tables/table_procedures.h"

#include "dbserver.pb.h"
#include "dbserver_bulkload.pb.h"
#include "dbserver_replication.pb.h"
#include "dbserver_schema.pb.h"
#include "dbserver_tablets.pb.h"
#include "standin/cluster/tables/row_procedures.h"

namespace vesk::fs::standin::tables {
namespace {

// What later work builds; until then nothing pretends to do it.
template <typename Request, typename Response>
void NotBuilt(Call&, const Request&, Response&) {
  throw Failure(ENOSYS);
}

}  // namespace

void AddTableProcedures(Service& service) {
  service.Add(IncrementProc, NotBuilt<IncrementRequest, IncrementResponse>);
  service.Add(CheckAndPutProc, NotBuilt<CheckAndPutRequest, CheckAndPutResponse>);
  service.Add(AppendProc, NotBuilt<AppendRequest, AppendResponse>);
  service.Add(UpdateAndGetProc, NotBuilt<UpdateAndGetRequest, UpdateAndGetResponse>);
  service.Add(JsonUpdateAndGetProc, NotBuilt<UpdateAndGetRequest, UpdateAndGetResponse>);
  service.Add(ImportSegmentProc, NotBuilt<ImportSegmentRequest, ImportSegmentResponse>);
  service.Add(ImportBucketProc, NotBuilt<ImportBucketRequest, ImportBucketResponse>);

  service.Add(TabletStatProc, NotBuilt<TabletStatRequest, TabletStatResponse>);
  service.Add(SchemaRefreshProc, NotBuilt<SchemaRefreshRequest, SchemaRefreshResponse>);
  service.Add(TableCreateProc, NotBuilt<TableCreateRequest, TableCreateResponse>);
  service.Add(TabletLookupProc, NotBuilt<TabletLookupRequest, TabletLookupResponse>);
  service.Add(GetTableSchemaProc, NotBuilt<GetTableSchemaRequest, GetTableSchemaResponse>);
  service.Add(AttrModifyProc, NotBuilt<AttrModifyRequest, AttrModifyResponse>);
  service.Add(ColumnFamilyCreateProc,
              NotBuilt<ColumnFamilyCreateRequest, ColumnFamilyCreateResponse>);
  service.Add(ColumnFamilyModifyProc,
              NotBuilt<ColumnFamilyModifyRequest, ColumnFamilyModifyResponse>);
  service.Add(ColumnFamilyDeleteProc,
              NotBuilt<ColumnFamilyDeleteRequest, ColumnFamilyDeleteResponse>);
  service.Add(ColumnFamilyScanProc, NotBuilt<ColumnFamilyScanRequest, ColumnFamilyScanResponse>);
  AddTableRowProcedures(service);
}

}  // namespace vesk::fs::standin::tables
