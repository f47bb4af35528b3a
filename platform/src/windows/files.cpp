// Files on Windows. What FileInfo says here:
// - kind: Symlink for a symbolic link or junction (link_info only), Directory, Regular for a file on a
//   disk, Other for anything else (a device such as NUL or CON, a pipe);
// - size: the file's size (0 for a folder);
// - permissions: Windows has no mode bits, so they are derived: 0700 for a folder, 0600 for a file (0400
//   when it is read-only), with 0100 added for a file Windows runs (its extension is in PATHEXT). Group
//   and other bits are never set: who else may open an entry is said by its access list, and the
//   programs keep their files in the user's profile, whose inherited access list admits only the user
//   (and the system's own accounts);
// - owned_by_user: the entry's owner is this process's user (or the Administrators group, which owns
//   what an elevated administrator makes, when this process runs elevated);
// - id: the volume serial number and the file index.
#include "platform/files.hpp"

#include <algorithm>
#include <cwctype>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <rpc.h>

#include "../path_syntax.hpp"
#include "../temp_names.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "wide.hpp"

namespace platform {
namespace {

using windows::wide;

std::unexpected<FileError> fail(DWORD e) { return std::unexpected(FileError::from_code(static_cast<int>(e))); }
std::unexpected<FileError> fail_last() { return fail(GetLastError()); }

// What a path ending in a separator, or a folder read as a file, fails with.
constexpr DWORD kIsDirectory = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
// What a symbolic link fails with where links are refused.
constexpr DWORD kIsLink = ERROR_CANT_RESOLVE_FILENAME;

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (ok()) CloseHandle(h_);
    }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    void reset(HANDLE h) {
        if (ok()) CloseHandle(h_);
        h_ = h;
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_for_info(const std::string& path, bool follow) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)  // no right to read the owner
        h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    return h;
}

bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

// The extensions Windows runs (PATHEXT), lower-case with their dots.
std::vector<std::wstring> run_extensions() {
    std::wstring list = wide(get_env("PATHEXT").value_or(""));
    if (list.empty()) list = L".COM;.EXE;.BAT;.CMD";
    std::vector<std::wstring> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(L';', start);
        if (end == std::wstring::npos) end = list.size();
        std::wstring ext = list.substr(start, end - start);
        for (auto& c : ext) c = static_cast<wchar_t>(std::towlower(c));
        if (ext.size() > 1 && ext.front() == L'.') out.push_back(ext);
        start = end + 1;
    }
    return out;
}

bool runnable_name(const std::string& path) {
    std::wstring w = wide(path);
    for (auto& c : w) c = static_cast<wchar_t>(std::towlower(c));
    for (const auto& ext : run_extensions())
        if (w.size() > ext.size() && w.ends_with(ext)) return true;
    return false;
}

// The user this process runs as, and whether it runs elevated with the Administrators group.
struct Identity {
    std::vector<unsigned char> user;  // a SID
    bool admin = false;
};

const Identity& identity() {
    static const Identity id = [] {
        Identity out;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
        DWORD n = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &n);
        std::vector<unsigned char> buf(n);
        if (n > 0 && GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
            PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
            out.user.assign(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid));
        }
        CloseHandle(token);
        unsigned char admins[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof admins;
        BOOL member = FALSE;
        if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
            CheckTokenMembership(nullptr, admins, &member))
            out.admin = member != FALSE;
        return out;
    }();
    return id;
}

bool owned_by_user(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return false;
    const Identity& me = identity();
    bool mine = owner != nullptr && IsValidSid(owner) &&
                ((!me.user.empty() && EqualSid(owner, const_cast<unsigned char*>(me.user.data()))) ||
                 (me.admin && IsWellKnownSid(owner, WinBuiltinAdministratorsSid)));
    LocalFree(sd);
    return mine;
}

std::expected<FileInfo, FileError> info_of(HANDLE h, const std::string& path, bool links) {
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!GetFileInformationByHandle(h, &bh)) {
        // A device or pipe has no file information.
        DWORD type = GetFileType(h);
        if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return FileInfo{FileKind::Other, 0, 0600, true, {}};
        return fail_last();
    }
    FileInfo i;
    const DWORD attrs = bh.dwFileAttributes;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (links && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
        GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && is_link_tag(tag.ReparseTag))
        i.kind = FileKind::Symlink;
    else if (attrs & FILE_ATTRIBUTE_DIRECTORY)
        i.kind = FileKind::Directory;
    else if (GetFileType(h) == FILE_TYPE_DISK)
        i.kind = FileKind::Regular;
    else
        i.kind = FileKind::Other;
    if (i.kind != FileKind::Directory) i.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    if (i.kind == FileKind::Directory)
        i.permissions = 0700;
    else
        i.permissions = (attrs & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600;
    if (i.kind == FileKind::Regular && runnable_name(path)) i.permissions |= 0100;
    i.owned_by_user = owned_by_user(h);
    i.id = {bh.dwVolumeSerialNumber, (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow};
    return i;
}

std::expected<FileInfo, FileError> info_at(const std::string& path, bool follow) {
    if (path.empty()) return fail(ERROR_PATH_NOT_FOUND);
    Handle h(open_for_info(path, follow));
    if (!h.ok()) return fail_last();
    return info_of(h.get(), path, !follow);
}

// Writes all of `data`; 0 or the error.
DWORD write_handle(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD done = 0;
        if (!WriteFile(h, data.data(), chunk, &done, nullptr)) return GetLastError();
        if (done == 0) return ERROR_WRITE_FAULT;
        data.remove_prefix(done);
    }
    return 0;
}

// Reads `h` to its end into `out`, at most `max_bytes` in all; 0, ERROR_FILE_TOO_LARGE past the limit, or
// the error.
DWORD read_handle(HANDLE h, std::string& out, std::size_t max_bytes) {
    std::vector<char> buf(65536);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
            DWORD e = GetLastError();
            if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
            return e;
        }
        if (n == 0) return 0;
        if (n > max_bytes - out.size()) return ERROR_FILE_TOO_LARGE;
        out.append(buf.data(), n);
    }
}

// The folder holding `path` as the system names it: "." for a bare name, the root itself at the root.
std::string parent_of(const std::string& path) {
    std::size_t pos = path.size();
    while (pos > 0 && !path_syntax::is_separator(path[pos - 1])) --pos;
    if (pos == 0) return ".";
    const std::size_t root = path_syntax::root_length(path);
    if (pos <= root) return path.substr(0, root);
    return path.substr(0, pos - 1);
}

std::string name_of(const std::string& path) {
    std::size_t pos = path.size();
    while (pos > 0 && !path_syntax::is_separator(path[pos - 1])) --pos;
    return path.substr(pos);
}

std::uint64_t random64() {
    UUID u{};
    UuidCreate(&u);
    std::uint64_t r = 0;
    for (unsigned char b : u.Data4) r = r << 8 | b;
    return r ^ (static_cast<std::uint64_t>(u.Data1) << 32) ^ (static_cast<std::uint64_t>(u.Data2) << 16) ^ u.Data3;
}

// Writes `data` to a fresh temp file beside `path` (`<path>.tmp-<16 hex digits>`) and flushes it to disk.
// 0 with the temp's name in `tmp`, or the error (no temp left).
DWORD write_temp_beside(const std::string& path, std::string_view data, std::string& tmp) {
    Handle h;
    for (int attempt = 0; attempt < 100 && !h.ok(); ++attempt) {
        tmp = path + temp_names::suffix(random64());
        HANDLE raw =
            CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return e;
            continue;
        }
        h.reset(raw);
    }
    if (!h.ok()) return ERROR_FILE_EXISTS;
    DWORD e = write_handle(h.get(), data);
    if (e == 0 && !FlushFileBuffers(h.get())) e = GetLastError();
    if (!CloseHandle(h.release()) && e == 0) e = GetLastError();
    if (e != 0) DeleteFileW(wide(tmp).c_str());
    return e;
}

bool ends_with_separator(const std::string& path) { return !path.empty() && path_syntax::is_separator(path.back()); }

// Moves the finished temp to `path` (replacing what is there when `replace`); the temp is gone either way.
std::expected<void, FileError> publish(const std::string& tmp, const std::string& path, bool replace) {
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(wide(tmp).c_str(), wide(path).c_str(), flags)) return {};
    DWORD e = GetLastError();
    DeleteFileW(wide(tmp).c_str());
    return fail(e);
}

}  // namespace

bool FileError::not_found() const noexcept {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:  // a folder on the way is a file
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_DRIVE:
            return true;
        default:
            return false;
    }
}
bool FileError::already_exists() const noexcept { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }
FileError FileError::from_code(int code) { return FileError{code, windows::error_text(static_cast<DWORD>(code))}; }

std::expected<FileInfo, FileError> file_info(const std::string& path) { return info_at(path, true); }
std::expected<FileInfo, FileError> link_info(const std::string& path) { return info_at(path, false); }

bool exists(const std::string& path) { return file_info(path).has_value(); }

bool is_regular_file(const std::string& path) {
    auto i = file_info(path);
    return i && i->kind == FileKind::Regular;
}

bool is_directory(const std::string& path) {
    auto i = file_info(path);
    return i && i->kind == FileKind::Directory;
}

// Windows runs a file by its extension (PATHEXT).
bool is_executable(const std::string& path) { return is_regular_file(path) && runnable_name(path); }

// "Private" here: a folder (not a link or junction) that this user owns. Its access list is the one it
// inherits from the user's profile, which admits the user alone (and the system's own accounts); no
// access list is written.
bool is_private_dir(const std::string& path) {
    auto i = link_info(path);
    return i && i->kind == FileKind::Directory && i->owned_by_user;
}

std::expected<void, FileError> make_private_dir(const std::string& dir) {
    if (dir.empty()) return fail(ERROR_PATH_NOT_FOUND);
    std::string path = dir;
    const std::size_t root = path_syntax::root_length(path);
    while (path.size() > std::max<std::size_t>(root, 1) && path_syntax::is_separator(path.back())) path.pop_back();
    // Each missing component is made in turn (the root of a drive or share is never made).
    std::size_t pos = root;
    for (;;) {
        while (pos < path.size() && !path_syntax::is_separator(path[pos])) ++pos;
        const std::string part = path.substr(0, pos);
        if (part.size() > root) {
            if (!CreateDirectoryW(wide(part).c_str(), nullptr)) {
                DWORD e = GetLastError();
                if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS && e != ERROR_ACCESS_DENIED)
                    return fail(e == ERROR_PATH_NOT_FOUND && exists(parent_of(part)) ? ERROR_DIRECTORY : e);
                if (!is_directory(part)) return fail(exists(part) ? ERROR_DIRECTORY : e);
            }
        }
        if (pos >= path.size()) break;
        ++pos;
    }
    return {};
}

std::expected<void, FileError> remove_file(const std::string& path) {
    auto i = link_info(path);
    if (!i) return std::unexpected(i.error());
    if (i->kind == FileKind::Directory) return fail(kIsDirectory);
    if (!DeleteFileW(wide(path).c_str())) {
        // A link to a folder is removed as a folder entry.
        if (i->kind != FileKind::Symlink || !RemoveDirectoryW(wide(path).c_str())) return fail_last();
    }
    return {};
}

std::expected<void, FileError> rename_noreplace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return fail_last();
    return {};
}

std::expected<std::string, FileError> read_file(const std::string& path) {
    auto in = InputFile::open(path);
    if (!in) return std::unexpected(in.error());
    return in->read_all();
}

std::expected<std::string, ReadFailure> read_regular_file(const std::string& path, std::size_t max_bytes) {
    using Kind = ReadFailure::Kind;
    auto failure = [](Kind k, DWORD e = 0) {
        return std::unexpected(ReadFailure{k, e ? FileError::from_code(static_cast<int>(e)) : FileError{}});
    };
    // Looked at before anything is opened: a device name opens the device.
    WIN32_FILE_ATTRIBUTE_DATA ad{};
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &ad)) {
        DWORD e = GetLastError();
        return failure(Kind::System, e);
    }
    if (ad.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return failure(Kind::NotRegular);
    // The entry itself, never what a link names, in case something else took its place meanwhile.
    Handle h(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok()) return failure(Kind::System, GetLastError());
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return failure(Kind::NotRegular);
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!GetFileInformationByHandle(h.get(), &bh)) return failure(Kind::System, GetLastError());
    if (bh.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return failure(Kind::NotRegular);
    const std::uint64_t size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    if (size > max_bytes) return failure(Kind::TooLarge);
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    // A file that grows while it is read is held to the same limit.
    if (DWORD e = read_handle(h.get(), out, max_bytes))
        return failure(e == ERROR_FILE_TOO_LARGE ? Kind::TooLarge : Kind::System, e);
    return out;
}

// The temp file gets the access list the folder passes on (under the profile: the user's alone); `mode`
// has no meaning here.
std::expected<void, FileError> write_file_atomic(const std::string& path, std::string_view data, unsigned) {
    if (path.empty() || ends_with_separator(path)) return fail(kIsDirectory);
    std::string tmp;
    if (DWORD e = write_temp_beside(path, data, tmp)) return fail(e);
    return publish(tmp, path, true);
}

std::expected<void, FileError> write_file_new(const std::string& path, std::string_view data, unsigned) {
    if (path.empty() || ends_with_separator(path)) return fail(kIsDirectory);
    std::string tmp;
    if (DWORD e = write_temp_beside(path, data, tmp)) return fail(e);
    return publish(tmp, path, false);
}

std::size_t remove_temp_leftovers(const std::string& path) {
    const std::string name = name_of(path);
    if (name.empty()) return 0;
    const std::string dir = parent_of(path);
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileW(wide(join(dir, "*")).c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return 0;
    std::vector<std::string> found;
    do {
        const std::string entry = windows::narrow(fd.cFileName);
        if ((fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            temp_names::is_leftover(name, entry))
            found.push_back(entry);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    std::size_t removed = 0;
    for (const auto& entry : found)
        if (DeleteFileW(wide(join(dir, entry)).c_str())) ++removed;
    return removed;
}

// ---- InputFile

std::expected<InputFile, FileError> InputFile::open(const std::string& path) {
    // A pipe without a free instance fails at once (ERROR_PIPE_BUSY) rather than waiting.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_last();
    InputFile f;
    f.native_ = reinterpret_cast<std::intptr_t>(h);
    return f;
}

InputFile::InputFile(InputFile&& other) noexcept : native_(other.native_) { other.native_ = -1; }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
        native_ = other.native_;
        other.native_ = -1;
    }
    return *this;
}

InputFile::~InputFile() {
    if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

std::expected<FileInfo, FileError> InputFile::info() const {
    if (native_ == -1) return fail(ERROR_INVALID_HANDLE);
    return info_of(reinterpret_cast<HANDLE>(native_), {}, false);
}

std::expected<std::string, FileError> InputFile::read_all() {
    if (native_ == -1) return fail(ERROR_INVALID_HANDLE);
    const HANDLE h = reinterpret_cast<HANDLE>(native_);
    BY_HANDLE_FILE_INFORMATION bh{};
    std::string out;
    if (GetFileInformationByHandle(h, &bh)) {
        if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(kIsDirectory);
        const std::uint64_t size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
        if (size > 0 && size < out.max_size()) out.reserve(static_cast<std::size_t>(size));
    }
    if (DWORD e = read_handle(h, out, out.max_size())) return fail(e);
    return out;
}

// ---- OutputFile

// `mode` has no meaning here: a new file gets the access list its folder passes on.
std::expected<OutputFile, FileError> OutputFile::create(const std::string& path, Mode how, unsigned) {
    const DWORD disposition = how == Mode::New ? CREATE_NEW : OPEN_ALWAYS;
    Handle h(CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.ok()) return fail_last();
    // The link itself was opened: refuse it rather than write through it.
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!GetFileInformationByHandle(h.get(), &bh)) return fail_last();
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(kIsLink);
    if (how == Mode::Truncate && !SetEndOfFile(h.get())) return fail_last();
    OutputFile f;
    f.native_ = reinterpret_cast<std::intptr_t>(h.release());
    return f;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : native_(other.native_) { other.native_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
        native_ = other.native_;
        other.native_ = -1;
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

std::expected<void, FileError> OutputFile::write_all(std::string_view data) {
    if (native_ == -1) return fail(ERROR_INVALID_HANDLE);
    if (DWORD e = write_handle(reinterpret_cast<HANDLE>(native_), data)) return fail(e);
    return {};
}

std::expected<void, FileError> OutputFile::sync_and_close() {
    if (native_ == -1) return fail(ERROR_INVALID_HANDLE);
    const HANDLE h = reinterpret_cast<HANDLE>(native_);
    native_ = -1;
    DWORD e = FlushFileBuffers(h) ? 0 : GetLastError();
    if (!CloseHandle(h) && e == 0) e = GetLastError();
    if (e != 0) return fail(e);
    return {};
}

}  // namespace platform
