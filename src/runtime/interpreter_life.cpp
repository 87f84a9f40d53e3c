// The marker of an interpreter life.
#include "runtime/interpreter_life.h"

#include "runtime/owned_ref.h"

namespace velmo {

namespace {

constexpr const char marker_key[] = "velmo.__internal.connectors.errors: loaded in this life";

// Borrowed; null with no error when the interpreter has none to give.
PyObject *main_interpreter_dict() { return PyInterpreterState_GetDict(PyInterpreterState_Main()); }

}  // namespace

int mark_interpreter_life()
{
    PyObject *dict = main_interpreter_dict();
    if (dict == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    return PyDict_SetItemString(dict, marker_key, Py_True);
}

bool interpreter_life_ended()
{
    PyObject *dict = main_interpreter_dict();
    if (dict == nullptr) {
        return false;  // cannot tell: keep what is there
    }
    // The dict holds text keys only (C code's own), so the search runs no code.
    OwnedRef key = OwnedRef::steal(PyUnicode_FromString(marker_key));
    if (!key) {
        PyErr_Clear();
        return false;
    }
    PyObject *marker = PyDict_GetItemWithError(dict, key.get());
    if (marker == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return marker == nullptr;
}

}  // namespace velmo
