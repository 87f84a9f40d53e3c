// Ordinary attribute access, without the detour of a metaclass's __getattr__.
//
// A class whose metaclass defines __getattr__ (an enumeration, say) has every
// attribute read go through the interpreter's generic hook, which calls
// type.__getattribute__ as a Python-level method before trying __getattr__.
// read_attribute gives the same results by calling the type's own lookup
// directly when the metaclass's __getattribute__ is exactly
// type.__getattribute__, then falling back to __getattr__ exactly as the hook
// does; with another __getattribute__ (or none found) it goes on as the hook
// goes on, so that nothing the hook looks up is looked up twice.  Every other
// object goes through PyObject_GetAttr.
//
// A read site may also keep what it read, while nothing it depends on can
// have changed: from a class, a plain class attribute (no metaclass attribute
// of that name, no __get__), which depends on the state of the class and of
// its metaclass, or a member behind an enumeration's descriptor
// (member_descriptor.h), which depends on the descriptor's state as well;
// from a plain module, its dictionary's entry, which depends on that
// dictionary and on the module type.  Such a read is kept only where the
// lookups that check it provably run no code (code_free_lookup.h), so that a
// read runs no key's __eq__ more often than the interpreter's own would;
// elsewhere every read is the interpreter's.  The site keeps those states
// (class_state.h): states that still match prove that nothing changed.  The
// site also holds a strong reference to the value it hands out and to every
// object its state names, so that a check fooled behind the interpreter's
// back (a dict changed through the dict object itself) gives at worst a
// stale value, never freed memory.  Sites are part of the module state and
// have no destructor: what they hold is never released at exit, and an
// interpreter life that has ended drops it unreleased.
#ifndef VELMO_RUNTIME_ATTRIBUTE_READ_H
#define VELMO_RUNTIME_ATTRIBUTE_READ_H

#include <Python.h>

#include "runtime/class_state.h"
#include "runtime/compat.h"
#include "runtime/member_descriptor.h"

namespace velmo {

// What a kept read depended on.
struct ReadState {
    ClassState owner;      // a class: its own state
    DictState owner_dict;  // a module: its dictionary's state
    ClassState type;       // the metaclass's, or the module type's, state
};

struct AttributeSite {
    enum class Kind { empty, class_attribute, member_descriptor, module_attribute };
    Kind kind = Kind::empty;
    ReadState state;
    MemberDescriptorState member;    // for member_descriptor; holds what it names
    PyObject *value = nullptr;       // strong
    PyObject *owner = nullptr;       // strong: the class or module read from
    PyObject *owner_type = nullptr;  // strong: its type when kept
};

// The names and objects attribute reads use, made at load (a part of the
// module state).
struct AttributeReadNames {
    PyObject *getattribute = nullptr;       // "__getattribute__", interned
    PyObject *getattr = nullptr;            // "__getattr__", interned
    PyObject *name = nullptr;               // "name", interned
    PyObject *obj = nullptr;                // "obj", interned
    PyObject *type_getattribute = nullptr;  // type.__getattribute__ (strong)
};

// Makes the names and finds type.__getattribute__; 0, or -1 with an error set.
// Safe to call again.
int attribute_read_ready(AttributeReadNames &names);

// PyObject_GetAttr(object, name), the same in every observable way.
PyObject *read_attribute(PyObject *object, PyObject *name);

// The same, read and kept in `site` anew.
PyObject *read_attribute_afresh(PyObject *object, PyObject *name, AttributeSite &site,
                                const ChangeWatch &watch);

// Whether `site` still holds for a read from `object` on the thread of
// `thread_state`.  Reads only, so nothing can change while it looks.
inline bool site_holds_on_thread(const AttributeSite &site, PyObject *object,
                                 const ChangeWatch &watch, const PyThreadState *thread_state)
{
    // The states name their objects (a class's tag is its own, a watched
    // dict is compared by identity), so no identity is compared here.
    const ReadState &state = site.state;
    switch (site.kind) {
    case AttributeSite::Kind::class_attribute:
        return PyType_Check(object) &&
               class_state_matches(reinterpret_cast<PyTypeObject *>(object), state.owner) &&
               class_state_matches(Py_TYPE(object), state.type) &&
               Py_TYPE(site.value)->tp_descr_get == nullptr;
    case AttributeSite::Kind::member_descriptor:
        return PyType_Check(object) &&
               class_state_matches(reinterpret_cast<PyTypeObject *>(object), state.owner) &&
               class_state_matches(Py_TYPE(object), state.type) &&
               member_descriptor_holds(site.member, watch, thread_state);
    case AttributeSite::Kind::module_attribute: {
        if (!PyModule_CheckExact(object)) {
            return false;
        }
        PyObject *dict = compat::module_dict(object);
        return dict != nullptr && dict_state_matches(dict, watch, state.owner_dict) &&
               class_state_matches(Py_TYPE(object), state.type);
    }
    case AttributeSite::Kind::empty:
        break;
    }
    return false;
}

// The same on the current thread, whose state is `known` when the caller
// has it at hand (else null): it is found only where a member read needs it.
inline bool site_holds(const AttributeSite &site, PyObject *object, const ChangeWatch &watch,
                       PyThreadState *known = nullptr)
{
    if (site.kind != AttributeSite::Kind::member_descriptor) {
        return site_holds_on_thread(site, object, watch, nullptr);
    }
    return site_holds_on_thread(site, object, watch,
                                known != nullptr ? known : compat::current_thread_state());
}

// The same as read_attribute(object, name), served from `site` while it
// still holds: the kept value is then still what a read would give, and the
// site's own reference keeps it alive whatever happened behind its back.
inline PyObject *read_attribute(PyObject *object, PyObject *name, AttributeSite &site,
                                const ChangeWatch &watch)
{
    if (site_holds(site, object, watch)) {
        Py_INCREF(site.value);
        return site.value;
    }
    return read_attribute_afresh(object, name, site, watch);
}

}  // namespace velmo

#endif  // VELMO_RUNTIME_ATTRIBUTE_READ_H
