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

    // Puts it back, replacing whatever error was raised meanwhile.
    void restore() noexcept
    {
        if (type_ != nullptr) {
            PyErr_Restore(type_, value_, traceback_);
            type_ = value_ = traceback_ = nullptr;
        }
    }

private:
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *traceback_ = nullptr;
};

}  // namespace velmo

#endif  // VELMO_RUNTIME_PENDING_EXCEPTION_H
