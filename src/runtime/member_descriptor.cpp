// Members behind an enumeration's descriptor: what a kept read depends on.
#include "runtime/member_descriptor.h"

#include "runtime/owned_ref.h"

namespace velmo {

PyObject *trusted_getter_code = nullptr;

namespace {

struct MemberDescriptorNames {
    PyObject *enumeration = nullptr;  // the module defining the descriptor class
    PyObject *property = nullptr;     // its name there
    PyObject *get = nullptr;
    PyObject *member = nullptr;      // the attribute 3.12's __get__ returns
    PyObject *name = nullptr;        // the attribute 3.11's __get__ looks up by
    PyObject *member_map = nullptr;  // the class attribute 3.11's looks it up in
    PyObject *code_file = nullptr;   // a code record's source file
};

MemberDescriptorNames names;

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
    {&MemberDescriptorNames::code_file, "co_filename"},
    {nullptr, nullptr},
};

// The trusted class's descriptor slot, which calls the __get__ its MRO holds.
descrgetfunc trusted_descr_get = nullptr;

constexpr bool reads_member_attribute =
    compat::member_descriptor == compat::MemberDescriptor::member_attribute;

// Takes the code of the enumeration module's property.__get__ as it is now,
// once per interpreter life.  Runs code (a module lookup, an attribute read);
// leaves no error set.
bool trust_getter()
{
    if (trusted_getter_code != nullptr) {
        return true;
    }
    OwnedRef module = OwnedRef::steal(PyImport_GetModule(names.enumeration));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    OwnedRef cls = OwnedRef::steal(PyObject_GetAttr(module.get(), names.property));
    if (!cls || !PyType_Check(cls.get()) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(cls.get()), Py_TPFLAGS_HEAPTYPE)) {
        PyErr_Clear();
        return false;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls.get());
    OwnedRef getter = OwnedRef::borrow(PyDict_GetItemWithError(type->tp_dict, names.get));
    if (!getter || !PyFunction_Check(getter.get())) {
        PyErr_Clear();
        return false;
    }
    // Only the module's own code is trusted: a function put in its place
    // before the first read comes from another file.
    OwnedRef code = OwnedRef::borrow(PyFunction_GET_CODE(getter.get()));
    OwnedRef code_file = OwnedRef::steal(PyObject_GetAttr(code.get(), names.code_file));
    OwnedRef module_file = OwnedRef::steal(PyModule_GetFilenameObject(module.get()));
    int same_file = code_file && module_file && PyUnicode_CheckExact(code_file.get()) &&
                            PyUnicode_CheckExact(module_file.get())
                        ? PyUnicode_Compare(code_file.get(), module_file.get()) == 0
                        : 0;
    if (!same_file || PyFunction_GET_CODE(getter.get()) != code.get() ||
        type->tp_descr_get == nullptr) {
        PyErr_Clear();
        return false;
    }
    trusted_getter_code = code.release();
    trusted_descr_get = type->tp_descr_get;
    return true;
}

// Whether reading `name` from an instance of `cls` gives the instance's own
// entry when it has one: the class has no data descriptor of that name, and
// what it has cannot become one unseen (a static type's slots never change).
// A lookup: may run code.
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

// Whether every key is an exact text, so that looking up a text runs no code.
bool keys_are_exact_texts(PyObject *dict)
{
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int member_descriptor_ready()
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
    return 0;
}

void forget_member_descriptor_names()
{
    names = MemberDescriptorNames{};
    trusted_getter_code = nullptr;
    trusted_descr_get = nullptr;
}

bool member_descriptor_take(PyObject *owner, PyObject *descriptor, PyObject *value,
                            MemberDescriptorState &state)
{
    state = MemberDescriptorState{};
    if (compat::member_descriptor == compat::MemberDescriptor::none || !trust_getter()) {
        return false;
    }
    // Held: the steps below can run code that would free them.
    OwnedRef held_descriptor = OwnedRef::borrow(descriptor);
    OwnedRef held_class = OwnedRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(descriptor)));
    auto *cls = reinterpret_cast<PyTypeObject *>(held_class.get());
    // Made first, if it is not yet: the allocation can run code.
    PyObject **slot = compat::instance_dict_slot(descriptor);
    if (slot == nullptr || *slot == nullptr) {
        PyErr_Clear();
        return false;
    }
    OwnedRef dict = OwnedRef::borrow(*slot);

    compat::ClassState before;
    if (!compat::class_state_take(cls, before) || cls->tp_getattro != PyObject_GenericGetAttr ||
        cls->tp_descr_get != trusted_descr_get) {
        return false;
    }
    // Lookups, which may run code: the state is compared after them.
    PyObject *read_name = reads_member_attribute ? names.member : names.name;
    OwnedRef getter = OwnedRef::borrow(compat::type_lookup(cls, names.get));
    if (!getter || !PyFunction_Check(getter.get()) || !instance_entry_wins(cls, read_name)) {
        return false;
    }
    // 3.11's __get__ first reads ownerclass._member_map_: a plain class
    // attribute, kept as a class read is (the metaclass has none of that name).
    OwnedRef member_map;
    if (!reads_member_attribute) {
        if (compat::type_lookup(Py_TYPE(owner), names.member_map) != nullptr) {
            return false;
        }
        member_map = OwnedRef::borrow(
            compat::type_lookup(reinterpret_cast<PyTypeObject *>(owner), names.member_map));
        if (!member_map || !PyDict_CheckExact(member_map.get())) {
            return false;
        }
    }

    // From here on nothing runs code: lookups of exact texts among exact texts.
    compat::ClassState after;
    slot = compat::instance_dict_slot(descriptor);
    if (Py_TYPE(descriptor) != cls || !compat::class_state_take(cls, after) ||
        !compat::same_class_state(before, after) ||
        PyFunction_GET_CODE(getter.get()) != trusted_getter_code || slot == nullptr ||
        *slot != dict.get() || !PyDict_CheckExact(dict.get()) ||
        !keys_are_exact_texts(dict.get())) {
        PyErr_Clear();
        return false;
    }
    PyObject *entry = PyDict_GetItemWithError(dict.get(), read_name);
    if (entry == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (reads_member_attribute) {
        if (entry != value || entry == Py_None) {
            return false;
        }
    }
    else {
        if (!PyUnicode_CheckExact(entry) || !keys_are_exact_texts(member_map.get())) {
            return false;
        }
        PyObject *member = PyDict_GetItemWithError(member_map.get(), entry);
        if (member != value) {
            PyErr_Clear();
            return false;
        }
        state.member_map = member_map.get();
        state.member_map_tag = compat::dict_version_tag(member_map.get());
    }
    state.descriptor = descriptor;
    state.descriptor_class = after;
    state.getter = getter.get();
    state.descriptor_dict = dict.get();
    state.descriptor_dict_tag = compat::dict_version_tag(dict.get());
    return true;
}

}  // namespace velmo
