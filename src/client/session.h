// Login, logout and the context manager of the client.
#pragma once

#include <Python.h>

#include "client/client.h"
#include "binding/bindings.h"

namespace velto {

PyRef connect(ClientValue& client);
void close(ClientValue& client);
PyRef enter(Exclusive<ClientValue> client);
bool exit(ClientValue& client, PyObject* exc_type, PyObject* exc_val, PyObject* exc_tb);

}  // namespace velto
