// The process-wide values and the table of fixed texts.
#include "errors/module_state.h"

namespace velmo::errors {

ModuleState state;

namespace {

#ifndef VELMO_SUPPORT_EMAIL
#error "VELMO_SUPPORT_EMAIL must be set by the build"
#endif

struct FixedText {
    Text id;
    bool interned;
    const char *utf8;
};

// In Text order; the id column lets the load check that the two agree.
constexpr FixedText fixed_texts[] = {
    {Text::ImportRelativeName, true, ""},
    {Text::EmptyMessages, false, ""},
    {Text::Space, false, " "},
    {Text::Error, true, "error"},
    {Text::ServerError, false,
     "an unkown error occured in our servers. If this keeps happening, "
     "please contact us at " VELMO_SUPPORT_EMAIL},
    {Text::SourcePath, false, source_path},
    {Text::ModuleName, true, module_full_name},
    {Text::Exceptions, true, "exceptions"},
    {Text::Http, true, "http"},
    {Text::HTTPStatus, true, "HTTPStatus"},
    {Text::GetErrorMessages, true, "__get_error_messages"},
    {Text::RaiseRequestErrors, true, "__raise_request_errors_if_present"},
    {Text::ResponseData, true, "response_data"},
    {Text::StatusCode, true, "status_code"},
    {Text::ErrorMessages, true, "error_messages"},
    {Text::ErrorKey, true, "error_key"},
    {Text::ErrorMessage, true, "error_message"},
    {Text::BadRequestMember, true, "BAD_REQUEST"},
    {Text::UnauthorizedMember, true, "UNAUTHORIZED"},
    {Text::ForbiddenMember, true, "FORBIDDEN"},
    {Text::NotFoundMember, true, "NOT_FOUND"},
    {Text::OkMember, true, "OK"},
    {Text::BadRequestClass, true, "BadRequest"},
    {Text::UnauthorizedClass, true, "Unauthorized"},
    {Text::ForbiddenClass, true, "Forbidden"},
    {Text::NotFoundClass, true, "NotFound"},
    {Text::UnknownServerErrorClass, true, "UnkownServerError"},
    {Text::Keys, true, "keys"},
    {Text::ClassGetitem, true, "__class_getitem__"},
    {Text::Test, true, "__test__"},
    {Text::CodeRunRefusal, false,
     "the code of a compiled function cannot be run on its own; call the function itself"},
};

static_assert(sizeof(fixed_texts) / sizeof(fixed_texts[0]) == text_count,
              "one fixed text per Text id");

constexpr bool texts_in_id_order()
{
    for (int i = 0; i < text_count; ++i) {
        if (static_cast<int>(fixed_texts[i].id) != i) {
            return false;
        }
    }
    return true;
}

static_assert(texts_in_id_order(), "fixed_texts must list the Text ids in order");

PyObject *make_text(const FixedText &fixed)
{
    if (fixed.interned) {
        return PyUnicode_InternFromString(fixed.utf8);
    }
    return PyUnicode_FromStringAndSize(fixed.utf8,
                                       static_cast<Py_ssize_t>(__builtin_strlen(fixed.utf8)));
}

}  // namespace

void forget_module_state() { state = ModuleState{}; }

int make_fixed_texts()
{
    for (int i = 0; i < text_count; ++i) {
        if (state.texts[i] != nullptr) {
            continue;  // made by an earlier load, which then failed later on
        }
        PyObject *made = make_text(fixed_texts[i]);
        if (made == nullptr) {
            return -1;
        }
        Py_hash_t hash = PyObject_Hash(made);
        if (hash == -1) {
            Py_DECREF(made);
            return -1;
        }
        state.texts[i] = made;
        state.hashes[i] = hash;
    }
    return 0;
}

}  // namespace velmo::errors
