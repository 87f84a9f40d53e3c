// The marker of an interpreter life.
#include "runtime/interpreter_life.h"

namespace velmo {

namespace {

// Set by a load while it holds the interpreter lock; cleared by the exit
// function, which runs after every interpreter of the life has gone, when
// no other thread runs Python code.
bool life_marked = false;

void end_of_life() { life_marked = false; }

}  // namespace

int mark_interpreter_life()
{
    if (life_marked) {
        return 0;
    }
    if (Py_AtExit(end_of_life) < 0) {
        PyErr_SetString(PyExc_ImportError,
                        "cannot load: the interpreter has no room for another exit function, "
                        "which tells this module when the interpreter ends");
        return -1;
    }
    life_marked = true;
    return 0;
}

bool interpreter_life_ended() { return !life_marked; }

}  // namespace velmo
