// Global lookup: the full search and the builtins fallback.
#include "runtime/global_lookup.h"

#include "runtime/owned_ref.h"
#include "runtime/runtime_state.h"

namespace velmo {

namespace {

// NameError for a global bound nowhere, with the name as the interpreter
// gives it where its NameError carries one.  Failing to make it fails with
// that failure instead.
VELMO_COLD void raise_name_error(PyObject *name)
{
    OwnedRef message = OwnedRef::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    if (!message) {
        return;
    }
    OwnedRef error = OwnedRef::steal(compat::call_one_arg(PyExc_NameError, message.get()));
    if (!error) {
        return;
    }
    if (compat::lookup_errors_carry_names &&
        PyObject_SetAttrString(error.get(), "name", name) < 0) {
        return;
    }
    PyErr_SetObject(PyExc_NameError, error.get());
}

VELMO_COLD PyObject *lookup_builtin(PyObject *builtins, PyObject *name)
{
    // Held: the read can run a dict key's __eq__, and code that reloads the
    // module replaces the recorded builtins module.
    OwnedRef held = OwnedRef::borrow(builtins);
    PyObject *value = PyObject_GetAttr(builtins, name);
    if (value != nullptr) {
        return value;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return nullptr;
    }
    // Absent from builtins too: the one error that means "not bound".
    PyErr_Clear();
    raise_name_error(name);
    return nullptr;
}

}  // namespace

PyObject *lookup_global_uncached(GlobalSite &site, PyObject *namespace_dict, PyObject *builtins,
                                 const GlobalName &name, const ChangeWatch &watch)
{
    if (!dict_state_matches_known(namespace_dict, watch, site.namespace_state)) {
        // A key's __eq__ run by the search may change or even drop the
        // namespace; hold it until the search is done.
        OwnedRef held = OwnedRef::borrow(namespace_dict);
        // The states before and after the search: a search during which the
        // dict changed (a key's __eq__ moving the entry past it, say) stands
        // for no state of it, and is not kept.
        DictState before;
        if (dict_state_take(namespace_dict, watch, before) < 0) {
            return nullptr;
        }
        PyObject *found = compat::dict_get_known_hash(namespace_dict, name.name, name.hash);
        if (found == nullptr && PyErr_Occurred()) {
            return nullptr;  // not cached: the next read searches again
        }
        // No code runs from the search's end to here (taking a state only
        // reads, or watches).  The old value goes only once the new one is
        // stored: dropping it can run code.
        OwnedRef result = OwnedRef::borrow(found);
        DictState now;
        if (dict_state_take(namespace_dict, watch, now) < 0) {
            return nullptr;
        }
        if (same_dict_state(before, now)) {
            OwnedRef previous = OwnedRef::steal(site.cached);
            if (previous) {
                ++runtime_state().site_releases;  // before the release can run code
            }
            Py_XINCREF(found);
            site.cached = found;
            site.namespace_state = now;
            previous.reset();
        }
        if (result) {
            return result.release();
        }
    }
    return lookup_builtin(builtins, name.name);
}

}  // namespace velmo
