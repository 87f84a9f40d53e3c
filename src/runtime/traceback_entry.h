// Traceback entries: how a failure leaves a module function or the exec step.
//
// The pattern, used by every module function and the exec step alike: the
// body returns failure after storing the line of its failing statement in a
// StatementLine; the entry around it adds the one traceback entry for that
// line.  Nothing below a body ever adds an entry itself.
#ifndef VELMO_RUNTIME_TRACEBACK_ENTRY_H
#define VELMO_RUNTIME_TRACEBACK_ENTRY_H

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace velmo {

// The line a failing body reports; 0 means "no entry" (nothing to name yet).
// `entry_added`: the failure left with its entry already in place
// (raise_with_traceback_entry), so the function's entry adds none.
struct StatementLine {
    std::int32_t value = 0;
    bool entry_added = false;
};

inline std::nullptr_t fail_with_entry_added(StatementLine &line)
{
    line.entry_added = true;
    return nullptr;
}

// Stores `line` and yields the body's failure result, so that a failing
// statement reads `return fail_at(line, 11);`.
inline std::nullptr_t fail_at(StatementLine &line, std::int32_t statement)
{
    line.value = statement;
    return nullptr;
}

inline int fail_status_at(StatementLine &line, std::int32_t statement)
{
    line.value = statement;
    return -1;
}

// Adds one entry (qualified name, line, source path) in front of the pending
// exception's traceback.  The pending exception is set aside while the entry
// is made, so no code runs with it set.  When one of the entry's own steps
// fails, the entry is left out and that step's error goes out, with the
// pending exception as its context.  With no exception pending, nothing is
// added.
void add_traceback_entry(const char *qualified_name, std::int32_t line, const char *source_path);

// Raises `exception` (stolen: a new instance, no traceback or context, no
// error pending, nothing being handled) with the one entry for `line`, in
// one step: the frame is made before anything is pending, so nothing is set
// aside, and the exception is set as it is, which is all PyErr_SetObject
// does when nothing is being handled.  When the frame cannot be made, its
// error goes out with the exception as its context, as add_traceback_entry's
// does.
// `known_thread_state` is the calling thread's where the caller has it, else
// null.
void raise_with_traceback_entry(PyObject *exception, const char *qualified_name, std::int32_t line,
                                const char *source_path, PyThreadState *known_thread_state);

}  // namespace velmo

#endif  // VELMO_RUNTIME_TRACEBACK_ENTRY_H
