// The two client methods that turn a dataset version into something a
// training script consumes: `load_velto_dataset` (a VeltoDataset) and
// `get_dataset_loader` (a VeltoDataLoader, a PyTorch DataLoader, one with
// the transformers collator, or a tf.data.Dataset). The outside packages
// are imported only when a loader of their kind is asked for.
#pragma once

#include "binding/types.h"

namespace velto {

// Their rows. src/client_class.cpp hands them to the client itself: the
// dataset subsystem's own join (datasets/client_methods.cpp) is in the
// layer below, which never calls up into this one.
MethodRows data_loading_methods();

}  // namespace velto
