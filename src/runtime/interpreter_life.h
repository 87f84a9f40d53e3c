// Interpreter lives.
//
// A program that embeds the interpreter may end it (Py_FinalizeEx) and start
// it again in the same process.  The library stays loaded across that, with
// every process-wide value it made, but those belong to the old life: its
// namespace has been emptied by finalization, and its objects must not be
// used or released by the new one.  A load leaves a marker in the main
// interpreter's own dictionary, which only C code reaches and which each
// life makes anew; a load that finds the marker gone knows it runs in a new
// life and starts from nothing.
#ifndef VELMO_RUNTIME_INTERPRETER_LIFE_H
#define VELMO_RUNTIME_INTERPRETER_LIFE_H

#include <Python.h>

namespace velmo {

// Marks the current life; 0, or -1 with an error set.
int mark_interpreter_life();

// Whether the life that was marked has ended.  Runs no Python code.
bool interpreter_life_ended();

}  // namespace velmo

#endif  // VELMO_RUNTIME_INTERPRETER_LIFE_H
