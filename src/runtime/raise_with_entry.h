// Raising a new instance of an exception class, with its traceback entry, in
// one step where the interpreter's own steps can be known beforehand.
#ifndef VELMO_RUNTIME_RAISE_WITH_ENTRY_H
#define VELMO_RUNTIME_RAISE_WITH_ENTRY_H

#include <Python.h>

#include "runtime/compat.h"
#include "runtime/owned_ref.h"

#include <cstdint>

namespace velmo {

// Where the entry goes: the function's qualified name, the raise's line and
// the source path.
struct RaiseSite {
    const char *qualified_name;
    std::int32_t line;
    const char *source_path;
};

enum class RaiseOutcome {
    raised_with_entry,  // the exception is pending with the site's entry
    failed,             // an error is pending, as the class call would have left it
    not_taken,          // nothing done: the caller calls the class and raises
};

// `raise exception_class(argument)` with no error pending.  For a plain
// exception class (its metaclass exactly type, the base exception's
// __new__, __init__ and allocator) the instance is made by those slots as
// calling the class would, under the same recursion check, and raised with
// the entry.  The argument tuple is made first, as the class call makes it
// before it reads the class's slots: up to 3.11 that allocation can run
// code that changes them, so they are read after it.  Anything else (a class
// no longer plain by then too), or an exception being handled (whose
// __context__ chaining stays the interpreter's), is not taken.
//
// Once the instance is made, the caller's references to the class and the
// argument are released (emptied) before the raise reads the instance, as
// the class call's caller lets go of them before its raise; when not taken
// they are left as they were.
RaiseOutcome raise_new_with_entry(OwnedRef &exception_class, OwnedRef &argument,
                                  compat::CallDepth &depth, const RaiseSite &site);

}  // namespace velmo

#endif  // VELMO_RUNTIME_RAISE_WITH_ENTRY_H
