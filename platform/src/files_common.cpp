// The system-neutral half of the files interface: the questions about a path that every system answers
// through file_info(), and the file classes' moves and ends.
#include "platform/files.hpp"

#include <utility>

#include "files_common.hpp"

namespace platform {

bool exists(const std::string& path) { return file_info(path).has_value(); }

bool is_regular_file(const std::string& path) {
    auto i = file_info(path);
    return i && i->kind == FileKind::Regular;
}

bool is_directory(const std::string& path) {
    auto i = file_info(path);
    return i && i->kind == FileKind::Directory;
}

InputFile::InputFile(InputFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        detail::close_native_file(native_);
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

InputFile::~InputFile() { detail::close_native_file(native_); }

OutputFile::OutputFile(OutputFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        detail::close_native_file(native_);
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

OutputFile::~OutputFile() { detail::close_native_file(native_); }

}  // namespace platform
