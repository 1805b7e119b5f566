// The client's model artifact methods: uploads (plain, multi-file and
// resumable sessions), session inspection and abort, manifests and
// downloads. Each row of the list stands beside its body and its doc.
#pragma once

#include "binding/types.h"

namespace velto {

MethodRows model_artifact_methods();

}  // namespace velto
