// Entry of the test-only module _velto_ryn_testhooks: thin Python
// functions over the request functions that no Python method reaches yet.
// Each takes a VeltoRynClient of this build's own velto_ryn module (the
// attribute `velto_ryn` of this module) and the function's arguments.
#include <Python.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/bindings.h"
#include "client/bulk_upload.h"
#include "client/client.h"
#include "client/downloads.h"
#include "client/uploads.h"
#include "model_artifacts/upload_waits.h"

// Declares the init function of the main module so this module can build its own copy of it below.
extern "C" PyObject* PyInit_velto_ryn();

namespace velto {
namespace {

// Copies the whole buffer, zero bytes included, because the length comes from PyBytes_GET_SIZE and
// not from a terminator; a str or bytearray is refused with a type error that names `what`.
std::string bytes_value(PyObject* obj, const char* what) {
  if (!PyBytes_Check(obj)) throw_type_error(strfmt("{} must be bytes, not {}", what, python_type_name(obj)));
  return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
}

PyRef to_py_bytes(const std::string& bytes) {
  return check(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// A sequence of 2-tuples, each item converted by `first` and `second`.
template <class T, class First, class Second>
std::vector<T> pairs(PyObject* seq, const char* what, First first, Second second) {
  // PySequence_Fast turns any iterable into a list or tuple so that items can be reached by index;
  // `what` is its message when seq cannot be iterated.
  PyRef fast = check(PySequence_Fast(seq, what));
  std::vector<T> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    // Each item must be a tuple of exactly two, so [(b"x", "a.bin")] passes but [[b"x", "a.bin"]]
    // is refused.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) throw_type_error(strfmt("{} holds a non-pair", what));
    // T is built in field order, with `first` applied to tuple item 0 and `second` to item 1; an
    // empty sequence gives an empty vector.
    out.push_back(T{first(PyTuple_GET_ITEM(item, 0)), second(PyTuple_GET_ITEM(item, 1))});
  }
  return out;
}

// Serves as both converters for header pairs, and as the converter for file names.
std::string text(PyObject* obj) { return FromPy<std::string>::convert(obj); }

// [(content: bytes, file_name: str), ...]
std::vector<EntityFilePart> file_parts(PyObject* files) {
  // The content must be bytes and the name must convert as a string, in that order within each
  // pair.
  return pairs<EntityFilePart>(
      files, "files", [](PyObject* o) { return bytes_value(o, "file content"); }, text);
}

PyRef hook_request_bytes(PyObject* client, std::string endpoint, std::optional<std::string> token) {
  // The client is borrowed rather than copied, and the request runs against that same value.
  auto value = ClassRef<ClientValue>::borrow(client);
  return to_py_bytes(request_bytes(*value, endpoint, token));
}

PyRef hook_fetch_url_body(PyObject* client, std::string url) {
  auto value = ClassRef<ClientValue>::borrow(client);
  return to_py_bytes(fetch_url_body(*value, url));
}

PyRef hook_upload_named_file(PyObject* client, std::string method, std::string endpoint, std::string part_name,
                             PyObject* file_bytes, std::string file_name, std::optional<std::string> token) {
  auto value = ClassRef<ClientValue>::borrow(client);
  // The result of upload_named_file is handed back as the hook's result as it is, unlike
  // request_bytes, whose string is wrapped as bytes.
  return upload_named_file(*value, method, endpoint, part_name, bytes_value(file_bytes, "file_bytes"), file_name,
                           token);
}

PyRef hook_upload_multipart_files(PyObject* client, std::string method, std::string endpoint, PyObject* files,
                                  std::optional<std::string> token) {
  auto value = ClassRef<ClientValue>::borrow(client);
  // The whole list is converted before upload_multipart_files is called, so a bad item fails the
  // hook before any request starts.
  return upload_multipart_files(*value, method, endpoint, file_parts(files), token);
}

PyRef hook_entity_request(PyObject* client, std::string method, std::string endpoint, std::string part_name,
                          std::string json_text, PyObject* files, std::optional<std::string> token) {
  auto value = ClassRef<ClientValue>::borrow(client);
  return entity_request(*value, method, endpoint, part_name, json_text, file_parts(files), token);
}

// The shared borrow is held for the whole call, the transfer included.
PyRef hook_upload_bulk_archive(PyObject* client, std::string endpoint, std::string sources, std::string file_path,
                               PyObject* extra_headers, std::optional<std::string> token,
                               PyObject* on_upload_progress) {
  auto value = ClassRef<ClientValue>::borrow(client);
  // The headers are converted before the transfer starts, while on_upload_progress is passed along
  // unchanged.
  std::vector<HttpHeader> headers = pairs<HttpHeader>(extra_headers, "extra_headers", text, text);
  return upload_bulk_archive(*value, endpoint, sources, file_path, headers, token, on_upload_progress);
}

// The waits of upload sessions, recorded instead of slept while a test
// asks for it.
std::mutex recorded_waits_mutex;
// record_wait appends to this vector and hook_take_upload_waits empties it, and the mutex
// serializes the two.
std::vector<double> recorded_waits;

void record_wait(double seconds) {
  std::lock_guard<std::mutex> guard(recorded_waits_mutex);
  recorded_waits.push_back(seconds);
}

// Passing true installs record_wait as the wait of upload sessions, and passing false passes
// nullptr; waits already recorded stay until they are taken.
void hook_record_upload_waits(bool on) { replace_upload_wait_for_tests(on ? &record_wait : nullptr); }

std::vector<double> hook_take_upload_waits() {
  std::lock_guard<std::mutex> guard(recorded_waits_mutex);
  // std::exchange returns the recorded waits and leaves the vector empty in one locked step, so a
  // wait recorded during a take shows up in the next take and is never counted twice.
  return std::exchange(recorded_waits, {});
}

// m_methods stays null here until the init function sets it; the size of 0 gives the module no
// per-module state.
PyModuleDef hooks_def = {
    PyModuleDef_HEAD_INIT,
    "_velto_ryn_testhooks",
    "Test-only entries to the request functions of velto_ryn.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

const std::vector<PyMethodDef>& hook_defs() {
  // The table is allocated once and never freed, so the pointer stored in hooks_def.m_methods
  // stays valid; the final all-null row ends the table for Python.
  static const std::vector<PyMethodDef>* defs = new std::vector<PyMethodDef>{
      module_function<&hook_request_bytes>("request_bytes", "(client, endpoint, token)", ""),
      module_function<&hook_fetch_url_body>("fetch_url_body", "(client, url)", ""),
      module_function<&hook_upload_named_file>(
          "upload_named_file", "(client, method, endpoint, part_name, file_bytes, file_name, token)", ""),
      module_function<&hook_upload_multipart_files>("upload_multipart_files",
                                                    "(client, method, endpoint, files, token)", ""),
      module_function<&hook_entity_request>("entity_request",
                                            "(client, method, endpoint, part_name, json_text, files, token)", ""),
      module_function<&hook_upload_bulk_archive>(
          "upload_bulk_archive", "(client, endpoint, sources, file_path, extra_headers, token, on_upload_progress)",
          ""),
      module_function<&hook_record_upload_waits>("record_upload_waits", "(on)", ""),
      module_function<&hook_take_upload_waits>("take_upload_waits", "()", ""),
      PyMethodDef{nullptr, nullptr, 0, nullptr},
  };
  return *defs;
}

}  // namespace
}  // namespace velto

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velto_ryn_testhooks() {
  using namespace velto;
  // This build's own velto_ryn: its classes are the ones the hooks borrow.
  PyRef core = PyRef::steal(PyInit_velto_ryn());
  // A failed init of the core module returns null, and its Python error stays set.
  if (!core) return nullptr;
  // A row that does not fit its function fails the import, not the process.
  const std::vector<PyMethodDef>* defs =
      entry_guard<const std::vector<PyMethodDef>*>(nullptr, [] { return &hook_defs(); });
  if (!defs) return nullptr;
  // This must be set before PyModule_Create, which reads the method table from hooks_def.
  hooks_def.m_methods = const_cast<PyMethodDef*>(defs->data());
  PyRef module = PyRef::steal(PyModule_Create(&hooks_def));
  if (!module) return nullptr;
  // PyModule_AddObjectRef takes its own reference, so the PyRef still drops its own reference,
  // while the module keeps core alive as velto_ryn.
  if (PyModule_AddObjectRef(module.get(), "velto_ryn", core.get()) < 0) return nullptr;
  // release hands the one reference to the new module over to the importer.
  return module.release();
}
