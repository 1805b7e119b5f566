#include "binding/bindings.h"

namespace velto {

ClassDecl class_decl(const ClassRow& row) {
  if (row.declare) return row.declare();
  return ClassDef<Placeholder>();
}

namespace detail {

// The signature block CPython reads `__text_signature__` from.
std::string method_doc(const char* name, const char* signature, const char* doc) {
  return strfmt("{}{}\n--\n\n{}", name, signature, doc);
}

}  // namespace detail
}  // namespace velto
