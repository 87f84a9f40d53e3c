// The function-object type of the module's functions.
//
// A function object pairs a method record (name, entry, fast-call-with-
// keywords convention) with what introspection reads of a Python function:
// qualified name, globals and a code record; its module name is the type's.  It is entered
// through vectorcall; the call slot turns a tuple and dict into the same form.
#ifndef VELMO_RUNTIME_FUNCTION_OBJECT_H
#define VELMO_RUNTIME_FUNCTION_OBJECT_H

#include <Python.h>

namespace velmo {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyMethodDef *method;    // static; never freed
    PyObject *name;         // __name__
    PyObject *qualname;     // __qualname__, and what __reduce__ gives
    PyObject *globals;      // __globals__
    PyObject *code;         // __code__
    PyObject *dict;         // __dict__, made on first use
    PyObject *annotations;  // __annotations__, made on first read
    PyObject *weakrefs;
};

// Makes the type, named `type_name` ("module.name"; static storage: the
// type keeps pointing at it): a new reference, or null with an error set.
// A failed attempt leaves nothing behind.
PyTypeObject *function_type_new(const char *type_name);

// A new function object of `type` (made by function_type_new), or null with
// an error set.  All arguments borrowed.
PyObject *function_new(PyTypeObject *type, PyMethodDef *method, PyObject *name, PyObject *qualname,
                       PyObject *globals, PyObject *code);

// The method record a vectorcall of `object` would enter: that of one of
// the function objects of `type`, while the type still calls through
// vectorcall; else null.  Reads only.
const PyMethodDef *vectorcall_method(PyTypeObject *type, PyObject *object);

}  // namespace velmo

#endif  // VELMO_RUNTIME_FUNCTION_OBJECT_H
