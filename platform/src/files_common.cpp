// The questions about a path that every system answers through file_info().
#include "platform/files.hpp"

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

}  // namespace platform
