// Argument kinds whose conversion is more than a type check: a method
// names one as a parameter type and receives the converted value, so every
// method that takes JSON or paths from Python converts them the same way.
//
//   DumpedJson    the text json.dumps writes of any object (None gives
//                 "null"): a body sent byte for byte as Python wrote it
//   OptionalJson  None or absent gives nothing; anything else goes through
//                 json.dumps and our reader ("Invalid JSON: {}" for a text
//                 the reader refuses, such as the NaN that dumps writes)
//   PathList      None or absent gives no path, a str one path, any other
//                 sequence of str its items in order; anything else is
//                 ValueError "artifact paths must be a string or a list of
//                 strings"
//
// The errors of json.dumps (a TypeError for an object it cannot write) are
// about the value, not the argument's type, so they pass unchanged rather
// than as "argument '{}': {}".
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/args.h"
#include "core/json_value.h"

namespace velto {

struct DumpedJson {
  std::string text;
};

struct OptionalJson {
  std::optional<JsonValue> value;
};

struct PathList {
  std::vector<std::string> paths;
};

inline constexpr const char* kPathListMessage = "artifact paths must be a string or a list of strings";

template <>
struct FromPy<DumpedJson> {
  static constexpr bool names_argument = false;
  static DumpedJson convert(PyObject* obj);
};

template <>
struct FromPy<OptionalJson> {
  static constexpr bool names_argument = false;
  static OptionalJson convert(PyObject* obj);
};

template <>
struct FromPy<PathList> {
  static constexpr bool names_argument = false;
  static PathList convert(PyObject* obj);
};

}  // namespace velto
