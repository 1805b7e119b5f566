// The two client methods that turn a dataset version into something a
// training script consumes: `load_velto_dataset` (a VeltoDataset) and
// `get_dataset_loader` (a VeltoDataLoader, a PyTorch DataLoader, one with
// the transformers collator, or a tf.data.Dataset). The outside packages
// are imported only when a loader of their kind is asked for. Their rows,
// `data_loading_methods()`, are declared with the subsystem's other lists
// in datasets/client_methods.h.
#pragma once

#include "datasets/client_methods.h"
