// The marker of an interpreter life.
#include "runtime/interpreter_life.h"

#include "runtime/owned_ref.h"

namespace velmo {

namespace {

constexpr const char marker_key[] = "velmo.__internal.connectors.errors: loaded in this life";

// Borrowed; null with an error set when the interpreter has none to give
// (it makes the dictionary on first use and drops the reason it could not).
PyObject *main_interpreter_dict()
{
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Main());
    if (dict == nullptr) {
        PyErr_NoMemory();
    }
    return dict;
}

}  // namespace

int mark_interpreter_life()
{
    PyObject *dict = main_interpreter_dict();
    if (dict == nullptr) {
        return -1;
    }
    return PyDict_SetItemString(dict, marker_key, Py_True);
}

int interpreter_life_ended()
{
    PyObject *dict = main_interpreter_dict();
    if (dict == nullptr) {
        return -1;
    }
    // The dict holds text keys only (C code's own), so the search runs no code.
    OwnedRef key = OwnedRef::steal(PyUnicode_FromString(marker_key));
    if (!key) {
        return -1;
    }
    if (PyDict_GetItemWithError(dict, key.get()) != nullptr) {
        return 0;
    }
    return PyErr_Occurred() ? -1 : 1;
}

}  // namespace velmo
