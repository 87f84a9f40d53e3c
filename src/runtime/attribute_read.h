// Ordinary attribute access, without the detour of a metaclass's __getattr__.
//
// A class whose metaclass defines __getattr__ (an enumeration, say) has every
// attribute read go through the interpreter's generic hook, which calls
// type.__getattribute__ as a Python-level method before trying __getattr__.
// read_attribute gives the same results by calling the type's own lookup
// directly when the metaclass's __getattribute__ is exactly
// type.__getattribute__, then falling back to __getattr__ exactly as the hook
// does.  Every other object goes through PyObject_GetAttr.
//
// A read site may also keep what it read, while nothing it depends on can
// have changed: from a class, a plain class attribute (no metaclass attribute
// of that name, no __get__); from a plain module, its dictionary's entry.
// What such a read depends on is a set of dictionaries: the class
// dictionaries along the class's and the metaclass's method resolution
// orders, or the module's own dictionary and its type's.  The site keeps
// their version tags.  Those come from one counter the interpreter never
// winds back, so a tag names one state of one dictionary: tags that still
// match prove that nothing changed, and the kept value, borrowed from one of
// those dictionaries, is still alive.  Type version tags could not serve: an
// interpreter may hand them out again.
#ifndef VELMO_RUNTIME_ATTRIBUTE_READ_H
#define VELMO_RUNTIME_ATTRIBUTE_READ_H

#include <Python.h>

#include <cstdint>

namespace velmo {

// The version tags of the dictionaries a read depended on, in lookup order.
struct DictTagSnapshot {
    static constexpr int max_tags = 16;
    int own_count = 0;   // the class's MRO dicts, or the module's own dict
    int type_count = 0;  // its type's MRO dicts
    std::uint64_t tags[max_tags] = {};
};

struct AttributeSite {
    enum class Kind { empty, class_attribute, module_attribute };
    Kind kind = Kind::empty;
    DictTagSnapshot snapshot;
    PyObject *value = nullptr;  // borrowed from one of the snapshot's dicts
};

// Makes the names and finds type.__getattribute__; 0, or -1 with an error set.
// Safe to call again.
int attribute_read_ready();

// Drops the names, unreleased: they belong to an interpreter life that has ended.
void forget_attribute_read_names();

// PyObject_GetAttr(object, name), the same in every observable way.
PyObject *read_attribute(PyObject *object, PyObject *name);

// The same, served from `site` while it still holds.
PyObject *read_attribute(PyObject *object, PyObject *name, AttributeSite &site);

}  // namespace velmo

#endif  // VELMO_RUNTIME_ATTRIBUTE_READ_H
