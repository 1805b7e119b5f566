// The six module-level functions, in the order the module adds them.
#pragma once

#include <Python.h>

#include <vector>

namespace velto {

// Definitions of version, min_backend_version, compatibility_info,
// join_ml_tags, ensure_primary_ml_tag_first, validate_ml_tags.
const std::vector<PyMethodDef>& module_function_defs();

}  // namespace velto
