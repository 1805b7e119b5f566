// Module classes as parameters of a bound function, called from an
// embedded interpreter: the argument is type-checked and borrowed as part of
// its conversion, so only a wrong type is named after the parameter.
#include <gtest/gtest.h>

#include <Python.h>

#include <optional>
#include <string>

#include "binding/bindings.h"
#include "client/client.h"

namespace velto {
namespace {

class BoundFunctions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
  }
};

int user_id_of(ClassRef<User> user) { return user->user_id; }

int optional_user_id(std::optional<ClassRef<User>> user) { return user ? (*user)->user_id : -1; }

int take_user_exclusively(ClassRefMut<User> user) { return user->user_id; }

// Keeps the object without a borrow: the same reference comes back.
PyRef keep_user(Downcast<User> user) { return std::move(user.object); }

// The repr of `expr` with the function bound to `f` and `obj` bound, or
// "Kind: message" when it raises.
std::string call(const PyMethodDef& def, const char* expr, PyObject* obj) {
  PyRef function = check(PyCFunction_New(const_cast<PyMethodDef*>(&def), nullptr));
  PyRef globals = check(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "f", function.get());
  PyDict_SetItemString(globals.get(), "obj", obj);
  PyRef result = PyRef::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
  if (!result) {
    PythonErrorPending error;
    PyRef text = check(PyObject_Str(error.value()));
    return std::string(Py_TYPE(error.value())->tp_name) + ": " + PyUnicode_AsUTF8(text.get());
  }
  PyRef repr = check(PyObject_Repr(result.get()));
  return PyUnicode_AsUTF8(repr.get());
}

TEST_F(BoundFunctions, ClassArgumentsAreCheckedAndBorrowed) {
  static const PyMethodDef by_ref = module_function<&user_id_of>("user_id_of", "(user)", "");
  static const PyMethodDef optional = module_function<&optional_user_id>("optional_user_id", "(user=None)", "");
  static const PyMethodDef exclusive = module_function<&take_user_exclusively>("take", "(user)", "");
  static const PyMethodDef keep = module_function<&keep_user>("keep", "(user)", "");
  User record;
  record.user_id = 7;
  PyRef user = wrap(std::move(record));
  PyRef not_a_user = check(PyDict_New());

  struct Case {
    const PyMethodDef& def;
    const char* expr;
    PyObject* obj;
    std::string expected;
  };
  const Case cases[] = {
      {by_ref, "f(obj)", user.get(), "7"},
      {by_ref, "f(user=obj)", user.get(), "7"},
      {optional, "f()", user.get(), "-1"},
      {optional, "f(None)", user.get(), "-1"},
      {optional, "f(obj)", user.get(), "7"},
      {exclusive, "f(obj)", user.get(), "7"},
      {by_ref, "f(obj)", not_a_user.get(), "TypeError: argument 'user': 'dict' object cannot be converted to 'User'"},
      {optional, "f(obj)", not_a_user.get(),
       "TypeError: argument 'user': 'dict' object cannot be converted to 'User'"},
      {exclusive, "f(obj)", not_a_user.get(),
       "TypeError: argument 'user': 'dict' object cannot be converted to 'User'"},
      {keep, "f(obj) is obj", user.get(), "True"},
      {keep, "f(obj)", not_a_user.get(), "TypeError: argument 'user': 'dict' object cannot be converted to 'User'"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.def, c.expr, c.obj), c.expected) << c.expr;

  // A borrow conflict is the borrow's own error, not an argument error; the
  // call's borrow ends with the call.
  {
    auto held = ClassRefMut<User>::borrow(user.get());
    EXPECT_EQ(call(by_ref, "f(obj)", user.get()), "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(call(exclusive, "f(obj)", user.get()), "RuntimeError: Already borrowed");
    EXPECT_EQ(call(keep, "f(obj) is obj", user.get()), "True");  // no borrow taken
  }
  {
    auto reading = ClassRef<User>::borrow(user.get());
    EXPECT_EQ(call(by_ref, "f(obj)", user.get()), "7");
    EXPECT_EQ(call(exclusive, "f(obj)", user.get()), "RuntimeError: Already borrowed");
  }
  EXPECT_EQ(call(exclusive, "f(obj)", user.get()), "7");
}

}  // namespace
}  // namespace velto
