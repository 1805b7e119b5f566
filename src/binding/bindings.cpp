/*
 * Builds a class's declaration from its row, and formats the error text and method docs that the
 * binding templates use.
 */
#include "binding/bindings.h"

namespace velto {

ClassDecl class_decl(const ClassRow& row) {
  if (row.declare) return row.declare();
  return ClassDef<Placeholder>();
}

namespace detail {

void throw_unknown_field(const ParameterList& params, const char* signature, const std::string& name,
                         const std::vector<const char*>& table_names) {
  std::string listed;
  // Fields a and b give "'a', 'b'": a comma goes only before each name after the first.
  for (const char* field : table_names) listed += strfmt("{}'{}'", listed.empty() ? "" : ", ", field);
  throw_internal_fault(
      strfmt("{}: the text signature {} names '{}', which is not a field, the record's Python "
             "fields being {}",
             params.display_name, signature, name, listed));
}

// The signature block CPython reads `__text_signature__` from.
std::string method_doc(const char* name, const char* signature, const char* doc) {
  // The name "get" with "($self)" gives "get($self)", then a "--" line and a blank line before the
  // doc.
  return strfmt("{}{}\n--\n\n{}", name, signature, doc);
}

}  // namespace detail
}  // namespace velto
