// References dropped on threads without the interpreter lock wait in the
// release queue until a thread that holds the lock empties it.
#include <gtest/gtest.h>

#include <Python.h>

#include <thread>

#include "binding/pyerror.h"
#include "binding/pyref.h"

namespace velto {
namespace {

// Drops one reference to `obj` on a thread that never ran Python, while
// this thread has given up the lock.
void released_on_a_thread_without_the_lock(PyObject* obj) {
  Py_ssize_t before = Py_REFCNT(obj);
  {
    GilRelease unlocked;
    std::thread([obj] { release_python_ref(obj); }).join();
  }
  EXPECT_EQ(Py_REFCNT(obj), before) << "released without the interpreter lock";
  drain_pending_releases();
  EXPECT_EQ(Py_REFCNT(obj), before - 1);
}

TEST(ReleaseQueue, WaitsForAThreadThatHoldsTheLock) {
  if (!Py_IsInitialized()) Py_Initialize();
  PyRef list = check(PyList_New(0));
  PyObject* obj = list.get();

  Py_INCREF(obj);
  released_on_a_thread_without_the_lock(obj);

  // Once the process has made a sub-interpreter, CPython's PyGILState_Check
  // answers yes on every thread; the queue must not rely on it.
  ASSERT_EQ(PyRun_SimpleString("import _testcapi\n_testcapi.run_in_subinterp('pass')\n"), 0);
  Py_INCREF(obj);
  released_on_a_thread_without_the_lock(obj);

  // With the lock held the reference goes at once.
  Py_INCREF(obj);
  Py_ssize_t before = Py_REFCNT(obj);
  release_python_ref(obj);
  EXPECT_EQ(Py_REFCNT(obj), before - 1);
}

}  // namespace
}  // namespace velto
