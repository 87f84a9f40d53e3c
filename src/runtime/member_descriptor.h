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
//   - __get__'s code: still the code the enumeration module's `property`
//     had when it was first trusted;
//   - the descriptor's own dictionary (identity and tag), all of whose keys
//     are exact texts, so a lookup in it runs no code;
//   - on 3.11, the member map (tag), likewise with exact-text keys only.
//
// Every object the kept state names is borrowed from a dictionary that an
// unchanged state proves still holds it.
#ifndef VELMO_RUNTIME_MEMBER_DESCRIPTOR_H
#define VELMO_RUNTIME_MEMBER_DESCRIPTOR_H

#include <Python.h>

#include "runtime/compat.h"

#include <cstdint>

namespace velmo {

struct MemberDescriptorState {
    PyObject *descriptor = nullptr;       // in the class's dictionary
    compat::ClassState descriptor_class;  // Py_TYPE(descriptor)'s state
    PyObject *getter = nullptr;           // its __get__, in that class's MRO
    PyObject *descriptor_dict = nullptr;  // the descriptor's own dictionary
    std::uint64_t descriptor_dict_tag = 0;
    PyObject *member_map = nullptr;  // 3.11: the class's _member_map_
    std::uint64_t member_map_tag = 0;
};

// The code of the enumeration module's `property.__get__`, taken when a read
// first needs it: a getter with this code does what the comment above says.
extern PyObject *trusted_getter_code;

// Makes the names __get__ reads; 0, or -1 with an error set.  Safe to call again.
int member_descriptor_ready();

// Drops the names and the trusted code, unreleased: they belong to an
// interpreter life that has ended.
void forget_member_descriptor_names();

// Fills `state` when the read of a member from the class `owner`, which found
// `descriptor` in the class's own MRO and gave `value`, is __get__ as
// described above.  May run code (lookups, an allocation); the caller takes
// the class's state before and compares it after.  Never leaves an error set.
bool member_descriptor_take(PyObject *owner, PyObject *descriptor, PyObject *value,
                            MemberDescriptorState &state);

// Whether `state` still holds; reads only.  The caller has proved the class
// unchanged, so `state.descriptor` is alive.
inline bool member_descriptor_holds(const MemberDescriptorState &state)
{
    PyObject *descriptor = state.descriptor;
    if (!compat::class_state_matches(Py_TYPE(descriptor), state.descriptor_class)) {
        return false;
    }
    // The getter is alive (its class is unchanged) but its code can be set.
    if (PyFunction_GET_CODE(state.getter) != trusted_getter_code) {
        return false;
    }
    PyObject **slot = compat::instance_dict_slot(descriptor);
    if (slot == nullptr || *slot != state.descriptor_dict ||
        compat::dict_version_tag(state.descriptor_dict) != state.descriptor_dict_tag) {
        return false;
    }
    return state.member_map == nullptr ||
           compat::dict_version_tag(state.member_map) == state.member_map_tag;
}

}  // namespace velmo

#endif  // VELMO_RUNTIME_MEMBER_DESCRIPTOR_H
