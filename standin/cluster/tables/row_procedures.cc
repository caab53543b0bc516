#include "standin/cluster/tables/row_procedures.h"

namespace vesk::fs::standin::tables {

void AddTableRowProcedures(Service&) {}

}  // namespace vesk::fs::standin::tables
