// The states kept reads depend on: of classes and of dictionaries.
//
// A state is taken when a read is kept and matches later only while nothing
// it depends on has changed.  compat.h says which mechanism the running
// version offers, and why; this file builds the states on it:
//
//   - a class, up to 3.10: along its MRO, each class's dict tag.  Static
//     types count too: their dicts cannot change from Python by name, but
//     they can through the dict object itself (gc.get_referents), which the
//     interpreter's own lookups notice once the type cache is cleared; the
//     tag notices it at once.  A lookup that finds its answer in the
//     class's own dict depends only on that dict and on the class coming
//     first in its MRO: the "first" state.  Every read checks each pointer
//     it follows, as the interpreter's lookup does: a type may have no MRO
//     or an MRO entry no dict;
//   - a class, from 3.11: its own type tag, never handed out twice, which
//     serves for both.  It misses what the interpreter's own type cache
//     misses: a class's dict changed through the dict object itself;
//   - a dictionary, up to 3.11: its version tag;
//   - a dictionary, from 3.12: taking its state watches it and notes the
//     count of changes the module's watcher has seen (one count for every
//     watched dictionary, so a change to any makes every kept dictionary
//     state stale) and its tag; the state matches while it names the same
//     dictionary and neither has moved.  The watcher is told of a change
//     before it lands, so a state taken in between has the new count; the
//     tag moves when the change lands (compat.h).
//
// A state names its objects without holding them: whoever keeps a state
// holds every object it names, so that a matching identity is never that of
// a freed object's successor.
#ifndef VELMO_RUNTIME_CLASS_STATE_H
#define VELMO_RUNTIME_CLASS_STATE_H

#include <Python.h>

#include "runtime/compat.h"

#include <cstdint>

namespace velmo {

// What the module's watcher has seen, where dictionaries are watched: a
// part of the module state, set up when the module loads.  Empty elsewhere.
struct ChangeWatch {
#if VELMO_DICTS_WATCHED
    int dict_watcher = -1;
    std::uint64_t changes = 0;  // changes to watched dictionaries seen so far
#endif
};

// --- dictionaries -----------------------------------------------------------------
// dict_state_take: 1 when taken, -1 with an error set (only a watcher can
// fail).  Runs no code.

#if VELMO_DICTS_WATCHED

struct DictState {
    PyObject *dict = nullptr;
    std::uint64_t changes = 0;
    std::uint64_t tag = 0;
};

// A watcher of the module's that code cleared (PyDict_ClearWatcher) makes
// every watch fail with ValueError: then the dict is not watched, which
// means no change is counted, but its tag still proves the state.  Any
// other error goes out.
inline int dict_state_take(PyObject *dict, const ChangeWatch &watch, DictState &state)
{
    state = DictState{};
    if (compat::watch_dict(watch.dict_watcher, dict) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            return -1;
        }
        PyErr_Clear();
    }
    state.dict = dict;
    state.changes = watch.changes;
    state.tag = compat::dict_version_tag(dict);
    return 1;
}

// The same where the caller knows `dict` is the dictionary the state was
// taken of (it compared it already, or it is the one dictionary its site
// serves, whose replacement the module counts as a change).
inline bool dict_state_matches_known(PyObject *dict, const ChangeWatch &watch,
                                     const DictState &state)
{
    return state.changes == watch.changes && compat::dict_version_tag(dict) == state.tag;
}

inline bool dict_state_matches(PyObject *dict, const ChangeWatch &watch, const DictState &state)
{
    return dict == state.dict && dict_state_matches_known(dict, watch, state);
}

inline bool same_dict_state(const DictState &a, const DictState &b)
{
    return a.dict == b.dict && a.changes == b.changes && a.tag == b.tag;
}

#else

struct DictState {
    std::uint64_t tag = 0;  // no live dictionary carries 0
};

inline int dict_state_take(PyObject *dict, const ChangeWatch & /*watch*/, DictState &state)
{
    state.tag = compat::dict_version_tag(dict);
    return 1;
}

inline bool dict_state_matches(PyObject *dict, const ChangeWatch & /*watch*/,
                               const DictState &state)
{
    return compat::dict_version_tag(dict) == state.tag;
}

inline bool dict_state_matches_known(PyObject *dict, const ChangeWatch &watch,
                                     const DictState &state)
{
    return dict_state_matches(dict, watch, state);
}

inline bool same_dict_state(const DictState &a, const DictState &b) { return a.tag == b.tag; }

#endif

// --- classes ------------------------------------------------------------------------
// class_state_take: 1 when taken, 0 when the class has no state to keep.
// Runs no code.

#if VELMO_CLASS_STATE_ALONG_MRO

struct ClassState {
    static constexpr int max_classes = 8;
    int count = 0;
    bool first_only = false;                    // the class's own dict, the class first
    std::uint64_t dict_tags[max_classes] = {};  // along the MRO
};

// One MRO entry's dict tag, or 0 when it has no dict to tag (no live dict
// carries 0, so such an entry never matches).
inline std::uint64_t class_entry_tag(PyObject *entry)
{
    PyObject *dict = compat::type_own_dict(reinterpret_cast<PyTypeObject *>(entry));
    return dict == nullptr ? 0 : compat::dict_version_tag(dict);
}

inline int class_state_take(PyTypeObject *type, ClassState &state)
{
    PyObject *mro = type->tp_mro;
    state.first_only = false;
    if (mro == nullptr || PyTuple_GET_SIZE(mro) > ClassState::max_classes) {
        return 0;
    }
    state.count = static_cast<int>(PyTuple_GET_SIZE(mro));
    for (int i = 0; i < state.count; ++i) {
        state.dict_tags[i] = class_entry_tag(PyTuple_GET_ITEM(mro, i));
        if (state.dict_tags[i] == 0) {
            return 0;
        }
    }
    return 1;
}

inline int class_state_take_first(PyTypeObject *type, ClassState &state)
{
    PyObject *mro = type->tp_mro;
    state.first_only = true;
    state.count = 1;
    if (mro == nullptr || PyTuple_GET_SIZE(mro) < 1 ||
        PyTuple_GET_ITEM(mro, 0) != reinterpret_cast<PyObject *>(type)) {
        return 0;
    }
    state.dict_tags[0] = class_entry_tag(reinterpret_cast<PyObject *>(type));
    return state.dict_tags[0] != 0 ? 1 : 0;
}

inline bool class_state_matches(PyTypeObject *type, const ClassState &state)
{
    PyObject *mro = type->tp_mro;
    if (mro == nullptr) {
        return false;
    }
    if (state.first_only) {
        return PyTuple_GET_SIZE(mro) >= 1 &&
               PyTuple_GET_ITEM(mro, 0) == reinterpret_cast<PyObject *>(type) &&
               class_entry_tag(reinterpret_cast<PyObject *>(type)) == state.dict_tags[0];
    }
    if (PyTuple_GET_SIZE(mro) != state.count) {
        return false;
    }
    for (int i = 0; i < state.count; ++i) {
        if (class_entry_tag(PyTuple_GET_ITEM(mro, i)) != state.dict_tags[i]) {
            return false;
        }
    }
    return true;
}

inline bool same_class_state(const ClassState &a, const ClassState &b)
{
    if (a.count != b.count || a.first_only != b.first_only) {
        return false;
    }
    for (int i = 0; i < a.count; ++i) {
        if (a.dict_tags[i] != b.dict_tags[i]) {
            return false;
        }
    }
    return true;
}

#else

struct ClassState {
    unsigned int tag = 0;
};

inline int class_state_take(PyTypeObject *type, ClassState &state)
{
    state.tag = compat::type_version_tag(type);
    return state.tag != 0 ? 1 : 0;
}

inline int class_state_take_first(PyTypeObject *type, ClassState &state)
{
    return class_state_take(type, state);
}

// A kept state's tag is never 0 (take refuses a class without one).
inline bool class_state_matches(PyTypeObject *type, const ClassState &state)
{
    return compat::type_version_tag(type) == state.tag;
}

inline bool same_class_state(const ClassState &a, const ClassState &b) { return a.tag == b.tag; }

#endif

}  // namespace velmo

#endif  // VELMO_RUNTIME_CLASS_STATE_H
