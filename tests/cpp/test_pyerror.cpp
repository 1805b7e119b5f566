// The catch-block helpers that tolerate or reword a failure: an ordinary
// failure is taken, while Ctrl-C, sys.exit() and the internal fault go on
// to the caller unchanged.
#include <gtest/gtest.h>

#include <Python.h>

#include <functional>
#include <string>

#include "binding/pyerror.h"

namespace velto {
namespace {

class FailureHelpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
  }
};

[[noreturn]] void raise_python(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw_python_error();
}

struct Case {
  std::function<void()> fail;
  std::string text;    // what current_failure_text makes of a taken failure
  std::string passes;  // what comes out of the catch block instead
};

std::vector<Case> cases() {
  return {
      {[] { raise_python(PyExc_ValueError, "bad"); }, "ValueError: bad", ""},
      {[] { raise_python(PyExc_FileNotFoundError, "gone"); }, "FileNotFoundError: gone", ""},
      {[] { throw Error(ErrorKind::RuntimeError, "HTTP 409"); }, "RuntimeError: HTTP 409", ""},
      {[] { raise_python(PyExc_KeyboardInterrupt, ""); }, "", "KeyboardInterrupt"},
      {[] { raise_python(PyExc_SystemExit, "3"); }, "", "SystemExit"},
      {[] { raise_python(PyExc_GeneratorExit, ""); }, "", "GeneratorExit"},
      {[] { throw Error(ErrorKind::InternalFault, "broken"); }, "", "InternalFault"},
  };
}

// Runs `helper` in a catch block for the case's failure; the type name of
// what came out of it, or "" when nothing did.
std::string escaped(const Case& c, const std::function<void()>& helper) {
  try {
    try {
      c.fail();
    } catch (...) {
      helper();
    }
  } catch (const PythonErrorPending& pending) {
    return Py_TYPE(pending.value())->tp_name;
  } catch (const Error& e) {
    return e.kind() == ErrorKind::InternalFault ? "InternalFault" : "Error";
  }
  return "";
}

TEST_F(FailureHelpers, OrdinaryFailuresAreTakenTheRestGoesOn) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.text + c.passes);
    std::string text;
    EXPECT_EQ(escaped(c, [&] { text = current_failure_text(); }), c.passes);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(escaped(c, [] { drop_current_failure(); }), c.passes);
    EXPECT_FALSE(PyErr_Occurred());
  }
}

}  // namespace
}  // namespace velto
