// Binding of a call's arguments to a function's parameters.
//
// Every parameter is positional-or-keyword and required; there are no
// defaults and no collectors.  Binding allocates nothing and takes no
// references on its usual paths: the slots borrow the caller's values, and
// the function's entry takes references of its own before the body runs.
//
// One path runs code: a keyword name that is no exact text is compared by
// its own __eq__.  The caller may own its values only through a dict that
// such code can change, so before the first such comparison every value of
// the call (and the names) is held, until binding has ended.
#ifndef VELMO_RUNTIME_ARGUMENT_BINDING_H
#define VELMO_RUNTIME_ARGUMENT_BINDING_H

#include <Python.h>

namespace velmo {

// The most parameters a module function has.
inline constexpr Py_ssize_t max_parameters = 2;

// A function's parameter names, in order: `count` of them, at most
// max_parameters.  The names are interned, so a call by keyword is settled
// by identity.
struct ParameterList {
    PyObject *const *names;
    Py_ssize_t count;
};

// The keyword names (by their place in the names tuple) that parameters have
// taken by equality so far: one name binds one parameter only, as in Python,
// even when its __eq__ claims equality with more than one.
struct TakenKeywords {
    Py_ssize_t places[max_parameters];
    Py_ssize_t count = 0;
};

// The values of one call, held while binding runs a keyword name's code.
// Invariant: held_[0 .. count_) are strong references, and kwnames_ too.
class CallValueHold {
public:
    CallValueHold(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept
        : args_(args), nargs_(nargs), kwnames_(kwnames)
    {
    }
    CallValueHold(const CallValueHold &) = delete;
    CallValueHold &operator=(const CallValueHold &) = delete;
    ~CallValueHold() { release(); }

    // Takes the references, once; 0, or -1 with a MemoryError set.  Allocates
    // raw memory only, which runs no code.
    int take();

    // Drops them; this can run finalizers.
    void release();

private:
    PyObject *const *args_;
    Py_ssize_t nargs_;
    PyObject *kwnames_;
    PyObject **held_ = nullptr;
    Py_ssize_t count_ = 0;
    bool taken_ = false;
};

// The value passed under `name`, or null; null with an error set when a
// comparison raised.  Borrowed: held by `hold` once a comparison ran code.
// A name in `taken` is passed over; one found by equality is added to it.
PyObject *find_keyword_value(PyObject *kwnames, PyObject *const *kwvalues, PyObject *name,
                             TakenKeywords &taken, CallValueHold &hold);

// 0 when every keyword name binds one of parameters[nargs ..], none of them
// twice; -1 with a TypeError or a comparison's error set.
int sweep_keywords(PyObject *kwnames, PyObject *const *kwvalues, const ParameterList &parameters,
                   PyObject **slots, Py_ssize_t nargs, const char *function_name);

// Fills slots[0 .. parameters.count) with borrowed values (alive while
// `hold` lives); 0, or -1 with an error set.
int bind_arguments(const ParameterList &parameters, const char *function_name,
                   PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **slots,
                   CallValueHold &hold);

// Count errors' texts, made once per function and count given: formatting
// costs more than the rest of a failed call, and a caller's bug tends to
// repeat.  A slot is empty while its text is null; a full table formats.
// A part of the module state.
struct CountErrorText {
    const char *function_name;
    Py_ssize_t given;
    PyObject *text;  // strong, kept for the interpreter life
};

inline constexpr int count_error_text_slots = 8;

struct CountErrorTexts {
    CountErrorText slots[count_error_text_slots] = {};
};

}  // namespace velmo

#endif  // VELMO_RUNTIME_ARGUMENT_BINDING_H
