// Type objects of the module's classes: the per-class description handed
// to the builder, the process-wide cells and the lookups.
#pragma once

#include <Python.h>

#include <functional>
#include <string>
#include <vector>

#include "binding/catalogue.h"

namespace velto {

// One member definition of a class: a method (instance or static), a
// getter or a setter.
struct MemberDef {
  enum class Kind { Method, StaticMethod, Getter, Setter };
  Kind kind;
  const char* name;
  void* function;  // PyCFunction-compatible, getter or setter
  int flags;       // calling flags for methods
  std::string doc;
};

// The instance methods of a class made apart from its declaration: each
// subsystem hands VeltoRynClient the rows of its own methods.
using MethodRows = std::vector<MemberDef>;

struct ClassItems {
  std::vector<PyType_Slot> slots;
  std::vector<MemberDef> members;
};

// What the builder needs of a class besides its catalogue row; made with
// ClassDef (binding/bindings.h) in the value type's `python_class()`.
struct ClassDecl {
  Py_ssize_t basicsize = 0;
  destructor dealloc = nullptr;
  ClassItems fields;   // declared fields: getters and setters only
  ClassItems methods;  // methods, properties and slots
};

// The declaration of a row's class: its `declare`, or for a row without
// one a type that holds nothing and has no members.
ClassDecl class_decl(const ClassRow& row);

// The class's type, built on first use. Raises RuntimeError "An error
// occurred while initializing class {}" (with the build error as cause) and
// returns null when it cannot be built. Returns a borrowed reference.
PyTypeObject* try_type_object(const ClassRow& row);

// As try_type_object, but a build failure is printed and becomes the
// internal fault "failed to create type object for {}" (thrown).
PyTypeObject* type_object(const ClassRow& row);

// The `tp_new` of every class without a constructor.
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace velto
