// The class catalogue's rows: for every Python class of the module its
// name, its constructor signature and its doc text, and the value type
// whose `python_class()` declares its members. The table itself, in
// registration order, is src/class_catalogue.cpp; the binding layer looks
// rows up by value type, composes each type's tp_doc from the row, and the
// argument handling takes parameter names and defaults from the same
// signature text, so a signature is written exactly once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

namespace velto {

struct ClassDecl;

enum class ClassGroup { Core, Vision, Text, Audio };

inline constexpr bool kBound = true;  // objects usable only on the thread that made them
inline constexpr bool kFree = false;
inline constexpr bool kRegistered = true;
inline constexpr bool kUnregistered = false;  // never a module attribute

struct ClassRow {
  const char* name;            // Python class name ("ToTensor" for both ToTensor classes)
  const char* text_signature;  // "(base_url, login_id, passwd)", or nullptr without a constructor
  const char* doc;             // doc text after the signature block, UTF-8, "" when empty
  ClassGroup group = ClassGroup::Core;
  bool thread_bound = kFree;
  bool registered = kRegistered;
  // The value type's `python_class()`; nullptr for a class whose behaviour
  // comes later: it exists with its name, doc and signature and no members.
  ClassDecl (*declare)() = nullptr;
  const void* value_key = nullptr;  // identifies the value type (class_key)
};

// One address per value type, the key of its row.
template <class V>
inline constexpr char class_key = 0;

// The row of a class whose value type V declares
// `static ClassDecl python_class();`.
template <class V>
constexpr ClassRow declared(ClassRow row) {
  row.declare = &V::python_class;
  row.value_key = &class_key<V>;
  return row;
}

// The catalogue, in registration order (src/class_catalogue.cpp).
std::span<const ClassRow> class_catalogue();

// The row whose value key is `key`; throws InternalFault naming
// `type_name` when no row has it.
const ClassRow& find_class_row(const void* key, const char* type_name);

// The row of value type V, looked up once.
template <class V>
const ClassRow& class_row() {
  static const ClassRow& row = find_class_row(&class_key<V>, typeid(V).name());
  return row;
}

// Makes `row` (which must outlive the process) the row of its value type
// besides the catalogue's: the C++ tests declare classes of their own.
void bind_class_row(const ClassRow& row);

// "velto_ryn::transforms::{text|audio|vision}::<Class>" for thread-bound
// classes, "" for every other class.
std::string type_path(const ClassRow& row);

// The composed class doc: without a signature the doc itself, with one
// "{name}{signature}\n--\n\n{doc}". A nullptr doc counts as empty.
// Throws Error(ValueError, "class doc cannot contain nul bytes") if the
// result would contain a NUL byte.
std::string build_class_doc(const char* name, const char* doc, const char* text_signature);

// The same for texts that carry their own length, where an embedded NUL can
// occur; tp_doc is a C string, so a NUL would silently cut the doc short.
std::string build_class_doc(std::string_view name, std::string_view doc,
                            std::optional<std::string_view> text_signature);

}  // namespace velto
