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

// Makes the type once, named `type_name` ("module.name"; static storage: the
// type keeps pointing at it); 0, or -1 with an error set.  Safe to call
// again: a failed attempt leaves nothing behind.
int function_type_ready(const char *type_name);

// Drops the type, unreleased: it belongs to an interpreter life that has ended.
void forget_function_type();

// A new function object, or null with an error set.  All arguments borrowed.
PyObject *function_new(PyMethodDef *method, PyObject *name, PyObject *qualname, PyObject *globals,
                       PyObject *code);

// The method record a vectorcall of `object` would enter: that of one of
// this life's function objects, while its type still calls through
// vectorcall; else null.  Reads only.
const PyMethodDef *vectorcall_method(PyObject *object);

}  // namespace velmo

#endif  // VELMO_RUNTIME_FUNCTION_OBJECT_H
