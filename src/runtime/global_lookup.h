// Late-bound globals: the module namespace first, then the builtins module.
//
// Each place that reads a global is a lookup site with a cache keyed by the
// namespace dictionary's version tag.  While the tag matches, the site's
// value is still the object the namespace holds, because any change of the
// dictionary changes its tag.  The site holds a reference of its own to it
// all the same, so that nothing it hands out can have been freed.  Sites
// live in static storage without destructors: that reference is never
// released at exit, and an interpreter life that has ended drops it
// unreleased.  The cache only saves work.
#ifndef VELMO_RUNTIME_GLOBAL_LOOKUP_H
#define VELMO_RUNTIME_GLOBAL_LOOKUP_H

#include <Python.h>

#include "runtime/compat.h"

#include <cstdint>

namespace velmo {

struct GlobalSite {
    std::uint64_t version_tag = 0;  // no live dictionary carries 0
    PyObject *cached = nullptr;     // strong; null: absent from the namespace
};

struct GlobalName {
    PyObject *name;  // interned text
    Py_hash_t hash;
};

// The slow path: a full search of the namespace, then builtins.
PyObject *lookup_global_uncached(GlobalSite &site, PyObject *namespace_dict, PyObject *builtins,
                                 const GlobalName &name);

// A new reference to the global, or null with an error set (NameError when it
// is bound nowhere).
inline PyObject *lookup_global(GlobalSite &site, PyObject *namespace_dict, PyObject *builtins,
                               const GlobalName &name)
{
    if (site.version_tag == compat::dict_version_tag(namespace_dict) && site.cached != nullptr) {
        Py_INCREF(site.cached);
        return site.cached;
    }
    return lookup_global_uncached(site, namespace_dict, builtins, name);
}

// The global, borrowed, while the site's cache holds it; else null, with no
// error set.  Valid only until code runs.
inline PyObject *peek_global(const GlobalSite &site, PyObject *namespace_dict)
{
    return site.version_tag == compat::dict_version_tag(namespace_dict) ? site.cached : nullptr;
}

}  // namespace velmo

#endif  // VELMO_RUNTIME_GLOBAL_LOOKUP_H
