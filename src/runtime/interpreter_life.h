// Interpreter lives.
//
// A program that embeds the interpreter may end it (Py_FinalizeEx) and start
// it again in the same process.  The library stays loaded across that, with
// every process-wide value it made, but those belong to the old life: its
// namespace has been emptied by finalization, and its objects must not be
// used or released by the new one.  A load registers an exit function
// (Py_AtExit), which the interpreter calls once, at the very end of the
// life's finalization; a load that finds it has run knows it runs in a new
// life and starts from nothing.  Telling touches no object, so any
// interpreter of the process may ask, whatever allocator it makes objects
// with, and the answer cannot fail.
#ifndef VELMO_RUNTIME_INTERPRETER_LIFE_H
#define VELMO_RUNTIME_INTERPRETER_LIFE_H

#include <Python.h>

namespace velmo {

// Marks the current life; 0, or -1 with ImportError set when the
// interpreter has no room for another exit function (nothing is marked:
// a later load asks again).
int mark_interpreter_life();

// Whether the life that was marked has ended.  Runs no Python code.
bool interpreter_life_ended();

}  // namespace velmo

#endif  // VELMO_RUNTIME_INTERPRETER_LIFE_H
