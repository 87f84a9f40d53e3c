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
struct StatementLine {
    std::int32_t value = 0;
};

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

}  // namespace velmo

#endif  // VELMO_RUNTIME_TRACEBACK_ENTRY_H
