// The pending exception, set aside while code that must not run with it set
// does its work, and put back after.
//
// Owns the fetched references from construction until restore() (or the
// destructor) hands them back to the interpreter's error indicator.
#ifndef VELMO_RUNTIME_PENDING_EXCEPTION_H
#define VELMO_RUNTIME_PENDING_EXCEPTION_H

#include <Python.h>

namespace velmo {

class PendingException {
public:
    PendingException() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    PendingException(const PendingException &) = delete;
    PendingException &operator=(const PendingException &) = delete;
    ~PendingException() { restore(); }

    // Puts it back.  An error raised meanwhile is never dropped (it may be a
    // MemoryError, or a KeyboardInterrupt raised in code run meanwhile): it
    // goes out with the pending one as its context, as the interpreter chains
    // a failure of its own traceback making onto the failure it was for.
    void restore() noexcept
    {
        if (type_ == nullptr) {
            return;
        }
        if (PyErr_Occurred()) {
            chain_under_current();
        }
        else {
            PyErr_Restore(type_, value_, traceback_);
        }
        type_ = value_ = traceback_ = nullptr;
    }

private:
    // Makes the pending exception the context of the error now set.
    void chain_under_current() noexcept
    {
        PyObject *type = nullptr;
        PyObject *value = nullptr;
        PyObject *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type_, &value_, &traceback_);
        if (traceback_ != nullptr) {
            (void)PyException_SetTraceback(value_, traceback_);
            Py_DECREF(traceback_);
        }
        Py_DECREF(type_);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value == value_) {
            Py_DECREF(value_);  // the same object again: no context of its own
        }
        else {
            PyException_SetContext(value, value_);  // takes the reference
        }
        PyErr_Restore(type, value, traceback);
    }

    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *traceback_ = nullptr;
};

}  // namespace velmo

#endif  // VELMO_RUNTIME_PENDING_EXCEPTION_H
