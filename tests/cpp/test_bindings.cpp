// Module classes as parameters of a bound function, called from an
// embedded interpreter: the argument is type-checked and borrowed as part of
// its conversion, so only a wrong type is named after the parameter. And
// rows refused when the class is built rather than at the call: a text
// signature that does not fit its function, a name given to two
// parameters, a required parameter after a defaulted one, a default the
// argument parser cannot read, and a second row for a function that
// already serves one.
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "binding/bindings.h"
#include "binding/catalogue.h"
#include "binding/pyerror.h"
#include "client/client.h"
#include "core/error.h"
#include "core/strfmt.h"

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
      {optional, "f(obj)", not_a_user.get(), "TypeError: argument 'user': 'dict' object cannot be converted to 'User'"},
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

// A record whose constructor comes from its field table, declared under
// catalogue rows that write its signature right and wrong (one value type
// per row).
template <int Row>
struct Point {
  int64_t x = 0;
  int64_t y = 0;
  std::optional<std::string> label;
  int64_t hidden = 0;  // JSON only: no constructor parameter

  static constexpr auto fields() {
    using R = Point;
    return field_table("Point", field<&R::x>("x", "x"), field<&R::y>("y", "y"), attribute<&R::label>("label"),
                       field<&R::hidden>("hidden"));
  }
  static ClassDecl python_class() { return ClassDef<Point>().constructor_from(fields()).read_only(fields()); }
};

// The signature's order and defaults are Python's, whatever the table's.
const ClassRow kPointRow = declared<Point<0>>({"Point", "(y, x=5, label=None)", ""});
const ClassRow kPointWithoutLabelRow = declared<Point<1>>({"Point", "(x, y)", ""});
const ClassRow kPointMisnamedRow = declared<Point<2>>({"Point", "(x, z, label)", ""});
const ClassRow kPointTwiceRow = declared<Point<3>>({"Point", "(x, y, x)", ""});
const ClassRow kPointRequiredLateRow = declared<Point<4>>({"Point", "(x=1, y, label=None)", ""});

// "Kind: message" of the pending exception, with " <- Kind: message" of
// its cause when it has one.
std::string pending_error_text() {
  PythonErrorPending error;
  if (!error.value()) return "no error";
  auto text_of = [](PyObject* e) {
    PyRef text = check(PyObject_Str(e));
    return std::string(Py_TYPE(e)->tp_name) + ": " + PyUnicode_AsUTF8(text.get());
  };
  std::string out = text_of(error.value());
  PyRef cause = PyRef::steal(PyException_GetCause(error.value()));
  if (cause) out += " <- " + text_of(cause.get());
  return out;
}

// Each row's class build fails, leaving the error text given.
void expect_class_builds_refused(std::initializer_list<std::pair<const ClassRow*, std::string>> cases) {
  for (const auto& [row, expected] : cases) {
    EXPECT_EQ(try_type_object(*row), nullptr) << expected;
    EXPECT_EQ(pending_error_text(), expected);
  }
}

class RecordConstructors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
    for (const ClassRow* row :
         {&kPointRow, &kPointWithoutLabelRow, &kPointMisnamedRow, &kPointTwiceRow, &kPointRequiredLateRow}) {
      bind_class_row(*row);
    }
  }
};

TEST_F(RecordConstructors, ArgumentsLandInTheFieldsTheSignatureNames) {
  PyObject* type = reinterpret_cast<PyObject*>(try_type_object(kPointRow));
  ASSERT_NE(type, nullptr) << pending_error_text();
  PyRef globals = check(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "Point", type);
  const std::pair<const char*, std::string> cases[] = {
      {"(lambda p: (p.x, p.y, p.label))(Point(1))", "(5, 1, None)"},
      {"(lambda p: (p.x, p.y, p.label))(Point(1, 2, 'a'))", "(2, 1, 'a')"},
      {"(lambda p: (p.x, p.y, p.label))(Point(label='b', x=3, y=4))", "(3, 4, 'b')"},
      {"Point()", "TypeError: Point.__new__() missing 1 required positional argument: 'y'"},
      {"Point(1, hidden=2)", "TypeError: Point.__new__() got an unexpected keyword argument 'hidden'"},
      {"Point(1, 2, 'a', 4)", "TypeError: Point.__new__() takes from 1 to 3 positional arguments but 4 were given"},
      {"Point(1, x='2')",
       "TypeError: argument 'x': 'str' object cannot be interpreted as an integer <- TypeError: 'str' object cannot "
       "be interpreted as an integer"},
  };
  for (const auto& [expr, expected] : cases) {
    PyRef result = PyRef::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
    std::string seen =
        result ? PyUnicode_AsUTF8(PyRef::steal(PyObject_Repr(result.get())).get()) : pending_error_text();
    EXPECT_EQ(seen, expected) << expr;
  }
}

TEST_F(RecordConstructors, ASignatureThatDisagreesWithTheTableStopsTheClassBuild) {
  expect_class_builds_refused({
      {&kPointWithoutLabelRow,
       "RuntimeError: An error occurred while initializing class Point <- InternalFault: Point.__new__(): "
       "the text signature (x, y) does not fit its C++ function: 2 parameters in the signature, 3 parameters in "
       "the function"},
      {&kPointMisnamedRow,
       "RuntimeError: An error occurred while initializing class Point <- InternalFault: Point.__new__(): "
       "the text signature (x, z, label) names 'z', which is not a field, the record's Python fields being 'x', "
       "'y', 'label'"},
      {&kPointTwiceRow,
       "RuntimeError: An error occurred while initializing class Point <- InternalFault: Point.__new__(): "
       "the text signature (x, y, x) names 'x' twice"},
      {&kPointRequiredLateRow,
       "RuntimeError: An error occurred while initializing class Point <- InternalFault: Point.__new__(): "
       "the text signature (x=1, y, label=None) lists the required parameter 'y' after a parameter with a "
       "default"},
  });
}

// A class whose rows the tests below write right and wrong.
struct Jobs {
  int64_t count = 0;
  int64_t get(int64_t job_id) const { return count + job_id; }
  int64_t find(int64_t job_id, std::optional<int64_t> dataset_id) const { return job_id + dataset_id.value_or(0); }
  static ClassDecl python_class();
};

Jobs make_jobs(int64_t count) { return Jobs{count}; }
Jobs make_no_jobs() { return Jobs{}; }
int64_t call_jobs(const Jobs& jobs, PyObject*) { return jobs.count; }
int64_t parse_job_id(std::string text) { return std::stoll(text); }
std::string join_tags(std::string primary, VarArgs extras) {
  return primary + std::to_string(PyTuple_GET_SIZE(extras.tuple));
}
std::string join_labels(std::string primary, VarArgs extras) { return join_tags(std::move(primary), extras); }
// Two parameters each, for rows that name one of them twice (bound by no
// other row, so the refusal cannot be that of a second row).
int64_t pair_of_jobs(const Jobs& jobs, int64_t first, int64_t second) { return jobs.count + first + second; }
int64_t add_job_ids(int64_t first, int64_t second) { return first + second; }
int64_t call_jobs_twice(const Jobs& jobs, PyObject*, PyObject*) { return jobs.count; }
std::string join_names(std::string primary, VarArgs extras) { return join_tags(std::move(primary), extras); }

// The one method row that disagrees with its function: `get` takes job_id.
ClassDecl Jobs::python_class() {
  return ClassDef<Jobs>().constructor<&make_jobs>().method<&Jobs::get>("get", "($self)");
}

const ClassRow kJobsRow = declared<Jobs>({"Jobs", "(count)", ""});

class SignatureChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
    bind_class_row(kJobsRow);
  }
};

// The tails of two refusals.
const std::string kUnreadable =
    ", which the argument parser cannot read (it reads None, True, False, a decimal number, or a string in quotes "
    "without backslashes or inner quotes)";
const std::string kOneRow = "; a C++ function serves one row, so give this row a function of its own";

// "" when `declare` goes through, else the message of what it threw.
std::string refusal(const std::function<void()>& declare) {
  try {
    declare();
    return "";
  } catch (const Error& e) {
    return (e.kind() == ErrorKind::InternalFault ? "" : "not the internal fault: ") + e.message();
  }
}

TEST_F(SignatureChecks, EveryKindOfRowIsCheckedAgainstItsFunction) {
  struct Case {
    const char* row;
    std::function<void()> declare;
    std::string expected;
  };
  const std::string unfit = "the text signature ";
  const Case cases[] = {
      {"method", [] { ClassDef<Jobs>().method<&Jobs::get>("get", "($self, job_id)"); }, ""},
      // Today's crash: nothing is matched for job_id, yet the call reads it.
      {"method", [] { ClassDef<Jobs>().method<&Jobs::get>("get", "($self)"); },
       "Jobs.get(): the text signature ($self) does not fit its C++ function: 0 parameters in the signature, "
       "1 parameter in the function"},
      // An extra argument would be matched and then silently dropped.
      {"method", [] { ClassDef<Jobs>().method<&Jobs::get>("get", "($self, job_id, extra)"); },
       "Jobs.get(): the text signature ($self, job_id, extra) does not fit its C++ function: 2 parameters in "
       "the signature, 1 parameter in the function"},
      {"free method", [] { method<&Jobs::get>("get", "($self, job_id=None, extra=None)"); },
       "Jobs.get(): the text signature ($self, job_id=None, extra=None) does not fit its C++ function: "
       "2 parameters in the signature, 1 parameter in the function"},
      {"constructor", [] { ClassDef<Jobs>().constructor<&make_jobs>(); }, ""},
      {"constructor", [] { ClassDef<Jobs>().constructor<&make_no_jobs>(); },
       "Jobs.__new__(): the text signature (count) does not fit its C++ function: 1 parameter in the signature, "
       "0 parameters in the function"},
      {"__call__", [] { ClassDef<Jobs>().call<&call_jobs>("($self, input)"); }, ""},
      {"__call__", [] { ClassDef<Jobs>().call<&call_jobs>("($self)"); },
       "Jobs.__call__(): the text signature ($self) does not fit its C++ function: 0 parameters in the "
       "signature, 1 parameter in the function"},
      {"static method", [] { ClassDef<Jobs>().static_method<&parse_job_id>("parse", "(text)"); }, ""},
      {"static method", [] { ClassDef<Jobs>().static_method<&parse_job_id>("parse", "(text, base=10)"); },
       "Jobs.parse(): the text signature (text, base=10) does not fit its C++ function: 2 parameters in the "
       "signature, 1 parameter in the function"},
      {"module function", [] { module_function<&join_tags>("join", "(primary, *extras)", ""); }, ""},
      // The right count, but the extras would be read as one argument.
      {"module function", [] { module_function<&join_tags>("join", "(primary, extras)", ""); },
       "join(): the text signature (primary, extras) does not fit its C++ function: 2 parameters in the "
       "signature, 2 parameters (variadic at 2) in the function"},
      {"module function", [] { module_function<&join_tags>("join", "(*extras, primary)", ""); },
       "join(): the text signature (*extras, primary) does not fit its C++ function: 2 parameters (variadic at "
       "1) in the signature, 2 parameters (variadic at 2) in the function"},
      // No parameter type collects keywords.
      {"module function", [] { module_function<&join_tags>("join", "(primary, *extras, **options)", ""); },
       "join(): the text signature (primary, *extras, **options) does not fit its C++ function: 3 parameters "
       "(variadic at 2, keyword-rest at 3) in the signature, 2 parameters (variadic at 2) in the function"},
      {"module function", [] { module_function<&parse_job_id>("parse", "(text, **options)", ""); },
       "parse(): the text signature (text, **options) does not fit its C++ function: 2 parameters "
       "(keyword-rest at 2) in the signature, 1 parameter in the function"},
      // The matcher takes the first parameters as the required ones, so a
      // call find(dataset_id=1) would pass job_id's check and read nothing.
      {"method", [] { ClassDef<Jobs>().method<&Jobs::find>("find", "($self, job_id=0, dataset_id=None)"); }, ""},
      {"method", [] { ClassDef<Jobs>().method<&Jobs::find>("find", "($self, dataset_id=None, job_id)"); },
       "Jobs.find(): the text signature ($self, dataset_id=None, job_id) lists the required parameter 'job_id' "
       "after a parameter with a default"},
      // The extras are not a required parameter.
      {"module function", [] { module_function<&join_labels>("join_labels", "(primary='a', *extras)", ""); }, ""},
      // A keyword would fill the first of the two; inspect refuses the row.
      {"method", [] { ClassDef<Jobs>().method<&pair_of_jobs>("pair", "($self, job_id, job_id=0)"); },
       "Jobs.pair(): the text signature ($self, job_id, job_id=0) names 'job_id' twice"},
      {"static method", [] { ClassDef<Jobs>().static_method<&add_job_ids>("add", "(job_id, job_id)"); },
       "Jobs.add(): the text signature (job_id, job_id) names 'job_id' twice"},
      {"__call__", [] { ClassDef<Jobs>().call<&call_jobs_twice>("($self, input, input)"); },
       "Jobs.__call__(): the text signature ($self, input, input) names 'input' twice"},
      {"module function", [] { module_function<&join_names>("join_names", "(primary, *primary)", ""); },
       "join_names(): the text signature (primary, *primary) names 'primary' twice"},
      // A default the call could never make.
      {"method", [] { ClassDef<Jobs>().method<&Jobs::find>("find", "($self, job_id, dataset_id=[])"); },
       "Jobs.find(): the text signature ($self, job_id, dataset_id=[]) gives 'dataset_id' the default []" +
           kUnreadable},
      {"static method", [] { ClassDef<Jobs>().static_method<&parse_job_id>("parse", "(text=str)"); },
       "Jobs.parse(): the text signature (text=str) gives 'text' the default str" + kUnreadable},
      {"__call__", [] { ClassDef<Jobs>().call<&call_jobs>("($self, input={})"); },
       "Jobs.__call__(): the text signature ($self, input={}) gives 'input' the default {}" + kUnreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.declare), c.expected) << c.row;
}

// What the call receives for a default written in a signature, or the
// refusal of the row. Every default the parser takes must be the object
// Python shows in the signature; any other is refused when the row is
// declared, since every call that leaves the argument out would fail.
TEST_F(SignatureChecks, DefaultsAreReadWhenTheRowIsDeclared) {
  // The repr of the object a call without the argument receives, or the
  // message of the refusal.
  const auto read = [](const char* text) -> std::string {
    try {
      const std::string signature = strfmt("(value={})", text);
      ParameterList params = ParameterList::parse("f()", signature, FunctionShape{1, std::nullopt});
      PyRef no_args = check(PyTuple_New(0));
      MatchedArguments matched = extract_arguments_tuple(params, no_args.get(), nullptr);
      return PyUnicode_AsUTF8(check(PyObject_Repr(matched.slots[0])).get());
    } catch (const Error& e) {
      return e.message();
    }
  };
  // clang-format off
  const std::pair<const char*, const char*> readable[] = {
      {"None", "None"}, {"True", "True"}, {"False", "False"},
      {"0", "0"}, {"-3", "-3"}, {"16000", "16000"}, {"00", "0"}, {"-0_0", "0"}, {"1_000", "1000"},
      {"0.0", "0.0"}, {"-0.5", "-0.5"}, {"1e-5", "1e-05"}, {"007.5", "7.5"},
      {"'dataset'", "'dataset'"}, {"\"two words\"", "'two words'"}, {"''", "''"},
  };
  const char* const refused[] = {
      "[]", "()", "none", "nan", "0x10", "1.2.3", "b'x'", "",
      // int() reads these as decimal; Python's grammar has no such literal.
      "007", "-007", "+0_7",
      // Python would read these strings otherwise than as written.
      "'a\\nb'", "'it''s'", "'open", "'mixed\"",
  };
  // clang-format on
  for (const auto& [text, repr] : readable) EXPECT_EQ(read(text), repr) << text;
  for (const char* text : refused) {
    EXPECT_EQ(read(text),
              strfmt("f(): the text signature (value={}) gives 'value' the default {}{}", text, text, kUnreadable));
  }
}

// Functions bound once each by the test below.
int64_t job_status(const Jobs& jobs, int64_t job_id) { return jobs.count * job_id; }
int64_t count_jobs(int64_t n) { return n; }

// The parameter list is kept per C++ function, so a second row for one
// function would silently hand both rows its parameters. In order: each
// case sees the rows bound by those before it.
TEST_F(SignatureChecks, AFunctionServesOneRow) {
  static PyMethodDef count_def{};
  struct Case {
    const char* row;
    std::function<void()> declare;
    std::string expected;
  };
  const Case cases[] = {
      {"first row", [] { ClassDef<Jobs>().method<&job_status>("status", "($self, job_id)"); }, ""},
      // The same class built once more declares the same row again.
      {"same row again", [] { ClassDef<Jobs>().method<&job_status>("status", "($self, job_id)"); }, ""},
      {"another name", [] { ClassDef<Jobs>().method<&job_status>("state", "($self, job_id)"); },
       "Jobs.state(): the text signature ($self, job_id) is a second row for the C++ function of Jobs.status() "
       "($self, job_id)" +
           kOneRow},
      {"another signature", [] { ClassDef<Jobs>().method<&job_status>("status", "($self, job_id=1)"); },
       "Jobs.status(): the text signature ($self, job_id=1) is a second row for the C++ function of "
       "Jobs.status() ($self, job_id)" +
           kOneRow},
      {"as __call__", [] { ClassDef<Jobs>().call<&job_status>("($self, job_id)"); },
       "Jobs.__call__(): the text signature ($self, job_id) is a second row for the C++ function of "
       "Jobs.status() ($self, job_id)" +
           kOneRow},
      {"module function", [] { count_def = module_function<&count_jobs>("count", "(n)", ""); }, ""},
      {"as static method", [] { ClassDef<Jobs>().static_method<&count_jobs>("count", "(limit=10)"); },
       "Jobs.count(): the text signature (limit=10) is a second row for the C++ function of count() (n)" + kOneRow},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.declare), c.expected) << c.row;

  // The refused row left the first one its parameters.
  ASSERT_NE(count_def.ml_meth, nullptr);
  EXPECT_EQ(call(count_def, "f(n=4)", Py_None), "4");
  EXPECT_EQ(call(count_def, "f()", Py_None), "TypeError: count() missing 1 required positional argument: 'n'");
}

// Classes with one refused row each (a value type per row, so each binds a
// function of its own).
template <int Row>
struct Lookup {
  int64_t find(int64_t job_id, std::optional<int64_t> dataset_id) const { return job_id + dataset_id.value_or(0); }
  static ClassDecl python_class();
};
template <>
ClassDecl Lookup<0>::python_class() {
  return ClassDef<Lookup>().method<&Lookup::find>("find", "($self, dataset_id=None, job_id)");
}
template <>
ClassDecl Lookup<1>::python_class() {
  return ClassDef<Lookup>().method<&Lookup::find>("find", "($self, job_id=[], dataset_id=None)");
}
template <>
ClassDecl Lookup<2>::python_class() {
  return ClassDef<Lookup>()
      .method<&Lookup::find>("find", "($self, job_id, dataset_id=None)")
      .method<&Lookup::find>("find_in", "($self, dataset_id, job_id)");
}
// The constructor's parameters come from the row below.
Lookup<3> make_lookup(int64_t, int64_t) { return Lookup<3>{}; }
template <>
ClassDecl Lookup<3>::python_class() {
  return ClassDef<Lookup>().constructor<&make_lookup>();
}

const ClassRow kLookupRequiredLateRow = declared<Lookup<0>>({"Lookup", nullptr, ""});
const ClassRow kLookupUnreadableDefaultRow = declared<Lookup<1>>({"Lookup", nullptr, ""});
const ClassRow kLookupTwiceBoundRow = declared<Lookup<2>>({"Lookup", nullptr, ""});
const ClassRow kLookupNamedTwiceRow = declared<Lookup<3>>({"Lookup", "(job_id, job_id)", ""});

TEST_F(SignatureChecks, ARefusedRowStopsTheClassBuild) {
  for (const ClassRow* row :
       {&kLookupRequiredLateRow, &kLookupUnreadableDefaultRow, &kLookupTwiceBoundRow, &kLookupNamedTwiceRow}) {
    bind_class_row(*row);
  }
  expect_class_builds_refused({
      {&kJobsRow,
       "RuntimeError: An error occurred while initializing class Jobs <- InternalFault: Jobs.get(): the text "
       "signature ($self) does not fit its C++ function: 0 parameters in the signature, 1 parameter in the "
       "function"},
      {&kLookupRequiredLateRow,
       "RuntimeError: An error occurred while initializing class Lookup <- InternalFault: Lookup.find(): the text "
       "signature ($self, dataset_id=None, job_id) lists the required parameter 'job_id' after a parameter with "
       "a default"},
      {&kLookupUnreadableDefaultRow,
       "RuntimeError: An error occurred while initializing class Lookup <- InternalFault: Lookup.find(): the text "
       "signature ($self, job_id=[], dataset_id=None) gives 'job_id' the default []" +
           kUnreadable},
      {&kLookupTwiceBoundRow,
       "RuntimeError: An error occurred while initializing class Lookup <- InternalFault: Lookup.find_in(): the "
       "text signature ($self, dataset_id, job_id) is a second row for the C++ function of Lookup.find() ($self, "
       "job_id, dataset_id=None)" +
           kOneRow},
      {&kLookupNamedTwiceRow,
       "RuntimeError: An error occurred while initializing class Lookup <- InternalFault: Lookup.__new__(): the "
       "text signature (job_id, job_id) names 'job_id' twice"},
  });
}

}  // namespace
}  // namespace velto
