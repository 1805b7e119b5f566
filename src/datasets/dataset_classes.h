// The data service's record classes, for the class registry.
#pragma once

#include "datasets/dataset_item.h"
#include "datasets/dataset_records.h"
#include "datasets/entity_records.h"
#include "datasets/job_snapshots.h"
#include "datasets/request_records.h"
