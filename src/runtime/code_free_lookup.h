// Lookups that provably run no code.
//
// A dictionary lookup of a name compares it with every key of the same hash
// that it meets on its way.  Against an exact text that is identity or text
// equality, which runs nothing; against any other key (a text subclass, put
// in a class's dictionary through type()'s namespace, or any object a
// module's dictionary holds) it calls that key's __eq__, which can do
// anything: count, raise, change what is being read.  A read the interpreter
// makes runs such code as often as its own lookups meet such keys, and a
// kept read must run it no more often: the lookups that check a read before
// it is kept are made only once every dictionary they may search holds exact
// texts alone, so that none of them can meet such a key, cached or not.
//
// The answers are reads only (PyDict_Next, no comparison): nothing runs
// while they look.  "No" means only "may run code": the read is then simply
// not kept, and every later read is the interpreter's own.
#ifndef VELMO_RUNTIME_CODE_FREE_LOOKUP_H
#define VELMO_RUNTIME_CODE_FREE_LOOKUP_H

#include <Python.h>

#include "runtime/compat.h"
#include "runtime/owned_ref.h"

namespace velmo {

// Whether every key of the dictionary `dict` is an exact text.
inline bool keys_are_exact_texts(PyObject *dict)
{
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// The same for a class's own dictionary; false for an object that is no
// class, or a class with no dictionary to read.
inline bool class_keys_are_exact_texts(PyObject *cls)
{
    if (!PyType_Check(cls)) {
        return false;
    }
    OwnedRef dict =
        OwnedRef::steal(compat::type_dict_to_read(reinterpret_cast<PyTypeObject *>(cls)));
    return dict && PyDict_Check(dict.get()) && keys_are_exact_texts(dict.get());
}

// Whether a lookup of a text through `type` (the dictionaries along its MRO,
// which the type's lookup searches on a miss of its cache) runs no code.
inline bool type_lookups_run_no_code(PyTypeObject *type)
{
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (!class_keys_are_exact_texts(PyTuple_GET_ITEM(mro, i))) {
            return false;
        }
    }
    return true;
}

// The type's lookup of the text `name` through `cls`, made only where it
// provably runs no code: 1 with `found` set (borrowed; null when absent), 0
// when it might run code (nothing looked up), -1 with an error set.  Where
// the class's own dictionary comes first and holds the name, the type's
// lookup searches no other, so that dictionary alone is read (its entry is
// the answer, and the type's cache is not asked) and `in_own_dict` is set;
// else every dictionary along the MRO must hold exact texts alone.
inline int type_lookup_running_no_code(PyTypeObject *cls, PyObject *name, PyObject *&found,
                                       bool &in_own_dict)
{
    found = nullptr;
    in_own_dict = false;
    PyObject *mro = cls->tp_mro;
    PyObject *own_dict = compat::type_own_dict(cls);
    if (mro != nullptr && PyTuple_Check(mro) && PyTuple_GET_SIZE(mro) > 0 &&
        PyTuple_GET_ITEM(mro, 0) == reinterpret_cast<PyObject *>(cls) && own_dict != nullptr &&
        PyDict_Check(own_dict) && keys_are_exact_texts(own_dict)) {
        found = PyDict_GetItemWithError(own_dict, name);
        if (found != nullptr) {
            in_own_dict = true;
            return 1;
        }
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    if (!type_lookups_run_no_code(cls)) {
        return 0;
    }
    found = compat::type_lookup(cls, name);
    return 1;
}

}  // namespace velmo

#endif  // VELMO_RUNTIME_CODE_FREE_LOOKUP_H
