// Members behind an enumeration's descriptor: what a kept read depends on.
#include "runtime/member_descriptor.h"

#include "runtime/code_free_lookup.h"
#include "runtime/owned_ref.h"
#include "runtime/runtime_state.h"

#include <utility>

namespace velmo {

namespace {

MemberDescriptorNames &names() { return runtime_state().member_descriptors.names; }

MemberDescriptorTrust &trust() { return runtime_state().member_descriptors.trust; }

struct NameText {
    PyObject *MemberDescriptorNames::*field;
    const char *text;
};

constexpr NameText name_texts[] = {
    {&MemberDescriptorNames::enumeration, "enum"},
    {&MemberDescriptorNames::property, "property"},
    {&MemberDescriptorNames::get, "__get__"},
    {&MemberDescriptorNames::member, "member"},
    {&MemberDescriptorNames::name, "name"},
    {&MemberDescriptorNames::member_map, "_member_map_"},
    {&MemberDescriptorNames::spec, "__spec__"},
    {&MemberDescriptorNames::loader, "loader"},
    {&MemberDescriptorNames::get_code, "get_code"},
    {nullptr, nullptr},
};

using Trust = MemberDescriptorTrust;

constexpr bool reads_member_attribute =
    compat::member_descriptor == compat::MemberDescriptor::member_attribute;

// Whether the pending error means "nothing there" for a lookup made only to
// decide whether to keep a read: the attribute or the loader's code is
// missing.  Anything else (MemoryError, KeyboardInterrupt, RecursionError...)
// is passed on.
bool pending_error_is_absence()
{
    return PyErr_ExceptionMatches(PyExc_AttributeError) ||
           PyErr_ExceptionMatches(PyExc_ImportError) || PyErr_ExceptionMatches(PyExc_OSError);
}

// The code constant named `name` among `code`'s constants: a new reference,
// or empty when there is not exactly one.  Code records are a static type:
// reading their fields runs no code.
OwnedRef code_constant_named(PyObject *code, const char *name)
{
    PyObject *constants = compat::code_constants(code);
    PyObject *found = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants); ++i) {
        PyObject *constant = PyTuple_GET_ITEM(constants, i);
        if (PyCode_Check(constant) &&
            PyUnicode_CompareWithASCIIString(compat::code_name(constant), name) == 0) {
            if (found != nullptr) {
                return OwnedRef{};
            }
            found = constant;
        }
    }
    return OwnedRef::borrow(found);
}

// Whether two scalar constants are the same value: exact texts, bytes and
// ints by their own comparison (which runs no code), anything else only when
// it is the same object.  1 or 0.
int same_scalar(PyObject *a, PyObject *b)
{
    if (a == b) {
        return 1;
    }
    PyTypeObject *type = Py_TYPE(a);
    if (Py_TYPE(b) != type ||
        (type != &PyUnicode_Type && type != &PyBytes_Type && type != &PyLong_Type)) {
        return 0;
    }
    return PyObject_RichCompareBool(a, b, Py_EQ);
}

// The same for a code record's field: a scalar, or a tuple of scalars
// compared item by item.  (Deeper values, nested code among them, count as
// the same only when they are the same object: never, for code read afresh,
// so such code is not trusted.)
int same_field(PyObject *a, PyObject *b)
{
    if (a == b || !PyTuple_CheckExact(a) || !PyTuple_CheckExact(b)) {
        return same_scalar(a, b);
    }
    Py_ssize_t size = PyTuple_GET_SIZE(a);
    if (PyTuple_GET_SIZE(b) != size) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (same_scalar(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i)) != 1) {
            return 0;
        }
    }
    return 1;
}

// Whether two code records do the same, field by field; reading some fields
// allocates (the instructions without the interpreter's specialisations).
int same_code(PyObject *a, PyObject *b)
{
    for (int i = 0; i < compat::code_behaviour_field_count; ++i) {
        PyObject *field = names().behaviour_fields.get(i);
        OwnedRef field_a = OwnedRef::steal(PyObject_GetAttr(a, field));
        if (!field_a) {
            return -1;
        }
        OwnedRef field_b = OwnedRef::steal(PyObject_GetAttr(b, field));
        if (!field_b) {
            return -1;
        }
        if (same_field(field_a.get(), field_b.get()) != 1) {
            return 0;
        }
    }
    return 1;
}

// The answer "nothing may be kept in this life", when the pending error is
// an absence (cleared): 0.  Else -1, the error still set and nothing decided.
int refused_unless_failed()
{
    if (!pending_error_is_absence()) {
        return -1;
    }
    PyErr_Clear();
    trust().decision = Trust::Decision::refused;
    return 0;
}

int refused()
{
    trust().decision = Trust::Decision::refused;
    return 0;
}

// Reads the code of `property.__get__` as the enumeration module's own
// loader gives it from the module's file, and the slot of `property`.  1
// when they are known, 0 when nothing may be kept for the rest of the life,
// -1 with an error set (still undecided).  Runs code.
int decide_trust()
{
    OwnedRef module = OwnedRef::steal(PyImport_GetModule(names().enumeration));
    if (!module) {
        return PyErr_Occurred() ? -1 : refused();  // not imported (any longer)
    }
    OwnedRef cls = OwnedRef::steal(PyObject_GetAttr(module.get(), names().property));
    if (!cls) {
        return refused_unless_failed();
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls.get());
    if (!PyType_Check(cls.get()) || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
        type->tp_descr_get == nullptr) {
        return refused();
    }
    // module.__spec__.loader.get_code(name): whatever it gives is the file's.
    OwnedRef spec = OwnedRef::steal(PyObject_GetAttr(module.get(), names().spec));
    if (!spec) {
        return refused_unless_failed();
    }
    OwnedRef loader = OwnedRef::steal(PyObject_GetAttr(spec.get(), names().loader));
    if (!loader) {
        return refused_unless_failed();
    }
    OwnedRef module_code = OwnedRef::steal(
        PyObject_CallMethodObjArgs(loader.get(), names().get_code, names().enumeration, nullptr));
    if (!module_code) {
        return refused_unless_failed();
    }
    if (!PyCode_Check(module_code.get())) {
        return refused();  // None: the loader has no code for it
    }
    OwnedRef class_body = code_constant_named(module_code.get(), "property");
    OwnedRef get_code = class_body ? code_constant_named(class_body.get(), "__get__") : OwnedRef{};
    if (!get_code) {
        return refused();
    }
    trust().file_code = get_code.release();
    trust().descr_get = type->tp_descr_get;
    trust().decision = Trust::Decision::trusted;
    return 1;
}

// Whether the live code `code` does what the file's __get__ does: 1, 0, or
// -1 with an error set.  The answers for one code of each kind are kept (a
// code record never changes).
int code_is_trusted(PyObject *code)
{
    if (code == trust().trusted_code) {
        return 1;
    }
    if (code == trust().refused_code) {
        return 0;
    }
    // The fields are read through the code type's lookup, which a read of a
    // member never makes: only where it provably runs no code (a key put in
    // that type's dictionary behind its back could run some), and then not
    // decided, so that a later keep asks again.
    if (!type_lookups_run_no_code(Py_TYPE(code)) ||
        !type_lookups_run_no_code(Py_TYPE(trust().file_code))) {
        return 0;
    }
    OwnedRef held = OwnedRef::borrow(code);
    int same = same_code(code, trust().file_code);
    if (same < 0) {
        return -1;
    }
    PyObject *&cache = same ? trust().trusted_code : trust().refused_code;
    if (same && cache != nullptr) {
        return 1;  // an equal copy: trusted, the first stays cached
    }
    // Stored before the old one is released, whose release can run code.
    PyObject *old = cache;
    cache = held.release();
    Py_XDECREF(old);
    return same;
}

// Whether reading `name` from an instance of `cls` gives the instance's own
// entry when it has one: the class has no data descriptor of that name, and
// what it has cannot become one unseen (a static type's slots never change).
// A lookup through `cls`: call it where those run no code.
bool instance_entry_wins(PyTypeObject *cls, PyObject *name)
{
    PyObject *class_attribute = compat::type_lookup(cls, name);
    if (class_attribute == nullptr) {
        return true;
    }
    PyTypeObject *kind = Py_TYPE(class_attribute);
    return !PyType_HasFeature(kind, Py_TPFLAGS_HEAPTYPE) &&
           (kind->tp_descr_get == nullptr || kind->tp_descr_set == nullptr);
}

// A lookup of an exact text among exact texts: it cannot fail, but if it
// ever did, the error would go out.
int found_or_failed(PyObject *found) { return found != nullptr ? 1 : PyErr_Occurred() ? -1 : 0; }

}  // namespace

int member_descriptor_ready(MemberDescriptorNames &names)
{
    for (const NameText *entry = name_texts; entry->field != nullptr; ++entry) {
        PyObject *&slot = names.*(entry->field);
        if (slot == nullptr) {
            slot = PyUnicode_InternFromString(entry->text);
            if (slot == nullptr) {
                return -1;
            }
        }
    }
    for (int i = 0; i < compat::code_behaviour_field_count; ++i) {
        if (names.behaviour_fields.get(i) == nullptr) {
            OwnedRef made =
                OwnedRef::steal(PyUnicode_InternFromString(compat::code_behaviour_fields[i]));
            if (!made) {
                return -1;
            }
            names.behaviour_fields.replace(i, std::move(made));
        }
    }
    return 0;
}

int member_descriptor_learn()
{
    if (compat::member_descriptor == compat::MemberDescriptor::none ||
        trust().decision != Trust::Decision::undecided) {
        return 0;
    }
    return decide_trust() < 0 ? -1 : 0;
}

int member_descriptor_keep(PyObject *owner, PyObject *descriptor, PyObject *value,
                           const ChangeWatch &watch, MemberDescriptorState &state)
{
    state = MemberDescriptorState{};
    // Undecided counts as refused: a read never runs the loader itself.
    if (compat::member_descriptor == compat::MemberDescriptor::none ||
        trust().decision != Trust::Decision::trusted || compat::thread_watches_python_code()) {
        return 0;
    }
    // Held: the steps below can run code that would free them.
    OwnedRef held_descriptor = OwnedRef::borrow(descriptor);
    OwnedRef held_class = OwnedRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(descriptor)));
    auto *cls = reinterpret_cast<PyTypeObject *>(held_class.get());

    ClassState before;
    int taken = class_state_take(cls, before);
    if (taken <= 0 || cls->tp_getattro != PyObject_GenericGetAttr ||
        cls->tp_descr_get != trust().descr_get) {
        return taken < 0 ? -1 : 0;
    }
    // The lookups the interpreter's read made (__get__) and __get__ made
    // (its attribute, 3.11's member map), made again: only where they run no
    // code, and before anything here can (the caller has proved those
    // through the metaclass).
    if (!type_lookups_run_no_code(cls)) {
        return 0;
    }
    PyObject *read_name = reads_member_attribute ? names().member : names().name;
    OwnedRef getter = OwnedRef::borrow(compat::type_lookup(cls, names().get));
    if (!getter || !PyFunction_Check(getter.get()) || !instance_entry_wins(cls, read_name)) {
        return 0;
    }
    // 3.11's __get__ first reads ownerclass._member_map_: a plain class
    // attribute, kept as a class read is (the metaclass has none of that name).
    OwnedRef member_map;
    if (!reads_member_attribute) {
        if (compat::type_lookup(Py_TYPE(owner), names().member_map) != nullptr) {
            return 0;
        }
        PyObject *found = nullptr;
        bool in_own_dict = false;
        int looked_up = type_lookup_running_no_code(reinterpret_cast<PyTypeObject *>(owner),
                                                    names().member_map, found, in_own_dict);
        if (looked_up <= 0) {
            return looked_up;
        }
        member_map = OwnedRef::borrow(found);
        if (!member_map || !PyDict_CheckExact(member_map.get())) {
            return 0;
        }
    }

    // Steps that can run code, compared after through the states: the
    // descriptor's dictionary made, if it is not yet (an allocation; a
    // failure to make it is set aside by the interpreter itself), and the
    // getter's code read field by field.
    PyObject **slot = compat::instance_dict_slot(descriptor);
    if (slot == nullptr || *slot == nullptr) {
        return 0;
    }
    OwnedRef dict = OwnedRef::borrow(*slot);
    OwnedRef getter_code = OwnedRef::borrow(PyFunction_GET_CODE(getter.get()));
    int code_trusted = code_is_trusted(getter_code.get());
    if (code_trusted <= 0) {
        return code_trusted;
    }

    // From here on nothing runs code: lookups of exact texts among exact texts.
    ClassState after;
    slot = compat::instance_dict_slot(descriptor);
    if (Py_TYPE(descriptor) != cls) {
        return 0;
    }
    taken = class_state_take(cls, after);
    if (taken <= 0) {
        return taken;
    }
    if (!same_class_state(before, after) ||
        PyFunction_GET_CODE(getter.get()) != getter_code.get() || slot == nullptr ||
        *slot != dict.get() || !PyDict_CheckExact(dict.get()) ||
        !keys_are_exact_texts(dict.get())) {
        return 0;
    }
    PyObject *entry = PyDict_GetItemWithError(dict.get(), read_name);
    if (entry == nullptr) {
        return found_or_failed(entry);
    }
    if (reads_member_attribute) {
        if (entry != value || entry == Py_None) {
            return 0;
        }
    }
    else {
        if (!PyUnicode_CheckExact(entry) || !keys_are_exact_texts(member_map.get())) {
            return 0;
        }
        PyObject *member = PyDict_GetItemWithError(member_map.get(), entry);
        if (member != value) {
            return member == nullptr ? found_or_failed(member) : 0;
        }
        if (dict_state_take(member_map.get(), watch, state.member_map_state) < 0) {
            return -1;
        }
    }
    if (dict_state_take(dict.get(), watch, state.descriptor_dict_state) < 0) {
        state = MemberDescriptorState{};
        return -1;
    }
    // Nothing ran code since `after`: the states were taken together.
    state.member_map = member_map.release();
    state.descriptor_class = after;
    state.descriptor = held_descriptor.release();
    state.getter = getter.release();
    state.getter_code = getter_code.release();
    state.descriptor_dict = dict.release();
    return 1;
}

void member_descriptor_drop(MemberDescriptorState &state)
{
    MemberDescriptorState held = state;
    state = MemberDescriptorState{};
    PyObject *references[] = {held.descriptor, held.getter, held.getter_code, held.descriptor_dict,
                              held.member_map};
    for (PyObject *reference : references) {
        Py_XDECREF(reference);
    }
}

}  // namespace velmo
