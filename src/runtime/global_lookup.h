// Late-bound globals: the module namespace first, then the builtins module.
//
// Each place that reads a global is a lookup site with a cache keyed by the
// namespace dictionary's state (class_state.h).  While the state matches,
// the site's value is still the object the namespace holds, because any
// change of the dictionary changes its state.  The site holds a reference of
// its own to it all the same, so that nothing it hands out can have been
// freed.  Sites are part of the module state: that reference is never
// released at exit, and an interpreter life that has ended drops it
// unreleased.  The cache only saves work.
#ifndef VELMO_RUNTIME_GLOBAL_LOOKUP_H
#define VELMO_RUNTIME_GLOBAL_LOOKUP_H

#include <Python.h>

#include "runtime/class_state.h"

namespace velmo {

// A site serves one namespace; a new namespace (a failed load's retry) is a
// change of state: the module counts it as one where dictionaries are watched.
struct GlobalSite {
    DictState namespace_state;   // when cached
    PyObject *cached = nullptr;  // strong; null: absent from the namespace
};

struct GlobalName {
    PyObject *name;  // interned text
    Py_hash_t hash;
};

// The slow path: a full search of the namespace, then builtins.
PyObject *lookup_global_uncached(GlobalSite &site, PyObject *namespace_dict, PyObject *builtins,
                                 const GlobalName &name, const ChangeWatch &watch);

// A new reference to the global, or null with an error set (NameError when it
// is bound nowhere).
inline PyObject *lookup_global(GlobalSite &site, PyObject *namespace_dict, PyObject *builtins,
                               const GlobalName &name, const ChangeWatch &watch)
{
    if (site.cached != nullptr &&
        dict_state_matches_known(namespace_dict, watch, site.namespace_state)) {
        Py_INCREF(site.cached);
        return site.cached;
    }
    return lookup_global_uncached(site, namespace_dict, builtins, name, watch);
}

// The global, borrowed, while the site's cache holds it; else null, with no
// error set.  Valid only until code runs.
inline PyObject *peek_global(const GlobalSite &site, PyObject *namespace_dict,
                             const ChangeWatch &watch)
{
    return dict_state_matches_known(namespace_dict, watch, site.namespace_state) ? site.cached
                                                                                 : nullptr;
}

}  // namespace velmo

#endif  // VELMO_RUNTIME_GLOBAL_LOOKUP_H
