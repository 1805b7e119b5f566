#include "binding/bindings.h"

namespace velto::detail {

// The signature block CPython reads `__text_signature__` from.
std::string method_doc(const char* name, const char* signature, const char* doc) {
  return strfmt("{}{}\n--\n\n{}", name, signature, doc);
}

}  // namespace velto::detail
