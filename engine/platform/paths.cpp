/*
 * Path texts are handled as lists of components: components() splits them, and normalize_path()
 * and relative_path() put them together again without asking the file system. relative_path()
 * relies on absolute_path(), which reads the current directory only for a path that does not start
 * with "/". The listing and the tests at the end do ask the system, through stat, which follows
 * links. A failed listing or directory lookup throws with the errno text, while the tests just
 * answer false.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/errors.h"

namespace varnel {

namespace {

// Empty pieces are skipped, so "/a//b/" gives "a" and "b". The leading "/" leaves no trace in the
// result, so a caller must note for itself whether the path was absolute.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0, n = path.size();
    while (i < n) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = n;
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

}  // namespace

std::string path_join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string file_system_message(int error_number, const std::string& path) {
    return std::string(std::strerror(error_number)) + ": " + path;
}

std::string current_directory() {
    std::string buf(4096, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            // getcwd ends its text with a zero byte; without this cut the string would keep the
            // rest of the buffer as trailing zeros.
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        // ERANGE says only that the buffer is too small, so it is doubled and the call repeated;
        // other errors end the loop.
        if (errno != ERANGE) throw FileSystemError(file_system_message(errno, "."));
        buf.resize(buf.size() * 2);
    }
}

std::string normalize_path(const std::string& path) {
    bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> kept;
    for (auto& c : components(path)) {
        if (c == ".") continue;
        if (c == "..") {
            // Only a real name can be cancelled. "a/../../b" drops "a", then keeps the second ".."
            // and gives "../b"; in "../.." the second finds ".." on top and is kept too. For
            // "/../b" the ".." vanishes, since nothing lies above the root.
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(c);  // a relative path may climb above its start
            }
            continue;
        }
        kept.push_back(c);
    }
    std::string out;
    for (const std::string& c : kept) {
        out.push_back('/');
        out.append(c);
    }
    // The loop put "/" before each component, so a relative result sheds the first one. Erasing
    // from an empty string is harmless.
    if (!absolute) out.erase(0, 1);
    if (out.empty()) return std::string(1, absolute ? '/' : '.');
    return out;
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') return normalize_path(path);
    return normalize_path(path_join(current_directory(), path));
}

std::string parent_of_absolute(const std::string& absolute) {
    std::size_t pos = absolute.rfind('/');
    // Position 0 means the only "/" is the root's, as in "/a", where cutting there would leave an
    // empty text.
    if (pos == std::string::npos || pos == 0) return "/";
    return absolute.substr(0, pos);
}

std::string relative_path(const std::string& path, const std::string& start) {
    if (path.empty()) throw ValueError("no path specified");
    auto target = components(absolute_path(path));
    auto base = components(absolute_path(start));
    // For path "/a/b/c" and start "/a/d/e" one component is common; the two left of the start give
    // "../..", the rest of the path "b/c", together "../../b/c".
    std::size_t common = 0;
    while (common < target.size() && common < base.size() && target[common] == base[common]) ++common;
    std::string out;
    auto add = [&out](const std::string& c) {
        if (!out.empty()) out += '/';
        out += c;
    };
    for (std::size_t i = common; i < base.size(); ++i) add("..");
    for (std::size_t i = common; i < target.size(); ++i) add(target[i]);
    return out.empty() ? "." : out;
}

std::vector<DirEntry> list_directory(const std::string& folder) {
    // An empty path names no folder (opendir("") fails with ENOENT as well).
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) throw FileSystemError(file_system_message(errno, folder));
    std::vector<DirEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because the stat below may have left a value in it.
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0) throw FileSystemError(file_system_message(errno, folder));
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry;
        entry.name = std::move(name);
        unsigned char type = DT_UNKNOWN;
#ifdef _DIRENT_HAVE_D_TYPE
        type = e->d_type;
#elif defined(__APPLE__)
        type = e->d_type;
#endif
        if (type == DT_REG) {
            entry.is_file = true;
        } else if (type == DT_DIR) {
            entry.is_dir = true;
        } else if (type == DT_LNK || type == DT_UNKNOWN) {
            // The entry's own type does not say what a link points to, and some file systems
            // report no type, so stat decides. A link whose target is missing is still listed,
            // with both flags false.
            struct stat st;
            if (::stat(path_join(folder, entry.name).c_str(), &st) == 0) {
                entry.is_file = S_ISREG(st.st_mode);
                entry.is_dir = S_ISDIR(st.st_mode);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace varnel
