#include "cluster/table_mapping_rules.h"
