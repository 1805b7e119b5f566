/*
 * Resolves a value type's identity key to its class-catalogue row, builds the qualified path of
 * thread-bound classes, and composes a class doc string. Lookup scans the static catalogue first
 * and then the rows added through bind_class_row. A type that matches neither raises an internal
 * fault.
 */
#include "binding/catalogue.h"

#include <vector>

#include "core/error.h"
#include "core/strfmt.h"

namespace velto {
namespace {

std::vector<const ClassRow*>& extra_rows() {
  // Allocated once and never freed, so the vector stays valid for lookups that run while other
  // statics are being destroyed.
  static auto* rows = new std::vector<const ClassRow*>();  // never destroyed
  return *rows;
}

}  // namespace

// Linear scan. class_row<V> caches the result per type, so each type scans only once.
const ClassRow& find_class_row(const void* key, const char* type_name) {
  for (const ClassRow& row : class_catalogue()) {
    if (row.value_key == key) return row;
  }
  // Catalogue rows are checked first, so a bound row with a key the catalogue already has is never
  // found.
  for (const ClassRow* row : extra_rows()) {
    if (row->value_key == key) return *row;
  }
  throw_internal_fault(strfmt("value type {} has no row in the class catalogue", type_name));
}

// Keeps only the address, so the row must outlive every lookup.
void bind_class_row(const ClassRow& row) { extra_rows().push_back(&row); }

std::string type_path(const ClassRow& row) {
  // A class that is not thread-bound has no path, and callers get an empty string.
  if (!row.thread_bound) return {};
  const char* group = "";
  switch (row.group) {
    case ClassGroup::Vision: group = "vision"; break;
    case ClassGroup::Text: group = "text"; break;
    case ClassGroup::Audio: group = "audio"; break;
    case ClassGroup::Core:
      // Ruled out for the catalogue by its test.
      throw_internal_fault(strfmt("core class {} cannot be thread-bound", row.name));
  }
  return strfmt("velto_ryn::transforms::{}::{}", group, row.name);
}

std::string build_class_doc(std::string_view name, std::string_view doc,
                            std::optional<std::string_view> text_signature) {
  std::string composed;
  if (text_signature) {
    // The 5 is the length of "\n--\n\n". For example, "Resize", "(size)" and "Scales." compose to
    // "Resize(size)\n--\n\nScales.".
    composed.reserve(name.size() + text_signature->size() + 5 + doc.size());
    composed.append(name);
    composed.append(*text_signature);
    composed.append("\n--\n\n");
    composed.append(doc);
  } else {
    composed.assign(doc);
  }
  if (composed.find('\0') != std::string::npos) {
    throw_value_error("class doc cannot contain nul bytes");
  }
  return composed;
}

std::string build_class_doc(const char* name, const char* doc, const char* text_signature) {
  std::optional<std::string_view> signature;
  if (text_signature != nullptr) signature = text_signature;
  // A null name or doc counts as empty. Only a null signature drops the signature block; an empty
  // signature still produces "name\n--\n\n…".
  return build_class_doc(std::string_view(name ? name : ""), std::string_view(doc ? doc : ""), signature);
}

}  // namespace velto
