// DataLoaderHelper: static helpers for the framework adapters (peek one
// batch, infer a TensorFlow output signature from it, build a TensorFlow
// loader from a client in one step). The framework-heavy parts are short
// Python sources run in the interpreter.
#pragma once

#include "binding/types.h"

namespace velto {

// No state and no constructor: only the three static methods.
struct DataLoaderHelper {
  static ClassDecl python_class();
};

}  // namespace velto
