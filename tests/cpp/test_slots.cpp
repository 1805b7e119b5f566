// The slot helpers of ClassDef (__repr__, __len__, __getitem__, __iter__,
// __next__, __call__) and the thread binding, on classes of the test's own
// bound to rows outside the catalogue, driven from an embedded interpreter.
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/bindings.h"
#include "binding/catalogue.h"
#include "binding/pyerror.h"
#include "core/error.h"
#include "core/strfmt.h"

namespace velto {
namespace {

// A sequence of numbers that is also its own iterator and a callable.
struct Numbers {
  // Values the slots expose; make_numbers fills it with multiples of ten, so index i holds i*10.
  std::vector<int64_t> items;
  // Cursor shared by next and start: next advances it and start resets it to 0, so each iter()
  // begins a fresh pass over items.
  std::size_t position = 0;

  std::string repr() const { return strfmt("Numbers({})", items.size()); }
  std::size_t size() const { return items.size(); }
  // Accepts Python-style negative indices by adding the length once. With 3 items, -1 becomes 2,
  // while -4 stays negative and raises IndexError, which reaches Python as IndexError.
  int64_t at(int64_t index) const {
    const auto n = static_cast<int64_t>(items.size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) throw Error(ErrorKind::IndexError, "Index out of range");
    return items[static_cast<std::size_t>(index)];
  }
  // Returning nullopt at the end is what the next slot turns into StopIteration. The cursor is not
  // reset here, so every later next() also stops until iter() is called again.
  std::optional<int64_t> next() {
    if (position >= items.size()) return std::nullopt;
    return items[position++];
  }
  // Bound to __call__. Factor is required and a missing or None offset counts as 0, so
  // Numbers(2)(factor=2, offset=1) gives 0*2+1 and 10*2+1, i.e. [1, 21].
  std::vector<int64_t> scaled(int64_t factor, std::optional<int64_t> offset) const {
    std::vector<int64_t> out;
    for (int64_t item : items) out.push_back(item * factor + offset.value_or(0));
    return out;
  }

  static ClassDecl python_class();
};

// Constructor for Numbers(count): a count of 3 yields 0, 10, 20, and a count of 0 or less leaves
// items empty.
Numbers make_numbers(int64_t count) {
  Numbers numbers;
  for (int64_t i = 0; i < count; ++i) numbers.items.push_back(i * 10);
  return numbers;
}

// A new epoch on every iter(), as loaders do.
PyRef start(Exclusive<Numbers> numbers) {
  // Writes the shared cursor, hence the exclusive receiver. It returns the same object, so iter(n)
  // is n, and list(n) twice yields the full list both times.
  numbers.value.position = 0;
  return PyRef::borrow(numbers.object);
}

ClassDecl Numbers::python_class() {
  // Each slot helper takes a member or free function as a template argument. The call signature
  // text supplies the parameter names seen in the argument errors of CallMatchesItsSignature.
  return ClassDef<Numbers>()
      .constructor<&make_numbers>()
      .repr<&Numbers::repr>()
      .len<&Numbers::size>()
      .getitem<&Numbers::at>()
      .iter<&start>()
      .next<&Numbers::next>()
      .call<&Numbers::scaled>("($self, factor, offset=None)");
}

// A class usable only on the thread that made it.
struct Bound {
  int64_t value = 0;
  int64_t get() const { return value; }
  static ClassDecl python_class();
};

Bound make_bound(int64_t value) { return Bound{value}; }

// Registers only a constructor and __call__; the kBound flag on its row below is what the
// cross-thread test exercises.
ClassDecl Bound::python_class() { return ClassDef<Bound>().constructor<&make_bound>().call<&Bound::get>("($self)"); }

// Rows built in the test rather than taken from the catalogue; the first two fields are the Python
// name and the constructor signature.
const ClassRow kNumbersRow = declared<Numbers>({"Numbers", "(count)", ""});
const ClassRow kBoundRow = declared<Bound>({"Bound", "(value)", "", ClassGroup::Vision, kBound});

class Slots : public ::testing::Test {
 protected:
  // Runs once for the suite: the interpreter must exist before bind_class_row creates the types
  // that run() later fetches with try_type_object.
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
    bind_class_row(kNumbersRow);
    bind_class_row(kBoundRow);
  }

  // The repr of what the last line of `code` evaluates to, or "Kind:
  // message" when it raises.
  static std::string run(const char* code) {
    // A fresh globals dict per call keeps names such as n and result from leaking between
    // snippets.
    PyRef globals = check(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals.get(), "Numbers", reinterpret_cast<PyObject*>(try_type_object(kNumbersRow)));
    PyDict_SetItemString(globals.get(), "Bound", reinterpret_cast<PyObject*>(try_type_object(kBoundRow)));
    // Py_file_input runs statements, so the value is read back from the result global; a null
    // return means a Python exception is set.
    PyRef done = PyRef::steal(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
    if (done) {
      PyObject* result = PyDict_GetItemString(globals.get(), "result");
      if (!result) return "<no result>";
      PyRef repr = check(PyObject_Repr(result));
      return PyUnicode_AsUTF8(repr.get());
    }
    // Takes the pending exception so its type name and str() can form the "Kind: message" text.
    PythonErrorPending error;
    PyRef text = check(PyObject_Str(error.value()));
    return std::string(Py_TYPE(error.value())->tp_name) + ": " + PyUnicode_AsUTF8(text.get());
  }
};

TEST_F(Slots, ReprLenAndItems) {
  EXPECT_EQ(run("result = (repr(Numbers(3)), str(Numbers(0)), len(Numbers(4)))"), "('Numbers(3)', 'Numbers(0)', 4)");
  EXPECT_EQ(run("n = Numbers(3)\nresult = (n[0], n[2], n[-1])"), "(0, 20, 20)");
  // Index 3 on three items is past the end, so Numbers::at throws.
  EXPECT_EQ(run("result = Numbers(3)[3]"), "IndexError: Index out of range");
  // A key of the wrong type is not a named argument.
  EXPECT_EQ(run("result = Numbers(3)['1']"), "TypeError: 'str' object cannot be interpreted as an integer");
}

TEST_F(Slots, IterationStartsAnEpochAndEndsWithStopIteration) {
  EXPECT_EQ(run("n = Numbers(3)\nit = iter(n)\nresult = (it is n, list(n), list(n), next(iter(n)))"),
            "(True, [0, 10, 20], [0, 10, 20], 0)");
  // After the single item is consumed, the next call finds position at the end, and StopIteration
  // carries an empty message.
  EXPECT_EQ(run("n = Numbers(1)\nnext(n)\nresult = next(n)"), "StopIteration: ");
}

TEST_F(Slots, CallMatchesItsSignature) {
  EXPECT_EQ(run("result = Numbers(2)(3)"), "[0, 30]");
  EXPECT_EQ(run("result = Numbers(2)(factor=2, offset=1)"), "[1, 21]");
  // The missing-argument message names Numbers.__call__ and takes the parameter name from the
  // signature string.
  EXPECT_EQ(run("result = Numbers(2)()"),
            "TypeError: Numbers.__call__() missing 1 required positional argument: 'factor'");
  EXPECT_EQ(run("result = Numbers(2)('x')"),
            "TypeError: argument 'factor': 'str' object cannot be interpreted as an integer");
}

// A slot borrows like a method: an exclusive borrow held elsewhere refuses
// the shared one a slot takes.
TEST_F(Slots, SlotsBorrowTheirReceiver) {
  PyRef numbers = wrap(make_numbers(2));
  // Holding the exclusive borrow for the whole loop makes the shared borrow of every slot fail.
  auto held = ClassRefMut<Numbers>::borrow(numbers.get());
  PyRef globals = check(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "n", numbers.get());
  for (const char* expr : {"len(n)", "n[0]", "repr(n)", "n(1)"}) {
    PyRef result = PyRef::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
    ASSERT_FALSE(result) << expr;
    PythonErrorPending error;
    PyRef text = check(PyObject_Str(error.value()));
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "Already mutably borrowed") << expr;
  }
}

TEST_F(Slots, ThreadBoundObjectsRefuseOtherThreads) {
  const std::string calls =
      run("import threading\n"
          "b = Bound(7)\n"
          "seen = []\n"
          "def use():\n"
          "    try:\n"
          "        b()\n"
          "    except BaseException as e:\n"
          "        seen.append((type(e).__name__, str(e)))\n"
          "t = threading.Thread(target=use)\n"
          "t.start()\n"
          "t.join()\n"
          "result = (b(), seen)\n");
  // Only a fixed-length prefix is compared exactly; the rest of the message names the calling
  // thread, so it is matched by substring below.
  EXPECT_EQ(calls.substr(0, 49), "(7, [('InternalFault', 'velto_ryn::transforms::vi");
  EXPECT_NE(calls.find("vision::Bound is unsendable, but sent to another thread (calling thread "), std::string::npos)
      << calls;

  // Released on another thread: reported as unraisable, nothing raised.
  EXPECT_EQ(run("import sys, threading\n"
                "reports = []\n"
                "old = sys.unraisablehook\n"
                "sys.unraisablehook = lambda u: reports.append((type(u.exc_value).__name__, str(u.exc_value)))\n"
                "holder = [Bound(1)]\n"
                "t = threading.Thread(target=holder.clear)\n"
                "t.start()\n"
                "t.join()\n"
                "sys.unraisablehook = old\n"
                "result = (holder, reports)\n"),
            "([], [('RuntimeError', 'velto_ryn::transforms::vision::Bound is unsendable, but is being dropped on "
            "another thread')])");
}

}  // namespace
}  // namespace velto
