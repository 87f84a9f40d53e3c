// __get_error_messages(response_data): the error value of a reply body.
//
// The body's "error" entry, unchanged, when it has one; otherwise every
// message under every key, each followed by one space, as one text.
//
// Statement lines: 4 def (binding), 5 membership test, 6 the "error" entry,
// 10 the keys, 11 subscription and iteration of a key's value, 12 the
// accumulation.
//
// The body (held by the function's entry), every key, value and message is
// held by a strong reference while code of the caller's objects can run, so
// a body mutated from such code is never read through a freed pointer.
#include "errors/module_functions.h"
#include "errors/module_state.h"

#include "runtime/compat.h"
#include "runtime/module_function.h"
#include "runtime/owned_ref.h"

#include <cstring>
#include <utility>

namespace velmo::errors {

namespace {

constexpr std::int32_t line_def = 4;
constexpr std::int32_t line_membership = 5;
constexpr std::int32_t line_error_entry = 6;
constexpr std::int32_t line_keys = 10;
constexpr std::int32_t line_value = 11;
constexpr std::int32_t line_accumulate = 12;

constexpr std::int32_t reported_lines[] = {line_def,  line_membership, line_error_entry,
                                           line_keys, line_value,      line_accumulate};

constexpr char qualified_name[] = "velmo.__internal.connectors.errors.__get_error_messages";

// --- walking a list, tuple or iterable ---------------------------------------

// An exact list or tuple is read by position, its length read afresh at
// every step; anything else through its iterator.
class ItemWalk {
public:
    // Takes the iterable; 0, or -1 with an error set.
    int start(OwnedRef iterable)
    {
        PyObject *object = iterable.get();
        if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
            sequence_ = std::move(iterable);
            return 0;
        }
        iterator_ = OwnedRef::steal(PyObject_GetIter(object));
        return iterator_ ? 0 : -1;
    }

    // 1 with the next item in `item`, 0 at the end, -1 with an error set.
    // A StopIteration (or subclass) from the iterator is an ordinary end.
    int next(OwnedRef &item)
    {
        if (sequence_) {
            PyObject *sequence = sequence_.get();
            bool is_list = PyList_CheckExact(sequence);
            Py_ssize_t size = is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
            if (index_ >= size) {
                return 0;
            }
            item = OwnedRef::borrow(is_list ? PyList_GET_ITEM(sequence, index_)
                                            : PyTuple_GET_ITEM(sequence, index_));
            ++index_;
            return 1;
        }
        item = OwnedRef::steal(PyIter_Next(iterator_.get()));
        if (item) {
            return 1;
        }
        return PyErr_Occurred() ? -1 : 0;
    }

private:
    OwnedRef sequence_;
    OwnedRef iterator_;
    Py_ssize_t index_ = 0;
};

// --- the source of keys ------------------------------------------------------

// An exact dict is walked directly, with the size check; anything else gives
// its keys through its own `keys()`.
class KeySource {
public:
    int start(PyObject *body)
    {
        if (PyDict_CheckExact(body)) {
            dict_ = body;
            recorded_size_ = PyDict_Size(body);
            remaining_ = recorded_size_;
            return 0;
        }
        OwnedRef keys_method = OwnedRef::steal(PyObject_GetAttr(body, text(Text::Keys)));
        if (!keys_method) {
            return -1;
        }
        OwnedRef keys = OwnedRef::steal(compat::call_no_args(keys_method.get()));
        keys_method.reset();
        if (!keys) {
            return -1;
        }
        return walk_.start(std::move(keys));
    }

    // As iterating the dict does: a change of size is found before every
    // step, the one that finds the end included; a key found after as many
    // steps as the dict had entries means its keys changed at the same size.
    int next(OwnedRef &key)
    {
        if (dict_ == nullptr) {
            return walk_.next(key);
        }
        if (PyDict_GET_SIZE(dict_) != recorded_size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        PyObject *found_key = nullptr;
        PyObject *found_value = nullptr;
        if (!PyDict_Next(dict_, &position_, &found_key, &found_value)) {
            return 0;
        }
        if (remaining_ == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return -1;
        }
        --remaining_;
        key = OwnedRef::borrow(found_key);
        return 1;
    }

private:
    PyObject *dict_ = nullptr;  // borrowed: the body, held by the function's entry
    Py_ssize_t recorded_size_ = 0;
    Py_ssize_t remaining_ = 0;  // keys still to come
    Py_ssize_t position_ = 0;
    ItemWalk walk_;
};

// --- subscription by key -----------------------------------------------------

VELMO_COLD PyObject *sequence_item(PyObject *body, PyObject *key)
{
    OwnedRef index_object = OwnedRef::steal(PyNumber_Index(key));
    if (!index_object) {
        return nullptr;
    }
    Py_ssize_t index = PyLong_AsSsize_t(index_object.get());
    index_object.reset();
    if (index == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return nullptr;
        }
        PyErr_Clear();
        PyErr_Format(PyExc_IndexError, "cannot fit '%.200s' into an index-sized integer",
                     Py_TYPE(key)->tp_name);
        return nullptr;
    }
    // The key's __index__ may have changed the body's class, even freed the
    // old one: read the type afresh and hold it while its slots are in use.
    OwnedRef type = OwnedRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(body)));
    PySequenceMethods *sequence = Py_TYPE(body)->tp_as_sequence;
    if (sequence == nullptr || sequence->sq_item == nullptr) {
        PyMappingMethods *mapping = Py_TYPE(body)->tp_as_mapping;
        PyErr_Format(PyExc_TypeError,
                     mapping != nullptr && mapping->mp_subscript != nullptr
                         ? "%.200s is not a sequence"
                         : "'%.200s' object does not support indexing",
                     Py_TYPE(body)->tp_name);
        return nullptr;
    }
    if (index < 0 && sequence->sq_length != nullptr) {
        Py_ssize_t length = sequence->sq_length(body);
        if (length < 0) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                return nullptr;
            }
            PyErr_Clear();
        }
        else {
            index += length;
        }
    }
    return sequence->sq_item(body, index);
}

VELMO_COLD PyObject *class_item(PyObject *body, PyObject *key)
{
    OwnedRef method = OwnedRef::steal(PyObject_GetAttr(body, text(Text::ClassGetitem)));
    if (!method) {
        // Only a missing attribute is absence; any other failure (no memory,
        // an interrupt) goes out as it is.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
        compat::raise_class_not_subscriptable(body);
        return nullptr;
    }
    return compat::call_one_arg(method.get(), key);
}

PyObject *subscribe(PyObject *body, PyObject *key)
{
    PyTypeObject *type = Py_TYPE(body);
    if (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_subscript != nullptr) {
        return type->tp_as_mapping->mp_subscript(body, key);
    }
    if (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_item != nullptr) {
        return sequence_item(body, key);
    }
    if (PyType_Check(body)) {
        return class_item(body, key);
    }
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", type->tp_name);
    return nullptr;
}

// --- the accumulator ---------------------------------------------------------

// `error_messages`.  While it is an exact text and the pieces are exact
// texts, it lives in a growing buffer, so a body of n messages costs O(n),
// not the O(n^2) of concatenating; the text is made once, at the end or when
// a piece of another type needs the addition protocols.  Those then see the
// very text accumulated so far, so no caller's code can tell the difference.
class MessageAccumulator {
public:
    MessageAccumulator() { compat::text_writer_init(&writer_); }

    ~MessageAccumulator()
    {
        if (buffering_) {
            compat::text_writer_discard(&writer_);
        }
    }

    MessageAccumulator(const MessageAccumulator &) = delete;
    MessageAccumulator &operator=(const MessageAccumulator &) = delete;

    // error_messages += error_message + " "; 0, or -1 with an error set.
    int add(PyObject *message)
    {
        if (buffering_ && PyUnicode_CheckExact(message)) {
            return compat::text_writer_write_word(&writer_, message);
        }
        OwnedRef piece = OwnedRef::steal(PyNumber_Add(message, text(Text::Space)));
        if (!piece) {
            return -1;
        }
        return add_piece(std::move(piece));
    }

    // The accumulated value (new reference), or null with an error set.
    PyObject *finish() { return take().release(); }

private:
    int add_piece(OwnedRef piece)
    {
        if (PyUnicode_CheckExact(piece.get())) {
            if (buffering_) {
                return compat::text_writer_write(&writer_, piece.get());
            }
            if (PyUnicode_CheckExact(accumulated_.get())) {
                // Back to exact texts: buffer again, from the text so far.
                compat::text_writer_init(&writer_);
                buffering_ = true;
                OwnedRef so_far = std::move(accumulated_);
                if (compat::text_writer_write(&writer_, so_far.get()) < 0) {
                    return -1;
                }
                return compat::text_writer_write(&writer_, piece.get());
            }
        }
        OwnedRef so_far = take();
        if (!so_far) {
            return -1;
        }
        OwnedRef sum = OwnedRef::steal(PyNumber_InPlaceAdd(so_far.get(), piece.get()));
        piece.reset();
        so_far.reset();
        if (!sum) {
            return -1;
        }
        accumulated_ = std::move(sum);
        return 0;
    }

    // The accumulator as an object; buffering stops.
    OwnedRef take()
    {
        if (!buffering_) {
            return std::move(accumulated_);
        }
        buffering_ = false;
        if (compat::text_writer_length(&writer_) == 0) {
            compat::text_writer_discard(&writer_);
            return OwnedRef::borrow(text(Text::EmptyMessages));
        }
        return OwnedRef::steal(compat::text_writer_finish(&writer_));
    }

    compat::TextWriter writer_;
    bool buffering_ = true;  // else accumulated_ holds the value
    OwnedRef accumulated_;
};

// --- exact-size joining -----------------------------------------------------

// An exact list or tuple: its items and count, read in place.
bool exact_sequence_items(PyObject *value, PyObject **&items, Py_ssize_t &count)
{
    if (PyList_CheckExact(value)) {
        items = reinterpret_cast<PyListObject *>(value)->ob_item;
        count = PyList_GET_SIZE(value);
        return true;
    }
    if (PyTuple_CheckExact(value)) {
        items = reinterpret_cast<PyTupleObject *>(value)->ob_item;
        count = PyTuple_GET_SIZE(value);
        return true;
    }
    return false;
}

// A message the one-byte copy can take: an exact, ready, one-byte text.
bool one_byte_message(PyObject *message)
{
    return PyUnicode_CheckExact(message) && compat::text_is_ready(message) &&
           PyUnicode_KIND(message) == PyUnicode_1BYTE_KIND;
}

enum class Join {
    joined,     // the text is in `joined`
    not_taken,  // a body of any other shape: nothing done
    failed,     // an error is set
};

// One value's messages, as the measuring walk found them.
struct MessageRun {
    PyObject **items;
    Py_ssize_t count;
};

// The runs of a body of up to this many keys are kept by the measuring walk,
// so the copy needs no second walk of the dict.
constexpr Py_ssize_t runs_kept = 16;

// Copies a run's messages, each followed by a space, at `at`; false (the
// text left unfinished) when they would pass `length`.
bool copy_run(const MessageRun &run, Py_UCS1 *data, Py_ssize_t &at, Py_ssize_t length)
{
    for (Py_ssize_t i = 0; i < run.count; ++i) {
        PyObject *message = run.items[i];
        Py_ssize_t size = PyUnicode_GET_LENGTH(message);
        if (size >= length - at) {
            return false;
        }
        // memmove: memcpy's symbol version would raise the glibc the wheel needs.
        std::memmove(data + at, PyUnicode_1BYTE_DATA(message), static_cast<size_t>(size));
        data[at + size] = ' ';
        at += size + 1;
    }
    return true;
}

// The accumulation of an exact dict whose keys are exact texts and whose
// values are exact lists or tuples of one-byte exact texts, made with one
// allocation: the walk measures, then copies.  Nothing in either walk can
// run code (no hash, comparison, iterator or addition, and the text's
// allocation is no collector's), so the body cannot change between them, and
// the value subscription would give is the entry's own: an exact text key is
// found by itself.
Join join_exact_messages(PyObject *body, OwnedRef &joined)
{
    MessageRun runs[runs_kept];
    Py_ssize_t run_count = 0;
    Py_ssize_t length = 0;
    bool ascii = true;
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(body, &position, &key, &value)) {
        MessageRun run{nullptr, 0};
        if (!PyUnicode_CheckExact(key) || !exact_sequence_items(value, run.items, run.count)) {
            return Join::not_taken;
        }
        for (Py_ssize_t i = 0; i < run.count; ++i) {
            PyObject *message = run.items[i];
            if (!one_byte_message(message) ||
                PyUnicode_GET_LENGTH(message) >= PY_SSIZE_T_MAX - length) {
                return Join::not_taken;
            }
            length += PyUnicode_GET_LENGTH(message) + 1;
            ascii = ascii && PyUnicode_IS_ASCII(message);
        }
        if (run_count < runs_kept) {
            runs[run_count] = run;
        }
        ++run_count;
    }
    if (length == 0) {
        joined = OwnedRef::borrow(text(Text::EmptyMessages));
        return Join::joined;
    }
    // The kind and flag the accumulated text would have: ASCII, else latin-1.
    // The runs' items and messages are borrowed across this allocation, which
    // runs no code on 3.8 to 3.13: a text is no collector's object, so making
    // one is PyObject_Malloc and the header's set-up, never counted towards a
    // collection nor one started (up to 3.11 only a tracked object's
    // allocation starts one; from 3.12 that only schedules one for the
    // evaluation loop).  On failure nothing borrowed is read again.
    // test_shortcut_soundness joins with a collection due at every counted
    // allocation and sees none run inside.
    OwnedRef result = OwnedRef::steal(PyUnicode_New(length, ascii ? 127 : 255));
    if (!result) {
        return Join::failed;
    }
    Py_UCS1 *data = PyUnicode_1BYTE_DATA(result.get());
    Py_ssize_t at = 0;
    if (run_count <= runs_kept) {
        for (Py_ssize_t i = 0; i < run_count; ++i) {
            if (!copy_run(runs[i], data, at, length)) {
                return Join::not_taken;
            }
        }
    }
    else {
        position = 0;
        while (PyDict_Next(body, &position, &key, &value)) {
            MessageRun run{nullptr, 0};
            if (!exact_sequence_items(value, run.items, run.count) ||
                !copy_run(run, data, at, length)) {
                return Join::not_taken;
            }
        }
    }
    // The measure's own bound: the text is whole, never written past.
    if (at != length) {
        return Join::not_taken;
    }
    joined = std::move(result);
    return Join::joined;
}

// --- the body ----------------------------------------------------------------

// An exact dict's entry, as its subscription gives it.
PyObject *read_dict_error_entry(PyObject *body)
{
    PyObject *key = text(Text::Error);
    PyObject *value = PyDict_GetItemWithError(body, key);
    if (value != nullptr) {
        Py_INCREF(value);
        return value;
    }
    if (!PyErr_Occurred()) {
        PyErr_SetObject(PyExc_KeyError, key);
    }
    return nullptr;
}

VELMO_COLD PyObject *read_error_entry(PyObject *body)
{
    return PyObject_GetItem(body, text(Text::Error));
}

PyObject *accumulate_messages(PyObject *response_data, StatementLine &line)
{
    if (PyDict_CheckExact(response_data)) {
        OwnedRef joined;
        Join taken = join_exact_messages(response_data, joined);
        if (taken == Join::failed) {
            return fail_at(line, line_accumulate);
        }
        if (taken == Join::joined) {
            return joined.release();
        }
    }
    MessageAccumulator error_messages;
    KeySource keys;
    if (keys.start(response_data) < 0) {
        return fail_at(line, line_keys);
    }
    OwnedRef error_key;
    OwnedRef error_message;
    for (;;) {
        int got_key = keys.next(error_key);
        if (got_key < 0) {
            return fail_at(line, line_keys);
        }
        if (got_key == 0) {
            break;
        }
        OwnedRef value = OwnedRef::steal(subscribe(response_data, error_key.get()));
        if (!value) {
            return fail_at(line, line_value);
        }
        ItemWalk messages;
        if (messages.start(std::move(value)) < 0) {
            return fail_at(line, line_value);
        }
        for (;;) {
            int got_message = messages.next(error_message);
            if (got_message < 0) {
                return fail_at(line, line_value);
            }
            if (got_message == 0) {
                break;
            }
            if (error_messages.add(error_message.get()) < 0) {
                return fail_at(line, line_accumulate);
            }
        }
    }
    PyObject *result = error_messages.finish();
    return result != nullptr ? result : fail_at(line, line_accumulate);
}

PyObject *get_error_messages_body(PyObject *const *arguments, compat::CallDepth & /*depth*/,
                                  StatementLine &line)
{
    PyObject *response_data = arguments[0];
    // An exact dict's own membership test, called directly.
    bool exact_dict = PyDict_CheckExact(response_data);
    int has_error = exact_dict ? PyDict_Contains(response_data, text(Text::Error))
                               : PySequence_Contains(response_data, text(Text::Error));
    if (has_error < 0) {
        return fail_at(line, line_membership);
    }
    if (has_error) {
        PyObject *value =
            exact_dict ? read_dict_error_entry(response_data) : read_error_entry(response_data);
        return value != nullptr ? value : fail_at(line, line_error_entry);
    }
    return accumulate_messages(response_data, line);
}

const ModuleFunction get_error_messages_function = {
    "__get_error_messages",
    qualified_name,
    source_path,
    line_def,
    parameter_texts(Text::ResponseData, 1),
    get_error_messages_body,
};

PyObject *get_error_messages_entry(PyObject * /*self*/, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames)
{
    return enter_module_function(get_error_messages_function, args, nargs, kwnames);
}

}  // namespace

PyMethodDef get_error_messages_method = {
    "__get_error_messages",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(get_error_messages_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
};

PyObject *run_get_error_messages(PyObject *response_data, compat::CallDepth &depth)
{
    return run_module_function(get_error_messages_function, &response_data, depth);
}

const ReportingFunction get_error_messages_reporting = {
    qualified_name, reported_lines, sizeof reported_lines / sizeof reported_lines[0]};

}  // namespace velmo::errors
