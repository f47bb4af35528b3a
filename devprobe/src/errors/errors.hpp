#pragma once
// devprobe's error values. `Error` is what fallible operations hand back (inside std::expected): either a
// plain error (a text, optionally wrapping a cause, like "读取配置文件失败: <cause>") or a `PhoneError`,
// the structured error with an integer category. Nothing here throws.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace devprobe {

using ErrorType = std::int64_t;

inline constexpr ErrorType ErrorTypeUnknown = 0;
inline constexpr ErrorType ErrorTypeTimeout = 2;
inline constexpr ErrorType ErrorTypeCommand = 3;
inline constexpr ErrorType ErrorTypeNotFound = 4;
inline constexpr ErrorType ErrorTypeInvalidArgument = 8;
inline constexpr ErrorType ErrorTypeInvalidDevice = 9;

class Error;

// The structured error. Its text is "<Context>: <Message> (code: <Code>, type: <Type>)", or without a
// context "<Message> (code: <Code>, type: <Type>)"; Cause and Details are not part of the text.
struct PhoneError {
    ErrorType Type = ErrorTypeUnknown;
    int Code = 0;
    std::string Message;
    std::string Context;
    std::shared_ptr<const Error> Cause;  // null: none
    std::vector<std::string> Details;

    std::string text() const;
    const Error* Unwrap() const { return Cause.get(); }

    PhoneError& WithCode(int code) {
        Code = code;
        return *this;
    }
    PhoneError& WithContext(std::string context) {
        Context = std::move(context);
        return *this;
    }
    PhoneError& WithCause(Error cause);
    PhoneError& WithDetail(std::string detail) {
        Details.push_back(std::move(detail));
        return *this;
    }
};

// An error value: a plain text error (optionally with a cause it wraps) or a PhoneError.
class Error {
public:
    Error() = default;  // a plain error with an empty text
    Error(PhoneError pe) : v_(std::move(pe)) {}

    // A plain error with this text (errors.New).
    static Error plain(std::string text);
    // "<prefix>: <cause text>", keeping the cause for Unwrap (fmt.Errorf("<prefix>: %w", cause)).
    static Error with_prefix(std::string prefix, Error cause);
    // A PhoneError of a category with a message.
    static Error phone(ErrorType type, std::string message);

    // The error's text.
    std::string text() const;
    // The error this one wraps, or null.
    const Error* Unwrap() const;

    bool is_phone() const { return std::holds_alternative<PhoneError>(v_); }
    PhoneError* as_phone() { return std::get_if<PhoneError>(&v_); }
    const PhoneError* as_phone() const { return std::get_if<PhoneError>(&v_); }

    // True when this error or any error in its chain has the given text (errors.Is by text).
    bool chain_contains_text(const std::string& text) const;

private:
    struct Plain {
        std::string text;
        std::shared_ptr<const Error> cause;
    };
    std::variant<Plain, PhoneError> v_;
};

// A new PhoneError with a category and message (no code, context, cause or details).
PhoneError make_phone_error(ErrorType type, std::string message);

// Adds context to a failure. A PhoneError gets "<message> > <old context>" as its context and keeps its
// category, message, code and cause (the given category is not used). Any other error becomes the cause
// of a new PhoneError with the given category and message.
Error Wrap(Error err, ErrorType type, std::string message);

}  // namespace devprobe
