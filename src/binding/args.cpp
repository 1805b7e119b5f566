/*
 * Matches the arguments of a Python call to the parameters a text signature declares, and converts
 * them to C++ values. ParameterList::parse splits the signature, checks it against the C++
 * function's shape, and makes each default once to prove it readable; bind_parameter_list then
 * keeps one list per C++ function. At call time the fastcall or tuple extractor fills one slot per
 * positional parameter, first from positionals and then from keywords. finish then reports the
 * missing required parameters and fills the rest with defaults cached in the mutable Parameter
 * field. The FromPy helpers read the slots into C++ types, and wrap_argument_error puts the
 * parameter's name in front of a TypeError.
 */
#include "binding/args.h"

#include <cstdlib>

#include "core/strfmt.h"

namespace velto {
namespace {

// Only spaces and newlines are stripped from either end; any other whitespace stays part of the
// text.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits at commas outside quotes and brackets.
std::vector<std::string_view> split_parameters(std::string_view inner) {
  std::vector<std::string_view> parts;
  // This is the bracket nesting depth, so a comma inside (), [] or {} (a tuple or list default) is
  // not a separator.
  int depth = 0;
  // This holds the opening quote character while inside a string literal, and 0 outside one.
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (quote) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(trim_ascii(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim_ascii(inner.substr(start));
  // An empty part between two commas is kept, but a trailing empty part is dropped: "a, b," gives
  // ["a", "b"], and an empty signature gives no parts.
  if (!last.empty()) parts.push_back(last);
  return parts;
}

// Whether an integer written in a signature is a nonzero number with a
// leading zero ("007", "-0_7"). int() reads it as decimal, but Python's
// grammar has no such literal, so `inspect` could not read the signature
// that Python shows for the row; "0", "00" and "0_0" are zero in both.
bool has_leading_zero(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  // For "-007" the sign is dropped, the rest is longer than one character, starts with '0' and
  // holds a 7, so the result is true. "0_0" has no digit from 1 to 9 and gives false.
  return text.size() > 1 && text.front() == '0' && text.find_first_of("123456789") != std::string_view::npos;
}

// The object a default written in a signature stands for, or null with a
// Python error set. Only these literal forms are understood: None, True,
// False, decimal integers (as Python writes them: no leading zero) and
// floats, and strings in quotes. A string is taken as written, so one with
// a backslash or its own quote inside is refused: Python would read it
// otherwise, and the signature it shows would not be what the call uses.
PyObject* make_default(const std::string& text) {
  if (text == "None") return Py_NewRef(Py_None);
  if (text == "True") return Py_NewRef(Py_True);
  if (text == "False") return Py_NewRef(Py_False);
  if (!text.empty() && (text.front() == '\'' || text.front() == '"')) {
    const char quote = text.front();
    // These are the characters refused between the quotes: a backslash and the opening quote
    // itself, as a NUL-terminated set for find_first_of.
    const char refused[] = {'\\', quote, '\0'};
    // Text shorter than two characters or not closed by the same quote is refused too. For
    // example, 'ab' yields the str ab, while 'a'b' is refused because its inner text a'b holds the
    // quote.
    if (text.size() < 2 || text.back() != quote ||
        text.substr(1, text.size() - 2).find_first_of(refused) != std::string::npos) {
      PyErr_SetString(PyExc_ValueError, "not a string literal without escapes");
      return nullptr;
    }
    return PyUnicode_FromStringAndSize(text.data() + 1, static_cast<Py_ssize_t>(text.size()) - 2);
  }
  // Any '.', 'e' or 'E' sends the text to Python's float parser, so "1e3" becomes 1000.0; text it
  // cannot read returns null with a ValueError set.
  if (text.find_first_of(".eE") != std::string::npos) {
    PyRef str = PyRef::steal(PyUnicode_FromString(text.c_str()));
    return str ? PyFloat_FromString(str.get()) : nullptr;
  }
  if (has_leading_zero(text)) {
    PyErr_SetString(PyExc_ValueError, "a nonzero decimal integer with a leading zero");
    return nullptr;
  }
  // Base 10 makes PyLong_FromString read decimal only; text it cannot read returns null with a
  // ValueError set.
  return PyLong_FromString(text.c_str(), nullptr, 10);
}

// Two names give 'a' and 'b'; three give 'a', 'b', and 'c', with a comma before the last "and".
std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else if (i + 1 == names.size())
        out += ", and ";
      else
        out += ", ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

[[noreturn]] void too_many_positional(const ParameterList& p, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // When every positional is required the count is exact. Otherwise the range runs from
  // required_count to the total: (a, b=1) called with 3 gives "takes from 1 to 2 positional
  // arguments but 3 were given".
  if (p.required_count == p.positional.size()) {
    throw_type_error(
        strfmt("{} takes {} positional arguments but {} {} given", p.display_name, p.positional.size(), given, verb));
  }
  throw_type_error(strfmt("{} takes from {} to {} positional arguments but {} {} given", p.display_name,
                          p.required_count, p.positional.size(), given, verb));
}

// A keyword is matched only against positional-or-keyword names, by linear search. A slot already
// filled, positionally or by an earlier keyword, raises the duplicate error; any other name, a
// starred parameter's included, is unexpected.
void place_keyword(const ParameterList& p, MatchedArguments& m, PyObject* key, PyObject* value) {
  Py_ssize_t len = 0;
  const char* kw = PyUnicode_AsUTF8AndSize(key, &len);
  if (!kw) throw_python_error();
  std::string_view name(kw, static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < p.positional.size(); ++i) {
    if (p.positional[i].name == name) {
      if (m.slots[i]) {
        throw_type_error(strfmt("{} got multiple values for argument '{}'", p.display_name, name));
      }
      m.slots[i] = value;
      return;
    }
  }
  throw_type_error(strfmt("{} got an unexpected keyword argument '{}'", p.display_name, name));
}

void finish(const ParameterList& p, MatchedArguments& m) {
  std::vector<std::string> missing;
  // The required parameters are exactly the first required_count slots, because parse refuses a
  // required parameter after a default. Every missing one is gathered first, so a single error
  // names them all.
  for (std::size_t i = 0; i < p.required_count; ++i) {
    if (!m.slots[i]) missing.push_back(p.positional[i].name);
  }
  if (!missing.empty()) {
    throw_type_error(strfmt("{} missing {} required positional {}: {}", p.display_name, missing.size(),
                            missing.size() == 1 ? "argument" : "arguments", quoted_name_list(missing)));
  }
  for (std::size_t i = p.required_count; i < p.positional.size(); ++i) {
    if (m.slots[i]) continue;
    const Parameter& param = p.positional[i];
    // The default object is made on first use and kept in the mutable field. Every later call that
    // omits the argument gets that same object, and the slot only borrows it.
    if (!param.default_value) {
      param.default_value = make_default(param.default_text);
      if (!param.default_value) throw_python_error();
    }
    m.slots[i] = param.default_value;
  }
}

// "3 parameters (variadic at 2, keyword-rest at 3)": a shape as the
// mismatch message shows it, positions counted from 1.
std::string describe_shape(std::size_t count, std::optional<std::size_t> variadic_at,
                           std::optional<std::size_t> keywords_at) {
  std::string text = strfmt("{} {}", count, count == 1 ? "parameter" : "parameters");
  std::vector<std::string> places;
  if (variadic_at) places.push_back(strfmt("variadic at {}", *variadic_at + 1));
  if (keywords_at) places.push_back(strfmt("keyword-rest at {}", *keywords_at + 1));
  for (std::size_t i = 0; i < places.size(); ++i) text += (i == 0 ? " (" : ", ") + places[i];
  if (!places.empty()) text += ")";
  return text;
}

}  // namespace

ParameterList ParameterList::parse(std::string display_name, std::string_view signature, FunctionShape function) {
  ParameterList list;
  list.display_name = std::move(display_name);
  // written keeps the untrimmed text, for the messages and for the stored signature.
  const std::string_view written = signature;
  signature = trim_ascii(signature);
  // The parentheses are removed only when both ends have them; otherwise the whole text is read as
  // the parameter list.
  if (signature.size() >= 2 && signature.front() == '(' && signature.back() == ')') {
    signature = signature.substr(1, signature.size() - 2);
  }
  std::size_t count = 0;
  std::optional<std::size_t> variadic_at, keywords_at;
  std::vector<std::string_view> names;  // every parameter's, the starred ones too
  for (std::string_view part : split_parameters(signature)) {
    // Receiver markers take no position, matching FunctionShape, which leaves the receiver out.
    if (part == "$self" || part == "$cls" || part == "$module") continue;
    // at counts every parameter, starred ones included, so it lines up with function.count and
    // function.variadic_at.
    const std::size_t at = count++;
    if (part.starts_with("**")) {
      keywords_at = at;
      names.push_back(trim_ascii(part.substr(2)));
      continue;
    }
    if (part.starts_with("*")) {
      list.var_positional = true;
      variadic_at = at;
      names.push_back(trim_ascii(part.substr(1)));
      continue;
    }
    Parameter param;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      param.name = std::string(part);
      // A part without '=' counts as required here; whether it follows a default is checked below.
      ++list.required_count;
    } else {
      param.name = std::string(trim_ascii(part.substr(0, eq)));
      param.required = false;
      param.default_text = std::string(trim_ascii(part.substr(eq + 1)));
    }
    // When there is no '=', eq is npos and substr yields the whole part, so names holds the bare
    // name either way.
    names.push_back(trim_ascii(part.substr(0, eq)));
    list.positional.push_back(std::move(param));
  }
  // For example, "(a, *rest)" fits a function of count 2 with variadic_at 1. Against count 2 with
  // no variadic it fails, shown as "2 parameters (variadic at 2)" against "2 parameters".
  if (count != function.count || variadic_at != function.variadic_at || keywords_at) {
    throw_internal_fault(
        strfmt("{}: the text signature {} does not fit its C++ function: {} in the signature, {} in "
               "the function",
               list.display_name, written, describe_shape(count, variadic_at, keywords_at),
               describe_shape(function.count, function.variadic_at, std::nullopt)));
  }
  // A keyword argument would land in the first of the two, and `inspect`
  // refuses the signature Python shows ("duplicate parameter name").
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (names[j] == names[i]) {
        throw_internal_fault(
            strfmt("{}: the text signature {} names '{}' twice", list.display_name, written, names[i]));
      }
    }
  }
  // For example, (a=1, b) sets after_default at a and then refuses b.
  bool after_default = false;
  for (const Parameter& param : list.positional) {
    if (!param.required) {
      after_default = true;
    } else if (after_default) {
      throw_internal_fault(
          strfmt("{}: the text signature {} lists the required parameter '{}' after a parameter "
                 "with a default",
                 list.display_name, written, param.name));
    }
  }
  for (const Parameter& param : list.positional) {
    if (param.required) continue;
    // Made once and dropped: the call makes it again on first use and keeps
    // it, and a list refused here holds no object that would outlive it.
    if (!PyRef::steal(make_default(param.default_text))) {
      // The parser's Python error is cleared so that no exception stays pending behind the
      // internal fault.
      PyErr_Clear();
      throw_internal_fault(
          strfmt("{}: the text signature {} gives '{}' the default {}, which the argument parser cannot read (it "
                 "reads None, True, False, a decimal number, or a string in quotes without backslashes or inner "
                 "quotes)",
                 list.display_name, written, param.name, param.default_text));
    }
  }
  // The signature is stored exactly as written, parentheses and receiver marker included, and
  // bind_parameter_list compares rows by this text.
  list.signature = std::string(written);
  return list;
}

void bind_parameter_list(ParameterList& held, ParameterList parsed) {
  // An empty display_name marks a list not yet bound. A filled one must agree in both name and
  // signature, so binding the same row again replaces it with an equal list.
  if (!held.display_name.empty() && (held.display_name != parsed.display_name || held.signature != parsed.signature)) {
    throw_internal_fault(
        strfmt("{}: the text signature {} is a second row for the C++ function of {} {}; a C++ "
               "function serves one row, so give this row a function of its own",
               parsed.display_name, parsed.signature, held.display_name, held.signature));
  }
  held = std::move(parsed);
}

MatchedArguments extract_arguments_fastcall(const ParameterList& p, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  MatchedArguments m;
  // A null slot means "not given yet", which place_keyword and finish both rely on.
  m.slots.assign(p.positional.size(), nullptr);
  auto positional = static_cast<Py_ssize_t>(p.positional.size());
  if (nargs > positional && !p.var_positional) too_many_positional(p, nargs);
  // With (a, *rest) and 3 positional arguments, taken is 1 and extras holds the other 2.
  Py_ssize_t taken = nargs < positional ? nargs : positional;
  for (Py_ssize_t i = 0; i < taken; ++i) m.slots[static_cast<std::size_t>(i)] = args[i];
  if (p.var_positional) {
    m.extras = check(PyTuple_New(nargs - taken));
    // PyTuple_SET_ITEM steals each new reference from Py_NewRef, so the tuple owns its items.
    for (Py_ssize_t i = taken; i < nargs; ++i) PyTuple_SET_ITEM(m.extras.get(), i - taken, Py_NewRef(args[i]));
  }
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // In a vectorcall the keyword values follow the nargs positionals in args, in the order of
    // kwnames.
    for (Py_ssize_t i = 0; i < nkw; ++i) place_keyword(p, m, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
  }
  finish(p, m);
  return m;
}

MatchedArguments extract_arguments_tuple(const ParameterList& p, PyObject* args, PyObject* kwargs) {
  MatchedArguments m;
  m.slots.assign(p.positional.size(), nullptr);
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  auto positional = static_cast<Py_ssize_t>(p.positional.size());
  if (nargs > positional && !p.var_positional) too_many_positional(p, nargs);
  Py_ssize_t taken = nargs < positional ? nargs : positional;
  for (Py_ssize_t i = 0; i < taken; ++i) m.slots[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  // PyTuple_GetSlice gives an empty tuple when nothing is left over.
  if (p.var_positional) m.extras = check(PyTuple_GetSlice(args, taken, nargs));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(p, m, key, value);
  }
  finish(p, m);
  return m;
}

void wrap_argument_error(const char* name) noexcept {
  if (!PyErr_Occurred()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Only the exact TypeError class is wrapped; a subclass or any other error is restored
  // unchanged.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  // Normalizing turns value into a real exception instance, so its str and its traceback can be
  // used.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef type_ref = PyRef::steal(type), value_ref = PyRef::steal(value), tb_ref = PyRef::steal(tb);
  if (tb_ref) PyException_SetTraceback(value, tb_ref.get());
  PyRef text = PyRef::steal(PyObject_Str(value));
  // If the new message cannot be built, the PyRefs drop the fetched error and the failure of the
  // failing call stays pending instead.
  if (!text) return;
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  PyRef wrapped = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!wrapped) return;
  // The conversion's own error, with its traceback and its own cause, is
  // where a caller looks for why the value was refused.
  PyException_SetCause(wrapped.get(), value_ref.release());
  // PyErr_SetObject takes its own reference; wrapped releases its reference when it goes out of
  // scope.
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

std::string python_type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

void throw_conversion_error(PyObject* obj, const char* expected) {
  // PyType_GetName gives the short type name. If it fails, the error is cleared and tp_name is
  // used instead.
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    text = Py_TYPE(obj)->tp_name;
  }
  throw_type_error(strfmt("'{}' object cannot be converted to '{}'", text, expected));
}

namespace {
// The UTF-8 text of a str, owned by the str object.
std::string_view str_utf8(PyObject* obj) {
  if (!PyUnicode_Check(obj)) throw_conversion_error(obj, "str");
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!data) throw_python_error();
  return std::string_view(data, static_cast<std::size_t>(len));
}
}  // namespace

// The bytes are copied out, because the view from str_utf8 is owned by the str object.
std::string FromPy<std::string>::convert(PyObject* obj) { return std::string(str_utf8(obj)); }

SecretString FromPy<SecretString>::convert(PyObject* obj) { return SecretString::copy_of(str_utf8(obj)); }

bool FromPy<bool>::convert(PyObject* obj) {
  // Only the two bool singletons pass here, so an int such as 1 is refused rather than taken as
  // true.
  if (PyBool_Check(obj)) return obj == Py_True;
  // NumPy's boolean scalar is the other boolean a data script hands over;
  // it is recognised by name so NumPy is never imported here.
  std::string_view type_name = Py_TYPE(obj)->tp_name;
  if (type_name == "numpy.bool_" || type_name == "numpy.bool") {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw_python_error();
    return truth == 1;
  }
  throw_conversion_error(obj, "bool");
}

double FromPy<double>::convert(PyObject* obj) {
  // An int is accepted as well as a float; one too large for a double makes PyFloat_AsDouble raise
  // OverflowError.
  if (!PyFloat_Check(obj) && !PyLong_Check(obj)) throw_conversion_error(obj, "float");
  double v = PyFloat_AsDouble(obj);
  // -1.0 is also a valid result, so PyErr_Occurred tells the two cases apart.
  if (v == -1.0 && PyErr_Occurred()) throw_python_error();
  return v;
}

long long convert_to_long_long(PyObject* obj) {
  // __index__ makes integer-like objects (numpy scalars) acceptable, with
  // CPython's own message for everything else.
  PyRef index = check(PyNumber_Index(obj));
  // A value outside the long long range raises OverflowError; a -1 with no error set is a real -1.
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  return v;
}

unsigned long long convert_to_unsigned_long_long(PyObject* obj) {
  PyRef index = check(PyNumber_Index(obj));
  // A negative int raises OverflowError here rather than wrapping around.
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return v;
}

PyRef to_py_string(std::string_view text) {
  // Invalid UTF-8 bytes become U+FFFD rather than raising, so any C++ string converts.
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace velto
