/*
 * Builds the text and cause chains of devprobe's two error kinds: a plain text with an optional
 * shared cause, and the structured PhoneError. with_prefix copies the cause's text into its own
 * when the error is made, while Unwrap follows the shared cause pointers. chain_contains_text
 * walks those pointers until one is null.
 */
#include "errors/errors.hpp"

namespace devprobe {

// Example: Context "connect", Message "timeout", Code 7, Type 2 gives "connect: timeout (code: 7,
// type: 2)".
std::string PhoneError::text() const {
    std::string tail = " (code: " + std::to_string(Code) + ", type: " + std::to_string(Type) + ")";
    if (!Context.empty()) return Context + ": " + Message + tail;
    return Message + tail;
}

PhoneError& PhoneError::WithCause(Error cause) {
    Cause = std::make_shared<const Error>(std::move(cause));
    return *this;
}

Error Error::plain(std::string text) {
    Error e;
    e.v_ = Plain{std::move(text), nullptr};
    return e;
}

Error Error::with_prefix(std::string prefix, Error cause) {
    Error e;
    std::string text = std::move(prefix) + ": " + cause.text();
    e.v_ = Plain{std::move(text), std::make_shared<const Error>(std::move(cause))};
    return e;
}

Error Error::phone(ErrorType type, std::string message) { return Error(make_phone_error(type, std::move(message))); }

std::string Error::text() const {
    if (const auto* p = std::get_if<PhoneError>(&v_)) return p->text();
    return std::get<Plain>(v_).text;
}

const Error* Error::Unwrap() const {
    if (const auto* p = std::get_if<PhoneError>(&v_)) return p->Cause.get();
    return std::get<Plain>(v_).cause.get();
}

bool Error::chain_contains_text(const std::string& text) const {
    // Each link's whole text is compared, starting with this error itself.
    for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
        if (e->text() == text) return true;
    }
    return false;
}

PhoneError make_phone_error(ErrorType type, std::string message) {
    PhoneError pe;
    pe.Type = type;
    pe.Message = std::move(message);
    return pe;
}

Error Wrap(Error err, ErrorType type, std::string message) {
    if (auto* pe = err.as_phone()) {
        // An empty old context still gets the separator: wrapping with "read" gives the context
        // "read > ".
        pe->Context = message + " > " + pe->Context;
        return err;
    }
    PhoneError pe = make_phone_error(type, std::move(message));
    pe.Cause = std::make_shared<const Error>(std::move(err));
    return Error(std::move(pe));
}

}  // namespace devprobe
