// A module function: its binding, its body and how its failures leave it.
//
// Each function's entry (the method record's ml_meth) is a one-line call of
// enter_module_function with the function's descriptor: binding, then the
// body, then -- on failure -- the one traceback entry for the line the body
// or the binding reported (binding and the recursion check report the def line).
#ifndef VELMO_RUNTIME_MODULE_FUNCTION_H
#define VELMO_RUNTIME_MODULE_FUNCTION_H

#include <Python.h>

#include "runtime/argument_binding.h"
#include "runtime/compat.h"
#include "runtime/traceback_entry.h"

#include <cstdint>

namespace velmo {

struct ModuleFunction {
    // The body runs on bound arguments (held by the entry), with the call's
    // depth counter for checks of its own; it returns a new reference, or
    // null with an error set after storing its failing statement's line.
    using Body = PyObject *(*)(PyObject *const *arguments, compat::CallDepth &depth,
                               StatementLine &line);

    const char *name;            // plain name, for binding messages
    const char *qualified_name;  // for traceback entries
    const char *source_path;
    std::int32_t def_line;     // where binding failures are reported
    ParameterList parameters;  // names interned at load
    Body body;
};

// The bound arguments, held by the function itself while its body runs: a
// caller may own them only through something the body's code can change (a
// partial object's own argument tuple, say).
class BoundArguments {
public:
    BoundArguments(PyObject *const *arguments, Py_ssize_t count) noexcept : count_(count)
    {
        for (Py_ssize_t i = 0; i < count; ++i) {
            held_[i] = arguments[i];
            Py_INCREF(held_[i]);
        }
    }
    BoundArguments(const BoundArguments &) = delete;
    BoundArguments &operator=(const BoundArguments &) = delete;
    ~BoundArguments()
    {
        for (Py_ssize_t i = 0; i < count_; ++i) {
            Py_DECREF(held_[i]);
        }
    }

private:
    PyObject *held_[max_parameters];
    Py_ssize_t count_;
};

// What a call of `function` through its function object does once binding
// has given `arguments`, held by the caller (its BoundArguments): the
// recursion check, the body, and on failure the one traceback entry.  A
// module function calling the other one enters here directly: the
// vectorcall, the binding and a second hold would change nothing.
inline PyObject *run_module_function(const ModuleFunction &function, PyObject *const *arguments,
                                     compat::CallDepth &depth)
{
    StatementLine line;
    PyObject *result = nullptr;
    // A loop of calls that never passes through Python code (a bound method
    // of one function handed to the other, say) ends in RecursionError like
    // any other, not in a C stack overflow.
    if (depth.enter(" while calling a Python object")) {
        line.value = function.def_line;
    }
    else {
        result = function.body(arguments, depth, line);
        depth.leave();
    }
    if (result == nullptr && !line.entry_added) {
        add_traceback_entry(function.qualified_name, line.value, function.source_path);
    }
    return result;
}

// Binding by keyword, or a wrong count: everything but a call passing every
// argument by position.
inline PyObject *enter_module_function_binding(const ModuleFunction &function,
                                               PyObject *const *args, Py_ssize_t nargs,
                                               PyObject *kwnames)
{
    PyObject *arguments[max_parameters];
    CallValueHold call_values(args, nargs, kwnames);
    if (bind_arguments(function.parameters, function.name, args, nargs, kwnames, arguments,
                       call_values) < 0) {
        call_values.release();
        add_traceback_entry(function.qualified_name, function.def_line, function.source_path);
        return nullptr;
    }
    BoundArguments bound(arguments, function.parameters.count);
    call_values.release();
    compat::CallDepth depth;
    return run_module_function(function, arguments, depth);
}

inline PyObject *enter_module_function(const ModuleFunction &function, PyObject *const *args,
                                       Py_ssize_t nargs, PyObject *kwnames)
{
    // Every argument by position binds them as they stand: the caller's
    // array is the bound arguments, held for the body like any others.
    if (kwnames == nullptr && nargs == function.parameters.count) {
        BoundArguments bound(args, nargs);
        compat::CallDepth depth;
        return run_module_function(function, args, depth);
    }
    return enter_module_function_binding(function, args, nargs, kwnames);
}

}  // namespace velmo

#endif  // VELMO_RUNTIME_MODULE_FUNCTION_H
