// Login, logout and the context manager of the client.
#pragma once

#include <Python.h>

#include "client/client.h"
#include "binding/bindings.h"

namespace velto {

// `connect`: logs in and returns the login summary dict.
PyRef log_in(ClientValue& client);
// `close`: logs out; the client cannot log in again.
void log_out(ClientValue& client);
// `__enter__` and `__exit__`.
PyRef enter_context(Exclusive<ClientValue> client);
bool exit_context(ClientValue& client, PyObject* exc_type, PyObject* exc_val, PyObject* exc_tb);

}  // namespace velto
