// Interpreter lives.
//
// A program that embeds the interpreter may end it (Py_FinalizeEx) and start
// it again in the same process.  The library stays loaded across that, with
// every process-wide value it made, but those belong to the old life: its
// namespace has been emptied by finalization, and its objects must not be
// used or released by the new one.  A load leaves a marker in the main
// interpreter's own dictionary, which only C code reaches and which each
// life makes anew; a load that finds the marker gone knows it runs in a new
// life and starts from nothing.  Only interpreters that share the main
// interpreter's allocator come here (the create step turns the others away
// first), so what they make in that dictionary is the main interpreter's
// memory.
#ifndef VELMO_RUNTIME_INTERPRETER_LIFE_H
#define VELMO_RUNTIME_INTERPRETER_LIFE_H

#include <Python.h>

namespace velmo {

// Marks the current life; 0, or -1 with an error set.
int mark_interpreter_life();

// Whether the life that was marked has ended: 1 or 0, or -1 with an error
// set when that cannot be told; then neither life's values may be used, and
// the caller fails.  Runs no Python code.
int interpreter_life_ended();

}  // namespace velmo

#endif  // VELMO_RUNTIME_INTERPRETER_LIFE_H
