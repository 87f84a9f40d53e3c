// What the module's dict watcher has heard, and the states taken on it.
//
// The interpreter tells a dict's watchers of a change before it makes it,
// and another watcher's code (or the hook its failure reports to) can run
// in between, calling the module.  A search made there finds the value the
// change is about to replace, while the count of changes already stands
// past it: kept under that count, the old value would outlive the change.
// So each watched dict has its last heard change noted, and a state is
// taken only for a search that agrees with it: one that finds the value the
// change set (or no value, where it deleted or cleared), or that looked up
// a key the change did not touch.  A change that has landed always agrees;
// one still pending agrees only where it makes no difference.  (A watcher
// whose code changes the very dict it is being told of breaks the
// interpreter's own store: the interpreter forbids it.)
//
// A dict may have watchers of other code when the module first watches it,
// and one of them may be hearing of a change that has not landed: nothing
// is kept of such a dict until the module hears of a change itself.
//
// The notes are a fixed table: a dict the table has no room for is not
// watched, and no read of it is kept.  An entry goes when its dict does
// (the interpreter tells the watcher as the dict is freed), so the
// borrowed pointer always names a live dict.
#include "runtime/class_state.h"

#if VELMO_DICTS_WATCHED

namespace velmo {

namespace {

HeardChange *heard_of(const ChangeWatch &watch, PyObject *dict)
{
    for (int i = 0; i < watch.dict_count; ++i) {
        if (watch.heard[i].dict == dict) {
            return &watch.heard[i];
        }
    }
    return nullptr;
}

// Exact texts compared: no code runs.
bool same_text(PyObject *a, PyObject *b)
{
    return a == b ||
           (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0);
}

// Forgets the change noted in `entry`.  The key is an exact text, whose
// release runs no code.
void forget_heard(HeardChange &entry, HeardChange::Kind kind)
{
    PyObject *key = entry.key;
    entry.key = nullptr;
    entry.value = nullptr;
    entry.kind = kind;
    Py_XDECREF(key);
}

// Whether a search of `name` that found `found` agrees with the change
// heard for its dict.  A pending change of that very key is then known to
// have landed.
bool search_agrees(HeardChange &entry, PyObject *name, PyObject *found)
{
    switch (entry.kind) {
    case HeardChange::Kind::landed:
        return true;
    case HeardChange::Kind::one_key:
        if (entry.key != nullptr && !same_text(entry.key, name)) {
            return true;
        }
        if (found != entry.value) {
            return false;
        }
        if (entry.key != nullptr) {
            forget_heard(entry, HeardChange::Kind::landed);
        }
        return true;
    case HeardChange::Kind::cleared:
        return found == nullptr;
    case HeardChange::Kind::unknown:
        break;
    }
    return false;
}

// The entry for `dict`, made and the dict watched when it has none; null
// with no error when the table is full, null with an error set when the
// interpreter refuses to watch it.
HeardChange *watched_entry(const ChangeWatch &watch, PyObject *dict)
{
    HeardChange *entry = heard_of(watch, dict);
    if (entry == nullptr && watch.dict_count == ChangeWatch::max_dicts) {
        return nullptr;
    }
    // Again for a known dict too: it is cheap, and code may have unwatched it.
    if (compat::watch_dict(watch.dict_watcher, dict) < 0) {
        return nullptr;
    }
    if (entry == nullptr) {
        entry = &watch.heard[watch.dict_count++];
        *entry = HeardChange{};
        entry->dict = dict;
        unsigned int others = compat::dict_watcher_bits(dict) & ~(1U << watch.dict_watcher);
        entry->kind = others != 0 ? HeardChange::Kind::unknown : HeardChange::Kind::landed;
    }
    return entry;
}

}  // namespace

int change_watch_watch(const ChangeWatch &watch, PyObject *dict)
{
    if (watched_entry(watch, dict) == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return 0;
}

int dict_state_take(PyObject *dict, const ChangeWatch &watch, PyObject *name, PyObject *found,
                    DictState &state)
{
    state = DictState{};
    HeardChange *entry = watched_entry(watch, dict);
    if (entry == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    if (!search_agrees(*entry, name, found)) {
        return 0;
    }
    state.dict = dict;
    state.changes = watch.changes;
    return 1;
}

void change_watch_hear(ChangeWatch &watch, compat::DictWatchEvent event, PyObject *dict,
                       PyObject *key, PyObject *new_value)
{
    ++watch.changes;
    HeardChange *entry = heard_of(watch, dict);
    if (entry == nullptr) {
        return;  // watched by an earlier load, or beyond the table: nothing is kept of it
    }
    switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED:
        forget_heard(*entry, HeardChange::Kind::one_key);
        if (key != nullptr && PyUnicode_CheckExact(key)) {
            Py_INCREF(key);
            entry->key = key;
        }
        entry->value = new_value;
        return;
    case PyDict_EVENT_CLEARED:
        forget_heard(*entry, HeardChange::Kind::cleared);
        return;
    case PyDict_EVENT_DEALLOCATED: {
        forget_heard(*entry, HeardChange::Kind::landed);
        HeardChange &last = watch.heard[--watch.dict_count];
        *entry = last;  // the last entry moves into the gap, its key with it
        last = HeardChange{};
        return;
    }
    default:
        forget_heard(*entry, HeardChange::Kind::unknown);
        return;
    }
}

}  // namespace velmo

#endif
