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
// of that name, no __get__) while the class and its metaclass keep their
// version tags; from a plain module, its dictionary's entry while the
// dictionary keeps its version tag.
#ifndef VELMO_RUNTIME_ATTRIBUTE_READ_H
#define VELMO_RUNTIME_ATTRIBUTE_READ_H

#include <Python.h>

#include <cstdint>

namespace velmo {

struct AttributeSite {
    enum class Kind { empty, class_attribute, module_attribute };
    Kind kind = Kind::empty;
    std::uint32_t epoch = 0;        // of the type version tags below
    PyObject *owner = nullptr;      // the object last read; compared, never used
    std::uint64_t owner_tag = 0;    // class version tag, or module dict version tag
    unsigned int metatype_tag = 0;  // the metaclass's, or the module type's, version tag
    PyObject *value = nullptr;      // borrowed from the class's or module's dict
};

// Makes the names and finds type.__getattribute__; 0, or -1 with an error set.
// Safe to call again.
int attribute_read_ready();

// PyObject_GetAttr(object, name), the same in every observable way.
PyObject *read_attribute(PyObject *object, PyObject *name);

// The same, served from `site` while it still holds.
PyObject *read_attribute(PyObject *object, PyObject *name, AttributeSite &site);

}  // namespace velmo

#endif  // VELMO_RUNTIME_ATTRIBUTE_READ_H
