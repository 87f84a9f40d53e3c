// A fixed number of strong references, each slot held or empty.
//
// Rules of use:
//   - Each non-null slot holds one strong reference of its own.
//   - replace() stores the new reference first and drops the old one after:
//     a finalizer run by that release, reading the array, finds the new
//     value, never a slot whose reference is already gone.
//   - clear() empties each slot before releasing what it held, for the same
//     reason.
//   - It is a plain value with no destructor, as the module state it sits in
//     must be (it outlives the interpreter): an owner that gives its
//     references back clears it; one whose interpreter life has ended drops
//     it unreleased.  Copying copies the pointers, not the references:
//     exactly one copy is cleared.
#ifndef VELMO_RUNTIME_STRONG_REF_ARRAY_H
#define VELMO_RUNTIME_STRONG_REF_ARRAY_H

#include <Python.h>

#include "runtime/owned_ref.h"

namespace velmo {

template <int N> class StrongRefArray {
public:
    static_assert(N > 0, "a strong-reference array has at least one slot");

    static constexpr int size() { return N; }

    // Borrowed; null for an empty slot.
    PyObject *get(int slot) const { return slots_[slot]; }

    // The slots in order, for a reader of a vector of names.
    constexpr PyObject *const *data() const { return slots_; }

    // Takes `object`'s reference (an empty owner empties the slot), then
    // drops the old one.
    void replace(int slot, OwnedRef object)
    {
        PyObject *old = slots_[slot];
        slots_[slot] = object.release();
        Py_XDECREF(old);
    }

    void clear()
    {
        for (PyObject *&slot : slots_) {
            PyObject *old = slot;
            slot = nullptr;
            Py_XDECREF(old);
        }
    }

private:
    PyObject *slots_[N] = {};
};

}  // namespace velmo

#endif  // VELMO_RUNTIME_STRONG_REF_ARRAY_H
