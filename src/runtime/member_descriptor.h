// Members kept behind an enumeration's per-member descriptor.
//
// Where compat::member_descriptor says so, a read of a member from its class
// calls the enumeration module's `property.__get__`, which is Python code.
// A read site may keep the member it got, as long as it can tell, by reading
// a few objects, that calling that code again would do the same: run no other
// code and return the same member.  What it relies on, and how each part is
// proved unchanged:
//
//   - the class and its metaclass (the read's own ReadState): the class's
//     dictionary still holds the descriptor and, on 3.11, the member map;
//   - the descriptor's class (its state): its __get__, its attribute lookup
//     and its class attributes of the names __get__ reads;
//   - __get__'s code: still the code it had when kept, which was equal, in
//     everything that decides what it does, to the code the enumeration
//     module's own loader reads from that module's file.  A name (a file
//     name, say) proves nothing: anyone can give one;
//   - the descriptor's own dictionary (identity and tag), all of whose keys
//     are exact texts, so a lookup in it runs no code;
//   - on 3.11, the member map (tag), likewise with exact-text keys only;
//   - no trace or profile function on the thread: the interpreter's read
//     would show __get__ to it, and it could change what __get__ does.
//
// A state holds strong references to every object it names (not the kept
// member, which is the read site's).  It is a plain value with no
// destructor, since read sites are part of the module state, which outlives
// the interpreter: whoever holds a filled state releases it with
// member_descriptor_drop; when the interpreter life it belongs to has ended,
// the module state is dropped unreleased.  Copying a state copies the
// pointers, not the references: exactly one copy is dropped.
#ifndef VELMO_RUNTIME_MEMBER_DESCRIPTOR_H
#define VELMO_RUNTIME_MEMBER_DESCRIPTOR_H

#include <Python.h>

#include "runtime/class_state.h"
#include "runtime/compat.h"
#include "runtime/strong_ref_array.h"

namespace velmo {

struct MemberDescriptorState {
    PyObject *descriptor = nullptr;       // in the class's dictionary
    ClassState descriptor_class;          // Py_TYPE(descriptor)'s state
    PyObject *getter = nullptr;           // its __get__, in that class's MRO
    PyObject *getter_code = nullptr;      // the getter's code when kept
    PyObject *descriptor_dict = nullptr;  // the descriptor's own dictionary
    DictState descriptor_dict_state;
    PyObject *member_map = nullptr;  // 3.11: the class's _member_map_
    DictState member_map_state;
};

// The names the reads use, made at load.
struct MemberDescriptorNames {
    PyObject *enumeration = nullptr;  // the module defining the descriptor class
    PyObject *property = nullptr;     // its name there
    PyObject *get = nullptr;
    PyObject *member = nullptr;      // the attribute 3.12's __get__ returns
    PyObject *name = nullptr;        // the attribute 3.11's __get__ looks up by
    PyObject *member_map = nullptr;  // the class attribute 3.11's looks it up in
    PyObject *spec = nullptr;        // a module's import spec
    PyObject *loader = nullptr;      // the spec's loader
    PyObject *get_code = nullptr;    // the loader's method giving a module's code
    StrongRefArray<compat::code_behaviour_field_count> behaviour_fields;
};

// What this interpreter life learnt of the enumeration module, once; every
// object strong.
struct MemberDescriptorTrust {
    enum class Decision { undecided, trusted, refused };
    Decision decision = Decision::undecided;
    descrgetfunc descr_get = nullptr;  // `property`'s slot, which calls the __get__ its MRO holds
    PyObject *file_code = nullptr;     // property.__get__'s code as the loader reads it
    PyObject *trusted_code = nullptr;  // the first live code found equal to it
    PyObject *refused_code = nullptr;  // the last live code found different
};

// What member reads keep for the interpreter life: a part of the module state.
struct MemberDescriptorKnowledge {
    MemberDescriptorNames names;
    MemberDescriptorTrust trust;
};

// Makes the names the reads use; 0, or -1 with an error set.  Safe to call again.
int member_descriptor_ready(MemberDescriptorNames &names);

// Learns, once per interpreter life, what __get__'s code is: reads it
// through the enumeration module's own loader, from that module's file.  The
// load calls it right after importing the module's members, so that reads
// never run the loader; where nothing can be learnt (no such module, no
// loader, no code), nothing is kept for the rest of the life.  0, or -1 with
// an error set (a failure other than absence), still to learn: the load
// fails and the next one asks again.  Runs code.
int member_descriptor_learn();

// Whether the read of a member from the class `owner`, which found
// `descriptor` in the class's own MRO and gave `value`, is __get__ as
// described above, so that a site may keep `value`:
//   1: yes; `state` now holds its references, which the caller owns;
//   0: no (or not while hooks watch); `state` is empty, no error set;
//  -1: a lookup failed other than by finding nothing (MemoryError,
//      KeyboardInterrupt, ...): `state` is empty and the error is set, for
//      the caller to pass on.
// Runs code (allocations), never the loader: 0 until member_descriptor_learn
// has learnt the code.  Call it where code may run; the caller takes the
// class's state before and compares it after.  Its lookups are made first,
// only where they run no code (code_free_lookup.h): those through the
// descriptor's class and through `owner` it proves itself, those through the
// metaclass the caller has proved, with nothing run since.  `state` must be
// empty (dropped or forgotten) on entry.
int member_descriptor_keep(PyObject *owner, PyObject *descriptor, PyObject *value,
                           const ChangeWatch &watch, MemberDescriptorState &state);

// Releases what `state` holds and leaves it empty.  The state is emptied
// before the first release, which can run code (a finalizer) that may read
// it: store a state's successor first, then drop the old one.
void member_descriptor_drop(MemberDescriptorState &state);

// Whether `state` still holds for a read on the thread of `thread_state`;
// reads only (no code, no allocation).  The caller has proved the class
// unchanged.
inline bool member_descriptor_holds(const MemberDescriptorState &state, const ChangeWatch &watch,
                                    const PyThreadState *thread_state)
{
    PyObject *descriptor = state.descriptor;
    if (descriptor == nullptr || compat::thread_watches_python_code(thread_state) ||
        !class_state_matches(Py_TYPE(descriptor), state.descriptor_class)) {
        return false;
    }
    // The getter is its class's (its class is unchanged) but its code can be set.
    if (PyFunction_GET_CODE(state.getter) != state.getter_code) {
        return false;
    }
    // The descriptor's dictionary was made when kept, so this only reads.
    PyObject **slot = compat::instance_dict_slot(descriptor);
    if (slot == nullptr || *slot != state.descriptor_dict ||
        !dict_state_matches_known(state.descriptor_dict, watch, state.descriptor_dict_state)) {
        return false;
    }
    return state.member_map == nullptr ||
           dict_state_matches(state.member_map, watch, state.member_map_state);
}

}  // namespace velmo

#endif  // VELMO_RUNTIME_MEMBER_DESCRIPTOR_H
