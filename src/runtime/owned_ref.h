// Owned references.
//
// Rules of use:
//   - An OwnedRef holds exactly one strong reference, or nothing.
//   - Make one with OwnedRef::steal(p) for a new reference (a result of an
//     API call; a null p makes an empty owner) or OwnedRef::borrow(p) to take
//     a reference of its own to a borrowed pointer.
//   - It is move-only; the reference is dropped when the owner dies or is
//     reset, so every failure path releases what it holds.
//   - get() lends the pointer; release() hands the reference to the caller,
//     typically as a function result returned to the interpreter.
//   - There is no implicit conversion to PyObject*: lending is always visible.
//   - Borrowed references elsewhere are plain PyObject* and never owned.
#ifndef VELMO_RUNTIME_OWNED_REF_H
#define VELMO_RUNTIME_OWNED_REF_H

#include <Python.h>

namespace velmo {

class OwnedRef {
public:
    constexpr OwnedRef() noexcept = default;

    static OwnedRef steal(PyObject *object) noexcept { return OwnedRef(object); }

    static OwnedRef borrow(PyObject *object) noexcept
    {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    OwnedRef(OwnedRef &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }

    OwnedRef &operator=(OwnedRef &&other) noexcept
    {
        if (this != &other) {
            PyObject *old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            // Dropped last: its deallocation may run code that reads this owner.
            Py_XDECREF(old);
        }
        return *this;
    }

    OwnedRef(const OwnedRef &) = delete;
    OwnedRef &operator=(const OwnedRef &) = delete;

    ~OwnedRef() { Py_XDECREF(object_); }

    PyObject *get() const noexcept { return object_; }

    [[nodiscard]] PyObject *release() noexcept
    {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }

    void reset() noexcept { Py_CLEAR(object_); }

    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit OwnedRef(PyObject *object) noexcept : object_(object) {}

    PyObject *object_ = nullptr;
};

}  // namespace velmo

#endif  // VELMO_RUNTIME_OWNED_REF_H
