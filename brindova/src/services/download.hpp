#pragma once
// Downloads of one file over HTTPS into a file of this user's (the installer of the phone driver).
#include <chrono>
#include <expected>
#include <string>

namespace brindova {

// A file to download: from where, to where, trusting which CA bundle ("" for the system's) and within
// how long in all.
struct Download {
    std::string url;
    std::string path;
    std::string ca_file;
    std::chrono::seconds timeout{300};
};

// Fetches `d.url` (HTTPS only, redirects followed) into `d.path`, created (or emptied) with owner-only
// access once the answer is known to be a success, and synced. A failed answer's or a redirect's body is
// never saved. The error is the text shown: "创建文件失败: …", "写入文件失败: …" or "下载失败: …".
std::expected<void, std::string> download_file(const Download& d);

}  // namespace brindova
