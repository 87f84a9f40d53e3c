// A plain exception class called with one argument and raised, in one step.
#include "runtime/raise_with_entry.h"

#include "runtime/owned_ref.h"
#include "runtime/traceback_entry.h"

namespace velmo {

namespace {

PyTypeObject *base_exception_type()
{
    return reinterpret_cast<PyTypeObject *>(PyExc_BaseException);
}

// Calling such a class comes down to these slots alone, which run no code of
// the class's own: type's call makes the instance with tp_new (the base
// exception's: its allocator, the arguments kept as args) and then runs
// tp_init (the base exception's: with no keywords, the same args kept again).
// Code can change the metaclass (by __class__ assignment), tp_new and
// tp_init; the allocator and the flags stay.
bool is_plain_exception_class(PyObject *candidate)
{
    if (Py_TYPE(candidate) != &PyType_Type) {
        return false;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(candidate);
    PyTypeObject *base = base_exception_type();
    return PyType_FastSubclass(type, Py_TPFLAGS_BASE_EXC_SUBCLASS) &&
           type->tp_new == base->tp_new && type->tp_init == base->tp_init &&
           type->tp_alloc == PyType_GenericAlloc;
}

}  // namespace

RaiseOutcome raise_new_with_entry(OwnedRef &exception_class, OwnedRef &argument,
                                  compat::CallDepth &depth, const RaiseSite &site)
{
    PyObject *cls = exception_class.get();
    if (Py_TYPE(cls) != &PyType_Type || compat::exception_being_handled()) {
        return RaiseOutcome::not_taken;
    }
    OwnedRef arguments = OwnedRef::steal(PyTuple_New(1));
    if (!arguments) {
        return RaiseOutcome::failed;
    }
    Py_INCREF(argument.get());
    PyTuple_SET_ITEM(arguments.get(), 0, argument.get());
    // Read now, after the allocation.  A class not plain is left to the
    // class call, whose tuple then comes from the free list this one goes
    // back to.
    if (!is_plain_exception_class(cls)) {
        return RaiseOutcome::not_taken;
    }
    // The class call's own check: at the limit it fails as that call would.
    if (depth.enter(" while calling a Python object")) {
        return RaiseOutcome::failed;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    // The base exception's tp_new: an instance of exactly this class.  As in
    // the class call, tp_init is read after it and run where its allocation
    // could have given the class an __init__ (the base exception's would
    // only keep the same args again).
    OwnedRef instance = OwnedRef::steal(type->tp_new(type, arguments.get(), nullptr));
    if (compat::allocations_can_collect && instance &&
        type->tp_init != base_exception_type()->tp_init &&
        type->tp_init(instance.get(), arguments.get(), nullptr) < 0) {
        instance.reset();
    }
    depth.leave();
    if (!instance) {
        return RaiseOutcome::failed;
    }
    // Let go as the class call's caller lets go, before its raise: the
    // releases can run code (a finalizer) that changes the instance, which
    // the raise then reads as it is.
    arguments.reset();
    argument.reset();
    exception_class.reset();
    // Code run inside the allocations (up to 3.11) may have made an
    // exception the handled one: then the interpreter's own setting chains
    // it, and the entry is added as for any failure.
    if (compat::allocations_can_collect && compat::exception_being_handled()) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(instance.get())), instance.get());
        return RaiseOutcome::failed;
    }
    raise_with_traceback_entry(instance.release(), site.qualified_name, site.line, site.source_path,
                               depth.known_thread_state());
    return RaiseOutcome::raised_with_entry;
}

}  // namespace velmo
