/*
 * Builds one CPython heap type per catalogue row on first use and keeps it for the process.
 * get_or_build first looks in the row's cell. Otherwise build_heap_type turns the row's composed
 * doc and ClassDecl into a slot list for PyType_FromSpec. The texts and tables the type points
 * into move into the cell only when the build succeeds. A failed build is raised as a RuntimeError
 * chained to its cause, which type_object prints before ending the call with the internal fault.
 */
#include "binding/types.h"

#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "binding/pyerror.h"
#include "core/strfmt.h"

namespace velto {
namespace {

// What a built type points into; kept by the cell for the life of the
// process, because the type refers to these texts and tables.
struct TypeStorage {
  std::string name;
  std::string doc;
  std::vector<std::string> member_docs;
  std::vector<PyMethodDef> methods;
  std::vector<std::string> getset_names;
  std::vector<PyGetSetDef> getsets;
};

struct TypeObjectCell {
  PyTypeObject* type = nullptr;  // strong reference, never released
  std::unique_ptr<TypeStorage> storage;
};

// One cell per row, for the life of the process.
TypeObjectCell& cell_of(const ClassRow& row) {
  // Keyed by row address, so two rows with the same Python name (the two ToTensor rows) get
  // separate cells. std::unordered_map keeps references to its values valid across later
  // insertions, and the map is never destroyed.
  static auto* cells = new std::unordered_map<const ClassRow*, TypeObjectCell>();
  return (*cells)[&row];
}

// Built on first use and cached: the composed doc never changes.
const std::string& class_doc(const ClassRow& row) {
  static auto* docs = new std::unordered_map<const ClassRow*, std::string>();
  auto found = docs->find(&row);
  if (found == docs->end()) {
    found = docs->emplace(&row, build_class_doc(row.name, row.doc, row.text_signature)).first;
  }
  return found->second;
}

// `sq_item` of a class that has `mp_subscript`: goes through the mapping
// protocol, so a `for` loop over the object walks 0, 1, 2, ... until the
// class's own item access raises IndexError.
PyObject* sequence_item_via_subscript(PyObject* self, Py_ssize_t index) {
  PyRef key = PyRef::steal(PyLong_FromSsize_t(index));
  if (!key) return nullptr;
  return PyObject_GetItem(self, key.get());
}

struct AttributeEntry {
  getter get = nullptr;
  setter set = nullptr;
  const std::string* doc = nullptr;
};

// Builds one heap type. Returns the new type (owned) or null with the
// Python error set.
PyObject* build_heap_type(const ClassRow& row, std::unique_ptr<TypeStorage>& storage_out) {
  auto storage = std::make_unique<TypeStorage>();
  try {
    storage->doc = class_doc(row);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
  ClassDecl decl;
  try {
    decl = class_decl(row);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }

  std::vector<PyType_Slot> slots;
  if (!storage->doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(storage->doc.c_str())});

  bool has_new = false, has_subscript = false;
  std::map<std::string, AttributeEntry> attributes;
  std::vector<std::string> attribute_order;
  // Reserving room for every member means member_docs never reallocates, so the doc references and
  // c_str pointers taken below stay valid in the method and getset tables.
  storage->member_docs.reserve(decl.fields.members.size() + decl.methods.members.size());
  for (ClassItems* items : {&decl.fields, &decl.methods}) {
    for (const PyType_Slot& slot : items->slots) {
      if (slot.slot == Py_tp_new) has_new = true;
      if (slot.slot == Py_mp_subscript) has_subscript = true;
      slots.push_back(slot);
    }
    for (MemberDef& member : items->members) {
      storage->member_docs.push_back(std::move(member.doc));
      const std::string& doc = storage->member_docs.back();
      switch (member.kind) {
        case MemberDef::Kind::Method:
        case MemberDef::Kind::StaticMethod:
          storage->methods.push_back(PyMethodDef{member.name, reinterpret_cast<PyCFunction>(member.function),
                                                 member.flags, doc.empty() ? nullptr : doc.c_str()});
          break;
        case MemberDef::Kind::Getter:
        case MemberDef::Kind::Setter: {
          // A getter and a setter with one name merge into one entry. A fields getter "x" followed
          // by a methods setter "x" gives a single PyGetSetDef with both functions, and the doc
          // and position of whichever came first.
          auto [it, inserted] = attributes.try_emplace(member.name);
          if (inserted) {
            it->second.doc = &doc;
            attribute_order.push_back(member.name);
          }
          if (member.kind == MemberDef::Kind::Getter) {
            it->second.get = reinterpret_cast<getter>(member.function);
          } else {
            it->second.set = reinterpret_cast<setter>(member.function);
          }
          break;
        }
      }
    }
  }
  // Both tables end with a null sentinel entry, which is how CPython finds their end. data() is
  // taken only after the last push, so the pointer cannot move afterwards.
  if (!storage->methods.empty()) {
    storage->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, storage->methods.data()});
  }
  if (!attributes.empty()) {
    // The names are copied into storage because the getset entries keep their c_str pointers, and
    // the local map dies with this call.
    storage->getset_names = attribute_order;
    for (const std::string& name : storage->getset_names) {
      const AttributeEntry& a = attributes[name];
      storage->getsets.push_back(
          PyGetSetDef{name.c_str(), a.get, a.set, a.doc->empty() ? nullptr : a.doc->c_str(), nullptr});
    }
    storage->getsets.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, storage->getsets.data()});
  }
  if (has_subscript) slots.push_back({Py_sq_item, reinterpret_cast<void*>(&sequence_item_via_subscript)});
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  // Without a declared tp_new, calling the class goes to no_constructor_new and raises TypeError.
  if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(decl.dealloc)});
  slots.push_back({0, nullptr});

  // CPython takes the text before the last dot as __module__ and the rest as __name__, so the
  // class reports module builtins and name row.name.
  storage->name = strfmt("builtins.{}", row.name);
  PyType_Spec spec{storage->name.c_str(), static_cast<int>(decl.basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type) storage_out = std::move(storage);
  return type;
}

PyTypeObject* get_or_build(const ClassRow& row, bool& failed) {
  TypeObjectCell& cell = cell_of(row);
  failed = false;
  if (cell.type) return cell.type;
  std::unique_ptr<TypeStorage> storage;
  PyObject* built = build_heap_type(row, storage);
  if (!built) {
    failed = true;
    // Chain the build error under the class-level RuntimeError.
    PythonErrorPending cause;
    // cause already holds the build error, taken out of the thread state. If making the message or
    // the exception fails, that new error stays set and the cause is dropped.
    PyRef message = PyRef::steal(PyUnicode_FromFormat("An error occurred while initializing class %s", row.name));
    if (!message) return nullptr;
    PyRef exc = PyRef::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
    if (!exc) return nullptr;
    if (cause.value()) {
      // Both setters steal a reference, hence one Py_NewRef for each.
      PyException_SetCause(exc.get(), Py_NewRef(cause.value()));
      PyException_SetContext(exc.get(), Py_NewRef(cause.value()));
    }
    // exc is an instance, so it is raised as it is, with its cause and context attached.
    PyErr_SetObject(PyExc_RuntimeError, exc.get());
    return nullptr;
  }
  if (cell.type) {
    // Someone else stored a type meanwhile: keep theirs.
    Py_DECREF(built);
    return cell.type;
  }
  cell.type = reinterpret_cast<PyTypeObject*>(built);
  cell.storage = std::move(storage);
  return cell.type;
}

}  // namespace

PyTypeObject* try_type_object(const ClassRow& row) {
  bool failed;
  return get_or_build(row, failed);
}

PyTypeObject* type_object(const ClassRow& row) {
  bool failed;
  PyTypeObject* type = get_or_build(row, failed);
  if (type) return type;
  // Print the RuntimeError with its cause chain, then end the call with
  // the internal fault.
  PyErr_PrintEx(0);
  throw_internal_fault(strfmt("failed to create type object for {}", row.name));
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  // CPython calls this directly rather than through entry_guard, so it empties the queue of
  // dropped references itself.
  drain_pending_releases();
  std::string name = "<unknown>";
  PyRef name_obj = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (name_obj && PyUnicode_Check(name_obj.get())) {
    if (const char* utf8 = PyUnicode_AsUTF8(name_obj.get())) name = utf8;
  }
  // Clears any error from reading __name__ or converting it; in that case name is still
  // "<unknown>". The UTF-8 text was already copied, because that buffer belongs to name_obj.
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name.c_str());
  return nullptr;
}

}  // namespace velto
