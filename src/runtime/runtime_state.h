// What the runtime keeps between calls, as one part of the module's state.
//
// The module that uses the runtime holds one RuntimeState in its own state,
// makes it in its setup and drops it in its teardown with the rest (it is a
// plain value, with no destructor, for the same reasons as that state); it
// defines the accessor below to name it.  The runtime reaches its part only
// through the accessor and never sees the rest of the module's state.
#ifndef VELMO_RUNTIME_RUNTIME_STATE_H
#define VELMO_RUNTIME_RUNTIME_STATE_H

#include <Python.h>

#include "runtime/argument_binding.h"
#include "runtime/attribute_read.h"
#include "runtime/class_state.h"
#include "runtime/code_record_table.h"
#include "runtime/member_descriptor.h"

#include <cstdint>

namespace velmo {

struct RuntimeState {
    // The namespace the module's functions run in (borrowed from the module
    // the state holds): the globals of their traceback entries' frames.
    PyObject *namespace_dict = nullptr;

    // Made at load, before any call.
    PyObject *empty_tuple = nullptr;
    PyObject *empty_bytes = nullptr;
    PyTypeObject *function_type = nullptr;
    CodeRecordTable code_records;  // the traceback entries' records, one per line they name
    AttributeReadNames attribute_names;
    MemberDescriptorKnowledge member_descriptors;
    ChangeWatch change_watch;

    // Filled by calls.
    CountErrorTexts count_error_texts;
    // How many times a lookup site has let go of what it held (a refill or
    // an emptying).  Counted before the release, which can run code, so that
    // anything that borrowed from a site (the status table) sees the change
    // before that code can call back in.
    std::uint64_t site_releases = 0;
};

namespace detail {
// Defined by the module that holds the state.
extern RuntimeState *const the_runtime_state;
}  // namespace detail

inline RuntimeState &runtime_state() { return *detail::the_runtime_state; }

}  // namespace velmo

#endif  // VELMO_RUNTIME_RUNTIME_STATE_H
