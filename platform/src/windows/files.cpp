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
//   what an elevated administrator makes, when this process runs elevated). Whether a folder is private
//   is judged by its access list, not by its owner (is_private_dir);
// - id: the volume serial number and the file index.
#include "platform/files.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <utility>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <rpc.h>

#include "../path_syntax.hpp"
#include "../files_common.hpp"
#include "../temp_names.hpp"
#include "atomic_write.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "unique_handle.hpp"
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

using Handle = detail::UniqueKernelHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The by-handle information class of deletes with flags (Windows 10 1607 and later) and its flags, which
// the headers name only for later targets.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;          // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD kDispositionPosixSemantics = 0x2;  // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
struct DispositionInfoEx {                         // FILE_DISPOSITION_INFO_EX
    DWORD Flags;
};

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

// The three who may enter a private folder: this process's user, the system, and the Administrators
// group (whose members can take any file anyway, and which owns what an elevated run makes).
struct TrustedSids {
    unsigned char system[SECURITY_MAX_SID_SIZE] = {};
    unsigned char admins[SECURITY_MAX_SID_SIZE] = {};
    bool ok = false;
};

const TrustedSids& trusted_sids() {
    static const TrustedSids sids = [] {
        TrustedSids out;
        DWORD size = sizeof out.system;
        const bool system = CreateWellKnownSid(WinLocalSystemSid, nullptr, out.system, &size) != FALSE;
        size = sizeof out.admins;
        const bool admins = CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, out.admins, &size) != FALSE;
        out.ok = system && admins && !identity().user.empty();
        return out;
    }();
    return sids;
}

bool is_trusted(PSID sid) {
    const TrustedSids& t = trusted_sids();
    if (!t.ok || sid == nullptr || !IsValidSid(sid)) return false;
    return EqualSid(sid, const_cast<unsigned char*>(identity().user.data())) ||
           EqualSid(sid, const_cast<unsigned char*>(t.system)) || EqualSid(sid, const_cast<unsigned char*>(t.admins));
}

// The access list of a private folder: full control for the trusted three, passed on to everything made
// inside. Empty when this process's user is unknown.
std::vector<unsigned char> private_acl() {
    const TrustedSids& t = trusted_sids();
    if (!t.ok) return {};
    PSID sids[] = {const_cast<unsigned char*>(identity().user.data()), const_cast<unsigned char*>(t.system),
                   const_cast<unsigned char*>(t.admins)};
    DWORD size = sizeof(ACL);
    for (PSID sid : sids) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    std::vector<unsigned char> buf(size);
    auto* acl = reinterpret_cast<PACL>(buf.data());
    if (!InitializeAcl(acl, size, ACL_REVISION)) return {};
    for (PSID sid : sids)
        if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid))
            return {};
    return buf;
}

// The entry open as `h` is owned by one of the trusted three and its access list grants nobody else
// anything (also not by inheritance to what is made inside). A missing access list grants everyone.
bool private_access(HANDLE h) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool ok = is_trusted(owner) && dacl != nullptr;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            ok = false;
            break;
        }
        const auto* header = static_cast<ACE_HEADER*>(ace);
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE:
                ok = is_trusted(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
                break;
            case ACCESS_DENIED_ACE_TYPE:
            case SYSTEM_AUDIT_ACE_TYPE:
            case SYSTEM_ALARM_ACE_TYPE:
                break;  // grants nothing
            default:
                ok = false;  // an allowing entry of another form: not judged here, so not private
                break;
        }
    }
    LocalFree(sd);
    return ok;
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
    if (!h.valid()) return fail_last();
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

bool ends_with_separator(const std::string& path) { return !path.empty() && path_syntax::is_separator(path.back()); }

// How long a replace is tried again while another program holds the file (an antivirus scanner, the
// indexer, a reader of the settings): such holders let go within moments.
constexpr auto kReplaceWait = std::chrono::milliseconds(1000);
constexpr DWORD kReplaceRetryMs = 20;
// The by-handle information class of POSIX-style renames (Windows 10 1607 and later), which the headers
// name only for later targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the open file `h` to `path`, replacing what is there with POSIX semantics: a target that others
// hold open with delete sharing is replaced all the same (they keep reading the old file). 0 or the error;
// systems and file systems without it fail (ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED, …).
DWORD replace_by_handle(HANDLE h, const std::string& path) {
    const std::wstring target = wide(path);
    const std::size_t bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buf(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, target.c_str(), bytes);
    if (SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) return 0;
    return GetLastError();
}

// What another program's open handle or lock on the target makes a replace fail with.
bool held_by_another(DWORD e) {
    return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
}

// A target that no waiting makes replaceable: a folder, or a read-only file.
bool never_replaceable(const std::string& path) {
    const DWORD attrs = GetFileAttributesW(wide(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

}  // namespace

namespace detail {

DWORD write_temp_beside(const std::string& path, std::string_view data, std::string& tmp, Handle& out) {
    Handle h;
    for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
        tmp = path + temp_names::suffix(random64());
        HANDLE raw = CreateFileW(wide(tmp).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return e;
            continue;
        }
        h.reset(raw);
    }
    if (!h.valid()) return ERROR_FILE_EXISTS;
    DWORD e = write_handle(h.get(), data);
    if (e == 0 && !FlushFileBuffers(h.get())) e = GetLastError();
    if (e != 0) {
        discard_temp(h, tmp);
        return e;
    }
    out.reset(h.release());
    return 0;
}

// A replace goes by handle where the system can; otherwise, or while another program holds the target, the
// rename by name is tried again for kReplaceWait. The temp stays open meanwhile (its sharing lets the
// rename by name through), so that a failure deletes it through its handle.
std::expected<void, FileError> publish(Handle& h, const std::string& tmp, const std::string& path, bool replace) {
    if (replace && replace_by_handle(h.get(), path) == 0) {
        h.reset();
        return {};
    }
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    const auto deadline = std::chrono::steady_clock::now() + kReplaceWait;
    DWORD e = 0;
    for (;;) {
        if (MoveFileExW(wide(tmp).c_str(), wide(path).c_str(), flags)) {
            h.reset();
            return {};
        }
        e = GetLastError();
        if (!replace || !held_by_another(e) || never_replaceable(path) || std::chrono::steady_clock::now() >= deadline)
            break;
        Sleep(kReplaceRetryMs);
    }
    discard_temp(h, tmp);
    FileError error = FileError::from_code(static_cast<int>(e));
    if (replace) error.step = "replace";
    return std::unexpected(std::move(error));
}

DiscardWay discard_temp(Handle& h, const std::string& tmp, DiscardWay first) {
    if (h.valid()) {
        // POSIX semantics: the name goes now. Not every system and file system has them (Windows 10 1607
        // and later, on NTFS).
        if (first == DiscardWay::Posix) {
            DispositionInfoEx posix{kDispositionDelete | kDispositionPosixSemantics};
            if (SetFileInformationByHandle(h.get(), kFileDispositionInfoEx, &posix, sizeof posix)) {
                h.reset();
                return DiscardWay::Posix;
            }
        }
        // Delete on close: the name goes with the last handle to the file.
        if (first <= DiscardWay::OnClose) {
            FILE_DISPOSITION_INFO on_close{TRUE};
            if (SetFileInformationByHandle(h.get(), FileDispositionInfo, &on_close, sizeof on_close)) {
                h.reset();
                return DiscardWay::OnClose;
            }
        }
        h.reset();
    }
    return DeleteFileW(wide(tmp).c_str()) ? DiscardWay::ByName : DiscardWay::Failed;
}

}  // namespace detail

FileError FileError::from_code(int code) { return FileError{code, windows::error_text(static_cast<DWORD>(code)), {}}; }

std::expected<FileInfo, FileError> file_info(const std::string& path) { return info_at(path, true); }
std::expected<FileInfo, FileError> link_info(const std::string& path) { return info_at(path, false); }

// The name the system gives the open file, without the "\\?\" (or "\\?\UNC\") prefix it puts before it.
std::expected<std::string, FileError> canonical_path(const std::string& path) {
    if (path.empty()) return fail(ERROR_PATH_NOT_FOUND);
    Handle h(open_for_info(path, true));
    if (!h.valid()) return fail_last();
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(h.get(), name.data(), static_cast<DWORD>(name.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return fail_last();
        const bool fits = n < name.size();  // the length without the null; else the room it needs
        name.resize(n);
        if (fits) break;
    }
    constexpr std::wstring_view kShare = L"\\\\?\\UNC\\", kLocal = L"\\\\?\\";
    if (name.starts_with(kShare))
        name.replace(0, kShare.size(), L"\\\\");
    else if (name.starts_with(kLocal))
        name.erase(0, kLocal.size());
    return windows::narrow(name);
}

std::expected<std::vector<std::string>, FileError> dir_entries(const std::string& dir) {
    auto info = file_info(dir);
    if (!info) return std::unexpected(info.error());
    if (info->kind != FileKind::Directory) return fail(ERROR_DIRECTORY);
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileW(wide(join(dir, "*")).c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};  // not even "." (a drive's root)
        return fail(e);
    }
    std::vector<std::string> names;
    DWORD e = 0;
    for (;;) {
        const std::wstring_view name = fd.cFileName;
        if (name != L"." && name != L"..") names.push_back(windows::narrow(name));
        if (!FindNextFileW(find, &fd)) {
            e = GetLastError();
            break;
        }
    }
    FindClose(find);
    if (e != ERROR_NO_MORE_FILES) return fail(e);
    return names;
}

// Windows runs a file by its extension (PATHEXT).
bool is_executable(const std::string& path) { return is_regular_file(path) && runnable_name(path); }

// "Private" here: a folder (not a link or junction) whose access list grants nobody but this user, the
// system and the Administrators group, owned by one of them. The owner alone does not decide: a folder
// made by an elevated run belongs to Administrators and is private all the same.
bool is_private_dir(const std::string& path) {
    Handle h(open_for_info(path, false));
    if (!h.valid()) return false;
    auto i = info_of(h.get(), path, true);
    return i && i->kind == FileKind::Directory && private_access(h.get());
}

std::expected<void, FileError> make_private_dir(const std::string& dir) {
    if (dir.empty()) return fail(ERROR_PATH_NOT_FOUND);
    std::string path = dir;
    const std::size_t root = path_syntax::root_length(path);
    while (path.size() > std::max<std::size_t>(root, 1) && path_syntax::is_separator(path.back())) path.pop_back();
    std::vector<unsigned char> acl = private_acl();
    if (acl.empty()) return fail(GetLastError() != 0 ? GetLastError() : ERROR_INVALID_SID);
    SECURITY_DESCRIPTOR sd{};
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return fail_last();
    SECURITY_ATTRIBUTES private_sa{sizeof private_sa, &sd, FALSE};
    // Each missing component is made in turn (the root of a drive or share is never made); the last one
    // with the private access list.
    std::size_t pos = root;
    for (;;) {
        while (pos < path.size() && !path_syntax::is_separator(path[pos])) ++pos;
        const std::string part = path.substr(0, pos);
        if (part.size() > root) {
            const bool last = pos >= path.size();
            if (!CreateDirectoryW(wide(part).c_str(), last ? &private_sa : nullptr)) {
                DWORD e = GetLastError();
                if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS && e != ERROR_ACCESS_DENIED)
                    return fail(e == ERROR_PATH_NOT_FOUND && exists(parent_of(part)) ? ERROR_DIRECTORY : e);
                if (!is_directory(part)) return fail(exists(part) ? ERROR_DIRECTORY : e);
            }
        }
        if (pos >= path.size()) break;
        ++pos;
    }
    // A folder that was there already gets the private access list (a link is left alone: it is never
    // private, so callers that need privacy refuse it).
    if (!is_private_dir(path)) {
        auto i = link_info(path);
        if (i && i->kind == FileKind::Directory) {
            std::wstring w = wide(path);
            DWORD e = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, reinterpret_cast<PACL>(acl.data()), nullptr);
            if (e != ERROR_SUCCESS) return fail(e);
        }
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
    if (!h.valid()) return failure(Kind::System, GetLastError());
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
    Handle h;
    if (DWORD e = detail::write_temp_beside(path, data, tmp, h)) return fail(e);
    return detail::publish(h, tmp, path, true);
}

std::expected<void, FileError> write_file_new(const std::string& path, std::string_view data, unsigned) {
    if (path.empty() || ends_with_separator(path)) return fail(kIsDirectory);
    std::string tmp;
    Handle h;
    if (DWORD e = detail::write_temp_beside(path, data, tmp, h)) return fail(e);
    return detail::publish(h, tmp, path, false);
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

// InputFile and OutputFile keep their handle as a number (their header knows no HANDLE): this owns it again,
// leaving the number empty.
namespace {
Handle owned(std::intptr_t& native) noexcept { return Handle(reinterpret_cast<HANDLE>(std::exchange(native, -1))); }
}  // namespace

void detail::close_native_file(std::intptr_t& native) noexcept { owned(native).reset(); }

std::expected<InputFile, FileError> InputFile::open(const std::string& path) {
    // A pipe without a free instance fails at once (ERROR_PIPE_BUSY) rather than waiting.
    Handle h(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail_last();
    InputFile f;
    f.native_ = reinterpret_cast<std::intptr_t>(h.release());
    return f;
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
    if (!h.valid()) return fail_last();
    // The link itself was opened: refuse it rather than write through it.
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!GetFileInformationByHandle(h.get(), &bh)) return fail_last();
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(kIsLink);
    if (how == Mode::Truncate && !SetEndOfFile(h.get())) return fail_last();
    OutputFile f;
    f.native_ = reinterpret_cast<std::intptr_t>(h.release());
    return f;
}

std::expected<void, FileError> OutputFile::write_all(std::string_view data) {
    if (native_ == -1) return fail(ERROR_INVALID_HANDLE);
    if (DWORD e = write_handle(reinterpret_cast<HANDLE>(native_), data)) return fail(e);
    return {};
}

std::expected<void, FileError> OutputFile::sync_and_close() {
    Handle h = owned(native_);
    if (!h.valid()) return fail(ERROR_INVALID_HANDLE);
    DWORD e = FlushFileBuffers(h.get()) ? 0 : GetLastError();
    // Closed here rather than by the owner: a failing close is reported.
    if (!CloseHandle(h.release()) && e == 0) e = GetLastError();
    if (e != 0) return fail(e);
    return {};
}

}  // namespace platform
