// Binding of a call's arguments to a function's parameters.
//
// Every parameter is positional-or-keyword and required; there are no
// defaults and no collectors.  Binding allocates nothing and takes no
// references: the slots borrow the caller's values for the length of the call.
#ifndef VELMO_RUNTIME_ARGUMENT_BINDING_H
#define VELMO_RUNTIME_ARGUMENT_BINDING_H

#include <Python.h>

namespace velmo {

// A function's parameter names, in order, ended by an empty slot.  The names
// are interned, so a call by keyword is settled by identity.
struct ParameterList {
    PyObject *const *names;
    Py_ssize_t count;
};

// The value passed under `name`, or null; null with an error set when a
// comparison raised.  Borrowed.
PyObject *find_keyword_value(PyObject *kwnames, PyObject *const *kwvalues, PyObject *name);

// 0 when every keyword name binds one of parameters[nargs ..]; -1 with a
// TypeError or a comparison's error set.
int sweep_keywords(PyObject *kwnames, PyObject *const *kwvalues, const ParameterList &parameters,
                   PyObject **slots, Py_ssize_t nargs, const char *function_name);

// Fills slots[0 .. parameters.count) with borrowed values; 0, or -1 with an
// error set.
int bind_arguments(const ParameterList &parameters, const char *function_name,
                   PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **slots);

}  // namespace velmo

#endif  // VELMO_RUNTIME_ARGUMENT_BINDING_H
